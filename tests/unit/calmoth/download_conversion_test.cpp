// The download path without a device: stream contexts fed with recordings framed as the
// devices frame them, through the real StreamReaderModule, into raw files and AVI files;
// the stall watchdog; the raw converter on its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CAVIConver.h"
#include "CFileNoConvert.h"
#include "alaw.h"
#include "avi_test_support.h"
#include "calmoth_test_support.h"
#include "frame_headers.h"
#include "stream_context.h"
#include "stream_parser_module.h"

namespace {

using calmoth::StreamContext;
using calmothtest::HostRecorder;
using calmothtest::MediaFrame;
using calmothtest::Progress;

// Pushes framed recordings through stream contexts and compares the files and the host's callbacks
// with what the frames must yield. recording() makes the frames, feed() hands their encoded bytes
// to OnData block by block, and rawFileOf() works out the expected raw file. A conversion test
// sets the expected size, starts, feeds, and stops or destroys the context before it reads the
// file, because writes may stay buffered until the close. Tests that need the StreamReaderModule
// skip themselves when it is absent.
constexpr std::int32_t kHandle = 4711;

// A null `create` import is taken as the sign that the module could not be loaded.
bool parserAvailable() { return calmoth::parserImports().create != nullptr; }

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave only the helper and the test would run on.
#define REQUIRE_PARSER() \
  if (!parserAvailable()) GTEST_SKIP() << "StreamReaderModule.dll is not built yet"

ParsedFrame payloadFrame(int kind, int keyFlag, const std::vector<std::uint8_t>& payload) {
  ParsedFrame f{};
  f.kind = kind;
  f.keyFlag = keyFlag;
  // The frame borrows the bytes, so the vector must outlive it and must not be resized meanwhile.
  // A temporary vector would leave a dangling pointer.
  f.payload = payload.data();
  f.payloadLength = static_cast<std::int32_t>(payload.size());
  return f;
}

// ---- the raw converter on its own ----------------------------------------------------------

TEST(CalmothRawConverter, RefusesOutsideItsOpenLifeAndClosesTwiceHarmlessly) {
  avitest::TempDir dir;
  const std::vector<std::uint8_t> payload = {1, 2, 3};
  const ParsedFrame frame = payloadFrame(1, 1, payload);
  const std::uint8_t header[8] = {0, 0, 1, 0xFC, 3, 0, 0, 0};

  CFileNoConvert converter;
  EXPECT_EQ(converter.WriteFrame(header, 8, 0, 0, 0, &frame), -1) << "before Open";
  ASSERT_EQ(converter.Open(dir.file("raw.bin").c_str(), false), 0);
  EXPECT_EQ(converter.WriteFrame(header, 8, 0, 0, 0, &frame), 0);
  // The refusal leaves the file open and adds nothing to it: the content check at the end finds a
  // single frame.
  EXPECT_EQ(converter.WriteFrame(header, 8, 0, 0, 0, nullptr), -1) << "no frame";
  EXPECT_EQ(converter.Close(), 0);
  EXPECT_EQ(converter.Close(), 0);
  EXPECT_EQ(converter.WriteFrame(header, 8, 0, 0, 0, &frame), -1) << "after Close";
  // Starts at 5 so that the 0 checked below can only come from the refused call.
  std::int32_t taken = 5;
  EXPECT_EQ(converter.WriteStream(payload.data(), 3, &taken), -1);
  EXPECT_EQ(taken, 0);
  // Of all the writes above one was accepted, so the file is its 8 header bytes and 3 payload
  // bytes, 11 in all.
  EXPECT_EQ(calmothtest::readFile(dir.file("raw.bin")),
            (std::vector<std::uint8_t>{0, 0, 1, 0xFC, 3, 0, 0, 0, 1, 2, 3}));
}

// A failed open must leave the converter in the same state as one never opened: writes answer -1,
// and nothing appears on disk. A null path fails in the same way.
TEST(CalmothRawConverter, MissingFolderFailsTheOpenAndEveryWrite) {
  avitest::TempDir dir;
  const std::string path = dir.file("absent/raw.bin");
  const std::vector<std::uint8_t> payload(10, 7);
  const ParsedFrame frame = payloadFrame(1, 0, payload);
  CFileNoConvert converter;
  EXPECT_EQ(converter.Open(path.c_str(), false), -1);
  EXPECT_EQ(converter.WriteFrame(nullptr, 0, 0, 0, 0, &frame), -1);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent")) << "no folder is created";
  EXPECT_EQ(converter.Open(nullptr, false), -1);
}

TEST(CalmothRawConverter, FlushesToDiskEveryFortyWritesInOneWrite) {
  // Small frames and frames larger than a stdio-sized buffer alike stay in the
  // converter's buffer until the 40th write.
  for (const std::size_t size : {std::size_t(10), std::size_t(20000)}) {
    SCOPED_TRACE(size);
    // Each size gets a fresh folder, so the file of the first round cannot distort the sizes of
    // the second.
    avitest::TempDir dir;
    const std::string path = dir.file("raw.bin");
    const std::vector<std::uint8_t> payload(size, 0x42);
    const ParsedFrame frame = payloadFrame(1, 1, payload);
    const std::uint8_t header[8] = {0, 0, 1, 0xFC, 10, 0, 0, 0};
    CFileNoConvert converter;
    ASSERT_EQ(converter.Open(path.c_str(), false), 0);
    // One short of the limit. With 20000-byte payloads that is 39 * 20008 = 780312 bytes held in
    // memory, so a buffer that flushed by size below this would fail the next check.
    for (int i = 0; i < 39; ++i) ASSERT_EQ(converter.WriteFrame(header, 8, 0, 0, 0, &frame), 0);
    EXPECT_EQ(std::filesystem::file_size(path), 0u) << "the writes stay buffered";
    ASSERT_EQ(converter.WriteFrame(header, 8, 0, 0, 0, &frame), 0);
    // For the small frames 40 * 18 = 720 bytes, for the large ones 40 * 20008 = 800320.
    EXPECT_EQ(std::filesystem::file_size(path), 40u * (8 + size)) << "the 40th write flushes";
    // This write starts a new round of forty, so only the close can bring it to disk.
    ASSERT_EQ(converter.WriteFrame(header, 8, 0, 0, 0, &frame), 0);
    converter.Close();
    EXPECT_EQ(std::filesystem::file_size(path), 41u * (8 + size)) << "the close writes the rest";
  }
}

// On Linux /dev/full opens normally and fails each write for lack of space, which gives a full
// disk without filling one.
TEST(CalmothRawConverter, FullDiskAnswersMinusTwoAndStaysOpen) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  // 2 << 20 is 2 MiB. A frame that fitted into the buffer would be accepted at first and the error
  // would show only at a later flush.
  const std::vector<std::uint8_t> big(2 << 20, 1);  // beyond the converter's buffer
  const ParsedFrame frame = payloadFrame(1, 1, big);
  CFileNoConvert converter;
  ASSERT_EQ(converter.Open("/dev/full", false), 0);
  EXPECT_EQ(converter.WriteFrame(nullptr, 0, 0, 0, 0, &frame), -2);
  // A closed converter answers -1, so a second -2 shows that the first failure did not close the
  // file.
  EXPECT_EQ(converter.WriteFrame(nullptr, 0, 0, 0, 0, &frame), -2) << "the file stays open";
  converter.Close();
}

