// The adapter through its exports, over a scripted cmnetsdk: a copy of the plug-in is laid
// out in a folder of its own with the script beside it as its cmnetsdk, and loaded as a
// host loads it. What the host receives and what cmnetsdk was asked are both checked.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QtGlobal>

#include "calmoth_test_support.h"
#include "fake_cmnetsdk.h"
#include "plugin_library.h"
#include "qorv/plugin_interface.h"

namespace {

namespace fs = std::filesystem;
using namespace qorv;

constexpr Long kLogin = 0x51;

// The plug-in copy and its script, once per process.
class Layout {
 public:
  static Layout& get() {
    static Layout layout;
    return layout;
  }
  const host::PluginApi& api() const { return m_plugin->api(); }
  fakecmn::State& sdk() const { return *m_state; }
  void reset() const { m_reset(); }
  bool ready() const { return m_plugin && m_state; }
  bool haveParser() const { return fs::exists(m_folder / "SDK/QORVSDK/StreamReaderModule.dll"); }
  fs::path folder() const { return m_folder; }
  const std::string& error() const { return m_error; }

 private:
  Layout() {
    // A Qt host: Qt is loaded before the plug-in and stays when it goes.
    m_qtVersion = qVersion();
    // Beside the run tree's libraries, so the copy finds them as the original does.
    m_folder = fs::path(QORV_TEST_RUN_DIR) / ("calmoth-fake-sdk-" + std::to_string(::getpid()));
    fs::create_directories(m_folder);
    fs::copy_file(fs::path(QORV_TEST_RUN_DIR) / "libcalmoth.so", m_folder / "libcalmoth.so",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(QORV_FAKE_CMNETSDK, m_folder / "libcmnetsdk.so",
                  fs::copy_options::overwrite_existing);
    // The parser the stream contexts import, where the plug-in looks for it.
    const fs::path parser = fs::path(QORV_TEST_RUN_DIR) / "SDK/QORVSDK/StreamReaderModule.dll";
    if (fs::exists(parser)) {
      fs::create_directories(m_folder / "SDK/QORVSDK");
      fs::copy_file(parser, m_folder / "SDK/QORVSDK/StreamReaderModule.dll",
                    fs::copy_options::overwrite_existing);
    }
    m_sdkHandle = ::dlopen((m_folder / "libcmnetsdk.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_sdkHandle) {
      m_error = ::dlerror();
      return;
    }
    auto state =
        reinterpret_cast<fakecmn::State* (*)()>(::dlsym(m_sdkHandle, FAKECMN_STATE_SYMBOL));
    m_reset = reinterpret_cast<void (*)()>(::dlsym(m_sdkHandle, FAKECMN_RESET_SYMBOL));
    if (!state || !m_reset) return;
    m_state = state();
    m_plugin = host::PluginLibrary::open((m_folder / "libcalmoth.so").string(), &m_error);
  }
  ~Layout() {
    std::error_code ignored;
    fs::remove_all(m_folder, ignored);
  }

  const char* m_qtVersion = nullptr;
  fs::path m_folder;
  void* m_sdkHandle = nullptr;
  fakecmn::State* m_state = nullptr;
  void (*m_reset)() = nullptr;
  std::unique_ptr<host::PluginLibrary> m_plugin;
  std::string m_error;
};

// Host callbacks, recorded.
struct Host {
  std::mutex mutex;
  struct Alarm {
    Long handle;
    int code;
    std::vector<std::uint8_t> state;
  };
  std::vector<Alarm> alarms;
  std::vector<std::string> disconnects;
  std::vector<int> dataTypes;
  int dataResult = 1;
  std::atomic<int> searchCalls{0};
  int searchCount = -99;
  std::vector<RecordFileInfo> searchEntries;

  UserValue user() { return reinterpret_cast<UserValue>(this); }
  static Host* of(UserValue u) { return reinterpret_cast<Host*>(u); }

  static void QORV_CALLBACK onAlarm(Long handle, int code, const std::uint8_t* state, int n,
                                    UserValue u) {
    std::lock_guard lock(of(u)->mutex);
    of(u)->alarms.push_back({handle, code, std::vector<std::uint8_t>(state, state + n)});
  }
  static void QORV_CALLBACK onDisconnect(Long handle, const char* address, int port, UserValue u) {
    std::lock_guard lock(of(u)->mutex);
    of(u)->disconnects.push_back(std::to_string(handle) + "@" + address + ":" +
                                 std::to_string(port));
  }
  static int QORV_CALLBACK onData(Long, int type, const std::uint8_t*, int, UserValue u) {
    std::lock_guard lock(of(u)->mutex);
    of(u)->dataTypes.push_back(type);
    return of(u)->dataResult;
  }
  static void QORV_CALLBACK onSearch(RecordFileInfo* entries, int count, UserValue u) {
    std::lock_guard lock(of(u)->mutex);
    of(u)->searchCount = count;
    for (int i = 0; i < count; ++i) of(u)->searchEntries.push_back(entries[i]);
    ++of(u)->searchCalls;
  }
  std::vector<std::array<int, 3>> progress;  // handle, total, position
  static void QORV_CALLBACK onProgress(Long handle, int total, int position, UserValue u) {
    std::lock_guard lock(of(u)->mutex);
    of(u)->progress.push_back({static_cast<int>(handle), total, position});
  }

  bool waitSearch(int calls) {
    for (int i = 0; i < 1000 && searchCalls < calls; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return searchCalls >= calls;
  }
};

class CalmothAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Layout::get().ready())
      GTEST_SKIP() << "plug-in copy not loadable: " << Layout::get().error();
    Layout::get().reset();
    api().InitSDK(0);
    api().SetMessageCallback(kNotifyMessage, reinterpret_cast<void*>(&Host::onAlarm), host.user());
    api().SetMessageCallback(kNotifyDisconnect, reinterpret_cast<void*>(&Host::onDisconnect),
                             host.user());
    Layout::get().reset();  // the log starts after the set-up
  }
  void TearDown() override {
    if (Layout::get().ready()) api().UnInitSDK();
  }
  const host::PluginApi& api() { return Layout::get().api(); }
  fakecmn::State& sdk() { return Layout::get().sdk(); }

