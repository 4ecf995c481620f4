// Record search on the search thread, playback controls, and downloads with their
// progress monitor.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <thread>

#include "brivane_fixture.h"
#include "test_folder.h"

namespace qorv::test {
namespace {

// Exercises recorded video from three sides: searches that answer by callback from their own
// thread, playbacks steered by control calls, and downloads that report progress up to an end
// marker. A typical test logs in, searches, hands a found entry to playback or download and
// compares what the host hears with the requests the simulated device logged. The device log is
// often emptied just before the step of interest, so that request counts cover that step alone.
// The download fixture builds on the search fixture, because a download needs a found file first.
// The argument reader returns -12345 for a missing key, so an absent argument fails a comparison.
std::int64_t argInt(const devsim::LogEntry& e, const char* key) {
  return e.args.contains(key) ? e.args[key].get<std::int64_t>() : -12345;
}

// Covers the last three hours plus one minute ahead. The tag comes back in each found entry, so a
// test can tell which request an entry belongs to. The type is the host's code, which is
// translated before it reaches the device.
RecordQueryCondition condition(Long login, int channel, int type, std::int32_t tag = 77) {
  RecordQueryCondition c{};
  c.loginHandle = login;
  c.channelTag = tag;
  c.channel = channel;
  const auto now = static_cast<std::int32_t>(std::time(nullptr));
  c.startTime = now - 3 * 3600;
  c.endTime = now + 60;
  c.recordType = type;
  c.maxCount = 5;  // has no effect on Brivane
  return c;
}

class BrivaneRecordings : public BrivaneContract {
 protected:
  // Runs one search from start to callback and returns the newest result. A refused start is
  // retried up to 300 times at 10 ms, about 3 s. If no callback has ever come, the result carries
  // -2, which keeps that case apart from the -1 of a failed search.
  SearchResult search(const RecordQueryCondition& c) {
    // Read before the start: a quick search could deliver its callback before a later reading, and
    // the wait for one more would then run out.
    const std::size_t before = m_recorder.searches().size();
    // The search thread ends a moment after its callback: until then a request is refused.
    int started = -1;
    for (int i = 0; i < 300 && started != 0; ++i) {
      started = api().QueryRecrodFile(&c, &CallbackRecorder::onSearch, m_recorder.user());
      if (started != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(started, 0);
    EXPECT_TRUE(m_recorder.waitForSearches(before + 1, std::chrono::seconds(15)));
    auto all = m_recorder.searches();
    return all.empty() ? SearchResult{-2, {}, {}} : all.back();
  }
};

TEST_F(BrivaneRecordings, SearchReportsTheChannelsFilesOnTheSearchThread) {
  const Long handle = login();
  const SearchResult r = search(condition(handle, 5, 0));
  ASSERT_GT(r.count, 0);
  // The callback must not run inside QueryRecrodFile on the caller's own thread.
  EXPECT_NE(r.thread, std::this_thread::get_id());
  for (const auto& e : r.entries) {
    EXPECT_EQ(e.channelTag, 77);
    EXPECT_EQ(e.channel, 5) << "the host channel searched";
    EXPECT_EQ(e.flag, 0);
    EXPECT_GT(e.fileSize, 0u);
    EXPECT_GT(e.endTime, e.startTime);
    EXPECT_NE(e.fileName[0], '\0');
  }
  // The channel is translated in both directions: 5 goes out as 34, and the entries checked above
  // come back with 5. Exactly one find is opened for one search.
  const auto finds = requests("find.open");
  ASSERT_EQ(finds.size(), 1u);
  EXPECT_EQ(argInt(finds[0], "channel"), 34) << "host channel 5 is device channel 34";
}

// Two separate tables are at work, one for the type sent with a search and one for the type of a
// found file. They are not inverses: host type 4 is sent as 6, yet 4 is not among the codes a
// found file may carry. Types 0 and 9 both go out as 255.
TEST_F(BrivaneRecordings, RecordTypeTables) {
  const Long handle = login();
  const struct {
    int hostType;
    std::int64_t sdkType;
  } searchTypes[] = {{0, 255}, {1, 3}, {2, 1}, {3, 0}, {4, 6}, {9, 255}};
  for (const auto& c : searchTypes) {
    // Emptied for each row, so the single find.open belongs to this row's search.
    site().log().clear();
    search(condition(handle, 0, c.hostType));
    const auto finds = requests("find.open");
    ASSERT_EQ(finds.size(), 1u);
    EXPECT_EQ(argInt(finds[0], "type"), c.sdkType) << c.hostType;
  }
  // Found files carry the result table's codes: the default plan has timed (0), motion (1),
  // alarm (2) and manual (6) files.
  const SearchResult all = search(condition(handle, 0, 0));
  std::set<int> seen;
  for (const auto& e : all.entries) seen.insert(e.recordType);
  for (int t : seen) EXPECT_TRUE(t == 0 || t == 2 || t == 3 || t == 255) << t;
  EXPECT_TRUE(seen.count(255)) << "an alarm file (SDK type 2) is reported as 255";
}

// Twelve hours of ten-minute files make 72, and the query reaches back 3 + 12 = 15 hours, so more
// files match than the limit of 60 lets through. The 5 in maxCount must not lower the result
// either.
TEST_F(BrivaneRecordings, AtMostSixtyEntries) {
  restartSite(R"({"devices": [{"name": "recorder", "typeCode": 20, "analogChannels": 1,
    "users": [{"name": "admin", "password": "80417"}], "searchReadyMs": 0,
    "recordingPlan": {"hours": 12, "fileMinutes": 10}}]})");
  const Long handle = login();
  RecordQueryCondition wide = condition(handle, 0, 0);
  wide.startTime -= 12 * 3600;
  const SearchResult r = search(wide);
  EXPECT_EQ(r.count, 60);
  EXPECT_EQ(r.entries.size(), 60u);
}

TEST_F(BrivaneRecordings, OneSearchAtATime) {
  const Long handle = login();
  devsim::FaultConfig slow;
  slow.op = "find.open";
  // Keeps the first search waiting on the device, so the second request is sure to fall within it.
  // Tags 1 and 2 then show whose result arrived.
  slow.notReady = 40;
  ASSERT_TRUE(site().addFault("recorder", slow));
  const auto c = condition(handle, 0, 0, 1);
  ASSERT_EQ(api().QueryRecrodFile(&c, &CallbackRecorder::onSearch, m_recorder.user()), 0);
  const auto second = condition(handle, 0, 0, 2);
  EXPECT_EQ(api().QueryRecrodFile(&second, &CallbackRecorder::onSearch, m_recorder.user()), -1);
  ASSERT_TRUE(m_recorder.waitForSearches(1, std::chrono::seconds(15)));
  // Time for a wrongly accepted second request to deliver its own callback before the count is
  // checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto all = m_recorder.searches();
  ASSERT_EQ(all.size(), 1u) << "the refused request gets no callback";
  ASSERT_GT(all[0].count, 0);
  EXPECT_EQ(all[0].entries[0].channelTag, 1);
}

// A search can fail in two ways. With an unknown login or a refusal by the device it still starts,
// returns 0 and reports -1 through the callback. With a null condition the call itself returns -1.
TEST_F(BrivaneRecordings, FailuresEndWithOneCallbackOfMinusOne) {
  const auto unknown = condition(4321, 0, 0);
  EXPECT_EQ(search(unknown).count, -1);
  const Long handle = login();
  devsim::FaultConfig refuse;
  refuse.op = "find.open";
  refuse.error = 23;
  refuse.times = 1;
  ASSERT_TRUE(site().addFault("recorder", refuse));
  EXPECT_EQ(search(condition(handle, 0, 0)).count, -1);
  EXPECT_EQ(api().QueryRecrodFile(nullptr, &CallbackRecorder::onSearch, 0), -1);
}

// The device's closed finds are counted inside the callback, because a count taken after it could
// not tell whether the close came before or after the host was told.
TEST_F(BrivaneRecordings, TheSearchIsClosedBeforeTheHostHearsItsResult) {
  const Long handle = login();
  // The callback is static, so its state travels as the user value, which holds the address of
  // this object. Members are atomic because the search thread writes them while the test polls.
  // closesAtCallback is stored before called, so a test that sees called also sees the count.
  struct Seen {
    devsim::Site* site;
    std::atomic<int> closesAtCallback{-1};
    std::atomic<bool> called{false};
    static void QORV_CALLBACK onSearch(RecordFileInfo*, int, UserValue user) {
      auto* s = reinterpret_cast<Seen*>(user);
      s->closesAtCallback = static_cast<int>(s->site->log().find("recorder", "find.close").size());
      s->called = true;
    }
  } seen{&site()};
  const auto c = condition(handle, 0, 0);
  ASSERT_EQ(api().QueryRecrodFile(&c, &Seen::onSearch, reinterpret_cast<UserValue>(&seen)), 0);
  for (int i = 0; i < 1500 && !seen.called; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(seen.called);
  EXPECT_EQ(seen.closesAtCallback.load(), 1) << "the device's find is closed first";
}

TEST_F(BrivaneRecordings, ADeviceThatNeverGetsReadyDoesNotBlockLaterSearches) {
  // The suite shortens the give-up time to 1.5 s (QORV_BRIVANE_SEARCH_TIMEOUT_MS).
  const Long handle = login();
  devsim::FaultConfig stuck;
  stuck.op = "find.open";
  stuck.notReady = 1000000;
  // The fault stays until clearFaults removes it, so the first search can end only through its own
  // time limit. The second search then proves that the abandoned one no longer holds the single
  // search slot.
  stuck.times = -1;
  ASSERT_TRUE(site().addFault("recorder", stuck));
  EXPECT_EQ(search(condition(handle, 0, 0)).count, -1) << "nothing found: -1";
  ASSERT_TRUE(site().clearFaults("recorder"));
  EXPECT_GT(search(condition(handle, 0, 0)).count, 0);
}

TEST_F(BrivaneRecordings, PlaybackByFileWithSpeedPauseAndSeek) {
  const Long handle = login();
  const SearchResult files = search(condition(handle, 0, 0));
  ASSERT_GT(files.count, 0);
  const RecordFileInfo file = files.entries[0];
  site().log().clear();
  // A progress callback is handed over even though none is expected, so the empty progress list at
  // the end means that it was never called.
  const Long play = api().PlaybackByRecordFile(handle, 0, &file, &CallbackRecorder::onProgress,
                                               &CallbackRecorder::onStream, m_recorder.user());
  ASSERT_GE(play, 1000);
  // Waits for data to flow, so the control calls below meet a running playback.
  ASSERT_TRUE(m_recorder.waitForBlocks(play, 5));

  // Lists the control actions in the order the device received them since the log was last
  // emptied.
  auto controls = [&] {
    std::vector<std::string> actions;
    for (const auto& e : requests("play.control")) actions.push_back(e.args["action"]);
    return actions;
  };
  site().log().clear();
  // The device takes steps, not absolute speeds. Each new value is compared with the last one,
  // which starts at 0, and the sign of the difference decides between one faster and one slower. A
  // call that changes nothing still returns true.
  EXPECT_TRUE(api().PlaybackControl(play, 2, 0));  // 20 > 0: faster
  EXPECT_TRUE(api().PlaybackControl(play, 1, 0));  // 10 < 20: slower
  EXPECT_TRUE(api().PlaybackControl(play, 1, 0));  // equal: nothing sent
  EXPECT_TRUE(api().PausePlayback(play, 0, 0, true));
  EXPECT_TRUE(api().PausePlayback(play, 0, 0, false));
  EXPECT_EQ(controls(), (std::vector<std::string>{"faster", "slower", "pause", "resume"}));

  // Seek by bytes of the file: half of the file is 50 percent.
  site().log().clear();
  // For a playback by file the offset is the third argument, in bytes. Twice the file size would
  // be 200 percent and is held at 100 before it is sent.
  EXPECT_TRUE(api().SeekPlayBack(play, 0, static_cast<int>(file.fileSize / 2), 0, 0));
  EXPECT_TRUE(api().SeekPlayBack(play, 0, static_cast<int>(file.fileSize * 2), 0, 0));
  const auto seeks = requests("play.control");
  ASSERT_EQ(seeks.size(), 2u);
  EXPECT_EQ(argInt(seeks[0], "value"), 50);
  EXPECT_EQ(argInt(seeks[1], "value"), 100) << "clamped";

  // The first stop releases the handle, so both a second stop and a speed change must find it
  // unknown.
  EXPECT_TRUE(api().StopPlayback(play, 0, 0));
  EXPECT_FALSE(api().StopPlayback(play, 0, 0));
  EXPECT_FALSE(api().PlaybackControl(play, 3, 0));
  EXPECT_TRUE(m_recorder.progress(play).empty()) << "Brivane reports no playback progress";
}

// The flag is a byte rather than a bool, so 2 and 255 must count as pause just like 1. Pause and
// resume alternate: a call that sent nothing would leave the previous row's action last in the log
// and fail the comparison.
TEST_F(BrivaneRecordings, AnyNonzeroPauseBytePausesAndZeroResumes) {
  const Long handle = login();
  const auto now = static_cast<Time32>(std::time(nullptr));
  const Long play = api().PlaybackByTime(handle, 0, now - 600, now, nullptr,
                                         &CallbackRecorder::onStream, m_recorder.user(), 0, 0);
  ASSERT_NE(play, 0);
  const struct {
    Flag8 flag;
    const char* action;
  } cases[] = {{2, "pause"}, {0, "resume"}, {255, "pause"}, {0, "resume"}, {1, "pause"}};
  for (const auto& c : cases) {
    EXPECT_TRUE(api().PausePlayback(play, 0, 0, c.flag)) << int(c.flag);
    EXPECT_EQ(requests("play.control").back().args["action"], c.action) << int(c.flag);
  }
  EXPECT_TRUE(api().StopPlayback(play, 0, 0));
}

// For a playback by time the offset is the second argument, in seconds from the start of the span:
// 1800 of 3600 s is 50 percent, 3600 is 100.
TEST_F(BrivaneRecordings, PlaybackByTimeSeeksInPercentOfTheSpan) {
  const Long handle = login();
  const auto now = static_cast<Time32>(std::time(nullptr));
  const Long play = api().PlaybackByTime(handle, 5, now - 3600, now, nullptr,
                                         &CallbackRecorder::onStream, m_recorder.user(), 0, 0);
  ASSERT_GE(play, 1000);
  // Playback by time uses the same channel translation as a search: host channel 5 goes out as 34.
  const auto opens = requests("play.bytime");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(argInt(opens[0], "channel"), 34);
  site().log().clear();
  EXPECT_TRUE(api().SeekPlayBack(play, 1800, 0, 0, 0));
  EXPECT_TRUE(api().SeekPlayBack(play, 3600, 0, 0, 0));
  const auto seeks = requests("play.control");
  ASSERT_EQ(seeks.size(), 2u);
  EXPECT_EQ(argInt(seeks[0], "value"), 50);
  EXPECT_EQ(argInt(seeks[1], "value"), 100);
  EXPECT_TRUE(api().StopPlayback(play, 0, 0));
  // Playbacks and live views share one number range, so the new live view takes over the number
  // just freed.
  EXPECT_EQ(startLive(handle, 0), play) << "the playback's number is free again";
}

// The device refuses the start after the stream has been opened, so each export has to close that
// stream again and return 0. A stream left open would stay in the device's list, and a number left
// reserved would push the next handle to 1002.
TEST_F(BrivaneRecordings, APlaybackOrDownloadTheDeviceWillNotStartIsNoHandle) {
  const Long handle = login();
  const SearchResult files = search(condition(handle, 0, 0));
  ASSERT_GT(files.count, 0);
  const RecordFileInfo file = files.entries[0];
  const auto now = static_cast<Time32>(std::time(nullptr));
  // The process ID keeps test runs that happen at the same time from sharing one target file.
  const std::string target = (std::filesystem::temp_directory_path() /
                              ("qorv-brivane-start-" + std::to_string(::getpid())))
                                 .string();
  const struct {
    const char* what;
    std::function<Long()> start;
  } cases[] = {
      {"by file",
       [&] {
         return api().PlaybackByRecordFile(handle, 0, &file, nullptr, &CallbackRecorder::onStream,
                                           m_recorder.user());
       }},
      {"by time",
       [&] {
         return api().PlaybackByTime(handle, 0, now - 600, now, nullptr,
                                     &CallbackRecorder::onStream, m_recorder.user(), 0, 0);
       }},
      {"download",
       [&] {
         return api().DownLoadByRecordFile(handle, 0, &file, target.c_str(),
                                           &CallbackRecorder::onProgress, m_recorder.user());
       }},
  };
  for (const auto& c : cases) {
    devsim::FaultConfig refuse;
    refuse.op = "play.control";
    // Limits the fault to the start action. Opening succeeds first, and the later stop at the end
    // of the row is not affected.
    refuse.match = {{"action", "start"}};
    refuse.error = 23;
    refuse.times = 1;
    ASSERT_TRUE(site().addFault("recorder", refuse));
    EXPECT_EQ(c.start(), 0) << c.what;
    EXPECT_TRUE(site().openStreams("recorder").empty()) << c.what << ": stopped again";
    // The fault is used up, so the same call now succeeds. The login holds 1000, which makes 1001
    // the lowest free number, and it is stopped again below so that the next row finds it free as
    // well.
    const Long next = c.start();
    EXPECT_EQ(next, 1001) << c.what << ": the refused start used no handle number";
    if (std::string(c.what) == "download")
      EXPECT_TRUE(api().StopDownLoad(next, 0, 0));
    else
      EXPECT_TRUE(api().StopPlayback(next, 0, 0));
  }
  std::filesystem::remove(target);
}

TEST_F(BrivaneRecordings, NumbersAtTheEdgesOfTheirRange) {
  // Every export that takes numbers, given the ends of the int range: refused or held in
  // range, never undefined arithmetic (the sanitizer build reports any).
  constexpr int kMin = std::numeric_limits<int>::min();
  constexpr int kMax = std::numeric_limits<int>::max();
  const Long handle = login();
  const auto now = static_cast<Time32>(std::time(nullptr));
  // The two trailing numbers take both extremes and must not keep the playback from starting.
  const Long play =
      api().PlaybackByTime(handle, 0, now - 600, now, nullptr, &CallbackRecorder::onStream,
                           m_recorder.user(), kMin, kMax);
  ASSERT_NE(play, 0);

  // Spans that end before they start or do not fit an int32 are no spans.
  const struct {
    // The first and third spans run backwards. The second lasts 2^32 - 1 seconds and the last one
    // 2^31 + 1, both beyond the int32 maximum of 2^31 - 1, so a plain 32-bit subtraction would
    // overflow.
    Time32 start, end;
  } spans[] = {{now, now - 1}, {kMin, kMax}, {kMax, kMin}, {kMin, 1}};
  site().log().clear();
  for (const auto& c : spans) {
    EXPECT_EQ(api().PlaybackByTime(handle, 0, c.start, c.end, nullptr, &CallbackRecorder::onStream,
                                   m_recorder.user(), 0, 0),
              0)
        << c.start << ".." << c.end;
  }
  // The spans are turned down before the device is asked.
  EXPECT_TRUE(requests("play.bytime").empty());

  // Speed values held to the int32 range: still one step each way.
  EXPECT_TRUE(api().PlaybackControl(play, kMax, kMax));
  // From the top of the range to the bottom is still a single slower: the distance does not
  // matter, only its sign. The difference itself would not fit an int.
  EXPECT_TRUE(api().PlaybackControl(play, kMin, kMin));
  EXPECT_TRUE(api().PlaybackControl(play, kMin, kMin)) << "the same value again: no step";
  std::vector<std::string> steps;
  for (const auto& e : requests("play.control")) steps.push_back(e.args["action"]);
  EXPECT_EQ(steps, (std::vector<std::string>{"faster", "slower"}));
  EXPECT_TRUE(api().PlaybackControl(play, 1, 0));

  char audio[4] = {};
  int error = 0;
  PtzParam param{kMax, kMin, kMax, kMin, kMax, 0};
  // The widest possible query: a channel far beyond the device, an unlisted type and the whole
  // int32 time range. It is used after the loop.
  RecordQueryCondition edge = condition(handle, kMax, kMin);
  edge.startTime = kMin;
  edge.endTime = kMax;
  // Each pass feeds one end of the int range into the exports. Most calls must refuse it; the seek
  // is the exception and must succeed.
  for (int v : {kMin, kMax}) {
    EXPECT_FALSE(api().StopTalk(v, 0)) << v;
    EXPECT_EQ(api().SendTalkData(v, audio, sizeof audio), 0) << v;
    // The length is the int minimum on the first pass and 0 on the second, so the call never
    // claims more bytes than the four in the buffer.
    EXPECT_EQ(api().SendTalkData(1, audio, v < 0 ? v : 0), 0) << v;
    EXPECT_EQ(api().Logout(v), 0) << v;
    EXPECT_EQ(api().StopRealPlay(v, v, v), 0) << v;
    EXPECT_EQ(api().StartRealPlay(handle, v, v, nullptr, &CallbackRecorder::onStream, 0, &error), 0)
        << v;
    EXPECT_FALSE(api().SendPtzCtrl(handle, v, kPtzTiltUp, &param, nullptr, v, false)) << v;
    EXPECT_FALSE(api().SendPtzCtrl(handle, 0, v, &param, nullptr, 0, false)) << v;
    // The results of this call and the next two are left open, because the checks here depend only
    // on their surviving such values.
    api().SendPtzCtrl(handle, 0, kPtzAddCruisePoint, &param, nullptr, 0, false);
    api().SendPtzCtrl(handle, 0, kPtzPanLeft, &param, nullptr, 0, false);
    api().MakeKeyFrame(handle, v, v);
    // A seek holds its position in range instead of refusing it, so both extremes are accepted.
    EXPECT_TRUE(api().SeekPlayBack(play, v, v, v, v)) << v;
    EXPECT_FALSE(api().PausePlayback(v, v, v, 1)) << v;
    EXPECT_FALSE(api().GetDevConfig(handle, v, v, v, nullptr, v, v, false)) << v;
    EXPECT_FALSE(api().SetDevConfig(handle, v, v, nullptr, v, false)) << v;
    EXPECT_FALSE(api().IoControl(handle, v, nullptr, v)) << v;
    EXPECT_FALSE(api().SynDeviceTime(v)) << v;
    EXPECT_EQ(api().DownLoadByRecordFile(v, v, nullptr, nullptr, nullptr, 0), 0) << v;
  }
  EXPECT_LE(search(edge).count, 0) << "refused, or nothing on a channel beyond the device";
  EXPECT_TRUE(api().InitSDK(kMin));
  // After extreme speeds and seeks and another InitSDK, the playback must still be known under its
  // handle.
  EXPECT_TRUE(api().StopPlayback(play, kMin, kMax));
}

// Gives each test a fresh folder for its target files and adds helpers to pick a file and to wait
// for a finished download.
class BrivaneDownloads : public BrivaneRecordings {
 protected:
  void SetUp() override {
    BrivaneRecordings::SetUp();
    m_dir = qorv::test::freshTestFolder("qorv-brivane");
  }
  // The folder goes last, so the target files stay in place for as long as the base tear-down is
  // still at work.
  void TearDown() override {
    BrivaneRecordings::TearDown();
    std::filesystem::remove_all(m_dir);
  }
  // EXPECT_GT records a failure but does not end the test, so an empty result needs the guard: it
  // yields a zeroed entry instead of an access beyond an empty list.
  RecordFileInfo firstFile(Long handle) {
    const SearchResult files = search(condition(handle, 0, 0));
    EXPECT_GT(files.count, 0);
    return files.count > 0 ? files.entries[0] : RecordFileInfo{};
  }
  // Waits for -1, the mark of a completed download. A failed one ends with -2, which this does not
  // accept, so it shows up as false once the timeout has passed.
  bool waitForCompletion(Long download, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    return m_recorder.waitFor(
        [&] {
          for (const auto& p : m_recorder.progress(download))
            if (p.position == -1) return true;
          return false;
        },
        timeout);
  }
  std::filesystem::path m_dir;
};

// Positions are percentages of a total of 100, but 100 itself is never reported: completion
// appears as a single -1, and nothing follows it.
TEST_F(BrivaneDownloads, ProgressRepeatsAndEndsWithOneMinusOne) {
  const Long handle = login();
  const RecordFileInfo file = firstFile(handle);
  const auto target = (m_dir / "clip.raw").string();
  const Long dl = api().DownLoadByRecordFile(handle, 0, &file, target.c_str(),
                                             &CallbackRecorder::onProgress, m_recorder.user());
  ASSERT_GE(dl, 1000);
  ASSERT_TRUE(waitForCompletion(dl));
  // Leaves time for a second -1 or another late report, which the checks below would catch.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto progress = m_recorder.progress(dl);
  int completions = 0;
  // Lower than a regular position, so the first report passes. Equal neighbours are allowed: 0, 0,
  // 37, 37, -1 would be a valid run.
  int last = -2;
  for (const auto& p : progress) {
    EXPECT_EQ(p.total, 100);
    EXPECT_NE(p.position, 100) << "no callback ever carries 100";
    if (p.position == -1) {
      ++completions;
    } else {
      EXPECT_GE(p.position, last) << "positions never go back";
      last = p.position;
    }
  }
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(progress.back().position, -1);
  EXPECT_EQ(std::filesystem::file_size(target), file.fileSize) << "the SDK wrote the whole file";
  // Completion does not release the handle. The host still has to stop the download, and just
  // once.
  EXPECT_TRUE(api().StopDownLoad(dl, 0, 0));
  EXPECT_FALSE(api().StopDownLoad(dl, 0, 0));
}

TEST_F(BrivaneDownloads, BadPositionsAreIgnoredAndRepeatsReported) {
  const Long handle = login();
  const RecordFileInfo file = firstFile(handle);
  devsim::FaultConfig fault;
  fault.op = "download.open";
  // Scripted positions the monitor has to filter. 200 is out of range, and the device's own -1
  // must not pass for completion, since the host reads -1 as exactly that. The one -1 allowed
  // below has to come from the real end of the download.
  fault.badPositions = {0, 0, 37, 200, -1, 37, 37};
  ASSERT_TRUE(site().addFault("recorder", fault));
  const auto target = (m_dir / "clip.raw").string();
  const Long dl = api().DownLoadByRecordFile(handle, 0, &file, target.c_str(),
                                             &CallbackRecorder::onProgress, m_recorder.user());
  ASSERT_GE(dl, 1000);
  ASSERT_TRUE(waitForCompletion(dl));
  std::vector<int> positions;
  for (const auto& p : m_recorder.progress(dl)) positions.push_back(p.position);
  for (int p : positions) EXPECT_TRUE(p >= -1 && p < 100) << p;
  // 37 is scripted three times; seeing it at least twice is enough to show that an unchanged
  // position is reported again.
  EXPECT_GE(std::count(positions.begin(), positions.end(), 37), 2) << "37 repeated";
  EXPECT_EQ(std::count(positions.begin(), positions.end(), -1), 1);
  EXPECT_TRUE(api().StopDownLoad(dl, 0, 0));
}

TEST_F(BrivaneDownloads, ADownloadThatCanNoLongerProgressEndsWithOneMinusTwo) {
  // The suite lets position reads fail for 1 s (QORV_BRIVANE_DOWNLOAD_FAIL_MS) before a
  // download counts as failed.
  restartSite(R"({"devices": [{"name": "recorder", "typeCode": 20, "analogChannels": 1,
    "users": [{"name": "admin", "password": "80417"}], "searchReadyMs": 0,
    "downloadPace": 2, "recordingPlan": {"hours": 1, "fileMinutes": 1}}]})");
  const Long handle = login();
  const SearchResult files = search(condition(handle, 0, 0));
  ASSERT_GT(files.count, 0);
  const auto target = (m_dir / "clip.raw").string();
  const Long dl = api().DownLoadByRecordFile(handle, 0, &files.entries[0], target.c_str(),
                                             &CallbackRecorder::onProgress, m_recorder.user());
  ASSERT_NE(dl, 0);
  // The first report shows that the transfer is under way, so the cut hits a running download and
  // not its start.
  ASSERT_TRUE(m_recorder.waitFor([&] { return !m_recorder.progress(dl).empty(); }));
  // The connection goes; the transfer does not come back with it.
  ASSERT_TRUE(site().dropConnections("recorder"));
  // Takes a new snapshot of the reports on each call, because the monitor may still be adding to
  // them while the test waits.
  auto count = [&](int position) {
    const auto progress = m_recorder.progress(dl);
    return std::count_if(progress.begin(), progress.end(),
                         [&](const ProgressEvent& p) { return p.position == position; });
  };
  ASSERT_TRUE(m_recorder.waitFor([&] { return count(-2) > 0; }, std::chrono::seconds(20)));
  // Taken once -2 has arrived. If the number is unchanged 300 ms later, the monitor has let go of
  // this download.
  const std::size_t reported = m_recorder.progress(dl).size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(m_recorder.progress(dl).size(), reported) << "polling ended";
  EXPECT_EQ(count(-2), 1);
  EXPECT_EQ(count(-1), 0) << "no completion";
  EXPECT_EQ(m_recorder.progress(dl).back().position, -2);
  EXPECT_TRUE(api().StopDownLoad(dl, 0, 0)) << "the record stays until the host stops it";
}