// ---- stream contexts -----------------------------------------------------------------------

TEST(CalmothLiveContext, EveryBlockReachesTheHostAsDataTypeOne) {
  HostRecorder host;
  // Live use: a data callback and no progress callback, with no expected size and no conversion
  // started.
  StreamContext context(kHandle, &HostRecorder::onData, nullptr, host.user());
  const std::uint8_t block[] = {9, 8, 7};
  // Differs from the 1 a context answers without a data callback, so the 5 can only come from the
  // host.
  host.setDataResult(5);
  EXPECT_EQ(context.OnData(kHandle, block, sizeof block), 5) << "the host's answer goes back";
  // An empty block is passed on too: the host sees a second call of type 1 but no further bytes.
  EXPECT_EQ(context.OnData(kHandle, block, 0), 5);
  EXPECT_EQ(host.dataTypes(), (std::vector<int>{1, 1}));
  EXPECT_EQ(host.data(), (std::vector<std::uint8_t>{9, 8, 7}));
  EXPECT_EQ(context.receivedSize(), 0u) << "no total: the count stays 0";

  // With no callbacks at all the context still accepts the block and answers 1.
  StreamContext silent(kHandle, nullptr, nullptr, 0);
  EXPECT_EQ(silent.OnData(kHandle, block, sizeof block), 1);
}

