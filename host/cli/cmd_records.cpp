// search: recordings of a channel in a time window; playback: by file or by time, with
// speed, pause and seek; download: one entry or every entry of a search.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <system_error>

#include "cli_app.h"
#include "codes.h"
#include "commands.h"
#include "stdout_streams.h"
#include "download_tracker.h"
#include "failure.h"
#include "local_time.h"
#include "operations.h"
#include "options.h"
#include "output_files.h"
#include "record_types.h"

namespace qorv::host::cli {

namespace fs = std::filesystem;

// ---- search ---------------------------------------------------------------------------------

namespace {

struct SearchState {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  int count = 0;
  int capacity = 0;  // entries the plug-in's result array can hold
  std::vector<RecordFileInfo> entries;

  static void QORV_CALLBACK onResult(RecordFileInfo* first, int count, UserValue user) {
    auto* self = fromUserValue<SearchState>(user);
    if (!self) return;
    try {
      {
        std::lock_guard lock(self->mutex);
        if (self->done) return;  // one callback per search
        self->done = true;
        self->count = count;
        // The entries are the plug-in's, valid during this call only.
        if (first && count > 0) self->entries.assign(first, first + std::min(count, self->capacity));
      }
      self->changed.notify_all();
    } catch (...) {
    }
  }
};

// Brivane fills at most this many entries whatever the condition asks.
constexpr int kBrivaneMaxEntries = 60;
// A page asked for right after the last one may find the plug-in's search thread still
// finishing (-1, "a search is still running"): it is asked again for this long.
constexpr auto kBusyRetryFor = std::chrono::seconds(5);
constexpr auto kBusyRetryStep = std::chrono::milliseconds(10);

struct Page {
  int count = 0;
  std::vector<RecordFileInfo> entries;
};

// One Qorv_QueryRecrodFile and its one callback.
Page queryPage(Session& session, const RecordQueryCondition& condition, int capacity,
               int timeoutMilliseconds, bool retryWhileBusy) {
  SearchState& state = session.keep<SearchState>();
  state.capacity = capacity;
  const auto start = SteadyClock::now();
  // The call's own copy of the condition: a query left to the plug-in after an interrupt
  // still reads it.
  const host::PluginApi api = session.api();
  const UserValue user = userValueOf(state);
  const auto query = [&session, &api, &condition, user] {
    auto call = std::make_shared<std::pair<RecordQueryCondition, int>>(condition, 0);
    session.callInterruptibly("Qorv_QueryRecrodFile", [call, api, user] {
      call->second = api.QueryRecrodFile(&call->first, &SearchState::onResult, user);
    });
    return call->second;
  };
  int rc = query();
  while (rc == -1 && retryWhileBusy && SteadyClock::now() - start < kBusyRetryFor) {
    if (!sleepUntil(SteadyClock::now() + kBusyRetryStep)) throw Failure(kExitInterrupted, "interrupted");
    rc = query();
  }
  if (rc == -1) throw callFailed("Qorv_QueryRecrodFile", "returned -1: a search is still running");
  if (rc != 0) throw callFailed("Qorv_QueryRecrodFile", "returned " + std::to_string(rc));
  const WaitResult waited =
      waitUntil(state.mutex, state.changed, [&] { return state.done; },
                start + std::chrono::milliseconds(timeoutMilliseconds));
  if (waited == WaitResult::interrupted) throw Failure(kExitInterrupted, "interrupted");
  if (waited == WaitResult::timedOut)
    throw nothingArrived("Qorv_QueryRecrodFile",
                         "no search result within " + formatNumber(timeoutMilliseconds / 1000.0) +
                             " s");
  std::lock_guard lock(state.mutex);
  if (state.count < 0)
    throw callFailed("Qorv_QueryRecrodFile",
                     "the device refused the search (count " + std::to_string(state.count) + ")");
  return Page{state.count, state.entries};
}

bool sameRecording(const RecordFileInfo& a, const RecordFileInfo& b) {
  return a.startTime == b.startTime && a.endTime == b.endTime && a.channel == b.channel &&
         a.recordType == b.recordType &&
         std::memcmp(a.fileName, b.fileName, sizeof a.fileName) == 0;
}

}  // namespace

SearchResult searchRecordings(Session& session, Long login, const SearchRequest& request) {
  RecordQueryCondition condition{};
  condition.loginHandle = login;
  condition.channelTag = request.channel;
  condition.channel = request.channel;
  condition.startTime = toTime32(request.from).value_or(0);
  condition.endTime = toTime32(request.to).value_or(0);
  condition.recordType = request.recordType;
  condition.maxCount = request.maxCount;
  const std::size_t wanted = static_cast<std::size_t>(std::max(request.maxCount, 1));

  const auto start = SteadyClock::now();
  SearchResult result;
  if (session.family() != Family::brivane) {
    // One query; the plug-in fills at most --max entries, and a full list may hide more.
    Page page = queryPage(session, condition, std::max(request.maxCount, kBrivaneMaxEntries),
                          request.timeoutMilliseconds, false);
    result.entries = std::move(page.entries);
    result.pages = 1;
    if (result.entries.size() > wanted) result.entries.resize(wanted);
    if (page.count >= request.maxCount) {
      result.truncated = true;
      result.truncatedWhy = "the list is full at --max " + std::to_string(request.maxCount) +
                            "; there may be more recordings (raise --max)";
    }
    result.milliseconds = millisecondsSince(start);
    return result;
  }

  // Brivane stops at 60 entries a query: a full page is followed by a query from the last
  // entry's start, which finds that entry again (dropped) and goes on after it.
  for (;;) {
    Page page = queryPage(session, condition, kBrivaneMaxEntries, request.timeoutMilliseconds,
                          result.pages > 0);
    ++result.pages;
    std::size_t added = 0;
    Time32 latest = condition.startTime;
    for (const RecordFileInfo& entry : page.entries) {
      latest = std::max(latest, entry.startTime);
      const bool seen = std::any_of(result.entries.begin(), result.entries.end(),
                                    [&](const RecordFileInfo& e) { return sameRecording(e, entry); });
      if (seen) continue;
      if (result.entries.size() >= wanted) {
        result.truncated = true;
        result.truncatedWhy = "the list stopped at --max " + std::to_string(request.maxCount) +
                              "; there are more recordings (raise --max)";
        break;
      }
      result.entries.push_back(entry);
      ++added;
    }
    if (result.truncated || page.count < kBrivaneMaxEntries) break;
    if (added == 0 || latest <= condition.startTime) {
      // A full page that moves nothing on: more than 60 recordings start at one second.
      result.truncated = true;
      result.truncatedWhy = "more than " + std::to_string(kBrivaneMaxEntries) +
                            " recordings start at " + formatLocalTime(latest) +
                            "; Brivane cannot page past them";
      break;
    }
    condition.startTime = latest;
  }
  result.milliseconds = millisecondsSince(start);
  return result;
}

std::uint64_t recordBytes(const RecordFileInfo& entry, Family family) {
  return family == Family::calmoth ? std::uint64_t(entry.fileSize) * 1024 : entry.fileSize;
}

Json recordJson(const RecordFileInfo& entry, std::size_t index, Family family) {
  return Json{{"index", index},
              {"channel", entry.channel},
              {"channel_tag", entry.channelTag},
              {"type", entry.recordType},
              {"type_name", recordTypeName(family, entry.recordType)},
              {"flag", entry.flag},
              {"start", formatLocalTimeWithOffset(entry.startTime)},
              {"end", formatLocalTimeWithOffset(entry.endTime)},
              {"start_time_t", entry.startTime},
              {"end_time_t", entry.endTime},
              {"name", printableText(fixedText(entry.fileName, sizeof entry.fileName))},
              {"file_size", entry.fileSize},
              {"file_size_unit", family == Family::calmoth ? "KiB" : "bytes"},
              {"bytes", recordBytes(entry, family)}};
}

Table recordTable(const std::vector<RecordFileInfo>& entries, Family family) {
  Table table({{"#", true}, {"ch", true}, {"type"}, {"flag", true}, {"start"}, {"end"},
               {"length", true}, {"size", true}, {"name"}});
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const RecordFileInfo& e = entries[i];
    table.add({std::to_string(i), std::to_string(e.channel), recordTypeName(family, e.recordType),
               std::to_string(e.flag), formatLocalTime(e.startTime), formatLocalTime(e.endTime),
               formatDuration(static_cast<long long>(e.endTime) - e.startTime),
               formatBytes(recordBytes(e, family)),
               printableText(fixedText(e.fileName, sizeof e.fileName))});
  }
  return table;
}

