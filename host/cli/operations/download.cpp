// A recording downloaded to a file, followed through its progress to the end.
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "codes.h"
#include "download_tracker.h"
#include "failure.h"
#include "operations.h"

namespace qorv::host::cli {

namespace fs = std::filesystem;

namespace {

struct DownloadState {
  std::mutex mutex;
  std::condition_variable changed;
  DownloadTracker tracker;

  DownloadState(Family family, SteadyClock::time_point start) : tracker(family, start) {}

  static void QORV_CALLBACK onProgress(Long, int total, int position, UserValue user) {
    auto* self = fromUserValue<DownloadState>(user);
    if (!self) return;
    {
      std::lock_guard lock(self->mutex);
      self->tracker.onProgress(total, position, SteadyClock::now());
    }
    self->changed.notify_all();
  }
};

// A download whose expected size is unknown (total 0) is taken as complete after this
// long without a new position.
constexpr auto kUnknownTotalSettle = std::chrono::seconds(2);

// A download that stops moving this long while the disk under its file is full stopped
// for that: a plug-in whose progress has no error value (Brivane) would otherwise only
// show a stall.
constexpr auto kDiskFullSettle = std::chrono::seconds(1);

// No block left for this process on the file system that holds `target`.
bool diskFullUnder(const fs::path& target) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  struct statvfs s {};
  if (::statvfs(folder.c_str(), &s) != 0) return false;
  return (::geteuid() == 0 ? s.f_bfree : s.f_bavail) == 0;
}

}  // namespace

std::string detectFileFormat(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return "missing";
  char head[12] = {};
  file.read(head, sizeof head);
  if (file.gcount() == 12 && std::string_view(head, 4) == "RIFF" &&
      std::string_view(head + 8, 4) == "AVI ")
    return "avi";
  return "raw";
}

DownloadResult runDownload(Session& session, Long login, const DownloadRequest& request,
                           ProgressBar* progress) {
  const auto& api = session.api();
  const fs::path target(request.target);
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) throw localFileError("create the folder of", request.target, ec.value());
  }
  const auto start = SteadyClock::now();
  DownloadState& state = session.keep<DownloadState>(session.family(), start);
  const Long handle =
      api.DownLoadByRecordFile(login, request.channel, &request.file, request.target.c_str(),
                               &DownloadState::onProgress, userValueOf(state));
  if (handle <= 0)
    throw callFailed("Qorv_DownLoadByRecordFile", "returned " + std::to_string(handle));
  OpenHandle download(handle, [&api](Long h) { return api.StopDownLoad(h, 0, 0); });

  const auto idle = std::chrono::milliseconds(request.idleTimeoutMilliseconds);
  auto tick = [&] {
    if (!progress) return;
    std::error_code ec;
    const auto written = fs::file_size(target, ec);
    std::lock_guard lock(state.mutex);
    const DownloadTracker& t = state.tracker;
    // Percent (Brivane): the bytes are the file so far; bytes (Calmoth): the plug-in's count.
    if (t.style() == ProgressStyle::percent)
      progress->transfer(t.fraction(), ec ? 0 : written, std::nullopt);
    else
      progress->transfer(t.fraction(), static_cast<std::uint64_t>(std::max(t.position(), 0)),
                         static_cast<std::uint64_t>(std::max(t.total(), 0)));
  };
  for (;;) {
    SteadyClock::time_point deadline;
    {
      std::lock_guard lock(state.mutex);
      deadline = state.tracker.lastChange() + idle;
      const DownloadTracker& t = state.tracker;
      if (t.style() == ProgressStyle::bytes && t.total() == 0 && t.calls() > 0)
        deadline = std::min(deadline, t.lastChange() + kUnknownTotalSettle);
      // Looked at again once the download has stood still for kDiskFullSettle.
      deadline = std::min(deadline, std::max(t.lastChange() + kDiskFullSettle,
                                             SteadyClock::now() + kDiskFullSettle / 4));
    }
    const WaitResult waited = waitUntil(
        state.mutex, state.changed, [&] { return state.tracker.ended(); }, deadline, tick);
    if (waited == WaitResult::ready) break;
    if (waited == WaitResult::interrupted) throw Failure(kExitInterrupted, "interrupted");
    std::lock_guard lock(state.mutex);
    const DownloadTracker& t = state.tracker;
    const auto now = SteadyClock::now();
    if (t.style() == ProgressStyle::bytes && t.total() == 0 && t.calls() > 0 &&
        now >= t.lastChange() + kUnknownTotalSettle)
      break;  // no size to compare with: the data stopped coming
    if (now >= t.lastChange() + kDiskFullSettle && diskFullUnder(target))
      throw Failure(kExitLocalFile,
                    "cannot write " + request.target +
                        ": disk full (the download stopped at position " +
                        std::to_string(t.position()) + " of " + std::to_string(t.total()) + ")",
                    Json{{"path", request.target}, {"reason", "disk full"}});
    if (now >= t.lastChange() + idle) {
      throw nothingArrived(
          "Qorv_DownLoadByRecordFile",
          "no download progress for " + formatNumber(request.idleTimeoutMilliseconds / 1000.0) +
              " s (" + downloadStateName(t.state()) + ", position " + std::to_string(t.position()) +
              " of " + std::to_string(t.total()) + ")");
    }
  }

  DownloadResult result;
  result.handle = handle;
  result.target = request.target;
  {
    std::lock_guard lock(state.mutex);
    const DownloadTracker& t = state.tracker;
    result.total = t.total();
    result.position = t.position();
    result.progressCalls = t.calls();
    if (t.state() == DownloadTracker::State::stalled)
      throw nothingArrived("Qorv_DownLoadByRecordFile",
                           "the plug-in reports the download stalled (-1)");
    if (t.state() == DownloadTracker::State::failed)
      throw nothingArrived(
          "Qorv_DownLoadByRecordFile",
          "the plug-in reports the download failed (-2): it can no longer progress");
    if (t.state() == DownloadTracker::State::diskFull)
      throw Failure(kExitLocalFile,
                    "Qorv_DownLoadByRecordFile: the plug-in reports the disk full (-2) writing " +
                        request.target,
                    Json{{"call", "Qorv_DownLoadByRecordFile"}, {"position", -2}});
  }
  // The plug-in closes the file when the download is stopped.
  const bool stopped = download.stop();
  result.milliseconds = millisecondsSince(start);
  std::error_code ec;
  const auto size = fs::file_size(target, ec);
  result.fileBytes = ec ? 0 : size;
  if (!stopped) throw callFailed("Qorv_StopDownLoad", "returned false");
  result.format = detectFileFormat(request.target);
  // Complete by the plug-in's word is not enough: the file must be there, with data.
  if (ec)
    throw nothingArrived("Qorv_DownLoadByRecordFile", "the plug-in reported the download "
                                                      "complete, but " +
                                                          request.target + " does not exist");
  if (result.fileBytes == 0)
    throw nothingArrived("Qorv_DownLoadByRecordFile", "the plug-in reported the download "
                                                      "complete, but " +
                                                          request.target + " is empty");
  if (progress)
    progress->finish(formatBytes(result.fileBytes) + " in " +
                     formatFixed(result.milliseconds / 1000, 1) + " s");
  return result;
}

}  // namespace qorv::host::cli