// A recording of `videoFrames` video frames (a key frame every 25) with audio between.
std::vector<MediaFrame> recording(int videoFrames, bool startWithKey = true) {
  std::vector<MediaFrame> frames;
  for (int i = 0; i < videoFrames; ++i) {
    // Key frames at 0, 25, 50 and so on, or at 5, 30, 55 when the recording has to begin without
    // one.
    const bool key = startWithKey ? i % 25 == 0 : (i % 25 == 5);
    // Lengths run from 100 to 999 so that frames end at uneven places in the blocks: frame 0 has
    // 100 bytes, frame 1 has 137, and frame 25 has 100 + 925 % 900 = 125.
    std::vector<std::uint8_t> payload(100 + (i * 37) % 900);
    // The pattern starts at the frame's index, so neighbouring frames differ and a swapped or
    // repeated payload shows up in a comparison.
    for (std::size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<std::uint8_t>(i + k);
    frames.push_back(calmothtest::video(std::move(payload), key, static_cast<std::uint32_t>(i)));
    // One audio frame follows each odd video frame: 30 video frames make 45 frames in all, 3 make
    // 4.
    if (i % 2 == 1) frames.push_back(calmothtest::audio(static_cast<std::uint32_t>(i / 2)));
  }
  return frames;
}

// What the raw file holds for `frames`: each frame's header, then its payload.
std::vector<std::uint8_t> rawFileOf(const std::vector<MediaFrame>& frames) {
  std::vector<std::uint8_t> out;
  for (const MediaFrame& f : frames) {
    // Zeroed first, so that fields not copied below are 0. A header field that buildHeaderFor
    // starts to use has to be copied here as well.
    ParsedFrame parsed{};
    parsed.kind = f.header.kind;
    parsed.keyFlag = f.header.keyFlag;
    parsed.audioType = f.header.audioType;
    parsed.audioBits = f.header.audioBits;
    parsed.payloadLength = static_cast<std::int32_t>(f.payload.size());
    parsed.frameRate = f.header.frameRate;
    parsed.width = f.header.width;
    parsed.height = f.header.height;
    parsed.year = f.header.year;
    parsed.month = f.header.month;
    parsed.day = f.header.day;
    parsed.hour = f.header.hour;
    parsed.minute = f.header.minute;
    parsed.second = f.header.second;
    std::uint8_t header[calmoth::kMaxFrameHeaderSize];
    // The header comes from the library's own builder, so comparing with this result checks which
    // frames were written, in what order and how completely, but is no independent check of the
    // header's layout.
    const std::size_t n = calmoth::buildHeaderFor(parsed, header);
    out.insert(out.end(), header, header + n);
    out.insert(out.end(), f.payload.begin(), f.payload.end());
  }
  return out;
}

// Expects the answer 1 to each block, so it suits contexts without a data callback; a host that
// answers otherwise would fail here. Blocks go in one after another on the calling thread.
void feed(StreamContext& context, const std::vector<std::uint8_t>& stream, std::size_t blockSize) {
  for (const auto& block : calmothtest::blocks(stream, blockSize))
    EXPECT_EQ(context.OnData(kHandle, block.data(), static_cast<std::uint32_t>(block.size())), 1);
}

TEST(CalmothDownload, RawFileHoldsEveryFrameBehindItsHeaderWithProgressPerFrame) {
  REQUIRE_PARSER();
  avitest::TempDir dir;
  const std::string path = dir.file("clip.dav");
  const std::vector<MediaFrame> frames = recording(30);
  const std::vector<std::uint8_t> stream = calmothtest::encode(frames);
  HostRecorder host;
  {
    StreamContext context(kHandle, nullptr, &HostRecorder::onProgress, host.user());
    // Set before any data arrives, because it is the total that the progress calls carry.
    context.setExpectedBytes(static_cast<std::uint32_t>(stream.size()));
    context.StartConversion(path.c_str());
    EXPECT_TRUE(context.converting());
    feed(context, stream, 333);  // blocks ignore frame boundaries
    // Needed before the file is read: the last frames may still be in the converter's buffer.
    context.StopConversion();
    EXPECT_FALSE(context.converting());
  }
  EXPECT_EQ(calmothtest::readFile(path), rawFileOf(frames));

  const std::vector<Progress> progress = host.progress();
  ASSERT_EQ(progress.size(), frames.size()) << "one call per frame written";
  int last = 0;
  for (const Progress& p : progress) {
    EXPECT_EQ(p.handle, kHandle);
    EXPECT_EQ(p.total, static_cast<int>(stream.size()));
    // Not strictly greater, because one block can complete several frames, which may then report
    // the same position.
    EXPECT_GE(p.position, last);
    last = p.position;
  }
  EXPECT_EQ(last, static_cast<int>(stream.size())) << "complete when position equals total";
}

TEST(CalmothDownload, PositionNeverPassesTheTotal) {
  REQUIRE_PARSER();
  avitest::TempDir dir;
  HostRecorder host;
  const std::vector<std::uint8_t> stream = calmothtest::encode(recording(10));
  StreamContext context(kHandle, nullptr, &HostRecorder::onProgress, host.user());
  // Well below the real length: the ten video payloads alone have 2665 bytes and the five audio
  // payloads 1600, so 4265 bytes plus framing go in.
  context.setExpectedBytes(3u * 1024u);  // a file of 3 kilobytes
  context.StartConversion(dir.file("short.dav").c_str());
  feed(context, stream, 1000);
  context.StopConversion();
  const std::vector<Progress> progress = host.progress();
  ASSERT_FALSE(progress.empty());
  // The host recognises completion by position == total, so a count that ran past 3072 without
  // being capped would never match.
  EXPECT_EQ(progress.back().position, 3072);
  for (const Progress& p : progress) EXPECT_LE(p.position, 3072);
}

// Sizes come in whole kilobytes: a file ends in bytes that are no frame. When they come
// in blocks of their own, the host still sees position == total, once.
TEST(CalmothDownload, TailWithoutFramesStillCompletesOnce) {
  REQUIRE_PARSER();
  avitest::TempDir dir;
  HostRecorder host;
  const std::vector<MediaFrame> frames = recording(10);
  std::vector<std::uint8_t> stream = calmothtest::encode(frames);
  const std::size_t framed = stream.size();
  // Leaves between 1025 and 2048 bytes of padding. With 5000 framed bytes the total is (4 + 2) *
  // 1024 = 6144, which leaves 1144.
  const std::uint32_t total = static_cast<std::uint32_t>((framed / 1024 + 2) * 1024);
  stream.resize(total, 0);
  StreamContext context(kHandle, nullptr, &HostRecorder::onProgress, host.user());
  context.setExpectedBytes(total);
  context.StartConversion(dir.file("padded.dav").c_str());
  // The first feed ends exactly with the last frame, so the position must be the framed length and
  // the completing call is still to come.
  feed(context, std::vector<std::uint8_t>(stream.begin(), stream.begin() + framed), 4096);
  ASSERT_EQ(host.progress().size(), frames.size());
  EXPECT_EQ(host.progress().back().position, static_cast<int>(framed));
  // The padding is longer than 700 bytes and so takes at least two blocks. Only the one that
  // reaches the total may cause a call, hence the single extra entry below.
  feed(context, std::vector<std::uint8_t>(stream.begin() + framed, stream.end()), 700);
  feed(context, std::vector<std::uint8_t>(16, 0), 16);  // more than the total: no new call
  context.StopConversion();
  const std::vector<Progress> progress = host.progress();
  ASSERT_EQ(progress.size(), frames.size() + 1);
  EXPECT_EQ(progress.back().position, static_cast<int>(total));
  EXPECT_EQ(progress.back().total, static_cast<int>(total));
}

TEST(CalmothDownload, TargetThatCannotBeOpenedStartsNoConversion) {
  REQUIRE_PARSER();
  avitest::TempDir dir;
  HostRecorder host;
  const std::vector<std::uint8_t> stream = calmothtest::encode(recording(5));
  // The first target lies in a folder that does not exist; the second is itself a folder.
  for (const std::string& target : {dir.file("no/such/folder.dav"), dir.path().string()}) {
    SCOPED_TRACE(target);
    StreamContext context(kHandle, nullptr, &HostRecorder::onProgress, host.user());
    context.setExpectedBytes(1u << 20);
    EXPECT_FALSE(context.StartConversion(target.c_str()));
    EXPECT_FALSE(context.converting());
    // Data may still arrive after a failed start. The context must go on answering 1 without
    // reporting progress.
    feed(context, stream, 4096);
  }
  EXPECT_TRUE(host.progress().empty()) << "no progress for a file that is not written";
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "no"));
}

