// live -o - and playback -o -: the live view or the playback as a stream a player reads
// from a pipe, on stdout: Matroska (H.264 and the A-law audio) or the H.264 elementary
// stream, by --format. Every line of text goes to stderr then.
#include "live_stdout.h"

#include <gst/app/gstappsink.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>
#include <cmath>
#include <mutex>
#include <optional>
#include <ostream>

#include "failure.h"
#include "live_feed.h"
#include "local_pipeline.h"
#include "operations.h"
#include "options.h"
#include "container_readers.h"
#include "waiting.h"

namespace qorv::host::cli {

using gateway::LiveFeed;

// Media units go into a sink that either writes the video payloads straight to the output or feeds
// a GStreamer pipeline, whose muxed buffers come back through an appsink callback and are written
// there. Both ways keep a flag for a failed write under a mutex, and the live loop and the
// playback poll it to stop once the reader has gone. A live view feeds the sink from a LiveFeed, a
// playback from a tap that cuts its blocks into units. Feeding must stop before finish() is
// called.
struct StdoutStream::Muxed {
  std::ostream* out;
  std::mutex mutex;
  bool failed = false;
};

// Writes the video access units as they are: Annex B, SPS and PPS before each IDR.
class ElementaryStreamSink final : public gateway::UnitSink {
 public:
  explicit ElementaryStreamSink(std::ostream& out) : m_out(out) {}
  void push(const media::MediaUnit& unit) override {
    // An H.264 elementary stream has no place for audio, so those units are dropped.
    if (unit.kind != media::UnitKind::video) return;
    std::lock_guard lock(m_mutex);
    // The failure is final: later units are dropped without another write.
    if (m_failed) return;
    m_out.write(reinterpret_cast<const char*>(unit.payload.data()),
                static_cast<std::streamsize>(unit.payload.size()));
    // Flushed per unit so the player gets each frame at once, and so a closed pipe shows up on
    // this write and not some buffers later.
    m_out.flush();
    if (!m_out) m_failed = true;
  }
  // Nothing to close: the format has no trailer and every unit is already flushed.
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

namespace {

// GStreamer calls this from a streaming thread, hence the lock shared with readerGone(). `data` is
// the Muxed given at registration and must live as long as the pipeline can deliver.
GstFlowReturn onMuxedSample(GstAppSink* sink, gpointer data) {
  auto* target = static_cast<StdoutStream::Muxed*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  // A null sample means the stream has ended or the sink was stopped.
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
  // The pulled sample belongs to this function, and the buffer belongs to the sample, so the unmap
  // has to come first.
  gst_sample_unref(sample);
  // The error return makes the pipeline stop pushing data once the output has failed.
  return ok ? GST_FLOW_OK : GST_FLOW_ERROR;
}


// A playback's blocks cut into units for the stream, from its first key frame on. Fed
// under the playback state's lock, so it needs none of its own.
class PlaybackCutter {
 public:
  PlaybackCutter(std::string_view family, std::shared_ptr<gateway::UnitSink> sink)
      : m_reader(gateway::readerForFamily(family)), m_sink(std::move(sink)) {}
  void feed(const std::uint8_t* data, std::size_t size, SteadyClock::time_point arrival) {
    m_reader->feed({data, size}, arrival);
    // One block can complete several units or none, so the reader is drained after each feed.
    while (auto unit = m_reader->next()) {
      // Counted before the key frame test, so the count tells whether any media arrived. Three
      // audio units and two non-key frames ahead of the first key frame count as 5, though none is
      // passed on.
      ++m_units;
      if (!m_started) {
        // A decoder cannot start on a frame that refers to earlier ones, so everything before the
        // first video key frame is skipped, audio too.
        if (unit->kind != media::UnitKind::video || !unit->keyFrame) continue;
        m_started = true;
      }
      m_sink->push(*unit);
    }
  }
  std::uint64_t units() const { return m_units; }

