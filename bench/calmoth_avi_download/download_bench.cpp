#include "download_bench.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "bench/quick_mode.h"
#include "devsim/media.h"
#include "qorv_media/media_frame.h"
#include "qorv_media/stream_head.h"
#include "qorv_wire/civil_time.h"

// Under ThreadSanitizer: Qt Core, which the plug-ins run on, is not instrumented, so the
// synchronisation inside its thread and wait-condition code shows as races in its frames.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libQt6Core.so.6\n"; }

namespace qorv::bench {

namespace {

// Recordings are longer than the generated video and repeat it: 600 s is ten passes of the 60 s
// loop, and a quick run's 20 s is five passes of 4 s.
constexpr int kFullSeconds = 600;
constexpr int kQuickSeconds = 20;
constexpr int kFullLoopSeconds = 60;
constexpr int kQuickLoopSeconds = 4;
constexpr std::uint64_t kSizeUnit = 1024;  // Calmoth devices keep files in whole kilobytes

// Also the base of findRecording's search window, so the recording given to the simulator at
// kRecordingStart has to lie within two days of this date's midnight.
constexpr wire::DateTime kStart{2024, 5, 1, 10, 0, 0};

// Writes through a temporary beside `target` and renames it, so that a run stopped
// half-way never leaves a cached file that looks complete.
bool makeCached(const fs::path& target, const std::function<bool(const fs::path&)>& make) {
  // The process id keeps two runs that make the same file from writing into each other's
  // temporary. The name ends in .part and a number, so a tool that goes by the extension must be
  // told the format, as the ffmpeg commands below do with -f.
  const fs::path temporary = target.string() + ".part" + std::to_string(::getpid());
  if (!make(temporary)) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return false;
  }
  std::error_code ec;
  fs::rename(temporary, target, ec);
  return !ec;
}

// The callers only read through the returned pointer and do not free it.
const devsim::Fixture* loadVideo(const Video& video, std::string& error) {
  return devsim::fixtureFromFile(video.file.string(), kWidth, kHeight, error);
}

}  // namespace

// Changes the whole process, its environment and its current directory, so relative paths mean the
// run tree afterwards. Quick mode is on if either the environment or --quick asks for it.
std::optional<Settings> setUp(int argc, char** argv, std::string& error) {
  Settings s;
  s.quick = quickFromEnvironment();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      s.quick = true;
    } else {
      error = std::string("unknown argument ") + argv[i] + " (only --quick)";
      return std::nullopt;
    }
  }
  // The plug-ins' debug lines (Qt's debug stream) would break up the figures.
  ::setenv("QT_LOGGING_RULES", "*.debug=false", 0);
  std::error_code ec;
  // Resolves the link to the executable itself, so the benchmark works from whatever directory it
  // is started in. On an error ec is set, and the test below then skips chdir.
  s.runDir = fs::canonical("/proc/self/exe", ec).parent_path();
  if (ec || ::chdir(s.runDir.c_str()) != 0) {
    error = "cannot enter the run tree";
    return std::nullopt;
  }
  // The cache is shared between runs, while the scratch directory carries the process id: a run
  // tree /x/run gives /x/bench-cache and /x/bench-scratch/1234.
  s.cacheDir = s.runDir.parent_path() / "bench-cache";
  s.scratchDir = s.runDir.parent_path() / "bench-scratch" / std::to_string(::getpid());
  fs::create_directories(s.cacheDir, ec);
  fs::create_directories(s.scratchDir, ec);
  if (ec) {
    error = "cannot create " + s.scratchDir.string() + ": " + ec.message();
    return std::nullopt;
  }
  s.recordingSeconds = s.quick ? kQuickSeconds : kFullSeconds;
  s.repeats = s.quick ? 1 : 3;
  return s;
}

ScratchGuard::~ScratchGuard() {
  // Uses the overload that reports through an error code, since an exception leaving a destructor
  // would end the program.
  std::error_code ignored;
  fs::remove_all(m_dir, ignored);
}

// ---- tools --------------------------------------------------------------------------------

bool haveTool(const char* name) {
  // The name goes into the command unquoted, so it must be a plain word. The shell's status is 0
  // only when it finds the tool.
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Returns the status as pclose gives it, not the exit code: on Linux a command that exits with 1
// yields 256, so compare it with 0 only. Standard error reaches the output only if the command
// redirects it, and -1 means the pipe could not be opened.
int shell(const std::string& command, std::string* output) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return -1;
  char buffer[4096];
  std::size_t n;
  // Reads to the end even when the output is not wanted, so the command can't stall on a full
  // pipe.
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
    if (output) output->append(buffer, n);
  return ::pclose(p);
}