TEST(CalmothDownload, GarbageAndCutFramesWriteNothingAndNeverCrash) {
  REQUIRE_PARSER();
  avitest::TempDir dir;
  HostRecorder host;
  const std::string path = dir.file("garbage.dav");
  StreamContext context(kHandle, nullptr, &HostRecorder::onProgress, host.user());
  context.setExpectedBytes(1u << 20);
  context.StartConversion(path.c_str());
  // A fixed formula instead of random bytes, so a failure can be repeated.
  std::vector<std::uint8_t> garbage(50000);
  for (std::size_t i = 0; i < garbage.size(); ++i)
    garbage[i] = static_cast<std::uint8_t>(i * 131 + 7);
  feed(context, garbage, 777);
  // One key frame with 100 payload bytes, cut to half its encoded length. It follows the garbage
  // in the same context, so the parser has to cope with both in turn.
  std::vector<std::uint8_t> cut = calmothtest::encode(recording(1));
  cut.resize(cut.size() / 2);  // a frame that never completes
  feed(context, cut, 64);
  // A null block of size 0 must be accepted while a conversion runs.
  EXPECT_EQ(context.OnData(kHandle, nullptr, 0), 1);
  context.StopConversion();
  EXPECT_TRUE(host.progress().empty());
  EXPECT_TRUE(calmothtest::readFile(path).empty());
}

