// The stream parser against streams framed as the devices frame them: cut anywhere,
// with garbage between frames, with lengths no reader may trust.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "StreamReaderModule.h"
#include "qorv_media/media_frame.h"
#include "qorv_win32_ext.h"
#include "stream_parser.h"
#include "tests/support/media_frames.h"

namespace {

using qorv::media::MediaFrameHeader;
using qorv::streamreader::InputResult;
using qorv::streamreader::StreamParser;

struct TestFrame {
  MediaFrameHeader header;
  std::vector<std::uint8_t> payload;
};

MediaFrameHeader videoHeader(std::uint32_t seq, bool key) {
  MediaFrameHeader h;
  h.kind = qorv::media::kMediaVideo;
  h.keyFlag = key ? qorv::media::kVideoKeyFrame : qorv::media::kVideoOtherFrame;
  h.frameRate = 25;
  h.sequence = seq;
  h.year = 2020;
  h.month = 5;
  h.day = 6;
  h.hour = 7;
  h.minute = 8;
  h.second = static_cast<std::uint8_t>(9 + seq % 50);
  h.width = 704;
  h.height = 576;
  return h;
}

MediaFrameHeader audioHeader(std::uint32_t seq) {
  MediaFrameHeader h;
  h.kind = qorv::media::kMediaAudio;
  h.audioType = 1;
  h.sequence = seq;
  h.year = 2031;
  h.month = 12;
  h.day = 31;
  h.hour = 23;
  h.minute = 59;
  h.second = 58;
  h.audioBits = 16;
  h.audioChannels = 1;
  h.audioRate = 8000;
  return h;
}

void append(std::vector<std::uint8_t>& out, const TestFrame& f) {
  qorv::test::appendMediaFrame(out, f.header, f.payload);
}

// A mixed recording: a key frame every 25 video frames, audio between, payload sizes
// from empty to `maxPayload`, contents random so a misplaced byte shows.
std::vector<TestFrame> recording(int frames, std::size_t maxPayload, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<TestFrame> out;
  std::uint32_t video = 0, audio = 0;
  for (int i = 0; i < frames; ++i) {
    TestFrame f;
    if (i % 3 == 2) {
      f.header = audioHeader(audio++);
      f.payload.resize(320);
    } else {
      f.header = videoHeader(video, video % 25 == 0);
      ++video;
      f.payload.resize(i == 1 ? 0 : rng() % (maxPayload + 1));
    }
    for (auto& b : f.payload) b = static_cast<std::uint8_t>(rng());
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<std::uint8_t> encode(const std::vector<TestFrame>& frames) {
  std::vector<std::uint8_t> out;
  for (const auto& f : frames) append(out, f);
  return out;
}

void expectFrame(const ParsedFrame& got, const TestFrame& want) {
  const MediaFrameHeader& h = want.header;
  EXPECT_EQ(got.sequence, h.sequence);
  EXPECT_EQ(got.kind, h.kind);
  EXPECT_EQ(got.keyFlag, h.keyFlag);
  EXPECT_EQ(got.audioType, h.audioType);
  EXPECT_EQ(got.year, h.year);
  EXPECT_EQ(got.month, h.month);
  EXPECT_EQ(got.day, h.day);
  EXPECT_EQ(got.hour, h.hour);
  EXPECT_EQ(got.minute, h.minute);
  EXPECT_EQ(got.second, h.second);
  EXPECT_EQ(got.frameRate, h.frameRate);
  EXPECT_EQ(got.width, h.width);
  EXPECT_EQ(got.height, h.height);
  EXPECT_EQ(got.audioBits, h.audioBits);
  EXPECT_EQ(got.audioChannels, h.audioChannels);
  EXPECT_EQ(got.audioRate, static_cast<std::int32_t>(h.audioRate));
  ASSERT_EQ(got.payloadLength, static_cast<std::int32_t>(want.payload.size()));
  EXPECT_EQ(got.frameLength, qorv::media::kMediaHeaderSize + want.payload.size());
  EXPECT_TRUE(want.payload.empty() ||
              std::memcmp(got.payload, want.payload.data(), want.payload.size()) == 0)
      << "payload of frame " << h.sequence;
}

// Feeds `stream` through the exports in blocks of 1..maxBlock bytes, draining after
// each block as Calmoth does, and checks every frame against `want` in order.
void feedAndCheck(const std::vector<std::uint8_t>& stream, const std::vector<TestFrame>& want,
                  std::size_t maxBlock, std::uint32_t seed) {
  STREAM_PARSER_HANDLE parser = STREAM_PARSER_Create(0, 0);
  ASSERT_NE(parser, nullptr);
  std::mt19937 rng(seed);
  std::size_t at = 0, seen = 0;
  while (at < stream.size()) {
    std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + rng() % maxBlock);
    ASSERT_EQ(STREAM_PARSER_InputData(parser, stream.data() + at, static_cast<DWORD>(n)), 0);
    at += n;
    while (ParsedFrame* f = STREAM_PARSER_GetNextFrame(parser)) {
      ASSERT_LT(seen, want.size());
      expectFrame(*f, want[seen++]);
    }
  }
  EXPECT_EQ(seen, want.size());
  STREAM_PARSER_Destroy(parser);
}

TEST(StreamParser, FieldsAsEncoded) {
  std::vector<TestFrame> frames = {
      {videoHeader(0, true), std::vector<std::uint8_t>(1000, 0x65)},
      {videoHeader(1, false), std::vector<std::uint8_t>(17, 0x41)},
      {audioHeader(0), std::vector<std::uint8_t>(320, 0xD5)},
  };
  frames[2].header.audioChannels = 2;
  frames[2].header.audioRate = 16000;
  std::vector<std::uint8_t> stream = encode(frames);
  feedAndCheck(stream, frames, stream.size(), 1);
}

struct BlockCase {
  std::size_t maxBlock;
  std::size_t maxPayload;
  std::uint32_t seed;
};

class StreamParserBlocks : public ::testing::TestWithParam<BlockCase> {};

TEST_P(StreamParserBlocks, AnyCutGivesTheSameFrames) {
  const BlockCase c = GetParam();
  std::vector<TestFrame> frames = recording(150, c.maxPayload, c.seed);
  feedAndCheck(encode(frames), frames, c.maxBlock, c.seed + 100);
}

INSTANTIATE_TEST_SUITE_P(Cuts, StreamParserBlocks,
                         ::testing::Values(BlockCase{1, 3000, 1}, BlockCase{7, 3000, 2},
                                           BlockCase{41, 20000, 3}, BlockCase{4096, 60000, 4},
                                           BlockCase{1 << 20, 300000, 5}),
                         [](const ::testing::TestParamInfo<BlockCase>& info) {
                           return "block" + std::to_string(info.param.maxBlock) + "_payload" +
                                  std::to_string(info.param.maxPayload);
                         });

// Garbage of every kind that looks partly like a header: none of it yields a frame,
// none of it costs a frame, and every byte of it is counted as skipped.
TEST(StreamParser, GarbageBetweenFramesIsSkipped) {
  std::vector<TestFrame> frames = recording(12, 5000, 7);
  std::vector<std::vector<std::uint8_t>> garbage;
  std::mt19937 rng(11);
  auto randomBytes = [&](std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
  };
  garbage.push_back(randomBytes(1));
  garbage.push_back({'Q', 'M', 'F'});
  garbage.push_back({'Q', 'Q', 'M', 'F', 'R', 0, 0});
  {  // a header whose checksum is wrong
    std::vector<std::uint8_t> v;
    append(v, frames[0]);
    v[36] ^= 1;
    v.resize(qorv::media::kMediaHeaderSize + 10);
    garbage.push_back(v);
  }
  {  // a header, checksum right, announcing more than any frame may carry
    MediaFrameHeader h = videoHeader(99, true);
    h.payloadSize = qorv::media::kMediaMaxPayload + 1;
    std::vector<std::uint8_t> v(qorv::media::kMediaHeaderSize);
    qorv::media::encodeMediaHeader(h, v.data());
    garbage.push_back(v);
  }
  garbage.push_back(randomBytes(5000));

  std::vector<std::uint8_t> stream;
  std::size_t garbageBytes = 0;
  std::vector<TestFrame> expected;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& g = garbage[i % garbage.size()];
    stream.insert(stream.end(), g.begin(), g.end());
    garbageBytes += g.size();
    append(stream, frames[i]);
  }
  for (std::size_t maxBlock : {std::size_t{1}, std::size_t{13}, stream.size()}) {
    SCOPED_TRACE(maxBlock);
    StreamParser parser;
    std::mt19937 cut(static_cast<std::uint32_t>(maxBlock));
    std::size_t at = 0, seen = 0;
    while (at < stream.size()) {
      std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + cut() % maxBlock);
      ASSERT_EQ(parser.input(stream.data() + at, n), InputResult::Accepted);
      at += n;
      while (ParsedFrame* f = parser.next()) {
        ASSERT_LT(seen, frames.size());
        expectFrame(*f, frames[seen++]);
      }
    }
    EXPECT_EQ(seen, frames.size());
    EXPECT_EQ(parser.skippedBytes(), garbageBytes);
    EXPECT_LT(parser.capacity(), std::size_t{1} << 20);
  }
}

