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
  const bool video = unit.kind == media::UnitKind::video;
  GstElement* target = video ? m_video : m_audio;
  if (!target || unit.payload.empty()) return;
  std::lock_guard lock(m_mutex);
  if (m_ended) return;
  // A pipeline that does not play yet starts from running time 0 when it does.
  const std::int64_t now = runningTimeNow().value_or(0);
  if (!m_offset) m_offset = now - unit.pts;
  const bool held = m_placement == Placement::notAhead;
  if (held && unit.pts + *m_offset > now) m_offset = now - unit.pts;
  std::int64_t pts = std::max<std::int64_t>(0, unit.pts + *m_offset);
  // Moving the placement back must not move a unit to or before the last of its kind.
  // Audio keeps clear of the block before it too, but not past the running time: a
  // block placed ahead there would keep every block after it as late, as they follow
  // each other without a gap.
  Placed& last = m_placed[video ? 0 : 1];
  if (last.pts >= 0) {
    std::int64_t least = last.pts + kStep;
    if (!video) least = std::max(least, held ? std::min(last.end, now) : last.end);
    pts = std::max(pts, least);
  }
  last.pts = pts;
  last.end = pts + unit.duration;

  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, unit.payload.size(), nullptr);
  gst_buffer_fill(buffer, 0, unit.payload.data(), unit.payload.size());
  GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(pts);
  GST_BUFFER_DTS(buffer) = static_cast<GstClockTime>(pts);
  GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(unit.duration);
  if (video && !unit.keyFrame) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  // Under the lock, so that the units of a kind go in the order of their times and none
  // after fail() or end(). Takes the buffer; never blocks (our appsrc elements do not).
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

void AppsrcSink::fail(const std::string& why) {
  GstElement* from = m_video ? m_video : m_audio;
  {
    std::lock_guard lock(m_mutex);
    if (m_ended) return;
    m_ended = true;
  }
  if (!from) return;
  // Posted by the element itself, so that the pipeline's bus (and the RTSP media
  // watching it) sees an error of its own; outside the lock, as a bus's sync handler
  // runs on this thread.
  GError* error = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND,
                                      "No stream from the camera");
  GstMessage* message = gst_message_new_error(GST_OBJECT(from), error, why.c_str());
  g_error_free(error);
  gst_element_post_message(from, message);
}

bool AppsrcSink::ended() const {
  std::lock_guard lock(m_mutex);
  return m_ended;
}

}  // namespace qorv::host::gateway
