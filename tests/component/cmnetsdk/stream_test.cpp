// Live streams by kind, key frames, PTZ commands and talk.
#include "support.h"

namespace cmntest {
namespace {

// Opens live streams, asks for key frames, steers a camera and holds a talk, all against the
// simulated recorder. A call is judged twice where possible: by what it returns, and by the
// request the device logged or the state it is left in. Stream and talk data come back through the
// shared Recorder, so the tests wait on it and lock it before reading.
TEST_F(SdkTest, LiveKindsOpenTheirStreamAndDeliverUntilClosed) {
  const CMN_LONG handle = login();
  ASSERT_GT(handle, 0);
  struct Case {
    CMN_DWORD kind;
    int substream;  // -1: refused
  };
  // Kind 0 opens substream 0 and kinds 2 to 5 open substream 1. Kinds 1 and 6 are refused with
  // handle 0 and no stream to close.
  const Case cases[] = {{0, 0}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {1, -1}, {6, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind));
    const CMN_LONG live = sdk().openLive(handle, 2, nullptr, c.kind);
    if (c.substream < 0) {
      EXPECT_EQ(live, 0);
      EXPECT_EQ(sdk().lastError(), cmn::testing::kErrUnsupported);
      continue;
    }
    ASSERT_GT(live, 0);
    EXPECT_NE(live, handle) << "handles are unique across kinds";
    EXPECT_EQ(lastArgs("live.open"),
              (nlohmann::json{{"channel", 2}, {"substream", c.substream}, {"kind", c.kind}}));
    ASSERT_TRUE(sdk().setStreamCallback(live, &Recorder::onData, &rec));
    ASSERT_TRUE(rec.waitFor([&] { return rec.blocks.size() >= 3; }));
    // Cleared before the stream is closed. From here on the block count must stand still.
    ASSERT_TRUE(sdk().setStreamCallback(live, nullptr, nullptr));
    ASSERT_TRUE(sdk().closeLive(live));
    std::size_t seen;
    {
      // The inner scope gives the mutex back before the sleep, otherwise a late callback would be
      // blocked and go unnoticed.
      std::lock_guard lock(rec.mutex);
      for (const auto& b : rec.blocks) {
        EXPECT_EQ(b.handle, live);
        EXPECT_TRUE(b.type == cmn::testing::kDataHead || b.type == cmn::testing::kDataStream);
      }
      seen = rec.blocks.size();
    }
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(rec.mutex);
    EXPECT_EQ(rec.blocks.size(), seen) << "nothing after the callback was cleared";
    // The recorder serves all kinds in turn. Without this the next round's wait would be met by
    // old blocks, and their handle would not match.
    rec.blocks.clear();
    EXPECT_FALSE(sdk().closeLive(live)) << "already closed";
  }
  EXPECT_EQ(sdk().openLive(handle, 9, nullptr, 0), 0) << "no such channel";
}

TEST_F(SdkTest, KeyFramesAskForTheMainOrSubStream) {
  const CMN_LONG handle = login();
  ASSERT_GT(handle, 0);
  EXPECT_TRUE(sdk().keyFrame(handle, 1, 0));
  EXPECT_EQ(lastArgs("live.keyframe")["substream"], 0);
  EXPECT_TRUE(sdk().keyFrame(handle, 1, 1));
  EXPECT_EQ(lastArgs("live.keyframe")["substream"], 1);
  // Only 0 and 1 name a stream.
  EXPECT_FALSE(sdk().keyFrame(handle, 1, 2));
  // The recorder has four channels, so 7 does not exist. The error checked next belongs to this
  // call, not to the one before.
  EXPECT_FALSE(sdk().keyFrame(handle, 7, 0));
  EXPECT_EQ(sdk().lastError(), 12u) << "the device's own refusal";
}

TEST_F(SdkTest, PtzCommandsCarryTheirValuesToTheDevice) {
  const CMN_LONG handle = login();
  ASSERT_GT(handle, 0);
  struct Case {
    CMN_LONG command, v1, v2, v3;
    CMN_BYTE stop;
    bool ok;
  };
  // Order matters, because the commands add up on one device and its final state is checked after
  // the loop. The columns are command, three values, the stop flag and whether the call succeeds.
  const Case cases[] = {
      {2, 0, 4, 0, 0, true},     // pan left at speed 4
      {33, 4, 4, 0, 0, true},    // up and right
      {33, 4, 4, 0, 1, true},    // and stop
      {11, 0, 5, 0, 0, true},    // set preset 5
      {36, 1, 5, 10, 0, true},   // cruise 1 gets preset 5, dwell 10
      {36, 1, 5, 10, 0, true},   // the same point again is one point
      {13, 1, 0, 76, 0, true},   // run cruise 1
      {13, 1, 0, 96, 0, true},   // stop it
      {13, 1, 0, 50, 0, false},  // neither
      {-1, 0, 0, 0, 0, false},   // no such command
      {2, 0, 4, 0, 1, true},     // stop panning
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("command " + std::to_string(c.command));
    EXPECT_EQ(sdk().ptz(handle, 0, c.command, c.v1, c.v2, c.v3, c.stop) != 0, c.ok);
    // Checked for refused commands too: -1 and the value 50 do reach the device, which then turns
    // them down.
    EXPECT_EQ(lastArgs("ptz.command"), (nlohmann::json{{"channel", 0},
                                                       {"command", c.command},
                                                       {"value1", c.v1},
                                                       {"value2", c.v2},
                                                       {"value3", c.v3},
                                                       {"stop", c.stop}}));
  }
  const auto ptz = site->ptz("nvr", 0);
  ASSERT_TRUE(ptz);
  // Both movements were stopped, the last by the final case.
  EXPECT_TRUE(ptz->moving.empty());
  EXPECT_EQ(ptz->presets.count(5), 1u);
  ASSERT_EQ(ptz->cruises.count(1), 1u);
  // The point was sent twice, yet the cruise holds it once: preset 5, dwell 10.
  EXPECT_EQ(ptz->cruises.at(1), (std::vector<qorv::wire::CruisePoint>{{5, 10, 0}}));
  // 76 started cruise 1 and 96 stopped it. The refused 50 afterwards changed nothing.
  EXPECT_EQ(ptz->runningCruise, 0);
}

TEST_F(SdkTest, TalkSettingsThenAudioBothWays) {
  const CMN_LONG handle = login();
  ASSERT_GT(handle, 0);
  CmnTalkFormat format{};
  format.encoding = 1;
  format.bitsPerSample = 16;
  format.sampleRate = 8000;
  ASSERT_TRUE(sdk().talkSetting(handle, cmn::kTalkFormat, &format));
  ASSERT_TRUE(sdk().talkSetting(handle, cmn::kTalkEnable, nullptr));
  // Enabling takes no data, but a format without its structure is refused.
  EXPECT_FALSE(sdk().talkSetting(handle, cmn::kTalkFormat, nullptr));
  const auto talk = site->talk("nvr");
  ASSERT_TRUE(talk);
  EXPECT_TRUE(talk->enabled);
  EXPECT_EQ(talk->encoding, 1);
  EXPECT_EQ(talk->bitsPerSample, 16);
  EXPECT_EQ(talk->sampleRate, 8000);

  const CMN_LONG talkHandle = sdk().startTalk(handle, &Recorder::onTalk, &rec);
  ASSERT_GT(talkHandle, 0);
  // Uses a second login to the same recorder, which shows that the limit belongs to the device and
  // not to the login.
  EXPECT_EQ(sdk().startTalk(login("nvr"), &Recorder::onTalk, &rec), 0) << "one talk per device";
  EXPECT_EQ(sdk().lastError(), static_cast<CMN_DWORD>(cmn::kErrBusy));
  char audio[320];
  std::memset(audio, 0xD5, sizeof audio);
  // The result is the number of bytes taken: 320 for the full buffer, 0 for an empty one, and -1
  // for a null buffer or a talk that has ended.
  EXPECT_EQ(sdk().sendTalk(talkHandle, audio, sizeof audio), 320);
  EXPECT_EQ(sdk().sendTalk(talkHandle, audio, 0), 0);
  EXPECT_EQ(sdk().sendTalk(talkHandle, nullptr, 10), -1);
  EXPECT_TRUE(rec.waitFor([&] { return rec.talkBytes >= 640; })) << "the device's audio comes back";
  // sendTalk may return before the device has counted the bytes, so the test polls for up to two
  // seconds.
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (site->talk("nvr")->bytesIn < 320 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(site->talk("nvr")->bytesIn, 320u);
  EXPECT_TRUE(sdk().stopTalk(talkHandle));
  // Stopping ends the talk on the device as well, not just the local handle.
  EXPECT_FALSE(site->talk("nvr")->active);
  EXPECT_EQ(sdk().sendTalk(talkHandle, audio, sizeof audio), -1);
}

}  // namespace
}  // namespace cmntest
