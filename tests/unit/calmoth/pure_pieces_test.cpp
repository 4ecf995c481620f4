// The pieces of Calmoth that need no device: A-law expansion, the raw file's frame
// headers, the translation tables, the file-entry translation and the command 1 texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "alaw.h"
#include "calmoth_tables.h"
#include "config_text.h"
#include "file_entry.h"
#include "frame_headers.h"

namespace {

using qorv::PtzParam;

// ---- A-law ---------------------------------------------------------------------------------

// The G.711 expansion written from its definition: undo the even-bit inversion, then
// magnitude (2m + 1) << 3 in segment 0 and (2m + 33) << (e + 2) above, sign bit 1 positive.
int g711Expand(std::uint8_t code) {
  // G.711 sends A-law with every other bit flipped, so the sign, segment and step bits mean
  // nothing until this XOR is done.
  const int v = code ^ 0x55;
  const int e = (v >> 4) & 7;
  const int m = v & 15;
  // Segment 0 has no implied leading bit, hence its own formula. The largest value, e = 7 and m =
  // 15, is 63 << 9 = 32256, which still fits a 16-bit sample.
  const int magnitude = e == 0 ? (2 * m + 1) << 3 : (2 * m + 33) << (e + 2);
  return (v & 0x80) ? magnitude : -magnitude;
}

// Worked by hand: 0x55 becomes 0, so e = 0, m = 0 and the sign bit is clear, giving -8. 0x00
// becomes 0x55, so e = 5, m = 5 and the result is -(43 << 7) = -5504. Setting the top bit of
// either code changes only the sign.
TEST(CalmothALaw, TableExamplesOfG711) {
  const std::uint8_t in[] = {0x55, 0xD5, 0x00, 0x80};
  std::int16_t out[4] = {};
  std::int32_t bytes = -1;
  EXPECT_EQ(DecodeALaw(in, out, 4, &bytes), 1);
  // The count comes back in bytes, not samples: four samples of two bytes.
  EXPECT_EQ(bytes, 8);
  EXPECT_EQ(out[0], -8);
  EXPECT_EQ(out[1], 8);
  EXPECT_EQ(out[2], -5504);
  EXPECT_EQ(out[3], 5504);
}

TEST(CalmothALaw, EveryCodeMatchesTheExpansionFormula) {
  std::vector<std::uint8_t> in(256);
  for (int i = 0; i < 256; ++i) in[i] = static_cast<std::uint8_t>(i);
  // Every expanded value is a multiple of 8 and 0x7777 is odd, so a slot the decoder left
  // unwritten cannot pass for a result.
  std::vector<std::int16_t> out(256, 0x7777);
  std::int32_t bytes = 0;
  DecodeALaw(in.data(), out.data(), 256, &bytes);
  EXPECT_EQ(bytes, 512);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(out[i], g711Expand(static_cast<std::uint8_t>(i))) << i;
}

// ---- frame headers ---------------------------------------------------------------------------

ParsedFrame frameOf(int kind, int keyFlag, int payloadLength) {
  // Zeroing leaves the audio fields at 0; a test that wants an audio frame sets them itself.
  ParsedFrame f{};
  f.kind = kind;
  f.keyFlag = keyFlag;
  f.payloadLength = payloadLength;
  f.frameRate = 25;
  f.width = 704;
  f.height = 576;
  f.year = 2020;
  f.month = 5;
  f.day = 6;
  f.hour = 7;
  f.minute = 8;
  f.second = 9;
  return f;
}

// Returns just the bytes the builder claims to have written. A builder result of 0 gives an empty
// vector, which is how the tests recognise a frame without a header. The 0xEE fill makes a claimed
// but unwritten byte show up in the comparison.
std::vector<std::uint8_t> headerOf(const ParsedFrame& f) {
  std::uint8_t out[calmoth::kMaxFrameHeaderSize];
  std::memset(out, 0xEE, sizeof out);
  return {out, out + calmoth::buildHeaderFor(f, out)};
}

TEST(CalmothFrameHeaders, KeyFrameGoldenBytes) {
  // 0x19 is the frame rate 25; 0x58 and 0x48 are 704 / 8 and 576 / 8. The next four bytes are the
  // packed time, little-endian: 20 << 26 | 5 << 22 | 6 << 17 | 7 << 12 | 8 << 6 | 9 = 0x514C7209,
  // the year counted from 2000. The last four are the length, 1000 = 0x3E8.
  const std::vector<std::uint8_t> want = {0x00, 0x00, 0x01, 0xFD, 0x02, 0x19, 0x58, 0x48,
                                          0x09, 0x72, 0x4C, 0x51, 0xE8, 0x03, 0x00, 0x00};
  EXPECT_EQ(headerOf(frameOf(1, 0, 1000)), want);
}

TEST(CalmothFrameHeaders, OtherVideoAndAudio) {
  // Key flag 0 marks the key frame and 1 any other video frame, which gets a short header of
  // marker and 32-bit length, without size or time.
  EXPECT_EQ(headerOf(frameOf(1, 1, 0x12345)),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x01, 0xFC, 0x45, 0x23, 0x01, 0x00}));
  ParsedFrame audio = frameOf(2, 0, 0x10140);  // the length keeps its low 16 bits
  audio.audioType = 1;
  audio.audioBits = 0x110;  // and the bits their low 8
  EXPECT_EQ(headerOf(audio),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x01, 0xF0, 0x01, 0x10, 0x40, 0x01}));
}

