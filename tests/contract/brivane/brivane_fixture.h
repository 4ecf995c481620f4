// Brivane loaded with dlopen like a host and driven only through its exports, against
// an in-process simulated site on free loopback ports.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "callback_recorder.h"
#include "debug_capture.h"
#include "devsim/site.h"
#include "plugin_library.h"

namespace qorv::test {

class BrivaneContract : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Starts the site from JSON instead of the default one.
  void restartSite(const std::string& json);

  const host::PluginApi& api() const { return s_library->api(); }
  devsim::Site& site() { return *m_site; }
  std::uint16_t port(const std::string& device) { return m_site->port(device); }

  // Logs in as admin (or the given user); 0 on failure with *error set.
  Long login(const std::string& device = "recorder", const char* user = "admin",
             const char* password = "80417", LoginDeviceInfo* info = nullptr, int* error = nullptr);
  Long startLive(Long login, int channel, int streamType = 0, int* error = nullptr);

  // Request-log entries of an op on a device since the test began.
  std::vector<devsim::LogEntry> requests(const std::string& op,
                                         const std::string& device = "recorder");

  CallbackRecorder m_recorder;
  std::unique_ptr<devsim::Site> m_site;
  static std::unique_ptr<host::PluginLibrary> s_library;
};

}  // namespace qorv::test
