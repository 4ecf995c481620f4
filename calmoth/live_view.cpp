// Live view: a channel's live stream in cmnetsdk, its blocks to the host's data callback
// through the stream table; key frames on request.
#include "SDKCalmothConnect.h"
#include "calmoth_tables.h"
#include "cmnetsdk_api.h"

using namespace qorv;
using calmoth::cmnApi;

Long SDKCalmothConnect::StartRealPlay(Long loginHandle, int channel, int streamType,
                                      WindowHandle window, StreamDataCallback callback,
                                      UserValue user, int* error) {
  if (refusedInDelivery("StartRealPlay")) return 0;
  if (refusedKind(loginHandle, {HandleKind::Login}, "StartRealPlay")) return 0;
  const calmoth::CmnApi& api = cmnApi();
  if (!api.openLive) return 0;
  const calmoth::LiveStream stream = calmoth::liveStreamFor(streamType, channel);
  // Blocks may come as soon as the data callback is set, before the context is entered.
  StreamOpening opening(*this);
  const CMN_LONG h = api.openLive(loginHandle, stream.channel, window, stream.kind);
  if (h <= 0) return h;

  if (!api.setStreamCallback || !api.setStreamCallback(h, &SDKCalmothConnect::OnStreamData, this)) {
    opening.abandon();
    if (api.closeLive) api.closeLive(h);  // no live stream is left running without its host
    if (error) *error = kErrNoLiveVideo;
    return 0;
  }
  opening.enter(h, std::make_unique<StreamContext>(h, callback, nullptr, user));
  noteHandle(HandleKind::Live, h);
  return h;
}

int SDKCalmothConnect::StopRealPlay(Long liveHandle, int, int) {
  if (refusedInDelivery("StopRealPlay")) return 0;
  if (refusedKind(liveHandle, {HandleKind::Live}, "StopRealPlay")) return 0;
  const calmoth::CmnApi& api = cmnApi();
  // cmnetsdk stops delivering first, so a block being handled finishes before the lock.
  if (api.setStreamCallback) api.setStreamCallback(liveHandle, nullptr, nullptr);
  const int r = api.closeLive ? api.closeLive(liveHandle) : 0;
  if (r != 0) {
    takeStream(liveHandle);  // the context goes with the returned pointer
    forgetHandle(HandleKind::Live, liveHandle);
  }
  return r;
}

bool SDKCalmothConnect::MakeKeyFrame(Long loginHandle, int channel, int streamType) {
  if (refusedKind(loginHandle, {HandleKind::Login}, "MakeKeyFrame")) return false;
  const calmoth::CmnApi& api = cmnApi();
  return api.keyFrame && api.keyFrame(loginHandle, channel, calmoth::keyFrameSelector(streamType));
}
