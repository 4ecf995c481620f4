// Shared pieces of the download benchmarks (qorv-bench-calmoth-avi-download and
// qorv-bench-raw-download): the 720p recording they download, made once with ffmpeg into
// a cache under the build tree; a simulated site that serves it as fast as the connection
// takes; the host's side of a download through a plug-in; and timed runs of the tools the
// plug-ins are measured against.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devsim/site.h"
#include "plugin_library.h"
#include "qorv/plugin_interface.h"

namespace qorv::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The exit code that tells ctest a run was skipped (a tool it needs is missing).
inline constexpr int kSkipped = 77;

inline double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}
inline double megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

struct Settings {
  bool quick = false;        // a short smoke run: --quick or QORV_BENCH_QUICK=1
  fs::path runDir;           // the run tree; the process works in it
  fs::path cacheDir;         // <build>/bench-cache: fixtures made once and reused
  fs::path scratchDir;       // <build>/bench-scratch/<pid>: outputs, removed at the end
  int recordingSeconds = 0;  // length of the recording downloaded
  int repeats = 0;           // each side runs this often; the fastest run counts
};

// Reads the command line and enters the run tree beside the program. Nothing (and
// `error` set) on a bad argument.
std::optional<Settings> setUp(int argc, char** argv, std::string& error);

// Removes the scratch folder when it goes.
class ScratchGuard {
 public:
  explicit ScratchGuard(fs::path dir) : m_dir(std::move(dir)) {}
  ~ScratchGuard();
  ScratchGuard(const ScratchGuard&) = delete;
  ScratchGuard& operator=(const ScratchGuard&) = delete;

 private:
  fs::path m_dir;
};

// ---- tools --------------------------------------------------------------------------------

bool haveTool(const char* name);
// Runs a shell command; its standard output (and error, when the command sends it there)
// into `output`, the exit status returned.
int shell(const std::string& command, std::string* output = nullptr);
std::string quoted(const fs::path& path);

// ffprobe's packet counts of the first video and audio stream; -1 where a stream is
// missing.
struct ProbeResult {
  std::string videoCodec, audioCodec;
  long videoPackets = -1, audioPackets = -1;
  int width = 0, height = 0;
  std::string raw;  // what ffprobe said
};
ProbeResult probe(const fs::path& file);

// ---- the recording ------------------------------------------------------------------------

inline constexpr int kFrameRate = 25;
inline constexpr std::uint16_t kWidth = 1280;
inline constexpr std::uint16_t kHeight = 720;
inline constexpr const char* kRecordingName = "long.dav";
inline constexpr const char* kRecordingStart = "2024-05-01 10:00:00";

// The recordings' H.264: 1280x720 test pattern, 25 fps, about 3 Mbit/s, a key frame every
// 50 frames, no B-frames, a delimiter before every picture; one loop of `loopSeconds`
// that the recording repeats.
struct Video {
  fs::path file;
  int loopSeconds = 0;
};
std::optional<Video> ensureVideo(const Settings& settings, std::string& error);

// A recording of `seconds` of that video framed as the simulated device frames it (the
// stream head, then per tick one H.264 frame and one 320-byte A-law block behind their
// media headers), with what an independent tool needs to read the same content.
struct FramedRecording {
  // The head, every tick and the zero padding to whole kilobytes: what a playback of
  // the file by a Calmoth device delivers.
  std::vector<std::uint8_t> stream;
  std::uint64_t contentBytes = 0;  // without the padding
  std::uint64_t ticks = 0;
  std::uint64_t videoBytes = 0;  // H.264 payload
  std::uint64_t audioBytes = 0;  // A-law payload
};
std::optional<FramedRecording> frameRecording(const Video& video, int seconds, std::string& error);
// Bytes of the recording without padding (the head and every tick).
std::optional<std::uint64_t> contentBytes(const Video& video, int seconds, std::string& error);
// Bytes of Calmoth's raw file of the recording: every frame behind its 16-byte (key
// frame) or 8-byte header instead of the media header; no stream head, no padding.
std::optional<std::uint64_t> rawFileBytes(const Video& video, int seconds, std::string& error);

