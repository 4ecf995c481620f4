// Live views: the stream callback and its figures, a capture, key frame requests.
#include <cerrno>
#include <cmath>

#include "codes.h"
#include "failure.h"
#include "operations.h"

namespace qorv::host::cli {

// The plug-in calls this with each block of a live view or playback. All figures change under one
// hold of the mutex, so a reader that locks it sees counts, times and media statistics that belong
// together. The waiters are woken after the lock is released. Empty blocks leave the state
// untouched.
int QORV_CALLBACK StreamState::onData(Long, int dataType, const std::uint8_t* data, int size,
                                      UserValue user) {
  auto* self = fromUserValue<StreamState>(user);
  if (!self || !data || size <= 0) return 1;
  try {
    const auto now = SteadyClock::now();
    {
      std::lock_guard lock(self->mutex);
      // Set once and never moved: the time to first data and the delay before a key frame request
      // are both measured from it.
      if (!self->firstData) self->firstData = now;
      self->lastData = now;
      ++self->blocks;
      ++self->dataTypes[dataType];
      const FeedResult found = self->counter.feed(data, static_cast<std::size_t>(size));
      if (self->paused) self->bytesWhilePaused += static_cast<std::uint64_t>(size);
      // Only the first key frame found after the request is timed; one that came before
      // keyFrameAsked was set does not count. captureLive subtracts the two times for the latency.
      if (found.keyFrames > 0 && self->keyFrameAsked && !self->keyFrameSeen)
        self->keyFrameSeen = now;
      self->file.write(data, static_cast<std::size_t>(size));
      // The tap runs with the mutex held, so it must not lock the state itself, and a slow tap
      // holds up the readers. In return, whoever clears the tap under the same mutex knows that no
      // call to it is still running.
      if (self->tap) self->tap(data, static_cast<std::size_t>(size), now);
    }
    self->changed.notify_all();
  } catch (...) {
    // Nothing may unwind into the plug-in's thread.
  }
  // Calmoth hands this back to its SDK: go on delivering.
  return 1;
}

void openStreamFile(StreamState& state, const std::string& path) {
  if (const int error = state.file.open(path)) throw localFileError("create", path, error);
}

// The callback writes to the file under the state's mutex, so captureLive calls this with that
// mutex held. It must not be locked again in here.
void closeStreamFile(StreamState& state, const std::string& path) {
  if (const int error = state.file.close()) throw localFileError("write", path, error);
}

namespace {

// "channel 12: the device has no such channel (12 channels: 4 analog from 1, 8 IP from 33)".
std::string noSuchChannelText(int hostChannel, const std::optional<ChannelLayout>& layout) {
  // Without a layout the text ends after the first sentence. With a layout but no channel count,
  // the brackets hold the layout alone.
  std::string text = "channel " + std::to_string(hostChannel) + ": the device has no such channel";
  if (!layout) return text;
  text += " (";
  if (layout->deviceChannels)
    text += std::to_string(*layout->deviceChannels) +
            (*layout->deviceChannels == 1 ? " channel: " : " channels: ");
  return text + describeLayout(*layout) + ")";
}

Failure keyFrameRefused(int sentChannel) {
  return callFailed("Qorv_MakeKeyFrame",
                    "returned false (sent as channel " + std::to_string(sentChannel) + ")");
}

// Locks the mutex itself, so the caller must not hold it. The seconds run from start to end and
// include the wait for the first data, which lowers the bitrate of a slow start. Called with the
// current time as end, it gives running figures.
StreamSummary summarize(StreamState& state, SteadyClock::time_point start,
                        SteadyClock::time_point end) {
  std::lock_guard lock(state.mutex);
  StreamSummary summary;
  summary.media = state.counter.stats();
  summary.blocks = state.blocks;
  summary.dataTypes = state.dataTypes;
  summary.seconds = std::chrono::duration<double>(end - start).count();
  if (state.firstData)
    summary.firstDataMilliseconds =
        std::chrono::duration<double, std::milli>(*state.firstData - start).count();
  return summary;
}

// Takes the lock too: the tick that calls it has to run with the mutex free.
std::string streamDetail(StreamState& state) {
  std::lock_guard lock(state.mutex);
  return formatBytes(state.counter.stats().bytes) + ", " +
         std::to_string(state.counter.stats().frames) + " frames";
}

}  // namespace

// The detail tells two cases apart: with no layout "device_channels" is absent, and with a layout
// that lacks the count it is null.
Failure noSuchChannel(int hostChannel, const std::optional<ChannelLayout>& layout) {
  Json detail{{"channel", hostChannel}, {"reason", "no such channel"}};
  if (layout) {
    detail["device_channels"] =
        layout->deviceChannels ? Json(*layout->deviceChannels) : Json(nullptr);
    detail["layout"] = describeLayout(*layout);
  }
  return Failure(kExitUsage, noSuchChannelText(hostChannel, layout) + "; no key frame asked",
                 std::move(detail));
}

// The bitrate is the average over the whole span: 1,000,000 bytes in 4 s give 2,000,000 bps, and a
// span of 0 gives 0 instead of a division by zero. Size and frame rate appear only once there are
// video frames, while "first_data_ms" is always there, null if nothing came.
Json streamJson(const StreamSummary& summary) {
  const MediaStats& m = summary.media;
  Json types = Json::object();
  for (const auto& [type, count] : summary.dataTypes) types[std::to_string(type)] = count;
  Json json{{"bytes", m.bytes},
            {"blocks", summary.blocks},
            {"seconds", summary.seconds},
            {"bitrate_bps", summary.seconds > 0 ? m.bytes * 8 / summary.seconds : 0.0},
            {"frames", m.frames},
            {"video_frames", m.videoFrames},
            {"key_frames", m.keyFrames},
            {"audio_frames", m.audioFrames},
            {"other_bytes", m.otherBytes},
            {"data_types", std::move(types)}};
  if (m.videoFrames) {
    json["width"] = m.width;
    json["height"] = m.height;
    json["frame_rate"] = m.frameRate;
  }
  if (m.audioFrames) json["audio_rate"] = m.audioRate;
  json["first_data_ms"] =
      summary.firstDataMilliseconds ? Json(*summary.firstDataMilliseconds) : Json(nullptr);
  return json;
}

// Where the JSON has a null for the first data, the words leave the line out.
std::vector<std::string> streamLines(const StreamSummary& summary) {
  const MediaStats& m = summary.media;
  std::vector<std::string> lines;
  lines.push_back("received " + formatBytes(m.bytes) + " in " + std::to_string(summary.blocks) +
                  " blocks over " + formatFixed(summary.seconds, 2) +
                  " s: " + formatBitrate(summary.seconds > 0 ? m.bytes * 8 / summary.seconds : 0));
  std::string frames = "frames " + std::to_string(m.frames) + " (video " +
                       std::to_string(m.videoFrames) + ", key " + std::to_string(m.keyFrames) +
                       ", audio " + std::to_string(m.audioFrames) + ")";
  if (m.videoFrames)
    frames += ", " + std::to_string(m.width) + "x" + std::to_string(m.height) + " at " +
              std::to_string(m.frameRate) + " fps";
  lines.push_back(frames);
  if (summary.firstDataMilliseconds)
    lines.push_back("first data after " + formatFixed(*summary.firstDataMilliseconds, 1) + " ms");
  return lines;
}

// Whatever can be refused locally, the channel and the output file, is settled before the view
// opens. After the wait the order is stop, figures, close, and only then the errors, so a failed
// capture has still stopped its view and closed its file.
LiveResult captureLive(Session& session, Long login, const LiveRequest& request,
                       ProgressBar* progress) {
  const auto& api = session.api();
  std::optional<int> keyFrameSent = request.keyFrameChannel;
  // A channel given in the request is used as it stands; otherwise it is worked out from the
  // layout.
  if (request.keyFrameAfterMilliseconds && !keyFrameSent) {
    keyFrameSent = keyFrameChannel(session.family(), request.channelLayout, request.channel);
    if (!keyFrameSent) throw noSuchChannel(request.channel, request.channelLayout);
  }
  // The session keeps the state, not this stack frame, because its address goes to the plug-in as
  // the callback's user value.
  StreamState& state = session.keep<StreamState>();
  if (!request.output.empty()) openStreamFile(state, request.output);

  const auto start = SteadyClock::now();
  const auto call = startLiveView(session, login, request.channel, request.streamType, state);
  const Long handle = call->handle;
  const int error = call->error;
  if (handle <= 0) {
    if (error != 0) throw hostErrorFailure("Qorv_StartRealPlay", error);
    throw callFailed("Qorv_StartRealPlay",
                     "returned " + std::to_string(handle) + ", no error code");
  }
  OpenHandle live(handle, [&api](Long h) { return api.StopRealPlay(h, 0, 0) != 0; });

  // Counted from before the opening call, so a slow opening uses up part of the time: with 10 s
  // asked and 2 s to open, 8 s are left.
  const auto deadline = start + std::chrono::milliseconds(std::llround(request.seconds * 1000));
  bool keyFrameRequested = false;
  std::optional<Failure> keyFrameFailure;
  const auto statsEvery = std::chrono::milliseconds(std::llround(request.statsEverySeconds * 1000));
  auto nextStats = start + statsEvery;
  auto tick = [&] {
    if (progress)
      progress->update(millisecondsSince(start) / (request.seconds * 1000), streamDetail(state));
    if (request.onStats && statsEvery.count() > 0 && SteadyClock::now() >= nextStats) {
      // Moves on by a whole period, not from the current time, so late ticks do not add up: with a
      // period of 2 s, a tick at 2.1 s leaves the next one due at 4 s.
      nextStats += statsEvery;
      request.onStats(summarize(state, start, SteadyClock::now()));
    }
    if (!request.keyFrameAfterMilliseconds || keyFrameRequested) return;
    {
      std::lock_guard lock(state.mutex);
      // The delay starts at the first data, not at the opening: with 1000 ms asked and first data
      // at 300 ms, the request goes out at the first tick from 1300 ms on.
      if (!state.firstData || SteadyClock::now() - *state.firstData <
                                  std::chrono::milliseconds(*request.keyFrameAfterMilliseconds))
        return;
      // Noted before the call, so a key frame that arrives while MakeKeyFrame is still running is
      // counted.
      state.keyFrameAsked = SteadyClock::now();
    }
    // Set whatever the answer, so a refusal is not repeated at each tick. The failure is kept
    // rather than thrown here, and the view runs on to its normal end.
    keyFrameRequested = true;
    if (!api.MakeKeyFrame(login, *keyFrameSent, request.streamType))
      keyFrameFailure = keyFrameRefused(*keyFrameSent);
  };
  waitUntil(
      state.mutex, state.changed,
      [&] {
        return (request.stopAtKeyFrame && state.keyFrameSeen.has_value()) || state.file.failed();
      },
      deadline, tick);

  LiveResult result;
  result.handle = handle;
  // The end is taken after the stop, so the time the stop needs is part of the reported seconds.
  result.stopAccepted = live.stop();
  const auto end = SteadyClock::now();
  result.stream = summarize(state, start, end);
  {
    std::lock_guard lock(state.mutex);
    if (state.keyFrameAsked && state.keyFrameSeen)
      result.keyFrameLatencyMilliseconds =
          std::chrono::duration<double, std::milli>(*state.keyFrameSeen - *state.keyFrameAsked)
              .count();
    closeStreamFile(state, request.output);
  }
  // A file error has been thrown by now, so it comes before a refused key frame, which in turn
  // comes before missing data. An interrupted capture without data returns its result instead of
  // throwing.
  if (keyFrameFailure) throw *keyFrameFailure;
  if (result.stream.blocks == 0 && !interrupted())
    throw nothingArrived("Qorv_StartRealPlay",
                         "no stream data within " + formatNumber(request.seconds) + " s");
  // Bytes that never make a whole frame are no live view.
  if (result.stream.media.frames == 0 && !interrupted())
    throw nothingArrived("Qorv_StartRealPlay",
                         "no media frame within " + formatNumber(request.seconds) + " s (" +
                             formatBytes(result.stream.media.bytes) + " in " +
                             std::to_string(result.stream.blocks) + " blocks, none of it a frame)");
  if (progress && !interrupted()) progress->finish(formatBytes(result.stream.media.bytes));
  return result;
}

// Both lambdas share ownership of the call record and copy the API table, so neither refers to
// this stack frame and either can run after it is gone. The second stops a view only if the
// opening gave a valid handle.
std::shared_ptr<const LiveOpenCall> startLiveView(Session& session, Long login, int channel,
                                                  int streamType, StreamState& state) {
  auto call = std::make_shared<LiveOpenCall>();
  const host::PluginApi api = session.api();
  const UserValue user = userValueOf(state);
  session.callInterruptibly(
      "Qorv_StartRealPlay",
      [call, api, login, channel, streamType, user] {
        call->handle = api.StartRealPlay(login, channel, streamType, nullptr, &StreamState::onData,
                                         user, &call->error);
      },
      [call](const host::PluginApi& plugin) {
        if (call->handle > 0) plugin.StopRealPlay(call->handle, 0, 0);
      });
  return call;
}

void requestKeyFrame(Session& session, Long login, int channel, int streamType) {
  if (!session.api().MakeKeyFrame(login, channel, streamType)) throw keyFrameRefused(channel);
}

// Unlike captureLive, which throws for an unknown channel, this only warns and returns nothing, so
// the caller must be ready to go without a key frame request.
std::optional<int> liveKeyFrameChannel(const Session& session,
                                       const std::optional<ChannelLayout>& layout, int hostChannel,
                                       Output& out) {
  const std::optional<int> sent = keyFrameChannel(session.family(), layout, hostChannel);
  if (!sent)
    out.warning(noSuchChannelText(hostChannel, layout) +
                "; no key frame asked, the view starts at the device's next key frame");
  return sent;
}

// A refused opening is an answer with an error text, not an exception; of the outcomes handled
// here, only an interruption throws. Live means at least one video frame, so a channel that sends
// audio alone counts as not live.
ChannelAnswer probeChannel(Session& session, Long login, int channel, int streamType,
                           double seconds) {
  const auto& api = session.api();
  StreamState& state = session.keep<StreamState>();
  ChannelAnswer answer;
  const auto call = startLiveView(session, login, channel, streamType, state);
  const Long handle = call->handle;
  const int error = call->error;
  if (handle <= 0) {
    answer.error =
        error ? describeHostError(error) : "Qorv_StartRealPlay returned " + std::to_string(handle);
    return answer;
  }
  OpenHandle live(handle, [&api](Long h) { return api.StopRealPlay(h, 0, 0) != 0; });
  // The time runs from after the opening, so a slow opening does not shorten the wait for video.
  const WaitResult waited = waitUntil(
      state.mutex, state.changed, [&] { return state.counter.stats().videoFrames > 0; },
      SteadyClock::now() + std::chrono::milliseconds(std::llround(seconds * 1000)));
  // Stopped before the interruption is looked at, and without the mutex, which onData needs to
  // finish a block under way.
  live.stop();
  if (waited == WaitResult::interrupted) throw Failure(kExitInterrupted, "interrupted");
  std::lock_guard lock(state.mutex);
  answer.media = state.counter.stats();
  // Judged by the counter, not by how the wait ended: a frame that arrives between the deadline
  // and the stop still counts.
  answer.live = answer.media.videoFrames > 0;
  if (!answer.live)
    answer.error = state.blocks ? "data but no video frame within " + formatNumber(seconds) + " s"
                                : "no data within " + formatNumber(seconds) + " s";
  return answer;
}

}  // namespace qorv::host::cli
