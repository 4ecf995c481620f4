// Live view, key frames, voice talk and PTZ through the live view's handle.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <thread>

#include "brivane_fixture.h"

namespace qorv::test {
namespace {

// A missing argument gives -12345, a number no test here expects, so the comparison fails and
// shows the gap instead of the lookup going wrong.
std::int64_t argInt(const devsim::LogEntry& e, const char* key) {
  return e.args.contains(key) ? e.args[key].get<std::int64_t>() : -12345;
}

TEST_F(BrivaneContract, LiveDataReachesTheHostOnAnotherThread) {
  const Long handle = login();
  int error = 0;
  const Long live = startLive(handle, 0, 0, &error);
  // Logins and live views draw from one run of numbers: the first login after InitSDK got 1000, so
  // the first view gets 1001.
  ASSERT_EQ(live, 1001);
  ASSERT_TRUE(m_recorder.waitForBlocks(live, 20));
  const StreamStats stats = m_recorder.stream(live);
  EXPECT_GT(stats.bytes, 1000u);
  EXPECT_NE(std::find(stats.dataTypes.begin(), stats.dataTypes.end(), 2), stats.dataTypes.end());
  for (auto id : m_recorder.callbackThreads()) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(api().StopRealPlay(live, 0, 0), 1);
  EXPECT_EQ(api().StopRealPlay(live, 0, 0), 0) << "a second stop of the same handle";
  EXPECT_EQ(startLive(handle, 0), 1001) << "the stopped view's number is free again";
}

TEST_F(BrivaneContract, ChannelMappingAndStreamSelection) {
  const Long handle = login();  // 4 analog channels from 1, 8 IP channels from 33
  // Host channels count from 0, the analog ones first. 0 to 3 become device channels 1 to 4 and 4
  // to 11 become 33 to 40, so 5 gives 33 + (5 - 4) = 34; 12 is beyond the last. Stream types 0 and
  // 1 ask for the main stream, 2 and 3 for the substream. The sub value is not read in rows with
  // device channel 0.
  const struct {
    int hostChannel;
    int streamType;
    std::int64_t deviceChannel;  // 0: beyond the device
    bool sub;
  } cases[] = {{0, 0, 1, false}, {2, 1, 3, false},  {5, 2, 34, true}, {11, 3, 40, true},
               {12, 4, 0, true}, {40, 7, 0, false}, {-1, 0, 0, false}};
  for (const auto& c : cases) {
    // Cleared for each row, so that the opens found below belong to this row alone.
    site().log().clear();
    int error = 0;
    const Long live = startLive(handle, c.hostChannel, c.streamType, &error);
    const auto opens = requests("live.open");
    if (c.deviceChannel == 0) {
      // Beyond the device: refused, nothing asked of the device.
      EXPECT_EQ(live, 0) << c.hostChannel;
      EXPECT_EQ(error, kErrNoLiveVideo);
      EXPECT_TRUE(opens.empty()) << c.hostChannel;
      continue;
    }
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(argInt(opens[0], "channel"), c.deviceChannel) << c.hostChannel;
    EXPECT_EQ(argInt(opens[0], "substream"), c.sub ? 1 : 0) << c.streamType;
    ASSERT_NE(live, 0) << c.hostChannel;
    EXPECT_EQ(api().StopRealPlay(live, 0, 0), 1);
  }
}

TEST_F(BrivaneContract, AChannelBeyondTheDeviceReachesNoOtherCamera) {
  // The camera has one channel, device channel 1: host channel 1 is beyond it, and its
  // number unmapped would name the camera's only channel.
  const Long handle = login("camera");
  const auto now = static_cast<Time32>(std::time(nullptr));
  std::vector<PtzCruiseRoute> routes(kCruiseRouteCount);
  PtzParam param{};
  // Cleared after the login, whose own requests would otherwise count as something asked of the
  // device.
  site().log().clear();
  EXPECT_EQ(api().PlaybackByTime(handle, 1, now - 600, now, nullptr, &CallbackRecorder::onStream,
                                 m_recorder.user(), 0, 0),
            0);
  EXPECT_FALSE(api().SendPtzCtrl(handle, 1, kPtzReadCruiseList, &param, routes.data(), 0, false));
  EXPECT_TRUE(site().log().find("camera", "").empty()) << "nothing asked of the device";
  // The same call with channel 0 works, which shows that channel 1 was refused for its number and
  // not for the time span or the callback.
  EXPECT_NE(api().PlaybackByTime(handle, 0, now - 600, now, nullptr, &CallbackRecorder::onStream,
                                 m_recorder.user(), 0, 0),
            0)
      << "host channel 0 is the camera's";
}

TEST_F(BrivaneContract, RefusedLiveViewUsesNoHandleNumber) {
  const Long handle = login();
  devsim::FaultConfig fault;
  fault.op = "live.open";
  fault.error = 24;
  // The fault is good for one open, so the first startLive is refused and the next goes through
  // with 1001, the number the refused one would have had.
  fault.times = 1;
  ASSERT_TRUE(site().addFault("recorder", fault));
  int error = 0;
  EXPECT_EQ(startLive(handle, 0, 0, &error), 0);
  EXPECT_EQ(error, kErrNoLiveVideo);
  EXPECT_EQ(startLive(handle, 0, 0, &error), 1001);
  EXPECT_EQ(startLive(4711, 0, 0, &error), 0) << "unknown login";
}

TEST_F(BrivaneContract, TwoViewsOfOneChannelBothDeliver) {
  const Long handle = login();
  const Long a = startLive(handle, 1);
  const Long b = startLive(handle, 1);
  ASSERT_NE(a, 0);
  ASSERT_NE(b, 0);
  EXPECT_TRUE(m_recorder.waitForBlocks(a, 5));
  EXPECT_TRUE(m_recorder.waitForBlocks(b, 5));
}

TEST_F(BrivaneContract, ConcurrentStartsAndStopsTearDownOnlyTheirOwn) {
  // Eight host threads log in, open a view, steer it and close everything, over and over:
  // the SDK hands freed user IDs and stream handles straight to the next thread.
  restartSite(R"({"devices": [{"name": "camera", "typeCode": 31, "analogChannels": 1,
    "maxSessions": 64, "users": [{"name": "admin", "password": "80417"}]}]})");
  constexpr int kThreads = 8;
  constexpr int kRounds = 60;
  std::atomic<int> failures{0};
  // One string per thread, sized before the threads start, so each thread writes only its own and
  // no lock is needed.
  std::vector<std::string> notes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, because the loop goes on counting while the thread runs.
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const Long handle = login("camera");
        // A step is tried only when the handle it needs exists. Logout needs just the login, so a
        // round whose view failed still ends its session.
        const Long live = handle ? startLive(handle, 0) : 0;
        PtzParam param{0, 4, 0, 0, 0, 1};
        const bool steered =
            live && api().SendPtzCtrl(handle, 0, kPtzTiltUp, &param, nullptr, 0, false);
        const bool stopped = live && api().StopRealPlay(live, 0, 0) == 1;
        const bool loggedOut = handle && api().Logout(handle) == 1;
        if (!(handle && live && steered && stopped && loggedOut)) {
          ++failures;
          notes[t] += " round " + std::to_string(round) + ": login " + std::to_string(handle) +
                      " live " + std::to_string(live) + " steered " + std::to_string(steered) +
                      " stopped " + std::to_string(stopped) + " out " + std::to_string(loggedOut) +
                      ";";
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (const auto& n : notes) EXPECT_TRUE(n.empty()) << n;
  // After 480 rounds the device must hold no session and no stream, and the numbers must start
  // again at 1000 and 1001. A leaked handle would push them up.
  EXPECT_EQ(site().sessions("camera"), 0u);
  EXPECT_TRUE(site().openStreams("camera").empty());
  const Long again = login("camera");
  EXPECT_EQ(again, 1000) << "no handle number leaked";
  EXPECT_EQ(startLive(again, 0), 1001);
}