// An announced length beyond the limit is never reserved for; the largest allowed one is
// parsed; the buffer stops at its bound and refuses instead of growing.
TEST(StreamParser, LengthsAndBufferAreBounded) {
  StreamParser parser;
  MediaFrameHeader huge = videoHeader(0, true);
  huge.payloadSize = 0xFFFFFFF0u;
  std::vector<std::uint8_t> stream(qorv::media::kMediaHeaderSize);
  qorv::media::encodeMediaHeader(huge, stream.data());
  TestFrame small{videoHeader(1, true), std::vector<std::uint8_t>(100, 7)};
  append(stream, small);
  ASSERT_EQ(parser.input(stream.data(), stream.size()), InputResult::Accepted);
  ParsedFrame* f = parser.next();
  ASSERT_NE(f, nullptr);
  expectFrame(*f, small);
  EXPECT_LT(parser.capacity(), std::size_t{1} << 20);

  TestFrame largest{videoHeader(2, true),
                    std::vector<std::uint8_t>(qorv::media::kMediaMaxPayload, 3)};
  std::vector<std::uint8_t> big;
  append(big, largest);
  ASSERT_EQ(parser.input(big.data(), big.size()), InputResult::Accepted);
  f = parser.next();
  ASSERT_NE(f, nullptr);
  expectFrame(*f, largest);

  // Never drained: blocks are taken until the bound, then refused, and taken again once
  // frames were consumed.
  int accepted = 0;
  for (int i = 0; i < 64 && parser.input(big.data(), big.size()) == InputResult::Accepted; ++i)
    ++accepted;
  EXPECT_EQ(accepted, static_cast<int>(STREAM_PARSER_MAX_BUFFERED / big.size()));
  EXPECT_LE(parser.capacity(), STREAM_PARSER_MAX_BUFFERED);
  EXPECT_EQ(parser.input(big.data(), big.size()), InputResult::Full);
  ASSERT_NE(parser.next(), nullptr);
  EXPECT_EQ(parser.input(big.data(), big.size()), InputResult::Accepted);
  EXPECT_LE(parser.capacity(), STREAM_PARSER_MAX_BUFFERED);
}

