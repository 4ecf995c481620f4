// A pipeline of the host's own, fed from appsrc elements named "video" and "audio"
// (either may be absent): recordings, snapshots and players' streams on stdout.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "appsrc_sink.h"
#include "gst_support.h"

namespace qorv::host::gateway {

enum class PipelineEnd { endOfStream, error, timedOut, stopped };

class LocalPipeline {
 public:
  // Parses `description` (gst-launch syntax); throws cli::Failure when it does not build.
  explicit LocalPipeline(const std::string& description);
  ~LocalPipeline();
  LocalPipeline(const LocalPipeline&) = delete;
  LocalPipeline& operator=(const LocalPipeline&) = delete;

  GstElement* element(const char* name) const;
  // A sink pushing into this pipeline's appsrc elements.
  std::shared_ptr<AppsrcSink> sink() const;

  void play();
  // Waits for end-of-stream or an error (with `error` set) until `deadline`, or until
  // `stop()` holds (checked every 100 ms).
  PipelineEnd wait(std::chrono::steady_clock::time_point deadline,
                   const std::function<bool()>& stop, std::string& error);
  // Ends the streams so that the muxers finish their files, and waits up to `grace`.
  bool finish(std::chrono::milliseconds grace, std::string& error);
  // Stops the pipeline's threads (state NULL): nothing is written after it returns.
  void stop();
  // An error wait() saw was a sink's write to a full disk (or over a quota).
  bool diskFull() const { return m_diskFull; }

 private:
  GstElement* m_pipeline = nullptr;
  bool m_diskFull = false;
};

// A recording that a failed write cut short (its disk full) ends in the middle of a frame,
// which players report as an error. trimRecording() cuts it back after its last whole
// frame, in place (it needs no space): Matroska (.mkv) after its last whole block, with
// the sizes that ran past the end set to what is left; MP4 in fragments (.mp4) after its
// last whole fragment. A whole file is left as it is.
struct TrimmedRecording {
  std::uint64_t bytes = 0;  // the file's size afterwards
  bool cut = false;         // something was cut off
  bool playable = false;    // its tracks and at least one whole frame are left
};
// Nothing (with `error` set) when the file cannot be read or written.
std::optional<TrimmedRecording> trimRecording(const std::string& path, std::string& error);

}  // namespace qorv::host::gateway
