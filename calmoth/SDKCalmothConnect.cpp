// Calmoth's adapter core: SDK start and stop, login and logout, device messages and
// disconnections, and the stream table every live view, playback and download shares.
#include "SDKCalmothConnect.h"

#include <QByteArray>
#include <QDebug>
#include <QMutexLocker>

#include <chrono>
#include <cstring>
#include <utility>

#include "callback_scope.h"
#include "calmoth_tables.h"
#include "cmnetsdk_api.h"
#include "debug_print.h"
#include "stream_delivery.h"

using namespace qorv;
using calmoth::cmnApi;

namespace {

// The address buffer of a login holds 63 characters and a NUL.
constexpr std::size_t kAddressBufferSize = 64;
constexpr const char* kProxyAddress = "127.0.0.1";
constexpr CMN_DWORD kSystemAttributesWaitMs = 500;
// How long a block for an unknown handle waits for streams being opened: longer than an
// open takes; it bounds the wait should cmnetsdk's open itself wait for its delivery.
constexpr std::chrono::milliseconds kOpeningWait{5000};

// Connect, receive and retry timings handed to cmnetsdk once it is initialised.
constexpr CmnNetworkTiming kNetworkTiming = {{5000, 1000, 1, 0, 3000, 0, 1000, 0, 0, 0, 0, 0}};

}  // namespace

SDKCalmothConnect::SDKCalmothConnect() = default;

SDKCalmothConnect::~SDKCalmothConnect() {
  // A running search uses the adapter; it must end before any member goes.
  m_recordThread.wait();
  { QMutexLocker lock(&m_recordStartMutex); }  // the worker's last step (see RecordSearchWorker)
  std::map<std::int32_t, std::unique_ptr<StreamContext>> contexts;
  {
    QMutexLocker lock(&m_streamMutex);
    contexts.swap(m_streamMap);
  }
  contexts.clear();  // joins watchdogs, closes files, releases parsers
}

bool SDKCalmothConnect::InitSDK(int /*adapterId: Calmoth writes its own constant*/) {
  const calmoth::CmnApi& api = cmnApi();
  if (!api.init) return false;
  const CMN_LONG r = api.init(&SDKCalmothConnect::OnDisconnect, this);
  if (r <= 0) return false;
  if (api.setMessageCallback) api.setMessageCallback(&SDKCalmothConnect::OnDeviceMessage, this);
  if (api.networkTiming) {
    CmnNetworkTiming timing = kNetworkTiming;
    api.networkTiming(&timing);
  }
  return true;
}

void SDKCalmothConnect::UnInitSDK() {
  const calmoth::CmnApi& api = cmnApi();
  if (api.cleanup) api.cleanup();
}

