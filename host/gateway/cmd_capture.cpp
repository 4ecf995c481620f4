// record: a channel's live video and audio to a file players open (MKV with the A-law
// kept, or MP4 with the audio converted to AAC), in segments if asked; snapshot: the next
// key frame of a channel as a JPEG of the stream's size. Both read the live view through
// the gateway's frame assembler and a pipeline of their own.
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gst/gst.h>

#include "cli_app.h"
#include "failure.h"
#include "gateway_commands.h"
#include "live_feed.h"
#include "live_stdout.h"
#include "local_pipeline.h"
#include "operations.h"
#include "options.h"
#include "output_files.h"

namespace qorv::host::cli {

namespace {

namespace fs = std::filesystem;
using gateway::LiveFeed;
using gateway::LocalPipeline;
using gateway::PipelineEnd;

// No unit for this long: the device stopped delivering.
constexpr std::chrono::seconds kStallTimeout{3};

struct CaptureOptions {
  std::string plugin;
  ConnectionOptions connection;
  int channel = 0;
  std::string stream = "main";
  double seconds = 0;  // record: 0 = until Ctrl+C; snapshot: how long to wait
  double segment = 0;
  std::string output;
  bool force = false;
};

void addCaptureOptions(Cli& cli, CLI::App& command, CaptureOptions& options) {
  cli.addDeviceOptions(command, options.plugin, options.connection);
  command.add_option("-c,--channel", options.channel, "channel (0-based)")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  command.add_option("--stream", options.stream, "main, main-alt, sub, sub2, sub3 or 0..4")
      ->capture_default_str();
  command.add_flag("--force", options.force, "overwrite the output file if it exists");
}

std::string familyOf(const Session& session) {
  return session.family() == Family::unknown ? fs::path(session.path()).stem().string()
                                             : std::string(familyName(session.family()));
}

// Logs in to the device of `options`; `layout` becomes its channel layout with the
// login's channel count, for the channel its key frames are asked on.
Long loginFor(Session& session, const CaptureOptions& options,
              std::optional<ChannelLayout>& layout) {
  LoginDeviceInfo info{};
  const Long login = session.login(options.connection, &info);
  checkChannel(info, options.channel);
  layout = withDeviceChannels(options.connection.channelLayout, info.channelCount);
  return login;
}

LiveFeed& openFeed(Session& session, Long login, const CaptureOptions& options,
                   const std::shared_ptr<gateway::UnitSink>& sink) {
  LiveFeed& feed = session.keep<LiveFeed>(session.api(), familyOf(session), options.channel,
                                          resolveStreamType(options.stream));
  feed.attach(sink);
  int error = 0;
  if (!feed.open(login, error)) {
    if (error != 0) throw hostErrorFailure("Qorv_StartRealPlay", error);
    throw callFailed("Qorv_StartRealPlay", "refused, no error code");
  }
  return feed;
}

std::string segmentName(const fs::path& output, int channel, std::time_t start) {
  char stamp[32];
  std::tm tm{};
  localtime_r(&start, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  return (output.parent_path() / (output.stem().string() + "-ch" + std::to_string(channel) + "-" +
                                  stamp + output.extension().string()))
      .string();
}

// The names of the segment files, given from the pipeline's thread as each file begins.
// It must outlive the pipeline (declared before it), whose thread calls it until it stops.
class SegmentNaming {
 public:
  SegmentNaming(fs::path output, int channel) : m_output(std::move(output)), m_channel(channel) {}
  std::string next() {
    // Two segments may start within one second, and a file already there is kept: such a
    // name gets a number.
    const std::string name = segmentName(m_output, m_channel, std::time(nullptr));
    std::string path = name;
    std::error_code ec;
    for (int n = 1; fs::exists(path, ec); ++n) {
      const fs::path p = name;
      path =
          (p.parent_path() / (p.stem().string() + "-" + std::to_string(n) + p.extension().string()))
              .string();
    }
    std::lock_guard lock(m_mutex);
    m_files.push_back(path);
    return path;
  }
  std::vector<std::string> files() const {
    std::lock_guard lock(m_mutex);
    return m_files;
  }

 private:
  const fs::path m_output;
  const int m_channel;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_files;
};

gchar* onFormatLocation(GstElement*, guint, gpointer data) {
  return g_strdup(static_cast<SegmentNaming*>(data)->next().c_str());
}

// A recording whose pipeline failed (a full disk): each of its files cut back to its last
// whole frame, those with nothing playable (a segment begun on a full disk has 0 bytes)
// removed. The files left.
struct KeptFiles {
  std::vector<std::string> files;
  std::uint64_t lastBytes = 0;  // the size of the file being written when it failed
  bool lastKept = false;
  bool lastRemoved = false;
};

KeptFiles keepPlayable(const std::vector<std::string>& written, Output& out) {
  KeptFiles kept;
  for (const std::string& path : written) {
    std::string why;
    const std::optional<gateway::TrimmedRecording> trimmed = gateway::trimRecording(path, why);
    std::error_code ec;
    if (!trimmed) {
      // Not readable: left as it is, for the user to judge.
      if (fs::exists(path, ec)) {
        out.warning("cannot check " + path + " after the failure: " + why);
        kept.files.push_back(path);
      }
      continue;
    }
    if (!trimmed->playable) {
      if (fs::remove(path, ec) && path == written.back()) kept.lastRemoved = true;
      continue;
    }
    kept.files.push_back(path);
  }
  if (!written.empty() && !kept.files.empty() && kept.files.back() == written.back()) {
    std::error_code ec;
    const auto size = fs::file_size(written.back(), ec);
    kept.lastKept = true;
    kept.lastBytes = ec ? 0 : size;
  }
  return kept;
}

void runRecord(const CaptureOptions& options, const Cli& cli, Output& out) {
  checkConnection(options.connection);
  const fs::path output = options.output;
  const std::string extension = output.extension().string();
  if (extension != ".mkv" && extension != ".mp4")
    throw usageError("-o " + options.output + ": the file name must end in .mkv or .mp4");
  const bool mp4 = extension == ".mp4";
  if (options.segment > 0)
    checkOutputFolder(output.parent_path().string());
  else
    checkOutputFile(options.output, options.force ? ExistingFile::overwrite : ExistingFile::refuse,
                    "--force to overwrite");

  // MKV keeps the A-law as it came; MP4 carries no A-law that players read, so there the
  // audio becomes AAC. Both are written so that a file cut short by a kill still plays:
  // MKV as a live (streamable) file, MP4 in fragments.
  const std::string muxer = mp4 ? "mp4mux fragment-duration=1000" : "matroskamux";
  const std::string audio =
      mp4 ? "appsrc name=audio is-live=true format=time caps=\"" + gateway::audioCaps(8000) +
                "\" ! alawdec ! audioconvert ! audioresample ! avenc_aac ! aacparse ! queue ! "
          : "appsrc name=audio is-live=true format=time caps=\"" + gateway::audioCaps(8000) +
                "\" ! queue ! ";
  std::string description = std::string("appsrc name=video is-live=true format=time caps=\"") +
                            gateway::kVideoCaps + "\" ! h264parse ! queue ! ";
  if (options.segment > 0) {
    description +=
        "splitmuxsink name=out async-finalize=false muxer-factory=" +
        std::string(mp4 ? "mp4mux muxer::fragment-duration=1000" : "matroskamux") +
        " max-size-time=" + std::to_string(static_cast<long long>(options.segment * 1e9)) + " " +
        audio + "out.audio_0";
  } else {
    description +=
        muxer + " name=mux ! filesink name=out buffer-mode=unbuffered " + audio + "mux.audio_0";
  }

  Session session(options.plugin, cli.global().adapterId);
  std::optional<ChannelLayout> layout;
  const Long login = loginFor(session, options, layout);
  // Declared before the pipeline: it goes after the pipeline's thread, which names files.
  SegmentNaming naming(output, options.channel);
  LocalPipeline pipeline(description);
  {
    GstElement* sink = pipeline.element("out");
    if (options.segment > 0)
      g_signal_connect(sink, "format-location", G_CALLBACK(onFormatLocation), &naming);
    else
      g_object_set(sink, "location", options.output.c_str(), nullptr);
    gst_object_unref(sink);
  }
  pipeline.play();
  LiveFeed& feed = openFeed(session, login, options, pipeline.sink());
  const std::optional<int> keyFrameSent =
      liveKeyFrameChannel(session, layout, options.channel, out);
  out.note("recording channel " + std::to_string(options.channel) + " to " +
           (options.segment > 0 ? output.parent_path().string() + " (segments of " +
                                      formatNumber(options.segment) + " s)"
                                : options.output) +
           (options.seconds > 0 ? "" : "; Ctrl+C ends"));
  const auto start = SteadyClock::now();
  const auto deadline =
      options.seconds > 0 ? start + std::chrono::milliseconds(std::llround(options.seconds * 1000))
                          : SteadyClock::time_point::max();
  bool stalled = false;
  std::string error;
  const PipelineEnd end = pipeline.wait(
      deadline,
      [&] {
        askKeyFrameIfWanted(feed, login, keyFrameSent, options.channel, out);
        if (SteadyClock::now() - feed.lastActivity() > kStallTimeout) stalled = true;
        return stalled || interrupted();
      },
      error);
  feed.close(false);
  const bool finished =
      end != PipelineEnd::error && pipeline.finish(std::chrono::seconds(5), error);
  const std::uint64_t units = feed.units();
  out.doc()["output"] = options.output;
  out.doc()["units"] = units;
  if (!finished) {
    // Once its threads have stopped (a segment may be begun after the error), what the
    // pipeline left is made playable and named.
    pipeline.stop();
    const std::vector<std::string> written =
        options.segment > 0 ? naming.files() : std::vector<std::string>{options.output};
    const KeptFiles kept = keepPlayable(written, out);
    if (options.segment > 0) out.doc()["files"] = kept.files.size();
    // Segments: none may have begun yet.
    const std::string last = written.empty() ? output.parent_path().string() : written.back();
    const std::string reason = pipeline.diskFull() ? "disk full" : error;
    std::string text = pipeline.diskFull()
                           ? "disk full writing " + last
                           : "recording not finished: " + error + " (writing " + last + ")";
    if (kept.lastKept)
      text += "; it keeps " + formatBytes(kept.lastBytes) + " up to its last whole frame and plays";
    else if (kept.lastRemoved)
      text += "; nothing playable was written to it, it is removed";
    if (options.segment > 0)
      text += "; " + std::to_string(kept.files.size()) + " file" +
              (kept.files.size() == 1 ? "" : "s") + " recorded in " + output.parent_path().string();
    throw Failure(kExitLocalFile, text,
                  Json{{"path", last},
                       {"reason", reason},
                       {"kept", kept.lastKept},
                       {"bytes", kept.lastBytes},
                       {"files", kept.files}});
  }
  const std::size_t files = naming.files().size();
  if (options.segment > 0) out.doc()["files"] = files;
  if (units == 0) throw nothingArrived("Qorv_StartRealPlay", "no frame arrived; nothing recorded");
  out.line(
      "recorded " + std::to_string(units) + " frames from channel " +
      std::to_string(options.channel) +
      (options.segment > 0 ? " in " + std::to_string(files) + " files" : " to " + options.output));
  if (stalled) throw nothingArrived("Qorv_StartRealPlay", "the device stopped delivering");
}

void runSnapshot(const CaptureOptions& options, const Cli& cli, Output& out) {
  checkConnection(options.connection);
  checkOutputFile(options.output, options.force ? ExistingFile::overwrite : ExistingFile::refuse,
                  "--force to overwrite");
  Session session(options.plugin, cli.global().adapterId);
  std::optional<ChannelLayout> layout;
  const Long login = loginFor(session, options, layout);
  // jpegenc ends the stream after its first picture: the key frame the view starts at.
  LocalPipeline pipeline(std::string("appsrc name=video is-live=true format=time caps=\"") +
                         gateway::kVideoCaps +
                         "\" ! h264parse ! avdec_h264 ! videoconvert ! jpegenc snapshot=true ! "
                         "filesink name=out");
  {
    GstElement* sink = pipeline.element("out");
    g_object_set(sink, "location", options.output.c_str(), nullptr);
    gst_object_unref(sink);
  }
  pipeline.play();
  LiveFeed& feed = openFeed(session, login, options, pipeline.sink());
  const std::optional<int> keyFrameSent =
      liveKeyFrameChannel(session, layout, options.channel, out);
  std::string error;
  const PipelineEnd end = pipeline.wait(
      SteadyClock::now() + std::chrono::milliseconds(std::llround(options.seconds * 1000)),
      [&] {
        askKeyFrameIfWanted(feed, login, keyFrameSent, options.channel, out);
        return interrupted();
      },
      error);
  feed.close(false);
  if (end != PipelineEnd::endOfStream) {
    // Half a picture is no picture.
    std::error_code ec;
    fs::remove(options.output, ec);
    if (end == PipelineEnd::error)
      throw Failure(
          kExitLocalFile,
          pipeline.diskFull()
              ? "disk full writing " + options.output + "; the partial picture is removed"
              : "snapshot: " + error,
          Json{{"path", options.output}, {"reason", pipeline.diskFull() ? "disk full" : error}});
    if (end == PipelineEnd::stopped) return;  // the command line reports the interrupt
    throw nothingArrived("Qorv_StartRealPlay",
                         "no key frame within " + formatNumber(options.seconds) + " s");
  }
  out.doc()["output"] = options.output;
  out.line("snapshot of channel " + std::to_string(options.channel) + " written to " +
           options.output);
}

}  // namespace

void registerCaptureCommands(Cli& cli) {
  auto record = std::make_shared<CaptureOptions>();
  CLI::App* recordCommand =
      cli.add(cli.app(), "record",
              "record a channel's live video and audio: FILE.mkv keeps the A-law audio, FILE.mp4 "
              "converts it to AAC; stays playable if the tool is killed",
              [&cli, record](Output& out) { runRecord(*record, cli, out); });
  addCaptureOptions(cli, *recordCommand, *record);
  recordCommand->add_option("-o,--output", record->output, "FILE.mkv or FILE.mp4")
      ->required()
      ->transform(userPath());
  recordCommand->add_option("-s,--seconds", record->seconds, "how long (default: until Ctrl+C)")
      ->check(CLI::Range(0.0, 31.0 * 86400));
  recordCommand
      ->add_option("--segment", record->segment,
                   "a new file every this many seconds (at the next key frame), named "
                   "FILE-ch<channel>-<YYYYmmdd-HHMMSS>.mkv after its start")
      ->check(CLI::Range(1.0, 86400.0));

  auto snapshot = std::make_shared<CaptureOptions>();
  snapshot->seconds = 10;
  CLI::App* snapshotCommand =
      cli.add(cli.app(), "snapshot", "the next key frame of a channel as a JPEG",
              [&cli, snapshot](Output& out) { runSnapshot(*snapshot, cli, out); });
  addCaptureOptions(cli, *snapshotCommand, *snapshot);
  snapshotCommand->add_option("-o,--output", snapshot->output, "FILE.jpg")
      ->required()
      ->transform(userPath());
  snapshotCommand
      ->add_option("--timeout", snapshot->seconds, "how long to wait for a key frame (s)")
      ->check(CLI::Range(0.5, 600.0))
      ->capture_default_str();
}

}  // namespace qorv::host::cli
