// live: capture a live stream and count what arrives; keyframe: ask for a key frame.
#include <cmath>
#include <memory>

#include "cli_app.h"
#include "codes.h"
#include "commands.h"
#include "failure.h"
#include "operations.h"
#include "options.h"
#include "output_files.h"
#include "stdout_streams.h"

namespace qorv::host::cli {

namespace {

// Captures a live view with its figures, and asks a channel for a key frame. Both commands check
// their options, open a session, log in and then use the device's reported channel count to check
// or map the channel. The live command either hands the whole job to the stdout streams or
// captures through captureLive, to a file or just for the figures. The key frame command sends one
// request and ends, or runs the same capture to time the key frame that follows.
struct LiveOptions {
  std::string plugin;
  ConnectionOptions connection;
  int channel = 0;
  std::string stream = "main";
  double seconds = 5;
  std::string output;
  // Read only when the stream goes to stdout; a capture to a file does not pass it on.
  std::string format = "mkv";
  bool force = false;
  // Zero means no running figures. The option's range starts at 0.1, so zero can only be the
  // default.
  double statsEvery = 0;
};

void runLiveToStdout(const StdoutStreams& streams, const LiveOptions& options, const Cli& cli,
                     Output& out) {
  // Stdout carries the media bytes here, so a JSON document on it would break the stream for the
  // player.
  if (cli.global().json) throw usageError("-o - writes the stream to stdout: no --json with it");
  LiveRequest request;
  request.channel = options.channel;
  request.streamType = resolveStreamType(options.stream);
  request.seconds = options.seconds;
  Session session(options.plugin, cli.global().adapterId);
  LoginDeviceInfo info{};
  const Long login = session.login(options.connection, &info);
  // Needs the login's answer: the channel count is not known before.
  checkChannel(info, request.channel);
  // The layout from the options is combined with the device's channel count. It travels with the
  // request because the key frame request may need another channel number than the live view.
  request.channelLayout = withDeviceChannels(options.connection.channelLayout, info.channelCount);
  streams.live(session, login, request, options.format, out);
}

void runLive(const LiveOptions& options, const Cli& cli, Output& out) {
  checkConnection(options.connection);
  // Taken before the output check below, since "-" is not a file here. The connection has already
  // been checked for both routes.
  if (options.output == kStdoutPath && cli.stdoutStreams())
    return runLiveToStdout(*cli.stdoutStreams(), options, cli, out);
  // Checked before the session and the login, so an existing file without --force is refused
  // without contacting the device.
  if (!options.output.empty())
    checkOutputFile(options.output, options.force ? ExistingFile::overwrite : ExistingFile::refuse,
                    "--force to overwrite");
  LiveRequest request;
  request.channel = options.channel;
  request.streamType = resolveStreamType(options.stream);
  request.seconds = options.seconds;
  request.output = options.output;
  request.statsEverySeconds = options.statsEvery;
  // Runs during the capture and holds `out` by reference. The "event" key tells these records from
  // the final document. The text joins the first two summary lines, so streamLines must return at
  // least two.
  request.onStats = [&out](const StreamSummary& summary) {
    Json record = streamJson(summary);
    record["event"] = "stats";
    out.stream(record, formatFixed(summary.seconds, 1) + " s: " + streamLines(summary)[0] + "; " +
                           streamLines(summary)[1]);
  };
  Session session(options.plugin, cli.global().adapterId);
  LoginDeviceInfo info{};
  const Long login = session.login(options.connection, &info);
  checkChannel(info, request.channel);
  ProgressBar progress(out, "live");
  // The figures printed as they come are the progress.
  const LiveResult result =
      captureLive(session, login, request, options.statsEvery > 0 ? nullptr : &progress);
  out.line("live view " + std::to_string(result.handle) + ": channel " +
           std::to_string(request.channel) + ", " + streamTypeName(request.streamType) + " stream");
  for (const auto& line : streamLines(result.stream)) out.line(line);
  if (!request.output.empty()) out.line("stream written to " + shownPath(request.output));
  out.doc()["plugin"] = session.path();
  out.doc()["handle"] = result.handle;
  out.doc()["channel"] = request.channel;
  out.doc()["stream_type"] = request.streamType;
  out.doc()["stream"] = streamJson(result.stream);
  if (!request.output.empty()) out.doc()["output"] = request.output;
  // Checked last, so a refused stop still leaves the figures and the output path reported before
  // the command fails.
  if (!result.stopAccepted) throw callFailed("Qorv_StopRealPlay", "returned 0");
}

struct KeyFrameOptions {
  std::string plugin;
  ConnectionOptions connection;
  int channel = 0;
  std::string stream = "main";
  // Zero or less means send the request and do not open a live view.
  double watchSeconds = 0;
  // -1 means not given. The option accepts no negative number, so a user's value, 0 included,
  // cannot be mistaken for it.
  int deviceChannel = -1;
};

void runKeyFrame(const KeyFrameOptions& options, const Cli& cli, Output& out) {
  checkConnection(options.connection);
  const int streamType = resolveStreamType(options.stream);
  Session session(options.plugin, cli.global().adapterId);
  LoginDeviceInfo info{};
  const Long login = session.login(options.connection, &info);
  out.doc()["plugin"] = session.path();
  out.doc()["channel"] = options.channel;
  // The mapping below works on the layout after the device's channel count has been taken into
  // account.
  const auto layout = withDeviceChannels(options.connection.channelLayout, info.channelCount);
  // With a channel layout the refusal below names it too.
  if (options.deviceChannel < 0 && !layout) checkChannel(info, options.channel);
  // A number given with --device-channel is sent untouched. Otherwise the plug-in family and the
  // layout decide, and an empty result means the channel has no counterpart to send.
  const std::optional<int> mapped =
      options.deviceChannel >= 0 ? options.deviceChannel
                                 : keyFrameChannel(session.family(), layout, options.channel);
  if (!mapped) throw noSuchChannel(options.channel, layout);
  const int sent = *mapped;
  // Empty when both numbers agree. If channel 0 is sent as 1, the text gains " (sent as channel
  // 1)".
  const std::string sentNote =
      sent == options.channel ? "" : " (sent as channel " + std::to_string(sent) + ")";
  out.doc()["sent_channel"] = sent;
  out.doc()["stream_type"] = streamType;
  if (options.watchSeconds <= 0) {
    // Without a live view only the request itself is reported; nothing here tells whether a key
    // frame came.
    requestKeyFrame(session, login, sent, streamType);
    out.line("key frame requested: channel " + std::to_string(options.channel) + sentNote + ", " +
             streamTypeName(streamType) + " stream");
    out.doc()["requested"] = true;
    return;
  }
  // Watch the stream: request once data flows, then time the next key frame.
  LiveRequest request;
  // The view opens on the channel the user named, while the key frame request below uses the
  // mapped number. The two can differ, so they must not be swapped.
  request.channel = options.channel;
  request.streamType = streamType;
  request.seconds = options.watchSeconds;
  request.keyFrameAfterMilliseconds = 300;
  // Ends the capture at the key frame, so the watch time is an upper limit and not a fixed wait.
  request.stopAtKeyFrame = true;
  request.keyFrameChannel = sent;
  ProgressBar progress(out, "key frame");
  const LiveResult result = captureLive(session, login, request, &progress);
  out.doc()["requested"] = true;
  out.doc()["stream"] = streamJson(result.stream);
  // No measured latency means the wait ran out or was cut short. The null goes into the document
  // before the throw, so the key is there in both outcomes.
  if (!result.keyFrameLatencyMilliseconds) {
    out.doc()["latency_ms"] = nullptr;
    throw nothingArrived("Qorv_MakeKeyFrame",
                         "no key frame within " + formatNumber(options.watchSeconds) + " s");
  }
  out.doc()["latency_ms"] = *result.keyFrameLatencyMilliseconds;
  out.line("key frame requested on channel " + std::to_string(options.channel) + sentNote + ", " +
           streamTypeName(streamType) + " stream: arrived after " +
           formatFixed(*result.keyFrameLatencyMilliseconds, 1) + " ms");
}

}  // namespace

void registerLiveCommands(Cli& cli) {
  // The callback shares ownership: parsing fills these fields, and the command reads them, after
  // this function has returned.
  auto live = std::make_shared<LiveOptions>();
  CLI::App* liveCommand =
      cli.add(cli.app(), "live", "capture a live stream: frames, bytes, bitrate",
              [&cli, live](Output& out) { runLive(*live, cli, out); });
  cli.addDeviceOptions(*liveCommand, live->plugin, live->connection);
  liveCommand->add_option("-c,--channel", live->channel, "channel (0-based)")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  liveCommand->add_option("--stream", live->stream, "main, main-alt, sub, sub2, sub3 or 0..4")
      ->capture_default_str();
  liveCommand->add_option("-s,--seconds", live->seconds, "capture time")
      ->check(CLI::Range(0.1, 86400.0))
      ->capture_default_str();
  addStreamOutputOptions(cli, *liveCommand, live->output, live->format);
  liveCommand->add_flag("--force", live->force, "overwrite the output file if it exists");
  liveCommand
      ->add_option("--stats-every", live->statsEvery,
                   "print the figures so far every this many seconds (with --json one "
                   "object a line)")
      ->check(CLI::Range(0.1, 86400.0));

  auto key = std::make_shared<KeyFrameOptions>();
  CLI::App* keyCommand = cli.add(cli.app(), "keyframe", "ask a channel for a key frame",
                                 [&cli, key](Output& out) { runKeyFrame(*key, cli, out); });
  cli.addDeviceOptions(*keyCommand, key->plugin, key->connection);
  keyCommand->add_option("-c,--channel", key->channel, "channel (0-based)")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  keyCommand->add_option("--stream", key->stream, "main or a sub stream")->capture_default_str();
  keyCommand
      ->add_option("--watch", key->watchSeconds,
                   "open the live view and time the key frame, waiting up to this long (s)")
      ->check(CLI::Range(0.0, 600.0));
  keyCommand
      ->add_option("--device-channel", key->deviceChannel,
                   "send this channel number as it is (default: Brivane by the device "
                   "file's channel layout, without one channel + 1; others channel)")
      ->check(CLI::NonNegativeNumber);
}

}  // namespace qorv::host::cli
