// A host that uses the plug-ins carelessly: stops twice, calls with handles that are
// gone, logs out or releases the SDK with streams open, calls from many threads at once,
// and races its very first calls. Nothing crashes or hangs, failures come back as
// results, and no callback arrives after the call that ended it returned.
#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "fault_fixture.h"

namespace qorv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Streams = std::vector<std::pair<StreamKind, Long>>;

class HostMisuse : public FaultTest {
 protected:
  // A live view, a playback and a download of the short recording, all delivering.
  Streams openAll(Long h) {
    const auto entry = findRecording(h, "long.rec");
    EXPECT_TRUE(entry);
    if (!entry) return {};
    Streams streams = {
        {StreamKind::live, open(StreamKind::live, h)},
        {StreamKind::playback, open(StreamKind::playback, h, &*entry)},
        {StreamKind::download,
         open(StreamKind::download, h, &*entry, (folder() / "d.raw").string())},
    };
    for (const auto& [kind, handle] : streams) {
      EXPECT_NE(handle, 0) << kindName(kind);
      EXPECT_TRUE(m_recorder.waitFor([&, kind = kind, handle = handle] {
        return activity(kind, handle) >= 2;
      })) << kindName(kind);
    }
    return streams;
  }
};

TEST_P(HostMisuse, DoubleStopsAndStaleHandlesFail) {
  const Long h = login();
  ASSERT_NE(h, 0);
  const Streams streams = openAll(h);
  ASSERT_EQ(streams.size(), 3u);
  for (const auto& [kind, handle] : streams) {
    SCOPED_TRACE(kindName(kind));
    EXPECT_TRUE(stop(kind, handle));
    EXPECT_TRUE(staysQuiet({{kind, handle}}, 200ms));
    EXPECT_FALSE(stop(kind, handle)) << "second stop";
  }
  const Long playback = streams[1].second;
  EXPECT_FALSE(api().PausePlayback(playback, 0, 0, true));
  EXPECT_FALSE(api().SeekPlayBack(playback, 1, 0, 0, 0));
  for (const Long never : {Long{0}, Long{-1}, Long{987654}}) {
    SCOPED_TRACE(never);
    for (StreamKind kind : {StreamKind::live, StreamKind::playback, StreamKind::download})
      EXPECT_FALSE(stop(kind, never)) << kindName(kind);
  }

  EXPECT_NE(api().Logout(h), 0);
  EXPECT_EQ(api().Logout(h), 0) << "second logout";
  PtzParam ptz{};
  ptz.slot1 = 4;
  EXPECT_FALSE(api().SendPtzCtrl(h, 0, kPtzPanLeft, &ptz, nullptr, 0, false));
  EXPECT_FALSE(api().MakeKeyFrame(h, 0, 0));
  EXPECT_LE(open(StreamKind::live, h), 0);
  // A search of a login that is gone ends with its one callback, count -1.
  RecordQueryCondition c{};
  c.loginHandle = h;
  c.maxCount = 5;
  const std::size_t searches = m_recorder.searches().size();
  int started = -1;
  for (int i = 0; i < 300 && started != 0; ++i) {
    started = api().QueryRecrodFile(&c, &CallbackRecorder::onSearch, m_recorder.user());
    if (started != 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(started, 0);
  ASSERT_TRUE(m_recorder.waitForSearches(searches + 1));
  EXPECT_EQ(m_recorder.searches().back().count, -1);
  expectFreshLiveView();
}

TEST_P(HostMisuse, LogoutWithStreamsOpen) {
  const Long h = login();
  ASSERT_NE(h, 0);
  const Streams streams = openAll(h);
  ASSERT_EQ(streams.size(), 3u);
  EXPECT_NE(api().Logout(h), 0);
  for (const auto& [kind, handle] : streams) {
    SCOPED_TRACE(kindName(kind));
    const auto before = Clock::now();
    stop(kind, handle);  // the logout may have ended it already
    EXPECT_LT(Clock::now() - before, 3s);
    EXPECT_TRUE(staysQuiet({{kind, handle}}, 200ms));
    EXPECT_FALSE(stop(kind, handle)) << "the handle is gone after its stop";
  }
  expectFreshLiveView();
}

TEST_P(HostMisuse, UnInitWithStreamsOpenThenInitAgain) {
  const Long h = login();
  ASSERT_NE(h, 0);
  const Streams streams = openAll(h);
  ASSERT_EQ(streams.size(), 3u);
  const auto before = Clock::now();
  api().UnInitSDK();
  EXPECT_LT(Clock::now() - before, 5s) << "UnInit hung";
  EXPECT_TRUE(staysQuiet(streams)) << "callbacks after UnInit returned";

  initPlugin();
  // The fresh adapter knows none of the old handles.
  for (const auto& [kind, handle] : streams) EXPECT_FALSE(stop(kind, handle)) << kindName(kind);
  EXPECT_EQ(api().Logout(h), 0);
  const Long again = login();
  ASSERT_NE(again, 0);
  const Streams fresh = openAll(again);
  ASSERT_EQ(fresh.size(), 3u);
  for (const auto& [kind, handle] : fresh) EXPECT_TRUE(stop(kind, handle)) << kindName(kind);
  EXPECT_TRUE(staysQuiet(fresh));
  EXPECT_NE(api().Logout(again), 0);
}

// Eight host threads doing random work on two shared logins for a few seconds. Every
// search that started reports exactly once; every stream a thread stopped is quiet.
TEST_P(HostMisuse, ManyThreadsOnSharedLogins) {
  const Long logins[2] = {login(), login()};
  ASSERT_NE(logins[0], 0);
  ASSERT_NE(logins[1], 0);
  const auto entry = findRecording(logins[0], "long.rec");
  ASSERT_TRUE(entry);
  const std::size_t searchesBefore = m_recorder.searches().size();

  std::atomic<int> searchesStarted{0};
  std::atomic<int> opened{0};
  std::mutex stoppedMutex;
  Streams stopped;
  const auto until = Clock::now() + 3s;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1);
      Streams mine;
      while (Clock::now() < until) {
        const Long h = logins[random() % 2];
        switch (random() % 6) {
          case 0:
          case 1: {
            const StreamKind kind = random() % 2 ? StreamKind::live : StreamKind::playback;
            if (const Long s = open(kind, h, &*entry); s > 0) {
              mine.push_back({kind, s});
              ++opened;
            }
            break;
          }
          case 2:
            if (!mine.empty()) {
              const std::size_t i = random() % mine.size();
              stop(mine[i].first, mine[i].second);
              {
                std::lock_guard lock(stoppedMutex);
                stopped.push_back(mine[i]);
              }
              mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(i));
            }
            break;
          case 3: {
            PtzParam ptz{};
            ptz.slot1 = 3;
            ptz.stopFlag = static_cast<std::uint8_t>(random() % 2);
            api().SendPtzCtrl(h, 0, kPtzPanLeft + static_cast<int>(random() % 4), &ptz, nullptr, 0,
                              false);
            break;
          }
          case 4: {
            RecordQueryCondition c{};
            c.loginHandle = h;
            c.startTime = entry->startTime - 60;
            c.endTime = entry->endTime + 60;
            c.maxCount = 5;
            if (api().QueryRecrodFile(&c, &CallbackRecorder::onSearch, m_recorder.user()) == 0)
              ++searchesStarted;
            break;
          }
          default: api().MakeKeyFrame(h, 0, static_cast<int>(random() % 3)); break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
      }
      for (const auto& s : mine) stop(s.first, s.second);
      std::lock_guard lock(stoppedMutex);
      stopped.insert(stopped.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_GT(opened.load(), 0);
  EXPECT_GT(searchesStarted.load(), 0);
  EXPECT_TRUE(m_recorder.waitFor([&] {
    return m_recorder.searches().size() >=
           searchesBefore + static_cast<std::size_t>(searchesStarted);
  }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(m_recorder.searches().size(),
            searchesBefore + static_cast<std::size_t>(searchesStarted))
      << "one callback per search started";
  EXPECT_TRUE(staysQuiet(stopped)) << "a stopped stream still delivers";
  EXPECT_NE(api().Logout(logins[0]), 0);
  EXPECT_NE(api().Logout(logins[1]), 0);
  expectFreshLiveView();
}

// The host's first calls, from several threads at once, after the adapter was released:
// one adapter serves them all, so each thread's login and live view work, and the
// disconnect callback set afterwards is the one the SDK reports to.
TEST_P(HostMisuse, FirstCallsRacingShareOneAdapter) {
  api().UnInitSDK();
  DebugCapture capture;
  std::atomic<bool> go{false};
  std::atomic<int> initialised{0}, streamed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      if (api().InitSDK(plugin().adapterId)) ++initialised;
      const Long h = login();
      if (h == 0) return;
      const Long live = open(StreamKind::live, h);
      if (live > 0 && m_recorder.waitForBlocks(live, 3)) ++streamed;
      if (live > 0) stop(StreamKind::live, live);
      api().Logout(h);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(initialised.load(), 8);
  EXPECT_EQ(streamed.load(), 8);
  if (!plugin().reportsDisconnect) {
    EXPECT_EQ(capture.count(" s_connect new "), 1);
    return;
  }
  api().SetMessageCallback(kNotifyDisconnect,
                           reinterpret_cast<void*>(&CallbackRecorder::onDisconnect),
                           m_recorder.user());
  const Long h = login();
  ASSERT_NE(h, 0);
  ASSERT_TRUE(site().dropConnections(plugin().device));
  EXPECT_TRUE(m_recorder.waitFor([&] { return !m_recorder.disconnects().empty(); }, 5s))
      << "the SDK reports to an adapter the host does not talk to";
  api().Logout(h);
}

QORV_FOR_BOTH_PLUGINS(HostMisuse);

}  // namespace
}  // namespace qorv::test
