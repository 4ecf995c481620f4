// Record search, playback and download through the stand-in.
#include <cstring>
#include <filesystem>
#include <fstream>

#include "qorv_media/frame_scanner.h"
#include "qorv_media/stream_head.h"
#include "support.h"
#include "tests/support/test_folder.h"

namespace qorv::brntest {
namespace {

namespace fs = std::filesystem;

struct Found {
  std::vector<BRN_FINDDATA> files;
  int notReady = 0;
  BRN_LONG last = 0;
};

Found searchAll(BRN_LONG user, BRN_LONG channel, BRN_DWORD type, BRN_TIME from, BRN_TIME to) {
  Found found;
  const BRN_LONG h = BRN_FindFile(user, channel, type, &from, &to);
  EXPECT_GE(h, 0);
  if (h < 0) return found;
  for (int i = 0; i < 2000; ++i) {
    BRN_FINDDATA data{};
    const BRN_LONG status = BRN_FindNextFile(h, &data);
    if (status == BRN_ISFINDING) {
      ++found.notReady;
      std::this_thread::sleep_for(5ms);
      continue;
    }
    if (status != BRN_FILE_SUCCESS) {
      found.last = status;
      break;
    }
    found.files.push_back(data);
  }
  EXPECT_TRUE(BRN_FindClose(h));
  return found;
}

constexpr BRN_TIME kFrom{2024, 5, 1, 9, 0, 0};
constexpr BRN_TIME kTo{2024, 5, 1, 11, 0, 0};

TEST_F(SdkTest, SearchAnswersNotReadyFirstThenTheFilesInOrder) {
  const BRN_LONG user = login();
  const auto found = searchAll(user, 1, 255, kFrom, kTo);
  EXPECT_GT(found.notReady, 0) << "the device needs a moment";
  EXPECT_EQ(found.last, BRN_NOMOREFILE);
  ASSERT_EQ(found.files.size(), 5u);
  const auto recordings = site->recordings("rec");
  for (std::size_t i = 0; i < found.files.size(); ++i) {
    const auto& f = found.files[i];
    SCOPED_TRACE(f.fileName);
    EXPECT_EQ(std::string(f.fileName), recordings[i].name);
    EXPECT_EQ(f.fileSize, recordings[i].size);
    EXPECT_EQ(f.startTime.second, 4 * i);
    EXPECT_EQ(f.stopTime.second, 4 * i + 4);
    EXPECT_EQ(f.startTime.hour, 10u);
  }
  EXPECT_EQ(found.files[1].fileType, 1);
}

TEST_F(SdkTest, SearchFiltersByTypeAndWindow) {
  const BRN_LONG user = login();
  struct Case {
    BRN_DWORD type;
    BRN_TIME from, to;
    std::vector<std::string> names;
    BRN_LONG last;
  };
  const Case cases[] = {
      {0, kFrom, kTo, {"timed.rec"}, BRN_NOMOREFILE},
      {1, kFrom, kTo, {"motion.rec"}, BRN_NOMOREFILE},
      {2, kFrom, kTo, {"alarm.rec"}, BRN_NOMOREFILE},
      {6, kFrom, kTo, {"manual.rec"}, BRN_NOMOREFILE},
      {4, kFrom, kTo, {"other.rec"}, BRN_NOMOREFILE},
      {3, kFrom, kTo, {}, BRN_FILE_NOFIND},
      {255,
       {2024, 5, 1, 10, 0, 5},
       {2024, 5, 1, 10, 0, 9},
       {"motion.rec", "alarm.rec"},
       BRN_NOMOREFILE},
      {255, {2024, 5, 2, 0, 0, 0}, {2024, 5, 3, 0, 0, 0}, {}, BRN_FILE_NOFIND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type));
    const auto found = searchAll(user, 1, c.type, c.from, c.to);
    std::vector<std::string> names;
    for (const auto& f : found.files) names.emplace_back(f.fileName);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(found.last, c.last);
  }
  BRN_TIME bad{2024, 13, 1, 0, 0, 0};
  BRN_TIME to = kTo;
  EXPECT_EQ(BRN_FindFile(user, 1, 255, &bad, &to), -1);
  EXPECT_EQ(BRN_GetLastError(), BRN_PARAMETER_ERROR);
  EXPECT_EQ(BRN_FindFile(user, 7, 255, &to, &to), -1) << "no such channel";
}

TEST_F(SdkTest, NotReadyFaultAnswersThatManyTimes) {
  devsim::FaultConfig slow;
  slow.op = "find.open";
  slow.notReady = 25;
  site->addFault("rec", slow);
  const BRN_LONG user = login();
  const auto found = searchAll(user, 33, 255, kFrom, kTo);
  EXPECT_GE(found.notReady, 25);
  EXPECT_EQ(found.files.size(), 1u);
}

// ---- Playback ----------------------------------------------------------------------------

std::vector<media::ScannedFrame> framesOf(DataRecorder& r) {
  media::MediaScanner scanner;
  std::vector<media::ScannedFrame> frames;
  for (const auto& b : r.snapshot()) {
    if (b.type != BRN_STREAMDATA) continue;
    scanner.feed(b.bytes);
    while (auto f = scanner.next()) frames.push_back(std::move(*f));
  }
  return frames;
}

bool waitForFrame(DataRecorder& r, const std::function<bool(const media::ScannedFrame&)>& match,
                  std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& f : framesOf(r))
      if (match(f)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Blocks (the stream head included) the device has handed to the connection for its one
// open playback stream.
std::uint64_t sentBlocks(const devsim::Site& site, const std::string& device) {
  for (const auto& s : site.openStreams(device))
    if (s.kind == "playback") return s.blocks;
  return 0;
}

bool waitForEnd(BRN_LONG handle, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    const auto stats = brn::testing::playStats(handle);
    if (stats && stats->ended) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(SdkTest, PlaybackByNameWaitsForStartAndFollowsItsControls) {
  const BRN_LONG user = login();
  const BRN_LONG h = BRN_PlayBackByName(user, "timed.rec", 0);
  ASSERT_EQ(h, 0);
  auto& r = make<DataRecorder>();
  ASSERT_TRUE(BRN_SetPlayDataCallBack(h, &DataRecorder::onData, &r));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(r.snapshot().empty()) << "nothing before the start";

  ASSERT_TRUE(BRN_PlayBackControlEx(h, BRN_PLAYSTART, nullptr, 0, nullptr, nullptr));
  ASSERT_TRUE(r.waitForBlocks(3));
  const auto first = r.snapshot()[0];
  EXPECT_EQ(first.type, BRN_SYSHEAD);
  EXPECT_EQ(media::decodeStreamHead(first.bytes.data())->kind, media::StreamKind::recording);
  EXPECT_NE(first.thread, std::this_thread::get_id());

  // Paused: the device answers the pause once it has stopped making blocks, so what it
  // has sent by then is all that comes; once that has arrived, nothing more has. Resumed:
  // on again.
  ASSERT_TRUE(BRN_PlayBackControlEx(h, BRN_PLAYPAUSE, nullptr, 0, nullptr, nullptr));
  const std::uint64_t paused = sentBlocks(*site, "rec");
  ASSERT_TRUE(r.waitForBlocks(paused));
  EXPECT_EQ(r.snapshot().size(), paused);
  EXPECT_EQ(sentBlocks(*site, "rec"), paused);
  ASSERT_TRUE(BRN_PlayBackControlEx(h, BRN_PLAYRESTART, nullptr, 0, nullptr, nullptr));
  EXPECT_TRUE(r.waitForBlocks(paused + 2));

  // 75 % of a 4-second file: second 3 is there long before real time would reach it.
  ASSERT_TRUE(BRN_PlayBackControl(h, BRN_PLAYSETPOS, 75, nullptr));
  EXPECT_TRUE(waitForFrame(
      r, [](const auto& f) { return f.header.second == 3; }, 1500ms));
  EXPECT_FALSE(BRN_PlayBackControl(h, BRN_PLAYSETPOS, 101, nullptr));
  EXPECT_EQ(BRN_GetLastError(), BRN_PARAMETER_ERROR);
  EXPECT_FALSE(BRN_PlayBackControl(h, 99, 0, nullptr));

  const auto actions = site->log().find("rec", "play.control");
  std::vector<std::string> names;
  for (const auto& a : actions) names.push_back(a.args["action"]);
  EXPECT_EQ(names, (std::vector<std::string>{"start", "pause", "resume", "setPosition"}));
  EXPECT_EQ(actions.back().args["value"], 75);

  ASSERT_TRUE(BRN_StopPlayBack(h));
  const auto stopped = r.snapshot().size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r.snapshot().size(), stopped);
  EXPECT_FALSE(BRN_StopPlayBack(h));
}

TEST_F(SdkTest, PlaybackByTimeSpansFilesAndEndsFaster) {
  const BRN_LONG user = login();
  BRN_TIME from{2024, 5, 1, 10, 0, 2}, to{2024, 5, 1, 10, 0, 6};
  const BRN_LONG h = BRN_PlayBackByTime(user, 1, &from, &to, 0);
  ASSERT_GE(h, 0);
  auto& r = make<DataRecorder>();
  BRN_SetPlayDataCallBack(h, &DataRecorder::onData, &r);
  BRN_PlayBackControlEx(h, BRN_PLAYSTART, nullptr, 0, nullptr, nullptr);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(BRN_PlayBackControl(h, BRN_PLAYFAST, 0, nullptr));
  ASSERT_TRUE(waitForEnd(h, 3s)) << "4 s at 8x";
  const auto frames = framesOf(r);
  ASSERT_EQ(frames.size(), 4u * 25 * 2);
  EXPECT_EQ(frames.front().header.second, 2);
  EXPECT_EQ(frames.back().header.second, 5);
  // Each file starts on a key frame: the second one at 10:00:04.
  std::size_t keys = 0;
  for (const auto& f : frames)
    if (f.header.kind == media::kMediaVideo && f.header.keyFlag == media::kVideoKeyFrame) {
      ++keys;
      EXPECT_TRUE(f.header.second == 2 || f.header.second == 3 || f.header.second == 4 ||
                  f.header.second == 5);
    }
  EXPECT_GE(keys, 3u);
  EXPECT_TRUE(BRN_StopPlayBack(h));

  BRN_TIME empty{2024, 5, 2, 0, 0, 0}, emptyTo{2024, 5, 2, 1, 0, 0};
  EXPECT_EQ(BRN_PlayBackByTime(user, 1, &empty, &emptyTo, 0), -1);
  EXPECT_EQ(BRN_PlayBackByName(user, "nothing.rec", 0), -1);
  EXPECT_EQ(BRN_GetLastError(), BRN_PARAMETER_ERROR);
}

// ---- Download ----------------------------------------------------------------------------

class DownloadTest : public SdkTest {
 protected:
  void SetUp() override {
    SdkTest::SetUp();
    dir = qorv::test::freshTestFolder("qorv-brn");
  }
  void TearDown() override {
    SdkTest::TearDown();
    fs::remove_all(dir);
  }
  // Polls the position like the adapter does until it reads 100 or time runs out.
  std::vector<int> poll(BRN_LONG h, std::chrono::milliseconds timeout = 5s) {
    std::vector<int> seen;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      const int pos = BRN_GetDownloadPos(h);
      if (seen.empty() || seen.back() != pos) seen.push_back(pos);
      if (pos == 100) break;
      std::this_thread::sleep_for(10ms);
    }
    return seen;
  }
  fs::path dir;
};

TEST_F(DownloadTest, WritesTheWholeFileWhilePositionRisesToOneHundred) {
  const BRN_LONG user = login();
  const auto path = (dir / "timed.mp4").string();
  const BRN_LONG h = BRN_GetFileByName(user, "timed.rec", path.c_str());
  ASSERT_EQ(h, 0);
  EXPECT_EQ(BRN_GetDownloadPos(h), 0);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fs::file_size(path), 0u) << "the transfer waits for its start";
  ASSERT_TRUE(BRN_PlayBackControl(h, BRN_PLAYSTART, 0, nullptr));
  const auto seen = poll(h);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_GE(seen.size(), 4u) << "the position rises in steps";