// ---- the stall watchdog ---------------------------------------------------------------------

class CalmothWatchdog : public ::testing::Test {
 protected:
  // A check every 20 ms and a stall after 150 ms without data. Both are set before a test creates
  // its context, so the context finds them whenever it reads them.
  void SetUp() override {
    ::setenv("QORV_CALMOTH_STALL_CHECK_MS", "20", 1);
    ::setenv("QORV_CALMOTH_STALL_AFTER_MS", "150", 1);
  }
  // The environment belongs to the whole process, so values left behind would reach the tests that
  // run later.
  void TearDown() override {
    ::unsetenv("QORV_CALMOTH_STALL_CHECK_MS");
    ::unsetenv("QORV_CALMOTH_STALL_AFTER_MS");
  }
};

TEST_F(CalmothWatchdog, ReportsEachStallOnceAndProgressResumesWithData) {
  REQUIRE_PARSER();
  avitest::TempDir dir;
  HostRecorder host;
  const std::vector<std::uint8_t> stream = calmothtest::encode(recording(4));
  StreamContext context(kHandle, nullptr, &HostRecorder::onProgress, host.user());
  context.setExpectedBytes(1u << 20);
  context.StartConversion(dir.file("stall.dav").c_str());

  // Builds a condition for waitFor: at least n reports with position -1, the mark of a stall. It
  // counts in the list it is given because countPosition() would lock the recorder's mutex a
  // second time.
  auto stalls = [](int n) {
    return [n](const std::vector<Progress>& seen) {
      int count = 0;
      for (const Progress& p : seen) count += p.position == -1;
      return count >= n;
    };
  };
  // No data at all since the start: one stall, reported by the watchdog itself.
  ASSERT_TRUE(host.waitFor(stalls(1)));
  // About 15 check intervals and twice the stall limit, enough for a watchdog that repeats itself
  // to be noticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // many checks later
  EXPECT_EQ(host.countPosition(-1), 1) << "once per stall";
  // A stall changes only the position; the total stays the expected size.
  EXPECT_EQ(host.progress().back().total, 1 << 20);

  // The whole stream goes in as one block, which also ends the stall and allows the next one to be
  // reported.
  feed(context, stream, stream.size());
  // Taken directly after the feed, before the 150 ms limit can normally pass and add another -1 at
  // the end.
  const std::vector<Progress> resumed = host.progress();
  ASSERT_GE(resumed.size(), 2u);
  EXPECT_EQ(resumed.back().position, static_cast<int>(stream.size()))
      << "the byte count was not overwritten by the stall";

  ASSERT_TRUE(host.waitFor(stalls(2))) << "a new stall after data is reported again";
  context.StopConversion();
  const int afterStop = static_cast<int>(host.progress().size());
  // Longer than the 150 ms limit plus one check, so a watchdog that survived the stop would have
  // reported by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(static_cast<int>(host.progress().size()), afterStop) << "no call after the stop";
}