TEST(CalmothFrameHeaders, FramesThatAreNotStoredGetNoHeader) {
  EXPECT_TRUE(headerOf(frameOf(1, 2, 10)).empty());  // unknown key flag
  EXPECT_TRUE(headerOf(frameOf(3, 0, 10)).empty());  // unknown kind
  EXPECT_TRUE(headerOf(frameOf(0, 0, 10)).empty());
}

// The fields are shifted and combined as they are, so an out-of-range one changes its neighbours.
// Second 64 is 1 << 6, the lowest minute bit, so minute 8 would read back as 9.
TEST(CalmothFrameHeaders, TimeFieldsAreNotMasked) {
  ParsedFrame f = frameOf(1, 0, 0);
  f.year = 1999;  // -1 << 26 fills the top bits
  f.second = 64;  // spills into the minute
  EXPECT_EQ(calmoth::frameTime(f),
            0xFC000000u | (5u << 22) | (6u << 17) | (7u << 12) | (8u << 6) | 64u);
}

// ---- translation tables ----------------------------------------------------------------------

TEST(CalmothTables, DeviceClassFromTypeCode) {
  // The codes do not form a range: 25 lies between codes of class 6 but gets class 1, the same as
  // codes the table does not know.
  const std::pair<int, int> cases[] = {{3, 6},  {21, 6}, {22, 6}, {23, 6}, {24, 6},
                                       {26, 6}, {25, 1}, {27, 1}, {20, 2}, {28, 5},
                                       {31, 4}, {0, 1},  {32, 1}, {255, 1}};
  for (auto [type, cls] : cases) EXPECT_EQ(calmoth::deviceClassFromType(type), cls) << type;
}

TEST(CalmothTables, LoginErrors) {
  // Codes without an entry, such as 7, 12 and -4, pass through unchanged, while 8 is turned into
  // 0.
  const std::pair<int, int> cases[] = {{1, -11301}, {2, -11302}, {3, -10005}, {4, -11305},
                                       {5, -11303}, {6, -11304}, {7, 7},      {8, 0},
                                       {9, -11307}, {12, 12},    {0, 0},      {-4, -4}};
  for (auto [sdk, host] : cases) EXPECT_EQ(calmoth::translateLoginError(sdk), host) << sdk;
}

