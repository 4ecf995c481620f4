// Calmoth loaded with dlopen like a host and driven only through its exports, against an
// in-process simulated site of Calmoth-type devices on free loopback ports, reached over
// the cmnetsdk stand-in (and for P2P logins the LinkProxy stand-in and the site's relay).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "callback_recorder.h"
#include "debug_capture.h"
#include "devsim/site.h"
#include "plugin_library.h"

namespace qorv::test {

// Devices by class: "nvr" (type 31), "ipc" (20), "hvr" (28), "nvs" (26), "dvr" (0), and
// for discovery "mix" (25, "MIX"), "lower" (27, "nvr") and "v6" (an IPv6 address).
// "t3", "t21" ... "t32" (not discoverable) carry the type code of their name.
// "nvr" keeps recordings of every kind on channel 0, seven files on channel 1 (and one
// of 2020-05-06 07:08:09), and on
// channel 2 one whose name fills the device's whole 128-byte name area.
extern const std::string kCalmothSiteJson;

// The port cmnetsdk logged in at, for the latest login to 127.0.0.1; 0 when none.
int proxyPortOfLastLogin();
// A fault of the site's relay for `times` requests of `op`.
devsim::FaultConfig relayFault(const char* op, int times);

class CalmothContract : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  const host::PluginApi& api() const { return s_library->api(); }
  devsim::Site& site() { return *m_site; }
  std::uint16_t port(const std::string& device) { return m_site->port(device); }

  // Logs in directly; 0 on failure with *error set.
  Long login(const std::string& device = "nvr", const char* user = "admin",
             const char* password = "vorlu", LoginDeviceInfo* info = nullptr, int* error = nullptr);
  // Logs in through the P2P proxy by device ID.
  Long loginP2P(const std::string& deviceId, int* error = nullptr, const char* password = "vorlu");
  // Request-log entries of an op on a device since the test began.
  std::vector<devsim::LogEntry> requests(const std::string& op, const std::string& device = "nvr");
  // Runs a record search and waits for its one callback; count -2 when none came.
  SearchResult search(const RecordQueryCondition& c);

  CallbackRecorder m_recorder{true};
  std::unique_ptr<devsim::Site> m_site;
  static std::unique_ptr<host::PluginLibrary> s_library;
};

}  // namespace qorv::test
