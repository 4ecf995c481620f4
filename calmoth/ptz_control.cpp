// PTZ control: every supported host code becomes one cmnetsdk PTZ command; presets and
// cruise editing go out twice in a row.
#include "SDKCalmothConnect.h"
#include "calmoth_tables.h"
#include "cmnetsdk_api.h"

using namespace qorv;
using calmoth::cmnApi;

bool SDKCalmothConnect::SendPtzCtrl(Long loginHandle, int channel, int code, PtzParam* param,
                                    PtzCruiseRoute* /*cruises: not read*/, int, bool) {
  if (!param) return false;
  if (refusedKind(loginHandle, {HandleKind::Login}, "SendPtzCtrl")) return false;
  const auto send = calmoth::translatePtz(code, *param);
  if (!send) return false;
  const calmoth::CmnApi& api = cmnApi();
  if (!api.ptz) return false;
  CMN_BOOL r = 0;
  for (int i = 0; i < send->times; ++i) {
    r = api.ptz(loginHandle, channel, send->command, send->value1, send->value2, send->value3,
                send->stop);
  }
  return r != 0;
}
