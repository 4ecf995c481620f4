// Voice talk: the host's audio to the device through cmnetsdk; the device's audio reaches
// the host's callback from cmnetsdk's thread through OnTalkData, which marks the thread
// as inside a plug-in callback. A talk keeps only that route to the host's callback.
#include <QMutexLocker>

#include <cstring>

#include "SDKCalmothConnect.h"
#include "callback_scope.h"
#include "cmnetsdk_api.h"

using namespace qorv;
using calmoth::cmnApi;

Long SDKCalmothConnect::StartTalk(Long loginHandle, TalkFormat* format, TalkDataCallback callback,
                                  UserValue user) {
  if (!format) return 0;
  if (refusedKind(loginHandle, {HandleKind::Login}, "StartTalk")) return 0;
  const calmoth::CmnApi& api = cmnApi();
  if (!api.talkSetting || !api.startTalk) return 0;
  CmnTalkFormat record;
  std::memset(&record, 0, sizeof(record));
  record.encoding = format->encoding;
  record.bitsPerSample = format->bitsPerSample;
  record.sampleRate = format->sampleRate;
  api.talkSetting(loginHandle, cmn::kTalkFormat, &record);  // a refusal does not stop the start
  if (!api.talkSetting(loginHandle, cmn::kTalkEnable, nullptr)) return 0;

  // A null callback goes to cmnetsdk as null; any other reaches the host through its
  // route.
  TalkRoute* route = nullptr;
  if (callback) {
    QMutexLocker lock(&m_routeMutex);
    m_talkRoutes.push_back(std::make_unique<TalkRoute>(TalkRoute{callback, user}));
    route = m_talkRoutes.back().get();
  }
  const CMN_LONG h =
      api.startTalk(loginHandle, route ? &SDKCalmothConnect::OnTalkData : nullptr, route);
  if (h == 0 && api.lastError) api.lastError();
  if (h != 0) noteHandle(HandleKind::Talk, h);
  return h;
}

void CMN_STDCALL SDKCalmothConnect::OnTalkData(CMN_LONG talkHandle, char* data, CMN_DWORD size,
                                               CMN_BYTE audioFlag, void* user) {
  const auto* route = static_cast<const TalkRoute*>(user);
  if (!route) return;
  CallbackScope inCallback;
  route->callback(talkHandle, data, size, audioFlag, route->user);
}

bool SDKCalmothConnect::StopTalk(Long talkHandle, int) {
  if (refusedKind(talkHandle, {HandleKind::Talk}, "StopTalk")) return false;
  const calmoth::CmnApi& api = cmnApi();
  if (!api.stopTalk || !api.stopTalk(talkHandle)) return false;
  forgetHandle(HandleKind::Talk, talkHandle);
  return true;
}

int SDKCalmothConnect::SendTalkData(Long talkHandle, const char* data, int size) {
  // -1, as cmnetsdk answers for a handle that is no talk of its own.
  if (refusedKind(talkHandle, {HandleKind::Talk}, "SendTalkData")) return -1;
  const calmoth::CmnApi& api = cmnApi();
  if (!api.sendTalk) return 0;
  // The host's buffer is neither copied nor changed.
  return api.sendTalk(talkHandle, const_cast<char*>(data), static_cast<CMN_DWORD>(size));
}