// Three downloads run side by side, and the third is stopped as soon as it has reported once. The
// other two must still complete, so a stop may affect only its own entry in the monitor.
TEST_F(BrivaneDownloads, TwoDownloadsAtOnceAndStopBeforeCompletion) {
  restartSite(R"({"devices": [{"name": "recorder", "typeCode": 20, "analogChannels": 1,
    "users": [{"name": "admin", "password": "80417"}], "searchReadyMs": 0,
    "downloadPace": 8, "recordingPlan": {"hours": 1, "fileMinutes": 1}}]})");
  const Long handle = login();
  const SearchResult files = search(condition(handle, 0, 0));
  ASSERT_GE(files.count, 3);
  const auto a = (m_dir / "a.raw").string();
  const auto b = (m_dir / "b.raw").string();
  const auto c = (m_dir / "c.raw").string();
  const Long first = api().DownLoadByRecordFile(handle, 0, &files.entries[0], a.c_str(),
                                                &CallbackRecorder::onProgress, m_recorder.user());
  const Long second = api().DownLoadByRecordFile(handle, 0, &files.entries[1], b.c_str(),
                                                 &CallbackRecorder::onProgress, m_recorder.user());
  const Long third = api().DownLoadByRecordFile(handle, 0, &files.entries[2], c.c_str(),
                                                &CallbackRecorder::onProgress, m_recorder.user());
  ASSERT_TRUE(first && second && third);
  ASSERT_TRUE(m_recorder.waitFor([&] { return !m_recorder.progress(third).empty(); }));
  EXPECT_TRUE(api().StopDownLoad(third, 0, 0));
  EXPECT_TRUE(waitForCompletion(first));
  EXPECT_TRUE(waitForCompletion(second));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A stopped download must not be reported as complete. The time its two neighbours needed to
  // finish gave a leftover entry the chance to do so.
  for (const auto& p : m_recorder.progress(third)) EXPECT_NE(p.position, -1);
  EXPECT_TRUE(api().StopDownLoad(first, 0, 0));
  EXPECT_TRUE(api().StopDownLoad(second, 0, 0));
  // Without a file entry or a target path there is nothing to download, and the call returns no
  // handle.
  EXPECT_EQ(api().DownLoadByRecordFile(handle, 0, nullptr, a.c_str(), nullptr, 0), 0);
  EXPECT_EQ(api().DownLoadByRecordFile(handle, 0, &files.entries[0], nullptr, nullptr, 0), 0);
}

