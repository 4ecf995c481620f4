// Handles of another kind: cmnetsdk's handles reach the host unchanged, so a host can hand
// a live view's handle to a playback call, a download's to StopRealPlay, a login's to a
// stop. Such a call fails, reaches neither cmnetsdk nor the device, and the stream it names
// goes on delivering.
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

#include "calmoth_fixture.h"
#include "cmnetsdk_testing.h"

namespace qorv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One device whose recordings outlast any test at real-time pace, downloads included: every
// stream keeps delivering for as long as a test watches it.
constexpr const char* kLongSiteJson = R"({
  "devices": [
    {"name": "nvr", "family": "calmoth", "typeCode": 31, "serial": "CLM-LONG-1",
     "users": [{"name": "admin", "password": "vorlu"}], "analogChannels": 2, "audioChannels": 1,
     "downloadPace": 1,
     "recordings": [
       {"name": "long.dav", "channel": 0, "start": "2024-05-01 10:00:00", "duration": 3600,
        "type": "timed"},
       {"name": "native.dav", "channel": 1, "start": "2024-05-01 10:00:00", "duration": 3600,
        "type": "native"}
     ]}
  ]
})";

// Local time (the suite runs in Asia/Shanghai) as time_t.
Time32 localTime(int hour) {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 4;
  t.tm_mday = 1;
  t.tm_hour = hour;
  t.tm_isdst = -1;
  return static_cast<Time32>(std::mktime(&t));
}

class CalmothHandleKinds : public CalmothContract {
 protected:
  void SetUp() override {
    CalmothContract::SetUp();
    if (HasFatalFailure()) return;
    std::string error;
    m_site = devsim::Site::startJson(kLongSiteJson, error, true);
    ASSERT_NE(m_site, nullptr) << error;
    m_folder = fs::temp_directory_path() / ("calmoth-kinds-" + std::to_string(::getpid()));
    fs::create_directories(m_folder);
  }
  void TearDown() override {
    CalmothContract::TearDown();
    std::error_code ignored;
    fs::remove_all(m_folder, ignored);
  }

  // The one recording of `channel`, as the search reports it.
  RecordFileInfo recording(Long login, int channel) {
    RecordQueryCondition c{};
    c.loginHandle = login;
    c.channel = channel;
    c.startTime = localTime(0);
    c.endTime = localTime(23);
    c.maxCount = 4;
    const SearchResult found = search(c);
    if (found.count != 1 || found.entries.empty()) {
      ADD_FAILURE() << "no recording on channel " << channel;
      return {};
    }
    return found.entries[0];
  }

  fs::path m_folder;
};

