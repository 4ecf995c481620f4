// Login: device classes, the audio channel rule, error translation; device messages and
// their translation; the disconnect callback.
#include <thread>

#include "calmoth_fixture.h"
#include "cmnetsdk_testing.h"

namespace qorv::test {
namespace {

using namespace std::chrono_literals;

TEST_F(CalmothContract, ClassesAndTheAudioChannelRule) {
  // Recorders of class 6 and 4 report their channels again as audio channels; the others
  // what the device's system attributes say.
  const struct {
    const char* device;
    // The counts differ for hvr, 8 and 3, and for dvr, 16 and 4, so their audio count comes from
    // the system attributes and not from the channel count.
    std::int32_t deviceClass, channels, audio;
  } cases[] = {{"nvr", kClassNvr, 4, 4},   {"ipc", kClassIpc, 1, 1},  {"hvr", kClassHvr, 8, 3},
               {"nvs", kClassNvs, 2, 2},   {"dvr", kClassDvr, 16, 4}, {"mix", kClassDvr, 1, 0},
               {"lower", kClassDvr, 1, 0}, {"t3", kClassNvs, 1, 1},   {"t21", kClassNvs, 1, 1},
               {"t22", kClassNvs, 1, 1},   {"t23", kClassNvs, 1, 1},  {"t24", kClassNvs, 1, 1},
               {"t32", kClassDvr, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    LoginDeviceInfo info;
    // The pattern marks the whole record: what the login leaves alone still reads 0x5A, which the
    // check on reserved16 relies on.
    std::memset(&info, 0x5A, sizeof info);
    int error = 12345;
    const Long handle = login(c.device, "admin", "vorlu", &info, &error);
    ASSERT_NE(handle, 0);
    EXPECT_EQ(info.deviceClass, c.deviceClass);
    EXPECT_EQ(info.channelCount, c.channels);
    EXPECT_EQ(info.audioChannelCount, c.audio);
    // The talk count is 1 as soon as there is audio at all, not one per channel: hvr has 3 audio
    // channels and 1 talk channel.
    EXPECT_EQ(info.talkChannelCount, c.audio > 0 ? 1 : 0);
    EXPECT_EQ(error, 12345);
    EXPECT_EQ(std::memcmp(&info.reserved16, "\x5A\x5A\x5A\x5A", 4), 0) << "not Calmoth's to write";
    EXPECT_NE(api().Logout(handle), 0);
    EXPECT_EQ(requests("logout", c.device).size(), 1u);
  }
  // The device was armed (ordinal 85) and asked for its attributes (ordinal 72, command 1).
  EXPECT_EQ(requests("alarm.subscribe", "nvr").size(), 1u);
  EXPECT_EQ(requests("config.get", "nvr").at(0).args["command"], 1);
  EXPECT_EQ(requests("alarm.unsubscribe", "nvr").size(), 1u) << "ordinal 9 before the logout";

  // Without the system attributes the login still succeeds; the host's audio and talk
  // counts stay as the host put them.
  devsim::FaultConfig refuse;
  refuse.op = "config.get";
  // Refuses only the attribute request, and only once; hvr is a device whose audio count depends
  // on it.
  refuse.match = {{"command", 1}};
  refuse.error = 12;
  refuse.times = 1;
  ASSERT_TRUE(site().addFault("hvr", refuse));
  LoginDeviceInfo info;
  std::memset(&info, 0x5A, sizeof info);
  const Long handle = login("hvr", "admin", "vorlu", &info);
  ASSERT_NE(handle, 0);
  EXPECT_EQ(info.channelCount, 8);
  EXPECT_EQ(info.deviceClass, kClassHvr);
  EXPECT_EQ(info.audioChannelCount, 0x5A5A5A5A);
  EXPECT_EQ(info.talkChannelCount, 0x5A5A5A5A);
  EXPECT_NE(api().Logout(handle), 0);
}

TEST_F(CalmothContract, InitSetsTheTimingsWhateverTheAdapterId) {
  for (int adapterId : {0, 5}) {
    SCOPED_TRACE(adapterId);
    // The library is already initialised when the test starts, so it is shut down first. Clearing
    // the trace then makes the single registration found below the one made by this InitSDK.
    api().UnInitSDK();
    cmn::testing::clearTrace();
    ASSERT_TRUE(api().InitSDK(adapterId));
    const auto timings = cmn::testing::timings();
    EXPECT_EQ(timings.connectMs, 5000u);
    EXPECT_EQ(timings.reconnectMs, 1000u);
    EXPECT_TRUE(timings.reconnect);
    EXPECT_EQ(timings.receiveMs, 3000u);
    const auto registered = cmn::testing::traceOf("message callback");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].detail, "set");
    // Discovered devices carry Calmoth's own adapter id either way.
    std::vector<DevSearchInfo> found(kMaxDiscoveredDevices);
    int count = 0;
    // SearchDevice gets no capacity, so the array has room for kMaxDiscoveredDevices. If nothing
    // were found, entry 0 would still be zero and the adapter id check would fail.
    ASSERT_TRUE(api().SearchDevice(found.data(), &count, 200));
    EXPECT_EQ(found[0].adapterId, 3);
  }
  api().SetMessageCallback(kNotifyMessage, reinterpret_cast<void*>(&CallbackRecorder::onMessage),
                           m_recorder.user());
  const Long handle = login();
  ASSERT_NE(handle, 0);
  ASSERT_TRUE(site().raiseAlarm("nvr", devsim::AlarmSpec::onChannels(0, {0}, 0x2102)));
  EXPECT_TRUE(m_recorder.waitFor([&] { return !m_recorder.alarms().empty(); }))
      << "the message callback was registered with cmnetsdk";
}

TEST_F(CalmothContract, AddressesLongerThan63CharactersReachNothing) {
  // 63 characters still fit the login buffer and go to cmnetsdk (which cannot resolve
  // them); 64 do not and reach neither cmnetsdk nor the proxy.
  const struct {
    std::size_t length;
    int p2p;
    bool sent;
  } cases[] = {{63, 0, true}, {64, 0, false}, {200, 0, false}, {64, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.p2p ? " p2p" : " direct"));
    const std::string address(c.length, 'a');
    // The trace grows from case to case, so each is judged by the difference. All four cases
    // return kErrUnreachable; only the trace tells a refused address from one that was passed on
    // and failed.
    const std::size_t logins = cmn::testing::traceOf("login").size();
    LoginDeviceInfo info{};
    int error = 12345;
    EXPECT_EQ(
        api().LoginDevice(address.c_str(), port("nvr"), "admin", "vorlu", &info, &error, c.p2p), 0);
    EXPECT_EQ(error, kErrUnreachable);
    EXPECT_EQ(cmn::testing::traceOf("login").size(), logins + (c.sent ? 1 : 0));
  }
  EXPECT_TRUE(site().log().find("relay", "").empty()) << "no proxy client was even made";
  EXPECT_TRUE(requests("login").empty());
}