// ---- playback ----------------------------------------------------------------------------------

namespace {

// Neither plug-in reports a playback's position; the slot is filled all the same.
void QORV_CALLBACK ignoreProgress(Long, int, int, UserValue) {}

}  // namespace

PlaybackResult runPlayback(Session& session, Long login, const PlaybackRequest& request,
                           ProgressBar* progress) {
  const auto& api = session.api();
  StreamState& state = session.keep<StreamState>();
  if (!request.output.empty()) openStreamFile(state, request.output);
  // Whatever ends this, the tap goes after the playback stopped (play's end comes first):
  // its target may not outlive the call.
  struct TapScope {
    StreamState& state;
    explicit TapScope(StreamState& s, decltype(StreamState::tap) tap) : state(s) {
      std::lock_guard lock(state.mutex);
      state.tap = std::move(tap);
    }
    ~TapScope() {
      std::lock_guard lock(state.mutex);
      state.tap = nullptr;
    }
    TapScope(const TapScope&) = delete;
    TapScope& operator=(const TapScope&) = delete;
  } tapScope(state, request.tap);

  const auto start = SteadyClock::now();
  Long handle = 0;
  const char* call = request.file ? "Qorv_PlaybackByRecordFile" : "Qorv_PlaybackByTime";
  if (request.file) {
    handle = api.PlaybackByRecordFile(login, request.channel, &*request.file, &ignoreProgress,
                                      &StreamState::onData, userValueOf(state));
  } else {
    handle = api.PlaybackByTime(login, request.channel, toTime32(request.from).value_or(0),
                                toTime32(request.to).value_or(0), &ignoreProgress,
                                &StreamState::onData, userValueOf(state), 0, 0);
  }
  if (handle <= 0) throw callFailed(call, "returned " + std::to_string(handle));
  OpenHandle play(handle, [&api](Long h) { return api.StopPlayback(h, 0, 0); });

  PlaybackResult result;
  result.handle = handle;
  // The recording's span: the file's, or the window's.
  const std::time_t contentStart = request.file ? std::time_t(request.file->startTime) : request.from;
  const std::time_t contentEnd = request.file ? std::time_t(request.file->endTime) : request.to;
  result.recordingSeconds = std::max<double>(0, static_cast<double>(contentEnd - contentStart));
  const bool limited = !request.endWithRecording || request.seconds > 0;
  // The time the pause and the seek are placed in: the time given, else the recording's.
  const double plannedSeconds = limited ? request.seconds : std::max(1.0, result.recordingSeconds);
  const double totalMs = plannedSeconds * 1000 + request.pauseMilliseconds;
  // The first data is waited for as long as the time given; without one, as long as the
  // recording lasts, within bounds.
  result.firstDataLimitSeconds =
      limited ? request.seconds : std::clamp(result.recordingSeconds, 5.0, 30.0);
  auto tick = [&] {
    if (progress) {
      std::lock_guard lock(state.mutex);
      progress->update(millisecondsSince(start) / totalMs,
                       formatBytes(state.counter.stats().bytes) + ", " +
                           std::to_string(state.counter.stats().frames) + " frames");
    }
  };
  auto at = [&](double ms) { return start + std::chrono::milliseconds(std::llround(ms)); };

  // Where the data went quiet from: its last block, or the end of a pause (nothing comes
  // while paused), or the start.
  std::optional<PlaybackEnd> ended;
  bool pausing = false;
  SteadyClock::time_point resumed = start;
  const auto over = [&]() -> bool {
    if (ended) return true;
    if (request.endEarly && request.endEarly()) {
      ended = PlaybackEnd::reader;
      return true;
    }
    if (!request.endWithRecording || pausing) return false;
    std::lock_guard lock(state.mutex);
    const auto quietSince = std::max(state.lastData.value_or(start), resumed);
    const auto quiet = SteadyClock::now() - quietSince;
    if (!state.lastData) {
      if (quiet >= std::chrono::duration<double>(result.firstDataLimitSeconds)) ended = PlaybackEnd::dataStopped;
    } else if (const auto last = state.counter.stats().lastFrameTime;
               last && *last + 1 >= contentEnd && quiet >= kPlaybackEndQuiet) {
      // Frames carry whole seconds: the last one of a recording is in its last second.
      ended = PlaybackEnd::recording;
    } else if (quiet >= kPlaybackQuiet) {
      ended = PlaybackEnd::dataStopped;
    }
    return ended.has_value();
  };

  // Speed: one step per call, the value rising (faster) or falling (slower) from the last.
  int speedValue = 0;
  for (int i = 0; i < std::abs(request.speedSteps); ++i) {
    speedValue += request.speedSteps > 0 ? 1 : -1;
    const int a = speedValue / 10;
    const int b = speedValue % 10;
    if (!api.PlaybackControl(handle, a, b))
      throw callFailed("Qorv_PlaybackControl", "returned false for speed value " +
                                                   std::to_string(speedValue));
    result.steps.push_back(std::string(request.speedSteps > 0 ? "faster" : "slower") +
                           " (speed value " + std::to_string(speedValue) + ")");
  }

  const double pauseAt = plannedSeconds * 1000 / 3;
  const double seekAt = plannedSeconds * 2000 / 3 + request.pauseMilliseconds;
  if (request.pauseMilliseconds > 0 && sleepUntil(at(pauseAt), tick, over)) {
    if (!api.PausePlayback(handle, 0, 0, true)) throw callFailed("Qorv_PausePlayback", "returned false for pause");
    result.steps.push_back("pause");
    pausing = true;
    // Blocks already on their way are not counted against the pause.
    const double grace = std::min(200.0, request.pauseMilliseconds / 2.0);
    if (sleepUntil(at(pauseAt + grace), tick, over)) {
      {
        std::lock_guard lock(state.mutex);
        state.paused = true;
      }
      sleepUntil(at(pauseAt + request.pauseMilliseconds), tick, over);
      std::lock_guard lock(state.mutex);
      state.paused = false;
    }
    if (!api.PausePlayback(handle, 0, 0, false))
      throw callFailed("Qorv_PausePlayback", "returned false for resume");
    result.steps.push_back("resume");
    pausing = false;
    resumed = SteadyClock::now();
  }
  if (request.seekSeconds && sleepUntil(at(seekAt), tick, over)) {
    int bytes = 0;
    if (request.file) {
      const long long length =
          static_cast<long long>(request.file->endTime) - request.file->startTime;
      if (length > 0)
        bytes = static_cast<int>(std::min<long double>(
            static_cast<long double>(recordBytes(*request.file, session.family())) *
                *request.seekSeconds / length,
            INT32_MAX));
    }
    {
      std::lock_guard lock(state.mutex);
      result.contentTimeBeforeSeek = state.counter.stats().lastFrameTime;
    }
    if (!api.SeekPlayBack(handle, *request.seekSeconds, bytes, 0, 0))
      throw callFailed("Qorv_SeekPlayBack", "returned false for " +
                                                std::to_string(*request.seekSeconds) + " s");
    result.steps.push_back("seek to " + std::to_string(*request.seekSeconds) + " s (" +
                           std::to_string(bytes) + " bytes)");
    // The data after the seek comes from elsewhere in the recording: quiet counts anew.
    resumed = SteadyClock::now();
  }
  sleepUntil(limited ? at(totalMs) : SteadyClock::time_point::max(), tick, over);
  result.end = ended ? *ended : interrupted() ? PlaybackEnd::interrupted : PlaybackEnd::seconds;

  const bool stopped = play.stop();
  const auto end = SteadyClock::now();
  {
    std::lock_guard lock(state.mutex);
    result.stream.media = state.counter.stats();
    result.stream.blocks = state.blocks;
    result.stream.dataTypes = state.dataTypes;
    result.stream.seconds = std::chrono::duration<double>(end - start).count();
    if (state.firstData)
      result.stream.firstDataMilliseconds =
          std::chrono::duration<double, std::milli>(*state.firstData - start).count();
    result.bytesWhilePaused = state.bytesWhilePaused;
    if (request.seekSeconds) result.contentTimeAfterSeek = state.counter.stats().lastFrameTime;
    if (state.writeFailed) throw localFileError("write", request.output, EIO);
    if (state.file.is_open()) {
      state.file.close();
      if (!state.file) throw localFileError("write", request.output, EIO);
    }
  }
  if (!stopped) throw callFailed("Qorv_StopPlayback", "returned false");
  if (result.stream.blocks == 0 && !interrupted())
    throw nothingArrived(call, "no playback data within " +
                                   formatNumber(result.firstDataLimitSeconds) + " s");
  if (progress && !interrupted()) progress->finish(formatBytes(result.stream.media.bytes));
  return result;
}