  // Plays the device: a block of a stream, through the callback the adapter registered.
  int deliver(CMN_LONG stream, std::vector<std::uint8_t> block, CMN_DWORD type = 7) {
    fakecmn::Stream s;
    {
      std::lock_guard lock(sdk().mutex);
      s = sdk().streams[stream];
    }
    if (!s.callback) return -12345;
    return s.callback(stream, type, block.data(), static_cast<CMN_DWORD>(block.size()), s.user);
  }
  int deviceMessage(CMN_LONG command, std::vector<char> buffer) {
    CmnMessageCallback callback;
    void* user;
    {
      std::lock_guard lock(sdk().mutex);
      callback = sdk().message;
      user = sdk().messageUser;
    }
    return callback ? callback(command, kLogin, buffer.data(),
                               static_cast<CMN_DWORD>(buffer.size()), 0, 0, user)
                    : -1;
  }

  // Starts a search, waiting (bounded) while the previous one's thread is still ending.
  bool startSearch(const RecordQueryCondition& q) {
    for (int i = 0; i < 200; ++i) {
      if (api().QueryRecrodFile(&q, &Host::onSearch, host.user()) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  Host host;
};

TEST_F(CalmothAdapter, InitReportsSuccessOnlyForAPositiveAnswer) {
  struct Case {
    CMN_LONG answer;
    bool ok;
  };
  for (const Case c : {Case{1, true}, Case{7, true}, Case{0, false}, Case{-1, false}}) {
    Layout::get().reset();
    sdk().initResult = c.answer;
    EXPECT_EQ(api().InitSDK(5), c.ok) << c.answer;
    EXPECT_EQ(sdk().callsOf(cmn::kSetMessageCallback).size(), c.ok ? 1u : 0u) << c.answer;
    EXPECT_EQ(sdk().callsOf(cmn::kNetworkTiming).size(), c.ok ? 1u : 0u) << c.answer;
  }
  const CmnNetworkTiming want = {{5000, 1000, 1, 0, 3000, 0, 1000, 0, 0, 0, 0, 0}};
  EXPECT_EQ(std::memcmp(&sdk().timing, &want, sizeof want), 0);
}

TEST_F(CalmothAdapter, LoginFillsTheHostRecordAndTranslatesErrors) {
  struct Case {
    CMN_LONG handle;
    int sdkError;
    std::uint8_t type;
    bool attributes;
    Long result;
    int error;
    std::int32_t channels, audio, talk, cls;
  };
  const Case cases[] = {
      {kLogin, 0, 3, true, kLogin, -77, 16, 16, 2, 6},     // class 6: audio = channels
      {kLogin, 0, 31, true, kLogin, -77, 16, 16, 2, 4},    // class 4 the same
      {kLogin, 0, 20, true, kLogin, -77, 16, 5, 2, 2},     // others: byte 182
      {kLogin, 0, 25, false, kLogin, -77, 16, -5, -6, 1},  // no attributes: host values stay
      {0, 8, 20, true, 0, 0, 16, -5, -6, 2},               // error 8 reaches the host as 0
      {0, 12, 0, true, 0, 12, 16, -5, -6, 1},
      {0, 1, 0, true, 0, -11301, 16, -5, -6, 1},
  };
  for (const Case& c : cases) {
    Layout::get().reset();
    sdk().loginHandle = c.handle;
    sdk().loginError = c.sdkError;
    sdk().loginRecord.deviceType = c.type;
    sdk().loginRecord.channelCount = 16;
    sdk().loginRecord.alarmInCount = 4;
    sdk().loginRecord.alarmOutCount = 3;
    sdk().attributesOk = c.attributes;
    sdk().attributes.audioChannelCount = 5;
    sdk().attributes.talkChannelCount = 2;
    LoginDeviceInfo info{};
    info.audioChannelCount = -5;
    info.talkChannelCount = -6;
    info.reserved16 = 99;
    int error = -77;
    EXPECT_EQ(api().LoginDevice("10.1.2.3", 70000, "admin", "secret", &info, &error, 0), c.result);
    EXPECT_EQ(error, c.error) << int(c.type);
    EXPECT_EQ(info.channelCount, c.channels);
    EXPECT_EQ(info.alarmInCount, 4);
    EXPECT_EQ(info.alarmOutCount, 3);
    EXPECT_EQ(info.audioChannelCount, c.audio) << int(c.type);
    EXPECT_EQ(info.talkChannelCount, c.talk) << int(c.type);
    EXPECT_EQ(info.deviceClass, c.cls) << int(c.type);
    EXPECT_EQ(info.reserved16, 99);
    const auto logins = sdk().callsOf(cmn::kLogin);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].text, "10.1.2.3|admin|secret");
    EXPECT_EQ(logins[0].args[0], 70000 & 0xFFFF) << "the port as 16 bits";
    EXPECT_EQ(sdk().callsOf(cmn::kAfterLogin).size(), c.handle ? 1u : 0u);
  }
}

TEST_F(CalmothAdapter, OverlongAddressFailsWithoutReachingCmnetsdk) {
  const std::string longest(63, 'a');
  const std::string tooLong(64, 'a');
  sdk().loginHandle = kLogin;
  int error = 0;
  LoginDeviceInfo info{};
  EXPECT_EQ(api().LoginDevice(tooLong.c_str(), 80, "u", "p", &info, &error, 0), 0);
  EXPECT_EQ(error, -11307);
  EXPECT_EQ(api().LoginDevice(tooLong.c_str(), 80, "u", "p", &info, &error, 1), 0) << "P2P too";
  EXPECT_TRUE(sdk().callsOf(cmn::kLogin).empty());
  EXPECT_EQ(api().LoginDevice(nullptr, 80, "u", "p", &info, &error, 0), 0);
  EXPECT_EQ(api().LoginDevice(longest.c_str(), 80, "u", "p", nullptr, nullptr, 0), kLogin);
  EXPECT_EQ(sdk().callsOf(cmn::kLogin).size(), 1u);
}

TEST_F(CalmothAdapter, DeviceMessagesBecomeAlarmsAndDisconnectsReachTheHost) {
  EXPECT_EQ(deviceMessage(0x2102, std::vector<char>(100, 1)), 1);
  deviceMessage(0x2104, std::vector<char>(10, 2));
  deviceMessage(0x2105, std::vector<char>(10, 3));  // never passed on
  deviceMessage(0x2199, std::vector<char>(10, 3));
  deviceMessage(8472, std::vector<char>(10, 4));  // answered with ordinal 79 only
  {
    std::lock_guard lock(host.mutex);
    ASSERT_EQ(host.alarms.size(), 2u);
    EXPECT_EQ(host.alarms[0].code, 1);
    EXPECT_EQ(host.alarms[0].state.size(), 32u);
    EXPECT_EQ(host.alarms[1].code, 2);
    EXPECT_EQ(host.alarms[1].state, std::vector<std::uint8_t>(10, 2));
  }
  const auto answers = sdk().callsOf(cmn::kMessage8472);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].args[0], kLogin);

