// qorv-bench-calmoth-dispatch: what one live block costs on its way through Calmoth to the
// host's callback (OnStreamData: the stream mutex, the map lookup, the context's block
// bookkeeping and the call, all under the lock), at 1, 64 and 999 open streams, on one
// thread and with 8 threads delivering at once. Printed next to a direct call of the same
// callback and a bare mutex + ordered-map lookup + call under the lock (the least that
// dispatch under the stream mutex can cost), measured in the same run.
//
// The plug-in runs over the scripted cmnetsdk of the adapter tests: a copy of it is laid
// out in a folder of its own with the script beside it as its libcmnetsdk.so. Blocks are
// played through the very function and user value the plug-in registered for each stream
// (ordinal 20), on the benchmark's own threads, as cmnetsdk's delivery threads would, so
// no network or SDK cost is in the figure.
//
//   qorv-bench-calmoth-dispatch [--quick]    (or QORV_BENCH_QUICK=1: a twentieth of the blocks)
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <QtGlobal>

#include "dispatch_harness.h"
#include "fake_cmnetsdk.h"
#include "plugin_library.h"
#include "quick_mode.h"

namespace {

using namespace qorv::bench;

namespace fs = std::filesystem;

constexpr CMN_LONG kLogin = 0x51;
constexpr std::int32_t kFirstStream = 1001;
constexpr CMN_DWORD kMediaData = 2;  // the data type cmnetsdk gives media blocks

// The baseline: lock, find the stream's record, call the host while still holding the
// lock (as Calmoth must, so that a stream cannot go while its block is handled).
struct BareContext {
  qorv::StreamDataCallback callback;
  qorv::UserValue user;
};
std::mutex g_bareMutex;
std::map<std::int32_t, std::unique_ptr<BareContext>> g_bareMap;

int bareDispatch(std::int32_t handle, const std::uint8_t* data, int size) {
  std::lock_guard lock(g_bareMutex);
  const auto it = g_bareMap.find(handle);
  if (it == g_bareMap.end() || !it->second) return 0;
  return it->second->callback(handle, 1, data, size, it->second->user);
}

// A copy of the plug-in beside the scripted cmnetsdk, in a folder of the run tree that
// goes again at the end. The copy finds the run tree's libraries through its RPATH.
class Layout {
 public:
  explicit Layout(const fs::path& runDir)
      : m_folder(runDir / ("calmoth-dispatch-" + std::to_string(::getpid()))) {}
  ~Layout() {
    m_plugin.reset();
    std::error_code ignored;
    fs::remove_all(m_folder, ignored);
  }
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;

