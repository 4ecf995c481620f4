// Shared pieces of the cmnetsdk stand-in tests: the library bound by ordinal, a small
// simulated site, an SDK initialised for each test, and recorders for its callbacks.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmnetsdk.h"
#include "cmnetsdk_testing.h"
#include "devsim/site.h"
#include "tests/support/test_sites.h"

namespace cmntest {

using namespace std::chrono_literals;
using qorv::devsim::Site;

// "nvr": 4 channels from 0, the Calmoth recorder's files (qorv::test::calmothRecordings),
// two users; "ipc": one channel. Both Calmoth-type, on free ports.
inline const std::string kSiteJson =
    qorv::test::withRecordings(R"({
  "calmothDiscoveryPort": 0,
  "devices": [
    {"name": "nvr", "family": "calmoth", "typeCode": 31, "serial": "CLM-NVR-9",
     "mac": "02:43:4c:00:09:01",
     "users": [{"name": "admin", "password": "vorlu"}, {"name": "guest", "password": "guest"}],
     "lockAfter": 2, "lockSeconds": 60, "maxSessions": 3,
     "analogChannels": 4, "alarmInputs": 4, "alarmOutputs": 2, "audioChannels": 1, "disks": 2,
     "searchReadyMs": 40, "downloadPace": 0},
    {"name": "ipc", "family": "calmoth", "typeCode": 20, "serial": "CLM-IPC-9",
     "mac": "02:43:4c:00:09:02",
     "users": [{"name": "admin", "password": "vorlu"}], "analogChannels": 1, "audioChannels": 1}
  ]
})",
                               "nvr", qorv::test::calmothRecordings());

// The library's entry points, resolved by ordinal through the Windows stand-in.
struct Cmn {
  // Fills in every entry point once. A new function needs a member below and a line here, because
  // the function pointers have no initialisers of their own and would otherwise stay undefined.
  Cmn() {
    // Has to come first, since bind() reads module.
    module = LoadLibraryA(CMN_LIBRARY_NAME);
    init = bind<cmn::InitFn>(cmn::kInit);
    cleanup = bind<cmn::CleanupFn>(cmn::kCleanup);
    login = bind<cmn::LoginFn>(cmn::kLogin);
    logout = bind<cmn::LogoutFn>(cmn::kLogout);
    setMessageCallback = bind<cmn::SetMessageCallbackFn>(cmn::kSetMessageCallback);
    beforeLogout = bind<cmn::BeforeLogoutFn>(cmn::kBeforeLogout);
    closeLive = bind<cmn::CloseLiveFn>(cmn::kCloseLive);
    setStreamCallback = bind<cmn::SetStreamCallbackFn>(cmn::kSetStreamCallback);
    findFiles = bind<cmn::FindFilesFn>(cmn::kFindFiles);
    pause = bind<cmn::PauseFn>(cmn::kPause);
    seek = bind<cmn::SeekFn>(cmn::kSeek);
    stopPlay = bind<cmn::StopPlayFn>(cmn::kStopPlay);
    download = bind<cmn::DownloadFn>(cmn::kDownload);
    keyFrame = bind<cmn::KeyFrameFn>(cmn::kKeyFrame);
    getConfig = bind<cmn::GetConfigFn>(cmn::kGetConfig);
    setConfig = bind<cmn::SetConfigFn>(cmn::kSetConfig);
    ioControl = bind<cmn::IoControlFn>(cmn::kIoControl);
    message8472 = bind<cmn::Message8472Fn>(cmn::kMessage8472);
    queryState = bind<cmn::QueryStateFn>(cmn::kQueryState);
    afterLogin = bind<cmn::AfterLoginFn>(cmn::kAfterLogin);
    openLive = bind<cmn::OpenLiveFn>(cmn::kOpenLive);
    lastError = bind<cmn::LastErrorFn>(cmn::kLastError);
    playFile = bind<cmn::PlayFileFn>(cmn::kPlayFile);
    playTime = bind<cmn::PlayTimeFn>(cmn::kPlayTime);
    startTalk = bind<cmn::StartTalkFn>(cmn::kStartTalk);
    sendTalk = bind<cmn::SendTalkFn>(cmn::kSendTalk);
    stopTalk = bind<cmn::StopTalkFn>(cmn::kStopTalk);
    ptz = bind<cmn::PtzFn>(cmn::kPtz);
    talkSetting = bind<cmn::TalkSettingFn>(cmn::kTalkSetting);
    networkTiming = bind<cmn::NetworkTimingFn>(cmn::kNetworkTiming);
    startSearch = bind<cmn::StartSearchFn>(cmn::kStartSearch);
    stopSearch = bind<cmn::StopSearchFn>(cmn::kStopSearch);
  }
  // MAKEINTRESOURCEA packs the number into the name argument, which is how GetProcAddress
  // recognises a lookup by ordinal. The cast is unchecked: a function type that does not fit the
  // ordinal compiles and goes wrong only when called. Without a module the result is null.
  template <class Fn>
  Fn bind(cmn::Ordinal ordinal) {
    return module ? reinterpret_cast<Fn>(GetProcAddress(module, MAKEINTRESOURCEA(ordinal)))
                  : nullptr;
  }
  // Samples six entry points rather than the whole set. If the library did not load, all of them
  // are null and the first one already gives false.
  bool complete() const {
    const void* all[] = {
        reinterpret_cast<const void*>(init),      reinterpret_cast<const void*>(cleanup),
        reinterpret_cast<const void*>(login),     reinterpret_cast<const void*>(stopSearch),
        reinterpret_cast<const void*>(findFiles), reinterpret_cast<const void*>(ptz)};
    for (const void* p : all)
      if (!p) return false;
    return true;
  }

