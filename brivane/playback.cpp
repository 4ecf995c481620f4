// Playback by file and by time, and its controls. Downloads share the records and the
// dispatch (download.cpp).
#include <QMutexLocker>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "SDKBrivaneConnect.h"
#include "brivane_records.h"
#include "callback_scope.h"
#include "time_parts.h"

using namespace qorv;

namespace {

// The poll code the download monitor gives the play dispatch.
constexpr std::int32_t kDownloadPoll = 1111;
// The positions that end a download for the host.
constexpr int kDownloadComplete = -1;
constexpr int kDownloadFailed = -2;

// How long a download's position reads may fail in a row before it counts as failed.
std::chrono::milliseconds downloadFailAfter() {
  static const std::chrono::milliseconds limit = [] {
    const char* env = std::getenv("QORV_BRIVANE_DOWNLOAD_FAIL_MS");
    const long ms = env ? std::strtol(env, nullptr, 10) : 0;
    return std::chrono::milliseconds(ms > 0 ? ms : 30000);
  }();
  return limit;
}

BRN_TIME deviceTime(Time32 time) {
  TimeParts parts{};
  toTimeParts(static_cast<std::uint32_t>(time), &parts);
  return BRN_TIME{static_cast<BRN_DWORD>(parts.year),   static_cast<BRN_DWORD>(parts.month),
                  static_cast<BRN_DWORD>(parts.day),    static_cast<BRN_DWORD>(parts.hour),
                  static_cast<BRN_DWORD>(parts.minute), static_cast<BRN_DWORD>(parts.second)};
}

}  // namespace

std::int32_t SDKBrivaneConnect::registerPlay(std::int32_t sdkHandle, HandleKind kind,
                                             std::unique_ptr<PlayRecord> record) {
  const std::int32_t h = allocPort();
  if (h == 0) return 0;
  bindHandle(sdkHandle, h, kind);
  record->handleNumber = h;
  QMutexLocker lock(&m_streamMutex);
  m_playMap[sdkHandle] = std::move(record);
  return h;
}

std::int32_t SDKBrivaneConnect::startPlay(std::int32_t sdkHandle, std::int32_t handleNumber) {
  if (BRN_PlayBackControlEx(sdkHandle, BRN_PLAYSTART, nullptr, 0, nullptr, nullptr))
    return handleNumber;
  // A playback that did not start is no handle for the host.
  BRN_StopPlayBack(sdkHandle);
  discardPlay(sdkHandle, handleNumber);
  return 0;
}

Long SDKBrivaneConnect::PlaybackByRecordFile(Long loginHandle, int /*channel*/,
                                             const RecordFileInfo* file,
                                             ProgressCallback /*progress*/, StreamDataCallback data,
                                             UserValue user) {
  const std::int32_t userId = sdkFromPort(loginHandle, HandleKind::Login);
  if (userId == -1 || !file) return 0;
  char name[kRecordFileNameSize + 1] = {};
  std::memcpy(name, file->fileName, kRecordFileNameSize);  // a name without NUL stays bounded
  const BRN_LONG playHandle = BRN_PlayBackByName(userId, name, 0);
  if (playHandle < 0) return 0;

  auto record = std::make_unique<PlayRecord>();
  record->dataCallback = data;
  record->user = user;
  record->mode = PlayMode::ByFile;
  record->total = file->fileSize;
  const std::int32_t h = registerPlay(playHandle, HandleKind::Playback, std::move(record));
  if (h == 0) {
    BRN_StopPlayBack(playHandle);  // no handle number left: do not leave it playing
    return 0;
  }
  BRN_SetPlayDataCallBack(playHandle, &SDKBrivaneConnect::OnPlayData, this);
  return startPlay(playHandle, h);
}

Long SDKBrivaneConnect::PlaybackByTime(Long loginHandle, int channel, Time32 start, Time32 end,
                                       ProgressCallback /*progress*/, StreamDataCallback data,
                                       UserValue user, int, int) {
  // A span that ends before it starts, or is longer than its total can hold, is no span.
  const std::int64_t span = static_cast<std::int64_t>(end) - start;
  if (span < 0 || span > std::numeric_limits<std::int32_t>::max()) return 0;
  BRN_TIME deviceStart = deviceTime(start);
  BRN_TIME deviceEnd = deviceTime(end);
  const std::int32_t userId = sdkFromPort(loginHandle, HandleKind::Login);
  if (userId == -1) return 0;
  int deviceChannel = channel;
  if (!mapChannel(userId, channel, ChannelFallback::PlaybackByTime, &deviceChannel)) return 0;
  const BRN_LONG playHandle =
      BRN_PlayBackByTime(userId, deviceChannel, &deviceStart, &deviceEnd, 0);
  if (playHandle < 0) return 0;

  auto record = std::make_unique<PlayRecord>();
  record->dataCallback = data;
  record->user = user;
  record->mode = PlayMode::ByTimeOrDownload;
  record->total = static_cast<std::uint32_t>(span);
  const std::int32_t h = registerPlay(playHandle, HandleKind::Playback, std::move(record));
  if (h == 0) {
    BRN_StopPlayBack(playHandle);
    return 0;
  }
  BRN_SetPlayDataCallBack(playHandle, &SDKBrivaneConnect::OnPlayData, this);
  return startPlay(playHandle, h);
}

void BRN_STDCALL SDKBrivaneConnect::OnPlayData(BRN_LONG playHandle, BRN_DWORD dataType,
                                               BRN_BYTE* buffer, BRN_DWORD size, void* user) {
  // BRNetSDK's thread is inside the plug-in until this returns: a release asked for from the
  // host's callback is refused (see CallbackScope).
  const CallbackScope inCallback;
  auto* self = static_cast<SDKBrivaneConnect*>(user);
  if (!self) return;
  self->playDispatch(playHandle, static_cast<std::int32_t>(dataType), buffer, size);
}

