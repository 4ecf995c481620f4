// Logins and their errors, timings, device messages, dropped connections.
#include "support.h"

namespace cmntest {
namespace {

using qorv::devsim::AlarmSpec;
using qorv::devsim::FaultConfig;

FaultConfig fault(const std::string& op, std::optional<std::uint32_t> error, bool silent = false) {
  FaultConfig f;
  f.op = op;
  f.error = error;
  f.silent = silent;
  f.times = 1;
  return f;
}

TEST_F(SdkTest, LoginFillsTheDeviceRecord) {
  CmnLoginRecord record;
  std::memset(&record, 0xEE, sizeof record);
  int error = -1;
  const CMN_LONG handle = login("nvr", "admin", "vorlu", &record, &error);
  ASSERT_GT(handle, 0);
  EXPECT_STREQ(record.serialNumber, "CLM-NVR-9");
  EXPECT_EQ(record.alarmInCount, 4);
  EXPECT_EQ(record.alarmOutCount, 2);
  EXPECT_EQ(record.diskCount, 2);
  EXPECT_EQ(record.deviceType, 31);
  EXPECT_EQ(record.channelCount, 4);
  EXPECT_EQ(error, -1) << "a successful login leaves the error alone";
  EXPECT_TRUE(sdk().logout(handle));
  EXPECT_FALSE(sdk().logout(handle));
  EXPECT_EQ(sdk().lastError(), cmn::testing::kErrInvalidHandle);
}

TEST_F(SdkTest, EveryLoginErrorComesFromItsCause) {
  struct Case {
    int expected;
    std::function<void(SdkTest&)> arrange;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {cmn::kErrPassword, [](SdkTest&) {}, "admin", "wrong"},
      {cmn::kErrNoUser, [](SdkTest&) {}, "nobody", "vorlu"},
      {cmn::kErrTimeout,
       [](SdkTest& t) { t.site->addFault("nvr", fault("login", std::nullopt, true)); }, "admin",
       "vorlu"},
      {cmn::kErrLoggedIn, [](SdkTest& t) { t.site->addFault("nvr", fault("login", 4)); }, "admin",
       "vorlu"},
      {cmn::kErrLocked,
       [](SdkTest& t) {  // two wrong passwords in a row lock the user
         t.login("nvr", "guest", "x");
         t.login("nvr", "guest", "y");
       },
       "guest", "guest"},
      {cmn::kErrBlocked, [](SdkTest& t) { t.site->addFault("nvr", fault("login", 6)); }, "admin",
       "vorlu"},
      {cmn::kErrBusy,
       [](SdkTest& t) {  // the device takes three sessions
         for (int i = 0; i < 3; ++i) ASSERT_GT(t.login(), 0);
       },
       "admin", "vorlu"},
      {cmn::kErrOther, [](SdkTest& t) { t.site->addFault("nvr", fault("login", 99)); }, "admin",
       "vorlu"},
      {cmn::kErrUnreachable, [](SdkTest& t) { t.site->setOnline("nvr", false); }, "admin", "vorlu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("login error " + std::to_string(c.expected));
    TearDown();
    SetUp();
    c.arrange(*this);
    CmnLoginRecord record{};
    int error = 0;
    EXPECT_EQ(login("nvr", c.user, c.password, &record, &error), 0);
    EXPECT_EQ(error, c.expected);
    EXPECT_EQ(sdk().lastError(), static_cast<CMN_DWORD>(c.expected));
  }
}

TEST_F(SdkTest, NetworkTimingSetsTheReceiveTimeout) {
  const auto before = cmn::testing::timings();
  EXPECT_EQ(before.connectMs, 2000u);
  EXPECT_EQ(before.receiveMs, 1500u);
  EXPECT_TRUE(before.reconnect);
  CmnNetworkTiming timing{{0, 0, 1, 0, 200, 0, 0, 0, 0, 0, 0, 0}};  // 0: keep the value
  ASSERT_TRUE(sdk().networkTiming(&timing));
  EXPECT_EQ(cmn::testing::timings().connectMs, 2000u);
  EXPECT_EQ(cmn::testing::timings().receiveMs, 200u);
  EXPECT_FALSE(sdk().networkTiming(nullptr));

  const CMN_LONG handle = login();
  ASSERT_GT(handle, 0);
  site->addFault("nvr", fault("ptz.command", std::nullopt, true));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sdk().ptz(handle, 0, 2, 0, 4, 0, 0));
  EXPECT_EQ(sdk().lastError(), static_cast<CMN_DWORD>(cmn::kErrTimeout));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms)
      << "the 1500 ms default would still wait";
}

TEST_F(SdkTest, DeviceMessagesReachTheCallbackOnceArmed) {
  const CMN_LONG handle = login();
  ASSERT_GT(handle, 0);
  // Before ordinal 85 the device's messages are not asked for.
  site->raiseAlarm("nvr", AlarmSpec::onChannels(0, {1}, cmn::kMsgMotion));
  ASSERT_TRUE(sdk().afterLogin(handle));
  ASSERT_TRUE(site->log().waitFor("nvr", "alarm.subscribe", 2s));

  const CMN_LONG commands[] = {cmn::kMsgAlarmInput, cmn::kMsgMotion,       cmn::kMsgVideoLoss,
                               cmn::kMsgTampering,  cmn::kMsgRecordState,  cmn::kMsgDiskFull,
                               cmn::kMsgDiskError,  cmn::kMsgReportRequest};
  for (const CMN_LONG command : commands)
    site->raiseAlarm("nvr", AlarmSpec::onChannels(0, {0, 3}, static_cast<std::uint32_t>(command)));
  ASSERT_TRUE(rec.waitFor([&] { return rec.messages.size() >= std::size(commands); }));
  {
    std::lock_guard lock(rec.mutex);
    ASSERT_EQ(rec.messages.size(), std::size(commands)) << "nothing from before the arming";
    for (std::size_t i = 0; i < std::size(commands); ++i) {
      EXPECT_EQ(rec.messages[i].command, commands[i]);
      EXPECT_EQ(rec.messages[i].login, handle);
      // One byte per channel slot.
      EXPECT_EQ(rec.messages[i].buffer, (std::vector<std::uint8_t>{1, 0, 0, 1}));
    }
  }
  // The report the device asked for goes back with ordinal 79.
  EXPECT_TRUE(sdk().message8472(handle));
  EXPECT_EQ(requests("report.answer").size(), 1u);

  // Ordinal 9 ends the messages.
  ASSERT_TRUE(sdk().beforeLogout(handle));
  site->raiseAlarm("nvr", AlarmSpec::onChannels(0, {0}, cmn::kMsgMotion));
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(rec.mutex);
  EXPECT_EQ(rec.messages.size(), std::size(commands));
}

TEST_F(SdkTest, DroppedConnectionCallsBackAndReconnects) {
  const CMN_LONG handle = login();
  ASSERT_GT(handle, 0);
  ASSERT_TRUE(sdk().afterLogin(handle));
  cmn::testing::clearTrace();
  site->dropConnections("nvr");
  ASSERT_TRUE(rec.waitFor([&] { return !rec.disconnects.empty(); }));
  {
    std::lock_guard lock(rec.mutex);
    EXPECT_EQ(rec.disconnects[0].login, handle);
    EXPECT_EQ(rec.disconnects[0].address, "127.0.0.1");
    EXPECT_EQ(rec.disconnects[0].port, site->port("nvr"));
  }
  // The login stays: the library logs in again by itself, alarms included.
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (cmn::testing::traceOf("reconnect.ok").empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(cmn::testing::traceOf("reconnect.ok").empty());
  site->raiseAlarm("nvr", AlarmSpec::onChannels(0, {2}, cmn::kMsgVideoLoss));
  EXPECT_TRUE(rec.waitFor([&] { return !rec.messages.empty(); }));
  EXPECT_EQ(requests("login").size(), 2u);
  std::lock_guard lock(rec.mutex);
  EXPECT_EQ(rec.disconnects.size(), 1u);
}

TEST(SdkWithoutInit, EveryCallFailsCleanly) {
  ASSERT_TRUE(sdk().complete());
  CmnLoginRecord record{};
  int error = 0;
  EXPECT_EQ(sdk().login("127.0.0.1", 1, "a", "b", &record, &error), 0);
  EXPECT_EQ(error, cmn::kErrOther);
  EXPECT_EQ(sdk().lastError(), cmn::testing::kErrNotInitialised);
  EXPECT_FALSE(sdk().setMessageCallback(nullptr, nullptr));
  EXPECT_EQ(sdk().openLive(1, 0, nullptr, 0), 0);
  EXPECT_FALSE(sdk().stopPlay(1));
  EXPECT_EQ(sdk().startSearch(&Recorder::onDevice, nullptr, 0), 0);
  EXPECT_FALSE(sdk().cleanup());
}

}  // namespace
}  // namespace cmntest