std::string_view playbackEndName(PlaybackEnd end) {
  switch (end) {
    case PlaybackEnd::recording: return "recording-end";
    case PlaybackEnd::dataStopped: return "data-stopped";
    case PlaybackEnd::seconds: return "seconds";
    case PlaybackEnd::reader: return "reader";
    case PlaybackEnd::interrupted: return "interrupted";
  }
  return "?";
}

// ---- download ----------------------------------------------------------------------------------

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
  const Long handle = api.DownLoadByRecordFile(login, request.channel, &request.file,
                                               request.target.c_str(), &DownloadState::onProgress,
                                               userValueOf(state));
  if (handle <= 0) throw callFailed("Qorv_DownLoadByRecordFile", "returned " + std::to_string(handle));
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
    }
    const WaitResult waited =
        waitUntil(state.mutex, state.changed, [&] { return state.tracker.ended(); }, deadline, tick);
    if (waited == WaitResult::ready) break;
    if (waited == WaitResult::interrupted) throw Failure(kExitInterrupted, "interrupted");
    std::lock_guard lock(state.mutex);
    const DownloadTracker& t = state.tracker;
    const auto now = SteadyClock::now();
    if (t.style() == ProgressStyle::bytes && t.total() == 0 && t.calls() > 0 &&
        now >= t.lastChange() + kUnknownTotalSettle)
      break;  // no size to compare with: the data stopped coming
    if (now >= t.lastChange() + idle) {
      throw nothingArrived("Qorv_DownLoadByRecordFile",
                           "no download progress for " +
                               formatNumber(request.idleTimeoutMilliseconds / 1000.0) +
                               " s (" + downloadStateName(t.state()) + ", position " +
                               std::to_string(t.position()) + " of " + std::to_string(t.total()) +
                               ")");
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
      throw nothingArrived("Qorv_DownLoadByRecordFile", "the plug-in reports the download stalled (-1)");
    if (t.state() == DownloadTracker::State::failed)
      throw nothingArrived("Qorv_DownLoadByRecordFile",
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
                                                      "complete, but " + request.target +
                                                          " does not exist");
  if (result.fileBytes == 0)
    throw nothingArrived("Qorv_DownLoadByRecordFile", "the plug-in reported the download "
                                                      "complete, but " + request.target +
                                                          " is empty");
  if (progress)
    progress->finish(formatBytes(result.fileBytes) + " in " +
                     formatFixed(result.milliseconds / 1000, 1) + " s");
  return result;
}