// Injects each cmnetsdk login error for one login and checks the host error. Codes 8 and 99 give
// 0, so the error can be 0 although the login failed; the returned handle decides.
TEST_F(CalmothContract, LoginErrorsAreTranslated) {
  const struct {
    std::uint32_t sdkError;
    int hostError;
  } cases[] = {{1, kErrWrongPassword}, {2, kErrNoSuchUser},
               {3, kErrTimeout},       {4, kErrAlreadyLoggedIn},
               {5, kErrUserLocked},    {6, kErrUserBlocked},
               {7, kErrBusy},          {8, 0},
               {9, kErrUnreachable},   {99, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sdkError);
    devsim::FaultConfig fault;
    fault.op = "login";
    fault.error = c.sdkError;
    // One use only: the login below consumes it, so the next case and the real refusals after the
    // loop meet no leftover fault.
    fault.times = 1;
    ASSERT_TRUE(site().addFault("nvr", fault));
    LoginDeviceInfo info;
    std::memset(&info, 0x5A, sizeof info);
    int error = 12345;
    EXPECT_EQ(login("nvr", "admin", "vorlu", &info, &error), 0);
    EXPECT_EQ(error, c.hostError);
    // The zero-filled device record still reaches the host.
    EXPECT_EQ(info.channelCount, 0);
    EXPECT_EQ(info.alarmInCount, 0);
    // The nvr device reports kClassNvr when its login succeeds; a zero-filled record is classed as
    // kClassDvr instead, so the class says nothing about the device after a failed login.
    EXPECT_EQ(info.deviceClass, kClassDvr);
  }
  // Real refusals and a device that cannot be reached.
  int error = 0;
  EXPECT_EQ(login("nvr", "admin", "wrong", nullptr, &error), 0);
  EXPECT_EQ(error, kErrWrongPassword);
  EXPECT_EQ(login("nvr", "nobody", "x", nullptr, &error), 0);
  EXPECT_EQ(error, kErrNoSuchUser);
  ASSERT_TRUE(site().setOnline("dvr", false));
  EXPECT_EQ(login("dvr", "admin", "vorlu", nullptr, &error), 0);
  EXPECT_EQ(error, kErrUnreachable);
}