TEST(CalmothTables, AlarmCommands) {
  // The host's codes do not follow the command order: 0x2103 gives 3 and 0x2104 gives 2, so
  // subtracting a base would not do.
  const std::pair<int, int> passed[] = {{0x2101, 0}, {0x2102, 1}, {0x2103, 3},
                                        {0x2104, 2}, {0x2106, 4}, {0x2107, 5}};
  for (auto [command, code] : passed) EXPECT_EQ(calmoth::alarmCodeFor(command), code) << command;
  // 0x2105 is a gap inside the run, and 0x2100 and 0x2108 are its outer neighbours. No value,
  // rather than 0, has to say "not passed on", because 0 is a real alarm code.
  for (int command : {0x2105, 0x2100, 0x2108, 8472, 0}) {
    EXPECT_FALSE(calmoth::alarmCodeFor(command).has_value()) << command;
  }
}

TEST(CalmothTables, LiveStreamKindsAndKeyFrameSelector) {
  struct Case {
    int type, channel;
    std::uint32_t kind;
    int sentChannel;
  };
  // Types 0 to 4 are mapped and keep their channel. The others go out as their own number with the
  // channel lowered by one, so types 4 and 5 both ask for kind 5 but differ in channel, and -1
  // wraps to 0xFFFFFFFF.
  const Case cases[] = {{0, 3, 0, 3}, {1, 3, 2, 3}, {2, 3, 3, 3},  {3, 3, 4, 3},
                        {4, 3, 5, 3}, {5, 3, 5, 2}, {9, 0, 9, -1}, {-1, 4, 0xFFFFFFFFu, 3}};
  for (const Case& c : cases) {
    const calmoth::LiveStream s = calmoth::liveStreamFor(c.type, c.channel);
    EXPECT_EQ(s.kind, c.kind) << c.type;
    EXPECT_EQ(s.channel, c.sentChannel) << c.type;
  }
  for (int t : {0, 1}) EXPECT_EQ(calmoth::keyFrameSelector(t), 0u) << t;
  for (int t : {2, 3, 4, 5, -1}) EXPECT_EQ(calmoth::keyFrameSelector(t), 1u) << t;
}

PtzParam param(int slot0, int slot1, int slot2, int stop) {
  PtzParam p{};
  p.slot0 = slot0;
  p.slot1 = slot1;
  p.slot2 = slot2;
  // These two get values that appear in no expected result, so a translation that picked up the
  // wrong slot would fail.
  p.slot3 = 111;  // never read
  p.slot4 = 222;
  p.stopFlag = static_cast<std::uint8_t>(stop);
  return p;
}

