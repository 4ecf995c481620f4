/*
 * Starts GStreamer through a single call_once and keeps the outcome in statics, so a later caller
 * gets the first result and its reason again, without a retry.
 */
#include "gst_support.h"

#include <mutex>

namespace qorv::host::gateway {

bool initGstreamer(std::string& why) {
  static std::once_flag once;
  static bool ok = false;
  static std::string error;
  std::call_once(once, [] {
    GError* e = nullptr;
    ok = gst_init_check(nullptr, nullptr, &e);
    if (!ok) error = e ? e->message : "gst_init failed";
    if (e) g_error_free(e);
  });
  why = error;
  return ok;
}

std::string audioCaps(unsigned rate) {
  return "audio/x-alaw,rate=" + std::to_string(rate) + ",channels=1";
}

}  // namespace qorv::host::gateway