  // Stays loaded until the process ends, as nothing here frees it. The pointers below are valid
  // only while it is loaded.
  HMODULE module = nullptr;
  cmn::InitFn init;
  cmn::CleanupFn cleanup;
  cmn::LoginFn login;
  cmn::LogoutFn logout;
  cmn::SetMessageCallbackFn setMessageCallback;
  cmn::BeforeLogoutFn beforeLogout;
  cmn::CloseLiveFn closeLive;
  cmn::SetStreamCallbackFn setStreamCallback;
  cmn::FindFilesFn findFiles;
  cmn::PauseFn pause;
  cmn::SeekFn seek;
  cmn::StopPlayFn stopPlay;
  cmn::DownloadFn download;
  cmn::KeyFrameFn keyFrame;
  cmn::GetConfigFn getConfig;
  cmn::SetConfigFn setConfig;
  cmn::IoControlFn ioControl;
  cmn::Message8472Fn message8472;
  cmn::QueryStateFn queryState;
  cmn::AfterLoginFn afterLogin;
  cmn::OpenLiveFn openLive;
  cmn::LastErrorFn lastError;
  cmn::PlayFileFn playFile;
  cmn::PlayTimeFn playTime;
  cmn::StartTalkFn startTalk;
  cmn::SendTalkFn sendTalk;
  cmn::StopTalkFn stopTalk;
  cmn::PtzFn ptz;
  cmn::TalkSettingFn talkSetting;
  cmn::NetworkTimingFn networkTiming;
  cmn::StartSearchFn startSearch;
  cmn::StopSearchFn stopSearch;
};

// Built on first use and then shared by all tests of the process. State inside the library
// therefore outlives a test unless the fixture's init and cleanup reset it.
inline Cmn& sdk() {
  static Cmn c;
  return c;
}

// Waits on a recorder's condition with a bound.
template <class F>
bool waitUntil(std::mutex& m, std::condition_variable& cv, F&& done,
               std::chrono::milliseconds limit = 5s) {
  // The condition runs with this mutex held. It may read the recorder's fields directly but must
  // not lock the mutex again, which would deadlock.
  std::unique_lock lock(m);
  // Checks the condition before sleeping, so a callback that came earlier is not missed. After the
  // limit it returns what the condition says then, which is false if nothing arrived.
  return cv.wait_for(lock, limit, done);
}