TEST_F(CalmothWatchdog, StopEndsTheWatchdogWithoutWaitingForItsSleep) {
  // An hour between checks: a stop that waited for the watchdog's sleep to end would
  // take that long.
  constexpr std::chrono::hours kCheck{1};
  ::setenv("QORV_CALMOTH_STALL_CHECK_MS",
           std::to_string(std::chrono::milliseconds(kCheck).count()).c_str(), 1);
  // Shared with the stopping thread, which a failed stop leaves hanging behind the test.
  auto dir = std::make_shared<avitest::TempDir>();
  auto host = std::make_shared<HostRecorder>();
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> stopped = done->get_future();
  // Detached, because joining would hang the whole test run if the stop failed. For the same
  // reason the lambda holds its own shared pointers instead of references to the test's locals.
  std::thread([dir, host, done] {
    {
      // The inner block destroys the context before the promise is set, so the future covers the
      // destructor as well as the stop.
      StreamContext context(kHandle, nullptr, &HostRecorder::onProgress, host->user());
      EXPECT_TRUE(context.StartConversion(dir->file("idle.dav").c_str()));
      // Time for the watchdog to reach its sleep. A watchdog that is slower to start
      // makes the test show less, never fail.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      context.StopConversion();  // joins the watchdog thread
      EXPECT_FALSE(context.converting());
    }
    done->set_value();
  }).detach();
  // 60 minutes / 30 gives a limit of 2 minutes: far more than a slow machine needs, far less than
  // the hour a sleeping watchdog would take.
  ASSERT_EQ(stopped.wait_for(std::chrono::minutes(kCheck) / 30), std::future_status::ready)
      << "the stop waited for the check interval";
  EXPECT_TRUE(host->progress().empty()) << "the watchdog never came to a check";
}

TEST_F(CalmothWatchdog, DestroyingAContextThatIsStillConvertingJoinsItsWatchdog) {
  avitest::TempDir dir;
  HostRecorder host;
  // Even rounds destroy the context at once, perhaps before its thread has begun to run. Odd
  // rounds wait 10, 30, up to 190 ms, so the later ones come close to the 150 ms limit or pass it
  // and can meet the watchdog while it reports.
  for (int i = 0; i < 20; ++i) {
    auto context =
        std::make_unique<StreamContext>(kHandle, nullptr, &HostRecorder::onProgress, host.user());
    context->StartConversion(dir.file("gone.dav").c_str());
    if (i % 2) std::this_thread::sleep_for(std::chrono::milliseconds(i * 10));
    context.reset();  // no StopConversion first
  }
  // Rounds that waited past the limit may have reported a stall, so the test compares with this
  // count and not with 0.
  const int calls = static_cast<int>(host.progress().size());
  // A watchdog left running would reach its limit in this time and call the host again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(static_cast<int>(host.progress().size()), calls);
}

// ---- AVI files -----------------------------------------------------------------------------

std::string probeStreams(const std::string& path) {
  // -count_packets makes ffprobe read the whole file and so count the packets really there. 2>&1
  // mixes its error messages into the result, so they appear in the failure text. The path stands
  // in single quotes and must not contain one itself.
  return avitest::run("ffprobe -v error -count_packets -show_entries "
                      "stream=codec_type,codec_name,nb_read_packets,width,height,sample_rate "
                      "-of compact=p=0 '" +
                      path + "' 2>&1");
}

