// Record search: the request returns at once; the search runs on m_searchThread and ends
// with exactly one call of the host's RecordSearchCallback.
#include <QMutexLocker>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include "SDKBrivaneConnect.h"
#include "brivane_records.h"
#include "brivane_tables.h"
#include "callback_scope.h"
#include "connect.h"
#include "time_parts.h"

using namespace qorv;

namespace {

constexpr int kMaxResults = 60;
constexpr DWORD kNotReadyPollMs = 5;

// How long the device may keep answering "not ready" in a row before the search gives up.
std::chrono::milliseconds notReadyLimit() {
  static const std::chrono::milliseconds limit = [] {
    const char* env = std::getenv("QORV_BRIVANE_SEARCH_TIMEOUT_MS");
    const long ms = env ? std::strtol(env, nullptr, 10) : 0;
    return std::chrono::milliseconds(ms > 0 ? ms : 30000);
  }();
  return limit;
}

BRN_TIME toDeviceTime(std::int32_t time) {
  TimeParts parts{};
  toTimeParts(static_cast<std::uint32_t>(time), &parts);
  return BRN_TIME{static_cast<BRN_DWORD>(parts.year),   static_cast<BRN_DWORD>(parts.month),
                  static_cast<BRN_DWORD>(parts.day),    static_cast<BRN_DWORD>(parts.hour),
                  static_cast<BRN_DWORD>(parts.minute), static_cast<BRN_DWORD>(parts.second)};
}

std::int32_t fromDeviceTime(const BRN_TIME& t) {
  const TimeParts parts{static_cast<std::int32_t>(t.year),   static_cast<std::int32_t>(t.month),
                        static_cast<std::int32_t>(t.day),    static_cast<std::int32_t>(t.hour),
                        static_cast<std::int32_t>(t.minute), static_cast<std::int32_t>(t.second)};
  return static_cast<std::int32_t>(fromTimeParts(&parts));
}

}  // namespace

int SDKBrivaneConnect::QueryRecrodFile(const RecordQueryCondition* condition,
                                       RecordSearchCallback callback, UserValue user) {
  if (!condition) return -1;
  auto request = std::make_unique<SearchRequest>();
  std::memcpy(&request->condition, condition, sizeof(RecordQueryCondition));
  request->condition.loginHandle = sdkFromPort(condition->loginHandle, HandleKind::Login);
  QMutexLocker lock(&m_searchStartMutex);
  if (m_searchThread.isRunning()) return -1;

  // Make sure the previous run has fully ended before its thread object is reused.
  m_searchThread.wait();
  m_recordCallback = callback;
  m_recordUser = user;
  m_searchThread.setWork(&SDKBrivaneConnect::RecordSearchWorker, request.release());
  m_searchThread.start(QThread::InheritPriority);
  return 0;
}

int SDKBrivaneConnect::RecordSearchWorker(void* argument) {
  // The result is told from here: the adapter must outlive this thread's run.
  const CallbackScope inCallback;
  std::unique_ptr<SearchRequest> request(static_cast<SearchRequest*>(argument));
  SDKBrivaneConnect* self = existingConnect();
  if (!self || !self->m_recordCallback) return 0;
  const RecordSearchCallback callback = self->m_recordCallback;
  const UserValue user = self->m_recordUser;
  RecordQueryCondition& condition = request->condition;

  std::vector<RecordFileInfo> results(kMaxResults);
  std::memset(results.data(), 0, results.size() * sizeof(RecordFileInfo));
  const std::int32_t userId = condition.loginHandle;
  if (userId == -1) {
    callback(results.data(), -1, user);
    return 0;
  }

  BRN_TIME start = toDeviceTime(condition.startTime);
  BRN_TIME end = toDeviceTime(condition.endTime);
  const BRN_DWORD fileType = brivane::lookup(brivane::kSearchTypes, condition.recordType, 255u);
  const int hostChannel = condition.channel;
  int deviceChannel = hostChannel;
  self->mapChannel(userId, hostChannel, ChannelFallback::RecordSearch, &deviceChannel);
  const int channelOffset = deviceChannel - hostChannel;
  condition.channel = deviceChannel;

  const BRN_LONG find = BRN_FindFile(userId, deviceChannel, fileType, &start, &end);
  if (find < 0) {
    BRN_GetLastError();
    callback(results.data(), -1, user);
    return 0;
  }

  int found = 0;
  bool gaveUp = false;
  auto notReadySince = std::chrono::steady_clock::time_point{};
  bool waiting = false;
  while (found < kMaxResults) {
    BRN_FINDDATA data;
    std::memset(&data, 0, sizeof(data));
    const BRN_LONG status = BRN_FindNextFile(find, &data);
    if (status == BRN_ISFINDING) {
      const auto now = std::chrono::steady_clock::now();
      if (!waiting) {
        waiting = true;
        notReadySince = now;
      }
      // A device that never gets ready must not hold every later search hostage.
      if (now - notReadySince >= notReadyLimit() || self->m_shuttingDown) {
        gaveUp = true;
        break;
      }
      Sleep(kNotReadyPollMs);
      continue;
    }
    waiting = false;
    if (status != BRN_FILE_SUCCESS) break;

    RecordFileInfo& entry = results[found++];
    entry.channel = static_cast<std::uint8_t>(deviceChannel - channelOffset);
    entry.recordType = brivane::lookup(brivane::kResultTypes, data.fileType, std::uint8_t{255});
    entry.channelTag = condition.channelTag;
    std::size_t nameLength = strnlen(data.fileName, sizeof(data.fileName));
    std::memcpy(entry.fileName, data.fileName,
                nameLength < sizeof(data.fileName) ? nameLength + 1 : nameLength);
    entry.flag = 0;
    entry.fileSize = data.fileSize;
    entry.startTime = fromDeviceTime(data.startTime);
    entry.endTime = fromDeviceTime(data.stopTime);
  }
  // Closed first: a host that starts its next search on hearing this one's result meets
  // no find still open at the device.
  BRN_FindClose(find);
  callback(results.data(), (gaveUp && found == 0) ? -1 : found, user);
  return 0;
}
