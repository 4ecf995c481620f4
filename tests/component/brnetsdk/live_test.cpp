// Live view, key frames, PTZ, voice talk and the device clock through the stand-in.
#include <cstring>

#include "qorv_media/frame_scanner.h"
#include "qorv_media/stream_head.h"
#include "support.h"

namespace qorv::brntest {
namespace {

using media::MediaScanner;

std::vector<media::ScannedFrame> framesOf(const std::vector<DataRecorder::Block>& blocks) {
  MediaScanner scanner;
  std::vector<media::ScannedFrame> frames;
  for (const auto& b : blocks) {
    if (b.type != BRN_STREAMDATA) continue;
    scanner.feed(b.bytes);
    while (auto f = scanner.next()) frames.push_back(std::move(*f));
  }
  return frames;
}

struct LiveCase {
  const char* name;
  BRN_LONG channel;
  bool sub;
  std::uint16_t width;
};

class LiveStreams : public SdkTest, public ::testing::WithParamInterface<LiveCase> {};

TEST_P(LiveStreams, HeadFirstThenFramesCutAcrossBlocksOnAnotherThread) {
  const auto& c = GetParam();
  const BRN_LONG user = login();
  auto& r = make<DataRecorder>();
  const BRN_LONG handle = live(user, c.channel, r, c.sub);
  ASSERT_GE(handle, 0);
  ASSERT_TRUE(r.waitForBytes(16000));
  const auto blocks = r.snapshot();

  ASSERT_EQ(blocks[0].type, BRN_SYSHEAD);
  ASSERT_EQ(blocks[0].bytes.size(), media::kStreamHeadSize);
  const auto head = media::decodeStreamHead(blocks[0].bytes.data());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->channel, static_cast<std::uint32_t>(c.channel));
  EXPECT_EQ(head->width, c.width);
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].type, BRN_STREAMDATA);
    EXPECT_EQ(blocks[i].handle, handle);
    EXPECT_NE(blocks[i].thread, std::this_thread::get_id());
  }

  const auto frames = framesOf(blocks);
  ASSERT_GT(frames.size(), 10u);
  EXPECT_EQ(frames[0].header.kind, media::kMediaVideo);
  EXPECT_EQ(frames[0].header.keyFlag, media::kVideoKeyFrame);
  EXPECT_EQ(frames[0].header.width, c.width);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(frames[i].header.sequence, i) << "frames are numbered without gaps";
    EXPECT_EQ(frames[i].header.kind, i % 2 ? media::kMediaAudio : media::kMediaVideo);
  }
  // The data really is cut without regard to frames: some block ends inside a frame.
  std::size_t offset = 0, blockEndsInsideAFrame = 0;
  std::vector<std::size_t> frameEnds;
  for (const auto& f : frames)
    frameEnds.push_back(offset += media::kMediaHeaderSize + f.payload.size());
  std::size_t total = 0;
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    total += blocks[i].bytes.size();
    if (!std::binary_search(frameEnds.begin(), frameEnds.end(), total)) ++blockEndsInsideAFrame;
  }
  EXPECT_GT(blockEndsInsideAFrame, 0u);
  const auto stats = brn::testing::liveStats(handle);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->lost + stats->outOfOrder, 0u);
  EXPECT_EQ(stats->heads, 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, LiveStreams,
                         ::testing::Values(LiveCase{"AnalogMain", 1, false, 640},
                                           LiveCase{"IpSub", 34, true, 320}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SdkTest, LiveViewOfAChannelTheDeviceLacksFails) {
  const BRN_LONG user = login();
  auto& r = make<DataRecorder>();
  for (const BRN_LONG channel : {0, 3, 35}) {
    EXPECT_EQ(live(user, channel, r), -1) << channel;
    EXPECT_EQ(BRN_GetLastError(), BRN_PARAMETER_ERROR);
  }
  EXPECT_EQ(BRN_RealPlay(user, nullptr, &DataRecorder::onData, &r, 1), -1);
  EXPECT_EQ(BRN_RealPlay(9, nullptr, &DataRecorder::onData, &r, 1), -1);
  EXPECT_EQ(BRN_GetLastError(), BRN_INVALID_HANDLE);
  EXPECT_EQ(live(user, 1, r), 0) << "failed opens use no handle";
}

TEST_F(SdkTest, KeyFrameRequestRestartsTheVideoAtAnIdrFrame) {
  const BRN_LONG user = login();
  auto& r = make<DataRecorder>();
  ASSERT_GE(live(user, 1, r), 0);
  // Past the first IDR frame; the fixture's next one comes 25 frames later.
  auto videoFrames = [&] {
    std::vector<media::ScannedFrame> video;
    for (auto& f : framesOf(r.snapshot()))
      if (f.header.kind == media::kMediaVideo) video.push_back(std::move(f));
    return video;
  };
  for (int i = 0; i < 200 && videoFrames().size() < 4; ++i) std::this_thread::sleep_for(10ms);
  const std::size_t asked = videoFrames().size();
  ASSERT_GE(asked, 4u);
  ASSERT_TRUE(BRN_MakeKeyFrame(user, 1));
  std::size_t keyAt = 0;
  for (int i = 0; i < 200 && !keyAt; ++i) {
    const auto video = videoFrames();
    for (std::size_t k = 1; k < video.size(); ++k)
      if (video[k].header.keyFlag == media::kVideoKeyFrame) {
        keyAt = k;
        break;
      }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(keyAt, 0u);
  EXPECT_LT(keyAt, 20u) << "asked at frame " << asked;
  EXPECT_TRUE(BRN_MakeKeyFrameSub(user, 33));
  const auto requests = site->log().find("rec", "live.keyframe");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].args["substream"], 0);
  EXPECT_EQ(requests[1].args["substream"], 1);
  EXPECT_EQ(requests[1].args["channel"], 33);
}