  CmnDisconnectCallback disconnect;
  void* user;
  {
    std::lock_guard lock(sdk().mutex);
    disconnect = sdk().disconnect;
    user = sdk().disconnectUser;
  }
  ASSERT_NE(disconnect, nullptr);
  char address[] = "10.0.0.9";
  disconnect(kLogin, address, 37777, user);
  std::lock_guard lock(host.mutex);
  EXPECT_EQ(host.disconnects, std::vector<std::string>{"81@10.0.0.9:37777"});
}

TEST_F(CalmothAdapter, LiveViewKindsBlocksAndStop) {
  sdk().openLiveResult = 700;
  int error = 0;
  ASSERT_EQ(api().StartRealPlay(kLogin, 3, 1, nullptr, &Host::onData, host.user(), &error), 700);
  EXPECT_EQ(api().StartRealPlay(kLogin, 3, 5, nullptr, &Host::onData, host.user(), &error), 700);
  const auto opens = sdk().callsOf(cmn::kOpenLive);
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].args, (std::vector<std::int64_t>{kLogin, 3, 2}));
  EXPECT_EQ(opens[1].args, (std::vector<std::int64_t>{kLogin, 2, 5})) << "the channel before";

  host.dataResult = 9;
  EXPECT_EQ(deliver(700, {1, 2, 3}, 55), 9);
  sdk().closeLiveOk = false;
  EXPECT_EQ(api().StopRealPlay(700, 0, 0), 0);
  EXPECT_EQ(deliver(700, {4}), 9) << "a refused stop keeps the context";
  sdk().closeLiveOk = true;
  EXPECT_NE(api().StopRealPlay(700, 0, 0), 0);
  EXPECT_EQ(deliver(700, {5}), 0) << "a block after the stop reaches no one";
  {
    std::lock_guard lock(host.mutex);
    EXPECT_EQ(host.dataTypes, (std::vector<int>{1, 1}));
  }

  sdk().setStreamCallbackOk = false;
  error = 0;
  const std::size_t closes = sdk().callsOf(cmn::kCloseLive).size();
  EXPECT_EQ(api().StartRealPlay(kLogin, 0, 0, nullptr, &Host::onData, host.user(), &error), 0);
  EXPECT_EQ(error, -10009);
  EXPECT_EQ(sdk().callsOf(cmn::kCloseLive).size(), closes + 1) << "the stream is not left open";
  sdk().openLiveResult = -3;
  error = 0;
  EXPECT_EQ(api().StartRealPlay(kLogin, 0, 0, nullptr, &Host::onData, host.user(), &error), -3);
  EXPECT_EQ(error, 0) << "a refused open writes no error";
}

