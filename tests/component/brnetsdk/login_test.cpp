// Logins, their errors and numbering, the library's life cycle, alarms, and what happens
// when a device connection drops.
#include <cstring>
#include <filesystem>
#include <set>

#include "support.h"

namespace qorv::brntest {
namespace {

using brn::testing::traceOf;

TEST_F(SdkTest, LoginFillsTheBytesTheAdapterReads) {
  BRN_DEVICEINFO info;
  std::memset(&info, 0xEE, sizeof info);
  ASSERT_EQ(login("rec", "admin", "12345", &info), 0);
  const auto* b = reinterpret_cast<const std::uint8_t*>(&info);
  struct Byte {
    std::size_t offset;
    std::uint8_t value;
  };
  for (const auto& [offset, value] : {Byte{48, 4}, Byte{49, 2}, Byte{51, 20}, Byte{52, 2},
                                      Byte{53, 1}, Byte{54, 1}, Byte{55, 2}, Byte{66, 33}})
    EXPECT_EQ(b[offset], value) << "byte " << offset;
  EXPECT_STREQ(reinterpret_cast<const char*>(info.serialNumber), "REC-1");
  EXPECT_EQ(b[79], 0) << "the rest of the record is cleared";
}

struct LoginError {
  const char* name;
  std::function<void(devsim::Site&)> arrange;
  const char* user;
  const char* password;
  BRN_DWORD error;
};

class LoginErrors : public SdkTest, public ::testing::WithParamInterface<LoginError> {};

TEST_P(LoginErrors, FailWithTheSdkError) {
  const auto& c = GetParam();
  if (c.arrange) c.arrange(*site);
  EXPECT_EQ(login("rec", c.user, c.password), -1);
  EXPECT_EQ(BRN_GetLastError(), c.error);
}

devsim::FaultConfig refuse(std::uint32_t error) {
  devsim::FaultConfig f;
  f.op = "login";
  f.error = error;
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoginErrors,
    ::testing::Values(LoginError{"WrongPassword", nullptr, "admin", "nope", BRN_PASSWORD_ERROR},
                      LoginError{"NoSuchUser", nullptr, "nobody", "12345", BRN_USER_NOT_EXIST},
                      LoginError{"LockedAfterThreeWrong",
                                 [](devsim::Site& s) {
                                   for (int i = 0; i < 3; ++i)
                                     BRN_Login("127.0.0.1", s.port("rec"), "admin", "bad", nullptr);
                                 },
                                 "admin", "12345", BRN_USER_LOCKED},
                      LoginError{"TooManySessions",
                                 [](devsim::Site& s) {
                                   for (int i = 0; i < 3; ++i)
                                     ASSERT_GE(BRN_Login("127.0.0.1", s.port("rec"), "guest",
                                                         "guest", nullptr),
                                               0);
                                 },
                                 "admin", "12345", BRN_DEVICE_BUSY},
                      LoginError{"RefusedByFaultWithAnyNumber",
                                 [](devsim::Site& s) { s.addFault("rec", refuse(99)); }, "admin",
                                 "12345", 99},
                      LoginError{"DroppedConnection",
                                 [](devsim::Site& s) {
                                   auto f = refuse(1);
                                   f.error.reset();
                                   f.drop = true;
                                   s.addFault("rec", f);
                                 },
                                 "admin", "12345", BRN_NETWORK_FAIL_CONNECT}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SdkTest, UnreachableAndSilentDevicesFailWithinTheConnectTime) {
  BRN_SetConnectTime(400, 1);
  const std::uint16_t port = site->port("rec");
  ASSERT_TRUE(site->setOnline("rec", false));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(BRN_Login("127.0.0.1", port, "admin", "12345", nullptr), -1);
  EXPECT_EQ(BRN_GetLastError(), BRN_NETWORK_FAIL_CONNECT);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 400ms);

  EXPECT_EQ(BRN_Login("192.0.2.1", port, "admin", "12345", nullptr), -1) << "loopback only";
  EXPECT_EQ(BRN_GetLastError(), BRN_NETWORK_FAIL_CONNECT);

  ASSERT_TRUE(site->setOnline("rec", true));
  auto silent = refuse(1);
  silent.error.reset();
  silent.silent = true;
  site->addFault("rec", silent);
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(BRN_Login("127.0.0.1", port, "admin", "12345", nullptr), -1);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(BRN_GetLastError(), BRN_NETWORK_RECV_TIMEOUT);
  EXPECT_GE(waited, 390ms);
  EXPECT_LT(waited, 1500ms);
}

TEST_F(SdkTest, UsersStreamsAndTalksAreNumberedIndependentlyFromZero) {
  const BRN_LONG a = login();
  const BRN_LONG b = login("cam");
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  auto& r = make<DataRecorder>();
  EXPECT_EQ(live(b, 1, r), 0) << "the first live handle is 0 whatever the user ID";
  EXPECT_EQ(live(a, 1, r), 1);
  EXPECT_EQ(BRN_StartVoiceCom(a, nullptr, nullptr), 0);
  EXPECT_EQ(BRN_SetupAlarmChan(a), 0);
  ASSERT_TRUE(BRN_Logout(a));
  EXPECT_EQ(login(), 0) << "a freed user ID is given out again, lowest first";
  EXPECT_FALSE(BRN_Logout(7));
  EXPECT_EQ(BRN_GetLastError(), BRN_INVALID_HANDLE);
}

// Logins share the library's callback threads: a process with hundreds of logins must not
// hold a thread (and its stack) for each. Every live view still gets its head first and
// its blocks on a thread that is not the caller's.
TEST_F(SdkTest, LoginsShareAFewCallbackThreads) {
  const auto threadCount = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator{});
  };
  constexpr int kLogins = 16;  // the camera's session limit
  const auto before = threadCount();
  std::vector<DataRecorder*> recorders;
  for (int i = 0; i < kLogins; ++i) {
    const BRN_LONG user = login("cam");
    ASSERT_GE(user, 0) << "login " << i;
    recorders.push_back(&make<DataRecorder>());
    ASSERT_GE(live(user, 1, *recorders.back()), 0) << "live view " << i;
  }
  std::set<std::thread::id> callbackThreads;
  for (auto* r : recorders) {
    ASSERT_TRUE(r->waitForBlocks(3));
    const auto blocks = r->snapshot();
    EXPECT_EQ(blocks.front().type, BRN_SYSHEAD);
    for (const auto& b : blocks) {
      EXPECT_NE(b.thread, std::this_thread::get_id());
      callbackThreads.insert(b.thread);
    }
  }
  EXPECT_LT(threadCount() - before, kLogins / 2) << "threads grew with the logins";
  EXPECT_LT(callbackThreads.size(), std::size_t(kLogins / 2));
}

