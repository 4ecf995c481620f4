// qorv-bench-calmoth-avi-download: a long recording (10 minutes of 1280x720 25 fps H.264
// with G.711 A-law 8 kHz) converted to AVI by Calmoth, in MB/s of input, next to ffmpeg
// remuxing the same frames from a NUT file into AVI (H.264 copied, audio to 16-bit PCM),
// measured in the same run:
//  - conversion alone: the device's framed stream fed in-process, in the blocks a device
//    sends, to a download's stream context (parser, AVI converter, progress);
//  - end to end: libcalmoth.so loaded like a host, a download from a simulated device
//    over loopback, until the final progress and Qorv_StopDownLoad (which closes the file).
// Every AVI file is counted with ffprobe, so a fast path that drops frames cannot win.
#include <cstdio>
#include <string>
#include <vector>

#include "devsim/wire/stream_head.h"
#include "download_bench.h"
#include "stream_context.h"

namespace {

using namespace qorv::bench;

constexpr double kConversionTarget = 1.5;
constexpr double kEndToEndTarget = 1.0;
constexpr std::int32_t kHandle = 1;

// Block sizes as a simulated device cuts a recording: the stream head alone, then blocks
// of 2 to 16 KiB that ignore frame boundaries.
std::vector<std::pair<std::size_t, std::size_t>> deviceBlocks(std::size_t total) {
  std::vector<std::pair<std::size_t, std::size_t>> blocks;
  std::uint32_t rng = 0x9E3779B9u ^ 2654435761u;
  blocks.emplace_back(0, qorv::wire::kStreamHeadSize);
  for (std::size_t at = qorv::wire::kStreamHeadSize; at < total;) {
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
                what, p.videoCodec.c_str(), p.width, p.height, p.videoPackets,
                p.audioCodec.c_str(), p.audioPackets, expected, ok ? "" : "  MISMATCH");
  if (!ok) std::fprintf(stderr, "%s: ffprobe said:\n%s\n", what, p.raw.c_str());
  return ok;
}

void printRow(const char* path, double inputMb, double seconds, double baselineMbps,
              double target) {
  const double mbps = inputMb / seconds;
  std::printf("%-22s %10.2f %9.3f %9.1f %8.2fx", path, inputMb, seconds, mbps, mbps / baselineMbps);
  if (target > 0) std::printf("   >= %.1fx  %s", target, verdict(mbps / baselineMbps, target));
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
    std::printf("skipped: ffmpeg and ffprobe are needed (the recording, the baseline, the checks)\n");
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
              settings->recordingSeconds, kWidth, kHeight, kFrameRate, megabytes(recording->videoBytes),
              megabytes(recording->audioBytes), settings->quick ? ", quick run" : "");
  std::printf("input: the device's framed stream %.2f MB (Calmoth), the same frames in NUT %.2f MB "
              "(ffmpeg); fastest of %d runs each; no fsync on either side; outputs in %s\n",
              inputMb, containerMb, settings->repeats, settings->scratchDir.c_str());
  bool valid = true;

  // The baseline: ffmpeg reading the container and writing AVI.
  const fs::path ffmpegOut = settings->scratchDir / "ffmpeg.avi";
  const std::string remux = "ffmpeg -hide_banner -loglevel error -y -i " + quoted(*container) +
                            " -c:v copy -c:a pcm_s16le " + quoted(ffmpegOut) + " 2>&1";
  bool printed = false;
  const double ffmpegSeconds = fastest(settings->repeats, [&] {
    std::error_code ignored;
    fs::remove(ffmpegOut, ignored);
    const Clock::time_point start = Clock::now();
    std::string output;
    if (shell(remux, &output) != 0) {
      std::fprintf(stderr, "ffmpeg failed: %s\n", output.c_str());
      return -1.0;
    }
    const double t = secondsSince(start);
    valid = checkFile("ffmpeg", ffmpegOut, *recording, !printed) && valid;
    printed = true;
    return t;
  });
  if (ffmpegSeconds < 0) return fail("the ffmpeg baseline failed");
  std::error_code ignored;
  fs::remove(ffmpegOut, ignored);

  // Conversion alone.
  const auto blocks = deviceBlocks(recording->stream.size());
  const fs::path inProcessOut = settings->scratchDir / "conversion.avi";
  printed = false;
  const double conversionSeconds = fastest(settings->repeats, [&] {
    fs::remove(inProcessOut, ignored);
    const double t = convertInProcess(*recording, blocks, inProcessOut);
    if (t >= 0) valid = checkFile("conversion alone", inProcessOut, *recording, !printed) && valid;
    printed = true;
    return t;
  });
  if (conversionSeconds < 0) return fail("the in-process conversion failed");
  fs::remove(inProcessOut, ignored);

  // End to end through the plug-in and the simulator.
  const auto site = startSite(kCalmothDevice, *video, settings->recordingSeconds, error);
  if (!site) return fail("simulator: " + error);
  double endToEndSeconds = -1;
  {
    auto session = PluginSession::open("libcalmoth.so", 3, kCalmothDevice, site->port("dev"), error);
    if (!session) return fail(error);
    const auto file = session->findRecording(error);
    if (!file) return fail(error);
    if (std::uint64_t(file->fileSize) * 1024 != recording->stream.size())
      return fail("the device's file is not the recording fed in-process");
    const fs::path endToEndOut = settings->scratchDir / "end-to-end.avi";
    printed = false;
    double closedSeconds = 0;
    endToEndSeconds = fastest(settings->repeats, [&] {
      fs::remove(endToEndOut, ignored);
      const auto t = timedDownload(*session, *file, endToEndOut,
                                   DownloadWatch::Completion::PositionReachesContent,
                                   static_cast<std::uint32_t>(recording->contentBytes), error);
      if (!t) {
        std::fprintf(stderr, "end to end: %s\n", error.c_str());
        return -1.0;
      }
      valid = checkFile("end to end", endToEndOut, *recording, !printed) && valid;
      printed = true;
      closedSeconds = t->toClosed - t->toCompletion;
      return t->toClosed;
    });
    if (endToEndSeconds < 0) return fail("the download through the plug-in failed");
    std::printf("  end to end: Qorv_StopDownLoad (closing the file) took %.3f s of the last run\n",
                closedSeconds);
    fs::remove(endToEndOut, ignored);
  }

  const double ffmpegMbps = containerMb / ffmpegSeconds;
  std::printf("%-22s %10s %9s %9s %9s\n", "path", "input MB", "seconds", "MB/s", "vs ffmpeg");
  printRow("ffmpeg remux (base)", containerMb, ffmpegSeconds, ffmpegMbps, 0);
  printRow("conversion alone", inputMb, conversionSeconds, ffmpegMbps, kConversionTarget);
  printRow("end to end", inputMb, endToEndSeconds, ffmpegMbps, kEndToEndTarget);
  if (!valid) {
    std::printf("INVALID: an AVI file does not hold every frame (see above)\n");
    return 1;
  }
  return 0;
}