// ---- commands -------------------------------------------------------------------------------------

namespace {

Json downloadJson(const DownloadResult& r) {
  return Json{{"handle", r.handle},       {"output", r.target},
              {"file_bytes", r.fileBytes}, {"format", r.format},
              {"ms", r.milliseconds},      {"total", r.total},
              {"position", r.position},    {"progress_calls", r.progressCalls}};
}

struct SearchOptions {
  std::string plugin;
  ConnectionOptions connection;
  TimeWindow window;
  int channel = 0;
  std::string recordType = "all";
  int maxCount = 200;
  double timeoutSeconds = 20;
};

void addSearchOptions(Cli& cli, CLI::App& command, SearchOptions& options) {
  cli.addDeviceOptions(command, options.plugin, options.connection);
  command.add_option("-c,--channel", options.channel, "channel (0-based)")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  addTimeWindowOptions(command, options.window);
  command.add_option("--type", options.recordType,
                     "record type: all; brivane: motion-alarm, motion, timed, manual; "
                     "calmoth: motion, alarm, manual, native; or the plug-in's number")
      ->capture_default_str();
  command.add_option("--max", options.maxCount, "entries the result list may hold")
      ->check(CLI::Range(1, 100000))
      ->capture_default_str();
  command.add_option("--search-timeout", options.timeoutSeconds, "seconds to wait for the result")
      ->check(CLI::Range(0.1, 3600.0))
      ->capture_default_str();
}

SearchRequest searchRequest(const SearchOptions& options) {
  SearchRequest request;
  const auto [from, to] = resolveTimeWindow(options.window, std::time(nullptr));
  request.channel = options.channel;
  request.from = from;
  request.to = to;
  const Family family = familyFromPath(resolvePluginPath(options.plugin));
  const auto type = parseSearchRecordType(family, options.recordType);
  if (!type)
    throw usageError("--type '" + options.recordType + "': expected " +
                     searchRecordTypeNames(family) + " or a number");
  request.recordType = *type;
  request.maxCount = options.maxCount;
  request.timeoutMilliseconds = static_cast<int>(std::lround(options.timeoutSeconds * 1000));
  return request;
}

// A list that may lack recordings says so: a warning, and "truncated" in the document.
void reportTruncation(const SearchResult& result, Output& out) {
  out.doc()["pages"] = result.pages;
  out.doc()["truncated"] = result.truncated;
  if (result.truncated) {
    out.doc()["truncated_reason"] = result.truncatedWhy;
    out.warning("search: " + result.truncatedWhy);
  }
}

void printSearch(const SearchRequest& request, const SearchResult& result, Family family,
                 Output& out) {
  Json entries = Json::array();
  for (std::size_t i = 0; i < result.entries.size(); ++i)
    entries.push_back(recordJson(result.entries[i], i, family));
  out.doc()["from"] = formatLocalTimeWithOffset(request.from);
  out.doc()["to"] = formatLocalTimeWithOffset(request.to);
  out.doc()["entries"] = std::move(entries);
  out.doc()["search_ms"] = result.milliseconds;
  reportTruncation(result, out);
  out.line((result.entries.empty() ? "" : recordTable(result.entries, family).render()) +
           std::to_string(result.entries.size()) + " recording" +
           (result.entries.size() == 1 ? "" : "s") + " on channel " +
           std::to_string(request.channel) + " from " + formatLocalTime(request.from) + " to " +
           formatLocalTime(request.to));
}

// The entry named by --file, else by --index.
std::size_t selectEntry(const SearchResult& result, const std::string& name, int index) {
  if (!name.empty()) {
    for (std::size_t i = 0; i < result.entries.size(); ++i)
      if (fixedText(result.entries[i].fileName, kRecordFileNameSize) == name) return i;
    throw nothingArrived("Qorv_QueryRecrodFile", "no recording named '" + name + "' in the window");
  }
  if (result.entries.empty())
    throw nothingArrived("Qorv_QueryRecrodFile", "no recording in the time window");
  if (index < 0 || static_cast<std::size_t>(index) >= result.entries.size())
    throw usageError("--index " + std::to_string(index) + ": the search found " +
                     std::to_string(result.entries.size()) + " recordings");
  return static_cast<std::size_t>(index);
}

void runSearch(const SearchOptions& options, const Cli& cli, Output& out) {
  checkConnection(options.connection);
  const SearchRequest request = searchRequest(options);
  Session session(options.plugin, cli.global().adapterId);
  LoginDeviceInfo info{};
  const Long login = session.login(options.connection, &info);
  checkChannel(info, request.channel);
  // A device may take seconds to answer: what is being waited for.
  out.note("searching channel " + std::to_string(request.channel) + " from " +
           formatLocalTime(request.from) + " to " + formatLocalTime(request.to));
  const SearchResult result = searchRecordings(session, login, request);
  out.doc()["plugin"] = session.path();
  out.doc()["channel"] = request.channel;
  printSearch(request, result, session.family(), out);
}

struct PlaybackOptions {
  SearchOptions search;
  std::string file;
  int index = -1;
  double seconds = 0;  // 0: to the recording's end (with -o -: kStdoutPlaybackSeconds)
  int speedSteps = 0;
  int pauseMilliseconds = 0;
  int seekSeconds = -1;
  std::string output;
  std::string format = "mkv";
  bool force = false;
};

// How long the stream on stdout plays without -s.
constexpr double kStdoutPlaybackSeconds = 10;

// "played 3s of the recording's 3s: the recording ended": how much of it came, and why it
// stopped there.
std::string playedLine(const PlaybackResult& result, const PlaybackRequest& request,
                       double secondsGiven) {
  const MediaStats& m = result.stream.media;
  const std::string of = std::string(request.file ? " of the recording's " : " of the window's ") +
                         formatDuration(std::llround(result.recordingSeconds));
  // The video frames at their rate: a by-time window's recordings with gaps between them
  // count for what they hold.
  const std::string played =
      m.videoFrames > 0 && m.frameRate > 0
          ? "played " + formatDuration(std::llround(double(m.videoFrames) / m.frameRate)) + of
          : "played no video" + of;
  switch (result.end) {
    case PlaybackEnd::recording:
      return played + ": the recording ended";
    case PlaybackEnd::dataStopped:
      return played + ": the device sent nothing more for " +
             formatNumber(std::chrono::duration<double>(kPlaybackQuiet).count()) + " s";
    case PlaybackEnd::seconds:
      return played + ": stopped at --seconds " + formatNumber(secondsGiven) +
             " (without it the playback lasts to the recording's end)";
    case PlaybackEnd::reader:
      return played + ": the reader closed the stream";
    case PlaybackEnd::interrupted:
      return played + ": interrupted";
  }
  return played;
}

void runPlaybackCommand(const PlaybackOptions& options, const Cli& cli, Output& out) {
  checkConnection(options.search.connection);
  const SearchRequest search = searchRequest(options.search);
  const StdoutStreams* streams = cli.stdoutStreams();
  const bool toStdout = streams && options.output == kStdoutPath;
  if (toStdout && cli.global().json)
    throw usageError("-o - writes the stream to stdout: no --json with it");
  // With the stream on stdout, every line of text goes to stderr.
  const auto say = [&out, toStdout](std::string_view text) {
    if (toStdout) out.note(text);
    else out.line(text);
  };
  if (!options.output.empty() && !toStdout)
    checkOutputFile(options.output,
                    options.force ? ExistingFile::overwrite : ExistingFile::refuse,
                    "--force to overwrite");
  Session session(options.search.plugin, cli.global().adapterId);
  LoginDeviceInfo info{};
  const Long login = session.login(options.search.connection, &info);
  checkChannel(info, search.channel);
  PlaybackRequest request;
  request.channel = search.channel;
  request.from = search.from;
  request.to = search.to;
  // Without -s a playback to a file (or none) lasts as long as the recording; the stream on
  // stdout keeps its own default.
  request.endWithRecording = !toStdout;
  request.seconds = options.seconds > 0 ? options.seconds : toStdout ? kStdoutPlaybackSeconds : 0;
  request.speedSteps = options.speedSteps;
  request.pauseMilliseconds = options.pauseMilliseconds;
  if (options.seekSeconds >= 0) request.seekSeconds = options.seekSeconds;
  request.output = options.output;
  out.doc()["plugin"] = session.path();
  if (!options.file.empty() || options.index >= 0) {
    // By file: the entry goes back exactly as the search delivered it.
    const SearchResult found = searchRecordings(session, login, search);
    const std::size_t i = selectEntry(found, options.file, std::max(options.index, 0));
    request.file = found.entries[i];
    out.doc()["mode"] = "file";
    out.doc()["entry"] = recordJson(found.entries[i], i, session.family());
    say("playing " + printableText(fixedText(request.file->fileName, kRecordFileNameSize)) +
             " (" + formatLocalTime(request.file->startTime) + " to " +
             formatLocalTime(request.file->endTime) + ")");
  } else {
    out.doc()["mode"] = "time";
    out.doc()["from"] = formatLocalTimeWithOffset(search.from);
    out.doc()["to"] = formatLocalTimeWithOffset(search.to);
    say("playing channel " + std::to_string(search.channel) + " from " +
             formatLocalTime(search.from) + " to " + formatLocalTime(search.to));
  }
  PlaybackResult result;
  if (toStdout) {
    result = streams->playback(session, login, request, options.format, out);
  } else {
    ProgressBar progress(out, "playback");
    result = runPlayback(session, login, request, &progress);
  }
  for (const auto& step : result.steps) say("  " + step);
  for (const auto& line : streamLines(result.stream)) say(line);
  if (request.pauseMilliseconds > 0)
    say(formatBytes(result.bytesWhilePaused) + " arrived while paused");
  const MediaStats& m = result.stream.media;
  if (m.firstFrameTime && m.lastFrameTime)
    say("content from " + formatLocalTime(*m.firstFrameTime) + " to " +
             formatLocalTime(*m.lastFrameTime));
  if (!toStdout) say(playedLine(result, request, options.seconds));
  out.doc()["ended_by"] = playbackEndName(result.end);
  out.doc()["played_seconds"] =
      m.videoFrames > 0 && m.frameRate > 0 ? Json(double(m.videoFrames) / m.frameRate) : Json(nullptr);
  out.doc()["recording_seconds"] = result.recordingSeconds;
  out.doc()["handle"] = result.handle;
  out.doc()["steps"] = result.steps;
  out.doc()["stream"] = streamJson(result.stream);
  out.doc()["bytes_while_paused"] = result.bytesWhilePaused;
  auto timeJson = [](const std::optional<std::time_t>& t) {
    return t ? Json(formatLocalTimeWithOffset(*t)) : Json(nullptr);
  };
  out.doc()["content_first"] = timeJson(m.firstFrameTime);
  out.doc()["content_last"] = timeJson(m.lastFrameTime);
  if (request.seekSeconds) out.doc()["content_before_seek"] = timeJson(result.contentTimeBeforeSeek);
  if (!request.output.empty() && !toStdout) out.doc()["output"] = request.output;
}

struct DownloadOptions {
  SearchOptions search;
  std::string file;
  int index = 0;
  bool all = false;
  std::string output;
  std::string format = "raw";
  double idleSeconds = 30;
  bool force = false;
  bool skipExisting = false;
};

// The file name --all gives a recording: its channel, start and type, as in
// "ch00-20240501-103000-motion.raw"; never ".avi" by accident (the name decides the format
// for Calmoth).
std::string recordingFileName(const RecordFileInfo& entry, Family family, const std::string& format) {
  std::string start = formatLocalTime(entry.startTime);  // 2024-05-01T10:30:00
  std::string stamp;
  for (char c : start)
    if (c != '-' && c != ':') stamp += c == 'T' ? '-' : c;
  std::string type = recordTypeName(family, entry.recordType);
  for (char& c : type)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) c = '_';
  char channel[16];
  std::snprintf(channel, sizeof channel, "ch%02u", static_cast<unsigned>(entry.channel));
  return std::string(channel) + "-" + stamp + "-" + type + "." + format;
}