TEST(SdkLifecycle, CallsNeedInitAndInitCleanupRepeat) {
  std::string error;
  auto site = devsim::Site::startJson(kSiteJson, error, true);
  ASSERT_TRUE(site) << error;
  EXPECT_EQ(BRN_Login("127.0.0.1", site->port("rec"), "admin", "12345", nullptr), -1);
  EXPECT_EQ(BRN_GetLastError(), BRN_NOT_INITIALISED);
  EXPECT_FALSE(BRN_Cleanup());
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(BRN_Init());
    DataRecorder r;
    const BRN_LONG user = BRN_Login("127.0.0.1", site->port("rec"), "admin", "12345", nullptr);
    ASSERT_EQ(user, 0) << "round " << round;
    BRN_CLIENTINFO client{1, 0, 0, 0, 0};
    ASSERT_EQ(BRN_RealPlay(user, &client, &DataRecorder::onData, &r, 1), 0);
    ASSERT_TRUE(r.waitForBlocks(2));
    // Cleanup with a login and a stream still open ends both and joins every thread.
    ASSERT_TRUE(BRN_Cleanup());
    const auto after = r.snapshot().size();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(r.snapshot().size(), after) << "no callback after cleanup";
  }
  EXPECT_TRUE(site->log().waitFor("rec", "session.close", 2s));
}

