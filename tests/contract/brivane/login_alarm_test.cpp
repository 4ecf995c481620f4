// Login, handle numbers, error translation, device classes and alarm dispatch.
#include <algorithm>
#include <ctime>
#include <functional>
#include <thread>

#include "brivane_fixture.h"

namespace qorv::test {
namespace {

// Drives the host-facing exports against simulated devices and checks what comes back: handle
// numbers, translated error codes, device records and alarm events. A test usually logs in, causes
// something on the simulated site (a fault, an offline device, a raised alarm) and then reads a
// return value or the recorder that collects callbacks. The alarm tests share a subclass that
// registers the message callback before they log in. Alarms arrive asynchronously, so those tests
// wait for a count and, where a surplus alarm would be wrong, pause before looking again. Exact
// numbers such as 1000 and 1001 hold because a test starts with no handle in use.
TEST_F(BrivaneContract, HandleNumbersStartAt1000AndAreReusedLowestFirst) {
  const Long first = login();
  const Long second = login("camera");
  EXPECT_EQ(first, 1000);
  EXPECT_EQ(second, 1001);
  // Frees 1000 while 1001 is still taken, so the next login has to fill the gap instead of moving
  // on to 1002.
  EXPECT_NE(api().Logout(first), 0);
  EXPECT_EQ(login(), 1000);
  EXPECT_EQ(api().Logout(4242), 0) << "unknown handle";
  EXPECT_EQ(api().Logout(first), 1) << "the reused number names the new login";
}

// Each row makes one login fail with an SDK error and checks the host code that comes out, for
// example 7 as kErrUnreachable. The row with 99 has no host counterpart and passes through
// unchanged.
TEST_F(BrivaneContract, LoginFailuresAreTranslated) {
  const struct {
    std::uint32_t sdkError;
    int hostError;
  } cases[] = {{1, kErrWrongPassword}, {7, kErrUnreachable},  {10, kErrTimeout}, {24, kErrBusy},
               {47, kErrNoSuchUser},   {153, kErrUserLocked}, {99, 99}};
  for (const auto& c : cases) {
    devsim::FaultConfig fault;
    fault.op = "login";
    fault.error = c.sdkError;
    // Used up by this row's login, so the fault cannot answer the next row's.
    fault.times = 1;
    ASSERT_TRUE(site().addFault("recorder", fault));
    LoginDeviceInfo info{};
    // Two sentinels with opposite fates: -7 has to survive the failed login, while 12345 has to be
    // replaced by the translated code.
    info.channelCount = -7;
    int error = 12345;
    EXPECT_EQ(login("recorder", "admin", "80417", &info, &error), 0) << c.sdkError;
    EXPECT_EQ(error, c.hostError) << c.sdkError;
    EXPECT_EQ(info.channelCount, -7) << "info is not touched on failure";
  }
}

// No fault is injected here. The first two refusals come from the device's own user list and the
// third from a failed connection, so the translation is exercised with errors that arise by
// themselves.
TEST_F(BrivaneContract, RealRefusalsReachTheHostInWords) {
  int error = 0;
  EXPECT_EQ(login("recorder", "admin", "wrong", nullptr, &error), 0);
  EXPECT_EQ(error, kErrWrongPassword);
  EXPECT_EQ(login("recorder", "nobody", "x", nullptr, &error), 0);
  EXPECT_EQ(error, kErrNoSuchUser);
  // A closed port: nothing listens there once the device is offline.
  ASSERT_TRUE(site().setOnline("camera", false));
  EXPECT_EQ(login("camera", "admin", "80417", nullptr, &error), 0);
  EXPECT_EQ(error, kErrUnreachable);
}

// A null address or user name is refused with handle 0, while null out-pointers are merely
// skipped. The closing 1000 also shows that the two refused calls used up no handle number.
TEST_F(BrivaneContract, NullInputsFailAndNullOutputsAreNotWritten) {
  int error = 0;
  EXPECT_EQ(api().LoginDevice(nullptr, port("recorder"), "admin", "80417", nullptr, &error, 0), 0);
  EXPECT_EQ(api().LoginDevice("127.0.0.1", port("recorder"), nullptr, "80417", nullptr, &error, 0),
            0);
  // A successful login with no out-records at all.
  EXPECT_EQ(api().LoginDevice("127.0.0.1", port("recorder"), "admin", "80417", nullptr, nullptr,
                              1 /* P2P flag: an ordinary login */),
            1000);
}

// The class follows the type code (20, 31 and 75 here), and the channel count is the sum of analog
// and IP channels: 4 + 8 = 12 for the nvr. Counts absent from the device's record, such as the
// dvr's alarm inputs, are reported as 0.
TEST_F(BrivaneContract, DeviceInfoAndClassesFromTheDeviceRecord) {
  restartSite(R"({"devices": [
    {"name": "nvr", "typeCode": 20, "users": [{"name": "admin", "password": "80417"}],
     "analogChannels": 4, "ipChannels": 8, "alarmInputs": 4, "alarmOutputs": 2,
     "audioChannels": 1},
    {"name": "ipc", "typeCode": 31, "users": [{"name": "admin", "password": "80417"}],
     "analogChannels": 1, "alarmInputs": 1, "alarmOutputs": 1, "audioChannels": 1},
    {"name": "dvr", "typeCode": 75, "users": [{"name": "admin", "password": "80417"}],
     "analogChannels": 16}]})");
  const struct {
    const char* device;
    std::int32_t deviceClass, channels, alarmIn, alarmOut, audio;
  } cases[] = {{"nvr", kClassNvr, 12, 4, 2, 1},
               {"ipc", kClassIpc, 1, 1, 1, 1},
               {"dvr", kClassDvr, 16, 0, 0, 0}};
  for (const auto& c : cases) {
    LoginDeviceInfo info;
    // A nonzero fill lets a field that login leaves alone be told from one it writes as 0. The dvr
    // row needs this, since three of its counts must really be written as 0.
    std::memset(&info, 0x5A, sizeof(info));
    ASSERT_NE(login(c.device, "admin", "80417", &info), 0) << c.device;
    EXPECT_EQ(info.deviceClass, c.deviceClass) << c.device;
    EXPECT_EQ(info.channelCount, c.channels) << c.device;
    EXPECT_EQ(info.alarmInCount, c.alarmIn) << c.device;
    EXPECT_EQ(info.alarmOutCount, c.alarmOut) << c.device;
    EXPECT_EQ(info.audioChannelCount, c.audio) << c.device;
    EXPECT_EQ(info.reserved16, 0x5A5A5A5A) << "fields Brivane does not name stay as they were";
    EXPECT_EQ(info.talkChannelCount, 0x5A5A5A5A);
    EXPECT_EQ(info.reserved24, 0x5A5A5A5A);
  }
}

