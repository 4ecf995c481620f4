// Voice talk: the host's talk handle is BRNetSDK's plus 1, so that its first handle, 0,
// does not read as a failure. Received audio goes from BRNetSDK straight to the host.
#include <limits>

#include "SDKBrivaneConnect.h"
#include "function_cast.h"

using namespace qorv;

Long SDKBrivaneConnect::StartTalk(Long loginHandle, TalkFormat* /*format: not read*/,
                                  TalkDataCallback callback, UserValue user) {
  const std::int32_t userId = sdkFromPort(loginHandle, HandleKind::Login);
  if (userId == -1) return 0;
  // The host's function has BRNetSDK's voice callback shape: same arguments, same order.
  const BRN_LONG talkHandle = BRN_StartVoiceCom(
      userId, function_cast<BRN_VoiceDataCallback>(callback), reinterpret_cast<void*>(user));
  return talkHandle == -1 ? 0 : talkHandle + 1;
}

namespace {
// BRNetSDK's talk handle of the host's; the host's lowest value has none.
bool sdkTalkHandle(Long talkHandle, BRN_LONG* sdkHandle) {
  if (talkHandle == std::numeric_limits<Long>::min()) return false;
  *sdkHandle = talkHandle - 1;
  return true;
}
}  // namespace

bool SDKBrivaneConnect::StopTalk(Long talkHandle, int) {
  BRN_LONG sdkHandle = 0;
  return sdkTalkHandle(talkHandle, &sdkHandle) && BRN_StopVoiceCom(sdkHandle) != 0;
}

int SDKBrivaneConnect::SendTalkData(Long talkHandle, const char* data, int size) {
  BRN_LONG sdkHandle = 0;
  if (size < 0 || (!data && size > 0) || !sdkTalkHandle(talkHandle, &sdkHandle)) return 0;
  return BRN_VoiceComSendData(sdkHandle, const_cast<char*>(data), static_cast<BRN_DWORD>(size));
}
