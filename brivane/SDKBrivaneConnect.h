// Brivane's adapter: carries the plug-in interface out over BRNetSDK and Lanscan. One
// object per plug-in (getConnect) holds every table.
//
// Threads: exports run on host threads; OnDeviceMessage, OnRealData and OnPlayData on
// BRNetSDK's threads; OnDeviceFound on Lanscan's; the record search on m_searchThread and
// download progress on m_downloadThread.
//
// Locks: all non-recursive; a thread never holds two, and none is held while the host or
// BRNetSDK is called. The member block below lists each lock with what it guards.
#pragma once

#include <QMutex>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "CMyThread.h"
#include "brnetsdk.h"
#include "lanscan.h"
#include "qorv/exports.h"
#include "qorv/plugin_interface.h"

class SDKBrivaneConnect {
 public:
  SDKBrivaneConnect();
  ~SDKBrivaneConnect();
  SDKBrivaneConnect(const SDKBrivaneConnect&) = delete;
  SDKBrivaneConnect& operator=(const SDKBrivaneConnect&) = delete;

  // ---- the methods behind the exports (qorv/exports.h) ----
  QORV_ADAPTER_METHODS
  // Behind Qorv_UnInitSDK (releaseAdapter).
  void UnInitNetSDK();

  struct LoginRecord;
  struct LiveRecord;
  struct PlayRecord;
  struct SearchRequest;

  // Who uses mapChannel decides what a channel beyond the device, or a device without a
  // LoginRecord, maps to.
  enum class ChannelFallback { LiveView, RecordSearch, Ptz, PlaybackByTime };

 private:
  // ---- functions BRNetSDK, Lanscan and the worker threads call ----
  static BRN_BOOL BRN_STDCALL OnDeviceMessage(BRN_LONG messageType, char* deviceAddress, char* data,
                                              BRN_DWORD length, void* user);
  static void BRN_STDCALL OnRealData(BRN_LONG liveHandle, BRN_DWORD dataType, BRN_BYTE* buffer,
                                     BRN_DWORD size, void* user);
  static void BRN_STDCALL OnPlayData(BRN_LONG playHandle, BRN_DWORD dataType, BRN_BYTE* buffer,
                                     BRN_DWORD size, void* user);
  static void LSCAN_STDCALL OnDeviceFound(const LSCAN_DEVICE_INFO* device, void* user);
  static int RecordSearchWorker(void* request);
  static int DownloadMonitor(void* adapter);

  // ---- handle table ----
  // What a handle number stands for: each kind is numbered by the SDK on its own.
  enum class HandleKind : std::uint8_t { Login, Live, Playback, Download };
  struct BoundHandle {
    std::int32_t sdkHandle;
    HandleKind kind;
  };
  std::int32_t allocPort();
  void freePort(std::int32_t handleNumber);
  void bindHandle(std::int32_t sdkHandle, std::int32_t handleNumber, HandleKind kind);
  void unbindHandle(std::int32_t handleNumber);
  // The SDK handle of a handle number of that kind, or -1.
  std::int32_t sdkFromPort(std::int32_t handleNumber, HandleKind kind);
  // Releases a stream's handle number together with its bindings.
  void releasePort(std::int32_t handleNumber);
  // The device channel of a host channel; false when there is none for this caller (a
  // channel beyond the device's, except for the search; PTZ on a device without a record).
  bool mapChannel(std::int32_t userId, int hostChannel, ChannelFallback fallback,
                  int* deviceChannel);

  // ---- shared by playback and download ----
  std::int32_t registerPlay(std::int32_t sdkHandle, HandleKind kind,
                            std::unique_ptr<PlayRecord> record);
  std::int32_t playDispatch(std::int32_t sdkHandle, std::int32_t code, const BRN_BYTE* buffer,
                            BRN_DWORD size);
  // Starts a registered playback; when the device will not, undoes it and gives 0.
  std::int32_t startPlay(std::int32_t sdkHandle, std::int32_t handleNumber);
  bool stopPlayRecord(std::int32_t handleNumber, HandleKind kind,
                      BRN_BOOL(BRN_STDCALL* stop)(BRN_LONG));
  // Forgets a stopped playback or download: its record, polling and handle number.
  void discardPlay(std::int32_t sdkHandle, std::int32_t handleNumber);
  void startDownloadPolling(std::int32_t sdkHandle);

  // ---- live view ----
  void endLiveStart();  // a start of m_liveStartsPending is over

  // ---- PTZ ----
  bool readCruiseList(std::int32_t userId, int deviceChannel, qorv::PtzCruiseRoute* cruises);

  // ---- state, each lock with what it guards ----

  // Discovery: m_searchMutex guards the devices found so far, filled on Lanscan's thread.
  // m_discoveryMutex lets one discovery run at a time (held only to wait for its turn).
  QMutex m_searchMutex;
  qorv::DevSearchInfo m_devSearchInfo[qorv::kMaxDiscoveredDevices] = {};
  std::int32_t m_DeviceIndex = 0;
  std::mutex m_discoveryMutex;
  std::condition_variable m_discoveryDone;
  bool m_discoveryBusy = false;

  // Logins: m_loginMutex guards the map, its LoginRecords and the host's message callback.
  QMutex m_loginMutex;
  std::map<std::int32_t, std::unique_ptr<LoginRecord>> m_loginMap;
  qorv::MessageCallback m_msgCallback = nullptr;
  qorv::UserValue m_msgUser = 0;

  // Streams: m_streamMutex guards the live and play maps and the download polling.
  QMutex m_streamMutex;
  std::map<std::int32_t, std::unique_ptr<LiveRecord>> m_liveMap;
  std::map<std::int32_t, std::unique_ptr<PlayRecord>> m_playMap;
  // Live views between BRN_RealPlay and their LiveRecord: the blocks BRNetSDK delivers
  // meanwhile wait on m_liveRegistered (briefly) instead of being dropped. A standard
  // condition over the QMutex, so that its unlock and relock stay visible to checkers.
  int m_liveStartsPending = 0;
  std::condition_variable_any m_liveRegistered;
  // SDK download handles the monitor polls, and whether it is running.
  std::vector<std::int32_t> m_downloadPolls;
  bool m_downloadMonitorRunning = false;

  // Handle table: m_handleMutex guards the in-use flags and both directions of the map.
  // The reverse map is keyed by kind too, since logins and streams share SDK values.
  QMutex m_handleMutex;
  std::int32_t m_portUsed[1000] = {};
  std::map<std::int32_t, BoundHandle> m_portToSdk;
  std::map<std::pair<HandleKind, std::int32_t>, std::int32_t> m_sdkToPort;

  // Record search: m_searchStartMutex serialises starting a search; the callback pair is
  // written under it while no search runs, and the worker reads it without a lock.
  QMutex m_searchStartMutex;
  CMyThread m_searchThread;
  qorv::RecordSearchCallback m_recordCallback = nullptr;
  qorv::UserValue m_recordUser = 0;

  // Without a lock: the monitor thread (started and waited for by the host threads that
  // start downloads and by the destructor), values read and written whole, and the
  // disconnect callback, which BRNetSDK gives no occasion to call.
  CMyThread m_downloadThread;
  std::atomic<std::int32_t> speedLevel{0};
  std::atomic<std::int32_t> m_adapterId{4};
  qorv::DisconnectCallback m_disconnectCallback = nullptr;
  qorv::UserValue m_disconnectUser = 0;
  // Set by the destructor: the worker threads end at their next poll.
  std::atomic<bool> m_shuttingDown{false};
};