TEST_F(BrivaneContract, KeyFramesOnMainAndSubStream) {
  const Long handle = login();
  // Stream types 0 and 1 ask for a key frame on the main stream, 2 and 4 on the substream.
  const struct {
    int streamType;
    std::int64_t sub;
  } cases[] = {{0, 0}, {1, 0}, {2, 1}, {4, 1}};
  for (const auto& c : cases) {
    site().log().clear();
    EXPECT_TRUE(api().MakeKeyFrame(handle, 3, c.streamType));
    const auto asked = requests("live.keyframe");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(argInt(asked[0], "substream"), c.sub) << c.streamType;
    EXPECT_EQ(argInt(asked[0], "channel"), 3) << "the channel goes unmapped";
  }
  EXPECT_FALSE(api().MakeKeyFrame(999, 0, 0));
}

// 0 reports a failed start, yet the SDK's own talk handles begin at 0, so the adapter adds 1 on
// the way out and takes it off on the way in: host 1 is SDK 0, and host 0 becomes -1. The audio
// callback is not shifted and still says 0.
TEST_F(BrivaneContract, TalkHandlesAreTheSdksPlusOne) {
  const Long handle = login();
  TalkFormat format{1, 16, 8000};
  const Long talk = api().StartTalk(handle, &format, &CallbackRecorder::onTalk, m_recorder.user());
  ASSERT_EQ(talk, 1) << "the SDK's first talk handle, 0, reaches the host as 1";
  std::vector<char> tone(320, 0x55);
  EXPECT_NE(api().SendTalkData(talk, tone.data(), static_cast<int>(tone.size())), 0);
  ASSERT_TRUE(m_recorder.waitFor([&] { return !m_recorder.talks().empty(); }));
  EXPECT_EQ(m_recorder.talks().front().handle, 0) << "audio names the SDK's handle";
  EXPECT_FALSE(api().StopTalk(0, 0)) << "handle 0 goes to BRNetSDK as -1";
  EXPECT_TRUE(api().StopTalk(talk, 0));
  EXPECT_EQ(api().StartTalk(777, &format, &CallbackRecorder::onTalk, 0), 0);
  const auto stats = site().talk("recorder");
  ASSERT_TRUE(stats.has_value());
  EXPECT_GE(stats->bytesIn, 320u);
}