TEST(CalmothAviDownload, IndependentReaderSeesH264AndPcmFromTheFirstKeyFrameOn) {
  REQUIRE_PARSER();
  if (!avitest::haveTool("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
  const std::vector<avitest::AccessUnit> units = avitest::loadFixture(QORV_AVI_FIXTURE);
  ASSERT_GE(units.size(), 30u);
  ASSERT_TRUE(units[0].key);

  // Three frames of the second half of a GOP, with audio, before the first key frame.
  std::vector<MediaFrame> frames;
  // Video and audio frames are numbered separately, each from 0.
  std::uint32_t seq = 0, audioSeq = 0;
  for (int i = 22; i < 25; ++i) {
    // Marked as no key frame, so these pictures and the sound between them must not reach the AVI
    // file. They are left out of the two stored counts for that reason.
    frames.push_back(calmothtest::video(units[i].bytes, false, seq++));
    frames.push_back(calmothtest::audio(audioSeq++));
  }
  int storedVideo = 0, storedAudio = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    frames.push_back(calmothtest::video(units[i].bytes, units[i].key, seq++));
    ++storedVideo;
    if (i % 2 == 0) {
      // The fill byte changes from frame to frame, so the audio frames are not all alike. Every
      // second picture gets one: 30 pictures give 15.
      frames.push_back(calmothtest::audio(audioSeq++, static_cast<std::uint8_t>(i)));
      ++storedAudio;
    }
  }
  const std::vector<std::uint8_t> stream = calmothtest::encode(frames);

  avitest::TempDir dir;
  const std::string path = dir.file("sub/folder/clip.avi");  // the folder is created
  HostRecorder host;
  {
    StreamContext context(kHandle, nullptr, &HostRecorder::onProgress, host.user());
    context.setExpectedBytes(static_cast<std::uint32_t>(stream.size()));
    context.StartConversion(path.c_str());
    feed(context, stream, 1500);
    context.StopConversion();
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << "StreamReaderModule not loadable by path? "
                                             << "(the run tree's SDK/QORVSDK)";
  // The list includes the six frames fed before the first key frame, which are reported although
  // they are not stored.
  EXPECT_EQ(host.progress().size(), frames.size()) << "frames before the key frame count too";

  const std::string probe = probeStreams(path);
  // ffprobe prints the fields in its own fixed order, not in the order requested, so the text
  // expected here differs from the order in probeStreams().
  EXPECT_NE(probe.find("codec_name=h264|codec_type=video|width=160|height=120"), std::string::npos)
      << probe;
  // Exactly the pictures from the first key frame on; a larger number would mean that the early
  // ones were stored.
  EXPECT_NE(probe.find("nb_read_packets=" + std::to_string(storedVideo)), std::string::npos)
      << probe;
  EXPECT_NE(probe.find("codec_name=pcm_s16le|codec_type=audio|sample_rate=8000"), std::string::npos)
      << probe;

  // The audio chunks are the A-law blocks decoded: 320 bytes become 640.
  avitest::RiffFile riff(path);
  EXPECT_TRUE(riff.problems().empty());
  // `movi` is the list that holds the media chunks, here looked up in the first child of the root.
  const avitest::Chunk* movi = riff.root().children.at(0).find("LIST", "movi");
  ASSERT_NE(movi, nullptr);
  int audioChunks = 0;
  for (const avitest::Chunk& c : movi->children) {
    // In an AVI chunk name the digits are the stream number and `wb` means audio, so this picks
    // the sound of stream 1.
    if (c.id != avitest::fcc("01wb")) continue;
    EXPECT_EQ(c.size, 640u);
    ++audioChunks;
  }
  EXPECT_EQ(audioChunks, storedAudio);
}

// The PCM buffer shared by every AVI converter holds whatever audio frame comes, not only
// the usual 320 A-law bytes.
TEST(CalmothAviDownload, AudioFramesLongerThanUsualAreDecodedWhole) {
  REQUIRE_PARSER();
  const std::vector<avitest::AccessUnit> units = avitest::loadFixture(QORV_AVI_FIXTURE);
  ASSERT_FALSE(units.empty());
  ASSERT_TRUE(units[0].key);
  // The order matters: 4000 forces the shared buffer to grow beyond the usual length, and the
  // shorter frames after it show that nothing left over from the long one is stored with them.
  constexpr std::size_t kLengths[] = {320, 4000, 321, 1000};
  // The key frame has to come first, because audio before it would be dropped.
  std::vector<MediaFrame> frames = {calmothtest::video(units[0].bytes, true, 0)};
  for (std::size_t i = 0; i < std::size(kLengths); ++i) {
    MediaFrame a = calmothtest::audio(static_cast<std::uint32_t>(i));
    a.payload.resize(kLengths[i]);
    for (std::size_t k = 0; k < a.payload.size(); ++k)
      a.payload[k] = static_cast<std::uint8_t>(k * 7 + i);
    frames.push_back(a);
  }
  avitest::TempDir dir;
  const std::string path = dir.file("long-audio.avi");
  {
    // Runs without any host callback, which must not hinder the conversion.
    StreamContext context(kHandle, nullptr, nullptr, 0);
    context.setExpectedBytes(1u << 20);
    ASSERT_TRUE(context.StartConversion(path.c_str()));
    feed(context, calmothtest::encode(frames), 1500);
    context.StopConversion();
  }
  avitest::RiffFile riff(path);
  ASSERT_TRUE(riff.problems().empty());
  const avitest::Chunk* movi = riff.root().children.at(0).find("LIST", "movi");
  ASSERT_NE(movi, nullptr);
  std::vector<std::vector<std::uint8_t>> audio;
  for (const avitest::Chunk& c : movi->children)
    if (c.id == avitest::fcc("01wb")) audio.push_back(riff.read(c.data(), c.size));
  ASSERT_EQ(audio.size(), std::size(kLengths));
  for (std::size_t i = 0; i < audio.size(); ++i) {
    SCOPED_TRACE(kLengths[i]);
    // frames[0] is the picture, so the i-th audio chunk belongs to frames[1 + i].
    const std::vector<std::uint8_t>& alaw = frames[1 + i].payload;
    // Each A-law byte becomes one 16-bit sample: 321 bytes give 642, 4000 give 8000.
    ASSERT_EQ(audio[i].size(), 2 * alaw.size());
    std::vector<std::int16_t> pcm(alaw.size());
    // Copied instead of cast, because the byte vector is not a sample array. Reading the samples
    // this way relies on a little-endian host, as AVI stores them.
    std::memcpy(pcm.data(), audio[i].data(), audio[i].size());
    for (std::size_t k = 0; k < alaw.size(); ++k) ASSERT_EQ(pcm[k], kALawToLinear[alaw[k]]) << k;
  }
}

// The choice between AVI and raw output depends on the case of the extension: `.avi` gets an AVI
// file, `.AVI` the plain frames.
TEST(CalmothAviDownload, UpperCaseExtensionGetsTheRawFile) {
  REQUIRE_PARSER();
  avitest::TempDir dir;
  const std::vector<MediaFrame> frames = recording(3);
  const std::vector<std::uint8_t> stream = calmothtest::encode(frames);
  const std::string path = dir.file("CLIP.AVI");
  {
    StreamContext context(kHandle, nullptr, nullptr, 0);
    context.setExpectedBytes(1u << 20);
    context.StartConversion(path.c_str());
    feed(context, stream, 512);
  }  // destroyed while converting: the file is closed all the same
  EXPECT_EQ(calmothtest::readFile(path), rawFileOf(frames));
}

TEST(CalmothAviConverter, OpenedConverterRefusesWritesBeforeOpenAndAfterClose) {
  CAVIConver converter;
  const std::vector<std::uint8_t> payload(10, 0);
  // A key flag of 0 marks the key frame and 1 any other, so this is the frame that a running
  // converter could start with. Its -1 therefore comes from the missing Open.
  const ParsedFrame key = payloadFrame(1, 0, payload);
  EXPECT_EQ(converter.WriteFrame(nullptr, 0, 160, 120, 25, &key), -1);
  if (!calmoth::streamParserModule().loaded) {
    avitest::TempDir dir;
    // -2 tells a missing module apart from the -1 used for refused writes.
    EXPECT_EQ(converter.Open(dir.file("x.avi").c_str(), false), -2);
    GTEST_SKIP() << "StreamReaderModule not loadable from the current directory";
  }
  avitest::TempDir dir;
  ASSERT_EQ(converter.Open(dir.file("x.avi").c_str(), false), 0);
  const ParsedFrame other = payloadFrame(1, 1, payload);
  const ParsedFrame sound = payloadFrame(2, 0, payload);
  // The file is open by now, but until a key frame has come the converter takes neither pictures
  // nor sound.
  EXPECT_EQ(converter.WriteFrame(nullptr, 0, 160, 120, 25, &other), -1) << "before a key frame";
  EXPECT_EQ(converter.WriteFrame(nullptr, 0, 160, 120, 25, &sound), -1) << "audio too";
  EXPECT_EQ(converter.Close(), 0);
  // Even a key frame is refused after the close, so the converter does not start again by itself.
  EXPECT_EQ(converter.WriteFrame(nullptr, 0, 160, 120, 25, &key), -1);
  EXPECT_EQ(converter.Close(), 0);
}

}  // namespace
