// Record search: one cmnetsdk query per search on m_recordThread, ending with exactly one
// call of the host's RecordSearchCallback.
#include <QMutexLocker>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "SDKCalmothConnect.h"
#include "callback_scope.h"
#include "cmnetsdk_api.h"
#include "file_entry.h"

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

}  // namespace

struct SDKCalmothConnect::SearchRequest {
  SDKCalmothConnect* adapter;
  RecordSearchCallback callback;  // the request's own copies of m_recordCallback/m_recordUser
  UserValue user;
  RecordQueryCondition condition;
  bool loginRefused;  // the condition's handle is of another kind: nothing is asked
};

int SDKCalmothConnect::QueryRecrodFile(const RecordQueryCondition* condition,
                                       RecordSearchCallback callback, UserValue user) {
  if (!condition) return -1;
  auto request = std::make_unique<SearchRequest>();
  request->adapter = this;
  std::memcpy(&request->condition, condition, sizeof(RecordQueryCondition));
  request->loginRefused =
      refusedKind(condition->loginHandle, {HandleKind::Login}, "QueryRecrodFile");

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
  if (request.loginRefused) {
    callback(&none, -1, user);
    return;
  }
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

  CmnTime start = calmoth::toDeviceTime(condition.startTime);
  CmnTime end = calmoth::toDeviceTime(condition.endTime);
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
