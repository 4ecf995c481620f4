// A pipeline of the host's own, fed from appsrc elements named "video" and "audio"
// (either may be absent): recordings, snapshots and players' streams on stdout.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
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

 private:
  GstElement* m_pipeline = nullptr;
};

}  // namespace qorv::host::gateway
