// Bad input through the exports: handles cmnetsdk does not know, null records, callbacks
// and paths. Every call fails with its own failure value, or carries on without what is
// missing; nothing crashes, hangs or reaches a device it should not.
#include <functional>
#include <thread>

#include "calmoth_fixture.h"

namespace qorv::test {
namespace {

using namespace std::chrono_literals;

// Pairs the name printed on failure with a closure that makes one call and says whether it failed
// as it should. A closure is needed because the exports report failure differently: some with 0,
// some with false, some with -1 or another value not above 0.
struct Case {
  const char* call;
  std::function<bool()> failsCleanly;
};

// EXPECT rather than ASSERT keeps the loop going, so one bad export does not hide the ones after
// it. The closures hold references to the test's locals and run here, while those locals still
// exist.
void expectAll(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_TRUE(c.failsCleanly()) << c.call;
}

// The flag decides which way a download goes: 1 marks a device's native file, which cmnetsdk
// downloads itself, and 0 a converted one. The download cases for unknown handles need both, since
// each way has its own refusal. Times and other fields stay zero.
RecordFileInfo someFile(bool native) {
  RecordFileInfo f{};
  std::strcpy(f.fileName, "m1.dav");
  f.fileSize = 100;
  f.flag = native ? 1 : 0;
  return f;
}

TEST_F(CalmothContract, UnknownHandlesAreRefused) {
  const Long bogus = 987654;
  const UserValue user = m_recorder.user();
  const std::string path = ::testing::TempDir() + "calmoth-bogus.raw";
  char audio[320] = {};
  std::uint8_t record[sizeof(ConfigSettingsBlock)];
  PtzParam ptz{0, 4, 0, 0, 0, 0};
  TalkFormat format{1, 16, 8000};
  std::int32_t io[2] = {1, 1};
  const RecordFileInfo converted = someFile(false);
  const RecordFileInfo native = someFile(true);
  int error = 12345;
  expectAll({
      {"Logout", [&] { return api().Logout(bogus) == 0; }},
      {"StartRealPlay",
       [&] {
         return api().StartRealPlay(bogus, 0, 0, nullptr, &CallbackRecorder::onStream, user,
                                    &error) <= 0 &&
                error == 12345;
       }},
      {"StopRealPlay", [&] { return api().StopRealPlay(bogus, 0, 0) == 0; }},
      {"MakeKeyFrame", [&] { return !api().MakeKeyFrame(bogus, 0, 0); }},
      {"StartTalk",
       [&] { return api().StartTalk(bogus, &format, &CallbackRecorder::onTalk, user) == 0; }},
      {"SendTalkData", [&] { return api().SendTalkData(bogus, audio, sizeof audio) <= 0; }},
      {"StopTalk", [&] { return !api().StopTalk(bogus, 0); }},
      {"SendPtzCtrl",
       [&] { return !api().SendPtzCtrl(bogus, 0, kPtzPanLeft, &ptz, nullptr, 0, false); }},
      {"PlaybackByRecordFile",
       [&] {
         return api().PlaybackByRecordFile(bogus, 0, &converted, nullptr,
                                           &CallbackRecorder::onStream, user) == 0;
       }},
      {"PlaybackByTime",
       [&] {
         return api().PlaybackByTime(bogus, 0, 1714500000, 1714503600, nullptr,
                                     &CallbackRecorder::onStream, user, 0, 0) == 0;
       }},
      {"DownLoadByRecordFile",
       [&] {
         return api().DownLoadByRecordFile(bogus, 0, &converted, path.c_str(),
                                           &CallbackRecorder::onProgress, user) == 0;
       }},
      {"DownLoadByRecordFile, native",
       [&] {
         return api().DownLoadByRecordFile(bogus, 0, &native, path.c_str(),
                                           &CallbackRecorder::onProgress, user) == 0;
       }},
      {"PausePlayback", [&] { return !api().PausePlayback(bogus, 0, 0, true); }},
      {"SeekPlayBack", [&] { return !api().SeekPlayBack(bogus, 3, 0, 0, 0); }},
      {"StopPlayback", [&] { return !api().StopPlayback(bogus, 0, 0); }},
      {"StopDownLoad", [&] { return !api().StopDownLoad(bogus, 0, 0); }},
      {"GetDevConfig 1",
       [&] { return !api().GetDevConfig(bogus, kConfigTexts, 0, 0, record, 0, 0, false); }},
      {"GetDevConfig 2",
       [&] { return !api().GetDevConfig(bogus, kConfigStateList, 0, 0, record, 0, 0, false); }},
      {"GetDevConfig 41",
       [&] {
         std::memset(record, 0x5A, sizeof record);
         return !api().GetDevConfig(bogus, kConfigSettings, 0, 0, record, 0, 0, false) &&
                std::all_of(std::begin(record), std::end(record),
                            [](std::uint8_t b) { return b == 0; });
       }},
      {"SetDevConfig 1",
       [&] { return !api().SetDevConfig(bogus, kConfigTexts, 0, record, 0, false); }},
      {"SetDevConfig 41",
       [&] { return !api().SetDevConfig(bogus, kConfigSettings, 0, record, 0, false); }},
      {"IoControl", [&] { return !api().IoControl(bogus, 0, io, sizeof io); }},
      {"SynDeviceTime", [&] { return !api().SynDeviceTime(bogus); }},
  });
  // A search for an unknown login ends with its one callback of -1.
  RecordQueryCondition condition{};
  condition.loginHandle = bogus;
  condition.maxCount = 10;
  ASSERT_EQ(api().QueryRecrodFile(&condition, &CallbackRecorder::onSearch, user), 0);
  ASSERT_TRUE(m_recorder.waitForSearches(1));
  EXPECT_EQ(m_recorder.searches()[0].count, -1);
  EXPECT_FALSE(std::filesystem::exists(path));
  for (const auto& e : site().log().entries())
    ADD_FAILURE() << "a device was asked: " << e.describe();
}

TEST_F(CalmothContract, NullPointersFailCleanly) {
  const Long handle = login();
  ASSERT_NE(handle, 0);
  site().log().clear();
  const UserValue user = m_recorder.user();
  LoginDeviceInfo info{};
  int error = 0;
  const RecordFileInfo converted = someFile(false);
  std::int32_t io[2] = {1, 1};
  expectAll({
      {"LoginDevice, no address",
       [&] {
         return api().LoginDevice(nullptr, port("nvr"), "admin", "vorlu", &info, &error, 0) == 0 &&
                error == kErrUnreachable;
       }},
      {"LoginDevice, no user",
       [&] {
         return api().LoginDevice("127.0.0.1", port("nvr"), nullptr, "vorlu", &info, &error, 0) ==
                0;
       }},
      {"LoginDevice, no password",
       [&] {
         return api().LoginDevice("127.0.0.1", port("nvr"), "admin", nullptr, &info, &error, 0) ==
                0;
       }},
      {"LoginDevice, P2P without an ID",
       [&] {
         return api().LoginDevice(nullptr, 0, "admin", "vorlu", &info, &error, 1) == 0 &&
                error == kErrUnreachable;
       }},
      {"StartTalk, no format",
       [&] { return api().StartTalk(handle, nullptr, &CallbackRecorder::onTalk, user) == 0; }},
      {"SendPtzCtrl, no PtzParam",
       [&] { return !api().SendPtzCtrl(handle, 0, kPtzPanLeft, nullptr, nullptr, 0, false); }},
      {"QueryRecrodFile, no condition",
       [&] { return api().QueryRecrodFile(nullptr, &CallbackRecorder::onSearch, user) == -1; }},
      {"PlaybackByRecordFile, no file",
       [&] {
         return api().PlaybackByRecordFile(handle, 0, nullptr, nullptr, &CallbackRecorder::onStream,
                                           user) == 0;
       }},
      {"DownLoadByRecordFile, no file",
       [&] {
         return api().DownLoadByRecordFile(handle, 0, nullptr, "/tmp/x.raw",
                                           &CallbackRecorder::onProgress, user) == 0;
       }},
      {"DownLoadByRecordFile, no path",
       [&] {
         return api().DownLoadByRecordFile(handle, 0, &converted, nullptr,
                                           &CallbackRecorder::onProgress, user) == 0;
       }},
      {"GetDevConfig, no record",
       [&] { return !api().GetDevConfig(handle, kConfigSettings, 0, 0, nullptr, 0, 0, false); }},
      {"SetDevConfig, no record",
       [&] { return !api().SetDevConfig(handle, kConfigTexts, 0, nullptr, 0, false); }},
      {"IoControl, no buffer", [&] { return !api().IoControl(handle, 0, nullptr, sizeof io); }},
      {"SearchDevice, no array",
       [&] {
         int count = -7;
         return !api().SearchDevice(nullptr, &count, 0) && count == -7;
       }},
  });
  // None of them reached the device.
  for (const auto& e : site().log().entries())
    ADD_FAILURE() << "the device was asked: " << e.describe();

  // Null out-pointers and callbacks: the call goes on without them.
  const Long again =
      api().LoginDevice("127.0.0.1", port("nvr"), "admin", "vorlu", nullptr, nullptr, 0);
  ASSERT_NE(again, 0);
  EXPECT_NE(api().Logout(again), 0);
  const Long live = api().StartRealPlay(handle, 0, 0, nullptr, nullptr, 0, nullptr);
  ASSERT_GT(live, 0);
  std::this_thread::sleep_for(100ms);  // blocks arrive and go nowhere
  EXPECT_NE(api().StopRealPlay(live, 0, 0), 0);
  TalkFormat format{1, 16, 8000};
  const Long talk = api().StartTalk(handle, &format, nullptr, 0);
  ASSERT_GT(talk, 0);
  EXPECT_LT(api().SendTalkData(talk, nullptr, 320), 0) << "cmnetsdk refuses the missing buffer";
  EXPECT_TRUE(api().StopTalk(talk, 0));
  RecordQueryCondition condition{};
  condition.loginHandle = handle;
  condition.maxCount = 10;
  EXPECT_EQ(api().QueryRecrodFile(&condition, nullptr, 0), 0) << "a search without a callback";
  // ... ends by itself: the next search starts once it has.
  int started = -1;
  for (int i = 0; i < 200 && started != 0; ++i) {
    started = api().QueryRecrodFile(&condition, &CallbackRecorder::onSearch, user);
    if (started != 0) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(started, 0);
  EXPECT_TRUE(m_recorder.waitForSearches(1));
  std::vector<DevSearchInfo> found(kMaxDiscoveredDevices);
  EXPECT_TRUE(api().SearchDevice(found.data(), nullptr, 200)) << "no count to write";
  EXPECT_EQ(found[0].adapterId, 3);
}

}  // namespace
}  // namespace qorv::test
