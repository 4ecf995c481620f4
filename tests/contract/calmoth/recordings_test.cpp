// Record search translation both ways, playback, and downloads: raw, AVI, the device's
// own, a stalled one, one onto a full disk and one through a stream with junk in it.
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "calmoth_fixture.h"
#include "cmnetsdk_testing.h"

namespace qorv::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Local time (the suite runs in Asia/Shanghai) as time_t.
std::int32_t localTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return static_cast<std::int32_t>(std::mktime(&t));
}

RecordQueryCondition condition(Long login, int channel, int type, int maxCount) {
  RecordQueryCondition c{};
  c.loginHandle = login;
  c.channelTag = 77;
  c.channel = channel;
  c.startTime = localTime(2024, 5, 1, 0, 0, 0);
  c.endTime = localTime(2024, 5, 2, 0, 0, 0);
  c.recordType = type;
  c.maxCount = maxCount;
  return c;
}

std::string shell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  if (status) *status = rc;
  return out;
}

// The records of a raw download file, walked by their headers.
struct RawRecords {
  int keyFrames = 0, frames = 0, audio = 0;
  std::size_t end = 0;  // where the walk stopped: the file's size when every record is whole
};

RawRecords walkRaw(const std::vector<std::uint8_t>& raw) {
  RawRecords r;
  while (r.end + 8 <= raw.size()) {
    const std::uint8_t* p = raw.data() + r.end;
    if (std::memcmp(p, "\x00\x00\x01", 3) != 0) break;
    std::size_t length = 0;
    if (p[3] == 0xFD && r.end + 16 <= raw.size()) {
      std::uint32_t n;
      std::memcpy(&n, p + 12, 4);
      length = 16 + std::size_t(n);
      ++r.keyFrames;
    } else if (p[3] == 0xFC) {
      std::uint32_t n;
      std::memcpy(&n, p + 4, 4);
      length = 8 + std::size_t(n);
      ++r.frames;
    } else if (p[3] == 0xF0) {
      std::uint16_t n;
      std::memcpy(&n, p + 6, 2);
      length = 8 + std::size_t(n);
      ++r.audio;
    } else {
      break;
    }
    if (r.end + length > raw.size()) break;
    r.end += length;
  }
  return r;
}

std::vector<std::uint8_t> readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

bool haveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

class CalmothRecordings : public CalmothContract {
 protected:
  void SetUp() override {
    CalmothContract::SetUp();
    m_folder = fs::temp_directory_path() / ("calmoth-contract-" + std::to_string(::getpid()));
    fs::create_directories(m_folder);
  }
  void TearDown() override {
    CalmothContract::TearDown();
    std::error_code ignored;
    fs::remove_all(m_folder, ignored);
  }

  RecordFileInfo file(Long login, int channel, const char* name) {
    for (const auto& e : search(condition(login, channel, 0, 20)).entries)
      if (std::strcmp(e.fileName, name) == 0) return e;
    ADD_FAILURE() << name << " not found";
    return {};
  }
  // Downloads `entry` to `path` until the position reaches the total; the handle.
  Long download(Long login, const RecordFileInfo& entry, const fs::path& path) {
    const Long handle = api().DownLoadByRecordFile(
        login, 0, &entry, path.c_str(), &CallbackRecorder::onProgress, m_recorder.user());
    EXPECT_GT(handle, 0);
    EXPECT_TRUE(m_recorder.waitFor([&] {
      const auto p = m_recorder.progress(handle);
      return !p.empty() && p.back().position == p.back().total;
    }));
    return handle;
  }

  fs::path m_folder;
};