class BrivaneAlarms : public BrivaneContract {
 protected:
  // The callback goes in as an untyped pointer, so the compiler cannot check that onMessage has
  // the signature this kind of notification calls. The user value is what leads the callback back
  // to this test's recorder.
  void SetUp() override {
    BrivaneContract::SetUp();
    api().SetMessageCallback(kNotifyMessage, reinterpret_cast<void*>(&CallbackRecorder::onMessage),
                             m_recorder.user());
  }
  // Counts the alarms recorded since the test began, not new ones, so a test that raises several
  // passes a growing n. Reaching n is enough: the result does not show that no further alarm
  // follows.
  bool waitForAlarms(std::size_t n) {
    return m_recorder.waitFor([&] { return m_recorder.alarms().size() >= n; },
                              std::chrono::seconds(5));
  }
};

// The code depends on message kind and type together. Under 0x1100, types 3, 0 and 2 mean motion,
// input and video loss; under 0x4000, type 6 means tampering and type 9 ends up as alarm input.
TEST_F(BrivaneAlarms, BothMessageKindsReachTheLoginHandle) {
  const Long handle = login();
  ASSERT_NE(handle, 0);
  const struct {
    std::uint32_t message;
    std::int32_t type;
    std::vector<std::int32_t> channels;
    int code;
    // Flags outside 0 to 255 are cleared, not cut to their low byte. The -1 row tells the two
    // apart: its low byte would be 255, yet the host must see 0. For 256 both ways give 0.
    std::vector<std::uint8_t> state;  // the first bytes the host must see
  } cases[] = {
      {0x1100, 3, {0, 0, 1}, kAlarmMotion, {0, 0, 1}},
      {0x1100, 0, {1, 256, 255}, kAlarmInput, {1, 0, 255}},  // a flag of 256 arrives as 0
      {0x1100, 3, {-1, 7}, kAlarmMotion, {0, 7}},            // and one of -1
      {0x1100, 2, {0, 1}, kAlarmVideoLoss, {0, 1}},
      {0x4000, 6, {1, 0, 0, 1}, kAlarmTampering, {1, 0, 0, 1}},
      {0x4000, 9, {0, 1}, kAlarmInput, {0, 1}},  // other types: alarm input
  };
  // A running total, because alarms of earlier rows stay in the recorder. Once the n-th is in, the
  // last entry is this row's.
  std::size_t n = 0;
  for (const auto& c : cases) {
    devsim::AlarmSpec alarm;
    alarm.message = c.message;
    alarm.type = c.type;
    alarm.channels = c.channels;
    ASSERT_TRUE(site().raiseAlarm("recorder", alarm));
    ASSERT_TRUE(waitForAlarms(++n)) << c.message << "/" << c.type;
    const AlarmEvent got = m_recorder.alarms().back();
    EXPECT_EQ(got.handle, handle);
    EXPECT_EQ(got.code, c.code) << c.message << "/" << c.type;
    ASSERT_EQ(got.state.size(), 32u) << "always 32 bytes of channel state";
    for (std::size_t i = 0; i < c.state.size(); ++i) EXPECT_EQ(got.state[i], c.state[i]) << i;
    // Channels beyond the row's list must read 0, so state left over from an earlier, longer alarm
    // would show up here.
    for (std::size_t i = c.state.size(); i < 32; ++i) EXPECT_EQ(got.state[i], 0) << i;
  }
}