 private:
  std::unique_ptr<media::ContainerReader> m_reader;
  std::shared_ptr<gateway::UnitSink> m_sink;
  bool m_started = false;
  std::uint64_t m_units = 0;
};

std::string familyOf(Session& session) {
  // For an unknown family the plug-in's file name without its extension stands in: "/p/libabc.so"
  // gives "libabc".
  return session.family() == Family::unknown
             ? std::filesystem::path(session.path()).stem().string()
             : std::string(familyName(session.family()));
}

}  // namespace

CLI::Validator userPathOrStdout() {
  return CLI::Validator(
      [](std::string& value) {
        // The validator rewrites the value in place. "-" must stay as it is, or it would become a
        // file path. The empty string returned means accepted.
        if (value != kStdoutPath) value = absoluteUserPath(value);
        return std::string();
      },
      "", "");
}

StdoutStream::StdoutStream(const std::string& format, Output& out)
    : m_stream(out.stdoutStream()), m_muxed(std::make_unique<Muxed>()) {
  const bool mkv = format == "mkv";
  // Refused before the signal setting or a pipeline is touched.
  if (!mkv && format != "h264") throw usageError("--format '" + format + "': expected mkv or h264");
  // A player that quits closes the pipe: the write then fails (and ends the stream)
  // instead of the signal ending the tool before it logs out.
  std::signal(SIGPIPE, SIG_IGN);
  // Set before the pipeline plays, because the callback writes through this pointer.
  m_muxed->out = &m_stream;
  if (mkv) {
    // The video branch and the A-law branch at 8000 Hz meet in one muxer. It is set to streamable
    // because a pipe cannot seek back to fill in sizes or an index, and sync=false hands buffers
    // over as they come and not by the clock.
    m_pipeline = std::make_unique<gateway::LocalPipeline>(
        std::string("appsrc name=video is-live=true format=time caps=\"") + gateway::kVideoCaps +
        "\" ! h264parse ! queue ! matroskamux streamable=true name=mux ! appsink name=out "
        "sync=false appsrc name=audio is-live=true format=time caps=\"" +
        gateway::audioCaps(8000) + "\" ! queue ! mux.audio_0");
    GstElement* appsink = m_pipeline->element("out");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &onMuxedSample;
    // Registered before play(), so the first muxed buffers, which carry the header, reach it. No
    // destroy function is given, since m_muxed stays the owner.
    gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks, m_muxed.get(), nullptr);
    gst_object_unref(appsink);
    m_pipeline->play();
    m_sink = m_pipeline->sink();
  } else {
    m_elementary = std::make_shared<ElementaryStreamSink>(m_stream);
    m_sink = m_elementary;
  }
}

// Defined here because the unique_ptr needs the complete Muxed type to delete it.
StdoutStream::~StdoutStream() = default;

bool StdoutStream::readerGone() {
  // m_elementary is set only for h264; for mkv the flag is the one the appsink callback sets.
  if (m_elementary) return m_elementary->failed();
  std::lock_guard lock(m_muxed->mutex);
  return m_muxed->failed;
}

void StdoutStream::finish() {
  std::string why;
  // Gives the pipeline up to 3 seconds to push out what it still holds. The elementary stream has
  // nothing queued and needs only the flush.
  if (m_pipeline) m_pipeline->finish(std::chrono::seconds(3), why);
  m_stream.flush();
}

void askKeyFrameIfWanted(LiveFeed& feed, Long login, std::optional<int> sentChannel,
                         int hostChannel, Output& out) {
  if (!sentChannel) return;
  const std::optional<bool> accepted = feed.requestKeyFrameIfWanted(login, *sentChannel);
  // An empty result means there is no answer to report; only an explicit refusal warns. The text
  // names the user's channel first, then the number sent.
  if (accepted && !*accepted)
    out.warning("Qorv_MakeKeyFrame refused channel " + std::to_string(hostChannel) +
                " (sent as channel " + std::to_string(*sentChannel) +
                "); the view starts at the device's next key frame");
}

void liveToStdout(Session& session, Long login, const LiveRequest& request,
                  const std::string& format, Output& out) {
  StdoutStream stream(format, out);
  // The session owns the feed, and this function only borrows it.
  LiveFeed& feed =
      session.keep<LiveFeed>(session.api(), familyOf(session), request.channel, request.streamType);
  // Attached before the view opens, so the first units already have somewhere to go.
  feed.attach(stream.sink());
  int error = 0;
  if (!feed.open(login, error)) {
    if (error != 0) throw hostErrorFailure("Qorv_StartRealPlay", error);
    throw callFailed("Qorv_StartRealPlay", "refused, no error code");
  }
  const std::optional<int> sent =
      liveKeyFrameChannel(session, request.channelLayout, request.channel, out);
  out.note("live view of channel " + std::to_string(request.channel) + " to stdout (" + format +
           ")");
  // Counted from here, after login and start, so those do not use up the requested time. 2.5
  // seconds become 2500 ms.
  const auto deadline =
      SteadyClock::now() + std::chrono::milliseconds(std::llround(request.seconds * 1000));
  bool gone = false;
  // readerGone() is asked last, so `gone` turns true only when the reader ended the loop, not the
  // deadline or an interrupt. The loop wakes about every 100 ms, so any of the three can be
  // noticed that much late.
  while (SteadyClock::now() < deadline && !interrupted() && !(gone = stream.readerGone())) {
    askKeyFrameIfWanted(feed, login, sent, request.channel, out);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Closed before finish(), so no unit is pushed into a stream that is being ended.
  feed.close(false);
  if (gone) out.note("the reader closed the stream");
  stream.finish();
  out.doc()["units"] = feed.units();
  // An interrupt before the first unit is the user's choice and not a failure.
  if (feed.units() == 0 && !interrupted())
    throw nothingArrived("Qorv_StartRealPlay",
                         "no media frame within " + formatNumber(request.seconds) + " s");
}

PlaybackResult playbackToStdout(Session& session, Long login, PlaybackRequest request,
                                const std::string& format, Output& out) {
  StdoutStream stream(format, out);
  PlaybackCutter cutter(familyOf(session), stream.sink());
  // The request is this function's own copy. With the output path cleared, the blocks go to the
  // tap and no file is asked for.
  request.output.clear();
  // This lambda and the next refer to locals, so neither may be called after this function
  // returns.
  request.tap = [&cutter](const std::uint8_t* data, std::size_t size,
                          SteadyClock::time_point arrival) { cutter.feed(data, size, arrival); };
  // Lets the playback stop soon after the player has quit, without waiting for its end.
  request.endEarly = [&stream] { return stream.readerGone(); };
  out.note("playback of channel " + std::to_string(request.channel) + " to stdout (" + format +
           ")");
  const PlaybackResult result = runPlayback(session, login, request, nullptr);
  if (stream.readerGone()) out.note("the reader closed the stream");
  stream.finish();
  out.doc()["units"] = cutter.units();
  // The error names the call that matches the request, by record file or by time.
  if (cutter.units() == 0 && !interrupted())
    throw nothingArrived(request.file ? "Qorv_PlaybackByRecordFile" : "Qorv_PlaybackByTime",
                         "no media frame within " + formatNumber(request.seconds) + " s");
  return result;
}

}  // namespace qorv::host::cli