  const auto size = site->recordings("rec")[0].size;
  ASSERT_EQ(fs::file_size(path), size) << "exactly what search reported";
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes(size);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  ASSERT_TRUE(media::decodeStreamHead(bytes.data()));
  media::MediaScanner scanner;
  scanner.feed(bytes);
  std::size_t frames = 0;
  while (scanner.next()) ++frames;
  EXPECT_EQ(frames, 4u * 25 * 2);
  EXPECT_EQ(scanner.skipped(), media::kStreamHeadSize);
  EXPECT_TRUE(BRN_StopGetFile(h));
  EXPECT_EQ(BRN_GetDownloadPos(h), -1);
  EXPECT_EQ(BRN_GetLastError(), BRN_INVALID_HANDLE);
}

TEST_F(DownloadTest, BadPositionsAreReportedAsTheDeviceSentThem) {
  devsim::FaultConfig bad;
  bad.op = "download.open";
  bad.badPositions = {200, -1};
  site->addFault("rec", bad);
  const BRN_LONG user = login();
  const auto path = (dir / "motion.mp4").string();
  const BRN_LONG h = BRN_GetFileByName(user, "motion.rec", path.c_str());
  ASSERT_GE(h, 0);
  EXPECT_EQ(BRN_GetDownloadPos(h), 0);
  BRN_PlayBackControl(h, BRN_PLAYSTART, 0, nullptr);
  auto seen = poll(h);
  if (!seen.empty() && seen[0] == 0) seen.erase(seen.begin());  // polled before the first report
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], 200);
  EXPECT_EQ(seen[1], -1);
  EXPECT_EQ(seen.back(), 100);
  EXPECT_EQ(fs::file_size(path), site->recordings("rec")[1].size);
}