TEST_F(CalmothContract, AlarmsAreTranslatedAndCutTo32Bytes) {
  const Long handle = login();
  ASSERT_NE(handle, 0);
  const struct {
    std::uint32_t command;
    int code;  // -1: not passed on
    // The slot counts lie on both sides of the limit of 32: 100 and 33 are cut to 32, while 32 and
    // 10 pass whole.
    int slots;
  } cases[] = {{0x2101, kAlarmInput, 10},
               {0x2102, kAlarmMotion, 100},
               {0x2103, kAlarmVideoLoss, 32},
               {0x2104, kAlarmTampering, 33},
               {0x2105, -1, 4},
               {0x2106, kAlarmDiskFull, 1},
               {0x2107, kAlarmDiskError, 2},
               {0x2199, -1, 3}};
  std::vector<std::pair<int, int>> expected;  // code, bytes
  for (const auto& c : cases) {
    devsim::AlarmSpec alarm;
    alarm.message = c.command;
    alarm.channels.assign(static_cast<std::size_t>(c.slots), 0);
    alarm.channels[0] = 1;
    // With one slot this is the same element as channels[0]. In the cases of 33 and 100 slots the
    // last one lies beyond the cut.
    alarm.channels.back() = 1;
    ASSERT_TRUE(site().raiseAlarm("nvr", alarm));
    // Messages without a host code, 0x2105 and 0x2199, are left out, so six of the eight are
    // expected.
    if (c.code >= 0) expected.emplace_back(c.code, std::min(c.slots, kAlarmStateBytes));
  }
  // The wait ends as soon as enough alarms are in; the pause and the exact count after it catch a
  // message that should have been dropped but arrived late.
  ASSERT_TRUE(m_recorder.waitFor([&] { return m_recorder.alarms().size() >= expected.size(); }));
  std::this_thread::sleep_for(100ms);  // nothing more arrives
  const auto alarms = m_recorder.alarms();
  ASSERT_EQ(alarms.size(), expected.size());
  for (std::size_t i = 0; i < alarms.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(alarms[i].handle, handle);
    EXPECT_EQ(alarms[i].code, expected[i].first);
    ASSERT_EQ(static_cast<int>(alarms[i].state.size()), expected[i].second);
    EXPECT_EQ(alarms[i].state[0], 1);
  }
}

// Message 8472 is a request and not an alarm: the adapter answers the device itself and the host's
// callback stays silent.
TEST_F(CalmothContract, ReportRequestIsAnsweredAndNotPassedOn) {
  const Long handle = login();
  ASSERT_NE(handle, 0);
  const std::size_t answered = cmn::testing::traceOf("report answer").size();
  devsim::AlarmSpec report;
  report.message = 8472;
  ASSERT_TRUE(site().raiseAlarm("nvr", report));
  ASSERT_TRUE(site().log().waitFor("nvr", "report.answer", 3s)) << "ordinal 79 reached the device";
  std::this_thread::sleep_for(50ms);  // the call returns; nothing reaches the host meanwhile
  EXPECT_EQ(cmn::testing::traceOf("report answer").size(), answered + 1);
  EXPECT_TRUE(m_recorder.alarms().empty());
}

// The host is told of the drop with its login handle, address and port, while the handle stays
// usable through the reconnect.
TEST_F(CalmothContract, DroppedConnectionReachesTheDisconnectCallback) {
  const Long handle = login("ipc");
  ASSERT_NE(handle, 0);
  ASSERT_TRUE(site().dropConnections("ipc"));
  ASSERT_TRUE(m_recorder.waitFor([&] { return !m_recorder.disconnects().empty(); }));
  const auto d = m_recorder.disconnects().front();
  EXPECT_EQ(d.handle, handle);
  EXPECT_EQ(d.address, "127.0.0.1");
  EXPECT_EQ(d.port, port("ipc"));
  // The device is not forgotten: cmnetsdk logs in again and the login still works.
  ASSERT_TRUE(site().log().waitFor(
      [](const devsim::LogEntry& e) { return e.device == "ipc" && e.op == "login" && e.seq > 0; },
      3s));
  const auto until = std::chrono::steady_clock::now() + 3s;
  // Two login entries mean the original one and the reconnect. The loop gives up after 3 s, well
  // above the 1000 ms reconnect time set by InitSDK, and leaves the failure to the check below.
  while (requests("login", "ipc").size() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(requests("login", "ipc").size(), 2u);
  EXPECT_NE(api().Logout(handle), 0);
}

TEST_F(CalmothContract, CallbacksOfOtherTypesChangeNothing) {
  // Null callbacks for types 1 and 2 must not remove the message callback set before; the alarm
  // below still arrives through it.
  api().SetMessageCallback(1, nullptr, 0);
  api().SetMessageCallback(2, nullptr, 0);
  const Long handle = login();
  ASSERT_NE(handle, 0);
  ASSERT_TRUE(site().raiseAlarm("nvr", devsim::AlarmSpec::onChannels(0, {0}, 0x2102)));
  EXPECT_TRUE(m_recorder.waitFor([&] { return !m_recorder.alarms().empty(); }));
  EXPECT_FALSE(api().InitP2PServerAddress());
  // Fails although the login is valid, and sends the device no time.set.
  EXPECT_FALSE(api().SynDeviceTime(handle));
  EXPECT_TRUE(requests("time.set").empty());
}

}  // namespace
}  // namespace qorv::test
