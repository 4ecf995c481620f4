// A UnitSink that pushes into a pipeline's two appsrc elements ("video", "audio"; the
// audio one may be missing). Units keep their spacing: the first unit pushed is placed
// at the pipeline's running time of that moment, the later ones by their own times.
//
// Per kind every unit is placed at least kStep (1 ms) after the one before it: muxers
// that count in milliseconds (Matroska, FLV) would give units closer than that the same
// time, which the tools reading those files take for a stream gone wrong.
// Audio also does not overlap the block before it, unless (with notAhead, below) that
// would place it ahead of the running time of its push.
//
// With Placement::notAhead (a pipeline whose sinks wait for each buffer's time, as the
// RTSP server's do) no unit is placed ahead of the running time of its push, other than
// by the steps above: a device that cuts its stream into blocks completes some frames a
// frame interval earlier than others, and a unit placed ahead would be held by those
// sinks until its time. Such a unit moves the placement of every later unit back to it.
// Units pushed at once (a group of pictures a new client gets in one go) thus come out a
// step apart from the running time of their push, and the live ones after them by their
// own spacing again. Before the video element plays its running time is taken as 0,
// where it starts: units a media gets while it is being prepared (the group of pictures
// a late client starts with) come out a step apart from 0, not at their own spacing,
// which would place the live units after them ahead and the audio out of step.
//
// fail() ends the sink with an error on the pipeline's bus instead: the RTSP server then
// turns down the clients still waiting for the media (503) instead of keeping them.
#pragma once

#include <gst/app/gstappsrc.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "gst_support.h"
#include "unit_sink.h"

namespace qorv::host::gateway {

class AppsrcSink final : public UnitSink {
 public:
  // The least step between two units' times of a kind.
  static constexpr std::int64_t kStep = 1'000'000;  // ns

  enum class Placement {
    asTimed,   // every unit by its own time (a file, a pipe: nothing waits for the time)
    notAhead,  // never ahead of the running time of its push
  };

  // Takes new references to the elements.
  AppsrcSink(GstElement* video, GstElement* audio, Placement placement);
  ~AppsrcSink() override;

  void push(const media::MediaUnit& unit) override;
  void end() override;
  // Posts an error (resource not found, `why` as its debug text) from the video element,
  // or the audio one without video, onto the pipeline's bus, and ends the sink without
  // an end of stream: nothing is pushed after it, and end() does nothing. Does nothing
  // itself on a sink that has ended already.
  void fail(const std::string& why) override;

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
