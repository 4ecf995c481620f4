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
    std::int32_t deviceClass, channels, audio;
  } cases[] = {{"nvr", kClassNvr, 4, 4}, {"ipc", kClassIpc, 1, 1}, {"hvr", kClassHvr, 8, 3},
               {"nvs", kClassNvs, 2, 2}, {"dvr", kClassDvr, 16, 4}, {"mix", kClassDvr, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    LoginDeviceInfo info;
    std::memset(&info, 0x5A, sizeof info);
    int error = 12345;
    const Long handle = login(c.device, "admin", "vorlu", &info, &error);
    ASSERT_NE(handle, 0);
    EXPECT_EQ(info.deviceClass, c.deviceClass);
    EXPECT_EQ(info.channelCount, c.channels);
    EXPECT_EQ(info.audioChannelCount, c.audio);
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
}

TEST_F(CalmothContract, LoginErrorsAreTranslated) {
  const struct {
    std::uint32_t sdkError;
    int hostError;
  } cases[] = {{1, kErrWrongPassword}, {2, kErrNoSuchUser},      {3, kErrTimeout},
               {4, kErrAlreadyLoggedIn}, {5, kErrUserLocked},    {6, kErrUserBlocked},
               {7, kErrBusy},          {8, 0},                   {9, kErrUnreachable},
               {99, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sdkError);
    devsim::FaultConfig fault;
    fault.op = "login";
    fault.error = c.sdkError;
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
    int slots;
  } cases[] = {{0x2101, kAlarmInput, 10},     {0x2102, kAlarmMotion, 100},   {0x2103, kAlarmVideoLoss, 32},
               {0x2104, kAlarmTampering, 33}, {0x2105, -1, 4},               {0x2106, kAlarmDiskFull, 1},
               {0x2107, kAlarmDiskError, 2},  {0x2199, -1, 3}};
  std::vector<std::pair<int, int>> expected;  // code, bytes
  for (const auto& c : cases) {
    devsim::AlarmSpec alarm;
    alarm.message = c.command;
    alarm.channels.assign(static_cast<std::size_t>(c.slots), 0);
    alarm.channels[0] = 1;
    alarm.channels.back() = 1;
    ASSERT_TRUE(site().raiseAlarm("nvr", alarm));
    if (c.code >= 0) expected.emplace_back(c.code, std::min(c.slots, kAlarmStateBytes));
  }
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
  ASSERT_TRUE(site().log().waitFor([](const devsim::LogEntry& e) { return e.device == "ipc" && e.op == "login" && e.seq > 0; },
                                   3s));
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (requests("login", "ipc").size() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(requests("login", "ipc").size(), 2u);
  EXPECT_NE(api().Logout(handle), 0);
}

TEST_F(CalmothContract, CallbacksOfOtherTypesChangeNothing) {
  api().SetMessageCallback(1, nullptr, 0);
  api().SetMessageCallback(2, nullptr, 0);
  const Long handle = login();
  ASSERT_NE(handle, 0);
  ASSERT_TRUE(site().raiseAlarm("nvr", devsim::AlarmSpec::onChannels(0, {0}, 0x2102)));
  EXPECT_TRUE(m_recorder.waitFor([&] { return !m_recorder.alarms().empty(); }));
  EXPECT_FALSE(api().InitP2PServerAddress());
  EXPECT_FALSE(api().SynDeviceTime(handle));
  EXPECT_TRUE(requests("time.set").empty());
}

}  // namespace
}  // namespace qorv::test