TEST_F(CalmothAdapter, PtzCommandsReachCmnetsdkOnceOrTwice) {
  PtzParam p{};
  p.slot1 = 5;
  EXPECT_TRUE(api().SendPtzCtrl(kLogin, 2, 12, &p, nullptr, 0, false));
  EXPECT_EQ(sdk().callsOf(cmn::kPtz).size(), 2u);
  EXPECT_EQ(sdk().callsOf(cmn::kPtz)[1].args,
            (std::vector<std::int64_t>{kLogin, 2, 11, 0, 5, 0, 0}));
  Layout::get().reset();
  EXPECT_FALSE(api().SendPtzCtrl(kLogin, 2, 16, &p, nullptr, 0, false));
  EXPECT_FALSE(api().SendPtzCtrl(kLogin, 2, 2, nullptr, nullptr, 0, false));
  EXPECT_TRUE(sdk().callsOf(cmn::kPtz).empty());
  sdk().ptzOk = false;
  EXPECT_FALSE(api().SendPtzCtrl(kLogin, 2, 2, &p, nullptr, 0, false));
}

RecordQueryCondition condition(int maxCount) {
  RecordQueryCondition c{};
  c.loginHandle = kLogin;
  c.channelTag = 42;
  c.channel = 1;
  c.startTime = 1588720089;
  c.endTime = 1588723689;
  c.recordType = 2;
  c.maxCount = maxCount;
  return c;
}