Long SDKCalmothConnect::LoginDevice(const char* address, int port, const char* user,
                                    const char* password, LoginDeviceInfo* info, int* error,
                                    int p2p) {
  auto fail = [error](int code) -> Long {
    if (error) *error = code;
    return 0;
  };
  if (!address || !user || !password) return fail(kErrUnreachable);
  // An address or device ID the login buffer cannot hold reaches no device.
  const std::size_t addressLength = strnlen(address, kAddressBufferSize);
  if (addressLength >= kAddressBufferSize) return fail(kErrUnreachable);

  char buffer[kAddressBufferSize] = {};
  P2PDevice record = newP2PDevice();
  bool mapped = false;
  // Logins of one device through the proxy run one at a time, so that the second of two
  // simultaneous first logins shares the port the first one maps.
  std::unique_lock<std::mutex> deviceGate;
  if (p2p) {
    deviceGate = std::unique_lock<std::mutex>(P2PLoginGate(address));
    FindP2PDevice(address, &record);
    if (ConnectThroughProxy(address, &port, &record, &mapped) < 0) return fail(kErrUnreachable);
    std::memcpy(buffer, kProxyAddress, std::strlen(kProxyAddress));
  } else {
    std::memcpy(buffer, address, addressLength);
  }

  const calmoth::CmnApi& api = cmnApi();
  CmnLoginRecord device;
  std::memset(&device, 0, sizeof(device));
  int sdkError = 0;
  CMN_LONG handle = 0;
  if (api.login) {
    handle = api.login(buffer, static_cast<CMN_WORD>(port), user, password, &device, &sdkError);
  } else {
    sdkError = cmn::kErrUnreachable;  // no cmnetsdk: no device can be reached
  }

  const int deviceClass = calmoth::deviceClassFromType(device.deviceType);
  if (info) {
    info->channelCount = device.channelCount;
    info->alarmInCount = device.alarmInCount;
    info->alarmOutCount = device.alarmOutCount;
    info->deviceClass = deviceClass;
  }

  if (handle != 0) {
    noteHandle(HandleKind::Login, handle);
    if (api.afterLogin) api.afterLogin(handle);
    CmnSystemAttributes attributes;
    std::memset(&attributes, 0, sizeof(attributes));
    CMN_DWORD returned = 0;
    const bool haveAttributes =
        api.getConfig && api.getConfig(handle, cmn::kSettingSystemAttributes, -1, &attributes,
                                       sizeof(attributes), &returned, kSystemAttributesWaitMs);
    if (haveAttributes && info) {
      info->audioChannelCount = calmoth::audioFollowsChannels(deviceClass)
                                    ? info->channelCount
                                    : attributes.audioChannelCount;
      info->talkChannelCount = attributes.talkChannelCount;
    }
    if (p2p) finishP2PLogin(address, handle, port, mapped, record);
    return handle;
  }

  const int translated = calmoth::translateLoginError(sdkError);
  if (error) *error = translated;
  if (p2p) finishP2PLogin(address, 0, port, mapped, record);
  return 0;
}

int SDKCalmothConnect::Logout(Long loginHandle) {
  if (refusedKind(loginHandle, {HandleKind::Login}, "Logout")) return 0;
  const calmoth::CmnApi& api = cmnApi();
  if (api.beforeLogout) api.beforeLogout(loginHandle);
  const int r = api.logout ? api.logout(loginHandle) : 0;
  // A refused logout keeps the handle a login's: the host may try again.
  if (r != 0) forgetHandle(HandleKind::Login, loginHandle);
  releaseP2PLogin(loginHandle);
  return r;
}

void SDKCalmothConnect::SetMessageCallback(int type, void* callback, UserValue user) {
  QMutexLocker lock(&m_callbackMutex);
  if (type == kNotifyMessage) {
    m_msgCallback = reinterpret_cast<MessageCallback>(callback);
    m_msgUser = user;
  } else if (type == kNotifyDisconnect) {
    m_disconnectCallback = reinterpret_cast<DisconnectCallback>(callback);
    m_disconnectUser = user;
  }
}

void CMN_STDCALL SDKCalmothConnect::OnDisconnect(CMN_LONG loginHandle, char* address, CMN_LONG port,
                                                 void* user) {
  auto* self = static_cast<SDKCalmothConnect*>(user);
  if (!self) return;
  DisconnectCallback callback;
  UserValue callbackUser;
  {
    QMutexLocker lock(&self->m_callbackMutex);
    callback = self->m_disconnectCallback;
    callbackUser = self->m_disconnectUser;
  }
  // The device stays logged in and known: only the host is told.
  if (!callback) return;
  CallbackScope inCallback;
  callback(loginHandle, address, port, callbackUser);
}

CMN_BOOL CMN_STDCALL SDKCalmothConnect::OnDeviceMessage(CMN_LONG command, CMN_LONG loginHandle,
                                                        char* buffer, CMN_DWORD length, CMN_LONG,
                                                        CMN_LONG, void* user) {
  auto* self = static_cast<SDKCalmothConnect*>(user);
  if (!self) return 1;
  try {
    self->HandleDeviceMessage(command, loginHandle, buffer, length);
  } catch (...) {
    // Nothing may unwind into cmnetsdk.
  }
  return 1;
}

