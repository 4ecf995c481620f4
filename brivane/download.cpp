// Download by file name: BRNetSDK writes the file; the monitor on m_downloadThread polls
// every running download's position each 20 ms and reports it, then one completion call.
#include <QMutexLocker>

#include <algorithm>
#include <cstring>

#include <windows.h>

#include "SDKBrivaneConnect.h"
#include "brivane_records.h"
#include "callback_scope.h"

using namespace qorv;

namespace {
constexpr DWORD kPollIntervalMs = 20;
constexpr std::int32_t kDownloadPoll = 1111;
}  // namespace

Long SDKBrivaneConnect::DownLoadByRecordFile(Long loginHandle, int channel,
                                             const RecordFileInfo* file, const char* targetPath,
                                             ProgressCallback progress, UserValue user) {
  const std::int32_t userId = sdkFromPort(loginHandle, HandleKind::Login);
  if (userId == -1 || !file || !targetPath) return 0;
  int deviceChannel = channel;  // mapped as for playback by time; the transfer does not use it
  mapChannel(userId, channel, ChannelFallback::PlaybackByTime, &deviceChannel);

  char name[kRecordFileNameSize + 1] = {};
  std::memcpy(name, file->fileName, kRecordFileNameSize);
  const BRN_LONG downloadHandle = BRN_GetFileByName(userId, name, targetPath);
  if (downloadHandle < 0) return 0;

  auto record = std::make_unique<PlayRecord>();
  record->progressCallback = progress;
  record->user = user;
  record->mode = PlayMode::ByTimeOrDownload;
  record->total = 100;
  const std::int32_t h = registerPlay(downloadHandle, HandleKind::Download, std::move(record));
  if (h == 0) {
    BRN_StopGetFile(downloadHandle);  // no handle number left: do not leave it running
    return 0;
  }
  if (!BRN_PlayBackControl(downloadHandle, BRN_PLAYSTART, 0, nullptr)) {
    // A transfer that did not start is no handle for the host.
    BRN_StopGetFile(downloadHandle);
    discardPlay(downloadHandle, h);
    return 0;
  }
  startDownloadPolling(downloadHandle);
  return h;
}

void SDKBrivaneConnect::startDownloadPolling(std::int32_t sdkHandle) {
  bool startMonitor = false;
  {
    QMutexLocker lock(&m_streamMutex);
    if (std::find(m_downloadPolls.begin(), m_downloadPolls.end(), sdkHandle) ==
        m_downloadPolls.end())
      m_downloadPolls.push_back(sdkHandle);
    if (!m_downloadMonitorRunning) {
      m_downloadMonitorRunning = true;
      startMonitor = true;
    }
  }
  if (startMonitor) {
    m_downloadThread.wait();  // a monitor that just found nothing left is on its way out
    m_downloadThread.setWork(&SDKBrivaneConnect::DownloadMonitor, this);
    m_downloadThread.start(QThread::InheritPriority);
  }
}

int SDKBrivaneConnect::DownloadMonitor(void* adapter) {
  // Every progress call comes from here: the adapter must outlive this thread's run.
  const CallbackScope inCallback;
  auto* self = static_cast<SDKBrivaneConnect*>(adapter);
  std::vector<std::int32_t> polls;
  while (!self->m_shuttingDown) {
    Sleep(kPollIntervalMs);
    {
      QMutexLocker lock(&self->m_streamMutex);
      polls = self->m_downloadPolls;
    }
    bool anyEnded = false;
    for (std::int32_t handle : polls) {
      if (self->playDispatch(handle, kDownloadPoll, nullptr, 0) != 0) anyEnded = true;
    }
    QMutexLocker lock(&self->m_streamMutex);
    auto& live = self->m_downloadPolls;
    if (anyEnded) {
      // A stop takes its download off the list itself. What leaves here is a download
      // whose end was told; the same SDK value may meanwhile name a new download, which
      // stays.
      std::erase_if(live, [&](std::int32_t handle) {
        auto it = self->m_playMap.find(handle);
        return it == self->m_playMap.end() || it->second->endReported;
      });
    }
    if (live.empty()) {
      self->m_downloadMonitorRunning = false;
      return 0;
    }
  }
  QMutexLocker lock(&self->m_streamMutex);
  self->m_downloadMonitorRunning = false;
  return 0;
}

bool SDKBrivaneConnect::StopDownLoad(Long downloadHandle, int, int) {
  return stopPlayRecord(downloadHandle, HandleKind::Download, &BRN_StopGetFile);
}