TEST_F(CalmothRecordings, SearchTranslatesEveryKindAndKeepsTheDevicesValues) {
  const Long handle = login();
  ASSERT_NE(handle, 0);
  const SearchResult r = search(condition(handle, 0, 0, 10));
  ASSERT_EQ(r.count, 5);
  EXPECT_NE(r.thread, std::this_thread::get_id());
  const struct {
    const char* name;
    int recordType, flag, second;
  } expected[] = {{"timed.dav", 3, 0, 0},
                  {"motion.dav", 1, 0, 2},
                  {"alarm.dav", 2, 0, 4},
                  {"manual.dav", 4, 0, 6},
                  {"native.dav", 0, 1, 8}};
  const auto recordings = site().recordings("nvr");
  for (int i = 0; i < r.count; ++i) {
    const RecordFileInfo& e = r.entries[i];
    SCOPED_TRACE(expected[i].name);
    EXPECT_STREQ(e.fileName, expected[i].name);
    EXPECT_EQ(e.recordType, expected[i].recordType);
    EXPECT_EQ(e.flag, expected[i].flag);
    EXPECT_EQ(e.channelTag, 77);
    EXPECT_EQ(e.channel, 0);
    EXPECT_EQ(e.startTime, localTime(2024, 5, 1, 10, 0, expected[i].second));
    EXPECT_EQ(e.endTime, e.startTime + 2);
    const auto rec = std::find_if(recordings.begin(), recordings.end(),
                                  [&](const auto& x) { return x.name == expected[i].name; });
    ASSERT_NE(rec, recordings.end());
    EXPECT_EQ(std::uint64_t(e.fileSize) * 1024, rec->size) << "kilobytes";
    EXPECT_EQ(static_cast<std::uint32_t>(e.deviceValue1), rec->refs.ref1);
    EXPECT_EQ(static_cast<std::uint32_t>(e.deviceValue2), rec->refs.ref2);
    EXPECT_EQ(e.deviceValue3, rec->refs.ref3);
  }
  // The host's type goes to cmnetsdk unchanged: 3 finds the timed files.
  const SearchResult timed = search(condition(handle, 0, 3, 10));
  ASSERT_EQ(timed.count, 1);
  EXPECT_STREQ(timed.entries[0].fileName, "timed.dav");
}

TEST_F(CalmothRecordings, AtMostMaxCountEntriesAndMinusOneForRefusals) {
  const Long handle = login();
  ASSERT_NE(handle, 0);
  EXPECT_EQ(search(condition(handle, 1, 0, 3)).count, 3) << "fewer than the files";
  EXPECT_EQ(search(condition(handle, 1, 0, 10)).count, 7) << "more than the files";
  EXPECT_EQ(search(condition(handle, 3, 0, 10)).count, 0) << "a channel without files";
  EXPECT_EQ(search(condition(handle, 1, 0, 0)).count, -1) << "no room at all";
  EXPECT_EQ(search(condition(handle, 9, 0, 10)).count, -1) << "refused by the device";
  EXPECT_EQ(search(condition(handle, 1, 0, -5)).count, -1);
  EXPECT_EQ(search(condition(handle, 1, 0, INT_MAX)).count, -1) << "no room can be had";
  const std::size_t queried = requests("find.open").size();
  EXPECT_EQ(queried, 4u) << "without room the device is asked nothing";

  // A second search while the first one waits in cmnetsdk is refused.
  devsim::FaultConfig slow;
  slow.op = "find.open";
  slow.delayMs = 400;
  slow.times = 1;
  site().addFault("nvr", slow);
  const RecordQueryCondition c = condition(handle, 1, 0, 10);
  int started = -1;  // the previous search's thread may still be on its way out
  for (int i = 0; i < 200 && started != 0; ++i) {
    started = api().QueryRecrodFile(&c, &CallbackRecorder::onSearch, m_recorder.user());
    if (started != 0) std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(started, 0);
  EXPECT_EQ(api().QueryRecrodFile(&c, &CallbackRecorder::onSearch, m_recorder.user() + 1), -1);
  EXPECT_TRUE(m_recorder.waitForSearches(8));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(m_recorder.searches().size(), 8u);
}

TEST_F(CalmothRecordings, PlaybackByFileHandsTheDevicesValuesBack) {
  const Long handle = login();
  ASSERT_NE(handle, 0);
  RecordFileInfo entry = file(handle, 1, "m2.dav");
  const Long play = api().PlaybackByRecordFile(handle, 0, &entry, &CallbackRecorder::onProgress,
                                               &CallbackRecorder::onStream, m_recorder.user());
  ASSERT_GT(play, 0);
  const auto opened = requests("play.byname");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].args["name"], "m2.dav");
  EXPECT_EQ(opened[0].args["refs"],
            (nlohmann::json{static_cast<std::uint32_t>(entry.deviceValue1),
                            static_cast<std::uint32_t>(entry.deviceValue2), entry.deviceValue3}));
  const std::uint64_t size = std::uint64_t(entry.fileSize) * 1024;
  ASSERT_TRUE(m_recorder.waitFor([&] { return m_recorder.stream(play).bytes >= size; }));
  EXPECT_EQ(m_recorder.stream(play).bytes, size) << "every byte of the file, the first blocks too";
  EXPECT_EQ(m_recorder.stream(play).dataTypes, std::vector<int>{1});
  EXPECT_TRUE(m_recorder.progress(play).empty()) << "a playback reports no progress";
  EXPECT_TRUE(api().StopPlayback(play, 0, 0));
  EXPECT_FALSE(api().StopPlayback(0, 0, 0));

  // The values really travel: the device refuses an entry whose values are not its own.
  entry.deviceValue2 ^= 0x100;
  EXPECT_EQ(api().PlaybackByRecordFile(handle, 0, &entry, nullptr, &CallbackRecorder::onStream,
                                       m_recorder.user()),
            0);
}

