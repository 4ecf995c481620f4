// The wire codec: frames survive any split of the byte stream, every record survives a
// round trip, and broken input is refused without reading past what arrived.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "qorv_media/frame_scanner.h"
#include "qorv_media/stream_head.h"
#include "qorv_wire/codec.h"
#include "qorv_wire/messages.h"
#include "qorv_wire/ops.h"

namespace qorv::wire {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// A header with its own copy of the payload, so that decoded frames can be kept and compared after
// the decoder has taken in more bytes.
struct SampleFrame {
  FrameHeader header;
  std::vector<std::uint8_t> payload;
};

std::vector<SampleFrame> sampleFrames() {
  std::vector<SampleFrame> frames;
  frames.push_back({{FrameKind::hello, 0, 0, 0, 0}, encode(Hello{kProtocolVersion, "test"})});
  frames.push_back({{FrameKind::request, 0, static_cast<std::uint16_t>(Op::login), 7, 0},
                    encode(Credentials{"admin", "secret"})});
  frames.push_back({{FrameKind::response, 0, static_cast<std::uint16_t>(Op::login), 7, 153}, {}});
  std::vector<std::uint8_t> big(kMaxStreamBlock);
  // Neighbouring bytes differ by 7 (0, 7, 14, and after 252 comes 3), so a lost or doubled byte
  // shifts the pattern and the payload comparison fails.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  frames.push_back({{FrameKind::streamData, kFlagStreamHead, 0, 3, 0}, big});
  frames.push_back({{FrameKind::progress, 0, 0, 3, static_cast<std::uint32_t>(-1)}, {}});
  return frames;
}

std::vector<std::uint8_t> encodeAll(const std::vector<SampleFrame>& frames) {
  std::vector<std::uint8_t> out;
  for (const auto& f : frames) EXPECT_TRUE(appendFrame(out, f.header, f.payload));
  return out;
}

// Feeds `stream` in chunks of the given sizes (cycled) and returns the decoded frames.
std::vector<SampleFrame> decodeInChunks(const std::vector<std::uint8_t>& stream,
                                        const std::vector<std::size_t>& chunks) {
  FrameDecoder decoder;
  std::vector<SampleFrame> out;
  std::size_t at = 0;
  // The chunk sizes are cycled until the stream runs out, and min cuts the last one. With {3, 17,
  // 1} the stream is fed as 3, 17, 1, 3, 17 and so on.
  for (std::size_t i = 0; at < stream.size(); ++i) {
    const std::size_t n = std::min(chunks[i % chunks.size()], stream.size() - at);
    auto space = decoder.prepare(n);
    std::memcpy(space.data(), stream.data() + at, n);
    decoder.commit(n);
    at += n;
    FrameView view;
    DecodeStatus status;
    // One chunk may complete several frames, or none, so the decoder is drained before the next
    // prepare. The payload is copied out of the view at once.
    while ((status = decoder.next(view)) == DecodeStatus::frame)
      out.push_back({view.header, {view.payload.begin(), view.payload.end()}});
    EXPECT_EQ(status, DecodeStatus::needMore);
  }
  return out;
}

TEST(WireFrames, SurviveEverySplitOfTheStream) {
  const auto frames = sampleFrames();
  const auto stream = encodeAll(frames);
  // The whole stream at once, single bytes, small uneven pieces, one byte less than a header so
  // that the first header arrives in two parts, and large pieces with a single byte between them.
  const std::vector<std::vector<std::size_t>> splits = {
      {stream.size()}, {1}, {3, 17, 1}, {kFrameHeaderSize - 1}, {5000, 1, 12000}};
  for (const auto& split : splits) {
    const auto decoded = decodeInChunks(stream, split);
    ASSERT_EQ(decoded.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(decoded[i].header.kind, frames[i].header.kind);
      EXPECT_EQ(decoded[i].header.flags, frames[i].header.flags);
      EXPECT_EQ(decoded[i].header.op, frames[i].header.op);
      EXPECT_EQ(decoded[i].header.id, frames[i].header.id);
      EXPECT_EQ(decoded[i].header.value, frames[i].header.value);
      EXPECT_EQ(decoded[i].payload, frames[i].payload);
    }
  }
}

TEST(WireFrames, BrokenHeadersFailTheDecoderForGood) {
  struct Case {
    const char* name;
    std::uint32_t size;
    std::uint8_t kind;
    DecodeStatus expected;
  };
  // The size field counts the header too, so 16 is a frame without payload and 15 cannot be a
  // frame. The kind cases use 16 to get past the size check and be judged by their kind.
  const Case cases[] = {
      {"size below header", 15, 3, DecodeStatus::badSize},
      {"size zero", 0, 3, DecodeStatus::badSize},
      {"one byte over the limit", kMaxFrameSize + 1, 3, DecodeStatus::oversize},
      {"huge", 0xFFFFFFFFu, 3, DecodeStatus::oversize},
      {"kind zero", 16, 0, DecodeStatus::badKind},
      {"kind past the last", 16, kLastFrameKind + 1, DecodeStatus::badKind},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint8_t header[kFrameHeaderSize] = {};
    // The header is laid out by hand, size in bytes 0 to 3 with the low byte first and kind in
    // byte 4, because the bad values are to reach the decoder without going through appendFrame.
    media::putLe32(header, c.size);
    header[4] = c.kind;
    FrameDecoder decoder;
    auto space = decoder.prepare(sizeof header);
    std::memcpy(space.data(), header, sizeof header);
    decoder.commit(sizeof header);
    FrameView view;
    EXPECT_EQ(decoder.next(view), c.expected);
    // Good bytes after a broken frame do not revive the connection.
    std::vector<std::uint8_t> good;
    appendFrame(good, {FrameKind::bye, 0, 0, 0, 0}, {});
    space = decoder.prepare(good.size());
    std::memcpy(space.data(), good.data(), good.size());
    decoder.commit(good.size());
    // The first verdict is repeated, neither frame nor needMore: after a wrong size there is no
    // telling where the next frame starts.
    EXPECT_EQ(decoder.next(view), c.expected);
  }
}

TEST(WireFrames, SmallerLimitRefusesLargeFramesOnly) {
  std::vector<std::uint8_t> stream;
  appendFrame(stream, {FrameKind::streamData, 0, 0, 1, 0}, std::vector<std::uint8_t>(100));
  appendFrame(stream, {FrameKind::streamData, 0, 0, 1, 1}, std::vector<std::uint8_t>(200));
  // The limit covers header and payload together. A payload of 100 bytes gives header + 100 and
  // stays below header + 150, while 200 bytes gives header + 200 and is refused.
  FrameDecoder decoder(kFrameHeaderSize + 150);
  auto space = decoder.prepare(stream.size());
  std::memcpy(space.data(), stream.data(), stream.size());
  decoder.commit(stream.size());
  FrameView view;
  EXPECT_EQ(decoder.next(view), DecodeStatus::frame);
  EXPECT_EQ(view.payload.size(), 100u);
  EXPECT_EQ(decoder.next(view), DecodeStatus::oversize);
}

TEST(WireFrames, OversizePayloadIsNotEncoded) {
  std::vector<std::uint8_t> out;
  // The payload alone already has the full frame size, so the header pushes it over the limit. A
  // refused append must leave the output as it was, here empty.
  EXPECT_FALSE(appendFrame(out, {}, std::vector<std::uint8_t>(kMaxFrameSize)));
  EXPECT_TRUE(out.empty());
}

TEST(WireFrames, DatagramMustBeExactlyOneFrame) {
  std::vector<std::uint8_t> one;
  appendFrame(one, {FrameKind::discoveryProbe, 0, 0, 0, 0}, encode(DiscoveryProbe{"brivane"}));
  FrameView view;
  ASSERT_EQ(decodeDatagram(one, view), DecodeStatus::frame);
  EXPECT_EQ(decode<DiscoveryProbe>(view.payload)->family, "brivane");
  auto longer = one;
  longer.push_back(0);
  // A stream decoder would keep the extra byte as the start of the next frame, but a datagram has
  // no next frame, so leftover bytes make it bad.
  EXPECT_EQ(decodeDatagram(longer, view), DecodeStatus::badSize);
  // A frame cut by one byte is badSize and not needMore, as the rest of a datagram will not
  // follow. needMore is left for input too short to hold a header, such as the 4 bytes below.
  EXPECT_EQ(decodeDatagram(std::span(one).first(one.size() - 1), view), DecodeStatus::badSize);
  EXPECT_EQ(decodeDatagram(std::span(one).first(4), view), DecodeStatus::needMore);
}

// Each record: round trip, and every strict prefix is refused.
template <class T>
void checkRecord(const T& value) {
  const auto bytes = encode(value);
  const auto back = decode<T>(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == value);
  // Prefixes run from 0 bytes to one short of the whole. A StreamRef of 4 bytes is tried with 0,
  // 1, 2 and 3, and each must fail instead of having its missing bytes filled in.
  for (std::size_t n = 0; n < bytes.size(); ++n)
    EXPECT_FALSE(decode<T>(std::span(bytes).first(n)).has_value()) << "prefix " << n;
}

TEST(WireRecords, RoundTripAndRefuseTruncation) {
  const DateTime t1{2024, 5, 1, 10, 0, 0}, t2{2024, 5, 1, 10, 59, 59};
  checkRecord(Hello{kProtocolVersion, "brnetsdk"});
  checkRecord(HelloAck{kProtocolVersion, "brivane", "recorder"});
  checkRecord(Bye{"bad frame"});
  checkRecord(Credentials{"admin", "12345"});
  checkRecord(
      DeviceInfo{"nvr", "brivane", "SN1", "00:11:22:33:44:55", 2203, 4, 2, 1, 4, 1, 8, 33, 1});
  checkRecord(ChannelStream{33, 1});
  checkRecord(StreamRef{0xFFFFFFFFu});
  checkRecord(PtzControl{1, PtzAction::wiper, 1, 7});
  checkRecord(PtzPreset{1, PresetOp::go, 255});
  checkRecord(PtzCruise{1, CruiseOp::setSpeed, 2, 3, 40});
  checkRecord(PtzTrack{1, TrackOp::stop});
  checkRecord(CruiseQuery{1, 32});
  checkRecord(CruiseList{{{1, 5, 3}, {2, 10, 4}}});
  checkRecord(FindQuery{2, 255, t1, t2});
  checkRecord(FindReply{FindStatus::found, {"ch01_0001.rec", 1, t1, t2, 1u << 31, 6, 1}});
  checkRecord(FileName{"ch01_0001.rec"});
  checkRecord(TimeSpanQuery{3, t1, t2});
  checkRecord(PlayOpened{4, 123456789012ull, t1, t2});
  checkRecord(PlayControl{4, PlayAction::setPosition, -5});
  checkRecord(TimeValue{t2});
  checkRecord(ConfigQuery{41, 0});
  checkRecord(ConfigBlock{41, 0, bytesOf("settings")});
  checkRecord(IoControl{7, -1, 2});
  checkRecord(AlarmEvent{0x4000, 3, 1, {0, 1, 256, -1}, {1, 0}, {0}});
  checkRecord(DiscoveryProbe{"brivane"});
  checkRecord(DiscoveryAnswer{"brivane", "cam", "Camera", "SN2", "00:11:22:33:44:66", "127.0.0.1",
                              "255.0.0.0", "127.0.0.1", 31, 38001});
}

TEST(WireRecords, OutOfRangeEnumsAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool (*decodes)(std::span<const std::uint8_t>);
  };
  // Each case encodes a good record and then spoils one byte. In the PTZ, play and live records a
  // 4-byte number comes first, so the enum sits at byte 4; the find status and the hello magic
  // start at byte 0.
  auto ptz = encode(PtzControl{1, PtzAction::tiltUp, 0, 1});
  ptz[4] = kPtzActionLast + 1;
  auto play = encode(PlayControl{1, PlayAction::start, 0});
  play[4] = 0;
  auto find = encode(FindReply{});
  find[0] = 9;
  auto hello = encode(Hello{});
  hello[0] ^= 1;
  auto live = encode(ChannelStream{1, 0});
  live[4] = 2;
  const Case cases[] = {
      {"ptz action", ptz, [](auto b) { return decode<PtzControl>(b).has_value(); }},
      {"play action", play, [](auto b) { return decode<PlayControl>(b).has_value(); }},
      {"find status", find, [](auto b) { return decode<FindReply>(b).has_value(); }},
      {"hello magic", hello, [](auto b) { return decode<Hello>(b).has_value(); }},
      {"stream type", live, [](auto b) { return decode<ChannelStream>(b).has_value(); }},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.decodes(c.bytes)) << c.name;
}