TEST(StreamParser, KeyFrameResetAndStreamType) {
  EXPECT_EQ(STREAM_PARSER_Create(5, 0), nullptr);
  EXPECT_EQ(STREAM_PARSER_Create(0, 1), nullptr);
  EXPECT_EQ(STREAM_PARSER_InputData(nullptr, nullptr, 0), STREAM_PARSER_E_PARAM);
  EXPECT_EQ(STREAM_PARSER_GetNextFrame(nullptr), nullptr);
  EXPECT_EQ(STREAM_PARSER_GetStreamType(nullptr), -1);

  STREAM_PARSER_HANDLE parser = STREAM_PARSER_Create(STREAM_PARSER_TYPE_MEDIA_FRAME, 0);
  ASSERT_NE(parser, nullptr);
  EXPECT_EQ(STREAM_PARSER_InputData(parser, nullptr, 5), STREAM_PARSER_E_PARAM);
  std::vector<TestFrame> frames = {{videoHeader(0, false), {1, 2}},
                                   {audioHeader(0), {3}},
                                   {videoHeader(1, true), {4, 5, 6}},
                                   {videoHeader(2, false), {7}}};
  std::vector<std::uint8_t> stream = encode(frames);
  EXPECT_EQ(STREAM_PARSER_GetStreamType(parser), STREAM_PARSER_TYPE_UNKNOWN);
  ASSERT_EQ(STREAM_PARSER_InputData(parser, stream.data(), static_cast<DWORD>(stream.size())), 0);
  ParsedFrame* f = STREAM_PARSER_GetNextKeyFrame(parser);
  ASSERT_NE(f, nullptr);
  expectFrame(*f, frames[2]);
  EXPECT_EQ(STREAM_PARSER_GetStreamType(parser), STREAM_PARSER_TYPE_MEDIA_FRAME);

  // A partial frame is dropped by Reset; the stream starts over at the next block.
  ASSERT_EQ(STREAM_PARSER_InputData(parser, stream.data(), 30), 0);
  EXPECT_EQ(STREAM_PARSER_Reset(parser), 0);
  EXPECT_EQ(STREAM_PARSER_GetStreamType(parser), STREAM_PARSER_TYPE_UNKNOWN);
  ASSERT_EQ(STREAM_PARSER_InputData(parser, stream.data(), static_cast<DWORD>(stream.size())), 0);
  for (const auto& want : frames) {
    f = STREAM_PARSER_GetNextFrame(parser);
    ASSERT_NE(f, nullptr);
    expectFrame(*f, want);
  }
  EXPECT_EQ(STREAM_PARSER_GetNextFrame(parser), nullptr);
  STREAM_PARSER_Destroy(parser);
}

