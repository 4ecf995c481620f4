#include "calmoth_fixture.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "cmnetsdk_testing.h"
#include "tests/support/test_sites.h"

namespace qorv::test {

// The recorder "nvr" has the Calmoth recorder's files (qorv::test::calmothRecordings)
// first, then two of its own.
const std::string kCalmothSiteJson = test::withRecordings(R"({
  "calmothDiscoveryPort": 0,
  "relayPort": 0,
  "devices": [
    {"name": "nvr", "family": "calmoth", "typeCode": 31, "serial": "CLM-NVR-7",
     "mac": "02:43:4c:00:07:01",
     "users": [{"name": "admin", "password": "vorlu"}, {"name": "guest", "password": "guest"}],
     "lockAfter": 2, "analogChannels": 4, "alarmInputs": 4, "alarmOutputs": 2,
     "audioChannels": 2, "disks": 2, "searchReadyMs": 30, "downloadPace": 0,
     "recordings": [
       {"name": "example.dav", "channel": 1, "start": "2020-05-06 07:08:09", "duration": 1,
        "type": "motion"},
       {"name": "long-nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn.dav",
        "channel": 2, "start": "2024-05-01 12:00:00", "duration": 1, "type": "timed"}
     ]},
    {"name": "ipc", "family": "calmoth", "typeCode": 20, "serial": "CLM-IPC-7",
     "users": [{"name": "admin", "password": "vorlu"}], "analogChannels": 1, "audioChannels": 1},
    {"name": "hvr", "family": "calmoth", "typeCode": 28, "serial": "CLM-HVR-7",
     "users": [{"name": "admin", "password": "vorlu"}], "analogChannels": 8, "audioChannels": 3},
    {"name": "nvs", "family": "calmoth", "typeCode": 26, "serial": "CLM-NVS-7",
     "users": [{"name": "admin", "password": "vorlu"}], "analogChannels": 2, "audioChannels": 1},
    {"name": "dvr", "family": "calmoth", "typeCode": 0, "serial": "CLM-DVR-7",
     "users": [{"name": "admin", "password": "vorlu"}], "analogChannels": 16, "audioChannels": 4},
    {"name": "mix", "family": "calmoth", "typeCode": 25, "typeText": "MIX", "serial": "CLM-MIX-7",
     "users": [{"name": "admin", "password": "vorlu"}], "analogChannels": 1},
    {"name": "lower", "family": "calmoth", "typeCode": 27, "typeText": "nvr", "serial": "CLM-LOW-7",
     "users": [{"name": "admin", "password": "vorlu"}], "analogChannels": 1},
    {"name": "v6", "family": "calmoth", "typeCode": 20, "serial": "CLM-V6-7",
     "discoveryAddress": "::1",
     "users": [{"name": "admin", "password": "vorlu"}], "analogChannels": 1},
    {"name": "t3", "family": "calmoth", "typeCode": 3, "discoverable": false, "audioChannels": 1,
     "users": [{"name": "admin", "password": "vorlu"}], "analogChannels": 1},
    {"name": "t21", "family": "calmoth", "typeCode": 21, "discoverable": false, "audioChannels": 1,
     "users": [{"name": "admin", "password": "vorlu"}], "analogChannels": 1},
    {"name": "t22", "family": "calmoth", "typeCode": 22, "discoverable": false, "audioChannels": 1,
     "users": [{"name": "admin", "password": "vorlu"}], "analogChannels": 1},
    {"name": "t23", "family": "calmoth", "typeCode": 23, "discoverable": false, "audioChannels": 1,
     "users": [{"name": "admin", "password": "vorlu"}], "analogChannels": 1},
    {"name": "t24", "family": "calmoth", "typeCode": 24, "discoverable": false, "audioChannels": 1,
     "users": [{"name": "admin", "password": "vorlu"}], "analogChannels": 1},
    {"name": "t32", "family": "calmoth", "typeCode": 32, "discoverable": false, "audioChannels": 1,
     "users": [{"name": "admin", "password": "vorlu"}], "analogChannels": 1}
  ]
})",
                                                          "nvr", test::calmothRecordings());