// Everything the library calls back, each under the recorder's lock.
struct Recorder {
  struct Message {
    CMN_LONG command;
    CMN_LONG login;
    std::vector<std::uint8_t> buffer;
  };
  struct Disconnect {
    CMN_LONG login;
    std::string address;
    CMN_LONG port;
  };
  // Describes one accepted block. Its bytes are appended to data, so blocks and data grow
  // together.
  struct Block {
    CMN_LONG handle;
    CMN_DWORD type;
    std::size_t size;
  };
  struct Progress {
    CMN_LONG handle;
    int total;
    int position;
  };

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Message> messages;
  std::vector<Disconnect> disconnects;
  std::vector<Block> blocks;
  std::vector<std::uint8_t> data;  // every byte taken
  // Pairs of total and position, in the order the callback receives them.
  std::vector<std::pair<CMN_DWORD, CMN_DWORD>> positions;
  std::vector<Progress> progress;
  std::vector<CmnDeviceRecord> devices;
  std::uint64_t talkBytes = 0;
  // Set it before the callback is registered, because a test that sets it later races with the
  // first block.
  int refuseFirst = 0;  // data blocks to refuse (return 0) before taking any

  // The user pointer is the Recorder given at registration, so that object must outlive the
  // registration. The same holds for the other callbacks here. A null address is stored as an
  // empty string, since building a std::string from null is undefined.
  static void CMN_STDCALL onDisconnect(CMN_LONG login, char* address, CMN_LONG port, void* user) {
    auto* self = static_cast<Recorder*>(user);
    std::lock_guard lock(self->mutex);
    self->disconnects.push_back({login, address ? address : "", port});
    self->cv.notify_all();
  }
  static CMN_BOOL CMN_STDCALL onMessage(CMN_LONG command, CMN_LONG login, char* buffer,
                                        CMN_DWORD length, CMN_LONG, CMN_LONG, void* user) {
    auto* self = static_cast<Recorder*>(user);
    std::lock_guard lock(self->mutex);
    // Copies the bytes, because the test looks at them after the callback has returned and the
    // buffer belongs to the caller.
    self->messages.push_back({command, login, {buffer, buffer + length}});
    self->cv.notify_all();
    return 1;
  }
  // The return value tells the library whether the block was taken: 1 for yes, 0 for refused.
  static int CMN_STDCALL onData(CMN_LONG handle, CMN_DWORD type, CMN_BYTE* buffer, CMN_DWORD size,
                                void* user) {
    auto* self = static_cast<Recorder*>(user);
    std::lock_guard lock(self->mutex);
    // A refused block leaves no trace and wakes nobody. With refuseFirst at 3, the fourth block is
    // the first one recorded.
    if (self->refuseFirst > 0) {
      --self->refuseFirst;
      return 0;
    }
    self->blocks.push_back({handle, type, size});
    self->data.insert(self->data.end(), buffer, buffer + size);
    self->cv.notify_all();
    return 1;
  }
  // The handle is dropped, so give each playback its own Recorder if their positions must be told
  // apart.
  static void CMN_STDCALL onPosition(CMN_LONG, CMN_DWORD total, CMN_DWORD position, void* user) {
    auto* self = static_cast<Recorder*>(user);
    std::lock_guard lock(self->mutex);
    self->positions.emplace_back(total, position);
    self->cv.notify_all();
  }
  // Keeps the handle, unlike onPosition, so a test can check which download a report belongs to.
  static void CMN_STDCALL onProgress(CMN_LONG handle, int total, int position, void* user) {
    auto* self = static_cast<Recorder*>(user);
    std::lock_guard lock(self->mutex);
    self->progress.push_back({handle, total, position});
    self->cv.notify_all();
  }
  // Counts only audio flagged as coming from the device and keeps just its size. Waiters are woken
  // for other audio too and simply check their condition again.
  static void CMN_STDCALL onTalk(CMN_LONG, char*, CMN_DWORD size, CMN_BYTE flag, void* user) {
    auto* self = static_cast<Recorder*>(user);
    std::lock_guard lock(self->mutex);
    if (flag == cmn::testing::kTalkFromDevice) self->talkBytes += size;
    self->cv.notify_all();
  }
  static void CMN_STDCALL onDevice(CmnDeviceRecord* device, void* user) {
    auto* self = static_cast<Recorder*>(user);
    std::lock_guard lock(self->mutex);
    // Stores a copy of the record, as the pointer is only used during the call.
    self->devices.push_back(*device);
    self->cv.notify_all();
  }