// Starts each test with a login and an open live view on the camera's only channel, since PTZ
// commands go through that view's handle. The log is cleared last, so it holds just what the test
// itself sends.
class BrivanePtz : public BrivaneContract {
 protected:
  void SetUp() override {
    BrivaneContract::SetUp();
    m_login = login("camera");
    ASSERT_NE(m_login, 0);
    m_live = startLive(m_login, 0);
    ASSERT_NE(m_live, 0);
    site().log().clear();
  }
  // The parameters are copied into m_param and passed from there, so a test can look afterwards at
  // what the adapter wrote into them, such as the stop flag.
  bool ptz(int code, PtzParam param, PtzCruiseRoute* cruises = nullptr) {
    m_param = param;
    return api().SendPtzCtrl(m_login, 0, code, &m_param, cruises, 0, false);
  }
  // rfind with position 0 matches only at the start, so this keeps the ops that begin with "ptz."
  // and leaves out the live view's.
  std::vector<devsim::LogEntry> ptzRequests() {
    std::vector<devsim::LogEntry> out;
    for (const auto& e : site().log().find("camera", ""))
      if (e.op.rfind("ptz.", 0) == 0) out.push_back(e);
    return out;
  }
  Long m_login = 0;
  Long m_live = 0;
  PtzParam m_param{};
};

TEST_F(BrivanePtz, SpeedScaling) {
  // The device speed is half the host's, rounded down and held between 1 and 7: 5 gives 2, 13
  // gives 6, 99 gives 49 and is held at 7, and 0 and -4 are raised to 1.
  const struct {
    std::int32_t hostSpeed;
    std::int64_t deviceSpeed;
  } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 2}, {13, 6}, {14, 7}, {99, 7}, {-4, 1}};
  for (const auto& c : cases) {
    site().log().clear();
    ASSERT_TRUE(ptz(kPtzPanLeft, PtzParam{0, c.hostSpeed, 0, 0, 0, 0}));
    const auto sent = ptzRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(argInt(sent[0], "speed"), c.deviceSpeed) << c.hostSpeed;
  }
}

