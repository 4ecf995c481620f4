// Record search translation both ways, playback, and downloads: raw, AVI, the device's
// own, and a stalled one.
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "calmoth_fixture.h"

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

bool haveTool(const char* name) { return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0; }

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

  SearchResult search(const RecordQueryCondition& c) {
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
  RecordFileInfo file(Long login, int channel, const char* name) {
    for (const auto& e : search(condition(login, channel, 0, 20)).entries)
      if (std::strcmp(e.fileName, name) == 0) return e;
    ADD_FAILURE() << name << " not found";
    return {};
  }
  // Downloads `entry` to `path` until the position reaches the total; the handle.
  Long download(Long login, const RecordFileInfo& entry, const fs::path& path) {
    const Long handle = api().DownLoadByRecordFile(login, 0, &entry, path.c_str(), &CallbackRecorder::onProgress,
                                                   m_recorder.user());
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
  } expected[] = {{"timed.dav", 3, 0, 0},  {"motion.dav", 1, 0, 2}, {"alarm.dav", 2, 0, 4},
                  {"manual.dav", 4, 0, 6}, {"native.dav", 0, 1, 8}};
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
  const std::size_t queried = requests("find.open").size();
  EXPECT_EQ(queried, 4u) << "maxCount 0 asks the device nothing";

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
  EXPECT_TRUE(m_recorder.waitForSearches(6));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(m_recorder.searches().size(), 6u);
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
  const Long play = api().PlaybackByTime(handle, 1, localTime(2024, 5, 1, 11, 0, 0), localTime(2024, 5, 1, 11, 0, 7),
                                         nullptr, &CallbackRecorder::onStream, m_recorder.user(), 0, 0);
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

TEST_F(CalmothRecordings, RawDownloadStartsWithTheKeyFrameHeader) {
  const Long handle = login();
  ASSERT_NE(handle, 0);
  const RecordFileInfo entry = file(handle, 1, "m1.dav");
  const fs::path target = m_folder / "m1.raw";
  const Long d = download(handle, entry, target);
  const auto progress = m_recorder.progress(d);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().total, static_cast<int>(entry.fileSize * 1024));
  EXPECT_TRUE(api().StopDownLoad(d, 0, 0));

  std::ifstream in(target, std::ios::binary);
  const std::vector<std::uint8_t> raw{std::istreambuf_iterator<char>(in), {}};
  ASSERT_GE(raw.size(), 16u);
  // 00 00 01 FD, 2, 25 fps, 640 / 8, 360 / 8, then the time of 2024-05-01 11:00:00.
  EXPECT_EQ(std::vector<std::uint8_t>(raw.begin(), raw.begin() + 8),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x01, 0xFD, 0x02, 25, 80, 45}));
  std::uint32_t stamp;
  std::memcpy(&stamp, raw.data() + 8, 4);
  EXPECT_EQ(stamp, (24u << 26) | (5u << 22) | (1u << 17) | (11u << 12) | (0u << 6) | 0u);
  // Record by record to the end: one second is 25 video frames and 25 audio blocks.
  int video = 0, audio = 0;
  std::size_t at = 0;
  while (at + 8 <= raw.size()) {
    const std::uint8_t* p = raw.data() + at;
    ASSERT_EQ(std::memcmp(p, "\x00\x00\x01", 3), 0) << "at " << at;
    std::size_t length = 0;
    if (p[3] == 0xFD) {
      std::uint32_t n;
      std::memcpy(&n, p + 12, 4);
      length = 16 + n;
      ++video;
    } else if (p[3] == 0xFC) {
      std::uint32_t n;
      std::memcpy(&n, p + 4, 4);
      length = 8 + n;
      ++video;
    } else {
      ASSERT_EQ(p[3], 0xF0);
      std::uint16_t n;
      std::memcpy(&n, p + 6, 2);
      length = 8 + n;
      ++audio;
    }
    at += length;
  }
  EXPECT_EQ(at, raw.size());
  EXPECT_EQ(video, 25);
  EXPECT_EQ(audio, 25);
}

TEST_F(CalmothRecordings, AviDownloadIsReadableByAnIndependentReader) {
  if (!haveTool("ffprobe") || !haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  const Long handle = login();
  ASSERT_NE(handle, 0);
  const RecordFileInfo entry = file(handle, 1, "m3.dav");
  const fs::path target = m_folder / "clips" / "m3.avi";  // the folder is made
  const Long d = download(handle, entry, target);
  EXPECT_TRUE(api().StopDownLoad(d, 0, 0));  // closes the file
  const std::string streams =
      shell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + target.string() + "' 2>&1");
  EXPECT_EQ(streams, "h264\npcm_s16le\n");
  int status = -1;
  const std::string errors = shell("ffmpeg -v error -i '" + target.string() + "' -f null - 2>&1", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(errors, "");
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
  for (const auto& p : m_recorder.progress(d)) EXPECT_EQ(p.total, static_cast<int>(entry.fileSize * 1024));
  EXPECT_TRUE(api().StopDownLoad(d, 0, 0));
}

}  // namespace
}  // namespace qorv::test
