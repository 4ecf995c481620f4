// Brivane's adapter core: SDK start and stop, login and logout, alarm dispatch.
#include "SDKBrivaneConnect.h"

#include <QDebug>
#include <QMutexLocker>

#include <cstring>

#include "brivane_records.h"
#include "brivane_tables.h"
#include "callback_scope.h"

using namespace qorv;

SDKBrivaneConnect::SDKBrivaneConnect() = default;

SDKBrivaneConnect::~SDKBrivaneConnect() {
  // The workers use the tables; they must end before any member goes.
  m_shuttingDown = true;
  m_searchThread.wait();
  m_downloadThread.wait();
  // The monitor's last step holds m_streamMutex (see DownloadMonitor); taking it once
  // more orders everything the monitor did before the members go, also for tools that
  // cannot see inside QThread::wait.
  { QMutexLocker lock(&m_streamMutex); }
  BRN_Cleanup();
}

bool SDKBrivaneConnect::InitSDK(int adapterId) {
  const bool ready = BRN_Init() != 0;
  BRN_SetConnectTime(2000, 1);
  BRN_SetReconnect(30000, 1);
  m_adapterId = adapterId;
  return ready;
}

void SDKBrivaneConnect::UnInitNetSDK() {
  qDebug("SDKBrivaneConnect::UnInitNetSDK()");
  BRN_Cleanup();
  qDebug("SDKBrivaneConnect::UnInitNetSDK()--end");
}

Long SDKBrivaneConnect::LoginDevice(const char* address, int port, const char* user,
                                    const char* password, LoginDeviceInfo* info, int* error,
                                    int /*p2p: an ordinary login*/) {
  if (!address || !user || !password) return 0;

  BRN_DEVICEINFO device;
  std::memset(&device, 0, sizeof(device));
  const BRN_LONG userId = BRN_Login(address, static_cast<BRN_WORD>(port), user, password, &device);
  if (userId < 0) {
    const int translated = brivane::translateLoginError(BRN_GetLastError());
    if (error) *error = translated;
    return 0;
  }

  auto record = std::make_unique<LoginRecord>();
  record->address = address;
  record->analogCount = device.analogChannelCount;
  record->ipCount = device.ipChannelCount;
  record->firstAnalogChannel = device.firstAnalogChannel;
  record->firstIpChannel = device.firstIpChannel;
  record->alarmHandle = BRN_SetupAlarmChan(userId);
  const std::int32_t alarmHandle = record->alarmHandle;
  {
    QMutexLocker lock(&m_loginMutex);
    m_loginMap[userId] = std::move(record);
  }
  BRN_SetMessageCallBack(&SDKBrivaneConnect::OnDeviceMessage, this);

  const std::int32_t h = allocPort();
  if (h == 0) {
    // No handle number left: nothing may stay open under handle 0.
    BRN_CloseAlarmChan(alarmHandle);
    BRN_Logout(userId);
    {
      QMutexLocker lock(&m_loginMutex);
      m_loginMap.erase(userId);
    }
    if (error) *error = kErrBusy;
    return 0;
  }
  {
    QMutexLocker lock(&m_loginMutex);
    auto it = m_loginMap.find(userId);
    if (it != m_loginMap.end()) it->second->handleNumber = h;
  }
  bindHandle(userId, h, HandleKind::Login);

  if (info) {
    info->deviceClass = brivane::deviceClassOf(device.deviceType);
    if (device.analogChannelCount != 255)
      info->channelCount = device.analogChannelCount + device.ipChannelCount;
    if (device.alarmInCount != 255) info->alarmInCount = device.alarmInCount;
    if (device.alarmOutCount != 255) info->alarmOutCount = device.alarmOutCount;
    info->audioChannelCount = device.audioChannelCount;
  }
  return h;
}