int proxyPortOfLastLogin() {
  const auto logins = cmn::testing::traceOf("login");
  for (auto it = logins.rbegin(); it != logins.rend(); ++it) {
    const std::string& d = it->detail;  // "127.0.0.1:port user=..."
    if (d.rfind("127.0.0.1:", 0) == 0) return std::stoi(d.substr(10));
  }
  return 0;
}

// Sets only the operation and how often the fault strikes. The rest keeps FaultConfig's defaults,
// and the caller still has to install the result at the site.
devsim::FaultConfig relayFault(const char* op, int times) {
  devsim::FaultConfig f;
  f.op = op;
  f.times = times;
  return f;
}

// Static, so the tests of a suite share one loaded library. Fixtures derived from this class use
// the same pointer, and each suite opens and closes it in turn.
std::unique_ptr<host::PluginLibrary> CalmothContract::s_library;

void CalmothContract::SetUpTestSuite() {
  std::string error;
  s_library = host::PluginLibrary::open(runPath("libcalmoth.so"), &error);
  ASSERT_NE(s_library, nullptr) << error;
  // Asked once here, before any test calls through api().
  ASSERT_TRUE(s_library->complete());
}

void CalmothContract::TearDownTestSuite() { s_library.reset(); }

void CalmothContract::SetUp() {
  ASSERT_NE(s_library, nullptr);
  std::string error;
  m_site = devsim::Site::startJson(kCalmothSiteJson, error, true);
  ASSERT_NE(m_site, nullptr) << error;
  // Where the stand-ins find the site: read when a search starts and a proxy client is made.
  ::setenv("QORV_CMNETSDK_DISCOVERY_PORT", std::to_string(m_site->calmothDiscoveryPort()).c_str(),
           1);
  ::setenv("QORV_LINKPROXY_RELAY_PORT", std::to_string(m_site->relayPort()).c_str(), 1);
  ASSERT_TRUE(api().InitSDK(3));
  api().SetMessageCallback(kNotifyMessage, reinterpret_cast<void*>(&CallbackRecorder::onMessage),
                           m_recorder.user());
  api().SetMessageCallback(kNotifyDisconnect,
                           reinterpret_cast<void*>(&CallbackRecorder::onDisconnect),
                           m_recorder.user());
}

void CalmothContract::TearDown() {
  // Goes before the site is destroyed, so sessions a test left open are released while their
  // devices still answer.
  api().UnInitSDK();
  m_site.reset();
}

// Fills in out-parameters the test leaves out, so the adapter gets valid pointers from this
// helper. Tests of null out-pointers therefore call LoginDevice themselves. The final 0 asks for a
// direct login at the named device's port.
Long CalmothContract::login(const std::string& device, const char* user, const char* password,
                            LoginDeviceInfo* info, int* error) {
  LoginDeviceInfo scratch{};
  int scratchError = 0;
  return api().LoginDevice("127.0.0.1", port(device), user, password, info ? info : &scratch,
                           error ? error : &scratchError, 0);
}

// The final 1 asks for P2P: the device ID takes the place of the address and the port is 0. The
// user is fixed to admin, and the login's device information is dropped.
Long CalmothContract::loginP2P(const std::string& deviceId, int* error, const char* password) {
  LoginDeviceInfo info{};
  int scratchError = 0;
  return api().LoginDevice(deviceId.c_str(), 0, "admin", password, &info,
                           error ? error : &scratchError, 1);
}

std::vector<devsim::LogEntry> CalmothContract::requests(const std::string& op,
                                                        const std::string& device) {
  return m_site->log().find(device, op);
}

SearchResult CalmothContract::search(const RecordQueryCondition& c) {
  using namespace std::chrono_literals;
  const std::size_t before = m_recorder.searches().size();
  int started = -1;
  // The previous search's thread may still be on its way out.
  for (int i = 0; i < 200 && started != 0; ++i) {
    started = api().QueryRecrodFile(&c, &CallbackRecorder::onSearch, m_recorder.user());
    if (started != 0) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(started, 0);
  EXPECT_TRUE(m_recorder.waitForSearches(before + 1));
  const auto all = m_recorder.searches();
  return all.size() > before ? all.back() : SearchResult{-2, {}, {}};
}

}  // namespace qorv::test