void SDKCalmothConnect::HandleDeviceMessage(std::int32_t command, Long loginHandle,
                                            const char* buffer, std::uint32_t length) {
  if (command == cmn::kMsgReportRequest) {
    const calmoth::CmnApi& api = cmnApi();
    if (api.message8472) api.message8472(loginHandle);
    return;
  }
  const std::uint32_t available = buffer ? length : 0;
  qDebug() << "cmalarmcommand" << command
           << QByteArray(buffer, static_cast<qsizetype>(strnlen(buffer ? buffer : "", available)));

  MessageCallback callback;
  UserValue callbackUser;
  {
    QMutexLocker lock(&m_callbackMutex);
    callback = m_msgCallback;
    callbackUser = m_msgUser;
  }
  if (!callback) return;
  const auto code = calmoth::alarmCodeFor(command);
  if (!code) return;
  const int n = static_cast<int>(available < kAlarmStateBytes ? available : kAlarmStateBytes);
  // The device's own buffer, unchanged: the host copies what it keeps.
  CallbackScope inCallback;
  callback(loginHandle, *code, reinterpret_cast<const std::uint8_t*>(buffer), n, callbackUser);
}

// ---- the stream table ---------------------------------------------------------------------

int CMN_STDCALL SDKCalmothConnect::OnStreamData(CMN_LONG streamHandle, CMN_DWORD /*dataType*/,
                                                CMN_BYTE* buffer, CMN_DWORD size, void* user) {
  auto* self = static_cast<SDKCalmothConnect*>(user);
  if (!self) return 1;
  try {
    calmoth::StreamDelivery delivery;
    QMutexLocker lock(&self->m_streamMutex);
    auto it = self->m_streamMap.find(streamHandle);
    if (it == self->m_streamMap.end() && self->m_streamOpenings > 0) {
      // Perhaps the first block of a stream whose open has not returned yet.
      self->m_streamOpeningEnd.wait_for(self->m_streamMutex, kOpeningWait, [&] {
        it = self->m_streamMap.find(streamHandle);
        return it != self->m_streamMap.end() || self->m_streamOpenings == 0;
      });
    }
    if (it == self->m_streamMap.end() || !it->second) return 0;
    return it->second->OnData(streamHandle, buffer, size);
  } catch (...) {
    return 0;
  }
}

void CMN_STDCALL SDKCalmothConnect::OnPlayPos(CMN_LONG, CMN_DWORD, CMN_DWORD, void*) {
  // Playback position is not reported to the host.
}

bool SDKCalmothConnect::refusedInDelivery(const char* operation) {
  if (!calmoth::StreamDelivery::active()) return false;
  debugPrint("%s refused: called from inside a stream callback", operation);
  return true;
}

SDKCalmothConnect::StreamOpening::StreamOpening(SDKCalmothConnect& adapter) : m_adapter(adapter) {
  QMutexLocker lock(&m_adapter.m_streamMutex);
  ++m_adapter.m_streamOpenings;
}

SDKCalmothConnect::StreamOpening::~StreamOpening() { abandon(); }

void SDKCalmothConnect::StreamOpening::endLocked() {
  if (!m_open) return;
  m_open = false;
  --m_adapter.m_streamOpenings;
  m_adapter.m_streamOpeningEnd.notify_all();
}

void SDKCalmothConnect::StreamOpening::abandon() {
  QMutexLocker lock(&m_adapter.m_streamMutex);
  endLocked();
}

void SDKCalmothConnect::StreamOpening::enter(std::int32_t handle,
                                             std::unique_ptr<StreamContext> context) {
  std::unique_ptr<StreamContext> replaced;
  {
    QMutexLocker lock(&m_adapter.m_streamMutex);
    replaced = std::exchange(m_adapter.m_streamMap[handle], std::move(context));
    endLocked();
  }
  // A context the handle had before is destroyed outside the lock (it may join a watchdog).
}

std::unique_ptr<SDKCalmothConnect::StreamContext> SDKCalmothConnect::takeStream(
    std::int32_t handle) {
  QMutexLocker lock(&m_streamMutex);
  auto it = m_streamMap.find(handle);
  if (it == m_streamMap.end()) return nullptr;
  std::unique_ptr<StreamContext> context = std::move(it->second);
  m_streamMap.erase(it);
  return context;
}