TEST_F(BrivaneDownloads, ADownloadReusingAStoppedOnesSdkHandleCompletesOnce) {
  restartSite(R"({"devices": [{"name": "recorder", "typeCode": 20, "analogChannels": 1,
    "users": [{"name": "admin", "password": "80417"}], "searchReadyMs": 0,
    "downloadPace": 60, "recordingPlan": {"hours": 1, "fileMinutes": 1}}]})");
  const Long handle = login();
  const SearchResult files = search(condition(handle, 0, 0));
  ASSERT_GE(files.count, 2);
  const auto target = (m_dir / "clip.raw").string();
  // The recorder groups reports by handle number, and here two downloads share one. Counting from
  // an offset leaves out the reports of the stopped one.
  auto completions = [&](Long dl, std::size_t from) {
    const auto progress = m_recorder.progress(dl);
    return std::count_if(progress.begin() + static_cast<std::ptrdiff_t>(from), progress.end(),
                         [](const ProgressEvent& p) { return p.position == -1; });
  };
  // A stop followed at once by a start: the SDK hands the stopped download's handle to the
  // new one before the monitor polls again.
  for (int round = 0; round < 3; ++round) {
    const Long stopped =
        api().DownLoadByRecordFile(handle, 0, &files.entries[0], target.c_str(),
                                   &CallbackRecorder::onProgress, m_recorder.user());
    ASSERT_NE(stopped, 0);
    ASSERT_TRUE(api().StopDownLoad(stopped, 0, 0));
    // Read after the stop and before the new start, which draws the line between the two
    // downloads' reports.
    const std::size_t before = m_recorder.progress(stopped).size();
    const Long next = api().DownLoadByRecordFile(handle, 0, &files.entries[1], target.c_str(),
                                                 &CallbackRecorder::onProgress, m_recorder.user());
    ASSERT_EQ(next, stopped) << "the freed number is the next";
    ASSERT_TRUE(m_recorder.waitFor([&] { return completions(next, before) > 0; },
                                   std::chrono::seconds(30)));
    // A monitor that still kept the stopped download would follow the same SDK handle twice and
    // report a second completion. The pause gives it time to do so.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(completions(next, before), 1) << "round " << round;
    ASSERT_TRUE(api().StopDownLoad(next, 0, 0));
  }
}

}  // namespace
}  // namespace qorv::test