// The three messages carry the same motion data as the real alarm, so the message number is the
// only ground for dropping them. 0x1101 and 0x4001 lie one above the two accepted kinds.
TEST_F(BrivaneAlarms, MessagesOfOtherKindsAreNoAlarms) {
  ASSERT_NE(login(), 0);
  for (std::uint32_t message : {0x1101u, 0x3000u, 0x4001u}) {
    devsim::AlarmSpec other = devsim::AlarmSpec::onChannels(3, {1});
    other.message = message;
    ASSERT_TRUE(site().raiseAlarm("recorder", other));
  }
  // Messages of one device arrive in order: once the real alarm is in, the others were seen.
  ASSERT_TRUE(site().raiseAlarm("recorder", devsim::AlarmSpec::onChannels(3, {1}, 0x1100)));
  ASSERT_TRUE(waitForAlarms(1));
  // The wait ends with the first alarm. The pause lets a surplus one turn up before the exact
  // count is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto alarms = m_recorder.alarms();
  ASSERT_EQ(alarms.size(), 1u) << "only the alarm message reaches the host";
  EXPECT_EQ(alarms[0].code, kAlarmMotion);
}

TEST_F(BrivaneAlarms, OnlyTheFirstLoginOfAnAddressIsTold) {
  const Long first = login();
  const Long second = login();
  ASSERT_NE(second, 0);
  ASSERT_TRUE(site().raiseAlarm("recorder", devsim::AlarmSpec::onChannels(3, {1})));
  ASSERT_TRUE(waitForAlarms(1));
  // Gives the second login's delivery time to arrive as well. The number of callbacks is left
  // open; what counts is that none names the second handle.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto alarms = m_recorder.alarms();
  // Both logins receive the device's message; the lower user ID's handle is told, each time.
  for (const auto& a : alarms) EXPECT_EQ(a.handle, first);
}

// With the first login gone, the address must lead to the remaining one. A binding kept on the old
// handle would lose the alarm or report a number that is no longer valid.
TEST_F(BrivaneAlarms, WhenTheFirstLoginOfAnAddressGoesTheNextIsTold) {
  const Long first = login();
  const Long second = login();
  ASSERT_NE(second, 0);
  ASSERT_EQ(api().Logout(first), 1);
  ASSERT_TRUE(site().raiseAlarm("recorder", devsim::AlarmSpec::onChannels(3, {1})));
  ASSERT_TRUE(waitForAlarms(1));
  EXPECT_EQ(m_recorder.alarms().back().handle, second);
}