TEST_F(CalmothRecordings, PlaybackByTimePausesAndSeeks) {
  const Long handle = login();
  ASSERT_NE(handle, 0);
  const Long play = api().PlaybackByTime(handle, 1, localTime(2024, 5, 1, 11, 0, 0),
                                         localTime(2024, 5, 1, 11, 0, 7), nullptr,
                                         &CallbackRecorder::onStream, m_recorder.user(), 0, 0);
  ASSERT_GT(play, 0);
  const auto opened = requests("play.bytime").at(0).args;
  EXPECT_EQ(opened["start"], "2024-05-01 11:00:00") << "the device's local time";
  EXPECT_EQ(opened["end"], "2024-05-01 11:00:07");
  ASSERT_TRUE(m_recorder.waitForBlocks(play, 2));
  EXPECT_TRUE(api().PausePlayback(play, 0, 0, true));
  EXPECT_EQ(requests("play.control").back().args["action"], "pause");
  EXPECT_TRUE(api().PausePlayback(play, 0, 0, false));
  EXPECT_EQ(requests("play.control").back().args["action"], "resume");
  EXPECT_TRUE(api().SeekPlayBack(play, 3, 0, 0, 0));
  EXPECT_EQ(requests("play.control").back().args["value"], 42) << "3 s of 7 s";
  const std::size_t controls = requests("play.control").size();
  EXPECT_TRUE(api().PlaybackControl(play, 9, 9));
  EXPECT_EQ(requests("play.control").size(), controls) << "Calmoth changes no speed";
  EXPECT_TRUE(api().StopPlayback(play, 0, 0));
  EXPECT_EQ(requests("play.close").size(), 1u);
}

TEST_F(CalmothRecordings, AnyNonzeroPauseBytePausesAndZeroResumes) {
  const Long handle = login();
  ASSERT_NE(handle, 0);
  const Long play = api().PlaybackByTime(handle, 1, localTime(2024, 5, 1, 11, 0, 0),
                                         localTime(2024, 5, 1, 11, 0, 7), nullptr,
                                         &CallbackRecorder::onStream, m_recorder.user(), 0, 0);
  ASSERT_GT(play, 0);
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

TEST_F(CalmothRecordings, RawDownloadStartsWithTheKeyFrameHeader) {
  const Long handle = login();
  ASSERT_NE(handle, 0);
  // A file recorded 2020-05-06 07:08:09, the time of the key-frame header's example.
  RecordQueryCondition c = condition(handle, 1, 0, 10);
  c.startTime = localTime(2020, 5, 6, 0, 0, 0);
  c.endTime = localTime(2020, 5, 7, 0, 0, 0);
  const SearchResult found = search(c);
  ASSERT_EQ(found.count, 1);
  const RecordFileInfo entry = found.entries[0];
  const fs::path target = m_folder / "example.raw";
  const Long d = download(handle, entry, target);
  // The download asks for the file with the device's own values, as the search gave them.
  EXPECT_EQ(
      requests("play.byname").back().args,
      (nlohmann::json{{"name", "example.dav"},
                      {"refs",
                       {static_cast<std::uint32_t>(entry.deviceValue1),
                        static_cast<std::uint32_t>(entry.deviceValue2), entry.deviceValue3}}}));
  const auto progress = m_recorder.progress(d);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().total, static_cast<int>(entry.fileSize * 1024));
  EXPECT_TRUE(api().StopDownLoad(d, 0, 0));

  const std::vector<std::uint8_t> raw = readAll(target);
  ASSERT_GE(raw.size(), 16u);
  // 00 00 01 FD, 2, 25 fps, 640 / 8, 360 / 8 (the device's pictures), the frame time
  // 09 72 4C 51, then the key frame's length.
  EXPECT_EQ(std::vector<std::uint8_t>(raw.begin(), raw.begin() + 12),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x01, 0xFD, 0x02, 0x19, 0x50, 0x2D, 0x09, 0x72,
                                       0x4C, 0x51}));
  std::uint32_t length;
  std::memcpy(&length, raw.data() + 12, 4);
  ASSERT_GE(raw.size(), 16u + length);
  EXPECT_EQ(std::memcmp(raw.data() + 16, "\x00\x00\x00\x01\x09", 5), 0)
      << "the payload: an access unit";
  // Record by record to the end: one second is 25 video frames and 25 audio blocks.
  const RawRecords records = walkRaw(raw);
  EXPECT_EQ(records.end, raw.size());
  EXPECT_EQ(records.keyFrames + records.frames, 25);
  EXPECT_EQ(records.audio, 25);
}

