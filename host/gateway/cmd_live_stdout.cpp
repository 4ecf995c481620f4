// live -o - and playback -o -: the live view or the playback as a stream a player reads
// from a pipe, on stdout: Matroska (H.264 and the A-law audio) or the H.264 elementary
// stream, by --format. Every line of text goes to stderr then.
#include "live_stdout.h"

#include <gst/app/gstappsink.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

#include "cli_app.h"
#include "container_readers.h"
#include "failure.h"
#include "gateway_commands.h"
#include "live_feed.h"
#include "local_pipeline.h"
#include "operations.h"
#include "tool_stdout.h"
#include "waiting.h"

namespace qorv::host::cli {

using gateway::LiveFeed;

// The one writer of the stream to stdout, from the muxer's thread or the plug-in's: whole
// blocks under a lock, and the errno of the first write that failed, after which nothing
// more is written.
class StdoutStream::Writer {
 public:
  explicit Writer(std::ostream& out) : m_out(out) {}
  // False once a write failed.
  bool write(const std::uint8_t* data, std::size_t size) {
    std::lock_guard lock(m_mutex);
    if (m_error != 0) return false;
    errno = 0;
    m_out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    m_out.flush();
    if (m_out) return true;
    // The buffer keeps the errno of its write; a stream of another kind left it in errno.
    m_error = writeErrorOf(m_out, errno != 0 ? errno : EIO);
    return false;
  }
  // Flushes what is left (the muxer's last bytes went through write() already).
  void flush() {
    std::lock_guard lock(m_mutex);
    if (m_error != 0) return;
    errno = 0;
    m_out.flush();
    if (!m_out) m_error = writeErrorOf(m_out, errno != 0 ? errno : EIO);
  }
  int error() {
    std::lock_guard lock(m_mutex);
    return m_error;
  }

 private:
  std::ostream& m_out;
  std::mutex m_mutex;
  int m_error = 0;
};

// Writes the video access units as they are: Annex B, SPS and PPS before each IDR.
class ElementaryStreamSink final : public gateway::UnitSink {
 public:
  // The writer is shared: a view still open when an error unwinds may push after the
  // stream object is gone.
  explicit ElementaryStreamSink(std::shared_ptr<StdoutStream::Writer> writer)
      : m_writer(std::move(writer)) {}
  void push(const media::MediaUnit& unit) override {
    if (unit.kind != media::UnitKind::video) return;
    m_writer->write(unit.payload.data(), unit.payload.size());
  }
  void end() override {}

