// qorv-bench-calmoth-avi-download: a long recording (10 minutes of 1280x720 25 fps H.264
// with G.711 A-law 8 kHz) converted to AVI by Calmoth, in MB/s of input, next to ffmpeg
// remuxing the same frames from a NUT file into AVI (H.264 copied, audio to 16-bit PCM),
// measured in the same run:
//  - conversion alone: the device's framed stream fed in-process, in the blocks a device
//    sends, to a download's stream context (parser, AVI converter, progress);
//  - end to end: libcalmoth.so loaded like a host, a download from a simulated device
//    over loopback, until the final progress and Qorv_StopDownLoad (which closes the file).
// Every AVI file is counted with ffprobe, so a fast path that drops frames cannot win.
// ffmpeg's own start-up (the program loading, probing its input) is no part of the work
// compared: each baseline run is paired with one over the first second of the same file,
// and that run's time is taken off (the rate printed without it, and with it).
#include <cstdio>
#include <string>
#include <vector>

#include "bench/samples.h"
#include "download_bench.h"
#include "qorv_media/stream_head.h"
#include "stream_context.h"

namespace {

using namespace qorv::bench;

constexpr double kConversionTarget = 1.5;
constexpr double kEndToEndTarget = 1.5;
constexpr std::int32_t kHandle = 1;

// Block sizes as a simulated device cuts a recording: the stream head alone, then blocks
// of 2 to 16 KiB that ignore frame boundaries.
std::vector<std::pair<std::size_t, std::size_t>> deviceBlocks(std::size_t total) {
  std::vector<std::pair<std::size_t, std::size_t>> blocks;
  std::uint32_t rng = 0x9E3779B9u ^ 2654435761u;
  blocks.emplace_back(0, qorv::media::kStreamHeadSize);
  for (std::size_t at = qorv::media::kStreamHeadSize; at < total;) {
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    const std::size_t n = std::min<std::size_t>(2048 + rng % (16384 - 2048 + 1), total - at);
    blocks.emplace_back(at, n);
    at += n;
  }
  return blocks;
}

struct LastProgress {
  int position = 0;
  static void QORV_CALLBACK onProgress(qorv::Long, int, int position, qorv::UserValue user) {
    reinterpret_cast<LastProgress*>(user)->position = position;
  }
};

// One conversion of the whole recording through a download's stream context; seconds.
double convertInProcess(const FramedRecording& recording,
                        const std::vector<std::pair<std::size_t, std::size_t>>& blocks,
                        const fs::path& target) {
  LastProgress progress;
  const Clock::time_point start = Clock::now();
  {
    calmoth::StreamContext context(kHandle, nullptr, &LastProgress::onProgress,
                                   reinterpret_cast<qorv::UserValue>(&progress));
    context.setExpectedBytes(static_cast<std::uint32_t>(recording.stream.size()));
    context.StartConversion(target.c_str());
    for (const auto& [at, n] : blocks)
      context.OnData(kHandle, recording.stream.data() + at, static_cast<std::uint32_t>(n));
    context.StopConversion();
  }
  const double seconds = secondsSince(start);
  if (static_cast<std::uint64_t>(progress.position) < recording.contentBytes) {
    std::fprintf(stderr, "conversion alone: the last progress was %d of %llu bytes\n",
                 progress.position, static_cast<unsigned long long>(recording.contentBytes));
    return -1;
  }
  return seconds;
}

// ffprobe's counts against what the recording holds, for every run's file (the fastest
// run must not be one that lost frames); the first run's line is printed, and any
// mismatch.
bool checkFile(const char* what, const fs::path& file, const FramedRecording& recording,
               bool print) {
  const ProbeResult p = probe(file);
  const long expected = static_cast<long>(recording.ticks);
  const bool ok = p.videoCodec == "h264" && p.audioCodec == "pcm_s16le" && p.width == kWidth &&
                  p.height == kHeight && p.videoPackets == expected && p.audioPackets == expected;
  if (print || !ok)
    std::printf("  ffprobe %-17s %s %dx%d %ld frames, %s %ld blocks (expected %ld of each)%s\n",
                what, p.videoCodec.c_str(), p.width, p.height, p.videoPackets, p.audioCodec.c_str(),
                p.audioPackets, expected, ok ? "" : "  MISMATCH");
  if (!ok) std::fprintf(stderr, "%s: ffprobe said:\n%s\n", what, p.raw.c_str());
  return ok;
}

// MB/s of input of every run; the ratio of the medians against the baseline's.
void printRow(const char* path, double inputMb, const Samples& mbps, double baselineMbps,
              double target) {
  const double ratio = mbps.median() / baselineMbps;
  std::printf("%-34s %10.2f %26s %8.2fx", path, inputMb, mbps.text("%.1f").c_str(), ratio);
  if (target > 0) std::printf("   >= %.1fx  %s", target, verdict(ratio, target));
  std::printf("\n");
}

int fail(const std::string& error) {
  std::fprintf(stderr, "qorv-bench-calmoth-avi-download: %s\n", error.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const auto settings = setUp(argc, argv, error);
  if (!settings) return fail(error);
  ScratchGuard scratch(settings->scratchDir);
  if (!haveTool("ffmpeg") || !haveTool("ffprobe")) {
    std::printf(
        "skipped: ffmpeg and ffprobe are needed (the recording, the baseline, the checks)\n");
    return kSkipped;
  }
  const auto video = ensureVideo(*settings, error);
  if (!video) return fail(error);
  const auto recording = frameRecording(*video, settings->recordingSeconds, error);
  if (!recording) return fail(error);
  const auto container = ensureContainer(*settings, *video, *recording, error);
  if (!container) return fail(error);

  const double inputMb = megabytes(recording->stream.size());
  const double containerMb = megabytes(fs::file_size(*container));
  std::printf("Calmoth download to AVI: %d s of %ux%u %d fps H.264 (%.2f MB) + G.711 A-law 8 kHz "
              "(%.2f MB)%s\n",
              settings->recordingSeconds, kWidth, kHeight, kFrameRate,
              megabytes(recording->videoBytes), megabytes(recording->audioBytes),
              settings->quick ? ", quick run" : "");
  const int rounds = std::max(settings->repeats, settings->quick ? 1 : 5);
  std::printf(
      "input: the device's framed stream %.2f MB (Calmoth), the same frames in NUT %.2f MB "
      "(ffmpeg); %d runs of each path interleaved, MB/s of input as median (min-max); no fsync "
      "on either side; outputs in %s\n",
      inputMb, containerMb, rounds, settings->scratchDir.c_str());
  std::printf("goal: conversion alone >= %.1fx and end to end >= %.1fx of ffmpeg's MB/s (ratio of "
              "the medians)\n",
              kConversionTarget, kEndToEndTarget);
  bool valid = true;
  std::error_code ignored;

  const auto blocks = deviceBlocks(recording->stream.size());
  const fs::path ffmpegOut = settings->scratchDir / "ffmpeg.avi";
  const auto remuxOf = [](const fs::path& in, const fs::path& out) {
    return "ffmpeg -hide_banner -loglevel error -y -i " + quoted(in) +
           " -c:v copy -c:a pcm_s16le " + quoted(out) + " 2>&1";
  };
  const std::string remux = remuxOf(*container, ffmpegOut);
  // ffmpeg's start-up: the same remux of the recording's first second.
  const fs::path firstSecond = settings->scratchDir / "first-second.nut";
  {
    std::string output;
    if (shell("ffmpeg -hide_banner -loglevel error -y -i " + quoted(*container) + " -t 1 -c copy " +
                  quoted(firstSecond) + " 2>&1",
              &output) != 0)
      return fail("cannot cut the recording's first second: " + output);
  }
  const std::string startUp = remuxOf(firstSecond, settings->scratchDir / "first-second.avi");
  Samples startUpSeconds;
  int startUpKept = 0;  // runs whose start-up could not be taken off
  // The baseline: ffmpeg reading the container and writing AVI; MB/s without its start-up
  // (`withStartUp` gets it with), 0 on failure.
  const auto ffmpegRun = [&](bool print, Samples& withStartUp) {
    fs::remove(ffmpegOut, ignored);
    std::string output;
    Clock::time_point start = Clock::now();
    if (shell(startUp, &output) != 0) {
      std::fprintf(stderr, "ffmpeg failed: %s\n", output.c_str());
      return 0.0;
    }
    const double startUpTime = secondsSince(start);
    start = Clock::now();
    if (shell(remux, &output) != 0) {
      std::fprintf(stderr, "ffmpeg failed: %s\n", output.c_str());
      return 0.0;
    }
    const double whole = secondsSince(start);
    // A run too short to tell its start-up apart (a quick run of a few seconds of
    // recording) keeps it.
    const bool separable = whole > 2 * startUpTime;
    if (!separable) ++startUpKept;
    startUpSeconds.add(startUpTime);
    withStartUp.add(containerMb / whole);
    valid = checkFile("ffmpeg", ffmpegOut, *recording, print) && valid;
    fs::remove(ffmpegOut, ignored);
    return containerMb / (separable ? whole - startUpTime : whole);
  };

  // Conversion alone, interleaved with ffmpeg, before the plug-in is loaded.
  const fs::path inProcessOut = settings->scratchDir / "conversion.avi";
  Samples ffmpegA, ffmpegAWith, conversion;
  for (int round = 0; round < rounds; ++round) {
    const double base = ffmpegRun(round == 0, ffmpegAWith);
    if (base <= 0) return fail("the ffmpeg baseline failed");
    ffmpegA.add(base);
    fs::remove(inProcessOut, ignored);
    const double t = convertInProcess(*recording, blocks, inProcessOut);
    if (t < 0) return fail("the in-process conversion failed");
    conversion.add(inputMb / t);
    valid = checkFile("conversion alone", inProcessOut, *recording, round == 0) && valid;
    fs::remove(inProcessOut, ignored);
  }

  // End to end through the plug-in and the simulator, interleaved with ffmpeg.
  const auto site = startSite(kCalmothDevice, *video, settings->recordingSeconds, error);
  if (!site) return fail("simulator: " + error);
  auto session = PluginSession::open("libcalmoth.so", 3, kCalmothDevice, site->port("dev"), error);
  if (!session) return fail(error);
  const auto file = session->findRecording(error);
  if (!file) return fail(error);
  if (std::uint64_t(file->fileSize) * 1024 != recording->stream.size())
    return fail("the device's file is not the recording fed in-process");
  const fs::path endToEndOut = settings->scratchDir / "end-to-end.avi";
  Samples ffmpegB, ffmpegBWith, endToEnd;
  double closedSeconds = 0;
  for (int round = 0; round < rounds; ++round) {
    const double base = ffmpegRun(false, ffmpegBWith);
    if (base <= 0) return fail("the ffmpeg baseline failed");
    ffmpegB.add(base);
    fs::remove(endToEndOut, ignored);
    const auto d = timedDownload(*session, *file, endToEndOut,
                                 DownloadWatch::Completion::PositionReachesContent,
                                 static_cast<std::uint32_t>(recording->contentBytes), error);
    if (!d) return fail("the download through the plug-in failed: " + error);
    endToEnd.add(inputMb / d->toClosed);
    closedSeconds = d->toClosed - d->toCompletion;
    valid = checkFile("end to end", endToEndOut, *recording, round == 0) && valid;
    fs::remove(endToEndOut, ignored);
  }
  std::printf("  end to end: Qorv_StopDownLoad (closing the file) took %.3f s of the last run\n",
              closedSeconds);

  std::printf("  ffmpeg's start-up (the first second remuxed), taken off its runs: %s s\n",
              startUpSeconds.text("%.3f").c_str());
  if (startUpKept > 0)
    std::printf("  (kept in %d runs no longer than twice their start-up)\n", startUpKept);
  std::printf("%-34s %10s %26s %9s\n", "path", "input MB", "MB/s", "vs ffmpeg");
  printRow("ffmpeg, with conversion", containerMb, ffmpegA, ffmpegA.median(), 0);
  printRow("  (with its start-up)", containerMb, ffmpegAWith, ffmpegA.median(), 0);
  printRow("conversion alone", inputMb, conversion, ffmpegA.median(), kConversionTarget);
  printRow("ffmpeg, with end to end", containerMb, ffmpegB, ffmpegB.median(), 0);
  printRow("  (with its start-up)", containerMb, ffmpegBWith, ffmpegB.median(), 0);
  printRow("end to end", inputMb, endToEnd, ffmpegB.median(), kEndToEndTarget);
  if (!valid) {
    std::printf("INVALID: an AVI file does not hold every frame (see above)\n");
    return 1;
  }
  return 0;
}
