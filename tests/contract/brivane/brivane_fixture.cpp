/*
 * One plugin library, opened once, serves the whole suite, while each test gets its own simulated
 * site and its own InitSDK and UnInitSDK pair. The site is up before InitSDK and is destroyed only
 * after UnInitSDK, in the set-up and tear-down as well as in a restart. The login and live helpers
 * go through the plugin's exports, and the request helper reads the site's log, so a test can
 * compare both ends.
 */
#include "brivane_fixture.h"

#include <cstdlib>

namespace qorv::test {

std::unique_ptr<host::PluginLibrary> BrivaneContract::s_library;

void BrivaneContract::SetUpTestSuite() {
  std::string error;
  s_library = host::PluginLibrary::open(runPath("libbrivane.so"), &error);
  ASSERT_NE(s_library, nullptr) << error;
  ASSERT_TRUE(s_library->complete());
}

void BrivaneContract::TearDownTestSuite() { s_library.reset(); }

void BrivaneContract::SetUp() {
  ASSERT_NE(s_library, nullptr);
  std::string error;
  m_site = devsim::Site::startDefault(error, true);
  ASSERT_NE(m_site, nullptr) << error;
  ASSERT_TRUE(api().InitSDK(4));
}

void BrivaneContract::TearDown() {
  api().UnInitSDK();
  m_site.reset();
}

// Handles from before belong to the SDK session that ends here, so a test has to log in again
// afterwards.
void BrivaneContract::restartSite(const std::string& json) {
  api().UnInitSDK();
  m_site.reset();
  std::string error;
  m_site = devsim::Site::startJson(json, error, true);
  ASSERT_NE(m_site, nullptr) << error;
  ASSERT_TRUE(api().InitSDK(4));
}

Long BrivaneContract::login(const std::string& device, const char* user, const char* password,
                            LoginDeviceInfo* info, int* error) {
  // Callers that leave out info or error still have valid storage handed over for them.
  LoginDeviceInfo scratch{};
  int scratchError = 0;
  return api().LoginDevice("127.0.0.1", port(device), user, password, info ? info : &scratch,
                           error ? error : &scratchError, 0);
}

Long BrivaneContract::startLive(Long loginHandle, int channel, int streamType, int* error) {
  int scratch = 0;
  return api().StartRealPlay(loginHandle, channel, streamType, nullptr, &CallbackRecorder::onStream,
                             m_recorder.user(), error ? error : &scratch);
}

std::vector<devsim::LogEntry> BrivaneContract::requests(const std::string& op,
                                                        const std::string& device) {
  return m_site->log().find(device, op);
}

}  // namespace qorv::test
