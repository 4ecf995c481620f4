// Brivane's one table of 1000 handle numbers, shared by logins, live views, playbacks and
// downloads, filled to the last number: every further open fails with its error and
// leaves nothing running at the device; a freed number is handed out again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <thread>

#include "callback_recorder.h"
#include "debug_capture.h"
#include "load_driver.h"

namespace qorv::test {
namespace {

constexpr Long kFirstNumber = 1000;
constexpr Long kNumbers = 1000;

class BrivaneHandleTable : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    m_library = host::PluginLibrary::open(runPath("libbrivane.so"), &error);
    ASSERT_NE(m_library, nullptr) << error;
    const auto& plugin = *load::findPlugin("brivane");
    auto json = nlohmann::json::parse(load::loadSiteJson(plugin, 1, 1.0, 4));
    json["devices"][0]["recordings"] = {
        {{"channel", 1}, {"start", -600}, {"duration", 30}, {"type", "timed"}}};
    m_site = devsim::Site::startJson(json.dump(), error, true);
    ASSERT_NE(m_site, nullptr) << error;
    ASSERT_TRUE(api().InitSDK(4));
  }
  void TearDown() override {
    if (m_library) api().UnInitSDK();
  }

  const host::PluginApi& api() const { return m_library->api(); }
  Long login(int* error) {
    LoginDeviceInfo info{};
    return api().LoginDevice("127.0.0.1", m_site->port("load"), "admin", "80417", &info, error, 0);
  }
  Long startLive(Long loginHandle, int* error) {
    return api().StartRealPlay(loginHandle, 0, kStreamMain, nullptr, &CallbackRecorder::onStream,
                               m_recorder.user(), error);
  }
  std::size_t requests(const char* op) const { return m_site->log().find("load", op).size(); }

  CallbackRecorder m_recorder;
  std::unique_ptr<host::PluginLibrary> m_library;
  std::unique_ptr<devsim::Site> m_site;
};

TEST_F(BrivaneHandleTable, FullTableRefusesEveryOpenCleanlyAndReusesFreedNumbers) {
  // Live views that send their head and then nothing: a thousand of them cost nothing.
  devsim::FaultConfig quiet;
  quiet.op = "live.open";
  quiet.stall = true;
  ASSERT_TRUE(m_site->addFault("load", quiet));
  int error = 0;
  const Long first = login(&error);
  ASSERT_EQ(first, kFirstNumber);
  std::vector<Long> views;
  for (Long expected = kFirstNumber + 1; expected < kFirstNumber + kNumbers; ++expected) {
    const Long view = startLive(first, &error);
    ASSERT_EQ(view, expected) << "error " << error;
    views.push_back(view);
  }
  ASSERT_EQ(m_site->openStreams("load").size(), views.size());

  // Every opener reaches the device, gets its answer, finds no number, and undoes the open.
  const std::string downloadPath = ::testing::TempDir() + "qorv-full-table.bin";
  RecordFileInfo file{};
  const auto recordings = m_site->recordings("load");
  ASSERT_EQ(recordings.size(), 1u);
  std::strncpy(file.fileName, recordings[0].name.c_str(), sizeof file.fileName - 1);
  file.fileSize = static_cast<std::uint32_t>(recordings[0].size);
  const Time32 recordedAt = static_cast<Time32>(std::time(nullptr) - 600);
  const struct {
    const char* what;
    const char* openOp;
    const char* closeOp;
    std::function<Long(int*)> open;
    int error;  // what the host is told; 0: no error argument
  } openers[] = {
      {"login", "login", "logout", [&](int* e) { return login(e); }, kErrBusy},
      {"live view", "live.open", "live.close", [&](int* e) { return startLive(first, e); },
       kErrNoLiveVideo},
      {"playback by time", "play.bytime", "play.close",
       [&](int*) {
         return api().PlaybackByTime(first, 0, recordedAt, recordedAt + 20, nullptr,
                                     &CallbackRecorder::onStream, m_recorder.user(), 0, 0);
       },
       0},
      {"download", "download.open", "download.close",
       [&](int*) {
         return api().DownLoadByRecordFile(first, 0, &file, downloadPath.c_str(),
                                           &CallbackRecorder::onProgress, m_recorder.user());
       },
       0},
  };
  for (const auto& o : openers) {
    SCOPED_TRACE(o.what);
    const std::size_t opens = requests(o.openOp), closes = requests(o.closeOp);
    int openError = 12345;
    EXPECT_EQ(o.open(&openError), 0);
    if (o.error != 0) {
      EXPECT_EQ(openError, o.error);
    }
    EXPECT_EQ(requests(o.openOp), opens + 1) << "the device was not asked";
    EXPECT_EQ(requests(o.closeOp), closes + 1) << "what was opened was not closed again";
    EXPECT_EQ(m_site->openStreams("load").size(), views.size());
    EXPECT_EQ(m_site->sessions("load"), 1u);
  }

  // Freed numbers come back lowest first, whatever kind held them.
  for (Long freed : {Long{1700}, Long{1200}}) EXPECT_EQ(api().StopRealPlay(freed, 0, 0), 1);
  EXPECT_EQ(startLive(first, &error), 1200);
  EXPECT_EQ(startLive(first, &error), 1700);
  EXPECT_EQ(startLive(first, &error), 0) << "full again";
  EXPECT_NE(api().Logout(first), 0);
  EXPECT_EQ(login(&error), kFirstNumber) << "the login's number, its views still open";
  EXPECT_EQ(api().Logout(kFirstNumber), 1);

  for (Long view : views) ASSERT_EQ(api().StopRealPlay(view, 0, 0), 1) << view;
  EXPECT_TRUE(m_site->openStreams("load").empty());
}

// Numbers (and SDK handles) freed by one host thread and taken by another at once: each
// live view must stay its own to the end, delivering to its host until its own stop. (A
// late release by the old owner once took the new owner's binding, or its record.)
TEST_F(BrivaneHandleTable, NumbersReusedAcrossThreadsStayWithTheirNewOwner) {
  int error = 0;
  const Long first = login(&error);
  ASSERT_NE(first, 0);
  constexpr int kThreads = 8;
  std::atomic<int> refused{0}, silent{0}, cycles{0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      while (std::chrono::steady_clock::now() < until) {
        load::FrameCheck check;  // outlives the view: nothing comes after its stop
        int e = 0;
        const Long view =
            api().StartRealPlay(first, 0, kStreamMain, nullptr, &load::FrameCheck::onStream,
                                reinterpret_cast<UserValue>(&check), &e);
        const auto wait = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (view != 0 && check.report().blocks == 0 && std::chrono::steady_clock::now() < wait)
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (view != 0 && check.report().blocks == 0) ++silent;
        if (view == 0 || api().StopRealPlay(view, 0, 0) != 1) ++refused;
        ++cycles;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), 0) << "starts or stops refused, of " << cycles.load();
  EXPECT_EQ(silent.load(), 0) << "views that delivered nothing, of " << cycles.load();
  EXPECT_GT(cycles.load(), 100);
  EXPECT_TRUE(m_site->openStreams("load").empty());
  EXPECT_EQ(api().Logout(first), 1);
}

}  // namespace
}  // namespace qorv::test
