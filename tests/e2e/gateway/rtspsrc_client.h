// GStreamer's own RTSP client (rtspsrc) as a judge of a mount: the first video access
// units it hands on after depayloading, with their key-frame flag and time.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <chrono>
#include <string>
#include <vector>

#include "gst_support.h"

namespace qorv::test::gateway {

struct ReceivedUnit {
  bool keyFrame = false;
  GstClockTime pts = GST_CLOCK_TIME_NONE;
  std::size_t size = 0;
};

// Up to `count` video units of `url` over RTSP/TCP, as many as came within `timeout`;
// `error` says why none came when the pipeline failed.
inline std::vector<ReceivedUnit> receiveWithRtspsrc(const std::string& url, std::size_t count,
                                                    std::chrono::milliseconds timeout,
                                                    std::string& error) {
  std::vector<ReceivedUnit> units;
  if (!host::gateway::initGstreamer(error)) return units;
  const std::string line = "rtspsrc location=" + url +
                           " protocols=tcp latency=0 ! application/x-rtp,media=video ! "
                           "rtph264depay ! h264parse ! video/x-h264,alignment=au ! "
                           "appsink name=out sync=false";
  GError* parseError = nullptr;
  GstElement* pipeline = gst_parse_launch(line.c_str(), &parseError);
  if (!pipeline) {
    error = parseError ? parseError->message : "no pipeline";
    if (parseError) g_error_free(parseError);
    return units;
  }
  if (parseError) g_error_free(parseError);
  GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  const auto until = std::chrono::steady_clock::now() + timeout;
  GstBus* bus = gst_element_get_bus(pipeline);
  while (units.size() < count && std::chrono::steady_clock::now() < until) {
    if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
      GError* e = nullptr;
      gst_message_parse_error(message, &e, nullptr);
      error = e ? e->message : "error";
      if (e) g_error_free(e);
      gst_message_unref(message);
      break;
    }
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 100 * GST_MSECOND);
    if (!sample) continue;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    units.push_back({!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT),
                     GST_BUFFER_PTS(buffer), gst_buffer_get_size(buffer)});
    gst_sample_unref(sample);
  }
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(out);
  gst_object_unref(pipeline);
  if (units.empty() && error.empty()) error = "no video within the time";
  return units;
}

}  // namespace qorv::test::gateway
