#include "stream_context.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "CAVIConver.h"
#include "CFileNoConvert.h"
#include "callback_scope.h"
#include "frame_headers.h"
#include "settings.h"
#include "stream_parser_module.h"

namespace calmoth {

namespace {

std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

constexpr int kStalled = -1;
constexpr int kDiskFull = -2;

}  // namespace

StreamContext::StreamContext(std::int32_t handle, qorv::StreamDataCallback dataCallback,
                             qorv::ProgressCallback progressCallback, qorv::UserValue userData)
    : m_handle(handle),
      m_dataCallback(dataCallback),
      m_progressCallback(progressCallback),
      m_userData(userData) {
  const ParserImports& parser = parserImports();
  if (parser.create) m_parser = parser.create(0, 0);
}

StreamContext::~StreamContext() {
  StopConversion();
  m_converter.reset();
  const ParserImports& parser = parserImports();
  if (m_parser && parser.destroy) parser.destroy(m_parser);
}

void StreamContext::setExpectedBytes(std::uint64_t bytes) {
  constexpr std::uint64_t kMaxTotal = std::numeric_limits<std::int32_t>::max();
  constexpr unsigned kUnitStep = 10;  // bytes, KiB, MiB, GiB
  constexpr unsigned kLargestShift = 30;
  bytes = std::min<std::uint64_t>(bytes, kMaxTotal << kLargestShift);
  unsigned shift = 0;
  while (((bytes + (std::uint64_t{1} << shift) - 1) >> shift) > kMaxTotal) shift += kUnitStep;
  m_expectedBytes = bytes;
  m_unitShift = shift;
  m_totalSize = static_cast<std::uint32_t>((bytes + (std::uint64_t{1} << shift) - 1) >> shift);
}

int StreamContext::OnData(std::int32_t streamHandle, const std::uint8_t* buffer,
                          std::uint32_t size) {
  int result = 1;
  // The byte count and the time of the latest block serve a download's progress and its
  // watchdog only. A live view or playback (no total, no watchdog) skips the clock read
  // and the fenced stores, which would cost it more than the rest of its block path.
  if (m_converting) {
    m_receivedBytes = std::min<std::uint64_t>(m_receivedBytes + size, m_expectedBytes);
    // Whole only when every byte came: a unit's last part completes the total.
    m_receivedSize = m_receivedBytes == m_expectedBytes
                         ? m_totalSize
                         : static_cast<std::uint32_t>(m_receivedBytes >> m_unitShift);
    m_lastDataTime = nowMs();
    m_stallReported = false;  // data came again: a later stall is a new one
  }
  if (m_dataCallback) {
    result = m_dataCallback(streamHandle, 1, buffer, static_cast<int>(size), m_userData);
  }
  if (m_converting && m_converter) {
    result = 1;
    convert(streamHandle, buffer, size);
  }
  return result;
}

void StreamContext::convert(std::int32_t streamHandle, const std::uint8_t* buffer,
                            std::uint32_t size) {
  const ParserImports& parser = parserImports();
  if (!m_parser || !parser.inputData || !parser.getNextFrame) return;
  if (parser.inputData(m_parser, buffer, size) != STREAM_PARSER_OK) return;
  bool reported = false;
  while (const ParsedFrame* frame = parser.getNextFrame(m_parser)) {
    if (!m_converting) return;
    std::uint8_t header[kMaxFrameHeaderSize];
    const std::size_t headerLength = buildHeaderFor(*frame, header);
    if (headerLength == 0) continue;  // neither video nor audio: not stored, no progress
    const int written =
        m_converter->WriteFrame(header, static_cast<int>(headerLength), frame->width, frame->height,
                                frame->frameRate, frame);
    if (written == kDiskFull) reportProgress(streamHandle, kDiskFull);
    reportProgress(streamHandle, static_cast<int>(m_receivedSize.load()));
    reported = true;
  }
  // Completion shows only as position == total. A file's tail that holds no frame (its
  // size is counted in whole KB) would otherwise never report the last bytes, and the
  // host would wait for ever; report it once, when the last block has come.
  if (!reported && !m_completionReported && m_totalSize > 0 && m_receivedSize == m_totalSize) {
    m_completionReported = true;
    reportProgress(streamHandle, static_cast<int>(m_totalSize));
  }
}

void StreamContext::reportProgress(std::int32_t streamHandle, int position) {
  if (!m_progressCallback) return;
  m_progressCallback(streamHandle, static_cast<int>(m_totalSize), position, m_userData);
}

bool StreamContext::onOwnWatchdogThread() const {
  return QThread::currentThread() == &m_watchdogThread;
}

bool StreamContext::stalledAt(std::int64_t now) const {
  return !finished() && now - m_lastDataTime > m_stallAfterMs;
}

bool StreamContext::finished() const {
  // With no total (a file size of 0) completion cannot be told: such a download is
  // watched to its stop.
  return m_totalSize > 0 && m_receivedSize == m_totalSize;
}

void StreamContext::reportStall() {
  if (!m_progressCallback) return;
  if (!stalledAt(nowMs())) {
    m_stallReported = false;  // a block arrived meanwhile; the next stall counts anew
    return;
  }
  CallbackScope inCallback;
  m_progressCallback(m_handle, static_cast<int>(m_totalSize), kStalled, m_userData);
}

bool StreamContext::StartConversion(const char* path) {
  if (m_converter) return false;  // one conversion per context
  const bool avi = path && std::strstr(path, ".avi");
  if (avi) {
    m_converter = std::make_unique<CAVIConver>();
  } else {
    m_converter = std::make_unique<CFileNoConvert>();
  }
  if (m_converter->Open(path, false) != 0) {
    // A download that writes nothing must not look like one that does.
    m_converter->Close();
    m_converter.reset();
    return false;
  }
  m_converting = true;

  if (m_watchdogThread.isRunning()) return true;
  m_checkMs = stallCheckMilliseconds();
  m_stallAfterMs = stallAfterMilliseconds();
  const std::int64_t now = nowMs();
  m_lastDataTime = now;  // "without data" counts from the start of the download
  m_lastCheckTime = 0;
  m_stallReported = false;
  {
    std::lock_guard lock(m_watchdogMutex);
    m_watchdogRunning = true;
  }
  m_watchdogThread.setWork(&StreamContext::WatchdogLoop, this);
  m_watchdogThread.start(QThread::InheritPriority);
  return true;
}

void StreamContext::StopConversion() {
  if (!m_converting || !m_converter) return;
  {
    std::lock_guard lock(m_watchdogMutex);
    m_watchdogRunning = false;
  }
  m_watchdogWake.notify_all();
  // Must not hold the adapter's m_streamMutex here: the watchdog may be calling the host.
  // On the watchdog's own thread (the host stopping from its stall report) there is
  // nothing to wait for: the loop ends when the report returns.
  if (!onOwnWatchdogThread()) m_watchdogThread.wait();
  // The watchdog's last touch of this context is its release of m_watchdogMutex; taking
  // it once more orders that before whatever follows (also for race checkers that cannot
  // see inside the thread join).
  { std::lock_guard lock(m_watchdogMutex); }
  m_converter->Close();
  m_converting = false;
}

int StreamContext::WatchdogLoop(void* context) {
  auto* self = static_cast<StreamContext*>(context);
  std::unique_lock lock(self->m_watchdogMutex);
  while (self->m_watchdogRunning) {
    // Sleeps until the next check, or wakes at once when told to stop.
    if (self->m_watchdogWake.wait_for(lock, std::chrono::milliseconds(self->m_checkMs),
                                      [self] { return !self->m_watchdogRunning; }))
      break;

    const std::int64_t now = nowMs();
    self->m_lastCheckTime = now;
    if (self->stalledAt(now) && !self->m_stallReported.exchange(true)) {
      // The host is called without any lock of ours.
      lock.unlock();
      self->reportStall();
      lock.lock();
    }
  }
  return 0;
}

}  // namespace calmoth