// The expected fields are command, the three values, stop and times. Speeds become n / 2 + 1 with
// integer division. Codes 11 to 15 and 37 to 49 in the table go out one lower, while the movement
// codes keep their number.
TEST(CalmothTables, PtzCommandsAndValues) {
  struct Case {
    int code;
    PtzParam in;
    calmoth::PtzSend want;
  };
  const Case cases[] = {
      {2, param(0, 7, 0, 0), {2, 0, 4, 0, 0, 1}},    // pan left, speed 7 -> 4
      {2, param(0, 8, 0, 1), {2, 0, 5, 0, 1, 1}},    // speed 8 -> 5, stop kept
      {0, param(0, 0, 0, 0), {0, 0, 1, 0, 0, 1}},    // speed 0 -> 1
      {9, param(0, -3, 0, 0), {9, 0, 0, 0, 0, 1}},   // -3 / 2 truncates to -1 -> 0
      {33, param(2, 6, 0, 0), {33, 4, 4, 0, 0, 1}},  // diagonal: value 1 follows value 2
      {35, param(9, 1, 5, 1), {35, 1, 1, 5, 1, 1}},
      {14, param(3, 0, 9, 1), {13, 3, 0, 96, 0, 1}},  // cruise stop: 96, stop cleared
      {14, param(3, 0, 9, 0), {13, 3, 0, 76, 0, 1}},  // cruise run: 76
      {11, param(0, 5, 0, 0), {10, 0, 5, 0, 0, 1}},   // go to preset: once
      {12, param(0, 5, 0, 0), {11, 0, 5, 0, 0, 2}},   // set preset 5: twice
      {13, param(0, 5, 0, 0), {12, 0, 5, 0, 0, 2}},   // delete preset: twice
      {15, param(1, 2, 3, 1), {14, 1, 2, 3, 1, 1}},
      {37, param(1, 2, 3, 0), {36, 1, 2, 3, 0, 2}},  // cruise point add: twice
      {38, param(1, 2, 3, 0), {37, 1, 2, 3, 0, 2}},
      {39, param(1, 2, 3, 0), {38, 1, 2, 3, 0, 2}},
      {40, param(1, 2, 3, 0), {39, 1, 2, 3, 0, 1}},
      {49, param(1, 2, 3, 0), {48, 1, 2, 3, 0, 1}},
      {10, param(1, 2, 3, 0), {-1, 1, 2, 3, 0, 1}},  // no action: command -1, once
      {36, param(1, 2, 3, 0), {-1, 1, 2, 3, 0, 1}},
  };
  for (const Case& c : cases) {
    const auto got = calmoth::translatePtz(c.code, c.in);
    // An assertion that ends the test, since the lines below dereference the optional.
    ASSERT_TRUE(got.has_value()) << c.code;
    EXPECT_EQ(got->command, c.want.command) << c.code;
    EXPECT_EQ(got->value1, c.want.value1) << c.code;
    EXPECT_EQ(got->value2, c.want.value2) << c.code;
    EXPECT_EQ(got->value3, c.want.value3) << c.code;
    EXPECT_EQ(got->stop, c.want.stop) << c.code;
    EXPECT_EQ(got->times, c.want.times) << c.code;
  }
  // These codes are refused outright, unlike 10 and 36 above, which do yield a send, with command
  // -1.
  for (int code : {16, 20, 31, 50, 51, 52, 53, 54, 55, -1, 1000}) {
    EXPECT_FALSE(calmoth::translatePtz(code, param(0, 0, 0, 0)).has_value()) << code;
  }
}

TEST(CalmothTables, RecordKindsIoKindsAndDeviceTypeTexts) {
  // Kind 4 differs from an unknown kind only in its flag; both have record type 0.
  const std::pair<int, calmoth::RecordKind> kinds[] = {
      {0, {3, 0}}, {1, {1, 0}}, {2, {2, 0}}, {3, {4, 0}}, {4, {0, 1}}, {5, {0, 0}}, {255, {0, 0}}};
  for (auto [kind, want] : kinds) {
    const calmoth::RecordKind got = calmoth::recordKindFor(static_cast<std::uint8_t>(kind));
    EXPECT_EQ(got.recordType, want.recordType) << kind;
    EXPECT_EQ(got.flag, want.flag) << kind;
  }
  const std::pair<int, std::uint32_t> io[] = {{0, 1}, {1, 2}, {2, 3}, {3, 7}};
  // Selector 3 gives 7, not 4, so the kind is not simply the selector plus one.
  for (auto [selector, kind] : io) EXPECT_EQ(calmoth::ioKindFor(selector), kind) << selector;
  for (int selector : {-1, 4, 7}) EXPECT_FALSE(calmoth::ioKindFor(selector)) << selector;

  const std::pair<const char*, int> types[] = {{"IPC", 2},   {"HVR-1", 5}, {"MIX8", 5}, {"NVR", 4},
                                               {"NVS-4", 4}, {"DVR", 1},   {"nvr", 1},  {"", 1},
                                               {"IPNVR", 2} /* the first test wins */};
  for (auto [text, cls] : types) EXPECT_EQ(calmoth::classifyDeviceType(text), cls) << text;
  // A null text gets the same default class as an unknown one.
  EXPECT_EQ(calmoth::classifyDeviceType(nullptr), 1);
}

// ---- RecordFileInfo <-> SdkFileEntry ----------------------------------------------------------

