// Playback by file or by time, with speed steps, a pause and a seek, to its end.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "codes.h"
#include "failure.h"
#include "local_time.h"
#include "operations.h"

namespace qorv::host::cli {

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
  const std::time_t contentStart =
      request.file ? std::time_t(request.file->startTime) : request.from;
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
    {
      std::lock_guard lock(state.mutex);
      if (state.file.failed()) ended = PlaybackEnd::fileFailed;
    }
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
      if (quiet >= std::chrono::duration<double>(result.firstDataLimitSeconds))
        ended = PlaybackEnd::dataStopped;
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
      throw callFailed("Qorv_PlaybackControl",
                       "returned false for speed value " + std::to_string(speedValue));
    result.steps.push_back(std::string(request.speedSteps > 0 ? "faster" : "slower") +
                           " (speed value " + std::to_string(speedValue) + ")");
  }

  const double pauseAt = plannedSeconds * 1000 / 3;
  const double seekAt = plannedSeconds * 2000 / 3 + request.pauseMilliseconds;
  if (request.pauseMilliseconds > 0 && sleepUntil(at(pauseAt), tick, over)) {
    if (!api.PausePlayback(handle, 0, 0, true))
      throw callFailed("Qorv_PausePlayback", "returned false for pause");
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
      throw callFailed("Qorv_SeekPlayBack",
                       "returned false for " + std::to_string(*request.seekSeconds) + " s");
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
    closeStreamFile(state, request.output);
  }
  if (!stopped) throw callFailed("Qorv_StopPlayback", "returned false");
  if (result.stream.blocks == 0 && !interrupted())
    throw nothingArrived(
        call, "no playback data within " + formatNumber(result.firstDataLimitSeconds) + " s");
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
    case PlaybackEnd::fileFailed: return "file-failed";
  }
  return "?";
}

}  // namespace qorv::host::cli
