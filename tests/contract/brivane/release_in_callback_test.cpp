// A host that calls Qorv_UnInitSDK from inside one of Brivane's callbacks: the call is
// refused, and the plug-in goes on as before (no crash, no hang, nothing freed in use).
#include <unistd.h>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

#include "brivane_fixture.h"

namespace qorv::test {
namespace {

// What a releasing host's callbacks share.
struct Releaser {
  Qorv_UnInitSDK_fn uninit = nullptr;
  std::atomic<int> calls{0};          // callbacks that asked for the release
  std::atomic<bool> returned{false};  // the release came back to the callback

  void release() {
    if (calls++ == 0) {
      uninit();
      returned = true;
    }
  }
  static Releaser* of(UserValue user) { return reinterpret_cast<Releaser*>(user); }
  UserValue user() { return reinterpret_cast<UserValue>(this); }

  static int QORV_CALLBACK onStream(Long, int, const std::uint8_t*, int, UserValue user) {
    of(user)->release();
    return 1;
  }
  static void QORV_CALLBACK onMessage(Long, int, const std::uint8_t*, int, UserValue user) {
    of(user)->release();
  }
  static void QORV_CALLBACK onProgress(Long, int, int, UserValue user) { of(user)->release(); }
  static void QORV_CALLBACK onSearch(RecordFileInfo*, int, UserValue user) { of(user)->release(); }
};

class BrivaneReleaseInCallback : public BrivaneContract {
 protected:
  // Waits until a callback has called the release and the release has returned to it.
  bool waitReleased(Releaser& r) {
    for (int i = 0; i < 2000 && !r.returned; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return r.returned;
  }
};

TEST_F(BrivaneReleaseInCallback, IsRefusedOnEveryDeliveringThread) {
  const Long handle = login();
  ASSERT_NE(handle, 0);
  const auto now = static_cast<Time32>(std::time(nullptr));
  const auto target = std::filesystem::temp_directory_path() /
                      ("qorv-brivane-release-" + std::to_string(::getpid()) + ".raw");
  RecordQueryCondition query{};
  query.loginHandle = handle;
  query.startTime = now - 3 * 3600;
  query.endTime = now;

  // Each case starts a delivery whose callback releases, and then shows the plug-in alive
  // by stopping what it started.
  const struct {
    const char* path;
    std::function<std::function<bool()>(Releaser&)> start;
  } cases[] = {
      {"live data",
       [&](Releaser& r) -> std::function<bool()> {
         int error = 0;
         const Long live =
             api().StartRealPlay(handle, 0, 0, nullptr, &Releaser::onStream, r.user(), &error);
         return [this, live] { return live != 0 && api().StopRealPlay(live, 0, 0) == 1; };
       }},
      {"playback data",
       [&](Releaser& r) -> std::function<bool()> {
         const Long play = api().PlaybackByTime(handle, 0, now - 600, now, nullptr,
                                                &Releaser::onStream, r.user(), 0, 0);
         return [this, play] { return play != 0 && api().StopPlayback(play, 0, 0); };
       }},
      {"download progress",
       [&](Releaser& r) -> std::function<bool()> {
         RecordFileInfo file{};
         const auto name = site().recordings("recorder").at(0).name;
         std::memcpy(file.fileName, name.data(), std::min(name.size(), sizeof file.fileName - 1));
         const Long dl = api().DownLoadByRecordFile(handle, 0, &file, target.c_str(),
                                                    &Releaser::onProgress, r.user());
         return [this, dl] { return dl != 0 && api().StopDownLoad(dl, 0, 0); };
       }},
      {"alarm",
       [&](Releaser& r) -> std::function<bool()> {
         api().SetMessageCallback(kNotifyMessage, reinterpret_cast<void*>(&Releaser::onMessage),
                                  r.user());
         const bool raised = site().raiseAlarm("recorder", devsim::AlarmSpec::onChannels(3, {0}));
         return [this, raised] {
           api().SetMessageCallback(kNotifyMessage, nullptr, 0);
           return raised && login() != 0;
         };
       }},
      {"search result",
       [&](Releaser& r) -> std::function<bool()> {
         const bool started = api().QueryRecrodFile(&query, &Releaser::onSearch, r.user()) == 0;
         return [this, started, handle] { return started && api().SynDeviceTime(handle); };
       }},
  };
  for (const auto& c : cases) {
    DebugCapture capture;
    Releaser releaser;
    releaser.uninit = api().UnInitSDK;
    const auto stillAlive = c.start(releaser);
    ASSERT_TRUE(waitReleased(releaser)) << c.path << ": the release came back";
    EXPECT_GE(capture.count("Qorv_UnInitSDK refused"), 1) << c.path;
    EXPECT_TRUE(stillAlive()) << c.path << ": the plug-in still serves its handles";
  }
  std::filesystem::remove(target);
}

}  // namespace
}  // namespace qorv::test