TEST_F(CalmothAdapter, SearchTrustsNoCountBeyondItsEntries) {
  for (int i = 0; i < 5; ++i) {
    CmnFileEntry e{};
    e.channel = 1;
    std::snprintf(e.name, sizeof e.name, "file%d", i);
    e.start = {2020, 5, 6, 7, 8, 9};
    e.end = {2020, 5, 6, 8, 8, 9};
    e.recordKind = static_cast<CMN_BYTE>(i);
    sdk().findFiles.push_back(e);
  }
  sdk().findCount = 1000;  // more than it could have written
  const RecordQueryCondition c = condition(3);
  ASSERT_EQ(api().QueryRecrodFile(&c, &Host::onSearch, host.user()), 0);
  ASSERT_TRUE(host.waitSearch(1));
  {
    std::lock_guard lock(host.mutex);
    EXPECT_EQ(host.searchCount, 3);
    ASSERT_EQ(host.searchEntries.size(), 3u);
    EXPECT_STREQ(host.searchEntries[2].fileName, "file2");
    EXPECT_EQ(host.searchEntries[0].channelTag, 42);
    EXPECT_EQ(host.searchEntries[0].recordType, 3);
  }
  const auto finds = sdk().callsOf(cmn::kFindFiles);
  ASSERT_EQ(finds.size(), 1u);
  EXPECT_EQ(finds[0].args, (std::vector<std::int64_t>{kLogin, 1, 2, 2020, 2020, 3 * 196, 4000, 0}));
}

TEST_F(CalmothAdapter, EverySearchEndsWithOneCallback) {
  struct Case {
    int maxCount;
    bool findOk;
    int count;
    std::size_t queries;
  };
  const Case cases[] = {
      {10, false, -1, 1},                             // refused by the device
      {10, true, 0, 1},                               // nothing found
      {0, true, -1, 0},                               // no room asked for
      {-5, true, -1, 0},  {2000000000, true, -1, 0},  // more entries than can be had
  };
  int calls = 0;
  for (const Case& c : cases) {
    Layout::get().reset();
    sdk().findOk = c.findOk;
    const RecordQueryCondition q = condition(c.maxCount);
    ASSERT_TRUE(startSearch(q)) << c.maxCount;
    ASSERT_TRUE(host.waitSearch(++calls)) << c.maxCount;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(host.searchCalls, calls) << "exactly one callback";
    std::lock_guard lock(host.mutex);
    EXPECT_EQ(host.searchCount, c.count) << c.maxCount;
    EXPECT_EQ(sdk().callsOf(cmn::kFindFiles).size(), c.queries) << c.maxCount;
  }
}

TEST_F(CalmothAdapter, SecondSearchWhileOneRunsIsRefused) {
  sdk().findDelayMs = 300;
  const RecordQueryCondition c = condition(4);
  Host other;
  ASSERT_EQ(api().QueryRecrodFile(&c, &Host::onSearch, host.user()), 0);
  EXPECT_EQ(api().QueryRecrodFile(&c, &Host::onSearch, other.user()), -1);
  ASSERT_TRUE(host.waitSearch(1));
  EXPECT_EQ(other.searchCalls, 0) << "the first search's callback was not replaced";
  EXPECT_EQ(api().QueryRecrodFile(nullptr, &Host::onSearch, host.user()), -1);
}

TEST_F(CalmothAdapter, PlaybackAndFlaggedDownloadPassTheEntryBack) {
  RecordFileInfo file{};
  file.channel = 6;
  std::strcpy(file.fileName, "a.dav");
  file.fileSize = 9;
  file.deviceValue1 = 11;
  file.deviceValue2 = 22;
  file.deviceValue3 = 0x1233;
  sdk().playResult = 900;
  EXPECT_EQ(
      api().PlaybackByRecordFile(kLogin, 0, &file, &Host::onProgress, &Host::onData, host.user()),
      900);
  EXPECT_EQ(sdk().lastEntry.deviceValue1, 11u);
  EXPECT_EQ(sdk().lastEntry.deviceValue3, 0x33u);
  EXPECT_EQ(deliver(900, {1}), 1);
  EXPECT_TRUE(api().PlaybackControl(900, 1, 2));
  EXPECT_TRUE(api().PausePlayback(900, 0, 0, true));
  EXPECT_EQ(sdk().callsOf(cmn::kPause)[0].args, (std::vector<std::int64_t>{900, 1}));
  sdk().stopPlayOk = false;
  EXPECT_FALSE(api().StopPlayback(900, 0, 0));
  EXPECT_EQ(deliver(900, {1}), 0) << "a failed stop still removes the context";
  EXPECT_FALSE(api().StopPlayback(0, 0, 0));
  EXPECT_EQ(sdk().callsOf(cmn::kStopPlay).size(), 1u) << "handle 0 calls nothing";

  file.flag = 1;
  sdk().stopPlayOk = true;
  sdk().downloadResult = 901;
  EXPECT_EQ(
      api().DownLoadByRecordFile(kLogin, 0, &file, "/tmp/x.avi", &Host::onProgress, host.user()),
      901);
  EXPECT_EQ(sdk().lastEntry.deviceValue1, 0u) << "cmnetsdk's own download: no device values";
  EXPECT_EQ(sdk().lastEntry.size, 9u);
  // cmnetsdk's progress reaches the host's callback with the host's user value.
  ASSERT_NE(sdk().downloadCallback, nullptr);
  sdk().downloadCallback(901, 9216, 4096, sdk().downloadUser);
  ASSERT_EQ(host.progress.size(), 1u);
  EXPECT_EQ(host.progress[0], (std::array<int, 3>{901, 9216, 4096}));
  EXPECT_TRUE(api().StopDownLoad(901, 0, 0));
  EXPECT_EQ(api().DownLoadByRecordFile(kLogin, 0, &file, nullptr, &Host::onProgress, 0), 0);
}

