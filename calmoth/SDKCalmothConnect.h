// Calmoth's adapter: carries the plug-in interface out over cmnetsdk (bound by ordinal),
// LinkProxy and StreamReaderModule. One object per plug-in holds every table. cmnetsdk's
// handles go to the host unchanged, each noted with its kind; host channels go to cmnetsdk
// unchanged.
//
// Threads: exports run on host threads; OnDisconnect, OnDeviceMessage, OnStreamData,
// OnTalkData, OnDownloadProgress and OnDeviceFound on cmnetsdk's threads; the record search on
// m_recordThread; each converting download's watchdog on its StreamContext's thread.
//
// Locks (non-recursive, never two of these held at once):
//   m_searchMutex      guards m_devSearchInfo, m_DeviceIndex
//   m_callbackMutex    guards the message and disconnect callbacks and their user values
//   m_streamMutex      guards m_streamMap and m_streamOpenings; held for the whole
//                      handling of a stream block, host data and progress callbacks and
//                      download conversion included, so a host callback of a stream must
//                      not open or close a stream (such calls are refused on the
//                      delivering thread)
//   m_recordStartMutex serialises starting record searches (m_recordCallback, m_recordUser);
//                      the worker takes it once as its last step
//   m_p2pMutex         guards m_p2pDevices, m_p2pLogins, m_proxyPorts and m_p2pLoginGates,
//                      held only inside the finders, the store and the login and port
//                      bookkeeping; never while calling LinkProxy
//   m_proxyClientMutex serialises creating or replacing the LinkProxy client
//   m_routeMutex       guards m_talkRoutes and m_progressRoutes
//   m_handleMutex      guards m_handleKinds; nothing is called and no other lock taken
//                      while it is held, so it may be taken where another is (a host's
//                      call from inside a stream callback, under m_streamMutex)
// One more lock per device ID reached through the proxy (P2PLoginGate) is held for the
// whole of that device's P2P login; it is taken first, with none of the above held.
// The host's message, disconnect and talk callbacks, the record-search callback and a
// download watchdog's stall report (-1) are called with none of them held. Contexts taken out of
// m_streamMap are destroyed after the lock is released (destroying one joins its
// watchdog).
#pragma once

#include <QMutex>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "CMyThread.h"
#include "cmnetsdk.h"
#include "qorv/exports.h"
#include "qorv/plugin_interface.h"
#include "stream_context.h"

class SDKCalmothConnect {
 public:
  SDKCalmothConnect();
  // Waits for a running record search, then destroys the contexts still open (joining
  // their watchdogs, closing their files). Stops no stream in cmnetsdk, logs out no
  // device and releases no proxy port.
  ~SDKCalmothConnect();
  SDKCalmothConnect(const SDKCalmothConnect&) = delete;
  SDKCalmothConnect& operator=(const SDKCalmothConnect&) = delete;

  // ---- the methods behind the exports (qorv/exports.h) ----
  QORV_ADAPTER_METHODS
  // Behind Qorv_UnInitSDK (releaseAdapter).
  void UnInitSDK();

  using StreamContext = calmoth::StreamContext;

  // A device reached through the P2P proxy; stored and handed out as copies.
  struct P2PDevice {
    char deviceId[64];         // 63 characters at most and a NUL
    std::int32_t loginHandle;  // cmnetsdk login of the device's current login, 0 when none
    std::int32_t localPort;    // loopback port mapped to the device, 0 when none
    std::int32_t state;        // kP2PNew, kP2PMapped or kP2PLoginFailed
    std::int32_t reserved;     // always 0
  };
  static constexpr std::int32_t kP2PNew = -24;         // never mapped
  static constexpr std::int32_t kP2PMapped = 0;        // port mapped
  static constexpr std::int32_t kP2PLoginFailed = -1;  // login through the port failed

