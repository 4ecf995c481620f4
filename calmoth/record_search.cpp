// Record search and playback: one cmnetsdk query per search on m_recordThread, ending
// with exactly one call of the host's RecordSearchCallback; playbacks by file or by time
// registered in the stream table like live views.
#include <QMutexLocker>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "SDKCalmothConnect.h"
#include "callback_scope.h"
#include "cmnetsdk_api.h"
#include "file_entry.h"
#include "time_parts.h"

using namespace qorv;
using calmoth::cmnApi;

namespace {

constexpr int kSearchWaitMs = 4000;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using CArray = std::unique_ptr<T[], FreeDeleter>;

// n zero-filled records, or null when they cannot be had.
template <class T>
CArray<T> zeroedArray(std::size_t n) {
  return CArray<T>(static_cast<T*>(std::calloc(n, sizeof(T))));
}

CmnTime toDeviceTime(Time32 time) {
  TimeParts parts{};
  toTimeParts(static_cast<std::uint32_t>(time), &parts);
  return CmnTime{parts.year, parts.month, parts.day, parts.hour, parts.minute, parts.second};
}

}  // namespace

struct SDKCalmothConnect::SearchRequest {
  SDKCalmothConnect* adapter;
  RecordSearchCallback callback;  // the request's own copies of m_recordCallback/m_recordUser
  UserValue user;
  RecordQueryCondition condition;
};

int SDKCalmothConnect::QueryRecrodFile(const RecordQueryCondition* condition,
                                       RecordSearchCallback callback, UserValue user) {
  if (!condition) return -1;
  auto request = std::make_unique<SearchRequest>();
  request->adapter = this;
  std::memcpy(&request->condition, condition, sizeof(RecordQueryCondition));

  QMutexLocker lock(&m_recordStartMutex);
  if (m_recordThread.isRunning()) return -1;
  m_recordThread.wait();  // a run that just ended has fully left its thread
  m_recordCallback = callback;
  m_recordUser = user;
  request->callback = callback;
  request->user = user;
  m_recordThread.setWork(&SDKCalmothConnect::RecordSearchWorker, request.release());
  m_recordThread.start(QThread::InheritPriority);
  return 0;
}

int SDKCalmothConnect::RecordSearchWorker(void* argument) {
  std::unique_ptr<SearchRequest> request(static_cast<SearchRequest*>(argument));
  SDKCalmothConnect* self = request->adapter;
  {
    CallbackScope inCallback;  // the host's search callback runs on this worker
    runSearch(*request);
  }
  // The worker's last touch of the adapter: whoever takes the lock next (a new request,
  // the destructor) sees all of this search done, also to race checkers that cannot see
  // inside the thread join.
  QMutexLocker lock(&self->m_recordStartMutex);
  return 0;
}

void SDKCalmothConnect::runSearch(const SearchRequest& request) {
  const RecordSearchCallback callback = request.callback;
  const UserValue user = request.user;
  if (!callback) return;
  const RecordQueryCondition& condition = request.condition;

  // A search that cannot be carried out still ends with one callback, of -1.
  RecordFileInfo none;
  std::memset(&none, 0, sizeof(none));
  const std::int32_t n = condition.maxCount;
  const auto bufferBytes = static_cast<long long>(n) * static_cast<long long>(sizeof(CmnFileEntry));
  if (n <= 0 || bufferBytes > INT_MAX) {
    callback(&none, -1, user);
    return;
  }
  const auto count = static_cast<std::size_t>(n);
  CArray<CmnFileEntry> entries = zeroedArray<CmnFileEntry>(count);
  CArray<RecordFileInfo> files = zeroedArray<RecordFileInfo>(count);
  if (!entries || !files) {
    callback(&none, -1, user);
    return;
  }

  CmnTime start = toDeviceTime(condition.startTime);
  CmnTime end = toDeviceTime(condition.endTime);
  int found = 0;
  const calmoth::CmnApi& api = cmnApi();
  const CMN_BOOL ok =
      api.findFiles ? api.findFiles(condition.loginHandle, condition.channel, condition.recordType,
                                    &start, &end, nullptr, entries.get(),
                                    static_cast<int>(bufferBytes), &found, kSearchWaitMs, 0)
                    : 0;
  if (ok <= 0) {
    callback(files.get(), -1, user);
    return;
  }
  // cmnetsdk's count is never trusted beyond the entries it was given.
  if (found < 0) found = 0;
  if (found > n) found = n;
  for (int i = 0; i < found; ++i)
    files[i] = calmoth::toRecordFileInfo(entries[i], condition.channelTag);
  callback(files.get(), found, user);
}

