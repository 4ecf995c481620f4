// A UnitSink that pushes into a pipeline's two appsrc elements ("video", "audio"; the
// audio one may be missing). Units keep their spacing: the first unit pushed is placed
// at the pipeline's running time of that moment, the later ones by their own times.
#pragma once

#include <gst/app/gstappsrc.h>

#include <mutex>
#include <optional>

#include "gst_support.h"
#include "unit_sink.h"

namespace qorv::host::gateway {

class AppsrcSink final : public UnitSink {
 public:
  // Takes new references to the elements.
  AppsrcSink(GstElement* video, GstElement* audio);
  ~AppsrcSink() override;

  void push(const media::MediaUnit& unit) override;
  void end() override;

  bool ended() const;

 private:
  GstClockTime runningTimeNow() const;

  GstElement* m_video;
  GstElement* m_audio;
  mutable std::mutex m_mutex;
  std::optional<std::int64_t> m_offset;  // running time minus unit time
  bool m_ended = false;
};

}  // namespace qorv::host::gateway
