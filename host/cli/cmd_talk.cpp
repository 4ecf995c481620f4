// talk: send a tone to the device and count what comes back.
#include <memory>

#include "cli_app.h"
#include "commands.h"
#include "failure.h"
#include "operations.h"
#include "options.h"

namespace qorv::host::cli {

namespace {

struct TalkOptions {
  std::string plugin;
  ConnectionOptions connection;
  TalkRequest request;
};

// Logs in, runs the talk and reports the result both as text lines and as document fields. If
// runTalk throws, only the plug-in path has been recorded, as the other fields are set after it
// returns.
void runTalkCommand(const TalkOptions& options, const Cli& cli, Output& out) {
  checkConnection(options.connection);
  Session session(options.plugin, cli.global().adapterId);
  const Long login = session.login(options.connection);
  ProgressBar progress(out, "talk");
  out.doc()["plugin"] = session.path();
  const TalkResult r = runTalk(session, login, options.request, &progress);
  out.line("talk " + std::to_string(r.handle) + ": sent " + std::to_string(r.sentBlocks) +
           " blocks (" + formatBytes(r.sentBytes) + ") of a " +
           formatNumber(options.request.frequency) + " Hz tone, " +
           std::to_string(r.refusedBlocks) + " refused");
  out.line("received " + std::to_string(r.receivedBlocks) + " blocks (" +
           formatBytes(r.receivedBytes) + ", " + std::to_string(r.receivedFrames) +
           " media frames) in " + formatFixed(r.seconds, 2) + " s");
  out.doc()["handle"] = r.handle;
  // The format as requested on the command line, not runTalk's copy.
  out.doc()["format"] = {{"encoding", options.request.format.encoding},
                         {"bits_per_sample", options.request.format.bitsPerSample},
                         {"sample_rate", options.request.format.sampleRate}};
  out.doc()["sent_blocks"] = r.sentBlocks;
  out.doc()["sent_bytes"] = r.sentBytes;
  out.doc()["refused_blocks"] = r.refusedBlocks;
  out.doc()["received_blocks"] = r.receivedBlocks;
  out.doc()["received_bytes"] = r.receivedBytes;
  out.doc()["received_frames"] = r.receivedFrames;
  out.doc()["seconds"] = r.seconds;
}

}  // namespace

void registerTalkCommand(Cli& cli) {
  auto options = std::make_shared<TalkOptions>();
  CLI::App* command = cli.add(cli.app(), "talk", "send a tone to the device, count what comes back",
                              [&cli, options](Output& out) { runTalkCommand(*options, cli, out); });
  cli.addDeviceOptions(*command, options->plugin, options->connection);
  // A reference into the shared options, so what CLI11 parses lands in the same request the
  // callback later runs with.
  TalkRequest& r = options->request;
  command->add_option("-s,--seconds", r.seconds, "how long to talk")
      ->check(CLI::Range(0.1, 3600.0))
      ->capture_default_str();
  command->add_option("--frequency", r.frequency, "tone frequency in Hz")
      ->check(CLI::Range(20.0, 4000.0))
      ->capture_default_str();
  // The send loop advances by this amount, so it must stay above zero; the lower bound of 5
  // ensures that here.
  command->add_option("--block", r.blockMilliseconds, "milliseconds of audio per block")
      ->check(CLI::Range(5, 1000))
      ->capture_default_str();
  command->add_option("--encoding", r.format.encoding, "TalkFormat audio encoding")
      ->capture_default_str();
  command->add_option("--bits", r.format.bitsPerSample, "TalkFormat bits per sample")
      ->capture_default_str();
  command->add_option("--rate", r.format.sampleRate, "TalkFormat sample rate (Hz)")
      ->check(CLI::Range(1000, 192000))
      ->capture_default_str();
}

}  // namespace qorv::host::cli
