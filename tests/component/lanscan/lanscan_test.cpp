// The Lanscan stand-in against the simulator's discovery responder.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "devsim/site.h"
#include "lanscan.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kSite = R"({
  "discoveryPort": 0,
  "devices": [
    {"name": "nvr", "typeCode": 2203, "serial": "NVR-7", "mac": "02:00:00:00:00:07",
     "description": "Lobby recorder", "users": [{"name": "admin", "password": "1"}],
     "analogChannels": 1},
    {"name": "cam", "typeCode": 31, "description": "Gate camera",
     "users": [{"name": "admin", "password": "1"}], "analogChannels": 1},
    {"name": "hidden", "typeCode": 31, "discoverable": false,
     "users": [{"name": "admin", "password": "1"}], "analogChannels": 1}
  ]
})";

struct Answers {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<LSCAN_DEVICE_INFO> records;
  std::vector<std::thread::id> threads;
  std::atomic<bool> inside{false};
  std::chrono::milliseconds linger{0};

  static void LSCAN_STDCALL onFound(const LSCAN_DEVICE_INFO* device, void* user) {
    auto* self = static_cast<Answers*>(user);
    self->inside = true;
    {
      std::lock_guard lock(self->mutex);
      self->records.push_back(*device);
      self->threads.push_back(std::this_thread::get_id());
    }
    self->cv.notify_all();
    std::this_thread::sleep_for(self->linger);
    self->inside = false;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return records.size();
  }
  bool waitFor(std::size_t n, std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return records.size() >= n; });
  }
  std::size_t countOf(const char* description) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& r : records) n += std::strcmp(r.description, description) == 0;
    return n;
  }
};

class LanscanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    site = qorv::devsim::Site::startJson(kSite, error, true);
    ASSERT_TRUE(site) << error;
    ASSERT_NE(site->discoveryPort(), 0);
    setenv(LSCAN_PROBE_PORT_ENV, std::to_string(site->discoveryPort()).c_str(), 1);
    LSCAN_SetAutoRequestInterval(0);
  }
  void TearDown() override {
    LSCAN_Stop();
    unsetenv(LSCAN_PROBE_PORT_ENV);
  }
  std::unique_ptr<qorv::devsim::Site> site;
  Answers answers;
};

TEST_F(LanscanTest, EachDiscoverableDeviceAnswersWithItsRecord) {
  ASSERT_EQ(LSCAN_Start(&Answers::onFound, 0, &answers), 1);
  ASSERT_TRUE(answers.waitFor(2));
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(answers.count(), 2u) << "one probe, one answer per device; none from the hidden one";
  std::lock_guard lock(answers.mutex);
  const auto it = std::find_if(answers.records.begin(), answers.records.end(),
                               [](const auto& r) { return r.deviceType == 2203; });
  ASSERT_NE(it, answers.records.end());
  const auto* b = reinterpret_cast<const char*>(&*it);
  EXPECT_STREQ(b + 60, "02:00:00:00:00:07");
  EXPECT_STREQ(b + 80, "127.0.0.1");
  std::uint32_t type, port;
  std::memcpy(&type, b + 112, 4);
  std::memcpy(&port, b + 116, 4);
  EXPECT_EQ(type, 2203u);
  EXPECT_EQ(port, site->port("nvr"));
  EXPECT_STREQ(b + 276, "Lobby recorder");
  EXPECT_STREQ(it->serialNumber, "NVR-7");
  EXPECT_NE(answers.threads[0], std::this_thread::get_id());
}

TEST_F(LanscanTest, AnswersKeepComingAtTheAutoRequestInterval) {
  ASSERT_EQ(LSCAN_Start(&Answers::onFound, 0, &answers), 1);
  ASSERT_TRUE(answers.waitFor(2));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(answers.countOf("Gate camera"), 1u) << "no repeats while the interval is 0";
  ASSERT_EQ(LSCAN_SetAutoRequestInterval(1), 1);  // a tenth of a second
  ASSERT_TRUE(answers.waitFor(8));
  EXPECT_GE(answers.countOf("Gate camera"), 3u);
}

TEST_F(LanscanTest, OfflineDevicesDoNotAnswer) {
  site->setOnline("cam", false);
  ASSERT_EQ(LSCAN_Start(&Answers::onFound, 0, &answers), 1);
  ASSERT_TRUE(answers.waitFor(1));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(answers.count(), 1u);
  EXPECT_EQ(answers.countOf("Gate camera"), 0u);
}

TEST_F(LanscanTest, StopWaitsForARunningCallbackAndEndsThemAll) {
  answers.linger = 150ms;
  LSCAN_SetAutoRequestInterval(1);
  ASSERT_EQ(LSCAN_Start(&Answers::onFound, 0, &answers), 1);
  ASSERT_TRUE(answers.waitFor(1));
  ASSERT_EQ(LSCAN_Stop(), 1);
  EXPECT_FALSE(answers.inside) << "Stop returned while a callback ran";
  const auto seen = answers.count();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(answers.count(), seen);
}

TEST_F(LanscanTest, OneDiscoveryAtATime) {
  EXPECT_EQ(LSCAN_Stop(), 0) << "nothing to stop";
  ASSERT_EQ(LSCAN_Start(&Answers::onFound, 0, &answers), 1);
  EXPECT_EQ(LSCAN_Start(&Answers::onFound, 0, &answers), 0);
  EXPECT_EQ(LSCAN_Stop(), 1);
  Answers again;
  ASSERT_EQ(LSCAN_Start(&Answers::onFound, 0, &again), 1);
  EXPECT_TRUE(again.waitFor(2));
  EXPECT_EQ(LSCAN_Stop(), 1);
}

TEST_F(LanscanTest, NothingListeningMeansNoAnswers) {
  setenv(LSCAN_PROBE_PORT_ENV, "1", 1);  // read at LSCAN_Start
  ASSERT_EQ(LSCAN_Start(&Answers::onFound, 0, &answers), 1);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(answers.count(), 0u);
}

}  // namespace
