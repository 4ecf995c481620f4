// Handle numbers 1000..1999 for logins, live views, playbacks and downloads, their map
// to SDK handles, and the host-to-device channel mapping.
#include <QDebug>
#include <QMutexLocker>

#include <limits>

#include "SDKBrivaneConnect.h"
#include "brivane_records.h"

namespace {
constexpr std::int32_t kFirstHandleNumber = 1000;
constexpr std::int32_t kHandleNumbers = 1000;
}  // namespace

std::int32_t SDKBrivaneConnect::allocPort() {
  {
    QMutexLocker lock(&m_handleMutex);
    for (std::int32_t i = 0; i < kHandleNumbers; ++i) {
      if (m_portUsed[i] == 0) {
        m_portUsed[i] = 1;
        return kFirstHandleNumber + i;
      }
    }
  }
  qDebug("freeport error-------------\n");
  return 0;
}

void SDKBrivaneConnect::freePort(std::int32_t handleNumber) {
  if (handleNumber < kFirstHandleNumber || handleNumber >= kFirstHandleNumber + kHandleNumbers)
    return;
  QMutexLocker lock(&m_handleMutex);
  m_portUsed[handleNumber - kFirstHandleNumber] = 0;
}

void SDKBrivaneConnect::bindHandle(std::int32_t sdkHandle, std::int32_t handleNumber,
                                   HandleKind kind) {
  QMutexLocker lock(&m_handleMutex);
  m_sdkToPort[{kind, sdkHandle}] = handleNumber;
  m_portToSdk[handleNumber] = BoundHandle{sdkHandle, kind};
}

void SDKBrivaneConnect::unbindHandle(std::int32_t handleNumber) {
  QMutexLocker lock(&m_handleMutex);
  auto it = m_portToSdk.find(handleNumber);
  if (it == m_portToSdk.end()) return;
  const BoundHandle bound = it->second;
  m_portToSdk.erase(it);
  auto back = m_sdkToPort.find({bound.kind, bound.sdkHandle});
  // Only the entry that is still ours goes.
  if (back != m_sdkToPort.end() && back->second == handleNumber) m_sdkToPort.erase(back);
}

std::int32_t SDKBrivaneConnect::sdkFromPort(std::int32_t handleNumber, HandleKind kind) {
  QMutexLocker lock(&m_handleMutex);
  auto it = m_portToSdk.find(handleNumber);
  // A handle of another kind names another table of the SDK's: it is not this one.
  if (it == m_portToSdk.end() || it->second.kind != kind) return -1;
  return it->second.sdkHandle;
}

void SDKBrivaneConnect::releasePort(std::int32_t handleNumber) {
  // Bindings first: once the number is free another thread may take and bind it, and a
  // late unbind would then remove the new owner's binding.
  unbindHandle(handleNumber);
  freePort(handleNumber);
}

bool SDKBrivaneConnect::mapChannel(std::int32_t userId, int hostChannel, ChannelFallback fallback,
                                   int* deviceChannel) {
  bool haveRecord = false;
  bool beyond = false;
  int mapped = hostChannel;
  {
    QMutexLocker lock(&m_loginMutex);
    auto it = m_loginMap.find(userId);
    if (it != m_loginMap.end()) {
      haveRecord = true;
      const LoginRecord& r = *it->second;
      if (hostChannel >= 0 && hostChannel < r.analogCount) {
        mapped = r.firstAnalogChannel + hostChannel;
      } else if (hostChannel >= r.analogCount && hostChannel < r.analogCount + r.ipCount) {
        mapped = r.firstIpChannel + (hostChannel - r.analogCount);
      } else {
        beyond = true;
      }
    }
  }
  if (!haveRecord) {
    switch (fallback) {
      case ChannelFallback::LiveView:
      case ChannelFallback::RecordSearch:
        if (hostChannel == std::numeric_limits<int>::max()) return false;
        *deviceChannel = hostChannel + 1;
        return true;
      case ChannelFallback::PlaybackByTime: *deviceChannel = hostChannel; return true;
      case ChannelFallback::Ptz: return false;
    }
    return false;
  }
  if (beyond) {
    // Any other number would be another camera's channel, or none: only the search keeps
    // the host's number (it finds nothing there that is not this channel's).
    if (fallback != ChannelFallback::RecordSearch) return false;
    *deviceChannel = hostChannel;
    return true;
  }
  *deviceChannel = mapped;
  return true;
}