TEST_F(BrivanePtz, MovementsChangeTheCameraState) {
  // The last field is the stop flag: 0 starts the movement, 1 ends it. Host channel 0 is the
  // camera's device channel 1, the number the site is asked for.
  ASSERT_TRUE(ptz(kPtzTiltUp, PtzParam{0, 8, 0, 0, 0, 0}));
  auto state = site().ptz("camera", 1);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->moving.count(wire::PtzAction::tiltUp), 1u);
  ASSERT_TRUE(ptz(kPtzTiltUp, PtzParam{0, 8, 0, 0, 0, 1}));
  state = site().ptz("camera", 1);
  EXPECT_EQ(state->moving.count(wire::PtzAction::tiltUp), 0u);
}

TEST_F(BrivanePtz, StopFlagsTheAdapterWrites) {
  // The flags passed in contradict the codes, 1 for the start and 0 for the stop: the code alone
  // decides, and the adapter overwrites the flag in the host's own struct.
  ASSERT_TRUE(ptz(kPtzAutoPanStart, PtzParam{0, 4, 0, 0, 0, 1}));
  EXPECT_EQ(m_param.stopFlag, 0);
  ASSERT_TRUE(ptz(kPtzAutoPanStop, PtzParam{0, 4, 0, 0, 0, 0}));
  EXPECT_EQ(m_param.stopFlag, 1) << "41 leaves 1 in the host's stop flag";
  const auto sent = ptzRequests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(argInt(sent[0], "stop"), 0);
  EXPECT_EQ(argInt(sent[1], "stop"), 1);
}