  bool open(const fs::path& runDir, std::string& error) {
    std::error_code ec;
    fs::create_directories(m_folder, ec);
    fs::copy_file(runDir / "libcalmoth.so", m_folder / "libcalmoth.so",
                  fs::copy_options::overwrite_existing, ec);
    if (!ec)
      fs::copy_file(runDir / QORV_FAKE_CMNETSDK_NAME, m_folder / "libcmnetsdk.so",
                    fs::copy_options::overwrite_existing, ec);
    // The parser every stream context creates, where the plug-in looks for it.
    if (!ec) fs::create_directory_symlink(runDir / "SDK", m_folder / "SDK", ec);
    if (ec) {
      error = ec.message();
      return false;
    }
    void* sdk = ::dlopen((m_folder / "libcmnetsdk.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!sdk) {
      error = ::dlerror();
      return false;
    }
    auto state = reinterpret_cast<fakecmn::State* (*)()>(::dlsym(sdk, FAKECMN_STATE_SYMBOL));
    if (!state) {
      error = "the scripted cmnetsdk has no state";
      return false;
    }
    m_state = state();
    m_plugin = qorv::host::PluginLibrary::open((m_folder / "libcalmoth.so").string(), &error);
    return m_plugin && m_plugin->complete();
  }

  const qorv::host::PluginApi& api() const { return m_plugin->api(); }
  fakecmn::State& sdk() const { return *m_state; }

 private:
  fs::path m_folder;
  fakecmn::State* m_state = nullptr;
  std::unique_ptr<qorv::host::PluginLibrary> m_plugin;
};

}  // namespace

int main(int argc, char** argv) {
  const bool quick = qorv::bench::quickMode(argc, argv);
  // A Qt host: Qt is loaded before the plug-in and stays when it goes.
  static_cast<void>(qVersion());
  std::error_code ec;
  const fs::path runDir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  if (ec) {
    std::fprintf(stderr, "cannot tell where the run tree is: %s\n", ec.message().c_str());
    return 1;
  }
  Layout layout(runDir);
  std::string error;
  if (!layout.open(runDir, error)) {
    std::fprintf(stderr, "cannot lay out the plug-in over the scripted cmnetsdk: %s\n",
                 error.c_str());
    return 1;
  }
  fakecmn::State& sdk = layout.sdk();
  {
    std::lock_guard lock(sdk.mutex);
    sdk.loginHandle = kLogin;
    sdk.loginRecord.deviceType = 31;
    sdk.loginRecord.channelCount = 64;
  }
  const auto& api = layout.api();
  if (!api.InitSDK(3)) {
    std::fprintf(stderr, "InitSDK failed\n");
    return 1;
  }
  qorv::LoginDeviceInfo info{};
  int loginError = 0;
  const qorv::Long login =
      api.LoginDevice("127.0.0.1", 37777, "bench", "bench", &info, &loginError, 0);
  if (!login) {
    std::fprintf(stderr, "login failed: %d\n", loginError);
    return 1;
  }

  std::uint8_t block[1400] = {};
  const int size = static_cast<int>(sizeof(block));
  std::vector<fakecmn::Stream> registered;  // what the plug-in gave ordinal 20, by stream

  std::printf("Calmoth live dispatch, ns per block (lower is better)%s\n",
              quick ? ", quick run" : "");
  std::printf("%8s %8s %10s %10s %10s %14s %16s\n", "streams", "threads", "direct", "bare",
              "calmoth", "calmoth/bare", "calmoth/direct");
  int opened = 0;
  bool complete = true;
  // Calmoth sets no limit of its own (cmnetsdk's handles go to the host unchanged); 999 is
  // where Brivane's handle table ends, for figures side by side.
  for (const int target : {1, 64, 999}) {
    for (; opened < target; ++opened) {
      const std::int32_t h = kFirstStream + opened;
      {
        std::lock_guard lock(sdk.mutex);
        sdk.openLiveResult = h;
      }
      int e = 0;
      if (api.StartRealPlay(login, opened % 64, 0, nullptr, &countBlock, 0, &e) != h) {
        std::fprintf(stderr, "live view %d failed: %d\n", opened, e);
        return 1;
      }
      std::lock_guard lock(sdk.mutex);
      registered.push_back(sdk.streams[h]);
      g_bareMap[h] = std::make_unique<BareContext>(BareContext{&countBlock, 0});
    }
    for (const int threads : {1, kThreads}) {
      std::uint64_t blocks = threads == 1 ? 2000000 : 400000;
      if (quick) blocks /= 20;
      const double direct = measure(target, threads, blocks, [&](int stream) {
        countBlock(kFirstStream + stream, 1, block, size, 0);
      });
      const double bare = measure(target, threads, blocks, [&](int stream) {
        bareDispatch(kFirstStream + stream, block, size);
      });
      const std::uint64_t before = g_received.load();
      const double calmoth = measure(target, threads, blocks, [&](int stream) {
        const fakecmn::Stream& s = registered[static_cast<std::size_t>(stream)];
        s.callback(kFirstStream + stream, kMediaData, block, static_cast<CMN_DWORD>(size), s.user);
      });
      // Every block must have reached the host: a figure of blocks dropped is no figure.
      const std::uint64_t expected = blocks * static_cast<std::uint64_t>(threads * size);
      if (g_received.load() - before != expected) {
        std::fprintf(stderr, "%llu of %llu bytes reached the host through Calmoth\n",
                     static_cast<unsigned long long>(g_received.load() - before),
                     static_cast<unsigned long long>(expected));
        complete = false;
      }
      std::printf("%8d %8d %10.1f %10.1f %10.1f %13.2fx %15.2fx\n", target, threads, direct, bare,
                  calmoth, calmoth / bare, calmoth / direct);
    }
  }
  for (int i = 0; i < opened; ++i) api.StopRealPlay(kFirstStream + i, 0, 0);
  api.Logout(login);
  api.UnInitSDK();
  return complete ? 0 : 1;
}
