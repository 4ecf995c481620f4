// qorv-bench-brivane-dispatch: what one live block costs on its way through Brivane to the
// host's callback (handle lookup, lock, copy-out, call), at 1, 64 and 999 open streams,
// single-threaded and with 8 threads delivering at once. Printed next to a direct call of
// the same callback and a bare mutex + ordered-map lookup + call, measured in the same run.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brnetsdk.h"
#include "dispatch_harness.h"
#include "plugin_library.h"

namespace {

using namespace qorv::bench;

// ---- the live calls Brivane makes, answered here --------------------------------------
struct LiveStream {
  // The function and user value handed to BRN_RealPlay, kept so that main can deliver blocks
  // through them.
  BRN_RealDataCallback callback = nullptr;
  void* user = nullptr;
};
// A stream's index here is the handle BRN_RealPlay returned for it. push_back may move the
// elements, so no delivery may run while main opens more streams.
std::vector<LiveStream> g_streams;  // filled before any delivery starts

}  // namespace

BRN_API BRN_BOOL BRN_STDCALL BRN_Init(void) { return 1; }
BRN_API BRN_BOOL BRN_STDCALL BRN_Cleanup(void) { return 1; }
BRN_API BRN_BOOL BRN_STDCALL BRN_SetConnectTime(BRN_DWORD, BRN_DWORD) { return 1; }
BRN_API BRN_BOOL BRN_STDCALL BRN_SetReconnect(BRN_DWORD, BRN_BOOL) { return 1; }
BRN_API BRN_DWORD BRN_STDCALL BRN_GetLastError(void) { return 0; }
// Reports 64 channels, as many as main cycles through when it opens streams. The handle 0 is a
// valid login on this side, whereas main takes a 0 from the plug-in's own LoginDevice as a
// failure.
BRN_API BRN_LONG BRN_STDCALL BRN_Login(const char*, BRN_WORD, const char*, const char*,
                                       BRN_DEVICEINFO* info) {
  info->analogChannelCount = 64;
  info->firstAnalogChannel = 1;
  return 0;
}
BRN_API BRN_BOOL BRN_STDCALL BRN_Logout(BRN_LONG) { return 1; }
BRN_API BRN_LONG BRN_STDCALL BRN_SetupAlarmChan(BRN_LONG) { return 0; }
BRN_API BRN_BOOL BRN_STDCALL BRN_CloseAlarmChan(BRN_LONG) { return 1; }
BRN_API BRN_BOOL BRN_STDCALL BRN_SetMessageCallBack(BRN_MessageCallback, void*) { return 1; }
// Starts no stream: it records the callback and returns its index, 0 for the first call and 998
// for the 999th.
BRN_API BRN_LONG BRN_STDCALL BRN_RealPlay(BRN_LONG, BRN_CLIENTINFO*, BRN_RealDataCallback callback,
                                          void* user, BRN_BOOL) {
  g_streams.push_back({callback, user});
  return static_cast<BRN_LONG>(g_streams.size() - 1);
}
// The entry stays in g_streams, because erasing it would shift the index, and so the handle, of
// each later stream.
BRN_API BRN_BOOL BRN_STDCALL BRN_StopRealPlay(BRN_LONG) { return 1; }

namespace {

// The baseline: the bare path every dispatch needs.
struct BareRecord {
  qorv::StreamDataCallback callback;
  qorv::UserValue user;
  std::int32_t handle;
};
// Taken on each lookup in bareDispatch. main inserts without it, which holds only because it does
// so between measurements.
std::mutex g_bareMutex;
// Keyed by stream index. The pointers lead into main's bareRecords, so that vector must neither
// reallocate nor go away while blocks are dispatched.
std::map<std::int32_t, BareRecord*> g_bareMap;

// Copies the record under the lock and calls the callback after releasing it, so the time spent in
// the callback does not hold up other threads. A block for an unknown handle is dropped.
void bareDispatch(std::int32_t sdkHandle, const std::uint8_t* data, int size) {
  BareRecord copy{};
  {
    std::lock_guard lock(g_bareMutex);
    auto it = g_bareMap.find(sdkHandle);
    if (it == g_bareMap.end()) return;
    copy = *it->second;
  }
  copy.callback(copy.handle, 2, data, size, copy.user);
}

}  // namespace

int main() {
  std::string error;
  auto plugin = qorv::host::PluginLibrary::open("./libbrivane.so", &error);
  if (!plugin || !plugin->complete()) {
    std::fprintf(stderr, "cannot load ./libbrivane.so (run from the run tree): %s\n",
                 error.c_str());
    return 1;
  }
  const auto& api = plugin->api();
  api.InitSDK(4);
  qorv::LoginDeviceInfo info{};
  int loginError = 0;
  const qorv::Long login = api.LoginDevice("127.0.0.1", 1, "bench", "bench", &info, &loginError, 0);
  if (!login) {
    std::fprintf(stderr, "login failed: %d\n", loginError);
    return 1;
  }

  std::uint8_t block[1400] = {};
  const int size = static_cast<int>(sizeof(block));
  std::vector<BareRecord> bareRecords;
  bareRecords.reserve(1000);

  std::printf("Brivane live dispatch, ns per block (lower is better)\n");
  std::printf("%8s %8s %10s %10s %10s %14s\n", "streams", "threads", "direct", "bare", "brivane",
              "brivane/bare");
  int opened = 0;
  for (int target : {1, 64, 999}) {
    for (; opened < target; ++opened) {
      int e = 0;
      if (!api.StartRealPlay(login, opened % 64, 0, nullptr, &countBlock, 0, &e)) {
        std::fprintf(stderr, "live view %d failed: %d\n", opened, e);
        return 1;
      }
      bareRecords.push_back({&countBlock, 0, 1001 + opened});
      g_bareMap[opened] = &bareRecords.back();
    }
    for (int threads : {1, kThreads}) {
      const std::uint64_t blocks = threads == 1 ? 2000000 : 400000;
      const double direct = measure(target, threads, blocks, [&](int stream) {
        countBlock(1001 + stream, 2, block, size, 0);
      });
      const double bare =
          measure(target, threads, blocks, [&](int stream) { bareDispatch(stream, block, size); });
      const double brivane = measure(target, threads, blocks, [&](int stream) {
        const LiveStream& s = g_streams[static_cast<std::size_t>(stream)];
        s.callback(stream, 2, block, static_cast<BRN_DWORD>(size), s.user);
      });
      std::printf("%8d %8d %10.1f %10.1f %10.1f %13.2fx\n", target, threads, direct, bare, brivane,
                  brivane / bare);
    }
  }
  api.Logout(login);
  api.UnInitSDK();
  return g_received.load() > 0 ? 0 : 1;
}