// Loaded the way Calmoth loads it: from the SDK folder, entry points by ordinal and name.
TEST(StreamParser, LibraryExportsOrdinalsAndNames) {
  HMODULE lib =
      LoadLibraryExW(u"SDK/QORVSDK/StreamReaderModule.dll", nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(lib, nullptr) << "run from the run tree";
  struct Entry {
    int ordinal;
    const char* name;
  };
  constexpr Entry kEntries[] = {
      {1, "STREAM_PARSER_Destroy"},         {2, "STREAM_PARSER_InputData"},
      {3, "STREAM_PARSER_Reset"},           {4, "STREAM_PARSER_GetNextFrame"},
      {5, "STREAM_PARSER_GetNextKeyFrame"}, {6, "STREAM_PARSER_GetStreamType"},
      {7, "STREAM_PARSER_Create"},
  };
  for (const Entry& e : kEntries) {
    FARPROC byName = GetProcAddress(lib, e.name);
    ASSERT_NE(byName, nullptr) << e.name;
    EXPECT_EQ(GetProcAddress(lib, MAKEINTRESOURCEA(e.ordinal)), byName) << e.name;
  }
  auto create =
      reinterpret_cast<PFN_STREAM_PARSER_Create>(GetProcAddress(lib, MAKEINTRESOURCEA(7)));
  auto input =
      reinterpret_cast<PFN_STREAM_PARSER_InputData>(GetProcAddress(lib, MAKEINTRESOURCEA(2)));
  auto next =
      reinterpret_cast<PFN_STREAM_PARSER_GetNextFrame>(GetProcAddress(lib, MAKEINTRESOURCEA(4)));
  auto destroy =
      reinterpret_cast<PFN_STREAM_PARSER_Destroy>(GetProcAddress(lib, MAKEINTRESOURCEA(1)));
  STREAM_PARSER_HANDLE parser = create(0, 0);
  ASSERT_NE(parser, nullptr);
  TestFrame frame{videoHeader(0, true), {9, 9, 9}};
  std::vector<std::uint8_t> stream;
  append(stream, frame);
  ASSERT_EQ(input(parser, stream.data(), static_cast<DWORD>(stream.size())), 0);
  ParsedFrame* f = next(parser);
  ASSERT_NE(f, nullptr);
  expectFrame(*f, frame);
  destroy(parser);
  FreeLibrary(lib);
}

}  // namespace