 private:
  // ---- functions cmnetsdk calls (the callee removes the arguments) ----
  static void CMN_STDCALL OnDisconnect(CMN_LONG loginHandle, char* address, CMN_LONG port,
                                       void* user);
  static CMN_BOOL CMN_STDCALL OnDeviceMessage(CMN_LONG command, CMN_LONG loginHandle, char* buffer,
                                              CMN_DWORD length, CMN_LONG, CMN_LONG, void* user);
  static int CMN_STDCALL OnStreamData(CMN_LONG streamHandle, CMN_DWORD dataType, CMN_BYTE* buffer,
                                      CMN_DWORD size, void* user);
  static void CMN_STDCALL OnPlayPos(CMN_LONG playHandle, CMN_DWORD total, CMN_DWORD position,
                                    void* user);
  static void CMN_STDCALL OnDeviceFound(CmnDeviceRecord* device, void* user);
  // The device's talk audio, to the host's callback of the talk (`user`, a TalkRoute).
  static void CMN_STDCALL OnTalkData(CMN_LONG talkHandle, char* data, CMN_DWORD size,
                                     CMN_BYTE audioFlag, void* user);
  struct TalkRoute {
    qorv::TalkDataCallback callback;
    qorv::UserValue user;
  };
  // The progress of cmnetsdk's own download, to the host's callback (`user`, a
  // ProgressRoute).
  static void CMN_STDCALL OnDownloadProgress(CMN_LONG handle, int total, int position, void* user);
  struct ProgressRoute {
    qorv::ProgressCallback callback;
    qorv::UserValue user;
  };
  struct SearchRequest;
  static int RecordSearchWorker(void* request);
  static void runSearch(const SearchRequest& request);

  void HandleDeviceMessage(std::int32_t command, qorv::Long loginHandle, const char* buffer,
                           std::uint32_t length);
  void deviceFound(const CmnDeviceRecord& device);

  // ---- handle kinds ----
  // What a handle given to the host stands for. cmnetsdk numbers every kind, and the host
  // gets its numbers unchanged: a host can hand a playback's handle to StopRealPlay, a
  // live view's to StopPlayback. Each export refuses a handle it knows as another kind
  // before cmnetsdk is called, since cmnetsdk's answer would come after the stream had
  // been silenced (its data callback cleared, its context taken). A handle of no kind
  // noted here (never given out, already stopped or logged out) goes to cmnetsdk, which
  // judges it as before.
  enum class HandleKind : std::uint8_t { Login, Live, Playback, Download, Talk };
  // Notes `handle` as one of `kind`; when that cannot be had it stays unnoted (and is
  // judged by cmnetsdk alone).
  void noteHandle(HandleKind kind, std::int32_t handle);
  void forgetHandle(HandleKind kind, std::int32_t handle);
  // True (with a debug line naming `operation`) when `handle` is noted as some kind, but
  // as none of `accepted`. A value noted as several kinds (cmnetsdk may reuse a value in
  // another of its tables) is accepted by any call that takes one of them.
  bool refusedKind(std::int32_t handle, std::initializer_list<HandleKind> accepted,
                   const char* operation);

  // ---- stream table ----
  // A playback or download being opened. cmnetsdk may deliver its first blocks before
  // the open returns the handle: until the opening ends, a block for a handle not in the
  // table waits for it, so that the new stream's first blocks reach their context.
  // Every stream of the table is entered through one.
  class StreamOpening {
   public:
    explicit StreamOpening(SDKCalmothConnect& adapter);
    ~StreamOpening();  // gives up, unless the context was entered
    StreamOpening(const StreamOpening&) = delete;
    StreamOpening& operator=(const StreamOpening&) = delete;
    // Makes `context` the entry of `handle` and ends the opening.
    void enter(std::int32_t handle, std::unique_ptr<StreamContext> context);
    // Ends the opening without a context. Comes before the stream is stopped in
    // cmnetsdk, whose delivery thread may be waiting for it.
    void abandon();

   private:
    void endLocked();
    SDKCalmothConnect& m_adapter;
    bool m_open = true;
  };

  // True (with a debug line naming `operation`) on a thread that is delivering a stream
  // block under m_streamMutex: opening or closing a stream there would wait for that
  // mutex on the thread that holds it.
  static bool refusedInDelivery(const char* operation);
  // Removes the entry of `handle` and hands its context out (null when there is none).
  std::unique_ptr<StreamContext> takeStream(std::int32_t handle);
  // Stop of a playback or a converting download: cmnetsdk first, then the context.
  bool stopPlayOrDownload(qorv::Long handle);
  // A context for a playback that cmnetsdk opened; stops the playback when none can be
  // made. Returns the handle, or 0.
  qorv::Long registerPlayback(StreamOpening& opening, std::int32_t handle,
                              qorv::ProgressCallback progress, qorv::StreamDataCallback data,
                              qorv::UserValue user);