TEST(CalmothFileEntry, SearchResultGoesBackToTheDeviceUnchanged) {
  // Takes an entry to the host's form and back, as when the host picks a search result to play.
  // What must survive is what identifies the recording; the channel's high byte and the record
  // kind do not.
  calmoth::SdkFileEntry found{};
  found.channel = 0x1207;                           // only the low byte reaches the host
  std::memset(found.name, 'n', sizeof found.name);  // a name that fills its whole area
  found.size = 4321;
  found.start = {2021, 3, 4, 5, 6, 7};
  found.end = {2021, 3, 4, 6, 0, 0};
  found.deviceValue1 = 0xCAFEBABE;
  found.deviceValue2 = 77;
  found.recordKind = 4;
  found.deviceValue3 = 0xA5;

  const qorv::RecordFileInfo file = calmoth::toRecordFileInfo(found, 99);
  // The checks below go by byte offset, so moving a field within the struct fails here even if the
  // code still compiles.
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&file);
  EXPECT_EQ(file.channelTag, 99);
  EXPECT_EQ(file.flag, 1);
  EXPECT_EQ(file.recordType, 0);
  EXPECT_EQ(file.channel, 0x07);
  EXPECT_EQ(file.fileSize, 4321u);
  // A 128-byte name fills its area without a NUL, and the next 128 bytes must stay zero instead of
  // taking an overrun.
  EXPECT_EQ(std::string(raw + 20, raw + 148), std::string(128, 'n'));
  EXPECT_EQ(std::string(raw + 148, raw + 276), std::string(128, '\0'));
  std::uint32_t at536, at540, at548;
  std::memcpy(&at536, raw + 536, 4);
  std::memcpy(&at540, raw + 540, 4);
  std::memcpy(&at548, raw + 548, 4);
  EXPECT_EQ(at536, 0xCAFEBABEu);
  EXPECT_EQ(at540, 77u);
  EXPECT_EQ(at548, 0xA5u);
  // From 05:06:07 to 06:00:00 is 53 min 53 s. Comparing the difference leaves the epoch and the
  // time zone out of the test.
  EXPECT_EQ(file.endTime - file.startTime, 53 * 60 + 53);

  // With true the three device values are carried back; with false they stay zero, as the next
  // test shows.
  const calmoth::SdkFileEntry back = calmoth::toSdkFileEntry(file, true);
  EXPECT_EQ(back.channel, 0x07u);
  // Compared as a block, because this name has no NUL to stop a string comparison.
  EXPECT_EQ(std::memcmp(back.name, found.name, sizeof back.name), 0);
  EXPECT_EQ(back.size, found.size);
  EXPECT_EQ(std::memcmp(&back.start, &found.start, sizeof back.start), 0);
  EXPECT_EQ(std::memcmp(&back.end, &found.end, sizeof back.end), 0);
  EXPECT_EQ(back.deviceValue1, found.deviceValue1);
  EXPECT_EQ(back.deviceValue2, found.deviceValue2);
  EXPECT_EQ(back.deviceValue3, found.deviceValue3);
  EXPECT_EQ(back.recordKind, 0) << "the record kind is not sent back";
}

TEST(CalmothFileEntry, RebuiltEntryReadsTheNameToItsNulAndLeavesTheRestZero) {
  qorv::RecordFileInfo file;
  // Any byte copied by mistake shows up as 0xAB, and the missing NUL means the name copy must stop
  // by its own limit of 128.
  std::memset(&file, 0xAB, sizeof file);  // every byte set, the name without a NUL
  file.deviceValue3 = 0x1234;
  const calmoth::SdkFileEntry plain = calmoth::toSdkFileEntry(file, false);
  EXPECT_EQ(std::string(plain.name, sizeof plain.name), std::string(128, '\xAB'));
  EXPECT_EQ(plain.deviceValue1, 0u);
  EXPECT_EQ(plain.deviceValue2, 0u);
  EXPECT_EQ(plain.deviceValue3, 0u);
  EXPECT_EQ(plain.reserved193, 0u);
  EXPECT_EQ(plain.reserved195, 0u);
  EXPECT_EQ(calmoth::toSdkFileEntry(file, true).deviceValue3, 0x34u) << "the low byte";

  // Behind the new NUL the old 0xAB bytes remain, so the zero tail checked below proves that
  // copying ends at the NUL.
  std::strcpy(file.fileName, "rec/0001.dav");
  const calmoth::SdkFileEntry named = calmoth::toSdkFileEntry(file, true);
  EXPECT_STREQ(named.name, "rec/0001.dav");
  EXPECT_EQ(std::string(named.name + 12, named.name + 128), std::string(116, '\0'));
}