CmnDeviceRecord deviceRecord(const char* ip, const char* type, const char* mac) {
  CmnDeviceRecord d;
  std::memset(&d, 0x5A, sizeof d);  // no NUL anywhere unless put there
  std::snprintf(d.ipAddress, sizeof d.ipAddress, "%s", ip);
  std::snprintf(d.typeText, sizeof d.typeText, "%s", type);
  std::memset(d.macAddress, 0, sizeof d.macAddress);
  std::snprintf(d.macAddress, sizeof d.macAddress, "%s", mac);
  d.port = 37777;
  return d;
}

TEST_F(CalmothAdapter, DiscoveryListsCleanEntriesWithDefaults) {
  sdk().searchHandle = 3;
  sdk().devices = {deviceRecord("192.168.100.200", "NVR-32", "aa:bb:cc:dd:ee:ff"),
                   deviceRecord("fe80::1", "IPC", "11"), deviceRecord("10.0.0.2", "IPC", "22"),
                   deviceRecord("10.0.0.2", "IPC", "22")};
  std::vector<DevSearchInfo> found(kMaxDiscoveredDevices);
  std::memset(found.data(), 0xEE, found.size() * sizeof(DevSearchInfo));
  int count = 0;
  ASSERT_TRUE(api().SearchDevice(found.data(), &count, 0));
  ASSERT_EQ(count, 3) << "IPv6 left out, duplicates kept";
  EXPECT_STREQ(found[0].ipAddress, "192.168.100.200");
  EXPECT_STREQ(found[0].name, "192.168.100.200");
  EXPECT_STREQ(found[0].userName, "admin");
  EXPECT_STREQ(found[0].password, "vorlu");
  EXPECT_STREQ(found[0].macAddress, "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(found[0].port, 37777);
  EXPECT_EQ(found[0].deviceClass, 4);
  EXPECT_EQ(found[0].adapterId, 3);
  EXPECT_EQ(found[1].deviceClass, 2);
  // Nothing but the fields written: the rest of each entry is zero, also after a search
  // that left longer texts in the same slot.
  sdk().devices = {deviceRecord("1.2.3.4", "DVR", "9")};
  ASSERT_TRUE(api().SearchDevice(found.data(), &count, 0));
  EXPECT_EQ(count, 1);
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&found[0]);
  for (std::size_t i = 7; i < 64; ++i) EXPECT_EQ(raw[i], 0) << "name byte " << i;
  for (std::size_t i = 276; i < sizeof(DevSearchInfo); ++i) EXPECT_EQ(raw[i], 0) << i;
  EXPECT_EQ(sdk().callsOf(cmn::kStopSearch).size(), 2u);

  sdk().devices.assign(120, deviceRecord("10.9.8.7", "HVR", "m"));
  ASSERT_TRUE(api().SearchDevice(found.data(), &count, 0));
  EXPECT_EQ(count, 100);
  sdk().devices.clear();
  count = -3;
  EXPECT_FALSE(api().SearchDevice(found.data(), &count, 0));
  EXPECT_EQ(count, -3) << "not written when nothing was found";
}

