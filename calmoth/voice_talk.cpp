// Voice talk: the host's audio to the device through cmnetsdk; the device's audio reaches
// the host's callback straight from cmnetsdk. Calmoth keeps no state for a talk.
#include <cstring>

#include "SDKCalmothConnect.h"
#include "cmnetsdk_api.h"
#include "function_cast.h"

using namespace qorv;
using calmoth::cmnApi;

Long SDKCalmothConnect::StartTalk(Long loginHandle, TalkFormat* format, TalkDataCallback callback,
                                  UserValue user) {
  if (!format) return 0;
  const calmoth::CmnApi& api = cmnApi();
  if (!api.talkSetting || !api.startTalk) return 0;
  CmnTalkFormat record;
  std::memset(&record, 0, sizeof(record));
  record.encoding = format->encoding;
  record.bitsPerSample = format->bitsPerSample;
  record.sampleRate = format->sampleRate;
  api.talkSetting(loginHandle, cmn::kTalkFormat, &record);  // a refusal does not stop the start
  if (!api.talkSetting(loginHandle, cmn::kTalkEnable, nullptr)) return 0;

  // The host's callback and user value go to cmnetsdk unchanged; it calls them itself.
  const CMN_LONG h = api.startTalk(loginHandle, function_cast<CmnTalkDataCallback>(callback),
                                   reinterpret_cast<void*>(user));
  if (h == 0 && api.lastError) api.lastError();
  return h;
}

bool SDKCalmothConnect::StopTalk(Long talkHandle, int) {
  const calmoth::CmnApi& api = cmnApi();
  return api.stopTalk && api.stopTalk(talkHandle);
}

int SDKCalmothConnect::SendTalkData(Long talkHandle, const char* data, int size) {
  const calmoth::CmnApi& api = cmnApi();
  if (!api.sendTalk) return 0;
  // The host's buffer is neither copied nor changed.
  return api.sendTalk(talkHandle, const_cast<char*>(data), static_cast<CMN_DWORD>(size));
}
