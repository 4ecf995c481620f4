// Where the whole media units of a camera stream go: an RTSP mount's pipeline, a
// recording, a snapshot. Called on the plug-in's delivering thread, so pushing must not
// block; end() (or fail()) is called once when the stream ends (device lost, view closed).
#pragma once

#include <string>

#include "qorv_media/container_reader.h"

namespace qorv::host::gateway {

class UnitSink {
 public:
  virtual ~UnitSink() = default;
  virtual void push(const media::MediaUnit& unit) = 0;
  virtual void end() = 0;
  // The stream cannot start (the camera is offline or refused the view): a sink whose
  // consumer is still waiting for the first unit tells it so; by default it just ends.
  virtual void fail(const std::string& why) {
    (void)why;
    end();
  }
};

}  // namespace qorv::host::gateway