Long SDKCalmothConnect::registerPlayback(std::int32_t handle, ProgressCallback progress,
                                         StreamDataCallback data, UserValue user) {
  std::unique_ptr<StreamContext> context;
  try {
    context = std::make_unique<StreamContext>(handle, data, progress, user);
  } catch (const std::bad_alloc&) {
    const calmoth::CmnApi& api = cmnApi();
    if (api.stopPlay) api.stopPlay(handle);  // nothing may run on without its context
    return 0;
  }
  insertStream(handle, std::move(context));
  return handle;
}

Long SDKCalmothConnect::PlaybackByRecordFile(Long loginHandle, int, const RecordFileInfo* file,
                                             ProgressCallback progress, StreamDataCallback data,
                                             UserValue user) {
  if (!file) return 0;
  if (refusedInDelivery("PlaybackByRecordFile")) return 0;
  const calmoth::CmnApi& api = cmnApi();
  if (!api.playFile) return 0;
  CmnFileEntry entry = calmoth::toSdkFileEntry(*file, true);
  const CMN_LONG h = api.playFile(loginHandle, &entry, nullptr, &SDKCalmothConnect::OnPlayPos,
                                  this, &SDKCalmothConnect::OnStreamData, this);
  if (h == 0) return 0;
  return registerPlayback(h, progress, data, user);
}

Long SDKCalmothConnect::PlaybackByTime(Long loginHandle, int channel, Time32 start, Time32 end,
                                       ProgressCallback progress, StreamDataCallback data,
                                       UserValue user, int, int) {
  if (refusedInDelivery("PlaybackByTime")) return 0;
  const calmoth::CmnApi& api = cmnApi();
  if (!api.playTime) return 0;
  CmnTime from = toDeviceTime(start);
  CmnTime to = toDeviceTime(end);
  const CMN_LONG h = api.playTime(loginHandle, channel, &from, &to, nullptr,
                                  &SDKCalmothConnect::OnPlayPos, this,
                                  &SDKCalmothConnect::OnStreamData, this);
  if (h == 0) return 0;
  return registerPlayback(h, progress, data, user);
}

bool SDKCalmothConnect::PlaybackControl(Long, int, int) {
  return true;  // Calmoth does not change the playback speed
}

bool SDKCalmothConnect::PausePlayback(Long playHandle, int, int, Flag8 pause) {
  const calmoth::CmnApi& api = cmnApi();
  return api.pause && api.pause(playHandle, pause != 0 ? 1 : 0);
}

bool SDKCalmothConnect::SeekPlayBack(Long playHandle, int seconds, int bytes, int, int) {
  const calmoth::CmnApi& api = cmnApi();
  return api.seek &&
         api.seek(playHandle, static_cast<CMN_DWORD>(seconds), static_cast<CMN_DWORD>(bytes));
}

bool SDKCalmothConnect::stopPlayOrDownload(Long handle) {
  if (handle == 0) return false;
  if (refusedInDelivery("Stop of a playback or download")) return false;
  {
    // Called from a download's own stall report, its watchdog would have to join itself:
    // the stop is refused and changes nothing; the host stops it from another thread.
    QMutexLocker lock(&m_streamMutex);
    auto it = m_streamMap.find(handle);
    if (it != m_streamMap.end() && it->second && it->second->onOwnWatchdogThread()) return false;
  }
  const calmoth::CmnApi& api = cmnApi();
  const CMN_BOOL r = api.stopPlay ? api.stopPlay(handle) : 0;
  // Whatever cmnetsdk answered, the context goes. It is destroyed after the stream lock
  // is released: its watchdog is joined without blocking every other stream.
  std::unique_ptr<StreamContext> context = takeStream(handle);
  context.reset();
  return r != 0;
}

bool SDKCalmothConnect::StopPlayback(Long playHandle, int, int) {
  return stopPlayOrDownload(playHandle);
}
