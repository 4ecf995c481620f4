// live -o -: the live view as a stream a player reads from a pipe, on stdout: Matroska
// (H.264 and the A-law audio) or the H.264 elementary stream, by --format. Every line of
// text goes to stderr then.
#include "live_stdout.h"

#include <gst/app/gstappsink.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>
#include <cmath>
#include <mutex>
#include <ostream>

#include "failure.h"
#include "live_feed.h"
#include "local_pipeline.h"
#include "operations.h"
#include "options.h"
#include "waiting.h"

namespace qorv::host::cli {

namespace {

using gateway::LiveFeed;

// Writes the video access units as they are: Annex B, SPS and PPS before each IDR.
class ElementaryStreamSink final : public gateway::UnitSink {
 public:
  explicit ElementaryStreamSink(std::ostream& out) : m_out(out) {}
  void push(const media::MediaUnit& unit) override {
    if (unit.kind != media::UnitKind::video) return;
    std::lock_guard lock(m_mutex);
    if (m_failed) return;
    m_out.write(reinterpret_cast<const char*>(unit.payload.data()),
                static_cast<std::streamsize>(unit.payload.size()));
    m_out.flush();
    if (!m_out) m_failed = true;
  }
  void end() override {}
  bool failed() {
    std::lock_guard lock(m_mutex);
    return m_failed;
  }

 private:
  std::ostream& m_out;
  std::mutex m_mutex;
  bool m_failed = false;
};

struct MuxedOutput {
  std::ostream* out;
  std::mutex mutex;
  bool failed = false;
};

GstFlowReturn onMuxedSample(GstAppSink* sink, gpointer data) {
  auto* target = static_cast<MuxedOutput*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_EOS;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  bool ok = true;
  if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    std::lock_guard lock(target->mutex);
    target->out->write(reinterpret_cast<const char*>(map.data),
                       static_cast<std::streamsize>(map.size));
    target->out->flush();
    if (!*target->out) target->failed = true;
    ok = !target->failed;
    gst_buffer_unmap(buffer, &map);
  }
  gst_sample_unref(sample);
  return ok ? GST_FLOW_OK : GST_FLOW_ERROR;
}

}  // namespace

CLI::Validator userPathOrStdout() {
  return CLI::Validator(
      [](std::string& value) {
        if (value != kStdoutPath) value = absoluteUserPath(value);
        return std::string();
      },
      "", "");
}

void liveToStdout(Session& session, Long login, const LiveRequest& request,
                  const std::string& format, Output& out) {
  const bool mkv = format == "mkv";
  if (!mkv && format != "h264") throw usageError("--format '" + format + "': expected mkv or h264");
  // A player that quits closes the pipe: the write then fails (and ends the view)
  // instead of the signal ending the tool before it logs out.
  std::signal(SIGPIPE, SIG_IGN);
  std::ostream& stream = out.stdoutStream();
  std::unique_ptr<gateway::LocalPipeline> pipeline;
  std::shared_ptr<gateway::UnitSink> sink;
  std::shared_ptr<ElementaryStreamSink> elementary;
  MuxedOutput muxed;
  muxed.out = &stream;
  if (mkv) {
    pipeline = std::make_unique<gateway::LocalPipeline>(
        std::string("appsrc name=video is-live=true format=time caps=\"") + gateway::kVideoCaps +
        "\" ! h264parse ! queue ! matroskamux streamable=true name=mux ! appsink name=out "
        "sync=false appsrc name=audio is-live=true format=time caps=\"" +
        gateway::audioCaps(8000) + "\" ! queue ! mux.audio_0");
    GstElement* appsink = pipeline->element("out");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &onMuxedSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks, &muxed, nullptr);
    gst_object_unref(appsink);
    pipeline->play();
    sink = pipeline->sink();
  } else {
    elementary = std::make_shared<ElementaryStreamSink>(stream);
    sink = elementary;
  }
  std::string family = session.family() == Family::unknown
                           ? std::filesystem::path(session.path()).stem().string()
                           : std::string(familyName(session.family()));
  LiveFeed& feed = session.keep<LiveFeed>(session.api(), family, request.channel, request.streamType);
  feed.attach(sink);
  int error = 0;
  if (!feed.open(login, error)) {
    if (error != 0) throw hostErrorFailure("Qorv_StartRealPlay", error);
    throw callFailed("Qorv_StartRealPlay", "refused, no error code");
  }
  feed.requestKeyFrameIfWanted(login, keyFrameChannel(session.family(), request.channel));
  out.note("live view of channel " + std::to_string(request.channel) + " to stdout (" + format +
           ")");
  const auto deadline =
      SteadyClock::now() + std::chrono::milliseconds(std::llround(request.seconds * 1000));
  const auto readerGone = [&] {
    if (elementary) return elementary->failed();
    std::lock_guard lock(muxed.mutex);
    return muxed.failed;
  };
  bool gone = false;
  while (SteadyClock::now() < deadline && !interrupted() && !(gone = readerGone()))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  feed.close(false);
  if (gone) out.note("the reader closed the stream");
  std::string why;
  if (pipeline) pipeline->finish(std::chrono::seconds(3), why);
  stream.flush();
  out.doc()["units"] = feed.units();
  if (feed.units() == 0 && !interrupted())
    throw nothingArrived("Qorv_StartRealPlay",
                         "no media frame within " + formatNumber(request.seconds) + " s");
}

}  // namespace qorv::host::cli