  // Call it without holding the mutex, since waitUntil takes it.
  template <class F>
  bool waitFor(F&& done, std::chrono::milliseconds limit = 5s) {
    return waitUntil(mutex, cv, std::forward<F>(done), limit);
  }
};

// Checks no ranges, so a test can build an invalid time such as month 13.
inline CmnTime timeOf(int y, int mo, int d, int h, int mi, int s) {
  return CmnTime{y, mo, d, h, mi, s};
}

// Each test gets a fresh site and a freshly initialised library.
class SdkTest : public ::testing::Test {
 public:
  // The site starts before the library is initialised, so its ports exist by the time a test logs
  // in. A failed assertion ends the setup, and the test body is then skipped.
  void SetUp() override {
    ASSERT_TRUE(sdk().complete()) << "libcmnetsdk.so not loadable by ordinal";
    std::string error;
    // A failed start gives a null site and the reason in error, which the next assertion prints.
    site = Site::startJson(kSiteJson, error, true);
    ASSERT_TRUE(site) << error;
    ASSERT_GT(sdk().init(&Recorder::onDisconnect, &rec), 0);
    ASSERT_TRUE(sdk().setMessageCallback(&Recorder::onMessage, &rec));
    CmnNetworkTiming timing{{2000, 100, 1, 0, 1500, 0, 1000, 0, 0, 0, 0, 0}};
    // Set before a test can log in, so the login already runs under these values.
    ASSERT_TRUE(sdk().networkTiming(&timing));
  }
  // The library shuts down while the simulated devices still run. The other way round, it would
  // have to close its logins against devices that are gone.
  void TearDown() override {
    EXPECT_TRUE(sdk().cleanup());
    site.reset();
  }

  // Returns the library's handle, and the tests treat a value above 0 as success. The site is
  // asked for the port by device name, because ports differ from run to run.
  CMN_LONG login(const std::string& device = "nvr", const char* user = "admin",
                 const char* password = "vorlu", CmnLoginRecord* record = nullptr,
                 int* error = nullptr) {
    // Stand in for the record and error when the caller passes none, so the library receives valid
    // pointers in every case.
    CmnLoginRecord local{};
    int localError = 0;
    return sdk().login("127.0.0.1", site->port(device), user, password, record ? record : &local,
                       error ? error : &localError);
  }
  // Returns the logged requests of one operation on one device. The tests use the log to see what
  // really went over the wire.
  std::vector<qorv::devsim::LogEntry> requests(const std::string& op,
                                               const std::string& device = "nvr") {
    return site->log().find(device, op);
  }
  // The arguments of the last request of `op` the device received (null when none).
  nlohmann::json lastArgs(const std::string& op, const std::string& device = "nvr") {
    const auto all = requests(op, device);
    // Indexing the null value yields another null, so a missing request shows up as a failed
    // comparison and not as an exception.
    return all.empty() ? nlohmann::json() : all.back().args;
  }

  // Declared before site and therefore destroyed after it, as members are torn down in reverse
  // order.
  Recorder rec;
  std::unique_ptr<Site> site;
};

}  // namespace cmntest