std::int32_t SDKBrivaneConnect::playDispatch(std::int32_t sdkHandle, std::int32_t code,
                                             const BRN_BYTE* buffer, BRN_DWORD size) {
  StreamDataCallback dataCallback = nullptr;
  ProgressCallback progressCallback = nullptr;
  UserValue user = 0;
  std::int32_t handleNumber = 0;
  {
    QMutexLocker lock(&m_streamMutex);
    auto it = m_playMap.find(sdkHandle);
    if (it == m_playMap.end()) return -1;
    dataCallback = it->second->dataCallback;
    progressCallback = it->second->progressCallback;
    user = it->second->user;
    handleNumber = it->second->handleNumber;
  }
  if (code != kDownloadPoll) {
    if (dataCallback) dataCallback(handleNumber, code, buffer, static_cast<int>(size), user);
    return 0;
  }
  const int position = BRN_GetDownloadPos(sdkHandle);
  const bool readFailed = position < 0 || position > 100;
  const auto now = std::chrono::steady_clock::now();
  int report = position;
  {
    QMutexLocker lock(&m_streamMutex);
    auto it = m_playMap.find(sdkHandle);
    if (it == m_playMap.end() || it->second->handleNumber != handleNumber) return -1;
    PlayRecord& record = *it->second;
    if (record.endReported) return 1;
    if (readFailed) {
      // An error reading: polling goes on, until the reads have failed for too long.
      if (!record.failingSince) record.failingSince = now;
      if (now - *record.failingSince < downloadFailAfter()) return 0;
      report = kDownloadFailed;
    } else {
      record.failingSince.reset();
    }
    if (report == 100) report = kDownloadComplete;
    // The end, completion or failure, is told once however many polls see it.
    if (report < 0) record.endReported = true;
  }
  if (progressCallback) progressCallback(handleNumber, 100, report, user);
  return report < 0 ? 1 : 0;
}

bool SDKBrivaneConnect::PlaybackControl(Long playHandle, int a, int b) {
  const std::int32_t sdkHandle = sdkFromPort(playHandle, HandleKind::Playback);
  if (sdkHandle == -1) return false;
  // a*10+b of any two ints, held to the int32 range.
  const std::int32_t value = static_cast<std::int32_t>(std::clamp<std::int64_t>(
      static_cast<std::int64_t>(a) * 10 + b, std::numeric_limits<std::int32_t>::min(),
      std::numeric_limits<std::int32_t>::max()));
  // One call moves the device one step, however far the value moved.
  const std::int32_t previous = speedLevel.exchange(value);
  if (value > previous) return BRN_PlayBackControl(sdkHandle, BRN_PLAYFAST, 0, nullptr) != 0;
  if (value < previous) return BRN_PlayBackControl(sdkHandle, BRN_PLAYSLOW, 0, nullptr) != 0;
  return true;
}

bool SDKBrivaneConnect::PausePlayback(Long playHandle, int, int, Flag8 pause) {
  const std::int32_t sdkHandle = sdkFromPort(playHandle, HandleKind::Playback);
  if (sdkHandle == -1) return false;
  return BRN_PlayBackControlEx(sdkHandle, pause != 0 ? BRN_PLAYPAUSE : BRN_PLAYRESTART, nullptr, 0,
                               nullptr, nullptr) != 0;
}

bool SDKBrivaneConnect::SeekPlayBack(Long playHandle, int seconds, int bytes, int, int) {
  const std::int32_t sdkHandle = sdkFromPort(playHandle, HandleKind::Playback);
  if (sdkHandle == -1) return false;
  std::uint32_t offset = 0;
  std::uint32_t total = 0;
  {
    QMutexLocker lock(&m_streamMutex);
    auto it = m_playMap.find(sdkHandle);
    if (it != m_playMap.end()) {
      total = it->second->total;
      offset = static_cast<std::uint32_t>(it->second->mode == PlayMode::ByFile ? bytes : seconds);
    }
  }
  // The device takes the position in percent of the recording.
  BRN_DWORD percent = 0;
  if (total != 0) {
    const double share = static_cast<double>(offset) / static_cast<double>(total);
    percent = static_cast<BRN_DWORD>(std::clamp(share * 100.0, 0.0, 100.0));
  }
  return BRN_PlayBackControl(sdkHandle, BRN_PLAYSETPOS, percent, nullptr) != 0;
}

bool SDKBrivaneConnect::stopPlayRecord(std::int32_t handleNumber, HandleKind kind,
                                       BRN_BOOL(BRN_STDCALL* stop)(BRN_LONG)) {
  const std::int32_t sdkHandle = sdkFromPort(handleNumber, kind);
  if (sdkHandle == -1) return false;
  if (!stop(sdkHandle)) return false;  // keep everything: the host may retry
  discardPlay(sdkHandle, handleNumber);
  return true;
}

void SDKBrivaneConnect::discardPlay(std::int32_t sdkHandle, std::int32_t handleNumber) {
  {
    QMutexLocker lock(&m_streamMutex);
    auto it = m_playMap.find(sdkHandle);
    // Once stopped, the SDK may give the same value to a start on another thread: only
    // this handle's record and polling go.
    if (it != m_playMap.end() && it->second->handleNumber == handleNumber) {
      m_playMap.erase(it);
      std::erase(m_downloadPolls, sdkHandle);
    }
  }
  releasePort(handleNumber);
}

bool SDKBrivaneConnect::StopPlayback(Long playHandle, int, int) {
  return stopPlayRecord(playHandle, HandleKind::Playback, &BRN_StopPlayBack);
}
