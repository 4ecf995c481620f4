// Where the whole media units of a camera stream go: an RTSP mount's pipeline, a
// recording, a snapshot. Called on the plug-in's delivering thread, so pushing must not
// block; end() is called once when the stream ends (device lost, view closed).
#pragma once

#include "qorv_media/container_reader.h"

namespace qorv::host::gateway {

class UnitSink {
 public:
  virtual ~UnitSink() = default;
  virtual void push(const media::MediaUnit& unit) = 0;
  virtual void end() = 0;
};

}  // namespace qorv::host::gateway