// ---- command 1 texts --------------------------------------------------------------------------

// "中文" in CP936 and in UTF-8.
const char kAnsiChinese[] = "\xD6\xD0\xCE\xC4";
// Each character takes two bytes in CP936 and three in UTF-8, so text grows on its way to the host
// and shrinks on its way back.
const char kUtf8Chinese[] = "\xE4\xB8\xAD\xE6\x96\x87";

TEST(CalmothConfigText, DeviceTextReachesTheHostAsUtf8CutAtACharacter) {
  char host[128];
  // 336 is the field's limit, not the text's length: reading has to end at the NUL after four
  // bytes.
  calmoth::deviceTextToHost(kAnsiChinese, 336, host, sizeof host);
  EXPECT_STREQ(host, kUtf8Chinese);

  // 126 ASCII bytes and a two-byte character: its three UTF-8 bytes do not fit in 127.
  std::string device(126, 'a');
  device += "\xD6\xD0";
  std::string field(336, 'x');  // a device field with no NUL at all
  // The extra byte carries the NUL, so none of the 'x' filler behind it may reach the host.
  std::memcpy(field.data(), device.c_str(), device.size() + 1);
  calmoth::deviceTextToHost(field.data(), 336, host, sizeof host);
  EXPECT_EQ(std::string(host), std::string(126, 'a'));
  EXPECT_EQ(host[127], '\0');

  std::string full(336, 'y');
  // No NUL anywhere in the field: the source size ends the reading and the host's size ends the
  // writing.
  calmoth::deviceTextToHost(full.data(), full.size(), host, sizeof host);
  EXPECT_EQ(std::string(host), std::string(127, 'y')) << "NUL-terminated within 128";
}

TEST(CalmothConfigText, HostTextReachesTheDeviceInTheAnsiCodePage) {
  char device[336];
  calmoth::hostTextToDevice(kUtf8Chinese, 128, device, sizeof device);
  EXPECT_STREQ(device, kAnsiChinese);

  std::string host(128, 'h');  // all 128 bytes used, no NUL
  std::memset(device, 'z', sizeof device);
  calmoth::hostTextToDevice(host.data(), host.size(), device, sizeof device);
  // The 'z' fill makes this fail unless a NUL is written right after the 128th byte.
  EXPECT_EQ(std::string(device), host);

  // A small field cuts before a two-byte character, never inside it.
  char small[4];
  // Four bytes hold 'a', one two-byte character and the NUL; the second character would need two
  // more.
  calmoth::hostTextToDevice("a\xE4\xB8\xAD\xE6\x96\x87", 128, small, sizeof small);
  EXPECT_STREQ(small, "a\xD6\xD0");
}

TEST(CalmothConfigText, Utf8PrefixNeverEndsInsideACharacter) {
  // The literal is split because 'c' is a hex digit and would otherwise be read as part of the
  // \xAD escape.
  const std::string text = "ab\xE4\xB8\xAD"
                           "c";  // a, b, a three-byte character, c
  // Limits 3 and 4 fall inside the three-byte character and drop back to 2; limit 5 takes it
  // whole. Limit 7 exceeds the text and gives its full length, 6.
  const std::size_t want[] = {0, 1, 2, 2, 2, 5, 6, 6};
  for (std::size_t limit = 0; limit < 8; ++limit)
    EXPECT_EQ(calmoth::utf8PrefixLength(text.data(), text.size(), limit), want[limit]) << limit;
}

}  // namespace