TEST_F(BrivanePtz, AuxiliarySwitches) {
  // The first field picks the switch, 1 for the wiper and 2 for the light. The stop flag of 1
  // given here does not keep the wiper from going on.
  ASSERT_TRUE(ptz(kPtzAuxOn, PtzParam{1, 0, 0, 0, 0, 1}));
  EXPECT_TRUE(site().ptz("camera", 1)->wiper);
  ASSERT_TRUE(ptz(kPtzAuxOn, PtzParam{2, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(site().ptz("camera", 1)->light);
  ASSERT_TRUE(ptz(kPtzAuxOff, PtzParam{0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(site().ptz("camera", 1)->light);
  EXPECT_EQ(m_param.stopFlag, 1);
}

TEST_F(BrivanePtz, PresetsRoundTrip) {
  ASSERT_TRUE(ptz(kPtzPanRight, PtzParam{0, 14, 0, 0, 0, 0}));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(ptz(kPtzPanRight, PtzParam{0, 14, 0, 0, 0, 1}));
  ASSERT_TRUE(ptz(kPtzSetPreset, PtzParam{0, 5, 0, 0, 0, 0}));
  EXPECT_EQ(site().ptz("camera", 1)->presets.count(5), 1u);
  ASSERT_TRUE(ptz(kPtzGotoPreset, PtzParam{0, 5, 0, 0, 0, 0}));
  EXPECT_EQ(site().ptz("camera", 1)->lastPreset, 5);
  ASSERT_TRUE(ptz(kPtzDeletePreset, PtzParam{0, 5, 0, 0, 0, 0}));
  EXPECT_EQ(site().ptz("camera", 1)->presets.count(5), 0u);
}

TEST_F(BrivanePtz, CruisesAndTheCruiseList) {
  // Points 0 and 1 of cruise 3: preset 7 then preset 9.
  ASSERT_TRUE(ptz(kPtzAddCruisePoint, PtzParam{3, 7, 10, 4, 0, 0}));
  // The fields are cruise, preset, dwell, speed, point index and stop flag. Each point goes to the
  // device as three requests, so two points make six.
  ASSERT_TRUE(ptz(kPtzAddCruisePoint, PtzParam{3, 9, 20, 5, 1, 0}));
  EXPECT_EQ(ptzRequests().size(), 6u) << "three calls per point";
  ASSERT_TRUE(ptz(kPtzCruise, PtzParam{3, 0, 0, 0, 0, 0}));
  EXPECT_EQ(site().ptz("camera", 1)->runningCruise, 3);
  ASSERT_TRUE(ptz(kPtzCruise, PtzParam{3, 0, 0, 0, 0, 1}));
  EXPECT_EQ(site().ptz("camera", 1)->runningCruise, 0);

  std::vector<PtzCruiseRoute> routes(kCruiseRouteCount);
  // A filler of 0xEE shows which bytes the adapter writes, since a zero could be either a written
  // count or untouched memory.
  std::memset(routes.data(), 0xEE, routes.size() * sizeof(PtzCruiseRoute));
  ASSERT_TRUE(ptz(kPtzReadCruiseList, PtzParam{}, routes.data()));
  // Cruise n is found at index n - 1.
  const PtzCruiseRoute& r3 = routes[2];
  EXPECT_EQ(r3.cruiseNumber, 3);
  ASSERT_EQ(r3.pointCount, 2);
  EXPECT_EQ(r3.points[0].index, 0);
  EXPECT_EQ(r3.points[0].preset, 7);
  EXPECT_EQ(r3.points[0].dwell, 10);
  EXPECT_EQ(r3.points[0].speed, 4);
  EXPECT_EQ(r3.points[1].preset, 9);
  EXPECT_EQ(r3.points[0].reserved[0], 0xEE) << "bytes the adapter does not own stay";
  // A cruise with no points: count 0, its other bytes (byte 9 too) as the host had them.
  EXPECT_EQ(routes[0].pointCount, 0);
  EXPECT_EQ(routes[0].cruiseNumber, 0xEE);

  ASSERT_TRUE(ptz(kPtzRemoveCruisePoint, PtzParam{3, 9, 0, 0, 1, 0}));
  ASSERT_TRUE(ptz(kPtzReadCruiseList, PtzParam{}, routes.data()));
  EXPECT_EQ(routes[2].pointCount, 1);
  EXPECT_FALSE(ptz(kPtzReadCruiseList, PtzParam{}, nullptr)) << "no list to fill";
}

TEST_F(BrivanePtz, FailedFirstCruiseCallMakesNoMore) {
  devsim::FaultConfig fault;
  fault.op = "ptz.cruise";
  fault.error = 23;
  fault.times = 1;
  ASSERT_TRUE(site().addFault("camera", fault));
  EXPECT_FALSE(ptz(kPtzAddCruisePoint, PtzParam{2, 7, 10, 4, 0, 0}));
  // Of the three requests that add a point only the refused first one was sent; those for dwell
  // and speed are held back.
  EXPECT_EQ(ptzRequests().size(), 1u);
}

TEST_F(BrivanePtz, AnyFailedCallOfACommandMakesItFail) {
  // Adding a point: a refused dwell still lets the speed go out, and the command fails.
  devsim::FaultConfig dwell;
  dwell.op = "ptz.cruise";
  dwell.match = {{"op", "setDwell"}};
  dwell.error = 23;
  dwell.times = 1;
  ASSERT_TRUE(site().addFault("camera", dwell));
  EXPECT_FALSE(ptz(kPtzAddCruisePoint, PtzParam{2, 7, 10, 4, 0, 0}));
  const auto sent = ptzRequests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].args["op"], "setSpeed");
  // The fault was used up by the first try, so this one succeeds. It sets the same point 0 of
  // cruise 2 again, which is why the list read below shows one point and not two.
  ASSERT_TRUE(ptz(kPtzAddCruisePoint, PtzParam{2, 7, 10, 4, 0, 0}));

  // Reading the list: one refused cruise fails the read; the others are still written.
  devsim::FaultConfig cruise5;
  cruise5.op = "ptz.getcruise";
  cruise5.match = {{"cruise", 5}};
  cruise5.error = 23;
  cruise5.times = 1;
  ASSERT_TRUE(site().addFault("camera", cruise5));
  std::vector<PtzCruiseRoute> routes(kCruiseRouteCount);
  std::memset(routes.data(), 0xEE, routes.size() * sizeof(PtzCruiseRoute));
  EXPECT_FALSE(ptz(kPtzReadCruiseList, PtzParam{}, routes.data()));
  EXPECT_EQ(routes[1].cruiseNumber, 2);
  EXPECT_EQ(routes[1].pointCount, 1);
  EXPECT_EQ(routes[4].pointCount, 0xEE) << "the refused cruise is left as it was";
  EXPECT_EQ(routes[0].pointCount, 0) << "an empty cruise that was read";
}

TEST_F(BrivanePtz, TracksAndTheTrackStopForm) {
  ASSERT_TRUE(ptz(kPtzTrackRecordStart, PtzParam{}));
  EXPECT_TRUE(site().ptz("camera", 1)->trackRecording);
  ASSERT_TRUE(ptz(kPtzTrackRecordStop, PtzParam{}));
  ASSERT_TRUE(ptz(kPtzTrackRun, PtzParam{0, 0, 0, 0, 0, 2}));
  EXPECT_TRUE(site().ptz("camera", 1)->trackRunning) << "stop flag 2 runs the track";
  site().log().clear();
  ASSERT_TRUE(ptz(kPtzTrackRun, PtzParam{0, 0, 0, 0, 0, 1}));
  ASSERT_TRUE(ptz(kPtzTrackStop, PtzParam{}));
  const auto sent = ptzRequests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].op, "ptz.control") << "48 with stop flag 1 stops like 49";
  EXPECT_EQ(sent[1].op, "ptz.control");
  // PtzParam{} went in with a stop flag of 0, so the 1 was written by the adapter.
  EXPECT_EQ(m_param.stopFlag, 1);
}

TEST_F(BrivanePtz, UnsupportedCodesAndChannelsSendNothing) {
  for (int code : {10, 15, 16, 31, 39, 42, 45, 50, 52, 55, -1, 1000}) {
    EXPECT_FALSE(ptz(code, PtzParam{0, 4, 0, 0, 0, 0})) << code;
  }
  // m_param still holds usable values from the loop, so each call below is refused for a single
  // reason: a channel out of range, a negative one, no parameters, or a login that does not exist.
  EXPECT_FALSE(api().SendPtzCtrl(m_login, 64, kPtzTiltUp, &m_param, nullptr, 0, false));
  EXPECT_FALSE(api().SendPtzCtrl(m_login, -1, kPtzTiltUp, &m_param, nullptr, 0, false));
  EXPECT_FALSE(api().SendPtzCtrl(m_login, 0, kPtzTiltUp, nullptr, nullptr, 0, false));
  EXPECT_FALSE(api().SendPtzCtrl(31337, 0, kPtzTiltUp, &m_param, nullptr, 0, false));
  EXPECT_TRUE(ptzRequests().empty());
}

TEST_F(BrivanePtz, AStoppedLiveViewSteersNothing) {
  ASSERT_EQ(api().StopRealPlay(m_live, 0, 0), 1);
  // The login is still valid; the command fails because there is no open view to send it through.
  EXPECT_FALSE(ptz(kPtzTiltUp, PtzParam{0, 4, 0, 0, 0, 0}));
  EXPECT_FALSE(api().SendPtzCtrl(m_login, 1, kPtzTiltUp, &m_param, nullptr, 0, false))
      << "a channel never opened";
  EXPECT_TRUE(ptzRequests().empty());
}

TEST_F(BrivanePtz, PtzWorksWhileAnyViewOfTheChannelIsOpen) {
  // Stopping either of two views leaves the other to steer through.
  for (bool stopLaterFirst : {true, false}) {
    const Long other = startLive(m_login, 0);
    ASSERT_NE(other, 0);
    const Long first = stopLaterFirst ? other : m_live;
    const Long second = stopLaterFirst ? m_live : other;
    site().log().clear();
    ASSERT_EQ(api().StopRealPlay(first, 0, 0), 1);
    EXPECT_TRUE(ptz(kPtzTiltUp, PtzParam{0, 4, 0, 0, 0, 1})) << stopLaterFirst;
    EXPECT_EQ(ptzRequests().size(), 1u);
    ASSERT_EQ(api().StopRealPlay(second, 0, 0), 1);
    EXPECT_FALSE(ptz(kPtzTiltUp, PtzParam{0, 4, 0, 0, 0, 1})) << "no view left";
    // Still one: the command after the last stop never reached the device.
    EXPECT_EQ(ptzRequests().size(), 1u);
    // Both views are closed by now, so the next round needs a new m_live to start from two again.
    m_live = startLive(m_login, 0);
    ASSERT_NE(m_live, 0);
  }
}

}  // namespace
}  // namespace qorv::test
