#include "appsrc_sink.h"

#include <algorithm>
#include <cstring>

namespace qorv::host::gateway {

AppsrcSink::AppsrcSink(GstElement* video, GstElement* audio, Placement placement)
    : m_video(video ? GST_ELEMENT(gst_object_ref(video)) : nullptr),
      m_audio(audio ? GST_ELEMENT(gst_object_ref(audio)) : nullptr),
      m_placement(placement) {}

AppsrcSink::~AppsrcSink() {
  if (m_video) gst_object_unref(m_video);
  if (m_audio) gst_object_unref(m_audio);
}

std::optional<std::int64_t> AppsrcSink::runningTimeNow() const {
  if (!m_video) return std::nullopt;
  // A pipeline on its way to playing hands its elements the clock before their base
  // time, which each gets as it starts playing: until then clock minus base time is the
  // clock's own time (hours), no running time.
  GstClock* clock = nullptr;
  GstClockTime base = 0;
  GST_OBJECT_LOCK(m_video);
  if (GST_STATE(m_video) == GST_STATE_PLAYING && GST_ELEMENT_CLOCK(m_video)) {
    clock = GST_CLOCK(gst_object_ref(GST_ELEMENT_CLOCK(m_video)));
    base = GST_ELEMENT_CAST(m_video)->base_time;
  }
  GST_OBJECT_UNLOCK(m_video);
  if (!clock) return std::nullopt;
  const GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  return static_cast<std::int64_t>(now > base ? now - base : 0);
}

void AppsrcSink::push(const media::MediaUnit& unit) {
  GstElement* target = unit.kind == media::UnitKind::video ? m_video : m_audio;
  if (!target || unit.payload.empty()) return;
  const bool video = unit.kind == media::UnitKind::video;
  std::int64_t pts = 0;
  {
    std::lock_guard lock(m_mutex);
    if (m_ended) return;
    const std::optional<std::int64_t> now = runningTimeNow();
    if (!m_offset) m_offset = now.value_or(0) - unit.pts;
    if (m_placement == Placement::notAhead && now && unit.pts + *m_offset > *now)
      m_offset = *now - unit.pts;
    pts = std::max<std::int64_t>(0, unit.pts + *m_offset);
    // Moving the placement back must not move a unit before the last of its kind: video
    // times stay increasing, audio does not overlap the block before it (that may place
    // an audio block a little ahead; it holds no video).
    Placed& last = m_placed[video ? 0 : 1];
    if (last.pts >= 0) pts = std::max(pts, video ? last.pts + kVideoStep : last.end);
    last.pts = pts;
    last.end = pts + unit.duration;
  }
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, unit.payload.size(), nullptr);
  gst_buffer_fill(buffer, 0, unit.payload.data(), unit.payload.size());
  GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(pts);
  GST_BUFFER_DTS(buffer) = static_cast<GstClockTime>(pts);
  GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(unit.duration);
  if (video && !unit.keyFrame)
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  // Takes the buffer; never blocks (the queue is unbounded by our settings).
  gst_app_src_push_buffer(GST_APP_SRC(target), buffer);
}

void AppsrcSink::end() {
  {
    std::lock_guard lock(m_mutex);
    if (m_ended) return;
    m_ended = true;
  }
  if (m_video) gst_app_src_end_of_stream(GST_APP_SRC(m_video));
  if (m_audio) gst_app_src_end_of_stream(GST_APP_SRC(m_audio));
}

bool AppsrcSink::ended() const {
  std::lock_guard lock(m_mutex);
  return m_ended;
}

}  // namespace qorv::host::gateway