 private:
  std::shared_ptr<StdoutStream::Writer> m_writer;
};

namespace {

GstFlowReturn onMuxedSample(GstAppSink* sink, gpointer data) {
  auto* writer = static_cast<StdoutStream::Writer*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_EOS;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  bool ok = true;
  if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    ok = writer->write(map.data, map.size);
    gst_buffer_unmap(buffer, &map);
  }
  gst_sample_unref(sample);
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
    while (auto unit = m_reader->next()) {
      ++m_units;
      if (!m_started) {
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
  return session.family() == Family::unknown ? std::filesystem::path(session.path()).stem().string()
                                             : std::string(familyName(session.family()));
}

}  // namespace

StdoutStream::StdoutStream(const std::string& format, Output& out)
    : m_fd(descriptorOf(out.stdoutStream(), STDOUT_FILENO)),
      m_writer(std::make_shared<Writer>(out.stdoutStream())) {
  const bool mkv = format == "mkv";
  if (!mkv && format != "h264") throw usageError("--format '" + format + "': expected mkv or h264");
  // A player that quits closes the pipe: the write then fails (and ends the stream)
  // instead of the signal ending the tool before it logs out.
  std::signal(SIGPIPE, SIG_IGN);
  if (mkv) {
    m_pipeline = std::make_unique<gateway::LocalPipeline>(
        std::string("appsrc name=video is-live=true format=time caps=\"") + gateway::kVideoCaps +
        "\" ! h264parse ! queue ! matroskamux streamable=true name=mux ! appsink name=out "
        "sync=false appsrc name=audio is-live=true format=time caps=\"" +
        gateway::audioCaps(8000) + "\" ! queue ! mux.audio_0");
    GstElement* appsink = m_pipeline->element("out");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &onMuxedSample;
    // The pipeline goes before the writer (members in reverse order): no callback outlives it.
    gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks, m_writer.get(), nullptr);
    gst_object_unref(appsink);
    m_pipeline->play();
    m_sink = m_pipeline->sink();
  } else {
    m_sink = std::make_shared<ElementaryStreamSink>(m_writer);
  }
}

StdoutStream::~StdoutStream() = default;

bool StdoutStream::readerClosed() {
  // A pipe whose reader is gone reports POLLERR on its writing end (POLLHUP for a terminal
  // or socket hung up) even when nothing is written: a paused or ended playback notices too.
  if (!m_readerClosed) {
    pollfd p{m_fd, 0, 0};
    m_readerClosed = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0;
  }
  return m_readerClosed;
}

bool StdoutStream::ended() { return m_writer->error() != 0 || readerClosed(); }

void StdoutStream::finish(Output& out) {
  std::string why;
  if (m_pipeline) m_pipeline->finish(std::chrono::seconds(3), why);
  m_writer->flush();
  const int error = m_writer->error();
  // A closed pipe (or a socket reset) is the reader's end of the stream; any other failed
  // write (a full disk, /dev/full, an I/O error) lost what the reader was to get.
  if (error == 0 || error == EPIPE || error == ECONNRESET) {
    if (error != 0 || readerClosed()) out.note("the reader closed the stream");
    return;
  }
  const std::string reason = writeErrorText(error);
  throw Failure(kExitLocalFile, "cannot write the stream to stdout: " + reason,
                Json{{"path", kStdoutPath}, {"reason", reason}});
}

void askKeyFrameIfWanted(LiveFeed& feed, Long login, std::optional<int> sentChannel,
                         int hostChannel, Output& out) {
  if (!sentChannel) return;
  const std::optional<bool> accepted = feed.requestKeyFrameIfWanted(login, *sentChannel);
  if (accepted && !*accepted)
    out.warning("Qorv_MakeKeyFrame refused channel " + std::to_string(hostChannel) +
                " (sent as channel " + std::to_string(*sentChannel) +
                "); the view starts at the device's next key frame");
}

void liveToStdout(Session& session, Long login, const LiveRequest& request,
                  const std::string& format, Output& out) {
  StdoutStream stream(format, out);
  LiveFeed& feed =
      session.keep<LiveFeed>(session.api(), familyOf(session), request.channel, request.streamType);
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
  const auto deadline =
      SteadyClock::now() + std::chrono::milliseconds(std::llround(request.seconds * 1000));
  while (SteadyClock::now() < deadline && !interrupted() && !stream.ended()) {
    askKeyFrameIfWanted(feed, login, sent, request.channel, out);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  feed.close(false);
  out.doc()["units"] = feed.units();
  stream.finish(out);
  if (feed.units() == 0 && !interrupted())
    throw nothingArrived("Qorv_StartRealPlay",
                         "no media frame within " + formatNumber(request.seconds) + " s");
}

PlaybackResult playbackToStdout(Session& session, Long login, PlaybackRequest request,
                                const std::string& format, Output& out) {
  StdoutStream stream(format, out);
  PlaybackCutter cutter(familyOf(session), stream.sink());
  request.output.clear();
  // As a playback to a file: over when the recording is (its -s at most), or when the
  // reader goes away, also while nothing is written (a pause, the device's last block sent).
  request.endWithRecording = true;
  request.tap = [&cutter](const std::uint8_t* data, std::size_t size,
                          SteadyClock::time_point arrival) { cutter.feed(data, size, arrival); };
  request.endEarly = [&stream] { return stream.ended(); };
  out.note("playback of channel " + std::to_string(request.channel) + " to stdout (" + format +
           ")");
  const PlaybackResult result = runPlayback(session, login, request, nullptr);
  out.doc()["units"] = cutter.units();
  stream.finish(out);
  if (cutter.units() == 0 && !interrupted())
    throw nothingArrived(request.file ? "Qorv_PlaybackByRecordFile" : "Qorv_PlaybackByTime",
                         "no media frame within " + formatNumber(request.seconds) + " s");
  return result;
}

namespace {

class GatewayStdoutStreams final : public StdoutStreams {
 public:
  void live(Session& session, Long login, const LiveRequest& request, const std::string& format,
            Output& out) const override {
    liveToStdout(session, login, request, format, out);
  }
  PlaybackResult playback(Session& session, Long login, PlaybackRequest request,
                          const std::string& format, Output& out) const override {
    return playbackToStdout(session, login, std::move(request), format, out);
  }
};

}  // namespace

void lendStdoutStreams(Cli& cli) { cli.setStdoutStreams(std::make_shared<GatewayStdoutStreams>()); }

}  // namespace qorv::host::cli
