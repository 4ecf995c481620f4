// Live streams by stream type, key frames, PTZ values, talk, configuration and I/O.
#include <thread>

#include "calmoth_fixture.h"

namespace qorv::test {
namespace {

using namespace std::chrono_literals;

// Opens host channel 2 with each stream type and reads the device's own log to see which kind,
// channel and substream were asked for. Types 0 to 4 keep channel 2, type 5 arrives as channel 1,
// and type 7 gets no handle.
TEST_F(CalmothContract, StreamTypesOpenTheirKindsAndTheHostSeesDataType1) {
  const Long handle = login();
  ASSERT_NE(handle, 0);
  const struct {
    int streamType;
    int kind, channel, substream;  // kind -1: cmnetsdk refuses
  } cases[] = {{0, 0, 2, 0}, {1, 2, 2, 1}, {2, 3, 2, 1}, {3, 4, 2, 1},
               {4, 5, 2, 1}, {5, 5, 1, 1}, {7, -1, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.streamType);
    int error = 12345;
    const Long live = api().StartRealPlay(handle, 2, c.streamType, nullptr,
                                          &CallbackRecorder::onStream, m_recorder.user(), &error);
    if (c.kind < 0) {
      EXPECT_EQ(live, 0);
      EXPECT_EQ(error, 12345) << "a refused open writes no error";
      continue;
    }
    ASSERT_GT(live, 0);
    const auto open = requests("live.open").back().args;
    EXPECT_EQ(open["kind"], c.kind);
    EXPECT_EQ(open["channel"], c.channel);
    EXPECT_EQ(open["substream"], c.substream);
    ASSERT_TRUE(m_recorder.waitForBlocks(live, 3));
    EXPECT_NE(api().StopRealPlay(live, 0, 0), 0);
    // Taken after the stop, so the count compared 60 ms later can only differ if a block was
    // delivered after StopRealPlay returned.
    const StreamStats stats = m_recorder.stream(live);
    EXPECT_EQ(stats.dataTypes, std::vector<int>{1});
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(m_recorder.stream(live).blocks, stats.blocks) << "nothing after the stop";
  }
  EXPECT_EQ(api().StopRealPlay(999999, 0, 0), 0);
}

TEST_F(CalmothContract, KeyFramesAskForMainOrSub) {
  const Long handle = login();
  ASSERT_NE(handle, 0);
  // Types 0 and 1 ask for substream 0, types 2 to 4 for substream 1. Only the first pair names its
  // type: the list's element type is deduced from it, and the bare braces after it convert to
  // that.
  for (const auto& [type, substream] : {std::pair{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 1}}) {
    EXPECT_TRUE(api().MakeKeyFrame(handle, 1, type));
    EXPECT_EQ(requests("live.keyframe").back().args["substream"], substream) << type;
  }
}

TEST_F(CalmothContract, PtzValuesReachTheDeviceAdapted) {
  const Long handle = login();
  ASSERT_NE(handle, 0);
  struct Sent {
    int command, value1, value2, value3, stop;
  };
  // The cases share one login and one device, so their order matters: preset 5 is set before it is
  // recalled and deleted, cruise 1 gets its point before it runs, and each movement is followed by
  // its stop. The state checks after the loop depend on this.
  const struct {
    int code;
    // For movements and the cruise the last field is the stop flag. Speeds fit value / 2 + 1 in
    // integer division: 7 gives 4, 8 gives 5, 0 gives 1 and -3 gives 0 (-3 / 2 is -1). Diagonal
    // moves take both speeds from the second field, so {9, 3} sends 2 and 2 and the 9 is ignored.
    PtzParam param;
    // False does not always mean that nothing was sent: kPtzUnassigned10 and kPtzReadCruiseList
    // still reach the device as command -1, while codes 16, 31, 50, -1 and 54 send nothing.
    bool result;
    // Setting and deleting a preset, adding and removing a cruise point and kPtzCalmoth39 send
    // their command twice; recalling a preset sends it once. A cruise carries its start or stop in
    // value3, 76 or 96, and leaves stop at 0.
    std::vector<Sent> sent;  // what the device was asked, in order
  } cases[] = {
      {kPtzPanLeft, {0, 7, 0, 0, 0, 0}, true, {{2, 0, 4, 0, 0}}},
      {kPtzPanLeft, {0, 7, 0, 0, 0, 1}, true, {{2, 0, 4, 0, 1}}},
      {kPtzTiltUp, {0, 8, 0, 0, 0, 0}, true, {{0, 0, 5, 0, 0}}},
      {kPtzTiltUp, {0, -3, 0, 0, 0, 1}, true, {{0, 0, 0, 0, 1}}},
      {kPtzZoomIn, {0, 0, 0, 0, 0, 0}, true, {{4, 0, 1, 0, 0}}},
      {kPtzZoomIn, {0, 0, 0, 0, 0, 1}, true, {{4, 0, 1, 0, 1}}},
      {kPtzDownLeft, {9, 3, 0, 0, 0, 0}, true, {{34, 2, 2, 0, 0}}},
      {kPtzDownLeft, {9, 3, 0, 0, 0, 1}, true, {{34, 2, 2, 0, 1}}},
      {kPtzUpRight, {2, 6, 0, 0, 0, 0}, true, {{33, 4, 4, 0, 0}}},
      {kPtzUpRight, {2, 6, 0, 0, 0, 1}, true, {{33, 4, 4, 0, 1}}},
      {kPtzSetPreset, {0, 5, 0, 0, 0, 0}, true, {{11, 0, 5, 0, 0}, {11, 0, 5, 0, 0}}},
      {kPtzGotoPreset, {0, 5, 0, 0, 0, 0}, true, {{10, 0, 5, 0, 0}}},
      {kPtzAddCruisePoint, {1, 5, 10, 3, 0, 0}, true, {{36, 1, 5, 10, 0}, {36, 1, 5, 10, 0}}},
      {kPtzCruise, {1, 0, 0, 0, 0, 0}, true, {{13, 1, 0, 76, 0}}},
      {kPtzCruise, {1, 0, 0, 0, 0, 1}, true, {{13, 1, 0, 96, 0}}},
      {kPtzRemoveCruisePoint, {1, 5, 0, 0, 0, 0}, true, {{37, 1, 5, 0, 0}, {37, 1, 5, 0, 0}}},
      {kPtzDeletePreset, {0, 5, 0, 0, 0, 0}, true, {{12, 0, 5, 0, 0}, {12, 0, 5, 0, 0}}},
      {kPtzCalmoth39, {1, 0, 0, 0, 0, 0}, true, {{38, 1, 0, 0, 0}, {38, 1, 0, 0, 0}}},
      {kPtzAutoPanStart, {0, 0, 0, 0, 0, 0}, true, {{39, 0, 0, 0, 0}}},
      {kPtzAutoPanStop, {0, 0, 0, 0, 0, 0}, true, {{40, 0, 0, 0, 0}}},
      {kPtzTrackStop, {0, 0, 0, 0, 0, 0}, true, {{48, 0, 0, 0, 0}}},
      {kPtzUnassigned10, {0, 0, 0, 0, 0, 0}, false, {{-1, 0, 0, 0, 0}}},
      {kPtzReadCruiseList, {0, 0, 0, 0, 0, 0}, false, {{-1, 0, 0, 0, 0}}},
      {16, {0, 0, 0, 0, 0, 0}, false, {}},
      {31, {0, 0, 0, 0, 0, 0}, false, {}},
      {50, {0, 0, 0, 0, 0, 0}, false, {}},
      {-1, {0, 0, 0, 0, 0, 0}, false, {}},
      {54, {0, 0, 0, 0, 0, 0}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("code " + std::to_string(c.code));
    site().log().clear();
    PtzParam param = c.param;
    EXPECT_EQ(api().SendPtzCtrl(handle, 0, c.code, &param, nullptr, 0, false), c.result);
    EXPECT_EQ(std::memcmp(&param, &c.param, sizeof param), 0) << "PtzParam is only read";
    const auto sent = requests("ptz.command");
    ASSERT_EQ(sent.size(), c.sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const Sent& s = c.sent[i];
      EXPECT_EQ(sent[i].args, (nlohmann::json{{"channel", 0},
                                              {"command", s.command},
                                              {"value1", s.value1},
                                              {"value2", s.value2},
                                              {"value3", s.value3},
                                              {"stop", s.stop}}));
    }
  }
  // The device did what it was asked: the preset is gone, the cruise ran and stopped.
  const auto ptz = site().ptz("nvr", 0);
  ASSERT_TRUE(ptz);
  EXPECT_TRUE(ptz->presets.empty());
  EXPECT_EQ(ptz->runningCruise, 0);
  EXPECT_TRUE(ptz->moving.empty());
}

TEST_F(CalmothContract, TalkBothWays) {
  const Long handle = login();
  ASSERT_NE(handle, 0);
  TalkFormat format{1, 16, 8000};
  const Long talk = api().StartTalk(handle, &format, &CallbackRecorder::onTalk, m_recorder.user());
  ASSERT_GT(talk, 0);
  const auto settings = requests("talk.setting");
  // Two requests in a fixed order: setting 2 carries the format, setting 1 then enables the talk.
  ASSERT_EQ(settings.size(), 2u);
  EXPECT_EQ(settings[0].args,
            (nlohmann::json{{"setting", 2}, {"encoding", 1}, {"bits", 16}, {"rate", 8000}}));
  EXPECT_EQ(settings[1].args["setting"], 1);
  char audio[320] = {};
  // The return value is the number of bytes taken, so an empty block gives 0.
  EXPECT_EQ(api().SendTalkData(talk, audio, sizeof audio), 320);
  EXPECT_EQ(api().SendTalkData(talk, audio, 0), 0);
  ASSERT_TRUE(m_recorder.waitFor([&] { return m_recorder.talks().size() >= 2; }))
      << "device audio to the host";
  EXPECT_EQ(m_recorder.talks().front().handle, talk);
  EXPECT_TRUE(api().StopTalk(talk, 0));
  EXPECT_FALSE(api().StopTalk(talk, 0));

  // A device that refuses the format but takes the enabling still talks.
  devsim::FaultConfig refuse;
  refuse.op = "talk.setting";
  // Limits the fault to the format request; the request with setting 1 does not match and goes
  // through.
  refuse.match = {{"setting", 2}};
  refuse.error = 12;
  refuse.times = 1;
  site().addFault("nvr", refuse);
  const Long again = api().StartTalk(handle, &format, nullptr, 0);
  EXPECT_GT(again, 0);
  EXPECT_TRUE(api().StopTalk(again, 0));
}

TEST_F(CalmothContract, SettingsBlockRoundTrips) {
  const Long handle = login();
  ASSERT_NE(handle, 0);
  ConfigSettingsBlock block;
  // A pattern instead of zeros, so the zero flags checked below must have been written by the
  // call.
  std::memset(&block, 0x77, sizeof block);
  ASSERT_TRUE(api().GetDevConfig(handle, kConfigSettings, 0, 0, &block, 0, 0, false));
  EXPECT_STREQ(block.textA, "127.0.0.1");
  EXPECT_STREQ(block.textB, "255.0.0.0");
  EXPECT_STREQ(block.textD, "nvr");
  EXPECT_EQ(block.valueP, 37777);
  EXPECT_EQ(block.valueQ, 80);
  EXPECT_EQ(block.getMarker, 1);
  EXPECT_EQ(block.flags[0], 0) << "whatever the device's interface modes";
  EXPECT_EQ(block.flags[1], 0);

  // Option 1 with value P: text A and value P only.
  std::strcpy(block.textA, "10.0.0.9");
  std::strcpy(block.textB, "255.255.0.0");
  block.valueP = 9000;
  ASSERT_TRUE(api().SetDevConfig(handle, kConfigSettings, 0, &block, 1, false));
  ConfigSettingsBlock read{};
  ASSERT_TRUE(api().GetDevConfig(handle, kConfigSettings, 0, 0, &read, 0, 0, false));
  EXPECT_STREQ(read.textA, "10.0.0.9");
  EXPECT_STREQ(read.textB, "255.0.0.0");
  EXPECT_EQ(read.valueP, 9000);

  // Everything: flag 1 turns an interface to mode 7, flag 2 leaves it as it was.
  block.flags[0] = 1;
  block.flags[1] = 2;
  block.valueQ = 8080;
  ASSERT_TRUE(api().SetDevConfig(handle, kConfigSettings, 0, &block, 0, false));
  ASSERT_TRUE(api().GetDevConfig(handle, kConfigSettings, 0, 0, &read, 0, 0, false));
  EXPECT_STREQ(read.textB, "255.255.0.0");
  EXPECT_EQ(read.valueQ, 8080);
  const auto stored = site().setting("nvr", 2, 0);
  ASSERT_TRUE(stored);
  // Guards the two byte reads below. The interface modes sit 92 bytes apart, at 82 and 174: flag 1
  // made the first 7, flag 2 left the second at 1.
  ASSERT_EQ(stored->size(), 1852u);
  EXPECT_EQ((*stored)[82], 7);
  EXPECT_EQ((*stored)[174], 1);

  // A device block of the wrong size: get clears the record and fails, set writes nothing.
  ASSERT_TRUE(site().setSetting("nvr", 2, 0, std::vector<std::uint8_t>(1800, 1)));
  // The device now holds 1800 bytes where 1852 are expected. The count taken here shows afterwards
  // that the refused set sent no config.set.
  const std::size_t writes = requests("config.set").size();
  EXPECT_FALSE(api().GetDevConfig(handle, kConfigSettings, 0, 0, &read, 0, 0, false));
  // The record still held the 1 of the last successful get, so 0 shows that the failed one cleared
  // it.
  EXPECT_EQ(read.getMarker, 0);
  EXPECT_FALSE(api().SetDevConfig(handle, kConfigSettings, 0, &block, 0, false));
  EXPECT_EQ(requests("config.set").size(), writes);
}

TEST_F(CalmothContract, ChannelTextsCrossTheCodePage) {
  const Long handle = login();
  ASSERT_NE(handle, 0);
  ConfigTextTable texts{};
  ASSERT_TRUE(api().GetDevConfig(handle, kConfigTexts, 2, 0, &texts, 0, 0, false));
  EXPECT_STREQ(texts.entries[0].text, "CH03");
  EXPECT_EQ(texts.entries[31].index, 31);

  // UTF-8 from the host reaches the device in its code page, and comes back as UTF-8.
  std::strcpy(texts.entries[0].text, "\xE5\x89\x8D\xE9\x97\xA8");  // two characters
  texts.entries[1].index = 99;
  ASSERT_TRUE(api().SetDevConfig(handle, kConfigTexts, 2, &texts, 0, false));
  EXPECT_EQ(texts.entries[1].index, 1) << "the host's indexes are rewritten";
  const auto stored = site().setting("nvr", 3, 2);
  ASSERT_TRUE(stored);
  // The text starts 4 bytes into the 340-byte entry. The two characters that took six bytes in
  // UTF-8 are four bytes here, two each.
  EXPECT_STREQ(reinterpret_cast<const char*>(stored->data() + 4), "\xC7\xB0\xC3\xC5");
  ConfigTextTable back{};
  ASSERT_TRUE(api().GetDevConfig(handle, kConfigTexts, 2, 0, &back, 0, 0, false));
  EXPECT_STREQ(back.entries[0].text, "\xE5\x89\x8D\xE9\x97\xA8");
  EXPECT_EQ(requests("config.set").back().args["size"], 340) << "only the first entry goes";
}

TEST_F(CalmothContract, ChannelTextsAreCutWithinTheirFields) {
  const Long handle = login();
  ASSERT_NE(handle, 0);
  // Device texts (CP936, two bytes a character) that grow past the host's 128 bytes as
  // UTF-8 (three bytes a character), and one that fills its field without a NUL.
  std::string sixty;  // 60 characters of CP936 "\xC7\xB0", as UTF-8 E5 89 8D
  for (int i = 0; i < 60; ++i) sixty += "\xC7\xB0";
  const struct {
    std::string deviceText;
    // One byte of the 128 is kept for the NUL, leaving 127. 42 characters take 126; with "A" in
    // front, 1 + 126 fills 127; with "AA", 2 + 126 would need 128, so only 41 fit and 2 + 123 is
    // 125.
    std::size_t hostBytes;  // what arrives before the NUL
  } cases[] = {{sixty, 126}, {"A" + sixty, 127}, {"AA" + sixty, 125}, {std::string(336, 'A'), 127}};
  // 32 entries of 340 bytes, text at offset 4. The zero fill terminates the shorter texts, while
  // the text of 336 bytes fills its field to the end.
  std::vector<std::uint8_t> table(32 * 340, 0);
  for (std::size_t j = 0; j < std::size(cases); ++j)
    std::memcpy(table.data() + 340 * j + 4, cases[j].deviceText.data(), cases[j].deviceText.size());
  ASSERT_TRUE(site().setSetting("nvr", 3, 0, table));
  ConfigTextTable texts;
  std::memset(&texts, 0x61, sizeof texts);
  ASSERT_TRUE(api().GetDevConfig(handle, kConfigTexts, 0, 0, &texts, 0, 0, false));
  for (std::size_t j = 0; j < std::size(cases); ++j) {
    SCOPED_TRACE(j);
    const char* text = texts.entries[j].text;
    const std::size_t length = strnlen(text, sizeof texts.entries[j].text);
    ASSERT_EQ(length, cases[j].hostBytes) << "NUL-terminated within 128 bytes";
    EXPECT_TRUE(std::all_of(text + length, text + sizeof texts.entries[j].text,
                            [](char c) { return c == 0; }));
    // Whole characters only: the ASCII prefix, then as many three-byte characters as fit.
    std::string expected = cases[j].deviceText.substr(0, cases[j].deviceText.find('\xC7'));
    while (expected.size() + 3 <= cases[j].hostBytes) expected += "\xE5\x89\x8D";
    // Only the all-ASCII case is shortened here: find() returns npos, substr() keeps all 336
    // characters, and the loop adds nothing. The other cases already have exactly hostBytes.
    expected.resize(std::min(expected.size(), cases[j].hostBytes));
    EXPECT_EQ(std::string(text, length), expected);
  }
  EXPECT_STREQ(texts.entries[4].text, "") << "an empty device text";

  // A host text that fills its 128 bytes without a NUL reaches the device as those 128
  // characters and a NUL: nothing of the next entry is read.
  std::memset(texts.entries[0].text, 'b', sizeof texts.entries[0].text);
  // Non-zero bytes in the next entry, which would lengthen the stored text beyond 128 characters
  // if the conversion ran on into it.
  texts.entries[1].index = 0x41414141;
  ASSERT_TRUE(api().SetDevConfig(handle, kConfigTexts, 0, &texts, 0, false));
  const auto stored = site().setting("nvr", 3, 0);
  ASSERT_TRUE(stored);
  const char* deviceText = reinterpret_cast<const char*>(stored->data() + 4);
  EXPECT_EQ(std::string(deviceText, strnlen(deviceText, 336)), std::string(128, 'b'));
}

// The list is read-only: reading fills four entries and clears the rest, and SetDevConfig refuses
// it.
TEST_F(CalmothContract, StateListCopiesThreeValuesPerEntry) {
  const Long handle = login();
  ASSERT_NE(handle, 0);
  ConfigStateList list;
  std::memset(&list, 0x44, sizeof list);
  ASSERT_TRUE(api().GetDevConfig(handle, kConfigStateList, 0, 0, &list, 0, 0, false));
  ASSERT_EQ(list.count, 4);
  EXPECT_EQ(list.entries[3].values[0], 3);
  EXPECT_EQ(list.entries[3].values[1], 1);
  EXPECT_EQ(list.entries[3].values[2], 2048);
  EXPECT_EQ(list.entries[4].values[0], 0) << "the rest is cleared";
  EXPECT_FALSE(api().SetDevConfig(handle, kConfigStateList, 0, &list, 0, false));
}

TEST_F(CalmothContract, IoSelectorsBecomeKinds) {
  const Long handle = login();
  ASSERT_NE(handle, 0);
  std::int32_t buffer[2] = {1, 1};
  // Selectors 0 to 2 map to the next number, but 3 maps to 7, so the kind cannot be computed as
  // selector + 1.
  for (const auto& [selector, kind] : {std::pair{0, 1}, {1, 2}, {2, 3}, {3, 7}}) {
    EXPECT_TRUE(api().IoControl(handle, selector, buffer, sizeof buffer));
    EXPECT_EQ(requests("io.control").back().args,
              (nlohmann::json{{"kind", kind}, {"a", 1}, {"b", 1}}));
  }
  // Selector 4 has no kind: it is refused before any request reaches the device, which the
  // unchanged count shows.
  const std::size_t sent = requests("io.control").size();
  EXPECT_FALSE(api().IoControl(handle, 4, buffer, sizeof buffer));
  EXPECT_EQ(requests("io.control").size(), sent);
}

}  // namespace
}  // namespace qorv::test