TEST_F(SdkTest, StoppedLiveViewCallsBackNoMore) {
  const BRN_LONG user = login();
  auto& r = make<DataRecorder>();
  const BRN_LONG handle = live(user, 1, r);
  ASSERT_TRUE(r.waitForBlocks(3));
  ASSERT_TRUE(BRN_StopRealPlay(handle));
  const auto count = r.snapshot().size();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(r.snapshot().size(), count);
  EXPECT_FALSE(BRN_StopRealPlay(handle));
  EXPECT_EQ(BRN_GetLastError(), BRN_INVALID_HANDLE);
}

TEST_F(SdkTest, RefusedStopKeepsTheStreamRunning) {
  devsim::FaultConfig refuse;
  refuse.op = "live.close";
  refuse.error = BRN_DEVICE_BUSY;
  refuse.times = 1;
  site->addFault("rec", refuse);
  const BRN_LONG user = login();
  auto& r = make<DataRecorder>();
  const BRN_LONG handle = live(user, 1, r);
  ASSERT_TRUE(r.waitForBlocks(2));
  EXPECT_FALSE(BRN_StopRealPlay(handle));
  EXPECT_EQ(BRN_GetLastError(), BRN_DEVICE_BUSY);
  const auto count = r.snapshot().size();
  EXPECT_TRUE(r.waitForBlocks(count + 2));
  EXPECT_TRUE(BRN_StopRealPlay(handle));
}

TEST_F(SdkTest, StalledStreamSendsItsHeadAndThenNothing) {
  devsim::FaultConfig stall;
  stall.op = "live.open";
  stall.stall = true;
  stall.stallAfterBlocks = 2;
  site->addFault("rec", stall);
  const BRN_LONG user = login();
  auto& r = make<DataRecorder>();
  const BRN_LONG handle = live(user, 1, r);
  ASSERT_TRUE(r.waitForBlocks(3));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(r.snapshot().size(), 3u);
  EXPECT_EQ(brn::testing::liveStats(handle)->blocks, 2u);
}

// ---- PTZ ---------------------------------------------------------------------------------

struct PtzStep {
  const char* what;
  std::function<BRN_BOOL(BRN_LONG live, BRN_LONG user)> call;
  bool ok;
  std::function<void(const devsim::PtzState&)> check;
};