TEST_F(BrivaneAlarms, TheAddressIsMatchedAsTheHostGaveIt) {
  // One device reached by its host name and by its address: each login hears the
  // messages that come in under its own address text.
  int error = 0;
  const Long byName =
      api().LoginDevice("localhost", port("recorder"), "admin", "80417", nullptr, &error, 0);
  const Long byAddress = login();
  ASSERT_NE(byName, 0);
  ASSERT_NE(byAddress, 0);
  ASSERT_TRUE(site().raiseAlarm("recorder", devsim::AlarmSpec::onChannels(3, {1})));
  // One raised alarm has to produce two callbacks, one for each address text.
  ASSERT_TRUE(waitForAlarms(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The two deliveries may come in either order, so the handles are sorted. byName logged in first
  // and has the lower number, which makes this the ascending order. Comparing whole vectors also
  // rules out a third callback.
  std::vector<Long> told;
  for (const auto& a : m_recorder.alarms()) told.push_back(a.handle);
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<Long>{byName, byAddress}));
}

// The alarm is raised twice, once while the stream runs and once after it stops. A lookup or a
// removal by SDK value alone would confuse the two records and name the wrong handle or lose the
// second alarm.
TEST_F(BrivaneAlarms, StreamsSharingTheLoginsSdkValueDoNotShadowIt) {
  // The SDK numbers logins and streams from 0 each: the first live view's SDK handle equals
  // the first login's user ID.
  const Long handle = login();
  const Long live = startLive(handle, 0);
  ASSERT_NE(live, 0);
  ASSERT_TRUE(site().raiseAlarm("recorder", devsim::AlarmSpec::onChannels(3, {0})));
  ASSERT_TRUE(waitForAlarms(1));
  EXPECT_EQ(m_recorder.alarms().back().handle, handle);
  ASSERT_EQ(api().StopRealPlay(live, 0, 0), 1);
  ASSERT_TRUE(site().raiseAlarm("recorder", devsim::AlarmSpec::onChannels(3, {0})));
  ASSERT_TRUE(waitForAlarms(2)) << "stopping the stream must not unbind the login";
  EXPECT_EQ(m_recorder.alarms().back().handle, handle);
}

// Setting the callback again is not enough to resume delivery; a login is. It need not be to the
// same device: the camera's login brings back the recorder's alarms.
TEST_F(BrivaneAlarms, ClearingTheCallbackStopsAlarmsUntilTheNextLogin) {
  ASSERT_NE(login(), 0);
  api().SetMessageCallback(kNotifyMessage, nullptr, 0);
  api().SetMessageCallback(kNotifyMessage, reinterpret_cast<void*>(&CallbackRecorder::onMessage),
                           m_recorder.user());
  ASSERT_TRUE(site().raiseAlarm("recorder", devsim::AlarmSpec::onChannels(3, {0})));
  // Nothing is expected, so there is no event to wait for and a fixed time has to pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(m_recorder.alarms().empty()) << "BRNetSDK stopped delivering";
  ASSERT_NE(login("camera"), 0);  // registers the message function again
  ASSERT_TRUE(site().raiseAlarm("recorder", devsim::AlarmSpec::onChannels(3, {0})));
  EXPECT_TRUE(waitForAlarms(1));
}

TEST_F(BrivaneAlarms, AlarmsOfUnknownAddressesAndIgnoredTypesChangeNothing) {
  // Neither call may touch the message callback set in SetUp. If kind 2 were taken for it, the
  // null would clear it and the camera's alarm below would never arrive.
  api().SetMessageCallback(1, reinterpret_cast<void*>(&CallbackRecorder::onMessage), 0);
  api().SetMessageCallback(2, nullptr, 0);
  ASSERT_NE(login("camera"), 0);
  ASSERT_TRUE(site().raiseAlarm("recorder", devsim::AlarmSpec::onChannels(3, {0})));
  ASSERT_TRUE(site().raiseAlarm("camera", devsim::AlarmSpec::onChannels(3, {0})));
  ASSERT_TRUE(waitForAlarms(1));
  // The alarms come from different devices, so the arrival of the camera's does not prove that the
  // recorder's has been handled yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(m_recorder.alarms().size(), 1u) << "the recorder has no login: dropped";
}

