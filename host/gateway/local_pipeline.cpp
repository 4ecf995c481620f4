/*
 * Wraps a pipeline built from a text description. The caller takes sink() to feed it, calls
 * play(), and then either wait() for the end or finish() to end the streams itself. Both read
 * end-of-stream and errors from the pipeline's bus, and the destructor stops whatever still runs.
 */
#include "local_pipeline.h"

#include <gst/app/gstappsrc.h>

#include "exit_codes.h"
#include "failure.h"

namespace qorv::host::gateway {

LocalPipeline::LocalPipeline(const std::string& description) {
  std::string why;
  if (!initGstreamer(why)) throw cli::Failure(cli::kExitCallFailed, "GStreamer: " + why);
  GError* error = nullptr;
  m_pipeline = gst_parse_launch(description.c_str(), &error);
  if (error) {
    const std::string message = error->message;
    g_error_free(error);
    // gst_parse_launch may return a pipeline along with an error. The destructor does not run
    // after a throwing constructor, so it is released here.
    if (m_pipeline) gst_object_unref(m_pipeline);
    m_pipeline = nullptr;
    throw cli::Failure(cli::kExitCallFailed, "GStreamer pipeline: " + message);
  }
}

LocalPipeline::~LocalPipeline() {
  if (!m_pipeline) return;
  // GStreamer requires an element to be in the NULL state before its last reference goes.
  gst_element_set_state(m_pipeline, GST_STATE_NULL);
  gst_object_unref(m_pipeline);
}

// The caller owns the reference returned. A description of a single element gives no bin, hence
// nullptr.
GstElement* LocalPipeline::element(const char* name) const {
  return GST_IS_BIN(m_pipeline) ? gst_bin_get_by_name(GST_BIN(m_pipeline), name) : nullptr;
}

std::shared_ptr<AppsrcSink> LocalPipeline::sink() const {
  GstElement* video = element("video");
  GstElement* audio = element("audio");
  // Files, pipes and snapshots are written at once, whatever the units' times.
  auto sink = std::make_shared<AppsrcSink>(video, audio, AppsrcSink::Placement::asTimed);
  // AppsrcSink holds references of its own, so the ones from element() are dropped.
  if (video) gst_object_unref(video);
  if (audio) gst_object_unref(audio);
  return sink;
}

void LocalPipeline::play() { gst_element_set_state(m_pipeline, GST_STATE_PLAYING); }

PipelineEnd LocalPipeline::wait(std::chrono::steady_clock::time_point deadline,
                                const std::function<bool()>& stop, std::string& error) {
  GstBus* bus = gst_element_get_bus(m_pipeline);
  PipelineEnd end = PipelineEnd::timedOut;
  for (;;) {
    if (stop && stop()) {
      end = PipelineEnd::stopped;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // Short slices keep `stop` polled: with 250 ms left the waits are 100, 100 and 50 ms. The
    // count is in nanoseconds, the unit of GstClockTime.
    const auto slice = std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(100));
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus, static_cast<GstClockTime>(slice.count()),
        static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (!message) continue;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      GError* e = nullptr;
      gst_message_parse_error(message, &e, nullptr);
      error = e ? e->message : "pipeline error";
      if (e) g_error_free(e);
      end = PipelineEnd::error;
    } else {
      end = PipelineEnd::endOfStream;
    }
    gst_message_unref(message);
    break;
  }
  gst_object_unref(bus);
  return end;
}

// The pipeline must be playing, as end-of-stream reaches the bus only in that state. A timeout or
// an error gives false, and `error` is set just for the latter.
bool LocalPipeline::finish(std::chrono::milliseconds grace, std::string& error) {
  for (const char* name : {"video", "audio"}) {
    if (GstElement* src = element(name)) {
      gst_app_src_end_of_stream(GST_APP_SRC(src));
      gst_object_unref(src);
    }
  }
  return wait(std::chrono::steady_clock::now() + grace, {}, error) == PipelineEnd::endOfStream;
}

}  // namespace qorv::host::gateway
