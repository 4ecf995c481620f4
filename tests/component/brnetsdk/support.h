// Shared pieces of the BRNetSDK stand-in tests: a small simulated site, an SDK that is
// initialised for each test, and recorders for what callbacks saw.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brnetsdk.h"
#include "brnetsdk_testing.h"
#include "devsim/site.h"

namespace qorv::brntest {

using namespace std::chrono_literals;

// Recorder "rec": 2 analog channels from 1, 2 IP channels from 33, short recordings on
// channel 1. Camera "cam": one channel. Both on free ports.
inline constexpr const char* kSiteJson = R"({
  "devices": [
    {"name": "rec", "typeCode": 20, "serial": "REC-1", "port": 0,
     "users": [{"name": "admin", "password": "12345"}, {"name": "guest", "password": "guest"}],
     "lockAfter": 3, "lockSeconds": 60, "maxSessions": 3,
     "analogChannels": 2, "firstAnalogChannel": 1, "ipChannels": 2, "firstIpChannel": 33,
     "alarmInputs": 4, "alarmOutputs": 2, "audioChannels": 1, "disks": 1,
     "searchReadyMs": 60, "downloadPace": 8,
     "recordings": [
       {"name": "timed.rec",  "channel": 1, "start": "2024-05-01 10:00:00", "duration": 4,
        "type": "timed"},
       {"name": "motion.rec", "channel": 1, "start": "2024-05-01 10:00:04", "duration": 4,
        "type": "motion"},
       {"name": "alarm.rec",  "channel": 1, "start": "2024-05-01 10:00:08", "duration": 4,
        "type": "alarm"},
       {"name": "manual.rec", "channel": 1, "start": "2024-05-01 10:00:12", "duration": 4,
        "type": "manual"},
       {"name": "other.rec",  "channel": 1, "start": "2024-05-01 10:00:16", "duration": 4,
        "type": 4},
       {"name": "ip.rec",     "channel": 33, "start": "2024-05-01 10:00:00", "duration": 20,
        "type": "timed"}
     ]},
    {"name": "cam", "typeCode": 31, "serial": "CAM-1",
     "users": [{"name": "admin", "password": "12345"}],
     "analogChannels": 1, "firstAnalogChannel": 1, "audioChannels": 1}
  ]
})";

template <class T>
bool waitUntil(std::mutex& m, std::condition_variable& cv, T&& done,
               std::chrono::milliseconds timeout = 5s) {
  std::unique_lock lock(m);
  return cv.wait_for(lock, timeout, done);
}

// Blocks and the thread they came on, for any data callback.
struct DataRecorder {
  struct Block {
    BRN_LONG handle;
    BRN_DWORD type;
    std::vector<std::uint8_t> bytes;
    std::thread::id thread;
  };
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Block> blocks;
  std::size_t bytes = 0;

  static void BRN_STDCALL onData(BRN_LONG handle, BRN_DWORD type, BRN_BYTE* buffer, BRN_DWORD size,
                                 void* user) {
    auto* self = static_cast<DataRecorder*>(user);
    std::lock_guard lock(self->mutex);
    self->blocks.push_back({handle, type, {buffer, buffer + size}, std::this_thread::get_id()});
    self->bytes += size;
    self->cv.notify_all();
  }
  bool waitForBytes(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    return waitUntil(
        mutex, cv, [&] { return bytes >= n; }, timeout);
  }
  bool waitForBlocks(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    return waitUntil(
        mutex, cv, [&] { return blocks.size() >= n; }, timeout);
  }
  std::vector<Block> snapshot() {
    std::lock_guard lock(mutex);
    return blocks;
  }
  std::vector<std::uint8_t> concatenated() {
    std::lock_guard lock(mutex);
    std::vector<std::uint8_t> all;
    for (const auto& b : blocks) all.insert(all.end(), b.bytes.begin(), b.bytes.end());
    return all;
  }
};

// Each test gets a fresh site and a freshly initialised SDK with short timings.
class SdkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    site = devsim::Site::startJson(kSiteJson, error, true);
    ASSERT_TRUE(site) << error;
    ASSERT_TRUE(BRN_Init());
    BRN_SetConnectTime(1000, 1);
    BRN_SetReconnect(200, 1);
    brn::testing::setReceiveTimeout(2000ms);
  }
  void TearDown() override {
    EXPECT_TRUE(BRN_Cleanup());
    site.reset();
    brn::testing::setReceiveTimeout(0ms);
  }

  BRN_LONG login(const std::string& device = "rec", const char* user = "admin",
                 const char* password = "12345", BRN_DEVICEINFO* info = nullptr) {
    BRN_DEVICEINFO local{};
    return BRN_Login("127.0.0.1", site->port(device), user, password, info ? info : &local);
  }

  BRN_LONG live(BRN_LONG user, BRN_LONG channel, DataRecorder& recorder, bool sub = false) {
    BRN_CLIENTINFO client{channel, sub ? BRN_LINK_SUBSTREAM : 0u, 0, 0, 0};
    return BRN_RealPlay(user, &client, &DataRecorder::onData, &recorder, 1);
  }

  // Callback recorders live until after BRN_Cleanup in TearDown, so no callback can
  // outrun the test body's scope.
  template <class T>
  T& make() {
    auto p = std::make_shared<T>();
    keep_.push_back(p);
    return *p;
  }

  std::unique_ptr<devsim::Site> site;

 private:
  std::vector<std::shared_ptr<void>> keep_;
};

}  // namespace qorv::brntest
