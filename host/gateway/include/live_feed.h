// One live view of one camera stream (device, channel, main or sub), shared by every sink
// attached to it. The plug-in's data callback feeds the blocks through the family's
// container reader; whole units go to the sinks, each starting at a key frame.
//
// The feed keeps the video from its last key frame (kKeyUnitCacheBytes at most): a sink
// attached while the view runs gets that group of pictures at once and then the live
// units (audio from the live ones on), so its first video is a key frame and nothing
// reaches it twice. When the group is larger than the bound, the sink waits for the next
// key frame (asked of the device).
//
// Plug-in calls (open, key frame, stop) are made by the owner's thread only, never under
// the lock the data callback takes, so a plug-in that waits for its callbacks to finish
// while stopping cannot deadlock against us. endIfStalled() makes no plug-in call.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plugin_library.h"
#include "qorv_media/container_reader.h"
#include "unit_sink.h"

namespace qorv::host::gateway {

using SteadyClock = std::chrono::steady_clock;

// What a feed moved since it was opened (for the per-mount figures).
struct FeedFigures {
  std::size_t sinks = 0;
  std::uint64_t bytes = 0;  // unit payload bytes
  std::uint64_t videoUnits = 0;
  std::uint64_t audioUnits = 0;
  std::uint64_t gaps = 0;          // pauses of kGapAfter or more between two units
  std::uint64_t skippedBytes = 0;  // stream bytes that made no unit
};

class LiveFeed {
 public:
  static constexpr std::size_t kKeyUnitCacheBytes = 4 * 1024 * 1024;
  static constexpr auto kGapAfter = std::chrono::milliseconds(1000);

  LiveFeed(const PluginApi& api, std::string family, int channel, int streamType);

  // From any thread. A sink attached while the view runs starts from the cached group
  // of pictures, or waits for the next key frame (then one is asked for).
  void attach(std::shared_ptr<UnitSink> sink);
  void detach(const UnitSink* sink);

  // Owner's thread only.
  // Opens the view with `login`; false with the plug-in's error code when it refuses.
  bool open(Long login, int& error);
  // Stops the view. When `endSinks`, the sinks still attached end: those that had
  // their first key frame with end-of-stream, those still waiting with fail(`why`).
  void close(bool endSinks, const std::string& why = "the camera stream ended");
  // Asks for a key frame when a sink waits for one in the middle of a group of pictures
  // (once until the next key frame); nothing when none is wanted, else whether the
  // plug-in accepted the request.
  std::optional<bool> requestKeyFrameIfWanted(Long login, int keyFrameChannel);

  // Any thread, no plug-in call: when the view is open, has sinks and no unit came for
  // `timeout`, the sinks end (as close() ends them) and true is returned. The view
  // stays open for the owner to close.
  bool endIfStalled(SteadyClock::time_point now, std::chrono::milliseconds timeout);

  bool isOpen() const;
  std::size_t sinkCount() const;
  // When the sinks went to zero (or the view opened without any).
  std::optional<SteadyClock::time_point> idleSince() const;
  // The last unit's arrival, or the opening when none came yet.
  SteadyClock::time_point lastActivity() const;
  std::uint64_t units() const;
  media::ReaderCounters counters() const;
  FeedFigures figures() const;

  using Observer = std::function<void(const media::MediaUnit&, SteadyClock::time_point arrival)>;
  // Before the view opens: `observer` sees every unit cut, under the feed's lock.
  void observe(Observer observer);

  int channel() const { return m_channel; }
  int streamType() const { return m_streamType; }

 private:
  static int QORV_CALLBACK onData(Long handle, int dataType, const std::uint8_t* data, int size,
                                  UserValue user);
  void deliver(const std::uint8_t* data, std::size_t size);
  void cacheUnit(const media::MediaUnit& unit);

  struct Attached {
    std::shared_ptr<UnitSink> sink;
    bool started = false;  // has had its first key frame
  };
  // Ends `sinks` outside the lock (a sink's end may wait for its pipeline).
  static void endAll(std::vector<Attached>& sinks, const std::string& why);

  const PluginApi& m_api;
  const std::string m_family;
  const int m_channel;
  const int m_streamType;
  // Guards every member below; the data callback takes it.
  mutable std::mutex m_mutex;
  std::vector<Attached> m_sinks;
  std::unique_ptr<media::ContainerReader> m_reader;
  Long m_handle = 0;
  bool m_keyFrameWanted = false;  // a sink waits mid-group: ask the device
  bool m_keyFrameAsked = false;   // asked since the last key frame
  std::optional<SteadyClock::time_point> m_idleSince;
  SteadyClock::time_point m_lastActivity{};
  std::uint64_t m_units = 0;
  FeedFigures m_figures;
  // The video from its last key frame; empty when none came yet or it outgrew the bound.
  std::vector<media::MediaUnit> m_keyUnitCache;
  std::size_t m_keyUnitCacheSize = 0;
  Observer m_observer;
};

}  // namespace qorv::host::gateway
