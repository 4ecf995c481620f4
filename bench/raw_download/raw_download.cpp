// qorv-bench-raw-download: a raw download of a long recording (10 minutes of 1280x720
// 25 fps H.264 with G.711 A-law, as the simulated devices frame it) through each plug-in
// from a simulated device over loopback, unpaced, next to dd writing as many bytes as the
// plug-in's file holds into the same folder, measured in the same run. Twice: with no
// fsync on either side (neither plug-in syncs its file), and with one fsync at the end on
// both (the plug-in's file synced once the download is closed; dd conv=fsync).
//  - Brivane: BRNetSDK writes the file; complete at the monitor's (100, -1).
//  - Calmoth: playback parsed into frames and written behind frame headers; complete at
//    the progress call of the last frame, then Qorv_StopDownLoad flushes and closes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "download_bench.h"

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

bool syncFile(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// A file of `bytes` for dd to read, written and synced before anything is timed.
bool makeSource(const fs::path& file, std::uint64_t bytes) {
  FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return false;
  std::vector<unsigned char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 131 + 7);
  for (std::uint64_t left = bytes; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    if (std::fwrite(block.data(), 1, n, f) != n) {
      std::fclose(f);
      return false;
    }
    left -= n;
  }
  return std::fclose(f) == 0 && syncFile(file);
}

struct Figures {
  double downloadedMb = 0;  // what the device delivered
  std::uint64_t fileBytes = 0;
  double plugin[2] = {0, 0};  // seconds: no fsync, fsync at the end
};

std::optional<Figures> measurePlugin(const Settings& settings, const Video& video,
                                     const PluginCase& c, std::string& error) {
  const auto content = contentBytes(video, settings.recordingSeconds, error);
  if (!content) return std::nullopt;
  const auto site = startSite(c.device, video, settings.recordingSeconds, error);
  if (!site) {
    error = "simulator: " + error;
    return std::nullopt;
  }
  auto session = PluginSession::open(c.library, c.adapterId, c.device, site->port("dev"), error);
  if (!session) return std::nullopt;
  const auto file = session->findRecording(error);
  if (!file) return std::nullopt;

  Figures f;
  f.downloadedMb = megabytes(std::uint64_t(file->fileSize) * c.fileSizeUnit);
  const fs::path target = settings.scratchDir / (std::string(c.name) + ".raw");
  for (int sync = 0; sync < 2; ++sync) {
    f.plugin[sync] = fastest(settings.repeats, [&] {
      std::error_code ignored;
      fs::remove(target, ignored);
      const auto t = timedDownload(*session, *file, target, c.completion,
                                   static_cast<std::uint32_t>(*content), error);
      if (!t) return -1.0;
      double seconds = t->toClosed;
      if (sync) {
        const Clock::time_point start = Clock::now();
        if (!syncFile(target)) return -1.0;
        seconds += secondsSince(start);
      }
      f.fileBytes = fs::file_size(target, ignored);
      return seconds;
    });
    if (f.plugin[sync] < 0) {
      if (error.empty()) error = "cannot sync the downloaded file";
      return std::nullopt;
    }
  }
  std::error_code ignored;
  fs::remove(target, ignored);
  const auto expected = c.expectedFile(video, settings.recordingSeconds,
                                       std::uint64_t(file->fileSize) * c.fileSizeUnit, error);
  if (!expected) return std::nullopt;
  if (f.fileBytes != *expected) {
    error = "the raw file holds " + std::to_string(f.fileBytes) + " bytes, not " +
            std::to_string(*expected);
    return std::nullopt;
  }
  return f;
}

// dd writing `bytes` from `source` into the scratch folder; seconds, -1 on failure.
double timeDd(const Settings& settings, const fs::path& source, std::uint64_t bytes, bool sync) {
  const fs::path target = settings.scratchDir / "dd.out";
  std::error_code ignored;
  fs::remove(target, ignored);
  const std::string command = "dd if=" + quoted(source) + " of=" + quoted(target) +
                              " bs=1M count=" + std::to_string(bytes) +
                              " iflag=count_bytes status=none" + (sync ? " conv=fsync" : "") +
                              " 2>&1";
  const Clock::time_point start = Clock::now();
  std::string output;
  if (shell(command, &output) != 0) {
    std::fprintf(stderr, "dd failed: %s\n", output.c_str());
    return -1;
  }
  const double seconds = secondsSince(start);
  if (fs::file_size(target, ignored) != bytes) return -1;
  fs::remove(target, ignored);
  return seconds;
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
  if (!haveTool("ffmpeg") || !haveTool("dd")) {
    std::printf("skipped: ffmpeg (the recording's video) and dd (the baseline) are needed\n");
    return kSkipped;
  }
  const auto video = ensureVideo(*settings, error);
  if (!video) return fail(error);

  Figures figures[std::size(kCases)];
  std::uint64_t largest = 0;
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const auto f = measurePlugin(*settings, *video, kCases[i], error);
    if (!f) return fail(std::string(kCases[i].name) + ": " + error);
    figures[i] = *f;
    largest = std::max(largest, f->fileBytes);
  }
  const fs::path source = settings->scratchDir / "dd-source.bin";
  if (!makeSource(source, largest)) return fail("cannot write dd's source file");

  std::printf("raw download: %d s of %ux%u %d fps H.264 + G.711 A-law, unpaced, from a simulated "
              "device over loopback%s\n",
              settings->recordingSeconds, kWidth, kHeight, kFrameRate,
              settings->quick ? ", quick run" : "");
  std::printf("every raw file checked for the size its frames give it\n");
  std::printf("baseline: dd bs=1M of as many bytes as the plug-in's file holds, from a file in the "
              "page cache into the same folder (%s); fastest of %d runs each\n",
              settings->scratchDir.c_str(), settings->repeats);
  std::printf("%-8s %-20s %9s %9s %9s %9s %9s %9s %10s\n", "plug-in", "fsync", "got MB", "file MB",
              "plug-in s", "MB/s", "dd s", "dd MB/s", "plug-in/dd");
  static const char* const kSyncText[2] = {"neither side", "both, once at end"};
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Figures& f = figures[i];
    for (int sync = 0; sync < 2; ++sync) {
      const double dd = fastest(settings->repeats,
                                [&] { return timeDd(*settings, source, f.fileBytes, sync != 0); });
      if (dd < 0) return fail("the dd baseline failed");
      const double fileMb = megabytes(f.fileBytes);
      const double pluginMbps = fileMb / f.plugin[sync];
      const double ddMbps = fileMb / dd;
      std::printf("%-8s %-20s %9.2f %9.2f %9.3f %9.1f %9.3f %9.1f %9.2fx\n", kCases[i].name,
                  kSyncText[sync], f.downloadedMb, fileMb, f.plugin[sync], pluginMbps, dd, ddMbps,
                  pluginMbps / ddMbps);
    }
  }
  return 0;
}
