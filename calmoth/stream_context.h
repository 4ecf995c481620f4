// One open stream that delivers data through the adapter's stream dispatch: a live view,
// a playback, or a download converted into a file.
//
// Threads: OnData runs on cmnetsdk's delivery thread under the adapter's m_streamMutex,
// one block at a time; the host's data and progress callbacks run inside it. The
// watchdog runs on m_watchdogThread without any lock of the adapter and reports a stall
// (-1) through the host's progress callback itself; that call may meet a progress call
// of a block arriving at the same moment on the delivery thread. StartConversion and
// StopConversion run on the host's thread that opens and stops the download;
// StopConversion (also run by the destructor) joins the watchdog, so the context never
// goes while the watchdog may still call the host. The host's stall callback may call
// the adapter, but cannot stop the very download that is reporting (the adapter refuses:
// a thread cannot join itself).
//
// Locks: m_watchdogMutex guards m_watchdogRunning (with m_watchdogWake) and is never
// held while the host is called or another lock is taken.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "CDecodeConvert.h"
#include "CMyThread.h"
#include "StreamReaderModule.h"
#include "qorv/plugin_interface.h"

namespace calmoth {

class StreamContext {
 public:
  // Creates the stream's parser (StreamReaderModule ordinal 7); `handle` names the stream
  // in the host's callbacks.
  StreamContext(std::int32_t handle, qorv::StreamDataCallback dataCallback,
                qorv::ProgressCallback progressCallback, qorv::UserValue userData);
  // Stops a running conversion, then destroys the converter and the parser.
  ~StreamContext();
  StreamContext(const StreamContext&) = delete;
  StreamContext& operator=(const StreamContext&) = delete;

  // One block of the stream: to the host's data callback, and to the conversion while a
  // converter is attached. Returns what goes back to cmnetsdk.
  int OnData(std::int32_t streamHandle, const std::uint8_t* buffer, std::uint32_t size);

  // Expected byte count of a download; set before the conversion starts. The host's
  // progress counts bytes while the total fits its int32; a larger file counts in KiB
  // (in MiB past 2 TiB), so that completion still shows as position == total.
  void setExpectedBytes(std::uint64_t bytes);
  // Total and position in the unit reported to the host.
  std::uint32_t totalSize() const { return m_totalSize; }
  std::uint32_t receivedSize() const { return m_receivedSize; }
  bool converting() const { return m_converting; }

  // Attaches a converter for `path` (AVI when it contains ".avi", else the raw file),
  // opens it and starts the watchdog. False when the target cannot be opened: then no
  // converter stays attached and nothing is converted or reported.
  bool StartConversion(const char* path);
  // Stops the watchdog (waking it at once), closes the converter.
  void StopConversion();

  static int WatchdogLoop(void* context);

  // Whether the caller runs on this context's watchdog thread: inside its stall report,
  // the only time that thread calls out.
  bool onOwnWatchdogThread() const;

 private:
  void convert(std::int32_t streamHandle, const std::uint8_t* buffer, std::uint32_t size);
  void reportProgress(std::int32_t streamHandle, int position);
  // The watchdog's stall report: -1, unless data came meanwhile.
  void reportStall();
  // No data for longer than the stall time, and not every byte of the total came yet:
  // a finished download never stalls, however long the host waits to stop it.
  bool stalledAt(std::int64_t nowMs) const;
  bool finished() const;

  const std::int32_t m_handle;
  STREAM_PARSER_HANDLE m_parser = nullptr;
  const qorv::StreamDataCallback m_dataCallback;
  const qorv::ProgressCallback m_progressCallback;
  const qorv::UserValue m_userData;
  std::atomic<bool> m_converting{false};
  std::unique_ptr<CDecodeConvert> m_converter;  // set and reset on the opening thread only

  std::mutex m_watchdogMutex;
  std::condition_variable m_watchdogWake;
  bool m_watchdogRunning = false;  // m_watchdogMutex
  CMyThread m_watchdogThread;
  std::int64_t m_checkMs = 0;       // watchdog thread only, set before it starts
  std::int64_t m_stallAfterMs = 0;  // read by the watchdog, set before it starts

  // Shared between OnData and the watchdog; steady-clock milliseconds.
  std::atomic<std::int64_t> m_lastDataTime{0};
  std::atomic<std::int64_t> m_lastCheckTime{0};
  std::atomic<bool> m_stallReported{false};  // -1 went out for the current stall

  std::uint64_t m_expectedBytes = 0;             // set before data flows
  unsigned m_unitShift = 0;                      // reported unit: 1 << m_unitShift bytes
  std::uint32_t m_totalSize = 0;                 // m_expectedBytes in that unit, rounded up
  std::uint64_t m_receivedBytes = 0;             // OnData only; capped at m_expectedBytes
  std::atomic<std::uint32_t> m_receivedSize{0};  // in the reported unit, up to m_totalSize
  bool m_completionReported = false;             // OnData only (under the adapter's stream mutex)
};

}  // namespace calmoth