TEST(WireRecords, OpNamesAreUniqueAndRoundTrip) {
  for (std::uint16_t code = 0; code < 100; ++code) {
    const auto op = static_cast<Op>(code);
    const auto name = opName(op);
    if (name == "unknown") continue;
    // If two ops shared a name, opFromName could give back only one of them and the other would
    // fail here.
    EXPECT_EQ(opFromName(name), op) << name;
  }
  EXPECT_FALSE(opFromName("no.such.op").has_value());
}

// The rows as code that learns the op from a frame sees them: found by number and by
// name, their request and answer records decoded through the row, a cut one refused.
TEST(WireOps, EveryRowIsFoundByNumberAndNameAndDecodesItsRecords) {
  // apply unpacks the table into a parameter pack, and the fold at the end runs check on each row
  // in turn. The op is a compile-time constant of the row's type, which lets it be a template
  // argument.
  std::apply(
      [](const auto&... decl) {
        const auto check = [](const auto& d) {
          using Decl = std::remove_cvref_t<decltype(d)>;
          SCOPED_TRACE(std::string(d.name));
          const OpRow* row = findOp(static_cast<std::uint16_t>(Decl::op));
          ASSERT_NE(row, nullptr);
          EXPECT_EQ(row->name, d.name);
          EXPECT_EQ(opName(Decl::op), d.name);
          EXPECT_EQ(opFromName(d.name), Decl::op);
          const auto request = encodeRequest<Decl::op>({});
          const auto response = encodeResponse<Decl::op>({});
          EXPECT_TRUE(row->requestValid(request));
          EXPECT_TRUE(row->responseValid(response));
          // An op without a record encodes to no bytes; it has no shorter form to try, and size()
          // - 1 would wrap around.
          if (!request.empty()) {
            EXPECT_FALSE(row->requestValid(std::span(request).first(request.size() - 1)));
          }
          if (!response.empty()) {
            EXPECT_FALSE(row->responseValid(std::span(response).first(response.size() - 1)));
          }
        };
        (check(decl), ...);
      },
      kOpTable);
  EXPECT_EQ(findOp(Op::none), nullptr);
  EXPECT_EQ(findOp(std::uint16_t{99}), nullptr);
}