std::string quoted(const fs::path& path) {
  std::string out = "'";
  for (char c : path.string()) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

ProbeResult probe(const fs::path& file) {
  ProbeResult r;
  // The status is not looked at. If ffprobe fails, its message lands in raw, and with no stream
  // line parsed the packet counts stay at their initial values, which a caller comparing them with
  // the expected numbers sees as a mismatch.
  shell("ffprobe -v error -count_packets -show_entries "
        "stream=codec_type,codec_name,width,height,nb_read_packets -of compact=p=0 " +
            quoted(file) + " 2>&1",
        &r.raw);
  std::istringstream lines(r.raw);
  std::string line;
  while (std::getline(lines, line)) {
    // codec_name=h264|codec_type=video|width=1280|height=720|nb_read_packets=15000
    std::map<std::string, std::string> fields;
    std::istringstream parts(line);
    std::string part;
    while (std::getline(parts, part, '|')) {
      const std::size_t eq = part.find('=');
      // A part without an equals sign, such as a piece of an error message, is skipped.
      if (eq != std::string::npos) fields[part.substr(0, eq)] = part.substr(eq + 1);
    }
    // A missing key reads as an empty string, which strtol turns into 0.
    const long count = std::strtol(fields["nb_read_packets"].c_str(), nullptr, 10);
    // A negative count means that no stream of this kind has been seen yet, so only the first
    // video and the first audio stream are recorded.
    if (fields["codec_type"] == "video" && r.videoPackets < 0) {
      r.videoCodec = fields["codec_name"];
      r.videoPackets = count;
      r.width = std::atoi(fields["width"].c_str());
      r.height = std::atoi(fields["height"].c_str());
    } else if (fields["codec_type"] == "audio" && r.audioPackets < 0) {
      r.audioCodec = fields["codec_name"];
      r.audioPackets = count;
    }
  }
  return r;
}

// ---- the recording ------------------------------------------------------------------------

std::optional<Video> ensureVideo(const Settings& settings, std::string& error) {
  Video video;
  video.loopSeconds = settings.quick ? kQuickLoopSeconds : kFullLoopSeconds;
  video.file =
      settings.cacheDir / ("testsrc2-1280x720p25-" + std::to_string(video.loopSeconds) + "s.h264");
  std::error_code ec;
  if (fs::exists(video.file, ec) && fs::file_size(video.file, ec) > 0) return video;
  if (!haveTool("ffmpeg")) {
    error = "ffmpeg is not installed: it makes the recording's video";
    return std::nullopt;
  }
  // As devsim/media/make-fixture.sh makes the simulator's own: loop-safe (starts on an
  // IDR frame with its parameter sets, fixed GOP, no B-frames), delimiters before every
  // picture, no encoder note.
  const bool made = makeCached(video.file, [&](const fs::path& out) {
    const std::string command =
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -t " +
        std::to_string(video.loopSeconds) +
        " -c:v libx264 -profile:v main -preset veryfast -pix_fmt yuv420p"
        " -g 50 -keyint_min 50 -sc_threshold 0 -bf 0 -b:v 3M -maxrate 3M -bufsize 6M"
        " -x264-params aud=1:repeat-headers=1 -bsf:v filter_units=remove_types=6 -threads 4"
        " -f h264 " +
        quoted(out) + " 2>&1";
    std::string output;
    if (shell(command, &output) != 0) {
      error = "ffmpeg could not make the video: " + output;
      return false;
    }
    return true;
  });
  if (!made) {
    if (error.empty()) error = "cannot store " + video.file.string();
    return std::nullopt;
  }
  return video;
}

std::optional<std::uint64_t> contentBytes(const Video& video, int seconds, std::string& error) {
  const devsim::Fixture* fixture = loadVideo(video, error);
  if (!fixture) return std::nullopt;
  // Gets the size without building the stream. A tick is one picture and one block of audio, so
  // 600 s at 25 pictures a second is 15000 ticks.
  return devsim::recordingBytes(*fixture, static_cast<std::uint64_t>(seconds) * kFrameRate);
}

std::optional<std::uint64_t> rawFileBytes(const Video& video, int seconds, std::string& error) {
  const devsim::Fixture* fixture = loadVideo(video, error);
  if (!fixture) return std::nullopt;
  // The per-frame overhead added to the payloads: a key picture of 20000 bytes counts as 20016,
  // any other picture of that size as 20008. Audio adds one byte per sample.
  constexpr std::uint64_t kKeyFrameHeader = 16, kFrameHeader = 8, kAudioHeader = 8;
  std::uint64_t bytes = 0;
  const std::uint64_t ticks = static_cast<std::uint64_t>(seconds) * kFrameRate;
  for (std::uint64_t tick = 0; tick < ticks; ++tick) {
    // Wraps around at the end of the loop: with 1500 pictures, tick 1500 uses picture 0 again.
    const devsim::AccessUnit& unit = fixture->units[tick % fixture->units.size()];
    bytes += (unit.key ? kKeyFrameHeader : kFrameHeader) + unit.bytes.size();
    bytes += kAudioHeader + devsim::kAudioSamplesPerTick;
  }
  return bytes;
}

std::optional<FramedRecording> frameRecording(const Video& video, int seconds, std::string& error) {
  const devsim::Fixture* fixture = loadVideo(video, error);
  if (!fixture) return std::nullopt;
  FramedRecording r;
  r.ticks = static_cast<std::uint64_t>(seconds) * kFrameRate;
  r.contentBytes = devsim::recordingBytes(*fixture, r.ticks);
  r.stream.reserve((r.contentBytes + kSizeUnit - 1) / kSizeUnit * kSizeUnit);

  media::StreamHead head;
  head.kind = media::StreamKind::recording;
  head.frameRate = kFrameRate;
  head.width = kWidth;
  head.height = kHeight;
  head.audioRate = devsim::kAudioRate;
  head.start = wire::streamStart(kStart);
  r.stream.resize(media::kStreamHeadSize);
  media::encodeStreamHead(head, r.stream.data());

  devsim::MediaTimeline timeline(*fixture, 0);
  const std::int64_t start = wire::toCivilSeconds(kStart);
  for (std::uint64_t tick = 0; tick < r.ticks; ++tick)
    timeline.appendTick(
        r.stream,
        wire::fromCivilSeconds(start + static_cast<std::int64_t>(tick * devsim::kTickMs / 1000)));
  if (r.stream.size() != r.contentBytes) {
    error = "the framed recording does not have the size the simulator gives it";
    return std::nullopt;
  }
  r.stream.resize(r.stream.capacity(), 0);  // padding to whole kilobytes

  for (std::size_t at = media::kStreamHeadSize; at + media::kMediaHeaderSize <= r.contentBytes;) {
    const auto h = media::decodeMediaHeader(r.stream.data() + at);
    if (!h) break;
    (h->kind == media::kMediaVideo ? r.videoBytes : r.audioBytes) += h->payloadSize;
    at += media::kMediaHeaderSize + h->payloadSize;
  }
  return r;
}

std::optional<fs::path> ensureContainer(const Settings& settings, const Video& video,
                                        const FramedRecording& recording, std::string& error) {
  const fs::path file = settings.cacheDir / (video.file.stem().string() + "-" +
                                             std::to_string(recording.ticks) + "ticks.nut");
  std::error_code ec;
  if (fs::exists(file, ec) && fs::file_size(file, ec) > 0) return file;

  // The payloads as they are: H.264 and A-law elementary streams, then a copy into NUT.
  const fs::path es = settings.scratchDir / "container.h264";
  const fs::path alaw = settings.scratchDir / "container.alaw";
  {
    std::ofstream v(es, std::ios::binary), a(alaw, std::ios::binary);
    const std::uint8_t* data = recording.stream.data();
    for (std::size_t at = media::kStreamHeadSize;
         at + media::kMediaHeaderSize <= recording.contentBytes;) {
      const auto h = media::decodeMediaHeader(data + at);
      if (!h) break;
      const char* payload = reinterpret_cast<const char*>(data + at + media::kMediaHeaderSize);
      (h->kind == media::kMediaVideo ? v : a).write(payload, h->payloadSize);
      at += media::kMediaHeaderSize + h->payloadSize;
    }
    if (!v || !a) {
      error = "cannot write the elementary streams into " + settings.scratchDir.string();
      return std::nullopt;
    }
  }
  const bool made = makeCached(file, [&](const fs::path& out) {
    std::string output;
    const int status = shell("ffmpeg -hide_banner -loglevel error -y -framerate 25 -f h264 -i " +
                                 quoted(es) + " -f alaw -ar 8000 -ac 1 -i " + quoted(alaw) +
                                 " -c copy -f nut " + quoted(out) + " 2>&1",
                             &output);
    if (status != 0) error = "ffmpeg could not make the NUT file: " + output;
    return status == 0;
  });
  fs::remove(es, ec);
  fs::remove(alaw, ec);
  if (!made) return std::nullopt;
  return file;
}

// ---- the simulated site -----------------------------------------------------------------

std::unique_ptr<devsim::Site> startSite(const DeviceFamily& device, const Video& video, int seconds,
                                        std::string& error) {
  using nlohmann::json;
  const json site = {{"name", "bench"},
                     {"devices",
                      {{{"name", "dev"},
                        {"family", device.family},
                        {"users", {{{"name", device.user}, {"password", device.password}}}},
                        {"analogChannels", 1},
                        {"firstAnalogChannel", device.deviceChannel},
                        {"searchReadyMs", 0},
                        {"downloadPace", 0},
                        {"playbackPace", 0},
                        {"recordingVideo",
                         {{"file", video.file.string()}, {"width", kWidth}, {"height", kHeight}}},
                        {"recordings",
                         {{{"name", kRecordingName},
                           {"channel", device.deviceChannel},
                           {"start", kRecordingStart},
                           {"duration", seconds},
                           {"type", "timed"}}}}}}}};
  return devsim::Site::startJson(site.dump(), error, true);
}

// ---- the host's side ------------------------------------------------------------------------

void QORV_CALLBACK DownloadWatch::onProgress(Long, int total, int position, UserValue user) {
  // The user value is the watch's own address, so the watch must outlive the download;
  // timedDownload stops the download before its watch goes out of scope.
  auto* self = reinterpret_cast<DownloadWatch*>(user);
  std::lock_guard lock(self->m_mutex);
  ++self->m_calls;
  self->m_total = total;
  // Calls after completion are still counted, but they can't move the finishing time or turn a
  // completed download into a failed one.
  if (self->m_done) return;
  bool done = false;
  // Plug-ins signal the end in two ways. In this one the pair (100, -1) is the end and a position
  // of -2 is a failure, while -1 with another total is neither.
  if (self->m_completion == Completion::MinusOneAtEnd) {
    done = position == -1 && total == 100;
    if (position < -1) self->m_failed = true;
  } else {
    // The sign is tested before the cast, because -1 as an unsigned number is 4294967295 and would
    // pass as complete.
    done = position >= 0 && static_cast<std::uint32_t>(position) >= self->m_contentBytes;
    if (position < 0) self->m_failed = true;
  }
  self->m_position = position;
  if (done) {
    self->m_done = true;
    // Taken in the callback, so the time the waiting thread needs to wake up is not counted.
    self->m_doneAt = Clock::now();
  }
  if (done || self->m_failed) self->m_changed.notify_all();
}

bool DownloadWatch::waitDone(std::chrono::seconds limit) {
  std::unique_lock lock(m_mutex);
  // The condition is checked before sleeping, so a download that finished or failed before this
  // call returns at once.
  m_changed.wait_for(lock, limit, [this] { return m_done || m_failed; });
  return m_done && !m_failed;
}

Clock::time_point DownloadWatch::doneAt() const {
  std::lock_guard lock(m_mutex);
  // Holds a finishing time only after completion; timedDownload drops the timing it derives from
  // this when the wait fails.
  return m_doneAt;
}

std::string DownloadWatch::describe() const {
  std::lock_guard lock(m_mutex);
  return std::to_string(m_calls) + " progress calls, the last (" + std::to_string(m_total) + ", " +
         std::to_string(m_position) + ")" + (m_failed ? ", a failure mark among them" : "");
}

namespace {

struct SearchWait {
  std::mutex mutex;
  std::condition_variable done;
  bool called = false;
  std::vector<RecordFileInfo> entries;

  static void QORV_CALLBACK onSearch(RecordFileInfo* entries, int count, UserValue user) {
    auto* self = reinterpret_cast<SearchWait*>(user);
    std::lock_guard lock(self->mutex);
    // Copies the entries, so they can be read after the callback has returned. An empty result
    // still sets called, so the caller sees an answer with no recordings instead of a timeout.
    if (entries && count > 0) self->entries.assign(entries, entries + count);
    self->called = true;
    // Notifying with the mutex held keeps the waiter from returning, and so destroying this object
    // on its stack, while notify_all is still running.
    self->done.notify_all();
  }
};

std::int32_t localTime(const wire::DateTime& t) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so May 2024 is 124 and 4.
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  // Lets mktime work out whether daylight saving applies on that date in the machine's own time
  // zone.
  tm.tm_isdst = -1;
  return static_cast<std::int32_t>(std::mktime(&tm));
}

}  // namespace

