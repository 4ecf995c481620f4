// Talk: a tone sent to the device in blocks, and what comes back counted.
#include <cmath>
#include <thread>

#include "failure.h"
#include "operations.h"
#include "tone.h"

namespace qorv::host::cli {

namespace {

struct TalkState {
  std::mutex mutex;
  std::uint64_t blocks = 0;
  std::uint64_t bytes = 0;
  MediaFrameCounter counter;

  static void QORV_CALLBACK onAudio(Long, const char* data, ULong size, std::uint8_t,
                                    UserValue user) {
    auto* self = fromUserValue<TalkState>(user);
    if (!self || !data) return;
    try {
      std::lock_guard lock(self->mutex);
      ++self->blocks;
      self->bytes += size;
      self->counter.feed(reinterpret_cast<const std::uint8_t*>(data), size);
    } catch (...) {
    }
  }
};

}  // namespace

TalkResult runTalk(Session& session, Long login, const TalkRequest& request,
                   ProgressBar* progress) {
  const auto& api = session.api();
  TalkState& state = session.keep<TalkState>();
  TalkFormat format = request.format;
  const Long handle = api.StartTalk(login, &format, &TalkState::onAudio, userValueOf(state));
  if (handle == 0) throw callFailed("Qorv_StartTalk", "returned 0");
  OpenHandle talk(handle, [&api](Long h) { return api.StopTalk(h, 0); });

  TalkResult result;
  result.handle = handle;
  ToneGenerator tone(request.frequency, format.sampleRate > 0 ? format.sampleRate : 8000);
  const std::size_t samples = static_cast<std::size_t>(std::max(
      1, (format.sampleRate > 0 ? format.sampleRate : 8000) * request.blockMilliseconds / 1000));
  const auto start = SteadyClock::now();
  const auto block = std::chrono::milliseconds(request.blockMilliseconds);
  const auto end = start + std::chrono::milliseconds(std::llround(request.seconds * 1000));
  // Blocks go out at the pace they would be spoken.
  for (auto next = start; next < end && !interrupted(); next += block) {
    std::this_thread::sleep_until(next);
    const auto data = tone.nextBlock(samples);
    const int rc = api.SendTalkData(handle, reinterpret_cast<const char*>(data.data()),
                                    static_cast<int>(data.size()));
    ++result.sentBlocks;
    if (rc > 0) {
      result.sentBytes += data.size();
    } else {
      ++result.refusedBlocks;
    }
    if (progress) {
      std::lock_guard lock(state.mutex);
      progress->update(
          millisecondsSince(start) / (request.seconds * 1000),
          "sent " + formatBytes(result.sentBytes) + ", received " + formatBytes(state.bytes));
    }
  }
  // What the device sends back may trail the last block a little.
  sleepUntil(SteadyClock::now() + std::chrono::milliseconds(300));
  const bool stopped = talk.stop();
  result.seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  {
    std::lock_guard lock(state.mutex);
    result.receivedBlocks = state.blocks;
    result.receivedBytes = state.bytes;
    result.receivedFrames = state.counter.stats().frames;
  }
  if (progress) progress->finish("received " + formatBytes(result.receivedBytes));
  if (!stopped) throw callFailed("Qorv_StopTalk", "returned false");
  if (result.sentBlocks > 0 && result.refusedBlocks == result.sentBlocks)
    throw callFailed("Qorv_SendTalkData", "refused every block");
  if (result.receivedBlocks == 0 && !interrupted())
    throw nothingArrived("TalkDataCallback",
                         "no audio came back within " + formatNumber(request.seconds) + " s");
  return result;
}

}  // namespace qorv::host::cli