TEST_F(CalmothAdapter, SettingsBlockOfTheWrongSizeIsAFailure) {
  sdk().configBlock.assign(sizeof(CmnSettingsBlock), 0x33);
  sdk().configReturned = 1000;
  std::vector<std::uint8_t> record(sizeof(ConfigSettingsBlock), 0xAB);
  EXPECT_FALSE(api().GetDevConfig(kLogin, kConfigSettings, 0, 0, record.data(), 0, 0, false));
  EXPECT_EQ(record, std::vector<std::uint8_t>(record.size(), 0)) << "cleared";
  EXPECT_FALSE(api().SetDevConfig(kLogin, kConfigSettings, 0, record.data(), 0, false));
  EXPECT_TRUE(sdk().callsOf(cmn::kSetConfig).empty()) << "nothing written";

  CmnSettingsBlock device{};
  device.valueP = 0xBEEF;
  device.interface0Mode = 3;
  device.interface1Mode = 4;
  std::memcpy(device.textA, "alpha", 6);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&device);
  sdk().configBlock.assign(bytes, bytes + sizeof device);
  sdk().configReturned = sizeof device;
  ConfigSettingsBlock host{};
  ASSERT_TRUE(api().GetDevConfig(kLogin, kConfigSettings, 0, 0, &host, 0, 0, false));
  EXPECT_STREQ(host.textA, "alpha");
  EXPECT_EQ(host.valueP, 0xBEEF);
  EXPECT_EQ(host.getMarker, 1);
  EXPECT_EQ(host.flags[0], 0);

  host.flags[0] = 1;
  host.flags[1] = 2;
  ASSERT_TRUE(api().SetDevConfig(kLogin, kConfigSettings, 0, &host, 0, false));
  CmnSettingsBlock written{};
  ASSERT_EQ(sdk().written.size(), sizeof written);
  std::memcpy(&written, sdk().written.data(), sizeof written);
  EXPECT_EQ(written.interface0Mode, 7);
  EXPECT_EQ(written.interface1Mode, 4) << "a flag other than 1 keeps the device's mode";
}

TEST_F(CalmothAdapter, StateListCountIsHeldToTheEntriesTheBlockHas) {
  for (int i = 0; i < 64; ++i) sdk().stateList.entries[i].values[0] = 1000 + i;
  const struct {
    std::int32_t deviceCount, hostCount;
  } cases[] = {{64, 64}, {65, 64}, {100000, 64}, {-1, 0}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deviceCount);
    sdk().stateList.count = c.deviceCount;
    ConfigStateList list;
    std::memset(&list, 0x44, sizeof list);
    ASSERT_TRUE(api().GetDevConfig(kLogin, kConfigStateList, 0, 0, &list, 0, 0, false));
    EXPECT_EQ(list.count, c.hostCount);
    if (c.hostCount > 0) {
      EXPECT_EQ(list.entries[63].values[0], 1063);
    }
    EXPECT_EQ(list.entries[64].values[0], 0) << "nothing beyond the device's 64 entries";
  }
}

TEST_F(CalmothAdapter, NegativeDiscoveryWaitIsTakenAsNone) {
  // Taken as an unsigned sleep, -1 would never return.
  sdk().searchHandle = 3;
  sdk().devices = {deviceRecord("10.0.0.2", "IPC", "22")};
  std::vector<DevSearchInfo> found(kMaxDiscoveredDevices);
  int count = 0;
  EXPECT_TRUE(api().SearchDevice(found.data(), &count, -1));
  EXPECT_EQ(count, 1);
  EXPECT_EQ(sdk().callsOf(cmn::kStopSearch).size(), 1u)
      << "the search is still started and stopped";
}

TEST_F(CalmothAdapter, IoControlAndTheUnsupportedCalls) {
  int buffer = 0;
  EXPECT_TRUE(api().IoControl(kLogin, 3, &buffer, 4));
  EXPECT_EQ(sdk().callsOf(cmn::kIoControl)[0].args, (std::vector<std::int64_t>{kLogin, 7, 4}));
  EXPECT_FALSE(api().IoControl(kLogin, 4, &buffer, 4));
  EXPECT_EQ(sdk().callsOf(cmn::kIoControl).size(), 1u);
  EXPECT_FALSE(api().SynDeviceTime(kLogin));
  EXPECT_FALSE(api().GetDevConfig(kLogin, 2, 0, 0, nullptr, 0, 0, false));
  EXPECT_FALSE(api().SetDevConfig(kLogin, 2, 0, &buffer, 0, false));
}

// ---- converting downloads through the exports ----------------------------------------