  // ---- P2P proxy ----
  static P2PDevice newP2PDevice();
  // The lock that serialises the P2P logins of `deviceId`; lives as long as the adapter.
  std::mutex& P2PLoginGate(const char* deviceId);
  int FindP2PDevice(const char* deviceId, P2PDevice* record);
  void StoreP2PDevice(const char* deviceId, const P2PDevice& record);
  // 0 with `port` and `record` updated; `mapped` tells whether a new port was mapped.
  int ConnectThroughProxy(const char* deviceId, int* port, P2PDevice* record, bool* mapped);
  int WaitProxyClientReady(std::intptr_t client);
  int AddProxyPort(std::intptr_t client, const char* deviceId);
  // Deletes a port mapped through the proxy from the client that mapped it; nothing for
  // a port that is not (or no longer) mapped.
  void DeleteProxyPort(int localPort);
  // Deletes every port still mapped through `client` (a client being replaced).
  void DeleteProxyPortsOf(std::intptr_t client);
  bool ProxyPortMapped(int localPort);
  // After a login through the proxy: store the device's record, or release the port of
  // a failed login.
  void finishP2PLogin(const char* deviceId, qorv::Long loginHandle, int port, bool mapped,
                      P2PDevice record);
  // After every logout: the port of a device logged in through the proxy goes with its
  // last login.
  void releaseP2PLogin(qorv::Long loginHandle);

  // ---- configuration ----
  bool getTexts(qorv::Long loginHandle, int channel, void* record);
  bool setTexts(qorv::Long loginHandle, int channel, void* record);
  bool getStateList(qorv::Long loginHandle, void* record);
  bool readSettingsBlock(qorv::Long loginHandle, CmnSettingsBlock* block);
  bool getSettings(qorv::Long loginHandle, void* record);
  bool setSettings(qorv::Long loginHandle, void* record, int option);

  qorv::DevSearchInfo m_devSearchInfo[qorv::kMaxDiscoveredDevices];
  std::int32_t m_DeviceIndex = 0;
  QMutex m_searchMutex;
  QMutex m_callbackMutex;
  qorv::MessageCallback m_msgCallback = nullptr;
  qorv::UserValue m_msgUser = 0;
  QMutex m_streamMutex;
  std::map<std::int32_t, std::unique_ptr<StreamContext>> m_streamMap;
  int m_streamOpenings = 0;                        // m_streamMutex: StreamOpenings not yet ended
  std::condition_variable_any m_streamOpeningEnd;  // with m_streamMutex: one of them ended
  CMyThread m_recordThread;
  qorv::DisconnectCallback m_disconnectCallback = nullptr;
  qorv::UserValue m_disconnectUser = 0;
  QMutex m_recordStartMutex;
  qorv::RecordSearchCallback m_recordCallback = nullptr;
  qorv::UserValue m_recordUser = 0;
  const std::int32_t m_adapterId = 3;
  QMutex m_p2pMutex;
  std::map<std::string, P2PDevice> m_p2pDevices;
  // Every login through the proxy and its device ID (m_p2pMutex): logins of one device
  // share its port, which goes only with the last of them.
  std::map<qorv::Long, std::string> m_p2pLogins;
  // Every port mapped through the proxy and still in use, with the client it belongs to
  // (m_p2pMutex).
  std::map<int, std::intptr_t> m_proxyPorts;
  std::map<std::string, std::unique_ptr<std::mutex>> m_p2pLoginGates;  // m_p2pMutex
  // Routes from cmnetsdk's threads to host callbacks that cmnetsdk calls for the adapter;
  // kept as long as the adapter, since cmnetsdk may still be calling one when the stop of
  // its talk or download returns (m_routeMutex).
  QMutex m_routeMutex;
  std::vector<std::unique_ptr<TalkRoute>> m_talkRoutes;          // one per talk started
  std::vector<std::unique_ptr<ProgressRoute>> m_progressRoutes;  // one per own download
  // Every handle given to the host and not yet stopped or logged out, with its kind
  // (m_handleMutex). Keyed by kind and value: a value cmnetsdk uses in two of its tables
  // keeps both kinds.
  QMutex m_handleMutex;
  std::set<std::pair<HandleKind, std::int32_t>> m_handleKinds;
  QMutex m_proxyClientMutex;
  std::atomic<std::intptr_t> m_hsHandle{0};  // the plug-in's one LinkProxy client, never released
};
