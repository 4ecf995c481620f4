// Download: a flagged file through cmnetsdk's own download; any other file played back,
// parsed into frames and written by a converter, with progress after every frame.
#include <QDebug>
#include <QMutexLocker>

#include <new>

#include "SDKCalmothConnect.h"
#include "callback_scope.h"
#include "cmnetsdk_api.h"
#include "debug_print.h"
#include "file_entry.h"

using namespace qorv;
using calmoth::cmnApi;

Long SDKCalmothConnect::DownLoadByRecordFile(Long loginHandle, int /*channel: not used*/,
                                             const RecordFileInfo* file, const char* targetPath,
                                             ProgressCallback progress, UserValue user) {
  if (!file || !targetPath) return 0;
  if (refusedKind(loginHandle, {HandleKind::Login}, "DownLoadByRecordFile")) return 0;
  const calmoth::CmnApi& api = cmnApi();

  if (file->flag != 0) {
    if (!api.download) return 0;
    // cmnetsdk writes the file; its progress reaches the host's callback through a route.
    CmnFileEntry entry = calmoth::toSdkFileEntry(*file, false);
    ProgressRoute* route = nullptr;
    if (progress) {
      QMutexLocker lock(&m_routeMutex);
      m_progressRoutes.push_back(std::make_unique<ProgressRoute>(ProgressRoute{progress, user}));
      route = m_progressRoutes.back().get();
    }
    const CMN_LONG h =
        api.download(loginHandle, &entry, targetPath,
                     route ? &SDKCalmothConnect::OnDownloadProgress : nullptr, route);
    if (h != 0) noteHandle(HandleKind::Download, h);
    return h;
  }

  if (refusedInDelivery("DownLoadByRecordFile")) return 0;
  if (!api.playFile) return 0;
  CmnFileEntry entry = calmoth::toSdkFileEntry(*file, true);
  StreamOpening opening(*this);
  const CMN_LONG h = api.playFile(loginHandle, &entry, nullptr, &SDKCalmothConnect::OnPlayPos, this,
                                  &SDKCalmothConnect::OnStreamData, this);
  if (h == 0) return 0;

  std::unique_ptr<StreamContext> context;
  bool converting = false;
  try {
    context = std::make_unique<StreamContext>(h, nullptr, progress, user);
    qDebug("Create handle OK-----------%ld--%d", debugAddress(context.get()), h);
    context->setExpectedBytes(std::uint64_t{file->fileSize} * 1024u);
    converting = context->StartConversion(targetPath);
  } catch (const std::bad_alloc&) {
    converting = false;
  }
  if (!converting) {
    // Nothing can be written (no folder, no parser library for an AVI file, a path that
    // cannot be created): the device stops sending and the host hears of no progress.
    opening.abandon();
    context.reset();
    if (api.stopPlay) api.stopPlay(h);
    return 0;
  }
  opening.enter(h, std::move(context));
  noteHandle(HandleKind::Download, h);
  return h;
}

void CMN_STDCALL SDKCalmothConnect::OnDownloadProgress(CMN_LONG handle, int total, int position,
                                                       void* user) {
  const auto* route = static_cast<const ProgressRoute*>(user);
  if (!route) return;
  CallbackScope inCallback;
  route->callback(handle, total, position, route->user);
}

bool SDKCalmothConnect::StopDownLoad(Long downloadHandle, int, int) {
  // A flagged file's download has no context; ordinal 26 ends it all the same.
  return stopPlayOrDownload(downloadHandle);
}
