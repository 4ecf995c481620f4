#include "live_feed.h"

#include <algorithm>

#include "container_readers.h"

namespace qorv::host::gateway {

LiveFeed::LiveFeed(const PluginApi& api, std::string family, int channel, int streamType)
    : m_api(api), m_family(std::move(family)), m_channel(channel), m_streamType(streamType) {}

void LiveFeed::attach(std::shared_ptr<UnitSink> sink) {
  std::lock_guard lock(m_mutex);
  Attached attached{std::move(sink), false};
  if (m_handle > 0 && !m_keyUnitCache.empty()) {
    // Pushing never blocks; under the lock no live unit can come between.
    for (const media::MediaUnit& unit : m_keyUnitCache) attached.sink->push(unit);
    attached.started = true;
  }
  m_sinks.push_back(std::move(attached));
  m_idleSince.reset();
}

// Once this returns, deliver() pushes nothing more to the sink, as it pushes under the same lock.
// A repeated detach leaves the idle time as it was.
void LiveFeed::detach(const UnitSink* sink) {
  std::lock_guard lock(m_mutex);
  std::erase_if(m_sinks, [sink](const Attached& a) { return a.sink.get() == sink; });
  if (m_sinks.empty() && !m_idleSince) m_idleSince = SteadyClock::now();
}

bool LiveFeed::open(Long login, int& error) {
  {
    std::lock_guard lock(m_mutex);
    if (m_handle > 0) return true;
    m_reader = readerForFamily(m_family);
    m_lastActivity = SteadyClock::now();
    m_figures = {};
    m_keyUnitCache.clear();
    m_keyUnitCacheSize = 0;
    for (Attached& a : m_sinks) a.started = false;
  }
  error = 0;
  const Long handle =
      m_api.StartRealPlay(login, m_channel, m_streamType, nullptr, &LiveFeed::onData,
                          reinterpret_cast<UserValue>(this), &error);
  if (handle <= 0) return false;
  std::lock_guard lock(m_mutex);
  m_handle = handle;
  m_keyFrameWanted = false;
  m_keyFrameAsked = false;
  m_lastActivity = SteadyClock::now();
  if (m_sinks.empty()) m_idleSince = m_lastActivity;
  return true;
}

void LiveFeed::endAll(std::vector<Attached>& sinks, const std::string& why) {
  for (Attached& a : sinks) {
    if (a.started)
      a.sink->end();
    else
      a.sink->fail(why);
  }
  sinks.clear();
}

void LiveFeed::close(bool endSinks, const std::string& why) {
  Long handle = 0;
  {
    std::lock_guard lock(m_mutex);
    handle = m_handle;
    m_handle = 0;
  }
  if (handle > 0) m_api.StopRealPlay(handle, 0, 0);
  std::vector<Attached> ended;
  {
    std::lock_guard lock(m_mutex);
    m_reader.reset();
    m_keyUnitCache.clear();
    m_keyUnitCacheSize = 0;
    if (endSinks) {
      ended.swap(m_sinks);
      m_idleSince = SteadyClock::now();
    }
  }
  endAll(ended, why);
}

bool LiveFeed::endIfStalled(SteadyClock::time_point now, std::chrono::milliseconds timeout) {
  std::vector<Attached> ended;
  {
    std::lock_guard lock(m_mutex);
    if (m_handle <= 0 || m_sinks.empty() || now - m_lastActivity <= timeout) return false;
    ended.swap(m_sinks);
    m_idleSince = now;
  }
  endAll(ended, "the camera stopped delivering");
  return true;
}

std::optional<bool> LiveFeed::requestKeyFrameIfWanted(Long login, int keyFrameChannel) {
  {
    std::lock_guard lock(m_mutex);
    if (!m_keyFrameWanted || m_handle <= 0) return std::nullopt;
    m_keyFrameWanted = false;
    m_keyFrameAsked = true;
  }
  return m_api.MakeKeyFrame(login, keyFrameChannel, m_streamType) != 0;
}

void LiveFeed::observe(Observer observer) {
  std::lock_guard lock(m_mutex);
  m_observer = std::move(observer);
}

bool LiveFeed::isOpen() const {
  std::lock_guard lock(m_mutex);
  return m_handle > 0;
}

std::size_t LiveFeed::sinkCount() const {
  std::lock_guard lock(m_mutex);
  return m_sinks.size();
}

std::optional<SteadyClock::time_point> LiveFeed::idleSince() const {
  std::lock_guard lock(m_mutex);
  return m_idleSince;
}

SteadyClock::time_point LiveFeed::lastActivity() const {
  std::lock_guard lock(m_mutex);
  return m_lastActivity;
}

std::uint64_t LiveFeed::units() const {
  std::lock_guard lock(m_mutex);
  return m_units;
}

// Without a reader, before the first opening or after a close, these are default counters. Each
// opening starts with a new reader, while units() runs on across openings.
media::ReaderCounters LiveFeed::counters() const {
  std::lock_guard lock(m_mutex);
  return m_reader ? m_reader->counters() : media::ReaderCounters{};
}

FeedFigures LiveFeed::figures() const {
  std::lock_guard lock(m_mutex);
  FeedFigures figures = m_figures;
  figures.sinks = m_sinks.size();
  if (m_reader) figures.skippedBytes = m_reader->counters().garbageBytes;
  return figures;
}

int QORV_CALLBACK LiveFeed::onData(Long, int, const std::uint8_t* data, int size, UserValue user) {
  auto* self = reinterpret_cast<LiveFeed*>(user);
  if (self && data && size > 0) {
    try {
      self->deliver(data, static_cast<std::size_t>(size));
    } catch (...) {
      // Nothing may unwind into the plug-in's thread.
    }
  }
  // Calmoth hands this back to its SDK: go on delivering.
  return 1;
}

void LiveFeed::cacheUnit(const media::MediaUnit& unit) {
  // Video only: a joining client needs the pictures to reach the live one, but the past
  // audio would only be heard fast; and an audio payloader counts its time in samples,
  // so a group's audio pushed at once would put the audio's times ahead for good.
  if (unit.kind != media::UnitKind::video) return;
  if (unit.keyFrame) {
    m_keyUnitCache.clear();
    m_keyUnitCacheSize = 0;
  } else if (m_keyUnitCache.empty()) {
    return;  // no key frame to start from yet
  }
  m_keyUnitCacheSize += unit.payload.size();
  if (m_keyUnitCacheSize > kKeyUnitCacheBytes) {
    m_keyUnitCache.clear();
    m_keyUnitCacheSize = 0;
    return;
  }
  m_keyUnitCache.push_back(unit);
}

void LiveFeed::deliver(const std::uint8_t* data, std::size_t size) {
  const auto now = SteadyClock::now();
  std::lock_guard lock(m_mutex);
  if (!m_reader) return;
  m_reader->feed({data, size}, now);
  while (auto unit = m_reader->next()) {
    if (m_figures.videoUnits + m_figures.audioUnits > 0 && now - m_lastActivity >= kGapAfter)
      ++m_figures.gaps;
    ++m_units;
    m_lastActivity = now;
    m_figures.bytes += unit->payload.size();
    ++(unit->kind == media::UnitKind::video ? m_figures.videoUnits : m_figures.audioUnits);
    if (m_observer) m_observer(*unit, now);
    const bool video = unit->kind == media::UnitKind::video;
    if (video && unit->keyFrame) m_keyFrameAsked = false;
    for (Attached& a : m_sinks) {
      if (!a.started) {
        if (!video) continue;
        if (!unit->keyFrame) {
          // A sink waits in the middle of a group of pictures: ask the device once for
          // a key frame rather than for the rest of the group. (A view that starts at a
          // key frame is asked nothing: a second one would only repeat it.)
          if (!m_keyFrameAsked) m_keyFrameWanted = true;
          continue;
        }
        a.started = true;
      }
      a.sink->push(*unit);
    }
    cacheUnit(*unit);
  }
}

}  // namespace qorv::host::gateway
