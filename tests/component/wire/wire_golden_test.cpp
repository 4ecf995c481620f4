// The bytes every wire record is written as, pinned: a value of each record with its
// fields non-zero (and at their limits where they have one) and the bytes that carry it.
// The writer must produce exactly these bytes and the reader must read them back to the
// same value, so a change to how records are described cannot move a byte unnoticed.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "qorv_wire/messages.h"

namespace qorv::wire {
namespace {

// Comparing text instead of vectors makes a failed check print both byte strings in a form that
// can be held against the table.
std::string hexOf(std::span<const std::uint8_t> bytes) {
  std::string text;
  char two[3];
  for (const std::uint8_t b : bytes) {
    // Two digits and the terminating zero fill the three chars exactly; %02x keeps the leading
    // zero, so 7 gives 07.
    std::snprintf(two, sizeof two, "%02x", b);
    text += two;
  }
  return text;
}

std::vector<std::uint8_t> bytesOfHex(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  // Two digits make a byte, so the text 51 gives 0x51. The i + 1 bound leaves out an odd digit at
  // the end, which is why pinned texts need an even length.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

// One table row with the record type hidden behind two functions, so records of different types
// fit into one vector.
struct Pinned {
  const char* record;
  std::function<std::vector<std::uint8_t>()> write;
  std::function<bool(std::span<const std::uint8_t>)> readsBack;  // to the value written
  // Only a view is kept, so the text has to outlive the row; the string literals in the table do.
  std::string_view hex;
};

// T is deduced from the value and fixed in both closures, which hold their own copies of it. write
// encodes the value, and readsBack decodes the given bytes and compares the result with it.
template <class T>
Pinned pin(const char* record, T value, std::string_view hex) {
  return {record, [value] { return encode(value); },
          [value](std::span<const std::uint8_t> bytes) {
            const auto back = decode<T>(bytes);
            return back && *back == value;
          },
          hex};
}

// kStart is written as e8070c1f173b3a wherever it occurs below: the year 2024 is 0x07e8 with its
// low byte first, then comes one byte each for month 12, day 31, 23, 59 and 58.
const DateTime kStart{2024, 12, 31, 23, 59, 58};
const DateTime kStop{2025, 1, 2, 3, 4, 5};

const std::vector<Pinned>& pinned() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. Numbers in the rows stand low byte first, and texts follow a two-byte length: 0900
  // opens the 9 characters of "bad frame".
  static const std::vector<Pinned> cases = {
      pin("Hello", Hello{7, "brnetsdk"}, "515749520700080062726e657473646b"),
      pin("HelloAck", HelloAck{1, "calmoth", "recorder"},
          "515749520100070063616c6d6f746808007265636f72646572"),
      pin("Bye", Bye{"bad frame"}, "0900626164206672616d65"),
      pin("Credentials", Credentials{"admin", "s3cret"}, "050061646d696e0600733363726574"),
      pin("DeviceInfo",
          DeviceInfo{"nvr", "brivane", "SN1", "00:11:22:33:44:55", 0xA1B2C3D4u, 4, 2, 1, 8, 1, 64,
                     33, 0xFFFF},
          "03006e7672070062726976616e650300534e31110030303a31313a32323a33333a34343a3535d4c3b2a10400"
          "020001000800010040002100ffff"),
      pin("ChannelStream", ChannelStream{0x01020304u, 1, 0xFE}, "0403020101fe"),
      pin("StreamRef", StreamRef{0xFFFFFFFFu}, "ffffffff"),
      pin("PtzControl", PtzControl{2, PtzAction::wiper, 1, 255}, "020000001101ff"),
      pin("PtzPreset", PtzPreset{3, PresetOp::go, 0xFFFF}, "0300000003ffff"),
      pin("PtzCruise", PtzCruise{4, CruiseOp::stop, 2, 3, 0x1234}, "040000000602033412"),
      pin("PtzTrack", PtzTrack{5, TrackOp::stop}, "0500000004"),
      pin("PtzCommand", PtzCommand{6, -1, 0x7FFFFFFF, -2147483647 - 1, 9, 1},
          "06000000ffffffffffffff7f000000800900000001"),
      pin("CruiseQuery", CruiseQuery{7, 0x80000000u}, "0700000000000080"),
      pin("CruiseList", CruiseList{{{1, 5, 3}, {255, 254, 253}}}, "0200010503fffefd"),
      pin("FindQuery", FindQuery{8, 0xFF, kStart, kStop},
          "08000000ff000000e8070c1f173b3ae9070102030405"),
      pin("FileEntry",
          FileEntry{"ch01_0001.rec", 9, kStart, kStop, 0x0102030405060708ull, 6, 1, {11, 12, 13}},
          "0d00636830315f303030312e72656309000000e8070c1f173b3ae90701020304050807060504030201060000"
          "00010b0000000c0000000d"),
      pin("FindReply",
          FindReply{FindStatus::failed, {"f.rec", 1, kStart, kStop, 1u << 31, 2, 0, {1, 2, 3}}},
          "040500662e72656301000000e8070c1f173b3ae9070102030405000000800000000002000000000100000002"
          "00000003"),
      pin("FindReply searching", FindReply{FindStatus::searching, {}},
          "01000000000000b2070101000000b207010100000000000000000000000000000000000000000000000000"),
      pin("FileName", FileName{"ch02_0002.rec", {0xDEADBEEFu, 2, 0xFF}},
          "0d00636830325f303030322e726563efbeadde02000000ff"),
      pin("TimeSpanQuery", TimeSpanQuery{10, kStart, kStop},
          "0a000000e8070c1f173b3ae9070102030405"),
      pin("PlayOpened", PlayOpened{11, 123456789012ull, kStart, kStop},
          "0b000000141a99be1c000000e8070c1f173b3ae9070102030405"),
      pin("PlayControl", PlayControl{12, PlayAction::normal, -5}, "0c00000007fbffffff"),
      pin("TimeValue", TimeValue{kStop}, "e9070102030405"),
      pin("ConfigQuery", ConfigQuery{1040, 13}, "100400000d000000"),
      pin("ConfigBlock", ConfigBlock{1041, 14, {0, 1, 2, 0xFF}},
          "110400000e00000004000000000102ff"),
      pin("TalkSetting", TalkSetting{15, 1, 16, 8000}, "0f0000000100000010000000401f0000"),
      pin("IoControl", IoControl{16, -1, 2}, "10000000ffffffff02000000"),
      pin("AlarmEvent", AlarmEvent{0x4000, 3, -1, {0, 1, 256, -1}, {1, 0}, {0, 2}},
          "0040000003000000ffffffff0400000000000100000000010000ffffffff020000000100020000000002"),
      pin("DiscoveryProbe", DiscoveryProbe{"brivane"}, "51574952070062726976616e65"),
      pin("DiscoveryAnswer",
          DiscoveryAnswer{"brivane", "cam", "Camera", "SN2", "00:11:22:33:44:66", "127.0.0.1",
                          "255.0.0.0", "127.0.0.254", 31, 0xFFFF, "IPC"},
          "070062726976616e65030063616d060043616d6572610300534e32110030303a31313a32323a33333a34343a"
          "363609003132372e302e302e3109003235352e302e302e300b003132372e302e302e3235341f000000ffff03"
          "00495043"),
      pin("RelayClient", RelayClient{"client", -3, "admin"},
          "0600636c69656e74fdffffff050061646d696e"),
      pin("RelayToken", RelayToken{0x10203040u}, "40302010"),
      pin("RelayTarget", RelayTarget{17, "CM-0001", 38002}, "110000000700434d2d303030317294"),
      pin("RelayState", RelayState{RelayDeviceState::reachable}, "03"),
      pin("RelayState unreachable", RelayState{RelayDeviceState::unreachable}, "02"),
  };
  return cases;
}

TEST(WireGolden, EveryRecordIsWrittenAsItsPinnedBytesAndReadBack) {
  for (const Pinned& p : pinned()) {
    EXPECT_EQ(hexOf(p.write()), p.hex) << p.record;
    // The reader gets the pinned bytes and not the writer's output, so it is checked even when the
    // writer is wrong.
    EXPECT_TRUE(p.readsBack(bytesOfHex(p.hex))) << p.record;
  }
}

// Texts are cut at kMaxText on the way out; a longer length is refused on the way in.
TEST(WireGolden, TextsAreCutAtTheirLimitAndLongerOnesRefused) {
  const std::string longText(kMaxText + 5, 'x');
  // The text has 1029 characters and kMaxText is 1024, so the writer drops the last 5. The size is
  // 2 bytes of length plus 1024, and the length 0x0400 reads 0004 with the low byte first.
  const auto bytes = encode(Bye{longText});
  ASSERT_EQ(bytes.size(), 2 + kMaxText);
  EXPECT_EQ(hexOf(std::span(bytes).first(2)), "0004");
  EXPECT_EQ(decode<Bye>(bytes), Bye{longText.substr(0, kMaxText)});

  // The length is raised from 0x0400 to 0x0401 and one more character is added to match. All
  // announced bytes are there, so the refusal comes from the limit and not from missing data.
  auto tooLong = bytes;
  tooLong[1] = 0x04;
  tooLong[0] = 0x01;  // 1025
  tooLong.push_back('x');
  EXPECT_FALSE(decode<Bye>(tooLong).has_value());
}

// Counted lists: alarm slots are cut at 256 on the way out; more than 256 cruise points or
// alarm slots, outputs or disks are refused on the way in.
TEST(WireGolden, CountedListsKeepTheirLimits) {
  AlarmEvent many;
  many.channels.assign(300, 7);
  const auto alarm = encode(many);
  const auto back = decode<AlarmEvent>(alarm);
  ASSERT_TRUE(back);
  // 300 slots go in and 256 come back without an error: the writer cuts this list where the
  // reader's limit lies.
  EXPECT_EQ(back->channels.size(), 256u);

  CruiseList points;
  points.points.assign(257, CruisePoint{1, 2, 3});
  const auto list = encode(points);
  // The count 0101 is 257, so the writer does not cut cruise points and the refusal is up to the
  // reader.
  EXPECT_EQ(hexOf(std::span(list).first(2)), "0101");
  EXPECT_FALSE(decode<CruiseList>(list).has_value());

  AlarmEvent outputs;
  outputs.outputs.assign(257, 1);
  EXPECT_FALSE(decode<AlarmEvent>(encode(outputs)).has_value());
  AlarmEvent disks;
  disks.disks.assign(256, 1);
  // Exactly 256 entries still pass, so the limit itself is allowed.
  EXPECT_TRUE(decode<AlarmEvent>(encode(disks)).has_value());
}

}  // namespace
}  // namespace qorv::wire