int SDKBrivaneConnect::Logout(Long loginHandle) {
  const std::int32_t userId = sdkFromPort(loginHandle, HandleKind::Login);
  if (userId == -1) return 0;

  bool hadRecord = false;
  std::int32_t alarmHandle = 0;
  {
    QMutexLocker lock(&m_loginMutex);
    auto it = m_loginMap.find(userId);
    if (it != m_loginMap.end()) {
      hadRecord = true;
      alarmHandle = it->second->alarmHandle;
    }
  }
  if (hadRecord) BRN_CloseAlarmChan(alarmHandle);
  const int result = BRN_Logout(userId);
  if (hadRecord) {
    // Once logged out, the SDK may give the user ID to a login on another thread: only
    // this login's record goes.
    QMutexLocker lock(&m_loginMutex);
    auto it = m_loginMap.find(userId);
    if (it != m_loginMap.end() && it->second->handleNumber == loginHandle) m_loginMap.erase(it);
  }
  releasePort(loginHandle);
  return result;
}

void SDKBrivaneConnect::SetMessageCallback(int type, void* callback, UserValue user) {
  if (type == kNotifyMessage) {
    {
      QMutexLocker lock(&m_loginMutex);
      m_msgCallback = reinterpret_cast<MessageCallback>(callback);
      m_msgUser = user;
    }
    // BRNetSDK stops delivering until the next login registers the message function.
    if (!callback) BRN_SetMessageCallBack(nullptr, nullptr);
  } else if (type == kNotifyDisconnect) {
    // Stored for the host's sake; BRNetSDK reports no disconnections to Brivane.
    m_disconnectCallback = reinterpret_cast<DisconnectCallback>(callback);
    m_disconnectUser = user;
  }
}

BRN_BOOL BRN_STDCALL SDKBrivaneConnect::OnDeviceMessage(BRN_LONG messageType, char* deviceAddress,
                                                        char* data, BRN_DWORD length, void* user) {
  // BRNetSDK's thread is inside the plug-in until this returns: a release asked for from the
  // host's callback is refused (see CallbackScope).
  const CallbackScope inCallback;
  auto* self = static_cast<SDKBrivaneConnect*>(user);
  if (!self) return 1;

  int alarmCode = kAlarmInput;
  std::uint8_t state[kAlarmStateBytes] = {};
  auto alarmTypeOf = [&](std::int32_t type) {
    return brivane::lookup(brivane::kAlarmTypes, type, static_cast<int>(kAlarmInput));
  };
  // A record shorter than its layout is read as far as it goes; the rest counts as zero.
  auto readRecord = [&](auto& record) {
    std::memset(&record, 0, sizeof(record));
    std::memcpy(&record, data, length < sizeof(record) ? length : sizeof(record));
  };
  if (messageType == BRN_COMM_ALARM && data) {
    BRN_ALARMINFO alarm;
    readRecord(alarm);
    alarmCode = alarmTypeOf(alarm.alarmType);
    for (int i = 0; i < 16; ++i) {
      const BRN_LONG flag = alarm.channel[i];
      state[i] = (flag >= 0 && flag <= 255) ? static_cast<std::uint8_t>(flag) : 0;
    }
  } else if (messageType == BRN_COMM_ALARM_V30 && data) {
    BRN_ALARMINFO_V30 alarm;
    readRecord(alarm);
    alarmCode = alarmTypeOf(alarm.alarmType);
    std::memcpy(state, alarm.channel, sizeof(state));
  } else if (messageType != BRN_COMM_ALARM && messageType != BRN_COMM_ALARM_V30) {
    // No alarm: telling the host "alarm input, no channel" would be a false alarm.
    qDebug("OnDeviceMessage: message type 0x%lx is no alarm, dropped",
           static_cast<unsigned long>(messageType));
    return 1;
  }
  if (!deviceAddress) return 1;

  std::int32_t handleNumber = 0;
  MessageCallback callback = nullptr;
  UserValue callbackUser = 0;
  {
    // The first device logged in at that address, in ascending user ID, is told.
    QMutexLocker lock(&self->m_loginMutex);
    for (const auto& [userId, record] : self->m_loginMap) {
      if (record->address == deviceAddress) {
        handleNumber = record->handleNumber;
        break;
      }
    }
    callback = self->m_msgCallback;
    callbackUser = self->m_msgUser;
  }
  if (handleNumber == 0) return 1;
  if (callback) callback(handleNumber, alarmCode, state, kAlarmStateBytes, callbackUser);
  return 1;
}