// Because the SDK values coincide, a handle passed on without a check of its kind would act on a
// real login or stream instead of failing.
TEST_F(BrivaneContract, AHandleOfAnotherKindIsRefused) {
  // The SDK numbers logins and each kind of stream from 0: the login's user ID, the live
  // view's and the playback's SDK handles are all 0 here.
  const Long handle = login();
  const Long live = startLive(handle, 0);
  const auto now = static_cast<Time32>(std::time(nullptr));
  const Long play = api().PlaybackByTime(handle, 0, now - 600, now, nullptr,
                                         &CallbackRecorder::onStream, m_recorder.user(), 0, 0);
  // Logins, live views and playbacks draw from one range of host numbers: the login holds 1000, so
  // these are the next two.
  ASSERT_EQ(live, 1001);
  ASSERT_EQ(play, 1002);
  const std::size_t sessions = site().sessions("recorder");
  PtzParam param{0, 4, 0, 0, 0, 0};
  int error = 0;
  const struct {
    const char* call;
    // Some exports signal refusal with 0 and others with false; the lambda turns both into one
    // answer.
    std::function<bool()> refused;
  } cases[] = {
      {"Logout(live)", [&] { return api().Logout(live) == 0; }},
      {"Logout(play)", [&] { return api().Logout(play) == 0; }},
      {"StopRealPlay(login)", [&] { return api().StopRealPlay(handle, 0, 0) == 0; }},
      {"StopRealPlay(play)", [&] { return api().StopRealPlay(play, 0, 0) == 0; }},
      {"StartRealPlay(live)",
       [&] {
         return api().StartRealPlay(live, 0, 0, nullptr, &CallbackRecorder::onStream, 0, &error) ==
                0;
       }},
      {"MakeKeyFrame(play)", [&] { return !api().MakeKeyFrame(play, 1, 0); }},
      {"SendPtzCtrl(live)",
       [&] { return !api().SendPtzCtrl(live, 0, kPtzTiltUp, &param, nullptr, 0, false); }},
      {"PlaybackControl(live)", [&] { return !api().PlaybackControl(live, 4, 0); }},
      {"PausePlayback(login)", [&] { return !api().PausePlayback(handle, 0, 0, 1); }},
      {"SeekPlayBack(live)", [&] { return !api().SeekPlayBack(live, 10, 0, 0, 0); }},
      {"StopPlayback(login)", [&] { return !api().StopPlayback(handle, 0, 0); }},
      {"StopPlayback(live)", [&] { return !api().StopPlayback(live, 0, 0); }},
      {"StopDownLoad(play)", [&] { return !api().StopDownLoad(play, 0, 0); }},
      {"SynDeviceTime(live)", [&] { return !api().SynDeviceTime(live); }},
  };
  // Emptied after the set-up traffic, so whatever the log holds below was caused by the refused
  // calls.
  site().log().clear();
  for (const auto& c : cases) EXPECT_TRUE(c.refused()) << c.call;
  EXPECT_TRUE(site().log().find("recorder", "").empty()) << "nothing reached the device";
  EXPECT_EQ(site().sessions("recorder"), sessions) << "the login is still logged in";
  EXPECT_EQ(site().openStreams("recorder").size(), 2u) << "both streams still run";
  // Each object is now ended through its proper handle, which shows that the refused calls left
  // all three records usable.
  EXPECT_EQ(api().StopPlayback(play, 0, 0), true);
  EXPECT_EQ(api().StopRealPlay(live, 0, 0), 1);
  EXPECT_EQ(api().Logout(handle), 1);
}

// A thousand logins take every number from 1000 to 1999. The device would accept 1100 sessions, so
// the next refusal comes from the lack of a handle number after the device has already let the
// login in.
TEST_F(BrivaneContract, NoFreeHandleNumberUndoesTheLogin) {
  restartSite(R"({"devices": [{"name": "recorder", "typeCode": 20, "maxSessions": 1100,
    "users": [{"name": "admin", "password": "80417"}], "analogChannels": 1}]})");
  std::vector<Long> handles;
  for (int i = 0; i < 1000; ++i) {
    const Long h = login();
    ASSERT_EQ(h, 1000 + i);
    handles.push_back(h);
  }
  const std::size_t sessions = site().sessions("recorder");
  DebugCapture capture;
  int error = 0;
  EXPECT_EQ(login("recorder", "admin", "80417", nullptr, &error), 0);
  EXPECT_EQ(error, kErrBusy);
  EXPECT_EQ(site().sessions("recorder"), sessions) << "the refused login is logged out again";
  // 1500 is now the only free number, so the search for one has to find a gap in the middle of a
  // full range.
  EXPECT_NE(api().Logout(1500), 0);
  EXPECT_EQ(login(), 1500) << "freeing one number makes it the next";
}

}  // namespace
}  // namespace qorv::test
