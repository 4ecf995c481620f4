// A UnitSink that pushes into a pipeline's two appsrc elements ("video", "audio"; the
// audio one may be missing). Units keep their spacing: the first unit pushed is placed
// at the pipeline's running time of that moment, the later ones by their own times.
//
// With Placement::notAhead (a pipeline whose sinks wait for each buffer's time, as the
// RTSP server's do) no unit is placed ahead of the running time of its push: a device
// that cuts its stream into blocks completes some frames a frame interval earlier than
// others, and a unit placed ahead would be held by those sinks until its time. Such a
// unit moves the placement of every later unit back to it. Before the pipeline plays
// nothing moves (there is no running time to hold against yet).
#pragma once

#include <gst/app/gstappsrc.h>

#include <mutex>
#include <optional>

#include "gst_support.h"
#include "unit_sink.h"

namespace qorv::host::gateway {

class AppsrcSink final : public UnitSink {
 public:
  // The least step between two video units' times (more than one tick of RTP's 90 kHz):
  // a unit pushed right after another may be placed this much ahead.
  static constexpr std::int64_t kVideoStep = 100'000;  // ns

  enum class Placement {
    asTimed,   // every unit by its own time (a file, a pipe: nothing waits for the time)
    notAhead,  // never ahead of the running time of its push
  };

  // Takes new references to the elements.
  AppsrcSink(GstElement* video, GstElement* audio, Placement placement);
  ~AppsrcSink() override;

  void push(const media::MediaUnit& unit) override;
  void end() override;

  bool ended() const;

 private:
  // Nothing until the video element plays (has its clock and its base time).
  std::optional<std::int64_t> runningTimeNow() const;

  GstElement* m_video;
  GstElement* m_audio;
  const Placement m_placement;
  mutable std::mutex m_mutex;
  std::optional<std::int64_t> m_offset;  // running time minus unit time
  // Per kind (video, audio): where the last unit pushed was placed, and its end.
  struct Placed {
    std::int64_t pts = -1;
    std::int64_t end = 0;
  };
  Placed m_placed[2];
  bool m_ended = false;
};

}  // namespace qorv::host::gateway
