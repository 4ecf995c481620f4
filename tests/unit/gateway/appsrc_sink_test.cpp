// Where AppsrcSink places units in a running pipeline's time: the RTSP server's sinks hold
// a buffer until its time, so a unit placed ahead of the running time of its push would
// reach the client late by as much; muxers counting in milliseconds need units of a kind
// a millisecond apart. The pipeline runs on a test clock that moves only when a test
// moves it, so "the running time of a push" is exact and no verdict depends on how fast
// the machine is.
#include <gtest/gtest.h>

#include <gst/app/gstappsink.h>
#include <gst/check/gsttestclock.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "appsrc_sink.h"
#include "gst_support.h"

namespace {

namespace gw = qorv::host::gateway;
using qorv::media::MediaUnit;
using qorv::media::UnitKind;
using Placement = gw::AppsrcSink::Placement;

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kStep = gw::AppsrcSink::kStep;

// appsrc -> appsink for video and audio; the appsinks do not wait, so every buffer can be
// pulled right after its push. The clock starts an hour in: a clock's own time, read
// where a running time belongs, stands out.
class Pipeline {
 public:
  enum class Start { playing, paused };
  explicit Pipeline(Start start = Start::playing)
      : m_clock(gst_test_clock_new_with_start_time(3600 * GST_SECOND)) {
    std::string why;
    EXPECT_TRUE(gw::initGstreamer(why)) << why;
    const std::string line = std::string("appsrc name=video is-live=true format=time caps=\"") +
                             gw::kVideoCaps +
                             "\" ! appsink name=vout sync=false async=false appsrc name=audio "
                             "is-live=true format=time caps=\"" +
                             gw::audioCaps(8000) + "\" ! appsink name=aout sync=false async=false";
    GError* error = nullptr;
    m_pipeline = gst_parse_launch(line.c_str(), &error);
    EXPECT_TRUE(m_pipeline) << (error ? error->message : "");
    if (error) g_error_free(error);
    gst_pipeline_use_clock(GST_PIPELINE(m_pipeline), m_clock);
    if (start == Start::playing)
      play();
    else
      EXPECT_NE(gst_element_set_state(m_pipeline, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  }
  void play() {
    EXPECT_NE(gst_element_set_state(m_pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    EXPECT_EQ(gst_element_get_state(m_pipeline, nullptr, nullptr, GST_CLOCK_TIME_NONE),
              GST_STATE_CHANGE_SUCCESS);
  }
  // What the pipeline does first on its way to playing: it hands its elements the clock;
  // their base time follows only as each of them starts playing.
  void giveClock() { EXPECT_TRUE(gst_element_set_clock(m_pipeline, m_clock)); }
  ~Pipeline() {
    gst_element_set_state(m_pipeline, GST_STATE_NULL);
    gst_object_unref(m_pipeline);
    gst_object_unref(m_clock);
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  GstElement* element(const char* name) const {
    return gst_bin_get_by_name(GST_BIN(m_pipeline), name);  // a new reference
  }
  GstClockTime runningTime() const {
    return gst_clock_get_time(m_clock) - gst_element_get_base_time(m_pipeline);
  }
  // Moves the clock on to `running` (never back) while playing.
  void runTo(std::int64_t running) {
    ASSERT_GE(static_cast<GstClockTime>(running), runningTime());
    gst_test_clock_set_time(GST_TEST_CLOCK(m_clock), gst_element_get_base_time(m_pipeline) +
                                                         static_cast<GstClockTime>(running));
  }
  // The PTS of the next buffer out of `sink` ("vout", "aout").
  GstClockTime pulled(const char* sink) const {
    GstElement* out = element(sink);
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 30 * GST_SECOND);
    gst_object_unref(out);
    EXPECT_TRUE(sample) << sink;
    if (!sample) return GST_CLOCK_TIME_NONE;
    const GstClockTime pts = GST_BUFFER_PTS(gst_sample_get_buffer(sample));
    gst_sample_unref(sample);
    return pts;
  }
  // Buffers waiting in the appsrc `name`: a live source passes none on before it plays.
  guint64 queued(const char* name) const {
    GstElement* src = element(name);
    guint64 level = 0;
    g_object_get(src, "current-level-buffers", &level, nullptr);
    gst_object_unref(src);
    return level;
  }
  // The next error on the bus, if one was posted.
  GstMessage* error() const {
    GstBus* bus = gst_element_get_bus(m_pipeline);
    GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    gst_object_unref(bus);
    return message;
  }

 private:
  GstClock* m_clock;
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
  Sink(const Pipeline& pipeline, Placement placement, bool withVideo = true) {
    GstElement* video = withVideo ? pipeline.element("video") : nullptr;
    GstElement* audio = pipeline.element("audio");
    sink.emplace(video, audio, placement);
    if (video) gst_object_unref(video);
    gst_object_unref(audio);
  }
  std::optional<gw::AppsrcSink> sink;
};

// One push: at running time `at`, a unit of `kind` with its own time and duration, and
// where it is expected to be placed (nanoseconds, all of them).
struct Push {
  std::int64_t at;
  UnitKind kind;
  std::int64_t pts;
  std::int64_t duration;
  std::int64_t placed;
};

struct PlacementCase {
  const char* name;
  Placement placement;
  std::vector<Push> pushes;
};

constexpr UnitKind V = UnitKind::video;
constexpr UnitKind A = UnitKind::audio;
constexpr std::int64_t T = 1000 * kMs;  // where the running time stands at the first push

const PlacementCase kPlacementCases[] = {
    // A device that cuts its stream into blocks completes a frame early: that unit is
    // placed at the running time of its push (a step after the one before, pushed at
    // the same moment), the next by its spacing from there. Audio placed back with it
    // still follows the block before it, which has ended by then.
    {"notAhead: a unit early by its own time moves the placement back",
     Placement::notAhead,
     {{T, V, 0, 40 * kMs, T},
      {T, A, 0, 40 * kMs, T},
      {T, V, 10'000 * kMs, 40 * kMs, T + kStep},
      {T + 40 * kMs, V, 10'040 * kMs, 40 * kMs, T + 40 * kMs},
      {T + 40 * kMs, A, 40 * kMs, 40 * kMs, T + 40 * kMs},
      {T + 80 * kMs, V, 10'080 * kMs, 40 * kMs, T + 80 * kMs}}},
    // A group of pictures handed over at once: a step apart from the running time, and
    // the live units after it by their own spacing.
    {"notAhead: a video burst, then live video",
     Placement::notAhead,
     {{T, V, 0, 40 * kMs, T},
      {T, V, 40 * kMs, 40 * kMs, T + kStep},
      {T, V, 80 * kMs, 40 * kMs, T + 2 * kStep},
      {T, V, 120 * kMs, 40 * kMs, T + 3 * kStep},
      {T + 40 * kMs, V, 160 * kMs, 40 * kMs, T + 40 * kMs},
      {T + 80 * kMs, V, 200 * kMs, 40 * kMs, T + 80 * kMs}}},
    // A live unit right after a burst waits for the burst's steps, and only that one.
    {"notAhead: a live unit within the burst's steps",
     Placement::notAhead,
     {{T, V, 0, 40 * kMs, T},
      {T, V, 40 * kMs, 40 * kMs, T + kStep},
      {T, V, 80 * kMs, 40 * kMs, T + 2 * kStep},
      {T + kStep, V, 120 * kMs, 40 * kMs, T + 3 * kStep},
      {T + 41 * kMs, V, 160 * kMs, 40 * kMs, T + 41 * kMs}}},
    // Audio blocks at once overlap rather than run ahead (ahead, every block after them
    // would be as late); live ones follow each other again.
    {"notAhead: an audio burst, then live audio",
     Placement::notAhead,
     {{T, A, 0, 40 * kMs, T},
      {T, A, 40 * kMs, 40 * kMs, T + kStep},
      {T, A, 80 * kMs, 40 * kMs, T + 2 * kStep},
      {T + 40 * kMs, A, 120 * kMs, 40 * kMs, T + 40 * kMs},
      {T + 80 * kMs, A, 160 * kMs, 40 * kMs, T + 80 * kMs}}},
    // Own times closer than a step (or equal) come out a step apart, per kind.
    {"notAhead: units closer than a step, video and audio",
     Placement::notAhead,
     {{T, V, 0, 0, T},
      {T, A, 0, 0, T},
      {T + kMs / 10, V, kMs / 10, 0, T + kStep},
      {T + kMs / 10, A, kMs / 10, 0, T + kStep},
      {T + kMs / 5, V, kMs / 5, 0, T + 2 * kStep},
      {T + kMs / 5, A, kMs / 5, 0, T + 2 * kStep},
      {T + 40 * kMs, V, 40 * kMs, 0, T + 40 * kMs}}},
    // Files and pipes: the first unit at the running time, the others by their own times
    // whenever they are pushed.
    {"asTimed: a video burst, then live video",
     Placement::asTimed,
     {{T, V, 0, 40 * kMs, T},
      {T, V, 40 * kMs, 40 * kMs, T + 40 * kMs},
      {T, V, 80 * kMs, 40 * kMs, T + 80 * kMs},
      {T + kStep, V, 120 * kMs, 40 * kMs, T + 120 * kMs},
      {T + 41 * kMs, V, 160 * kMs, 40 * kMs, T + 160 * kMs}}},
    {"asTimed: units closer than a step, and audio not overlapping",
     Placement::asTimed,
     {{T, V, 0, 0, T},
      {T, V, kMs / 10, 0, T + kStep},
      {T, V, kMs / 5, 0, T + 2 * kStep},
      {T, V, 40 * kMs, 0, T + 40 * kMs},
      {T, A, 0, 0, T},
      {T, A, kMs / 2, 0, T + kStep},
      {T, A, 20 * kMs, 40 * kMs, T + 20 * kMs},
      {T, A, 40 * kMs, 40 * kMs, T + 60 * kMs}}},
};

void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }

class AppsrcSinkPlacement : public testing::TestWithParam<PlacementCase> {};

TEST_P(AppsrcSinkPlacement, UnitsAreAStepApartPerKind) {
  const PlacementCase& c = GetParam();
  Pipeline pipeline;
  Sink holder(pipeline, c.placement);
  std::optional<std::int64_t> last[2];
  for (std::size_t i = 0; i < c.pushes.size(); ++i) {
    const Push& p = c.pushes[i];
    SCOPED_TRACE("push " + std::to_string(i));
    pipeline.runTo(p.at);
    holder.sink->push(unit(p.kind, p.pts, p.duration));
    const auto placed = static_cast<std::int64_t>(pipeline.pulled(p.kind == V ? "vout" : "aout"));
    EXPECT_EQ(placed, p.placed);
    // What the table stands for, whatever its numbers.
    std::optional<std::int64_t>& before = last[p.kind == V ? 0 : 1];
    if (before) {
      EXPECT_GE(placed, *before + kStep);
    }
    if (c.placement == Placement::notAhead) {
      EXPECT_LE(placed, before ? std::max(p.at, *before + kStep) : p.at);
    }
    before = placed;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AppsrcSinkPlacement, testing::ValuesIn(kPlacementCases),
                         [](const testing::TestParamInfo<PlacementCase>& info) {
                           // "notAhead: a video burst" -> "notAhead_a_video_burst"
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c)))
                               name += *c;
                             else if (!name.empty() && name.back() != '_')
                               name += '_';
                           }
                           return name;
                         });

// For the RTSP server, whose sinks wait for each buffer's time: a unit whose own time is
// ahead of the ones before it by more than the time that went by since (a device
// completes some frames a frame interval early, or catches up after a stall) is placed
// at the running time of its push, and the units after it from there; times stay
// increasing per kind, and audio does not overlap where the running time allows.
TEST(AppsrcSink, NoUnitIsPlacedAheadOfTheRunningTimeOfItsPush) {
  Pipeline pipeline;
  Sink holder(pipeline, Placement::notAhead);
  gw::AppsrcSink& sink = *holder.sink;
  pipeline.runTo(T);

  sink.push(unit(UnitKind::video, 0, 40 * kMs));
  sink.push(unit(UnitKind::audio, 0, 40 * kMs));
  const GstClockTime firstVideo = pipeline.pulled("vout");
  const GstClockTime firstAudio = pipeline.pulled("aout");
  EXPECT_EQ(firstVideo, static_cast<GstClockTime>(T));

  // Ten seconds ahead by its own time, 20 ms after the first.
  pipeline.runTo(T + 20 * kMs);
  sink.push(unit(UnitKind::video, 10'000 * kMs, 40 * kMs));
  const GstClockTime early = pipeline.pulled("vout");
  EXPECT_EQ(early, pipeline.runningTime());

  // Pushed at once after it: still after it, by no more than the step.
  sink.push(unit(UnitKind::video, 10'040 * kMs, 40 * kMs));
  const GstClockTime next = pipeline.pulled("vout");
  EXPECT_EQ(next, early + kStep);

  // Audio placed back with it would start before the block before it ended: it starts
  // at the running time instead, which the block before has not reached.
  sink.push(unit(UnitKind::audio, 40 * kMs, 40 * kMs));
  const GstClockTime audio = pipeline.pulled("aout");
  EXPECT_LE(audio, pipeline.runningTime());
  EXPECT_GE(audio, firstAudio + kStep);
}

// A live view's first unit may come while the media's pipeline is on its way to playing:
// its elements have the clock but not yet the base time, and the clock's time then is no
// running time (it is the clock's own, hours for the system clock). A unit placed by it
// would be held by the server's sinks for as long, and every unit after it too: that
// client got no video at all.
TEST(AppsrcSink, UnitPushedWhileThePipelineStartsPlayingIsNotPlacedAhead) {
  Pipeline pipeline(Pipeline::Start::paused);
  Sink holder(pipeline, Placement::notAhead);
  pipeline.giveClock();
  holder.sink->push(unit(UnitKind::video, 5'000 * kMs, 40 * kMs));
  pipeline.play();
  holder.sink->push(unit(UnitKind::video, 5'040 * kMs, 40 * kMs));
  const GstClockTime pushedBy = pipeline.runningTime();
  const GstClockTime first = pipeline.pulled("vout");
  const GstClockTime second = pipeline.pulled("vout");
  EXPECT_LE(first, pushedBy);
  EXPECT_LE(second, std::max<GstClockTime>(pushedBy, first + kStep));
  EXPECT_GT(second, first);
}

// A client joining a watched mount gets the view's last group of pictures while its
// media is still being prepared: those units come out a step apart from running time 0
// (the pipeline's start), video and audio alike, so the live units after them are
// placed at their running time again instead of a group's length ahead.
TEST(AppsrcSink, AGroupPushedBeforeThePipelinePlaysStartsAtZeroAStepApart) {
  Pipeline pipeline(Pipeline::Start::paused);
  Sink holder(pipeline, Placement::notAhead);
  // Two seconds of the group: 50 frames and 50 audio blocks, pushed at once.
  for (int i = 0; i < 50; ++i) {
    holder.sink->push(unit(UnitKind::video, (1'000 + 40 * i) * kMs, 40 * kMs));
    holder.sink->push(unit(UnitKind::audio, (1'000 + 40 * i) * kMs, 40 * kMs));
  }
  pipeline.play();
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(pipeline.pulled("vout"), static_cast<GstClockTime>(i * kStep)) << i;
    EXPECT_EQ(pipeline.pulled("aout"), static_cast<GstClockTime>(i * kStep)) << i;
  }
  // The live units, a frame later by their own time, 100 ms into the play: right after
  // the group (video a step after its last frame, audio where its last block ends), not
  // the group's two seconds ahead of the running time.
  pipeline.runTo(100 * kMs);
  holder.sink->push(unit(UnitKind::video, 3'000 * kMs, 40 * kMs));
  holder.sink->push(unit(UnitKind::audio, 3'000 * kMs, 40 * kMs));
  EXPECT_EQ(pipeline.pulled("vout"), static_cast<GstClockTime>(50 * kStep));
  EXPECT_EQ(pipeline.pulled("aout"), static_cast<GstClockTime>(49 * kStep + 40 * kMs));
}

// For files and pipes every unit keeps its own time: nothing waits there, and the spacing
// is what a player plays by.
TEST(AppsrcSink, UnitsAsTimedKeepTheirSpacing) {
  Pipeline pipeline;
  Sink holder(pipeline, Placement::asTimed);
  holder.sink->push(unit(UnitKind::video, 0, 40 * kMs));
  holder.sink->push(unit(UnitKind::video, 10'000 * kMs, 40 * kMs));
  const GstClockTime first = pipeline.pulled("vout");
  EXPECT_EQ(pipeline.pulled("vout") - first, static_cast<GstClockTime>(10'000 * kMs));
}

// A media whose camera cannot deliver is failed: its pipeline's bus carries an error from
// the element the sink feeds (the RTSP server answers the clients still waiting with
// 503), and the sink has ended. The pipeline stays paused, so whatever is pushed stays in
// the appsrc's queue to be counted.
TEST(AppsrcSink, FailPostsAnErrorFromItsElementAndEndsTheSink) {
  for (const bool withVideo : {true, false}) {
    SCOPED_TRACE(withVideo ? "video and audio" : "audio only");
    const char* const from = withVideo ? "video" : "audio";
    const UnitKind kind = withVideo ? UnitKind::video : UnitKind::audio;
    Pipeline pipeline(Pipeline::Start::paused);
    Sink holder(pipeline, Placement::notAhead, withVideo);
    gw::AppsrcSink& sink = *holder.sink;

    if (!withVideo) sink.push(unit(UnitKind::video, 0, 40 * kMs));  // nowhere to go
    sink.push(unit(kind, 0, 40 * kMs));
    EXPECT_EQ(pipeline.queued(from), 1u);

    sink.fail("the camera refused the view");
    EXPECT_TRUE(sink.ended());
    GstMessage* message = pipeline.error();
    ASSERT_TRUE(message);
    EXPECT_STREQ(GST_OBJECT_NAME(GST_MESSAGE_SRC(message)), from);
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    EXPECT_TRUE(g_error_matches(error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND));
    EXPECT_STREQ(debug, "the camera refused the view");
    g_error_free(error);
    g_free(debug);
    gst_message_unref(message);

    sink.push(unit(kind, 40 * kMs, 40 * kMs));
    EXPECT_EQ(pipeline.queued(from), 1u);
    // No end of stream either: the appsrc still takes a buffer (after one, it answers
    // GST_FLOW_EOS). A second fail() posts nothing.
    sink.end();
    sink.fail("again");
    GstElement* src = pipeline.element(from);
    EXPECT_EQ(
        gst_app_src_push_buffer(GST_APP_SRC(src), gst_buffer_new_allocate(nullptr, 8, nullptr)),
        GST_FLOW_OK);
    gst_object_unref(src);
    EXPECT_EQ(pipeline.error(), nullptr);
  }
}

}  // namespace
