// One live view of one camera stream (device, channel, main or sub), shared by every sink
// attached to it. The plug-in's data callback feeds the blocks through the family's
// container reader; whole units go to the sinks, each starting at a key frame.
//
// Plug-in calls (open, key frame, stop) are made by the owner's housekeeping thread
// only, never under the lock the data callback takes, so a plug-in that waits for its
// callbacks to finish while stopping cannot deadlock against us.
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

class LiveFeed {
 public:
  LiveFeed(const PluginApi& api, std::string family, int channel, int streamType);

  // From any thread. A sink attached to a view already open gets a key frame requested.
  void attach(std::shared_ptr<UnitSink> sink);
  void detach(const UnitSink* sink);

  // Housekeeping thread only.
  // Opens the view with `login`; false with the plug-in's error code when it refuses.
  bool open(Long login, int& error);
  // Stops the view; the sinks still attached get end() when `endSinks`.
  void close(bool endSinks);
  // Asks for a key frame when a sink is waiting for one (after attaching late).
  void requestKeyFrameIfWanted(Long login, int keyFrameChannel);

  bool isOpen() const;
  std::size_t sinkCount() const;
  // When the sinks went to zero (or the view opened without any).
  std::optional<SteadyClock::time_point> idleSince() const;
  // The last unit's arrival, or the opening when none came yet.
  SteadyClock::time_point lastActivity() const;
  std::uint64_t units() const;
  media::ReaderCounters counters() const;

  using Observer = std::function<void(const media::MediaUnit&, SteadyClock::time_point arrival)>;
  // Before the view opens: `observer` sees every unit cut, under the feed's lock.
  void observe(Observer observer);

  int channel() const { return m_channel; }
  int streamType() const { return m_streamType; }

 private:
  static int QORV_CALLBACK onData(Long handle, int dataType, const std::uint8_t* data, int size,
                                  UserValue user);
  void deliver(const std::uint8_t* data, std::size_t size);

  struct Attached {
    std::shared_ptr<UnitSink> sink;
    bool started = false;  // has had its first key frame
  };

  const PluginApi& m_api;
  const std::string m_family;
  const int m_channel;
  const int m_streamType;
  mutable std::mutex m_mutex;
  std::vector<Attached> m_sinks;
  std::unique_ptr<media::ContainerReader> m_reader;
  Long m_handle = 0;
  bool m_keyFrameWanted = false;
  std::optional<SteadyClock::time_point> m_idleSince;
  SteadyClock::time_point m_lastActivity{};
  std::uint64_t m_units = 0;
  Observer m_observer;
};

}  // namespace qorv::host::gateway
