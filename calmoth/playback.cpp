// Playback by file or by time, registered in the stream table like live views, with
// pause, seek and stop; the stop is shared with converting downloads.
#include <QMutexLocker>

#include <memory>
#include <new>

#include "SDKCalmothConnect.h"
#include "cmnetsdk_api.h"
#include "file_entry.h"

using namespace qorv;
using calmoth::cmnApi;

Long SDKCalmothConnect::registerPlayback(StreamOpening& opening, std::int32_t handle,
                                         ProgressCallback progress, StreamDataCallback data,
                                         UserValue user) {
  std::unique_ptr<StreamContext> context;
  try {
    context = std::make_unique<StreamContext>(handle, data, progress, user);
  } catch (const std::bad_alloc&) {
    opening.abandon();
    const calmoth::CmnApi& api = cmnApi();
    if (api.stopPlay) api.stopPlay(handle);  // nothing may run on without its context
    return 0;
  }
  opening.enter(handle, std::move(context));
  noteHandle(HandleKind::Playback, handle);
  return handle;
}

Long SDKCalmothConnect::PlaybackByRecordFile(Long loginHandle, int, const RecordFileInfo* file,
                                             ProgressCallback progress, StreamDataCallback data,
                                             UserValue user) {
  if (!file) return 0;
  if (refusedInDelivery("PlaybackByRecordFile")) return 0;
  if (refusedKind(loginHandle, {HandleKind::Login}, "PlaybackByRecordFile")) return 0;
  const calmoth::CmnApi& api = cmnApi();
  if (!api.playFile) return 0;
  CmnFileEntry entry = calmoth::toSdkFileEntry(*file, true);
  StreamOpening opening(*this);
  const CMN_LONG h = api.playFile(loginHandle, &entry, nullptr, &SDKCalmothConnect::OnPlayPos, this,
                                  &SDKCalmothConnect::OnStreamData, this);
  if (h == 0) return 0;
  return registerPlayback(opening, h, progress, data, user);
}

Long SDKCalmothConnect::PlaybackByTime(Long loginHandle, int channel, Time32 start, Time32 end,
                                       ProgressCallback progress, StreamDataCallback data,
                                       UserValue user, int, int) {
  if (refusedInDelivery("PlaybackByTime")) return 0;
  if (refusedKind(loginHandle, {HandleKind::Login}, "PlaybackByTime")) return 0;
  const calmoth::CmnApi& api = cmnApi();
  if (!api.playTime) return 0;
  CmnTime from = calmoth::toDeviceTime(start);
  CmnTime to = calmoth::toDeviceTime(end);
  StreamOpening opening(*this);
  const CMN_LONG h =
      api.playTime(loginHandle, channel, &from, &to, nullptr, &SDKCalmothConnect::OnPlayPos, this,
                   &SDKCalmothConnect::OnStreamData, this);
  if (h == 0) return 0;
  return registerPlayback(opening, h, progress, data, user);
}

bool SDKCalmothConnect::PlaybackControl(Long playHandle, int, int) {
  if (refusedKind(playHandle, {HandleKind::Playback}, "PlaybackControl")) return false;
  return true;  // Calmoth does not change the playback speed
}

// Pause and seek take a playback only: a download paused would be reported stalled, one
// moved would write another part of the recording into its file.
bool SDKCalmothConnect::PausePlayback(Long playHandle, int, int, Flag8 pause) {
  if (refusedKind(playHandle, {HandleKind::Playback}, "PausePlayback")) return false;
  const calmoth::CmnApi& api = cmnApi();
  return api.pause && api.pause(playHandle, pause != 0 ? 1 : 0);
}

bool SDKCalmothConnect::SeekPlayBack(Long playHandle, int seconds, int bytes, int, int) {
  if (refusedKind(playHandle, {HandleKind::Playback}, "SeekPlayBack")) return false;
  const calmoth::CmnApi& api = cmnApi();
  return api.seek &&
         api.seek(playHandle, static_cast<CMN_DWORD>(seconds), static_cast<CMN_DWORD>(bytes));
}

bool SDKCalmothConnect::stopPlayOrDownload(Long handle) {
  if (handle == 0) return false;
  if (refusedInDelivery("Stop of a playback or download")) return false;
  // Either stop takes either kind, as it always has; a live view or a login it does not.
  if (refusedKind(handle, {HandleKind::Playback, HandleKind::Download},
                  "Stop of a playback or download"))
    return false;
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
  if (r == 0) return false;  // still a playback's or download's: the host may try again
  forgetHandle(HandleKind::Playback, handle);
  forgetHandle(HandleKind::Download, handle);
  return true;
}

bool SDKCalmothConnect::StopPlayback(Long playHandle, int, int) {
  return stopPlayOrDownload(playHandle);
}
