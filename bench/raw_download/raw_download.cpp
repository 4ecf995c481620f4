// qorv-bench-raw-download: a raw download of a long recording (10 minutes of 1280x720
// 25 fps H.264 with G.711 A-law, as the simulated devices frame it) through each plug-in
// from a simulated device over loopback, unpaced, against the same download from the same
// device read by a plain loopback reader that writes the payload to a file in the same
// folder in large buffered writes (plain_download.h). Runs of the two sides interleave
// (at least 5 each), twice: with no fsync on either side (neither plug-in syncs its
// file), and with one fsync of the closed file at the end, done the same way on both
// sides (syncFile) and counted in the time.
//  - Brivane: BRNetSDK writes the file; complete at the monitor's (100, -1).
//  - Calmoth: playback parsed into frames and written behind frame headers; complete at
//    the progress call of the last frame, then Qorv_StopDownLoad flushes and closes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/samples.h"
#include "download_bench.h"
#include "plain_download.h"

namespace {

using namespace qorv::bench;
using Completion = DownloadWatch::Completion;

// What a plug-in's raw file of the recording must hold, in bytes.
using ExpectedFile = std::optional<std::uint64_t> (*)(const Video&, int seconds, std::uint64_t got,
                                                      std::string& error);

struct PluginCase {
  const char* name;
  const char* library;
  int adapterId;
  DeviceFamily device;
  Completion completion;
  std::uint64_t fileSizeUnit;  // what RecordFileInfo::fileSize counts
  ExpectedFile expectedFile;
};
constexpr PluginCase kCases[] = {
    // The SDK stores the stream as the device sends it.
    {"brivane", "libbrivane.so", 4, kBrivaneDevice, Completion::MinusOneAtEnd, 1,
     [](const Video&, int, std::uint64_t got, std::string&) -> std::optional<std::uint64_t> {
       return got;
     }},
    // Frames behind the raw file's own headers.
    {"calmoth", "libcalmoth.so", 3, kCalmothDevice, Completion::PositionReachesContent, 1024,
     [](const Video& video, int seconds, std::uint64_t, std::string& error) {
       return rawFileBytes(video, seconds, error);
     }},
};

// The goal: the plug-in's download at least this share of the plain reader's speed.
constexpr double kGoal = 0.8;
// The plain reader's file buffer: as large as the SDK stand-ins' download buffer.
constexpr std::size_t kPlainBuffer = 1 << 20;

struct Case {
  const PluginCase* plugin;
  std::unique_ptr<qorv::devsim::Site> site;
  std::unique_ptr<PluginSession> session;
  qorv::RecordFileInfo file{};
  std::uint32_t content = 0;
  double downloadedMb = 0;  // what the device delivers
};

// One download through the plug-in; seconds to the closed (and, with `sync`, synced)
// file, or nothing with `error` set. The file must hold what its frames give it.
std::optional<double> pluginRun(const Settings& settings, const Video& video, Case& c, bool sync,
                                std::string& error) {
  const fs::path target = settings.scratchDir / (std::string(c.plugin->name) + ".raw");
  std::error_code ignored;
  fs::remove(target, ignored);
  const auto t = timedDownload(*c.session, c.file, target, c.plugin->completion, c.content, error);
  if (!t) return std::nullopt;
  double seconds = t->toClosed;
  if (sync) {
    const Clock::time_point start = Clock::now();
    if (!syncFile(target)) {
      error = "cannot sync the downloaded file";
      return std::nullopt;
    }
    seconds += secondsSince(start);
  }
  const std::uint64_t bytes = fs::file_size(target, ignored);
  fs::remove(target, ignored);
  const auto expected =
      c.plugin->expectedFile(video, settings.recordingSeconds,
                             std::uint64_t(c.file.fileSize) * c.plugin->fileSizeUnit, error);
  if (!expected) return std::nullopt;
  if (bytes != *expected) {
    error =
        "the raw file holds " + std::to_string(bytes) + " bytes, not " + std::to_string(*expected);
    return std::nullopt;
  }
  return seconds;
}

std::optional<double> plainRun(const Settings& settings, const Case& c, bool sync,
                               std::string& error) {
  const fs::path target = settings.scratchDir / "plain.raw";
  const auto op = c.plugin->device.family == std::string("brivane") ? qorv::wire::Op::downloadOpen
                                                                    : qorv::wire::Op::playByName;
  const auto d =
      plainDownload(c.site->port("dev"), c.plugin->device, op, target, sync, kPlainBuffer, error);
  std::error_code ignored;
  fs::remove(target, ignored);
  if (!d) return std::nullopt;
  return d->seconds;
}

bool prepare(const Settings& settings, const Video& video, const PluginCase& p, Case& c,
             std::string& error) {
  c.plugin = &p;
  const auto content = contentBytes(video, settings.recordingSeconds, error);
  if (!content) return false;
  c.content = static_cast<std::uint32_t>(*content);
  c.site = startSite(p.device, video, settings.recordingSeconds, error);
  if (!c.site) {
    error = "simulator: " + error;
    return false;
  }
  c.session = PluginSession::open(p.library, p.adapterId, p.device, c.site->port("dev"), error);
  if (!c.session) return false;
  const auto file = c.session->findRecording(error);
  if (!file) return false;
  c.file = *file;
  c.downloadedMb = megabytes(std::uint64_t(file->fileSize) * p.fileSizeUnit);
  return true;
}

int fail(const std::string& error) {
  std::fprintf(stderr, "qorv-bench-raw-download: %s\n", error.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const auto settings = setUp(argc, argv, error);
  if (!settings) return fail(error);
  ScratchGuard scratch(settings->scratchDir);
  if (!haveTool("ffmpeg")) {
    std::printf("skipped: ffmpeg (the recording's video) is needed\n");
    return kSkipped;
  }
  const auto video = ensureVideo(*settings, error);
  if (!video) return fail(error);
  const int rounds = std::max(settings->repeats, settings->quick ? 1 : 5);

  std::printf("raw download: %d s of %ux%u %d fps H.264 + G.711 A-law, unpaced, from a simulated "
              "device over loopback%s\n",
              settings->recordingSeconds, kWidth, kHeight, kFrameRate,
              settings->quick ? ", quick run" : "");
  std::printf(
      "baseline: the same download read by a plain loopback reader writing the payload to a "
      "file in %zu KiB writes, same folder (%s); %d runs of each side interleaved; MB/s of the "
      "device's download, median (min-max)\n",
      kPlainBuffer / 1024, settings->scratchDir.c_str(), rounds);
  std::printf("goal: plug-in >= %.2fx the plain reader (ratio of the medians), with and without "
              "the fsync\n",
              kGoal);
  std::printf("%-8s %-20s %9s %24s %24s %10s\n", "plug-in", "fsync", "got MB", "plug-in MB/s",
              "plain MB/s", "ratio");
  static const char* const kSyncText[2] = {"neither side", "both, once at end"};
  for (const PluginCase& p : kCases) {
    Case c;
    if (!prepare(*settings, *video, p, c, error)) return fail(std::string(p.name) + ": " + error);
    for (int sync = 0; sync < 2; ++sync) {
      Samples plugin, plain;
      for (int round = 0; round < rounds; ++round) {
        const auto a = pluginRun(*settings, *video, c, sync != 0, error);
        if (!a) return fail(std::string(p.name) + ": " + error);
        const auto b = plainRun(*settings, c, sync != 0, error);
        if (!b) return fail(std::string(p.name) + ": " + error);
        plugin.add(c.downloadedMb / *a);
        plain.add(c.downloadedMb / *b);
      }
      const double ratio = plugin.median() / plain.median();
      std::printf("%-8s %-20s %9.2f %24s %24s %9.2fx %s\n", p.name, kSyncText[sync], c.downloadedMb,
                  plugin.text("%.1f").c_str(), plain.text("%.1f").c_str(), ratio,
                  qorv::bench::verdict(ratio >= kGoal));
      std::fflush(stdout);
    }
  }
  return 0;
}
