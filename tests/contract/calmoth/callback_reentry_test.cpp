// A host that calls back into Calmoth from inside one of Calmoth's callbacks: opening or
// stopping a stream from that stream's data or progress callback, and UnInitSDK from a
// data, progress or search callback. Each call is refused on that thread (false or 0, a
// debug line); the adapter is not wedged, so the host can still stop the stream, log out
// and release the SDK from its own thread.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "calmoth_fixture.h"

namespace qorv::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One host call made from the first callback that reaches it.
struct Reentry {
  std::function<int(Long handle)> action;
  std::atomic<bool> fired{false};
  std::atomic<bool> done{false};
  std::atomic<int> result{-99};

  UserValue user() { return reinterpret_cast<UserValue>(this); }

  void run(Long handle) {
    if (fired.exchange(true)) return;
    result = action(handle);
    done = true;
  }
  static int QORV_CALLBACK onStream(Long handle, int, const std::uint8_t*, int, UserValue user) {
    reinterpret_cast<Reentry*>(user)->run(handle);
    return 1;
  }
  static void QORV_CALLBACK onProgress(Long handle, int, int, UserValue user) {
    reinterpret_cast<Reentry*>(user)->run(handle);
  }
  static void QORV_CALLBACK onSearch(RecordFileInfo*, int, UserValue user) {
    reinterpret_cast<Reentry*>(user)->run(0);
  }
  static void QORV_CALLBACK onTalk(Long handle, const char*, ULong, std::uint8_t, UserValue user) {
    reinterpret_cast<Reentry*>(user)->run(handle);
  }

  // Waits for the call to come back. A call that never does has wedged the adapter, and
  // every later release would hang with it: the run ends here instead.
  void awaitReturn() {
    for (int i = 0; i < 2000 && !done; ++i) std::this_thread::sleep_for(10ms);
    if (!done) {
      std::fprintf(stderr, "the call from inside the callback never returned: adapter wedged\n");
      std::fflush(stderr);
      std::_Exit(3);
    }
  }
};

enum class Stream { Live, Playback, Download };

class CalmothCallbackReentry : public CalmothContract {
 protected:
  void SetUp() override {
    CalmothContract::SetUp();
    m_folder = fs::temp_directory_path() / ("calmoth-reentry-" + std::to_string(::getpid()));
    fs::create_directories(m_folder);
  }
  void TearDown() override {
    CalmothContract::TearDown();  // UnInitSDK from the test's thread must still work
    std::error_code ignored;
    fs::remove_all(m_folder, ignored);
  }