TEST_F(CalmothRecordings, AviDownloadIsReadableByAnIndependentReader) {
  if (!haveTool("ffprobe") || !haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  const Long handle = login();
  ASSERT_NE(handle, 0);
  const struct {
    const char* file;
    int channel;
    std::uint32_t startFrame;  // the recording starts this many frames after a key frame
    int packets;               // video frames and audio blocks stored, each
  } cases[] = {
      {"m3.dav", 1, 0, 25},
      // 24 frames (and their audio) before the key frame of the 25th are not stored.
      {"timed.dav", 0, 1, 26},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    if (c.startFrame) {
      devsim::FaultConfig late;
      late.op = "play.byname";
      late.startFrame = c.startFrame;
      late.times = 1;
      ASSERT_TRUE(site().addFault("nvr", late));
    }
    const RecordFileInfo entry = file(handle, c.channel, c.file);
    const fs::path target =
        m_folder / "clips" / (std::string(c.file) + ".avi");  // the folder is made
    const Long d = download(handle, entry, target);
    EXPECT_TRUE(api().StopDownLoad(d, 0, 0));  // closes the file
    const std::string quoted = "'" + target.string() + "'";
    EXPECT_EQ(
        shell("ffprobe -v error -count_packets -show_entries stream=codec_name,nb_read_packets -of "
              "csv=p=0 " +
              quoted + " 2>&1"),
        "h264," + std::to_string(c.packets) + "\npcm_s16le," + std::to_string(c.packets) + "\n");
    const std::string flags =
        shell("ffprobe -v error -select_streams v -show_entries packet=flags -of csv=p=0 " +
              quoted + " 2>&1");
    EXPECT_EQ(flags.substr(0, 1), "K") << "the first stored frame is a key frame";
    int status = -1;
    const std::string errors = shell("ffmpeg -v error -i " + quoted + " -f null - 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors, "");
  }
}

TEST_F(CalmothRecordings, NativeFilesGoThroughTheSdksOwnDownload) {
  const Long handle = login();
  ASSERT_NE(handle, 0);
  const RecordFileInfo entry = file(handle, 0, "native.dav");
  ASSERT_EQ(entry.flag, 1);
  const fs::path target = m_folder / "native.dav";
  const Long d = download(handle, entry, target);
  EXPECT_TRUE(requests("play.byname").empty());
  const auto opened = requests("download.open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_FALSE(opened[0].args.contains("refs")) << "only the name goes with a native file";
  EXPECT_EQ(m_recorder.progress(d).back().total, static_cast<int>(entry.fileSize * 1024));
  EXPECT_TRUE(api().StopDownLoad(d, 0, 0));
  EXPECT_EQ(fs::file_size(target), std::uintmax_t(entry.fileSize) * 1024);
  EXPECT_FALSE(api().StopDownLoad(0, 0, 0));
}

TEST_F(CalmothRecordings, StalledDownloadReportsMinusOneOnce) {
  const Long handle = login();
  ASSERT_NE(handle, 0);
  const RecordFileInfo entry = file(handle, 0, "timed.dav");
  devsim::FaultConfig stall;
  stall.op = "play.byname";
  stall.stall = true;
  stall.stallAfterBlocks = 2;
  site().addFault("nvr", stall);
  const Long d = api().DownLoadByRecordFile(handle, 0, &entry, (m_folder / "stall.raw").c_str(),
                                            &CallbackRecorder::onProgress, m_recorder.user());
  ASSERT_GT(d, 0);
  const auto stalls = [&] {
    int n = 0;
    for (const auto& p : m_recorder.progress(d)) n += p.position == -1;
    return n;
  };
  ASSERT_TRUE(m_recorder.waitFor([&] { return stalls() >= 1; }, 5s));
  std::this_thread::sleep_for(700ms);  // several more watchdog checks
  EXPECT_EQ(stalls(), 1);
  for (const auto& p : m_recorder.progress(d))
    EXPECT_EQ(p.total, static_cast<int>(entry.fileSize * 1024));
  EXPECT_TRUE(api().StopDownLoad(d, 0, 0));
}

TEST_F(CalmothRecordings, FinishedDownloadIsNeverCalledStalled) {
  const Long handle = login();
  ASSERT_NE(handle, 0);
  const RecordFileInfo done = file(handle, 1, "m2.dav");
  const Long finished = download(handle, done, m_folder / "done.raw");  // position == total
  // A download that stalls from the start of the wait on, watched with the same timings:
  // once it is reported, the finished one has been without data for longer.
  devsim::FaultConfig stall;
  stall.op = "play.byname";
  stall.stall = true;
  stall.stallAfterBlocks = 1;
  ASSERT_TRUE(site().addFault("nvr", stall));
  const RecordFileInfo other = file(handle, 1, "m3.dav");
  const Long stalled =
      api().DownLoadByRecordFile(handle, 0, &other, (m_folder / "stall.raw").c_str(),
                                 &CallbackRecorder::onProgress, m_recorder.user());
  ASSERT_GT(stalled, 0);
  const auto stalls = [&](Long d) {
    int n = 0;
    for (const auto& p : m_recorder.progress(d)) n += p.position == -1;
    return n;
  };
  ASSERT_TRUE(m_recorder.waitFor([&] { return stalls(stalled) >= 1; }));
  std::this_thread::sleep_for(300ms);  // a few more watchdog checks
  EXPECT_EQ(stalls(finished), 0);
  const auto progress = m_recorder.progress(finished);
  EXPECT_EQ(progress.back().position, progress.back().total);
  EXPECT_TRUE(api().StopDownLoad(stalled, 0, 0));
  EXPECT_TRUE(api().StopDownLoad(finished, 0, 0));
}

TEST_F(CalmothRecordings, TotalsFitTheHostsInt32) {
  const Long handle = login();
  ASSERT_NE(handle, 0);
  const RecordFileInfo entry = file(handle, 1, "m2.dav");  // 1 s: 25 video frames, 25 audio blocks
  const std::int64_t bytes = std::int64_t(entry.fileSize) * 1024;
  constexpr std::uint32_t kLargestInBytes = INT32_MAX / 1024;  // 2 GiB less 1 KiB
  // The host's file size against what the device really sends.
  const struct {
    std::uint32_t fileSize;
    int total;
    std::int64_t lastPosition;  // after the whole recording came
  } cases[] = {
      {kLargestInBytes, static_cast<int>(kLargestInBytes * 1024), bytes},  // still in bytes
      {kLargestInBytes + 1, static_cast<int>(kLargestInBytes + 1), entry.fileSize},  // in KiB
      {3u << 20, 3 << 20, entry.fileSize},                         // 3 GiB, in KiB
      {0xFFFFFFFFu, static_cast<int>(0xFFFFFFFFu / 1024 + 1), 0},  // past 2 TiB: in MiB
      {0, 0, 0},  // no size: total 0, and every position 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileSize);
    RecordFileInfo claimed = entry;
    claimed.fileSize = c.fileSize;
    const Long d = api().DownLoadByRecordFile(handle, 0, &claimed, (m_folder / "sized.raw").c_str(),
                                              &CallbackRecorder::onProgress, m_recorder.user());
    ASSERT_GT(d, 0);
    const auto frames = [&] {
      int n = 0;
      for (const auto& p : m_recorder.progress(d)) n += p.position >= 0;
      return n;
    };
    ASSERT_TRUE(m_recorder.waitFor([&] { return frames() == 50; }));
    const auto progress = m_recorder.progress(d);
    EXPECT_TRUE(api().StopDownLoad(d, 0, 0));
    std::int64_t last = -1;
    for (const auto& p : progress) {
      EXPECT_EQ(p.total, c.total);
      if (p.position == -1) continue;  // the recording ended short of the claimed size
      EXPECT_GE(p.position, last);
      EXPECT_LE(p.position, c.total);
      last = p.position;
    }
    EXPECT_EQ(last, c.lastPosition);
  }
}

TEST_F(CalmothRecordings, ANameFillingTheWholeAreaTravelsBothWays) {
  const Long handle = login();
  ASSERT_NE(handle, 0);
  const SearchResult r = search(condition(handle, 2, 0, 10));
  ASSERT_EQ(r.count, 1);
  RecordFileInfo entry = r.entries[0];
  const std::string name(entry.fileName, strnlen(entry.fileName, sizeof entry.fileName));
  ASSERT_EQ(name.size(), 128u) << "the device's 128 bytes";
  EXPECT_TRUE(
      std::all_of(entry.fileName + 128, std::end(entry.fileName), [](char c) { return c == 0; }));

  // The host's name without any NUL: only the first 128 bytes go back to the device.
  std::memset(entry.fileName + 128, 'Z', sizeof entry.fileName - 128);
  const Long play = api().PlaybackByRecordFile(handle, 0, &entry, nullptr,
                                               &CallbackRecorder::onStream, m_recorder.user());
  ASSERT_GT(play, 0);
  EXPECT_EQ(requests("play.byname").back().args["name"], name);
  EXPECT_TRUE(api().StopPlayback(play, 0, 0));
  const Long d = download(handle, entry, m_folder / "long.raw");
  EXPECT_EQ(requests("play.byname").back().args["name"], name);
  EXPECT_TRUE(api().StopDownLoad(d, 0, 0));
  EXPECT_GT(fs::file_size(m_folder / "long.raw"), 0u);
}

// The handles cmnetsdk gave for the playbacks opened since the trace was cleared.
std::vector<Long> playFileHandles() {
  std::vector<Long> handles;
  for (const auto& t : cmn::testing::traceOf("play file"))
    if (t.result > 0) handles.push_back(static_cast<Long>(t.result));
  return handles;
}

bool stopTracedFor(Long handle) {
  for (const auto& t : cmn::testing::traceOf("stop play"))
    if (t.detail == std::to_string(handle) && t.result != 0) return true;
  return false;
}

TEST_F(CalmothRecordings, TargetThatCannotBeWrittenFailsAndStopsTheDeviceStream) {
  const Long handle = login();
  ASSERT_NE(handle, 0);
  const RecordFileInfo entry = file(handle, 1, "m4.dav");
  fs::create_directories(m_folder / "taken.avi");
  const fs::path targets[] = {
      m_folder / "missing" / "m4.raw",  // the raw file makes no folder
      m_folder,                         // a folder, not a file
      m_folder / "taken.avi",           // the same for an AVI file
  };
  for (const fs::path& target : targets) {
    SCOPED_TRACE(target);
    cmn::testing::clearTrace();
    EXPECT_EQ(api().DownLoadByRecordFile(handle, 0, &entry, target.c_str(),
                                         &CallbackRecorder::onProgress, m_recorder.user()),
              0);
    const std::vector<Long> opened = playFileHandles();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(stopTracedFor(opened[0])) << "the device stream is stopped again";
    EXPECT_TRUE(m_recorder.progress(opened[0]).empty());
  }
  EXPECT_FALSE(fs::exists(m_folder / "missing"));
  EXPECT_EQ(requests("play.close").size(), std::size(targets));
}

// Runs this one test again in a child process whose current directory is `directory`;
// false when this already is that child.
bool rerunIn(const fs::path& directory, int* status) {
  if (std::getenv("QORV_TEST_CHILD_RUN")) return false;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string command = "cd '" + directory.string() + "' && QORV_TEST_CHILD_RUN=1 '" + self +
                              "' --gtest_filter=" + info->test_suite_name() + "." + info->name();
  *status = std::system(command.c_str());
  return true;
}

TEST_F(CalmothRecordings, AviDownloadWithoutTheParserLibraryFails) {
  // The parser library is looked for under the current directory: run where there is none.
  int status = -1;
  if (rerunIn(m_folder, &status)) {
    EXPECT_EQ(status, 0) << "the run without the parser library failed";
    return;
  }
  ASSERT_FALSE(fs::exists("SDK/QORVSDK/StreamReaderModule.dll"));
  const Long handle = login();
  ASSERT_NE(handle, 0);
  const RecordFileInfo entry = file(handle, 1, "m4.dav");
  cmn::testing::clearTrace();
  const fs::path target = m_folder / "clips" / "m4.avi";
  EXPECT_EQ(api().DownLoadByRecordFile(handle, 0, &entry, target.c_str(),
                                       &CallbackRecorder::onProgress, m_recorder.user()),
            0);
  const std::vector<Long> opened = playFileHandles();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(stopTracedFor(opened[0]));
  EXPECT_TRUE(m_recorder.progress(opened[0]).empty());
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(CalmothRecordings, DownloadWithoutAProgressCallbackWritesTheFileAllTheSame) {
  const Long handle = login();
  ASSERT_NE(handle, 0);
  const RecordFileInfo entry = file(handle, 1, "m4.dav");
  // No progress callback: the file is written all the same.
  const fs::path target = m_folder / "quiet.raw";
  const Long quiet = api().DownLoadByRecordFile(handle, 0, &entry, target.c_str(), nullptr, 0);
  ASSERT_GT(quiet, 0);
  // cmnetsdk notes the end of the stream after its last block was handed over.
  const std::string ended = "handle " + std::to_string(quiet);
  const auto until = std::chrono::steady_clock::now() + 10s;
  const auto streamEnded = [&] {
    for (const auto& t : cmn::testing::traceOf("stream.end"))
      if (t.detail == ended) return true;
    return false;
  };
  while (!streamEnded() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(streamEnded());
  EXPECT_TRUE(api().StopDownLoad(quiet, 0, 0));
  const std::vector<std::uint8_t> raw = readAll(target);
  const RawRecords records = walkRaw(raw);
  EXPECT_EQ(records.end, raw.size());
  EXPECT_EQ(records.keyFrames + records.frames, 25);
  EXPECT_EQ(records.audio, 25);
}

// A small tmpfs mounted for one test and always taken away again.
class SmallDisk {
 public:
  SmallDisk(fs::path path, std::size_t bytes) : m_path(std::move(path)) {
    fs::create_directories(m_path);
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", m_path.c_str(), "tmpfs", 0, options.c_str()) == 0)
      m_mounted = true;
    else
      m_why = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
  }
  ~SmallDisk() {
    if (m_mounted) ::umount2(m_path.c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove(m_path, ignored);
  }
  bool mounted() const { return m_mounted; }
  const std::string& why() const { return m_why; }
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
  bool m_mounted = false;
  std::string m_why;
};

// Runs this one test again inside a user and mount namespace of its own, where an
// unprivileged process may mount; false when that cannot be done.
bool rerunInOwnMountNamespace(int* status) {
  if (std::getenv("QORV_TEST_OWN_MOUNT_NS") || !haveTool("unshare")) return false;
  if (std::system("unshare -rm true >/dev/null 2>&1") != 0) return false;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string command = "QORV_TEST_OWN_MOUNT_NS=1 unshare -rm '" + self +
                              "' --gtest_filter=" + info->test_suite_name() + "." + info->name();
  *status = std::system(command.c_str());
  return true;
}

TEST_F(CalmothRecordings, DiskFullReportsMinusTwoAndTheDownloadGoesOn) {
  // The suite's short stall limit (400 ms) could be met by a gap in delivery on a loaded
  // machine; this test tells -2 from -1, so no stall may be reported here.
  ::setenv("QORV_CALMOTH_STALL_AFTER_MS", "600000", 1);
  // Each file on a disk of its own, smaller than the recording.
  const struct {
    const char* name;
    std::size_t diskBytes;
  } cases[] = {{"full.raw", 32 * 1024}, {"full.avi", 64 * 1024}};
  std::vector<std::unique_ptr<SmallDisk>> disks;
  for (const auto& c : cases) {
    disks.push_back(
        std::make_unique<SmallDisk>(m_folder / (std::string("small-") + c.name), c.diskBytes));
    if (disks.back()->mounted()) continue;
    int status = -1;
    if (rerunInOwnMountNamespace(&status)) {
      EXPECT_EQ(status, 0) << "the run in its own mount namespace failed";
      return;
    }
    GTEST_SKIP() << disks.back()->why() << ", and no user namespace either";
  }
  const Long handle = login();
  ASSERT_NE(handle, 0);
  const RecordFileInfo entry =
      file(handle, 0, "timed.dav");  // 2 s: 50 video frames, 50 audio blocks
  constexpr int kFrames = 100;
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].name);
    ASSERT_GT(entry.fileSize * 1024u, cases[k].diskBytes);
    const fs::path target = disks[k]->path() / cases[k].name;
    const Long d = download(handle, entry, target);
    // The frames of the last block all report the whole total: read the calls once the
    // stop has waited for the block's last frame.
    EXPECT_TRUE(api().StopDownLoad(d, 0, 0));
    const auto progress = m_recorder.progress(d);

    int full = 0;
    for (std::size_t i = 0; i < progress.size(); ++i) {
      EXPECT_EQ(progress[i].total, static_cast<int>(entry.fileSize * 1024));
      EXPECT_NE(progress[i].position, -1);
      if (progress[i].position != -2) continue;
      ++full;
      // The frame's normal progress call follows the -2.
      ASSERT_LT(i + 1, progress.size());
      EXPECT_GE(progress[i + 1].position, 0);
    }
    EXPECT_GE(full, 1);
    EXPECT_EQ(progress.back().position, progress.back().total) << "the download went on to its end";
    const std::vector<std::uint8_t> written = readAll(target);
    EXPECT_LE(written.size(), cases[k].diskBytes);
    if (k == 0) {
      // What fitted is there, from the first key frame on.
      ASSERT_GE(written.size(), 16u);
      EXPECT_EQ(std::memcmp(written.data(), "\x00\x00\x01\xFD", 4), 0);
      continue;
    }
    if (!haveTool("ffprobe") || !haveTool("ffmpeg")) continue;
    // Every frame that was not refused is in the file, headers and index closed over them.
    const std::string quoted = "'" + target.string() + "'";
    const std::string packets =
        shell("ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 " +
              quoted + " 2>&1");
    int video = -1, audio = -1;
    ASSERT_EQ(std::sscanf(packets.c_str(), "%d %d", &video, &audio), 2) << packets;
    EXPECT_GT(video, 0);
    EXPECT_EQ(video + audio, kFrames - full) << packets;
    int status = -1;
    EXPECT_EQ(shell("ffmpeg -v error -i " + quoted + " -f null - 2>&1", &status), "");
    EXPECT_EQ(status, 0);
    const std::string index =
        shell("ffprobe -v error -show_entries format_tags -show_format " + quoted + " 2>&1");
    EXPECT_EQ(index.find("error"), std::string::npos) << index;
  }
}

TEST_F(CalmothRecordings, GarbageInTheStreamIsSurvived) {
  const Long handle = login();
  ASSERT_NE(handle, 0);
  devsim::FaultConfig junk;
  junk.garbageEvery = 3;
  junk.op = "live.open";
  ASSERT_TRUE(site().addFault("nvr", junk));
  junk.op = "play.byname";
  ASSERT_TRUE(site().addFault("nvr", junk));

  // Live: the host gets every block as it came, junk included.
  int error = 0;
  const Long live = api().StartRealPlay(handle, 0, 0, nullptr, &CallbackRecorder::onStream,
                                        m_recorder.user(), &error);
  ASSERT_GT(live, 0);
  EXPECT_TRUE(m_recorder.waitForBlocks(live, 12));
  EXPECT_NE(api().StopRealPlay(live, 0, 0), 0);
  EXPECT_EQ(m_recorder.stream(live).dataTypes, std::vector<int>{1});

  // Download: the parser skips what is not a frame; the file holds whole records only.
  const RecordFileInfo entry = file(handle, 1, "m5.dav");
  const fs::path target = m_folder / "junk.raw";
  const Long d = download(handle, entry, target);
  EXPECT_TRUE(api().StopDownLoad(d, 0, 0));
  EXPECT_FALSE(requests("play.byname").back().fault.empty()) << "the junk was sent";
  const std::vector<std::uint8_t> raw = readAll(target);
  const RawRecords records = walkRaw(raw);
  EXPECT_EQ(records.end, raw.size());
  EXPECT_GE(records.keyFrames, 1);
  EXPECT_LE(records.keyFrames + records.frames, 25);
}

}  // namespace
}  // namespace qorv::test