TEST_F(SdkTest, TraceHoldsLocalCalls) {
  brn::testing::clearTrace();
  BRN_SetConnectTime(1500, 2);
  BRN_SetReconnect(250, 1);
  BRN_SetMessageCallBack(nullptr, nullptr);
  ASSERT_EQ(traceOf("BRN_SetConnectTime").size(), 1u);
  EXPECT_EQ(traceOf("BRN_SetConnectTime")[0].detail, "wait=1500 tries=2");
  EXPECT_EQ(traceOf("BRN_SetReconnect")[0].detail, "interval=250 enable=1");
  EXPECT_EQ(traceOf("BRN_SetMessageCallBack")[0].detail, "cleared");
  EXPECT_EQ(login("rec", "admin", "wrong"), -1);
  const auto logins = traceOf("BRN_Login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].result, -1);
  EXPECT_EQ(logins[0].error, BRN_PASSWORD_ERROR);
  EXPECT_EQ(logins[0].detail.find("wrong"), std::string::npos) << "no password in the trace";
}

// ---- Alarms ------------------------------------------------------------------------------

struct AlarmRecorder {
  struct Message {
    BRN_LONG type;
    std::string address;
    std::vector<char> data;
    std::thread::id thread;
  };
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Message> messages;
  static BRN_BOOL BRN_STDCALL onMessage(BRN_LONG type, char* address, char* data, BRN_DWORD length,
                                        void* user) {
    auto* self = static_cast<AlarmRecorder*>(user);
    std::lock_guard lock(self->mutex);
    self->messages.push_back({type, address, {data, data + length}, std::this_thread::get_id()});
    self->cv.notify_all();
    return 1;
  }
  bool waitFor(std::size_t n) {
    return waitUntil(mutex, cv, [&] { return messages.size() >= n; });
  }
};

TEST_F(SdkTest, AlarmsArriveInBothRecordLayoutsWithTheLoginAddress) {
  auto& alarms = make<AlarmRecorder>();
  ASSERT_TRUE(BRN_SetMessageCallBack(&AlarmRecorder::onMessage, &alarms));
  const BRN_LONG user = BRN_Login("localhost", site->port("rec"), "admin", "12345", nullptr);
  ASSERT_GE(user, 0);
  // Not armed yet: the device keeps its alarms to itself.
  site->raiseAlarm("rec", devsim::AlarmSpec::onChannels(3, {2}));
  ASSERT_GE(BRN_SetupAlarmChan(user), 0);

  devsim::AlarmSpec legacy;
  legacy.message = BRN_COMM_ALARM;
  legacy.type = 3;
  legacy.channels = {0, 0, 1, 256};
  legacy.outputs = {1};
  site->raiseAlarm("rec", legacy);
  site->raiseAlarm("rec", devsim::AlarmSpec::onChannels(6, {0, 40}, BRN_COMM_ALARM_V30));
  ASSERT_TRUE(alarms.waitFor(2));
  std::lock_guard lock(alarms.mutex);
  ASSERT_EQ(alarms.messages.size(), 2u);

  const auto& first = alarms.messages[0];
  EXPECT_EQ(first.type, BRN_COMM_ALARM);
  EXPECT_EQ(first.address, "localhost");
  ASSERT_EQ(first.data.size(), sizeof(BRN_ALARMINFO));
  BRN_ALARMINFO v1;
  std::memcpy(&v1, first.data.data(), sizeof v1);
  EXPECT_EQ(v1.alarmType, 3);
  EXPECT_EQ(v1.channel[2], 1);
  EXPECT_EQ(v1.channel[3], 256) << "flags pass as the device set them";
  EXPECT_EQ(v1.alarmOutputs[0], 1);

  const auto& second = alarms.messages[1];
  EXPECT_EQ(second.type, BRN_COMM_ALARM_V30);
  ASSERT_EQ(second.data.size(), sizeof(BRN_ALARMINFO_V30));
  BRN_ALARMINFO_V30 v30;
  std::memcpy(&v30, second.data.data(), sizeof v30);
  EXPECT_EQ(v30.alarmType, 6);
  EXPECT_EQ(v30.channel[0], 1);
  EXPECT_EQ(v30.channel[40], 1);
  EXPECT_EQ(v30.channel[1], 0);
  EXPECT_NE(second.thread, std::this_thread::get_id());
}

TEST_F(SdkTest, ClearedMessageCallbackGetsNothingMore) {
  auto& alarms = make<AlarmRecorder>();
  BRN_SetMessageCallBack(&AlarmRecorder::onMessage, &alarms);
  const BRN_LONG user = login();
  ASSERT_GE(BRN_SetupAlarmChan(user), 0);
  site->raiseAlarm("rec", devsim::AlarmSpec::onChannels(3, {0}));
  ASSERT_TRUE(alarms.waitFor(1));
  BRN_SetMessageCallBack(nullptr, nullptr);
  site->raiseAlarm("rec", devsim::AlarmSpec::onChannels(3, {1}));
  ASSERT_TRUE(site->log().waitFor(
      [](const auto& e) { return e.op == "alarm" && e.args["channels"].size() == 2; }, 2s));
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(alarms.mutex);
  EXPECT_EQ(alarms.messages.size(), 1u);
}

// ---- Dropped connections -----------------------------------------------------------------

TEST_F(SdkTest, DroppedConnectionIsRetriedAtTheIntervalAndStreamsComeBack) {
  BRN_SetReconnect(300, 1);
  auto& alarms = make<AlarmRecorder>();
  BRN_SetMessageCallBack(&AlarmRecorder::onMessage, &alarms);
  const BRN_LONG user = login();
  ASSERT_GE(BRN_SetupAlarmChan(user), 0);
  auto& r = make<DataRecorder>();
  const BRN_LONG handle = live(user, 33, r);
  ASSERT_GE(handle, 0);
  ASSERT_TRUE(r.waitForBlocks(3));

  // Down for a while: the first attempt after 300 ms finds the port closed.
  brn::testing::clearTrace();
  site->setOnline("rec", false);
  const auto lost = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(450ms);
  site->setOnline("rec", true);
  for (int i = 0; i < 100 && traceOf("reconnect.ok").empty(); ++i)
    std::this_thread::sleep_for(20ms);

  const auto attempts = traceOf("reconnect.attempt");
  ASSERT_EQ(traceOf("reconnect.ok").size(), 1u);
  ASSERT_GE(attempts.size(), 2u);
  EXPECT_GE(attempts[0].at - lost, 250ms);
  EXPECT_GE(attempts[1].at - attempts[0].at, 300ms);
  EXPECT_EQ(traceOf("connection.lost").size(), 1u);

  // The live view runs again under its old handle, from a new stream head.
  const auto before = r.snapshot().size();
  ASSERT_TRUE(r.waitForBlocks(before + 3));
  const auto stats = brn::testing::liveStats(handle);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->reopened, 1u);
  EXPECT_EQ(stats->heads, 2u);
  EXPECT_EQ(stats->lost, 0u);
  // And the alarm channel is armed again.
  site->raiseAlarm("rec", devsim::AlarmSpec::onChannels(2, {0}));
  EXPECT_TRUE(alarms.waitFor(1));
}

TEST_F(SdkTest, WithoutReconnectADroppedSessionStaysDown) {
  BRN_SetReconnect(100, 0);
  const BRN_LONG user = login();
  ASSERT_GE(user, 0);
  brn::testing::clearTrace();
  site->dropConnections("rec");
  for (int i = 0; i < 100 && traceOf("connection.lost").empty(); ++i)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(traceOf("reconnect.attempt").empty());
  EXPECT_FALSE(BRN_MakeKeyFrame(user, 1));
  EXPECT_EQ(BRN_GetLastError(), BRN_NETWORK_FAIL_CONNECT);
  EXPECT_TRUE(BRN_Logout(user));
}

}  // namespace
}  // namespace qorv::brntest
