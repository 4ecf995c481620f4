// Where AppsrcSink places units in a running pipeline's time: the RTSP server's sinks hold
// a buffer until its time, so a unit placed ahead of the running time of its push would
// reach the client late by as much.
#include <gtest/gtest.h>

#include <gst/app/gstappsink.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "appsrc_sink.h"
#include "gst_support.h"

namespace {

namespace gw = qorv::host::gateway;
using qorv::media::MediaUnit;
using qorv::media::UnitKind;

constexpr std::int64_t kMs = 1'000'000;

// appsrc -> appsink for video and audio, playing on the system clock; the appsinks do not
// wait, so every buffer can be pulled right after its push.
class Pipeline {
 public:
  enum class Start { playing, paused };
  explicit Pipeline(Start start = Start::playing) {
    std::string why;
    EXPECT_TRUE(gw::initGstreamer(why)) << why;
    const std::string line =
        std::string("appsrc name=video is-live=true format=time caps=\"") + gw::kVideoCaps +
        "\" ! appsink name=vout sync=false async=false appsrc name=audio is-live=true format=time caps=\"" +
        gw::audioCaps(8000) + "\" ! appsink name=aout sync=false async=false";
    GError* error = nullptr;
    m_pipeline = gst_parse_launch(line.c_str(), &error);
    EXPECT_TRUE(m_pipeline) << (error ? error->message : "");
    if (error) g_error_free(error);
    if (start == Start::playing) play();
    else EXPECT_NE(gst_element_set_state(m_pipeline, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  }
  void play() {
    EXPECT_NE(gst_element_set_state(m_pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    EXPECT_EQ(gst_element_get_state(m_pipeline, nullptr, nullptr, 5 * GST_SECOND),
              GST_STATE_CHANGE_SUCCESS);
  }
  // What the pipeline does first on its way to playing: it hands its elements the clock;
  // their base time follows only as each of them starts playing.
  void giveClock() {
    GstClock* clock = gst_system_clock_obtain();
    EXPECT_TRUE(gst_element_set_clock(m_pipeline, clock));
    gst_object_unref(clock);
  }
  ~Pipeline() {
    gst_element_set_state(m_pipeline, GST_STATE_NULL);
    gst_object_unref(m_pipeline);
  }
  GstElement* element(const char* name) const {
    return gst_bin_get_by_name(GST_BIN(m_pipeline), name);  // a new reference
  }
  GstClockTime runningTime() const {
    GstClock* clock = gst_element_get_clock(m_pipeline);
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    return now - gst_element_get_base_time(m_pipeline);
  }
  // The PTS of the next buffer out of `sink` ("vout", "aout").
  GstClockTime pulled(const char* sink) const {
    GstElement* out = element(sink);
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 5 * GST_SECOND);
    gst_object_unref(out);
    EXPECT_TRUE(sample) << sink;
    if (!sample) return GST_CLOCK_TIME_NONE;
    const GstClockTime pts = GST_BUFFER_PTS(gst_sample_get_buffer(sample));
    gst_sample_unref(sample);
    return pts;
  }

 private:
  GstElement* m_pipeline = nullptr;
};

MediaUnit unit(UnitKind kind, std::int64_t pts, std::int64_t duration) {
  MediaUnit u;
  u.kind = kind;
  u.keyFrame = kind == UnitKind::video;
  u.pts = pts;
  u.duration = duration;
  u.payload.assign(64, 0x11);
  return u;
}

struct Sink {
  explicit Sink(const Pipeline& pipeline, gw::AppsrcSink::Placement placement) {
    GstElement* video = pipeline.element("video");
    GstElement* audio = pipeline.element("audio");
    sink.emplace(video, audio, placement);
    gst_object_unref(video);
    gst_object_unref(audio);
  }
  std::optional<gw::AppsrcSink> sink;
};

// For the RTSP server, whose sinks wait for each buffer's time: a unit whose own time is
// ahead of the ones before it by more than the time that went by since (a device
// completes some frames a frame interval early, or catches up after a stall) is placed
// at the running time of its push, and the units after it from there; times stay
// increasing per kind, and audio does not overlap.
TEST(AppsrcSink, NoUnitIsPlacedAheadOfTheRunningTimeOfItsPush) {
  Pipeline pipeline;
  Sink holder(pipeline, gw::AppsrcSink::Placement::notAhead);
  gw::AppsrcSink& sink = *holder.sink;

  sink.push(unit(UnitKind::video, 0, 40 * kMs));
  sink.push(unit(UnitKind::audio, 0, 40 * kMs));
  const GstClockTime firstVideo = pipeline.pulled("vout");
  const GstClockTime firstAudio = pipeline.pulled("aout");

  // Ten seconds ahead by its own time, pushed at once.
  sink.push(unit(UnitKind::video, 10'000 * kMs, 40 * kMs));
  const GstClockTime pushedBy = pipeline.runningTime();
  const GstClockTime early = pipeline.pulled("vout");
  EXPECT_LE(early, pushedBy);
  EXPECT_GT(early, firstVideo);

  // So is the next one, pushed at once too, still after it (by the least step at worst).
  sink.push(unit(UnitKind::video, 10'040 * kMs, 40 * kMs));
  const GstClockTime nextPushedBy = pipeline.runningTime();
  const GstClockTime next = pipeline.pulled("vout");
  EXPECT_LE(next, std::max<GstClockTime>(nextPushedBy, early + gw::AppsrcSink::kVideoStep));
  EXPECT_GT(next, early);
  // Audio placed back with it would start before the block before it ended.
  sink.push(unit(UnitKind::audio, 40 * kMs, 40 * kMs));
  EXPECT_GE(pipeline.pulled("aout"), firstAudio + 40 * kMs);
}

// A live view's first unit may come while the media's pipeline is on its way to playing:
// its elements have the clock but not yet the base time, and the clock's time then is no
// running time (it is the clock's own, hours for the system clock). A unit placed by it
// would be held by the server's sinks for as long, and every unit after it too: that
// client got no video at all.
TEST(AppsrcSink, UnitPushedWhileThePipelineStartsPlayingIsNotPlacedAhead) {
  Pipeline pipeline(Pipeline::Start::paused);
  Sink holder(pipeline, gw::AppsrcSink::Placement::notAhead);
  pipeline.giveClock();
  holder.sink->push(unit(UnitKind::video, 5'000 * kMs, 40 * kMs));
  pipeline.play();
  holder.sink->push(unit(UnitKind::video, 5'040 * kMs, 40 * kMs));
  const GstClockTime pushedBy = pipeline.runningTime();
  const GstClockTime first = pipeline.pulled("vout");
  const GstClockTime second = pipeline.pulled("vout");
  EXPECT_LE(first, pushedBy);
  EXPECT_LE(second, std::max<GstClockTime>(pushedBy, first + gw::AppsrcSink::kVideoStep));
  EXPECT_GT(second, first);
}

// For files and pipes every unit keeps its own time: nothing waits there, and the spacing
// is what a player plays by.
TEST(AppsrcSink, UnitsAsTimedKeepTheirSpacing) {
  Pipeline pipeline;
  Sink holder(pipeline, gw::AppsrcSink::Placement::asTimed);
  holder.sink->push(unit(UnitKind::video, 0, 40 * kMs));
  holder.sink->push(unit(UnitKind::video, 10'000 * kMs, 40 * kMs));
  const GstClockTime first = pipeline.pulled("vout");
  EXPECT_EQ(pipeline.pulled("vout") - first, static_cast<GstClockTime>(10'000 * kMs));
}

}  // namespace
