// Live view: open a channel's stream, hand its blocks to the host, close it; key frames.
#include <QMutexLocker>

#include <algorithm>
#include <chrono>

#include "SDKBrivaneConnect.h"
#include "brivane_records.h"
#include "callback_scope.h"

using namespace qorv;

namespace {
// Stream types 2, 3 and 4 ask for the sub stream; everything else for the main stream.
BRN_DWORD linkModeFor(int streamType) {
  return (streamType >= kStreamSub1 && streamType <= kStreamSub3) ? BRN_LINK_SUBSTREAM : 0;
}
// How long a block waits for its live view to be registered. The registration takes
// microseconds; the bound keeps a stuck start from holding BRNetSDK's thread.
constexpr auto kRegistrationWait = std::chrono::milliseconds(1000);
}  // namespace

void SDKBrivaneConnect::endLiveStart() {
  {
    QMutexLocker lock(&m_streamMutex);
    --m_liveStartsPending;
  }
  m_liveRegistered.notify_all();
}

Long SDKBrivaneConnect::StartRealPlay(Long loginHandle, int channel, int streamType,
                                      WindowHandle /*window: Brivane never renders*/,
                                      StreamDataCallback callback, UserValue user, int* error) {
  const std::int32_t userId = sdkFromPort(loginHandle, HandleKind::Login);
  if (userId == -1) return 0;

  int deviceChannel = 0;
  if (!mapChannel(userId, channel, ChannelFallback::LiveView, &deviceChannel)) {
    if (error) *error = kErrNoLiveVideo;  // no such channel: no video
    return 0;
  }
  BRN_CLIENTINFO client{};
  client.channel = deviceChannel;
  client.linkMode = linkModeFor(streamType);
  {
    QMutexLocker lock(&m_streamMutex);
    ++m_liveStartsPending;
  }
  const BRN_LONG liveHandle =
      BRN_RealPlay(userId, &client, &SDKBrivaneConnect::OnRealData, this, 1);
  if (liveHandle < 0) {
    endLiveStart();
    if (error) *error = kErrNoLiveVideo;
    return 0;
  }

  const std::int32_t h = allocPort();
  if (h == 0) {
    // No handle number left: the stream must not run on under handle 0. Its waiting
    // blocks are let go first, or the stop would wait for them.
    endLiveStart();
    BRN_StopRealPlay(liveHandle);
    if (error) *error = kErrNoLiveVideo;
    return 0;
  }
  bindHandle(liveHandle, h, HandleKind::Live);
  if (channel >= 0 && channel < kLiveSlots) {
    QMutexLocker lock(&m_loginMutex);
    auto it = m_loginMap.find(userId);
    if (it != m_loginMap.end()) it->second->liveHandles[channel].push_back(liveHandle);
  }
  auto record = std::make_unique<LiveRecord>();
  record->callback = callback;
  record->user = user;
  record->handleNumber = h;
  record->userId = userId;
  record->hostChannel = channel;
  {
    QMutexLocker lock(&m_streamMutex);
    m_liveMap[liveHandle] = std::move(record);
    --m_liveStartsPending;
  }
  m_liveRegistered.notify_all();
  return h;
}

void BRN_STDCALL SDKBrivaneConnect::OnRealData(BRN_LONG liveHandle, BRN_DWORD dataType,
                                               BRN_BYTE* buffer, BRN_DWORD size, void* user) {
  // BRNetSDK's thread is inside the plug-in until this returns: a release asked for from the
  // host's callback is refused (see CallbackScope).
  const CallbackScope inCallback;
  auto* self = static_cast<SDKBrivaneConnect*>(user);
  if (!self) return;
  StreamDataCallback callback = nullptr;
  UserValue callbackUser = 0;
  std::int32_t handleNumber = 0;
  {
    QMutexLocker lock(&self->m_streamMutex);
    auto it = self->m_liveMap.find(liveHandle);
    if (it == self->m_liveMap.end() && self->m_liveStartsPending > 0) {
      // The first blocks of a view may come before its start has registered it.
      self->m_liveRegistered.wait_for(self->m_streamMutex, kRegistrationWait, [&] {
        it = self->m_liveMap.find(liveHandle);
        return it != self->m_liveMap.end() || self->m_liveStartsPending == 0;
      });
    }
    if (it == self->m_liveMap.end()) return;
    callback = it->second->callback;
    callbackUser = it->second->user;
    handleNumber = it->second->handleNumber;
  }
  if (callback) {
    callback(handleNumber, static_cast<int>(dataType), buffer, static_cast<int>(size),
             callbackUser);
  }
}

int SDKBrivaneConnect::StopRealPlay(Long liveHandle, int, int) {
  const std::int32_t sdkHandle = sdkFromPort(liveHandle, HandleKind::Live);
  if (sdkHandle == -1) return 0;
  if (!BRN_StopRealPlay(sdkHandle)) return 0;  // record and handle stay: the host may retry

  std::int32_t userId = -1;
  std::int32_t hostChannel = -1;
  {
    QMutexLocker lock(&m_streamMutex);
    auto it = m_liveMap.find(sdkHandle);
    // Once stopped, the SDK may hand the same value to a view another thread is starting:
    // only this view's record goes.
    if (it != m_liveMap.end() && it->second->handleNumber == liveHandle) {
      userId = it->second->userId;
      hostChannel = it->second->hostChannel;
      m_liveMap.erase(it);
    }
  }
  releasePort(liveHandle);
  if (hostChannel >= 0 && hostChannel < kLiveSlots) {
    // A stopped live view steers PTZ no more; the channel's other views still do. A view
    // started meanwhile under the same SDK value comes later in the list: the first is ours.
    QMutexLocker lock(&m_loginMutex);
    auto it = m_loginMap.find(userId);
    if (it != m_loginMap.end()) {
      auto& open = it->second->liveHandles[hostChannel];
      auto mine = std::find(open.begin(), open.end(), sdkHandle);
      if (mine != open.end()) open.erase(mine);
    }
  }
  return 1;
}

bool SDKBrivaneConnect::MakeKeyFrame(Long loginHandle, int channel, int streamType) {
  const std::int32_t userId = sdkFromPort(loginHandle, HandleKind::Login);
  if (userId == -1) return false;
  // The channel goes to BRNetSDK as the host gave it.
  const bool main = streamType == kStreamMain || streamType == kStreamMainAlt;
  return (main ? BRN_MakeKeyFrame(userId, channel) : BRN_MakeKeyFrameSub(userId, channel)) != 0;
}