std::vector<std::uint8_t> recordingStream(int frames) {
  std::vector<calmothtest::MediaFrame> media;
  for (int i = 0; i < frames; ++i) {
    media.push_back(calmothtest::video(std::vector<std::uint8_t>(300, static_cast<std::uint8_t>(i)),
                                       i % 10 == 0, static_cast<std::uint32_t>(i)));
  }
  return calmothtest::encode(media);
}

RecordFileInfo convertedFile(std::uint32_t kilobytes) {
  RecordFileInfo file{};
  std::strcpy(file.fileName, "ch1/0001.dav");
  file.fileSize = kilobytes;
  return file;
}

TEST_F(CalmothAdapter, ConvertingDownloadWritesTheRawFileWithProgressUpToTheTotal) {
  if (!Layout::get().haveParser()) GTEST_SKIP() << "StreamReaderModule.dll not built yet";
  const fs::path target = Layout::get().folder() / "download.dav";
  calmothtest::HostRecorder progress;
  sdk().playResult = 1200;
  const RecordFileInfo file = convertedFile(3);  // 3072 bytes expected
  ASSERT_EQ(api().DownLoadByRecordFile(kLogin, 0, &file, target.c_str(),
                                       &calmothtest::HostRecorder::onProgress, progress.user()),
            1200);
  const std::vector<std::uint8_t> stream = recordingStream(20);  // longer than 3072 bytes
  for (const auto& block : calmothtest::blocks(stream, 700)) EXPECT_EQ(deliver(1200, block), 1);
  EXPECT_TRUE(api().StopDownLoad(1200, 0, 0));
  EXPECT_EQ(deliver(1200, {1, 2, 3}), 0) << "the context is gone";

  const auto seen = progress.progress();
  ASSERT_EQ(seen.size(), 20u) << "one call per frame";
  for (const calmothtest::Progress& p : seen) {
    EXPECT_EQ(p.handle, 1200);
    EXPECT_EQ(p.total, 3072);
    EXPECT_LE(p.position, 3072);
  }
  EXPECT_EQ(seen.back().position, 3072);
  const std::vector<std::uint8_t> written = calmothtest::readFile(target.string());
  ASSERT_EQ(written.size(), 16u + 300u + 9u * (8u + 300u) + 16u + 300u + 9u * (8u + 300u));
  EXPECT_EQ(std::vector<std::uint8_t>(written.begin(), written.begin() + 4),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x01, 0xFD}));
  EXPECT_STREQ(sdk().lastEntry.name, "ch1/0001.dav");
}

// The host that stops its download as soon as it hears of a stall.
struct StoppingHost {
  const host::PluginApi* api = nullptr;
  std::atomic<int> stalls{0};
  std::atomic<int> stopAnswer{-1};
  UserValue user() { return reinterpret_cast<UserValue>(this); }
  static void QORV_CALLBACK onProgress(Long handle, int, int position, UserValue u) {
    auto* self = reinterpret_cast<StoppingHost*>(u);
    if (position != -1) return;
    self->stopAnswer = self->api->StopDownLoad(handle, 0, 0) ? 1 : 0;
    ++self->stalls;
  }
};

TEST_F(CalmothAdapter, DownloadCannotBeStoppedFromItsOwnStallReport) {
  ::setenv("QORV_CALMOTH_STALL_CHECK_MS", "10", 1);
  ::setenv("QORV_CALMOTH_STALL_AFTER_MS", "30", 1);
  StoppingHost stopper;
  stopper.api = &api();
  sdk().playResult = 1300;
  const RecordFileInfo file = convertedFile(100);
  const fs::path target = Layout::get().folder() / "stalled.dav";
  ASSERT_EQ(api().DownLoadByRecordFile(kLogin, 0, &file, target.c_str(), &StoppingHost::onProgress,
                                       stopper.user()),
            1300);
  for (int i = 0; i < 500 && stopper.stalls == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::unsetenv("QORV_CALMOTH_STALL_CHECK_MS");
  ::unsetenv("QORV_CALMOTH_STALL_AFTER_MS");
  ASSERT_EQ(stopper.stalls, 1);
  EXPECT_EQ(stopper.stopAnswer, 0) << "refused from inside the report";
  EXPECT_TRUE(sdk().callsOf(cmn::kStopPlay).empty()) << "and nothing was done";
  EXPECT_TRUE(api().StopDownLoad(1300, 0, 0)) << "from the host's own thread it works";
  EXPECT_EQ(sdk().callsOf(cmn::kStopPlay).size(), 1u);
}

}  // namespace