TEST_F(SdkTest, PtzCommandsChangeTheCameraState) {
  const BRN_LONG user = login("cam");
  auto& r = make<DataRecorder>();
  const BRN_LONG h = live(user, 1, r);
  ASSERT_GE(h, 0);
  using A = wire::PtzAction;
  std::array<std::int64_t, 3> saved{};
  const std::vector<PtzStep> steps = {
      {"tilt up at speed 5", [](auto l, auto) { return BRN_PTZControlWithSpeed(l, 21, 0, 5); },
       true, [](const auto& s) { EXPECT_EQ(s.moving.at(A::tiltUp), 5); }},
      {"stop tilting",
       [](auto l, auto) {
         std::this_thread::sleep_for(60ms);
         return BRN_PTZControlWithSpeed(l, 21, 1, 5);
       },
       true,
       [](const auto& s) {
         EXPECT_TRUE(s.moving.empty());
         EXPECT_GT(s.tilt, 0);
       }},
      {"zoom in", [](auto l, auto) { return BRN_PTZControl(l, 11, 0); }, true,
       [](const auto& s) { EXPECT_EQ(s.moving.at(A::zoomIn), 4); }},
      {"zoom stop", [](auto l, auto) { return BRN_PTZControl(l, 11, 1); }, true,
       [](const auto& s) { EXPECT_FALSE(s.moving.count(A::zoomIn)); }},
      {"light on", [](auto l, auto) { return BRN_PTZControlWithSpeed(l, 2, 0, 1); }, true,
       [](const auto& s) { EXPECT_TRUE(s.light); }},
      {"wiper on, light stays", [](auto l, auto) { return BRN_PTZControlWithSpeed(l, 3, 0, 1); },
       true, [](const auto& s) { EXPECT_TRUE(s.wiper && s.light); }},
      {"light off", [](auto l, auto) { return BRN_PTZControlWithSpeed(l, 2, 1, 1); }, true,
       [](const auto& s) { EXPECT_FALSE(s.light); }},
      {"auto pan", [](auto l, auto) { return BRN_PTZControlWithSpeed(l, 29, 0, 3); }, true,
       [](const auto& s) { EXPECT_TRUE(s.moving.count(A::autoPan)); }},
      {"auto pan off", [](auto l, auto) { return BRN_PTZControlWithSpeed(l, 29, 1, 3); }, true,
       [](const auto& s) { EXPECT_TRUE(s.moving.empty()); }},
      {"set preset 3", [](auto l, auto) { return BRN_PTZPreset(l, 8, 3); }, true,
       [&](const auto& s) {
         ASSERT_TRUE(s.presets.count(3));
         saved = s.presets.at(3);
       }},
      {"pan right a while",
       [](auto l, auto) {
         BRN_PTZControlWithSpeed(l, 24, 0, 7);
         std::this_thread::sleep_for(60ms);
         return BRN_PTZControlWithSpeed(l, 24, 1, 7);
       },
       true, [&](const auto& s) { EXPECT_GT(s.pan, saved[0]); }},
      {"go to preset 3", [](auto l, auto) { return BRN_PTZPreset(l, 39, 3); }, true,
       [&](const auto& s) {
         EXPECT_EQ(s.pan, saved[0]);
         EXPECT_EQ(s.tilt, saved[1]);
         EXPECT_EQ(s.lastPreset, 3);
       }},
      {"clear preset 3", [](auto l, auto) { return BRN_PTZPreset(l, 9, 3); }, true,
       [](const auto& s) { EXPECT_FALSE(s.presets.count(3)); }},
      {"go to a cleared preset", [](auto l, auto) { return BRN_PTZPreset(l, 39, 3); }, false,
       nullptr},
      {"cruise 1 point 1: preset 3, dwell 10, speed 4",
       [](auto l, auto) {
         return BRN_PTZCruise(l, 30, 1, 1, 3) && BRN_PTZCruise(l, 31, 1, 1, 10) &&
                BRN_PTZCruise(l, 32, 1, 1, 4);
       },
       true,
       [](const auto& s) {
         ASSERT_EQ(s.cruises.at(1).size(), 1u);
         EXPECT_EQ(s.cruises.at(1)[0].dwell, 10);
       }},
      {"cruise 1 point 2: preset 5", [](auto l, auto) { return BRN_PTZCruise(l, 30, 1, 2, 5); },
       true, [](const auto& s) { EXPECT_EQ(s.cruises.at(1).size(), 2u); }},
      {"read cruise 1",
       [](auto, auto u) {
         BRN_CRUISE_RET ret;
         std::memset(&ret, 0xEE, sizeof ret);
         const BRN_BOOL ok = BRN_GetPTZCruise(u, 1, 1, &ret);
         EXPECT_EQ(ret.points[0].preset, 3);
         EXPECT_EQ(ret.points[0].dwell, 10);
         EXPECT_EQ(ret.points[0].speed, 4);
         EXPECT_EQ(ret.points[1].preset, 5);
         EXPECT_EQ(ret.points[2].preset, 0) << "a zero preset ends the cruise";
         return ok;
       },
       true, nullptr},
      {"remove point 1", [](auto l, auto) { return BRN_PTZCruise(l, 33, 1, 1, 3); }, true,
       [](const auto& s) {
         ASSERT_EQ(s.cruises.at(1).size(), 1u);
         EXPECT_EQ(s.cruises.at(1)[0].preset, 5);
       }},
      {"run cruise 1", [](auto l, auto) { return BRN_PTZCruise(l, 37, 1, 0, 0); }, true,
       [](const auto& s) { EXPECT_EQ(s.runningCruise, 1); }},
      {"stop cruise 1", [](auto l, auto) { return BRN_PTZCruise(l, 38, 1, 0, 0); }, true,
       [](const auto& s) { EXPECT_EQ(s.runningCruise, 0); }},
      {"record a track",
       [](auto l, auto) {
         return BRN_PTZTrack(l, 34) && BRN_PTZControlWithSpeed(l, 23, 0, 2) &&
                BRN_PTZControlWithSpeed(l, 23, 1, 2) && BRN_PTZTrack(l, 35);
       },
       true,
       [](const auto& s) {
         EXPECT_FALSE(s.trackRecording);
         EXPECT_EQ(s.track, std::vector<wire::PtzAction>{A::panLeft});
       }},
      {"run the track", [](auto l, auto) { return BRN_PTZTrack(l, 36); }, true,
       [](const auto& s) { EXPECT_TRUE(s.trackRunning); }},
      {"a stopped tilt ends the track", [](auto l, auto) { return BRN_PTZControl(l, 21, 1); }, true,
       [](const auto& s) { EXPECT_FALSE(s.trackRunning); }},
      {"unknown command", [](auto l, auto) { return BRN_PTZControlWithSpeed(l, 99, 0, 3); }, false,
       nullptr},
      {"speed out of range", [](auto l, auto) { return BRN_PTZControlWithSpeed(l, 21, 0, 8); },
       false, nullptr},
      {"cruise 33 does not exist",
       [](auto, auto u) {
         BRN_CRUISE_RET ret;
         return BRN_GetPTZCruise(u, 1, 33, &ret);
       },
       false, nullptr},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(step.call(h, user) != 0, step.ok);
    if (!step.ok) {
      EXPECT_EQ(BRN_GetLastError(), BRN_PARAMETER_ERROR);
    }
    if (step.check) step.check(*site->ptz("cam", 1));
  }
  EXPECT_FALSE(BRN_PTZControl(h + 5, 21, 0)) << "PTZ needs an open live view's handle";
  EXPECT_EQ(BRN_GetLastError(), BRN_INVALID_HANDLE);
}