// The same frames in a container ffmpeg reads (NUT: the H.264 copied, the A-law as is),
// made once per recording length into the cache.
std::optional<fs::path> ensureContainer(const Settings& settings, const Video& video,
                                        const FramedRecording& recording, std::string& error);

// ---- the simulated site -----------------------------------------------------------------

struct DeviceFamily {
  const char* family;  // "brivane" or "calmoth"
  const char* user;
  const char* password;
  int deviceChannel;  // the device's first channel, where the recording is
  int hostChannel;    // the host's number for it
};
inline constexpr DeviceFamily kBrivaneDevice{"brivane", "admin", "80417", 1, 0};
inline constexpr DeviceFamily kCalmothDevice{"calmoth", "admin", "vorlu", 0, 0};

// A site of one device ("dev") holding kRecordingName (`seconds` of the video) on its
// first channel, downloads and playbacks unpaced.
std::unique_ptr<devsim::Site> startSite(const DeviceFamily& device, const Video& video, int seconds,
                                        std::string& error);

// ---- the host's side ------------------------------------------------------------------------

// The progress calls of one download, kept under a lock; pass user() as the user value.
class DownloadWatch {
 public:
  // How the plug-in says a download is complete.
  enum class Completion {
    // Calmoth: the progress call after the last frame, whose position is the recording's
    // content bytes. A file kept in whole kilobytes ends in zero padding that may come
    // in a block of its own; no frame, so no call, follows it.
    PositionReachesContent,
    MinusOneAtEnd,  // Brivane: the monitor's (100, -1) once the transfer is at 100 %
  };
  DownloadWatch(Completion completion, std::uint32_t contentBytes)
      : m_completion(completion), m_contentBytes(contentBytes) {}

  UserValue user() const { return reinterpret_cast<UserValue>(this); }
  static void QORV_CALLBACK onProgress(Long handle, int total, int position, UserValue user);

  // Waits until the download is complete; false on a failure mark (-1 from Calmoth, -2)
  // or when `limit` passes first.
  bool waitDone(std::chrono::seconds limit);
  Clock::time_point doneAt() const;
  std::string describe() const;  // last call and the failure marks seen, for errors

 private:
  const Completion m_completion;
  const std::uint32_t m_contentBytes;
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_done = false;
  bool m_failed = false;
  Clock::time_point m_doneAt{};
  int m_calls = 0;
  int m_total = 0;
  int m_position = 0;
};

// A plug-in loaded like a host loads it, initialised, logged in to one device.
class PluginSession {
 public:
  static std::unique_ptr<PluginSession> open(const std::string& library, int adapterId,
                                             const DeviceFamily& device, std::uint16_t port,
                                             std::string& error);
  ~PluginSession();
  PluginSession(const PluginSession&) = delete;
  PluginSession& operator=(const PluginSession&) = delete;

  const host::PluginApi& api() const { return m_library->api(); }
  Long login() const { return m_login; }
  int hostChannel() const { return m_hostChannel; }
  // The search result entry of kRecordingName; nothing when the search did not find it.
  std::optional<RecordFileInfo> findRecording(std::string& error);

 private:
  PluginSession() = default;
  std::unique_ptr<host::PluginLibrary> m_library;
  Long m_login = 0;
  int m_hostChannel = 0;
};

// One download through the plug-in's exports: from the call to its completion, then
// Qorv_StopDownLoad (which closes a Calmoth file).
struct DownloadTiming {
  double toCompletion = 0;  // seconds from the call to the completing progress call
  double toClosed = 0;      // ... and Qorv_StopDownLoad returned
};
std::optional<DownloadTiming> timedDownload(PluginSession& session, const RecordFileInfo& file,
                                            const fs::path& target,
                                            DownloadWatch::Completion completion,
                                            std::uint32_t contentBytes, std::string& error);

// The fastest of `repeats` runs of `run` (seconds; a negative result is a failure and ends it).
double fastest(int repeats, const std::function<double()>& run);

// "target met" / "below target" for a ratio (higher is better) against `target`.
const char* verdict(double ratio, double target);

}  // namespace qorv::bench
