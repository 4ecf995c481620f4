// Discovery through Lanscan, clock sync, and the configuration and I/O calls Brivane
// answers with false.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "brivane_fixture.h"

namespace qorv::test {
namespace {

// Searches for devices on the simulated site and checks the entries the host gets back, then
// checks the clock sync and a group of refused calls through a normal login. The search finds the
// site through an environment variable that the fixture sets, so a test that restarts the site has
// to set it again before searching. discover() runs one search and returns the entries it counted.
// The last two tests need no discovery and use the plain contract fixture.
class BrivaneDiscovery : public BrivaneContract {
 protected:
  void SetUp() override {
    BrivaneContract::SetUp();
    pointLanscanAtSite();
  }
  void pointLanscanAtSite() {
    ::setenv("QORV_LANSCAN_PORT", std::to_string(site().discoveryPort()).c_str(), 1);
  }
  std::vector<DevSearchInfo> discover(int waitMs, bool* result = nullptr) {
    std::vector<DevSearchInfo> devices(kMaxDiscoveredDevices);
    // The 0xCC fill makes a field the adapter leaves unwritten fail its check; in a zeroed buffer
    // it could pass for an empty string or a 0.
    std::memset(devices.data(), 0xCC, devices.size() * sizeof(DevSearchInfo));
    // Starts negative so that a search which never writes the count fails the check below instead
    // of looking like an empty result.
    int count = -5;
    const bool ok = api().SearchDevice(devices.data(), &count, waitMs);
    if (result) *result = ok;
    EXPECT_GE(count, 0);
    // A negative count would convert to a huge size here, so it becomes an empty list.
    devices.resize(count > 0 ? count : 0);
    return devices;
  }
};

TEST_F(BrivaneDiscovery, ListsDevicesWithDefaultCredentialsAndClasses) {
  api().InitSDK(9);
  bool ok = false;
  const auto devices = discover(800, &ok);
  EXPECT_TRUE(ok);
  ASSERT_GE(devices.size(), 2u);
  // Flags and not counts, because one device can be listed more than once. Entries are told apart
  // by port, as the whole site answers from 127.0.0.1.
  bool sawRecorder = false, sawCamera = false;
  for (const auto& d : devices) {
    EXPECT_STREQ(d.userName, "admin");
    EXPECT_STREQ(d.password, "80417");
    EXPECT_EQ(d.adapterId, 9) << "the value of the last Qorv_InitSDK";
    EXPECT_STREQ(d.ipAddress, "127.0.0.1");
    if (d.port == port("recorder")) {
      sawRecorder = true;
      EXPECT_EQ(d.deviceClass, kClassNvr);
      EXPECT_STREQ(d.macAddress, "02:42:52:00:00:01");
    }
    if (d.port == port("camera")) {
      sawCamera = true;
      EXPECT_EQ(d.deviceClass, kClassIpc);
    }
  }
  EXPECT_TRUE(sawRecorder);
  EXPECT_TRUE(sawCamera);
}

TEST_F(BrivaneDiscovery, ClassesByTypeCode) {
  std::string json = R"({"discoveryPort": 0, "devices": [)";
  const std::uint32_t types[] = {2203, 701, 700, 30, 69, 70, 26, 20, 27, 29};
  // classes[i] belongs to types[i]. The pairs sit on both sides of the borders: 29 gives 4 but 30
  // gives 2, 69 gives 2 but 70 gives 1, and 700 gives 1 but 701 gives 4.
  const std::int32_t classes[] = {4, 4, 1, 2, 2, 1, 1, 4, 4, 4};
  for (std::size_t i = 0; i < std::size(types); ++i) {
    json += (i ? "," : "") + std::string(R"({"name": "d)") + std::to_string(i) +
            R"(", "typeCode": )" + std::to_string(types[i]) +
            R"(, "users": [{"name": "admin", "password": "x"}]})";
  }
  json += "]}";
  restartSite(json);
  // SetUp took the port from the site that was just replaced, so the variable is set again from
  // the new one.
  pointLanscanAtSite();
  const auto devices = discover(700);
  for (std::size_t i = 0; i < std::size(types); ++i) {
    const std::uint16_t p = port("d" + std::to_string(i));
    bool found = false;
    for (const auto& d : devices) {
      if (d.port != p) continue;
      found = true;
      EXPECT_EQ(d.deviceClass, classes[i]) << types[i];
    }
    EXPECT_TRUE(found) << types[i];
  }
}

TEST_F(BrivaneDiscovery, AtMostOneHundredEntries) {
  std::string json = R"({"discoveryPort": 0, "devices": [)";
  for (int i = 0; i < 60; ++i) {
    json += (i ? "," : "") + std::string(R"({"name": "d)") + std::to_string(i) +
            R"(", "typeCode": 31, "users": [{"name": "admin", "password": "x"}]})";
  }
  json += "]}";
  restartSite(json);
  pointLanscanAtSite();
  // Answers repeat at the auto-request interval (1.5 s): 60 devices answer at least twice.
  const auto devices = discover(2500);
  // 60 devices answering twice make 120 answers, so exactly 100 shows the cap at work and not a
  // lack of answers.
  EXPECT_EQ(devices.size(), 100u);
}