// ---- Voice talk --------------------------------------------------------------------------

struct VoiceRecorder {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<BRN_LONG> handles;
  std::vector<std::size_t> sizes;
  std::vector<std::uint8_t> firstBlock;
  std::thread::id thread;
  static void BRN_STDCALL onVoice(BRN_LONG handle, char* data, BRN_DWORD size, BRN_BYTE,
                                  void* user) {
    auto* self = static_cast<VoiceRecorder*>(user);
    std::lock_guard lock(self->mutex);
    if (self->handles.empty()) self->firstBlock.assign(data, data + size);
    self->handles.push_back(handle);
    self->sizes.push_back(size);
    self->thread = std::this_thread::get_id();
    self->cv.notify_all();
  }
};

TEST_F(SdkTest, TalkCarriesAudioBothWays) {
  const BRN_LONG user = login();
  auto& voice = make<VoiceRecorder>();
  const BRN_LONG talk = BRN_StartVoiceCom(user, &VoiceRecorder::onVoice, &voice);
  ASSERT_EQ(talk, 0);
  ASSERT_TRUE(waitUntil(voice.mutex, voice.cv, [&] { return voice.handles.size() >= 3; }));
  {
    std::lock_guard lock(voice.mutex);
    EXPECT_EQ(voice.handles[0], 0) << "the talk handle of the SDK";
    EXPECT_EQ(voice.sizes[0], 320u) << "40 ms of 8 kHz A-law";
    EXPECT_NE(voice.thread, std::this_thread::get_id());
    // A tone: not silence.
    EXPECT_NE(std::count(voice.firstBlock.begin(), voice.firstBlock.end(), voice.firstBlock[0]),
              320);
  }
  std::vector<char> audio(160, 0x55);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(BRN_VoiceComSendData(talk, audio.data(), 160));
  for (int i = 0; i < 100 && site->talk("rec")->blocksIn < 5; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(site->talk("rec")->blocksIn, 5u);
  EXPECT_EQ(site->talk("rec")->bytesIn, 800u);

  // The device has one voice channel.
  const BRN_LONG other = login("rec", "guest", "guest");
  EXPECT_EQ(BRN_StartVoiceCom(other, &VoiceRecorder::onVoice, &voice), -1);
  EXPECT_EQ(BRN_GetLastError(), BRN_DEVICE_BUSY);

  ASSERT_TRUE(BRN_StopVoiceCom(talk));
  EXPECT_FALSE(site->talk("rec")->active);
  EXPECT_FALSE(BRN_VoiceComSendData(talk, audio.data(), 160));
  EXPECT_EQ(BRN_GetLastError(), BRN_INVALID_HANDLE);
  EXPECT_FALSE(BRN_StopVoiceCom(talk));
  EXPECT_EQ(BRN_StartVoiceCom(other, &VoiceRecorder::onVoice, &voice), 0)
      << "free again, and handle 0 again";
}

// ---- Clock and settings ------------------------------------------------------------------

TEST_F(SdkTest, SettingTheClockIsStoredAndLogged) {
  const BRN_LONG user = login();
  BRN_TIME t{2030, 1, 2, 3, 4, 5};
  ASSERT_TRUE(BRN_SetDeviceConfig(user, BRN_SET_TIMECFG, 0, &t, sizeof t));
  const auto set = site->log().find("rec", "time.set");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].args["time"], "2030-01-02 03:04:05");
  const auto clock = site->clock("rec");
  EXPECT_EQ(clock->year, 2030);
  EXPECT_EQ(clock->hour, 3);
  EXPECT_LE(wire::toCivilSeconds(*clock) - wire::toCivilSeconds({2030, 1, 2, 3, 4, 5}), 2);

  EXPECT_FALSE(BRN_SetDeviceConfig(user, BRN_SET_TIMECFG, 0, &t, 20));
  EXPECT_EQ(BRN_GetLastError(), BRN_PARAMETER_ERROR);
  BRN_TIME bad{2030, 13, 2, 3, 4, 5};
  EXPECT_FALSE(BRN_SetDeviceConfig(user, BRN_SET_TIMECFG, 0, &bad, sizeof bad));

  // Other commands store their block as the device's setting.
  char block[] = "settings";
  ASSERT_TRUE(BRN_SetDeviceConfig(user, 1000, 2, block, sizeof block));
  const auto stored = site->setting("rec", 1000, 2);
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::string(stored->begin(), stored->end() - 1), "settings");
}

}  // namespace
}  // namespace qorv::brntest
