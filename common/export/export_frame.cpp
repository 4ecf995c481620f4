// The 28 exports, shared by both plug-ins, made from export_list.h: each fetches the
// adapter object and hands its arguments to the adapter method of the same name. No
// exception leaves an export.
#include <atomic>
#include <mutex>
#include <type_traits>

#include "callback_scope.h"
#include "connect.h"
#include "debug_print.h"
#include "qorv/exports.h"

using namespace qorv;

namespace {

// The one adapter object of this plug-in: null until an export first needs it, and null again
// after deleteConnect. Readers take no lock, so it is atomic; it is changed only with
// s_connectMutex held.
std::atomic<PluginAdapter*> s_connect{nullptr};
std::mutex s_connectMutex;  // serialises creation and deletion of s_connect

// Runs `body`; any exception becomes the export's failure value, `failure()`.
template <class Result, class Body, class Failure>
Result guarded(Body&& body, Failure&& failure) noexcept {
  try {
    return body();
  } catch (...) {
    return failure();
  }
}

// A placeholder's parameters, which it does not read.
void unused(const auto&...) {}

}  // namespace

// Returns the shared adapter and builds it on first use by double-checked locking: once it exists,
// the acquire load is enough and the mutex is not touched. The object stays owned by s_connect, so
// callers must not delete it. If the constructor throws, s_connect stays null and the next call
// tries again.
PluginAdapter* getConnect() {
  PluginAdapter* connect = s_connect.load(std::memory_order_acquire);
  if (!connect) {
    std::lock_guard lock(s_connectMutex);
    // Looks again under the mutex: when two threads both saw null, the second to get the lock
    // finds the first one's object and builds no other. A relaxed load is enough because each
    // change of s_connect is made under this same mutex.
    connect = s_connect.load(std::memory_order_relaxed);
    if (!connect) {
      // The constructor runs with s_connectMutex held. The mutex is not recursive, so the
      // constructor must not call getConnect or deleteConnect.
      connect = new PluginAdapter();
      // Stored only once the constructor has finished. The release pairs with the acquire loads,
      // so a thread that sees the pointer also sees the finished object behind it.
      s_connect.store(connect, std::memory_order_release);
      // With kTraceConnect false no trace code is generated, but the branch is still checked by
      // the compiler, as this is no template: debugPrint and debugAddress must be declared for
      // either setting.
      if constexpr (kTraceConnect) debugPrint(" s_connect new %ld", debugAddress(connect));
    }
  }
  if constexpr (kTraceConnect) debugPrint(" s_connectreturn %ld", debugAddress(connect));
  return connect;
}

// Never builds an adapter, unlike getConnect: the result is null before the first use, while the
// constructor still runs, and from the start of a deletion on, so callers have to test it.
PluginAdapter* existingConnect() { return s_connect.load(std::memory_order_acquire); }

// Empties s_connect first and deletes second, both under the mutex. A getConnect arriving in
// between sees null, waits for the lock and builds a new adapter only when the old destructor has
// ended. A second call finds null and does nothing.
void deleteConnect() {
  std::lock_guard lock(s_connectMutex);
  PluginAdapter* connect = s_connect.exchange(nullptr, std::memory_order_acq_rel);
  if (!connect) return;
  // The destructor runs under the mutex too, so it must not call getConnect; existingConnect takes
  // no lock and gives it null.
  delete connect;
  if constexpr (kTraceConnect) debugPrint(" s_connect delete %ld", debugAddress(connect));
}

namespace frame {

void UnInitSDK() {
  // From inside a callback the SDK thread that called us is still running in the adapter:
  // releasing it there would free that thread's frame or join the thread from itself.
  if (CallbackScope::active()) {
    debugPrint("Qorv_UnInitSDK refused: called from inside a plug-in callback");
    return;
  }
  guarded<void>([] { releaseAdapter(*getConnect()); }, [] {});
  guarded<void>([] { deleteConnect(); }, [] {});
}

}  // namespace frame

// Each export of the list (export_list.h), defined by its `frame` column.
#define QORV_FRAME_BODY_FORWARD(ret, member, args, failure)               \
  return guarded<ret>([&]() -> ret { return getConnect()->member args; }, \
                      []() -> ret { return failure; });
#define QORV_FRAME_BODY_OWN(ret, member, args, failure) return frame::member args;
#define QORV_FRAME_BODY_PLACEHOLDER(ret, member, args, failure) \
  unused args;                                                  \
  return failure;
#define QORV_FRAME_EXPORT(ordinal, ret, name, member, params, args, failure, frame, symbol) \
  QORV_EXPORT ret QORV_CDECL name params { QORV_FRAME_BODY_##frame(ret, member, args, failure) }
QORV_EXPORT_LIST(QORV_FRAME_EXPORT)
#undef QORV_FRAME_EXPORT

// Each definition above has exactly the type a host resolves it as.
#define QORV_FRAME_CHECK_TYPE(ordinal, ret, name, member, params, args, failure, frame, symbol) \
  static_assert(std::is_same_v<decltype(&name), name##_fn>);
QORV_EXPORT_LIST(QORV_FRAME_CHECK_TYPE)
#undef QORV_FRAME_CHECK_TYPE