TEST_F(DownloadTest, StoppedEarlyLeavesAPartialFile) {
  const BRN_LONG user = login();
  const auto path = (dir / "ip.mp4").string();
  const BRN_LONG h = BRN_GetFileByName(user, "ip.rec", path.c_str());  // 20 s at 8x
  ASSERT_GE(h, 0);
  BRN_PlayBackControl(h, BRN_PLAYSTART, 0, nullptr);
  for (int i = 0; i < 200 && BRN_GetDownloadPos(h) < 10; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(BRN_StopGetFile(h));
  const auto partial = fs::file_size(path);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fs::file_size(path), partial) << "nothing written after the stop";
  EXPECT_GT(partial, 0u);
  EXPECT_LT(partial, site->recordings("rec")[5].size);
}

TEST_F(DownloadTest, RefusedOpensLeaveNoHandleAndNoFile) {
  const BRN_LONG user = login();
  const auto path = (dir / "none.mp4").string();
  EXPECT_EQ(BRN_GetFileByName(user, "none.rec", path.c_str()), -1);
  EXPECT_EQ(BRN_GetLastError(), BRN_PARAMETER_ERROR);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(BRN_GetFileByName(user, "timed.rec", (dir / "no" / "such" / "dir.mp4").c_str()), -1);
  EXPECT_EQ(BRN_GetFileByName(user, "timed.rec", path.c_str()), 0) << "lowest handle still free";
}

TEST_F(DownloadTest, PlaybacksAndDownloadsShareHandleNumbers) {
  const BRN_LONG user = login();
  const BRN_LONG play = BRN_PlayBackByName(user, "timed.rec", 0);
  const auto path = (dir / "x.mp4").string();
  const BRN_LONG download = BRN_GetFileByName(user, "motion.rec", path.c_str());
  EXPECT_EQ(play, 0);
  EXPECT_EQ(download, 1);
  EXPECT_FALSE(BRN_StopGetFile(play)) << "a playback handle is not a download";
  EXPECT_TRUE(BRN_StopPlayBack(play));
  EXPECT_TRUE(BRN_StopGetFile(download));
}

}  // namespace
}  // namespace qorv::brntest
