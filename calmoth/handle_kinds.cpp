// The kind of every handle given to the host, so that a call refuses a handle of another
// kind before cmnetsdk hears of it.
#include <QMutexLocker>

#include <algorithm>
#include <new>

#include "SDKCalmothConnect.h"
#include "debug_print.h"

void SDKCalmothConnect::noteHandle(HandleKind kind, std::int32_t handle) {
  try {
    QMutexLocker lock(&m_handleMutex);
    m_handleKinds.insert({kind, handle});
  } catch (const std::bad_alloc&) {
    // The stream or login is open already and must reach the host: unnoted, its handle is
    // only judged by cmnetsdk, as before kinds were noted.
    debugPrint("kind of handle %d not noted: out of memory", handle);
  }
}

void SDKCalmothConnect::forgetHandle(HandleKind kind, std::int32_t handle) {
  QMutexLocker lock(&m_handleMutex);
  m_handleKinds.erase({kind, handle});
}

bool SDKCalmothConnect::refusedKind(std::int32_t handle, std::initializer_list<HandleKind> accepted,
                                    const char* operation) {
  static constexpr HandleKind kEveryKind[] = {HandleKind::Login, HandleKind::Live,
                                              HandleKind::Playback, HandleKind::Download,
                                              HandleKind::Talk};
  bool noted = false;
  {
    QMutexLocker lock(&m_handleMutex);
    for (const HandleKind kind : kEveryKind) {
      if (!m_handleKinds.contains({kind, handle})) continue;
      if (std::find(accepted.begin(), accepted.end(), kind) != accepted.end()) return false;
      noted = true;
    }
  }
  if (!noted) return false;
  debugPrint("%s refused: handle %d is of another kind", operation, handle);
  return true;
}