TEST_F(BrivaneDiscovery, ZeroWaitAndNegativeWait) {
  bool ok = false;
  discover(0, &ok);
  EXPECT_TRUE(ok) << "Lanscan still starts and stops";
  int count = -5;
  std::vector<DevSearchInfo> devices(kMaxDiscoveredDevices);
  // A refused search still writes the count: it goes in as -5 and must come back as 0.
  EXPECT_FALSE(api().SearchDevice(devices.data(), &count, -10));
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(api().SearchDevice(nullptr, &count, 10));
}

TEST_F(BrivaneDiscovery, ConcurrentSearchesDoNotClearEachOther) {
  std::vector<DevSearchInfo> a(kMaxDiscoveredDevices), b(kMaxDiscoveredDevices);
  int countA = 0, countB = 0;
  std::thread other([&] { api().SearchDevice(b.data(), &countB, 600); });
  api().SearchDevice(a.data(), &countA, 600);
  // The other thread writes countB until it ends, so the join has to come before the checks.
  other.join();
  EXPECT_GE(countA, 2);
  EXPECT_GE(countB, 2);
}

TEST_F(BrivaneContract, ClockIsSentAsLocalTime) {
  const Long handle = login();
  const std::time_t before = std::time(nullptr);
  ASSERT_TRUE(api().SynDeviceTime(handle));
  const auto clock = site().clock("recorder");
  ASSERT_TRUE(clock.has_value());
  std::tm local{};
  localtime_r(&before, &local);  // the suite runs at UTC+8
  // Minutes and seconds are left out, since time passes between the reading above and the call.
  EXPECT_EQ(clock->year, local.tm_year + 1900);
  EXPECT_EQ(clock->month, local.tm_mon + 1);
  EXPECT_EQ(clock->day, local.tm_mday);
  EXPECT_EQ(clock->hour, local.tm_hour);
  EXPECT_FALSE(api().SynDeviceTime(5555));
}

TEST_F(BrivaneContract, ConfigurationAndIoAreRefusedWithoutTouchingAnything) {
  const Long handle = login();
  // Drops the login's own entries, so anything found at the end was caused by the refused calls.
  site().log().clear();
  std::vector<std::uint8_t> record(8448, 0xA5);
  for (int command : {1, 2, 41, 7}) {
    EXPECT_FALSE(api().GetDevConfig(handle, command, 0, 0, record.data(), 0, 0, false));
    EXPECT_FALSE(api().SetDevConfig(handle, command, 0, record.data(), 1, false));
  }
  for (int selector : {0, 1, 2, 3, 4})
    EXPECT_FALSE(api().IoControl(handle, selector, record.data(), 16));
  for (auto byte : record) ASSERT_EQ(byte, 0xA5);
  EXPECT_TRUE(site().log().find("recorder", "config.get").empty());
  EXPECT_TRUE(site().log().find("recorder", "io.control").empty());
}

}  // namespace
}  // namespace qorv::test
