// GStreamer for the gateway: initialised once per process, with owned references.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <string>

namespace qorv::host::gateway {

// gst_init once; false (with `why`) when GStreamer cannot start.
bool initGstreamer(std::string& why);

struct GstObjectUnref {
  void operator()(gpointer object) const {
    if (object) gst_object_unref(object);
  }
};
template <class T>
using GstRef = std::unique_ptr<T, GstObjectUnref>;

// The caps every video appsrc of the gateway announces: H.264 access units, Annex B.
inline constexpr const char* kVideoCaps = "video/x-h264,stream-format=byte-stream,alignment=au";
// A-law, as the devices send it.
std::string audioCaps(unsigned rate);

}  // namespace qorv::host::gateway