void warnIfNoParser(const Session& session, const std::string& target, Output& out) {
  if (session.family() != Family::calmoth || target.find(".avi") == std::string::npos) return;
  if (!fs::exists(programFolder() / "SDK/QORVSDK/StreamReaderModule.dll"))
    out.warning("SDK/QORVSDK/StreamReaderModule.dll is not in the run tree " +
                programFolder().string() + ": Calmoth cannot convert to AVI");
}

void runDownloadCommand(const DownloadOptions& options, const Cli& cli, Output& out) {
  checkConnection(options.search.connection);
  if (options.output.empty()) throw usageError("--output is required");
  if (options.format != "raw" && options.format != "avi")
    throw usageError("--format must be raw or avi");
  if (options.force && options.skipExisting)
    throw usageError("--force and --skip-existing exclude each other");
  const SearchRequest search = searchRequest(options.search);
  const ExistingFile existing = options.force          ? ExistingFile::overwrite
                                : options.skipExisting ? ExistingFile::skip
                                                       : ExistingFile::refuse;
  // The target checked before the device is touched; for --all, the folder now and each
  // name once the search has given it.
  if (options.all)
    checkOutputFolder(options.output);
  else
    checkOutputFile(options.output, existing, "--force to overwrite");
  Session session(options.search.plugin, cli.global().adapterId);
  LoginDeviceInfo info{};
  const Long login = session.login(options.search.connection, &info);
  checkChannel(info, search.channel);
  const SearchResult found = searchRecordings(session, login, search);
  reportTruncation(found, out);
  struct Planned {
    std::size_t index;
    std::string target;
  };
  std::vector<Planned> planned;
  std::vector<std::string> skipped;
  if (options.all) {
    if (found.entries.empty())
      throw nothingArrived("Qorv_QueryRecrodFile", "no recording in the time window");
    std::set<std::string> names;
    for (std::size_t i = 0; i < found.entries.size(); ++i) {
      std::string name = recordingFileName(found.entries[i], session.family(), options.format);
      // Two recordings of one channel, start and type: the second gets a number.
      for (int n = 2; !names.insert(name).second; ++n)
        name = recordingFileName(found.entries[i], session.family(),
                                 std::to_string(n) + "." + options.format);
      const std::string target = (fs::path(options.output) / name).string();
      if (checkOutputFile(target, existing, "--force to overwrite, --skip-existing to keep it"))
        planned.push_back({i, target});
      else
        skipped.push_back(target);
    }
  } else {
    planned.push_back({selectEntry(found, options.file, options.index), options.output});
  }
  out.doc()["plugin"] = session.path();
  out.doc()["skipped"] = skipped;
  for (const std::string& target : skipped) out.note("kept " + target + " (it exists)");
  Json downloads = Json::array();
  std::uint64_t totalBytes = 0;
  for (std::size_t n = 0; n < planned.size(); ++n) {
    const std::size_t i = planned[n].index;
    DownloadRequest request;
    request.file = found.entries[i];
    request.channel = search.channel;
    request.target = planned[n].target;
    request.idleTimeoutMilliseconds = static_cast<int>(std::lround(options.idleSeconds * 1000));
    warnIfNoParser(session, request.target, out);
    DownloadResult result;
    try {
      ProgressBar progress(out, (planned.size() > 1 ? std::to_string(n + 1) + " of " +
                                                          std::to_string(planned.size()) + " "
                                                    : std::string()) +
                                    fs::path(request.target).filename().string());
      result = runDownload(session, login, request, &progress);
    } catch (const Failure& failure) {
      // Whatever the plug-in wrote so far stays; say where.
      std::error_code ec;
      const auto size = fs::file_size(request.target, ec);
      if (ec || size == 0) throw;
      Json detail = failure.detail();
      detail["partial_file"] = request.target;
      detail["partial_bytes"] = size;
      throw Failure(failure.exitCode(),
                    failure.message() + "; partial file left: " + request.target + " (" +
                        formatBytes(size) + ")",
                    std::move(detail));
    }
    totalBytes += result.fileBytes;
    Json entry = downloadJson(result);
    entry["entry"] = recordJson(found.entries[i], i, session.family());
    downloads.push_back(std::move(entry));
    out.line("#" + std::to_string(i) + " " +
             printableText(fixedText(found.entries[i].fileName, kRecordFileNameSize)) + " -> " +
             shownPath(result.target) + ": " + formatBytes(result.fileBytes) + ", " + result.format +
             " file, " + formatFixed(result.milliseconds / 1000, 1) + " s");
  }
  out.doc()["downloads"] = std::move(downloads);
  if (options.all)
    out.line(std::to_string(planned.size()) + " downloads, " + formatBytes(totalBytes) +
             (skipped.empty() ? "" : ", " + std::to_string(skipped.size()) + " kept as they were"));
}

}  // namespace