std::unique_ptr<PluginSession> PluginSession::open(const std::string& library, int adapterId,
                                                   const DeviceFamily& device, std::uint16_t port,
                                                   std::string& error) {
  std::unique_ptr<PluginSession> s(new PluginSession);
  s->m_library = host::PluginLibrary::open((fs::current_path() / library).string(), &error);
  if (!s->m_library || !s->m_library->complete()) {
    if (s->m_library) error = library + " lacks exports";
    s->m_library.reset();
    return nullptr;
  }
  s->m_hostChannel = device.hostChannel;
  if (!s->api().InitSDK(adapterId)) {
    error = library + ": Qorv_InitSDK failed";
    return nullptr;
  }
  LoginDeviceInfo info{};
  int loginError = 0;
  s->m_login =
      s->api().LoginDevice("127.0.0.1", port, device.user, device.password, &info, &loginError, 0);
  if (!s->m_login) {
    error = library + ": login failed with " + std::to_string(loginError);
    return nullptr;
  }
  return s;
}

PluginSession::~PluginSession() {
  // Undoes open in reverse order: logout first, then the SDK, both while the library is still
  // held.
  if (!m_library) return;
  if (m_login) api().Logout(m_login);
  api().UnInitSDK();
}

std::optional<RecordFileInfo> PluginSession::findRecording(std::string& error) {
  RecordQueryCondition c{};
  c.loginHandle = m_login;
  c.channel = m_hostChannel;
  c.startTime = localTime(wire::DateTime{kStart.year, kStart.month, kStart.day, 0, 0, 0});
  c.endTime = c.startTime + 2 * 86400;
  c.recordType = 0;
  c.maxCount = 20;
  SearchWait wait;
  int started = -1;
  // A previous search's thread may still be on its way out.
  for (int i = 0; i < 200 && started != 0; ++i) {
    started = api().QueryRecrodFile(&c, &SearchWait::onSearch, reinterpret_cast<UserValue>(&wait));
    if (started != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::unique_lock lock(wait.mutex);
  if (started != 0 ||
      !wait.done.wait_for(lock, std::chrono::seconds(20), [&] { return wait.called; })) {
    error = "the record search did not answer";
    return std::nullopt;
  }
  for (const RecordFileInfo& e : wait.entries)
    if (std::strncmp(e.fileName, kRecordingName, sizeof e.fileName) == 0) return e;
  error = std::string("the record search did not find ") + kRecordingName;
  return std::nullopt;
}

std::optional<DownloadTiming> timedDownload(PluginSession& session, const RecordFileInfo& file,
                                            const fs::path& target,
                                            DownloadWatch::Completion completion,
                                            std::uint32_t contentBytes, std::string& error) {
  DownloadWatch watch(completion, contentBytes);
  const Clock::time_point start = Clock::now();
  const Long handle =
      session.api().DownLoadByRecordFile(session.login(), session.hostChannel(), &file,
                                         target.c_str(), &DownloadWatch::onProgress, watch.user());
  if (!handle) {
    error = "Qorv_DownLoadByRecordFile failed";
    return std::nullopt;
  }
  const bool done = watch.waitDone(std::chrono::seconds(300));
  DownloadTiming t;
  t.toCompletion = std::chrono::duration<double>(watch.doneAt() - start).count();
  session.api().StopDownLoad(handle, 0, 0);
  t.toClosed = secondsSince(start);
  if (!done) {
    error = "the download did not complete: " + watch.describe();
    return std::nullopt;
  }
  return t;
}

// A negative time from run means failure and ends the series with -1. With no repeats the result
// is infinity.
double fastest(int repeats, const std::function<double()>& run) {
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < repeats; ++i) {
    const double t = run();
    if (t < 0) return -1;
    best = std::min(best, t);
  }
  return best;
}

const char* verdict(double ratio, double target) {
  // Reaching the target exactly counts: 1.5 against 1.5 is met.
  return ratio >= target ? "target met" : "below target";
}

}  // namespace qorv::bench
