// A scripted plug-in for the qorv-host tests: it exports the 28 names, answers from a few
// settings, calls the host's callbacks on threads of its own like the real plug-ins, and
// logs every export called. Built twice: FAKE_STYLE 1 reports download progress in
// percent and ends with -1; FAKE_STYLE 2 reports bytes and is complete at the total.
// With FAKE_PARTIAL, Qorv_SeekPlayBack is not exported.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qorv/exports.h"
#include "qorv_media/media_frame.h"
#include "tests/support/media_frames.h"

using namespace qorv;

namespace {

std::mutex g_mutex;
std::vector<std::string> g_calls;
std::map<std::string, int> g_settings;
std::string g_callText;
std::map<int, std::map<int, int>> g_cruisePoints;  // cruise -> point -> preset, as added
std::atomic<bool> g_searching{false};
Time32 g_recordingsFrom = 0;  // where the recordings begin (see Qorv_QueryRecrodFile)
bool g_recordingsAnchored = false;

void log(const std::string& call) {
  std::lock_guard lock(g_mutex);
  g_calls.push_back(call);
}

int setting(const std::string& key, int fallback) {
  std::lock_guard lock(g_mutex);
  auto it = g_settings.find(key);
  return it == g_settings.end() ? fallback : it->second;
}

// A worker that calls the host until stopped.
struct Worker {
  std::thread thread;
  std::atomic<bool> stop{false};
  ~Worker() { join(); }
  void join() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

std::mutex g_workersMutex;
std::map<Long, std::unique_ptr<Worker>> g_workers;
std::atomic<Long> g_nextHandle{1000};

Long startWorker(std::function<void(Long, std::atomic<bool>&)> body) {
  const Long handle = g_nextHandle++;
  auto worker = std::make_unique<Worker>();
  Worker* w = worker.get();
  {
    std::lock_guard lock(g_workersMutex);
    g_workers[handle] = std::move(worker);
  }
  w->thread = std::thread([body = std::move(body), handle, w] { body(handle, w->stop); });
  return handle;
}

bool stopWorker(Long handle) {
  std::unique_ptr<Worker> worker;
  {
    std::lock_guard lock(g_workersMutex);
    auto it = g_workers.find(handle);
    if (it == g_workers.end()) return false;
    worker = std::move(it->second);
    g_workers.erase(it);
  }
  worker->join();
  return true;
}

void stopAllWorkers() {
  std::map<Long, std::unique_ptr<Worker>> all;
  {
    std::lock_guard lock(g_workersMutex);
    all.swap(g_workers);
  }
  all.clear();
}

// The framed stream: a 40-byte head, then one video frame per block pair (every fifth a
// key frame), each frame split across two blocks, and an audio frame after every video
// frame.
std::vector<std::uint8_t> frame(std::uint8_t kind, std::uint8_t keyFlag, std::uint32_t sequence,
                                std::size_t payload) {
  media::MediaFrameHeader h;
  h.kind = kind;
  h.keyFlag = keyFlag;
  h.frameRate = 25;
  h.sequence = sequence;
  h.year = 2024;
  h.month = 5;
  h.day = 1;
  h.hour = 12;
  h.minute = 0;
  h.second = static_cast<std::uint8_t>(sequence % 60);
  h.width = 640;
  h.height = 360;
  h.audioRate = kind == media::kMediaAudio ? 8000 : 0;
  std::vector<std::uint8_t> bytes;
  test::appendMediaFrame(bytes, h, payload, 0xAB);
  return bytes;
}

// "live_mid_gop": the view starts one frame after a key frame.
void streamBody(Long handle, StreamDataCallback callback, UserValue user, std::atomic<bool>& stop) {
  std::vector<std::uint8_t> head(40, 0x11);
  callback(handle, 1, head.data(), static_cast<int>(head.size()), user);
  for (std::uint32_t seq = setting("live_mid_gop", 0) ? 1 : 0; !stop; ++seq) {
    auto video = frame(media::kMediaVideo,
                       seq % 5 == 0 ? media::kVideoKeyFrame : media::kVideoOtherFrame, seq, 1000);
    auto audio = frame(media::kMediaAudio, 0, seq, 160);
    video.insert(video.end(), audio.begin(), audio.end());
    const std::size_t cut = 517;  // inside the video payload
    callback(handle, 2, video.data(), static_cast<int>(cut), user);
    callback(handle, 2, video.data() + cut, static_cast<int>(video.size() - cut), user);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

MessageCallback g_message = nullptr;
UserValue g_messageUser = 0;
DisconnectCallback g_disconnect = nullptr;
UserValue g_disconnectUser = 0;
int g_logins = 0;  // since the reset

}  // namespace

// ---- control, for the tests ---------------------------------------------------------------

extern "C" __attribute__((visibility("default"))) void HostFake_Reset() {
  stopAllWorkers();
  std::lock_guard lock(g_mutex);
  g_calls.clear();
  g_settings.clear();
  g_cruisePoints.clear();
  g_recordingsAnchored = false;
  g_logins = 0;
}

extern "C" __attribute__((visibility("default"))) void HostFake_Set(const char* key, int value) {
  std::lock_guard lock(g_mutex);
  g_settings[key] = value;
}

// The exports called since the reset, one per line.
extern "C" __attribute__((visibility("default"))) const char* HostFake_Calls() {
  std::lock_guard lock(g_mutex);
  g_callText.clear();
  for (const auto& call : g_calls) g_callText += call + "\n";
  return g_callText.c_str();
}

// ---- the 28 exports, by their short names (export_list.h) ---------------------------

namespace fake {

bool InitSDK(int adapterId) {
  log("Qorv_InitSDK " + std::to_string(adapterId));
  return setting("init_ok", 1) != 0;
}

void UnInitSDK() {
  log("Qorv_UnInitSDK");
  stopAllWorkers();
  g_message = nullptr;
  g_disconnect = nullptr;
}

Long LoginDevice(const char* address, int port, const char* user, const char* password,
                 LoginDeviceInfo* info, int* error, int p2p) {
  // A P2P login names the relay the proxy would be told of (its variable).
  const char* relay = p2p ? std::getenv("QORV_LINKPROXY_RELAY_PORT") : nullptr;
  log("Qorv_LoginDevice " + std::string(address) + ":" + std::to_string(port) +
      (p2p ? std::string(" relay=") + (relay ? relay : "none") : std::string()));
  if (std::string(user) != "admin") {
    *error = kErrNoSuchUser;
    return 0;
  }
  if (std::string(password) != "secret") {
    *error = kErrWrongPassword;
    return 0;
  }
  info->channelCount = 4;
  info->alarmInCount = 2;
  info->alarmOutCount = 1;
  info->audioChannelCount = 1;
  info->deviceClass = kClassNvr;  // talkChannelCount left alone
  const Long login = g_nextHandle++;
  // "disconnect": the first login's connection is lost soon after it.
  if (g_disconnect && setting("disconnect", 0) && g_logins++ == 0) {
    DisconnectCallback callback = g_disconnect;
    UserValue value = g_disconnectUser;
    startWorker([callback, value, login](Long, std::atomic<bool>& stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      if (!stop) callback(login, "127.0.0.1", 38000, value);
    });
  }
  if (g_message && setting("alarm", 1)) {
    MessageCallback callback = g_message;
    UserValue value = g_messageUser;
    startWorker([callback, value, login](Long, std::atomic<bool>& stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (stop) return;
      std::uint8_t state[32] = {};
      state[1] = 1;
      callback(login, kAlarmMotion, state, 32, value);
    });
  }
  return login;
}

int Logout(Long) {
  log("Qorv_Logout");
  return 1;
}

Long StartRealPlay(Long, int channel, int streamType, WindowHandle, StreamDataCallback callback,
                   UserValue user, int* error) {
  log("Qorv_StartRealPlay " + std::to_string(channel) + " " + std::to_string(streamType));
  if (setting("live_fail", 0)) {
    *error = kErrNoLiveVideo;
    return 0;
  }
  if (setting("live_unframed", 0))
    return startWorker([callback, user](Long h, std::atomic<bool>& stop) {
      std::vector<std::uint8_t> head(40, 0x11);  // a stream head, then nothing framed
      callback(h, 1, head.data(), static_cast<int>(head.size()), user);
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
  if (setting("live_silent", 0))
    return startWorker([](Long, std::atomic<bool>& stop) {
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
  return startWorker(
      [callback, user](Long h, std::atomic<bool>& stop) { streamBody(h, callback, user, stop); });
}

int StopRealPlay(Long handle, int, int) {
  log("Qorv_StopRealPlay");
  return stopWorker(handle) ? 1 : 0;
}

Long StartTalk(Long, TalkFormat*, TalkDataCallback callback, UserValue user) {
  log("Qorv_StartTalk");
  return startWorker([callback, user](Long h, std::atomic<bool>& stop) {
    const char block[160] = {};
    while (!stop) {
      callback(h - 1, block, sizeof block, 0, user);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}

bool StopTalk(Long handle, int) {
  log("Qorv_StopTalk");
  return stopWorker(handle);
}

int SendTalkData(Long, const char*, int) { return 1; }

bool GetDevConfig(Long, int command, int, int, void* record, int, int, bool) {
  log("Qorv_GetDevConfig " + std::to_string(command));
  if (FAKE_STYLE == 1) return false;
  if (command == kConfigSettings) {
    auto* block = static_cast<ConfigSettingsBlock*>(record);
    std::memset(block, 0, sizeof *block);
    std::strcpy(block->textA, "camera-1");
    block->valueP = 554;
    block->getMarker = 1;
    return true;
  }
  if (command == kConfigTexts) {
    auto* table = static_cast<ConfigTextTable*>(record);
    for (int j = 0; j < kConfigTextEntries; ++j) table->entries[j].index = j;
    std::strcpy(table->entries[0].text, "Eingang S\xc3\xbc"
                                        "d");
    return true;
  }
  return false;
}

bool SetDevConfig(Long, int command, int, void* record, int option, bool) {
  std::string detail;
  if (command == kConfigSettings)
    detail = std::string(" ") + static_cast<ConfigSettingsBlock*>(record)->textA + " " +
             std::to_string(static_cast<ConfigSettingsBlock*>(record)->valueP);
  log("Qorv_SetDevConfig " + std::to_string(command) + " option " + std::to_string(option) +
      detail);
  return FAKE_STYLE != 1;
}

// "keyframe_refuse": the request is refused.
bool MakeKeyFrame(Long, int channel, int streamType) {
  log("Qorv_MakeKeyFrame " + std::to_string(channel) + " " + std::to_string(streamType));
  return setting("keyframe_refuse", 0) == 0;
}

bool SendPtzCtrl(Long, int, int code, PtzParam* param, PtzCruiseRoute* cruises, int, bool) {
  log("Qorv_SendPtzCtrl " + std::to_string(code) + " stop " + std::to_string(param->stopFlag) +
      " slot1 " + std::to_string(param->slot1));
  std::lock_guard lock(g_mutex);
  if (code == kPtzAddCruisePoint) g_cruisePoints[param->slot0][param->slot4] = param->slot1;
  if (code == kPtzRemoveCruisePoint) g_cruisePoints[param->slot0].erase(param->slot4);
  if (code == kPtzReadCruiseList) {
    if (!cruises) return false;
    for (int r = 0; r < 31; ++r) cruises[r].pointCount = 0;  // cruise 32 does not answer
    // Cruise 1 has two points until the host adds its own.
    cruises[0].cruiseNumber = 1;
    cruises[0].pointCount = 2;
    cruises[0].points[0] = {0, 3, 4, 5, {}};
    cruises[0].points[1] = {1, 4, 4, 6, {}};
    for (const auto& [cruise, points] : g_cruisePoints) {
      if (cruise < 1 || cruise > 31 || points.empty()) continue;
      PtzCruiseRoute& route = cruises[cruise - 1];
      route.cruiseNumber = static_cast<std::uint8_t>(cruise);
      route.pointCount = 0;
      for (const auto& [point, preset] : points)
        route.points[route.pointCount++] = {
            static_cast<std::uint8_t>(point), static_cast<std::uint8_t>(preset), 4, 2, {}};
    }
    return false;  // as a device that does not answer for cruise 32
  }
  return code != kPtzAuxOn;
}

// The recordings: "recordings" (default 3) files of 10 minutes, back to back from the
// start of the first search since the reset. A search finds those overlapping its window:
// style 1 at most 60 of them (and refuses a search while the last one's thread finishes),
// style 2 at most the condition's maxCount.

int QueryRecrodFile(const RecordQueryCondition* condition, RecordSearchCallback callback,
                    UserValue user) {
  log("Qorv_QueryRecrodFile " + std::to_string(condition->channel) + " " +
      std::to_string(condition->startTime) + " type " + std::to_string(condition->recordType));
  if (FAKE_STYLE == 1 && g_searching.exchange(true)) return -1;
  const RecordQueryCondition copy = *condition;
  Time32 from;
  {
    std::lock_guard lock(g_mutex);
    if (!g_recordingsAnchored) {
      g_recordingsAnchored = true;
      g_recordingsFrom = copy.startTime;
    }
    from = g_recordingsFrom;
  }
  startWorker([copy, from, callback, user](Long, std::atomic<bool>&) {
    const int recordings = setting("recordings", 3);
    const int cap = FAKE_STYLE == 1 ? 60 : copy.maxCount;
    std::vector<RecordFileInfo> entries;
    for (int i = 0; i < recordings && static_cast<int>(entries.size()) < cap; ++i) {
      RecordFileInfo e;
      std::memset(&e, 0, sizeof e);
      e.channelTag = copy.channelTag;
      e.channel = static_cast<std::uint8_t>(copy.channel);
      e.recordType = static_cast<std::uint8_t>(i % 3);
      e.startTime = from + i * 600;
      e.endTime = e.startTime + 600;
      if (e.endTime <= copy.startTime || e.startTime >= copy.endTime) continue;
      std::snprintf(e.fileName, sizeof e.fileName, "ch%02d_%d.rec", copy.channel, i);
      e.fileSize = 8;
      entries.push_back(e);
    }
    const int count = setting("search_refuse", 0) ? -1 : static_cast<int>(entries.size());
    callback(entries.data(), count, user);
    // The search thread is still winding down for a moment after its callback.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    g_searching = false;
  });
  return 0;
}

Long PlaybackByRecordFile(Long, int, const RecordFileInfo* file, ProgressCallback,
                          StreamDataCallback data, UserValue user) {
  log(std::string("Qorv_PlaybackByRecordFile ") + file->fileName);
  return startWorker(
      [data, user](Long h, std::atomic<bool>& stop) { streamBody(h, data, user, stop); });
}

Long DownLoadByRecordFile(Long, int, const RecordFileInfo* file, const char* target,
                          ProgressCallback progress, UserValue user) {
  log(std::string("Qorv_DownLoadByRecordFile ") + file->fileName + " " + target);
  const std::string path = target;
  const std::uint32_t fileSize = file->fileSize;
  return startWorker([path, fileSize, progress, user](Long h, std::atomic<bool>& stop) {
    if (!setting("download_nofile", 0)) {
      std::ofstream out(path, std::ios::binary);
      if (setting("download_empty", 0)) {
        // a file, and nothing in it
      } else if (FAKE_STYLE == 2 && path.find(".avi") != std::string::npos)
        out.write("RIFF\0\0\0\0AVI LIST", 16);
      else
        out.write("raw stream bytes", 16);
    }
    auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
    if (FAKE_STYLE == 1) {
      for (int position : {0, 0, 37, 37, 37}) {
        if (stop) return;
        progress(h, 100, position, user);
        pause();
      }
      progress(h, 100, 200, user);  // an SDK error value: not a position
      progress(h, 100, -1, user);
      return;
    }
    const int total = static_cast<int>(fileSize * 1024);
    if (setting("download_stall", 0)) {
      progress(h, total, 1024, user);
      progress(h, total, -1, user);
      return;
    }
    if (setting("download_silent", 0)) return;
    for (int position : {0, total / 4, total / 2, total}) {
      if (stop) return;
      progress(h, total, position, user);
      pause();
    }
  });
}

Long PlaybackByTime(Long, int channel, Time32, Time32, ProgressCallback, StreamDataCallback data,
                    UserValue user, int, int) {
  log("Qorv_PlaybackByTime " + std::to_string(channel));
  return startWorker(
      [data, user](Long h, std::atomic<bool>& stop) { streamBody(h, data, user, stop); });
}

bool PlaybackControl(Long, int a, int b) {
  log("Qorv_PlaybackControl " + std::to_string(a * 10 + b));
  return true;
}

bool PausePlayback(Long, int, int, Flag8 pause) {
  log(std::string("Qorv_PausePlayback ") + (pause != 0 ? "1" : "0"));
  return true;
}

bool StopPlayback(Long handle, int, int) {
  log("Qorv_StopPlayback");
  return stopWorker(handle);
}

bool StopDownLoad(Long handle, int, int) {
  log("Qorv_StopDownLoad");
  return stopWorker(handle);
}

bool SeekPlayBack(Long, int seconds, int bytes, int, int) {
  log("Qorv_SeekPlayBack " + std::to_string(seconds) + " " + std::to_string(bytes));
  return true;
}

bool SearchDevice(DevSearchInfo* devices, int* count, int wait) {
  log("Qorv_SearchDevice " + std::to_string(wait));
  std::this_thread::sleep_for(std::chrono::milliseconds(wait));
  const int found = setting("devices", 2);
  for (int i = 0; i < found; ++i) {
    std::memset(&devices[i], 0, sizeof devices[i]);
    std::snprintf(devices[i].name, sizeof devices[i].name, "device %d", i);
    std::snprintf(devices[i].ipAddress, sizeof devices[i].ipAddress, "127.0.0.%d", i + 1);
    std::strcpy(devices[i].userName, "admin");
    std::strcpy(devices[i].password, "secret");
    devices[i].port = 38000 + i;
    std::strcpy(devices[i].macAddress, "02:42:00:00:00:01");
    devices[i].deviceClass = i == 0 ? kClassNvr : kClassIpc;
    devices[i].adapterId = 4;
  }
  if (found > 0) *count = found;
  return found > 0;
}

void SetMessageCallback(int type, void* callback, UserValue user) {
  log("Qorv_SetMessageCallback " + std::to_string(type) + (callback ? " set" : " clear"));
  if (type == kNotifyMessage) {
    g_message = reinterpret_cast<MessageCallback>(callback);
    g_messageUser = user;
  }
  if (type == kNotifyDisconnect) {
    g_disconnect = reinterpret_cast<DisconnectCallback>(callback);
    g_disconnectUser = user;
  }
}

bool SynDeviceTime(Long) {
  log("Qorv_SynDeviceTime");
  return FAKE_STYLE == 1;
}

bool IoControl(Long, int selector, void* buffer, int length) {
  log("Qorv_IoControl " + std::to_string(selector) + " " + std::to_string(length));
  if (FAKE_STYLE == 1 || length < 1) return false;
  static_cast<std::uint8_t*>(buffer)[0] = 0x5A;
  return true;
}

bool InitP2PServerAddress() { return false; }

bool MouseClick(Long, void*) { return false; }

}  // namespace fake

// The exports, from the list: each calls its function above. The partial build defines
// Qorv_SeekPlayBack under another name, so that a host does not find it.
#ifdef FAKE_PARTIAL
#define Qorv_SeekPlayBack HostFake_SeekPlayBackNotExported
#endif
#define FAKE_EXPORT(ordinal, ret, name, member, params, args, failure, frame, symbol) \
  QORV_EXPORT ret QORV_CDECL name params { return fake::member args; }
QORV_EXPORT_LIST(FAKE_EXPORT)
#undef FAKE_EXPORT