TEST_F(CalmothHandleKinds, AHandleOfAnotherKindIsRefusedAndItsStreamGoesOn) {
  const Long handle = login();
  ASSERT_GT(handle, 0);
  const UserValue user = m_recorder.user();
  const RecordFileInfo timed = recording(handle, 0);
  const RecordFileInfo native = recording(handle, 1);
  ASSERT_EQ(native.flag, 1);
  int error = 12345;
  const Long live =
      api().StartRealPlay(handle, 0, 0, nullptr, &CallbackRecorder::onStream, user, &error);
  const Long play = api().PlaybackByTime(handle, 0, localTime(10), localTime(11), nullptr,
                                         &CallbackRecorder::onStream, user, 0, 0);
  const Long down = api().DownLoadByRecordFile(handle, 0, &timed, (m_folder / "timed.raw").c_str(),
                                               &CallbackRecorder::onProgress, user);
  const Long own = api().DownLoadByRecordFile(handle, 0, &native, (m_folder / "native.dav").c_str(),
                                              &CallbackRecorder::onProgress, user);
  TalkFormat format{1, 16, 8000};
  const Long talk = api().StartTalk(handle, &format, &CallbackRecorder::onTalk, user);
  ASSERT_GT(live, 0);
  ASSERT_GT(play, 0);
  ASSERT_GT(down, 0);
  ASSERT_GT(own, 0);
  ASSERT_GT(talk, 0);

  // What each stream has delivered so far: blocks, progress of data written (a silenced
  // download is reported stalled, -1), device audio.
  const auto delivered = [&](Long stream) -> std::uint64_t {
    if (stream == down || stream == own) {
      std::uint64_t n = 0;
      for (const auto& p : m_recorder.progress(stream)) n += p.position >= 0;
      return n;
    }
    if (stream == talk) {
      std::uint64_t n = 0;
      for (const auto& t : m_recorder.talks()) n += t.handle == talk;
      return n;
    }
    return m_recorder.stream(stream).blocks;
  };
  for (const Long stream : {live, play, down, own, talk})
    ASSERT_TRUE(m_recorder.waitFor([&] { return delivered(stream) > 0; })) << stream;

  PtzParam ptz{0, 4, 0, 0, 0, 0};
  char audio[320] = {};
  std::int32_t io[2] = {1, 1};
  ConfigSettingsBlock settings{};
  const fs::path target = m_folder / "other.raw";
  const struct {
    const char* call;
    Long watched;  // the stream the handle names; for a login's calls, one of the login's
    std::function<bool()> refused;
  } cases[] = {
      {"StopRealPlay(play)", play, [&] { return api().StopRealPlay(play, 0, 0) == 0; }},
      {"StopRealPlay(download)", down, [&] { return api().StopRealPlay(down, 0, 0) == 0; }},
      {"StopRealPlay(own download)", own, [&] { return api().StopRealPlay(own, 0, 0) == 0; }},
      {"StopRealPlay(talk)", talk, [&] { return api().StopRealPlay(talk, 0, 0) == 0; }},
      {"StopRealPlay(login)", live, [&] { return api().StopRealPlay(handle, 0, 0) == 0; }},
      {"StopPlayback(live)", live, [&] { return !api().StopPlayback(live, 0, 0); }},
      {"StopPlayback(talk)", talk, [&] { return !api().StopPlayback(talk, 0, 0); }},
      {"StopPlayback(login)", play, [&] { return !api().StopPlayback(handle, 0, 0); }},
      {"StopDownLoad(live)", live, [&] { return !api().StopDownLoad(live, 0, 0); }},
      {"StopDownLoad(login)", down, [&] { return !api().StopDownLoad(handle, 0, 0); }},
      {"PausePlayback(live)", live, [&] { return !api().PausePlayback(live, 0, 0, 1); }},
      {"PausePlayback(download)", down, [&] { return !api().PausePlayback(down, 0, 0, 1); }},
      {"PausePlayback(own download)", own, [&] { return !api().PausePlayback(own, 0, 0, 1); }},
      {"SeekPlayBack(download)", down, [&] { return !api().SeekPlayBack(down, 1800, 0, 0, 0); }},
      {"SeekPlayBack(login)", play, [&] { return !api().SeekPlayBack(handle, 1800, 0, 0, 0); }},
      {"PlaybackControl(live)", live, [&] { return !api().PlaybackControl(live, 4, 0); }},
      {"PlaybackControl(download)", down, [&] { return !api().PlaybackControl(down, 4, 0); }},
      {"StopTalk(live)", live, [&] { return !api().StopTalk(live, 0); }},
      {"SendTalkData(play)", play,
       [&] { return api().SendTalkData(play, audio, sizeof audio) <= 0; }},
      {"Logout(live)", live, [&] { return api().Logout(live) == 0; }},
      {"Logout(talk)", talk, [&] { return api().Logout(talk) == 0; }},
      {"StartRealPlay(play)", play,
       [&] {
         return api().StartRealPlay(play, 0, 0, nullptr, &CallbackRecorder::onStream, user,
                                    &error) <= 0 &&
                error == 12345;
       }},
      {"MakeKeyFrame(live)", live, [&] { return !api().MakeKeyFrame(live, 0, 0); }},
      {"SendPtzCtrl(download)", down,
       [&] { return !api().SendPtzCtrl(down, 0, kPtzPanLeft, &ptz, nullptr, 0, false); }},
      {"StartTalk(own download)", own,
       [&] { return api().StartTalk(own, &format, nullptr, 0) == 0; }},
      {"PlaybackByTime(live)", live,
       [&] {
         return api().PlaybackByTime(live, 0, localTime(10), localTime(11), nullptr,
                                     &CallbackRecorder::onStream, user, 0, 0) == 0;
       }},
      {"PlaybackByRecordFile(talk)", talk,
       [&] {
         return api().PlaybackByRecordFile(talk, 0, &timed, nullptr, &CallbackRecorder::onStream,
                                           user) == 0;
       }},
      {"DownLoadByRecordFile(play)", play,
       [&] {
         return api().DownLoadByRecordFile(play, 0, &timed, target.c_str(),
                                           &CallbackRecorder::onProgress, user) == 0 &&
                !fs::exists(target);
       }},
      {"GetDevConfig(live)", live,
       [&] { return !api().GetDevConfig(live, kConfigSettings, 0, 0, &settings, 0, 0, false); }},
      {"SetDevConfig(play)", play,
       [&] { return !api().SetDevConfig(play, kConfigSettings, 0, &settings, 0, false); }},
      {"IoControl(download)", down, [&] { return !api().IoControl(down, 3, io, sizeof io); }},
      {"QueryRecrodFile(live)", live,
       [&] {
         RecordQueryCondition c{};
         c.loginHandle = live;
         c.startTime = localTime(0);
         c.endTime = localTime(23);
         c.maxCount = 4;
         const std::size_t before = m_recorder.searches().size();
         int started = -1;  // the last search's thread may still be on its way out
         for (int i = 0; i < 200 && started != 0; ++i) {
           started = api().QueryRecrodFile(&c, &CallbackRecorder::onSearch, user);
           if (started != 0) std::this_thread::sleep_for(5ms);
         }
         // The search ends with its one callback, of -1.
         return started == 0 && m_recorder.waitForSearches(before + 1) &&
                m_recorder.searches().back().count == -1;
       }},
  };
  site().log().clear();
  cmn::testing::clearTrace();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_TRUE(c.refused());
    const std::uint64_t after = delivered(c.watched);
    EXPECT_TRUE(m_recorder.waitFor([&] { return delivered(c.watched) > after; }))
        << "the stream went silent";
  }
  for (const auto& e : site().log().entries())
    ADD_FAILURE() << "the device was asked: " << e.describe();
  for (const auto& t : cmn::testing::trace())
    if (t.ordinal != 0) ADD_FAILURE() << "cmnetsdk was called: " << t.call << " " << t.detail;
  EXPECT_EQ(site().sessions("nvr"), 1u) << "the login is still logged in";

  // StopPlayback and StopDownLoad each stop a playback or a download, as they always did.
  EXPECT_TRUE(api().StopDownLoad(play, 0, 0));
  EXPECT_TRUE(api().StopPlayback(down, 0, 0));
  EXPECT_TRUE(api().StopPlayback(own, 0, 0));
  EXPECT_EQ(requests("play.close").size(), 2u);
  EXPECT_EQ(requests("download.close").size(), 1u);
  EXPECT_TRUE(api().StopTalk(talk, 0));
  EXPECT_NE(api().StopRealPlay(live, 0, 0), 0);
  EXPECT_TRUE(site().openStreams("nvr").empty());
  EXPECT_NE(api().Logout(handle), 0);
}

}  // namespace
}  // namespace qorv::test