TEST(WireTime, CivilSecondsRoundTrip) {
  // Dates where calendar sums easily go wrong: the epoch, 29 February in a year divisible by 400,
  // the last day of a leap year, the second at which a signed 32-bit count overflows, and 1 March
  // 2100, whose February has only 28 days.
  const DateTime cases[] = {{1970, 1, 1, 0, 0, 0},
                            {2000, 2, 29, 23, 59, 59},
                            {2024, 12, 31, 12, 0, 0},
                            {2038, 1, 19, 3, 14, 8},
                            {2100, 3, 1, 0, 0, 1}};
  for (const auto& t : cases) {
    EXPECT_EQ(fromCivilSeconds(toCivilSeconds(t)), t) << formatDateTime(t);
  }
  // 2024 is a leap year, so 28 February to 1 March crosses the 29th and spans two days, 172800
  // seconds.
  EXPECT_EQ(toCivilSeconds({2024, 3, 1, 0, 0, 0}) - toCivilSeconds({2024, 2, 28, 0, 0, 0}),
            2 * 86400);
}

TEST(WireStreamHead, RoundTripAndChecksum) {
  media::StreamHead head;
  head.kind = media::StreamKind::recording;
  head.frameRate = 25;
  head.width = 640;
  head.height = 360;
  head.channel = 33;
  head.start = {2024, 5, 1, 10, 0, 0};
  std::uint8_t bytes[media::kStreamHeadSize];
  media::encodeStreamHead(head, bytes);
  auto back = media::decodeStreamHead(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 640);
  EXPECT_EQ(back->channel, 33u);
  EXPECT_EQ(back->start, head.start);
  // A stream head is never mistaken for a media frame.
  EXPECT_FALSE(media::decodeMediaHeader(bytes).has_value());
  // One flipped bit is enough to have the head refused, though its length is still right.
  bytes[12] ^= 0x40;
  EXPECT_FALSE(media::decodeStreamHead(bytes).has_value());
}