void registerRecordCommands(Cli& cli) {
  auto search = std::make_shared<SearchOptions>();
  CLI::App* searchCommand =
      cli.add(cli.app(), "search", "list the recordings of a channel in a time window",
              [&cli, search](Output& out) { runSearch(*search, cli, out); });
  addSearchOptions(cli, *searchCommand, *search);

  auto playback = std::make_shared<PlaybackOptions>();
  CLI::App* playbackCommand = cli.add(
      cli.app(), "playback",
      "play back by file (--file/--index, from a search of the window) or by time (the window)",
      [&cli, playback](Output& out) { runPlaybackCommand(*playback, cli, out); });
  addSearchOptions(cli, *playbackCommand, playback->search);
  playbackCommand->add_option("--file", playback->file, "play the recording of this name");
  playbackCommand->add_option("--index", playback->index, "play the search entry of this index")
      ->check(CLI::NonNegativeNumber);
  playbackCommand
      ->add_option("-s,--seconds", playback->seconds,
                   "stop after this many seconds (default: when the recording ends, or the "
                   "window's recordings: the device sends no more; with -o -: 10)")
      ->check(CLI::Range(0.1, 86400.0));
  playbackCommand->add_option("--speed", playback->speedSteps,
                              "speed steps right after the start (> 0 faster, < 0 slower)")
      ->check(CLI::Range(-16, 16));
  playbackCommand->add_option("--pause", playback->pauseMilliseconds,
                              "pause for this many milliseconds after a third of the time (-s, else the "
                              "recording's length)")
      ->check(CLI::Range(0, 3600000));
  playbackCommand->add_option("--seek", playback->seekSeconds,
                              "seek to this offset (s) after two thirds of the time")
      ->check(CLI::NonNegativeNumber);
  addStreamOutputOptions(cli, *playbackCommand, playback->output, playback->format);
  playbackCommand->add_flag("--force", playback->force, "overwrite the output file if it exists");

  auto download = std::make_shared<DownloadOptions>();
  CLI::App* downloadCommand = cli.add(
      cli.app(), "download",
      "download one entry (--index/--file) or all entries (--all) of a search; a path "
      "with .avi asks for AVI",
      [&cli, download](Output& out) { runDownloadCommand(*download, cli, out); });
  addSearchOptions(cli, *downloadCommand, download->search);
  downloadCommand->add_option("--file", download->file, "download the recording of this name");
  downloadCommand->add_option("--index", download->index, "download the search entry of this index")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  downloadCommand->add_flag("--all", download->all, "download every entry of the search");
  downloadCommand->add_option("-o,--output", download->output,
                              "target file (with --all: the folder)")
      ->transform(userPath());
  downloadCommand->add_option("--format", download->format,
                              "with --all: raw or avi (the file extension)")
      ->capture_default_str();
  downloadCommand->add_flag("--force", download->force, "overwrite files that exist");
  downloadCommand->add_flag("--skip-existing", download->skipExisting,
                            "with --all: keep files that exist and download the others");
  cli.onlyWith(*downloadCommand, "--format",
               "--all (one download takes its format from the file name: .avi asks for AVI)",
               [download] { return download->all; });
  cli.onlyWith(*downloadCommand, "--skip-existing", "--all", [download] { return download->all; });
  // --all downloads every entry: naming one does nothing there.
  for (const char* one : {"--index", "--file"})
    cli.onlyWith(*downloadCommand, one, "one download, not --all", [download] { return !download->all; });
  downloadCommand->add_option("--idle-timeout", download->idleSeconds,
                              "give up after this many seconds without progress")
      ->check(CLI::Range(0.1, 86400.0))
      ->capture_default_str();
}

}  // namespace qorv::host::cli