  RecordFileInfo recording(Long login, const char* name, int channel = 1) {
    RecordQueryCondition c{};
    c.loginHandle = login;
    c.channel = channel;
    c.startTime = 1714492800;  // 2024-05-01 00:00 in the suite's zone, a day's window
    c.endTime = c.startTime + 86400;
    c.maxCount = 20;
    const std::size_t before = m_recorder.searches().size();
    int started = -1;  // the previous search's thread may still be on its way out
    for (int i = 0; i < 200 && started != 0; ++i) {
      started = api().QueryRecrodFile(&c, &CallbackRecorder::onSearch, m_recorder.user());
      if (started != 0) std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(started, 0);
    EXPECT_TRUE(m_recorder.waitForSearches(before + 1));
    const std::vector<SearchResult> searches = m_recorder.searches();
    for (const auto& e : searches.back().entries)
      if (std::strcmp(e.fileName, name) == 0) return e;
    ADD_FAILURE() << name << " not found";
    return {};
  }

  // Opens `kind` on "nvr" with `reentry`'s callback; the handle.
  Long open(Stream kind, Long login, Reentry& reentry) {
    int error = 0;
    switch (kind) {
      case Stream::Live:
        return api().StartRealPlay(login, 0, 0, nullptr, &Reentry::onStream, reentry.user(),
                                   &error);
      case Stream::Playback: {
        const RecordFileInfo file = recording(login, "m1.dav");
        return api().PlaybackByRecordFile(login, 0, &file, nullptr, &Reentry::onStream,
                                          reentry.user());
      }
      case Stream::Download: {
        const RecordFileInfo file = recording(login, "m1.dav");
        return api().DownLoadByRecordFile(login, 0, &file, (m_folder / "m1.raw").c_str(),
                                          &Reentry::onProgress, reentry.user());
      }
    }
    return 0;
  }
  int stop(Stream kind, Long handle) {
    switch (kind) {
      case Stream::Live: return api().StopRealPlay(handle, 0, 0);
      case Stream::Playback: return api().StopPlayback(handle, 0, 0);
      case Stream::Download: return api().StopDownLoad(handle, 0, 0);
    }
    return 0;
  }

  fs::path m_folder;
  Long m_login = 0;
};

TEST_F(CalmothCallbackReentry, StreamCallsFromTheDeliveringThreadAreRefused) {
  const host::PluginApi& plugin = api();
  const struct {
    const char* what;
    Stream kind;
    std::function<int(Long)> action;
    const char* debugLine;  // how the refusal's debug line starts
  } cases[] = {
      {"live view stopped from its data callback", Stream::Live,
       [&](Long h) { return plugin.StopRealPlay(h, 0, 0); }, "StopRealPlay refused"},
      {"playback stopped from its data callback", Stream::Playback,
       [&](Long h) { return int(plugin.StopPlayback(h, 0, 0)); },
       "Stop of a playback or download refused"},
      {"download stopped from its progress callback", Stream::Download,
       [&](Long h) { return int(plugin.StopDownLoad(h, 0, 0)); },
       "Stop of a playback or download refused"},
      {"live view opened from a live data callback", Stream::Live,
       [&](Long) {
         int error = 0;
         return int(
             plugin.StartRealPlay(m_login, 1, 0, nullptr, &CallbackRecorder::onStream, 0, &error));
       },
       "StartRealPlay refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DebugCapture debug;
    m_login = login();
    ASSERT_NE(m_login, 0);
    Reentry reentry;
    reentry.action = c.action;
    const Long handle = open(c.kind, m_login, reentry);
    ASSERT_GT(handle, 0);
    reentry.awaitReturn();
    EXPECT_EQ(reentry.result, 0);
    EXPECT_EQ(debug.count(c.debugLine), 1);
    // Nothing is wedged: the host's own thread stops the stream and logs out.
    EXPECT_NE(stop(c.kind, handle), 0);
    EXPECT_NE(api().Logout(m_login), 0);
  }
}

TEST_F(CalmothCallbackReentry, UnInitSdkFromInsideACallbackIsRefused) {
  const host::PluginApi& plugin = api();
  auto release = [&](Long) {
    plugin.UnInitSDK();
    return 1;
  };
  for (const Stream kind : {Stream::Live, Stream::Download}) {
    SCOPED_TRACE(kind == Stream::Live ? "live data callback" : "download progress callback");
    DebugCapture debug;
    const Long handle = login();
    ASSERT_NE(handle, 0);
    Reentry reentry;
    reentry.action = release;
    const Long stream = open(kind, handle, reentry);
    ASSERT_GT(stream, 0);
    reentry.awaitReturn();
    EXPECT_EQ(debug.count("Qorv_UnInitSDK refused"), 1);
    EXPECT_NE(stop(kind, stream), 0) << "the adapter and its stream are still there";
    EXPECT_NE(api().Logout(handle), 0);
  }

  // The search callback runs on the adapter's own worker, which the release would join.
  DebugCapture debug;
  const Long handle = login();
  ASSERT_NE(handle, 0);
  Reentry reentry;
  reentry.action = release;
  RecordQueryCondition c{};
  c.loginHandle = handle;
  c.channel = 1;
  c.startTime = 1714492800;
  c.endTime = c.startTime + 86400;
  c.maxCount = 5;
  ASSERT_EQ(api().QueryRecrodFile(&c, &Reentry::onSearch, reentry.user()), 0);
  reentry.awaitReturn();
  EXPECT_EQ(debug.count("Qorv_UnInitSDK refused"), 1);
  EXPECT_GT(recording(handle, "m2.dav").fileSize, 0u) << "the next search still runs";
}

TEST_F(CalmothCallbackReentry, UnInitSdkFromTheSdksOwnDownloadProgressIsRefused) {
  // A device's native file goes through cmnetsdk's own download; its progress reaches the
  // host on cmnetsdk's thread, through the adapter.
  DebugCapture debug;
  const Long handle = login();
  ASSERT_NE(handle, 0);
  const RecordFileInfo native = recording(handle, "native.dav", 0);
  ASSERT_EQ(native.flag, 1);
  Reentry reentry;
  const host::PluginApi& plugin = api();
  reentry.action = [&](Long) {
    plugin.UnInitSDK();
    return 1;
  };
  const Long download = api().DownLoadByRecordFile(
      handle, 0, &native, (m_folder / "native.dav").c_str(), &Reentry::onProgress, reentry.user());
  ASSERT_GT(download, 0);
  reentry.awaitReturn();
  EXPECT_EQ(debug.count("Qorv_UnInitSDK refused"), 1);
  api().StopDownLoad(download, 0, 0);  // the download may have ended by itself
  EXPECT_NE(api().Logout(handle), 0);
}

TEST_F(CalmothCallbackReentry, UnInitSdkFromTheTalkCallbackIsRefused) {
  // The device's talk audio reaches the host on cmnetsdk's thread, through the adapter.
  DebugCapture debug;
  const Long handle = login();
  ASSERT_NE(handle, 0);
  Reentry reentry;
  const host::PluginApi& plugin = api();
  reentry.action = [&](Long) {
    plugin.UnInitSDK();
    return 1;
  };
  TalkFormat format{1, 16, 8000};
  const Long talk = api().StartTalk(handle, &format, &Reentry::onTalk, reentry.user());
  ASSERT_GT(talk, 0);
  char audio[320] = {};
  EXPECT_EQ(api().SendTalkData(talk, audio, sizeof audio), 320);
  reentry.awaitReturn();
  EXPECT_EQ(debug.count("Qorv_UnInitSDK refused"), 1);
  EXPECT_TRUE(api().StopTalk(talk, 0));
  EXPECT_NE(api().Logout(handle), 0);
}

}  // namespace
}  // namespace qorv::test