TEST(WireMediaScanner, FindsFramesAcrossBlocksAndSkipsOtherBytes) {
  std::vector<std::uint8_t> stream(media::kStreamHeadSize, 0xAB);  // not a frame
  for (std::uint32_t seq = 0; seq < 20; ++seq) {
    media::MediaFrameHeader h;
    h.kind = seq % 3 ? media::kMediaAudio : media::kMediaVideo;
    // Sizes grow from 100 to 803 bytes (19 * 37 = 703 more), so each payload size identifies its
    // frame.
    h.payloadSize = 100 + seq * 37;
    h.sequence = seq;
    std::uint8_t header[media::kMediaHeaderSize];
    media::encodeMediaHeader(h, header);
    stream.insert(stream.end(), header, header + media::kMediaHeaderSize);
    stream.insert(stream.end(), h.payloadSize, static_cast<std::uint8_t>(seq));
  }
  std::mt19937 rng(7);
  media::MediaScanner scanner;
  std::uint32_t expected = 0;
  for (std::size_t at = 0; at < stream.size();) {
    // Chunks of 1 to 700 bytes from a fixed seed cut the stream at changing places, yet a failing
    // run can be repeated.
    const std::size_t n = std::min<std::size_t>(1 + rng() % 700, stream.size() - at);
    scanner.feed(std::span(stream).subspan(at, n));
    at += n;
    while (auto frame = scanner.next()) {
      EXPECT_EQ(frame->header.sequence, expected);
      EXPECT_EQ(frame->payload.size(), 100 + expected * 37);
      ++expected;
    }
  }
  EXPECT_EQ(expected, 20u);
  // Just the filler in front is counted as skipped, which shows that no byte of a real frame was
  // passed over.
  EXPECT_EQ(scanner.skipped(), media::kStreamHeadSize);
}

}  // namespace
}  // namespace qorv::wire
