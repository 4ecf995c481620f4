/*
 * Carries a stream from the plug-in's callback to the sinks: open() creates the reader and starts
 * the view, onData() hands each block to deliver(), and deliver() pushes the units cut from it.
 * One mutex guards the sinks, reader, handle and times. It is released around the plug-in calls,
 * so each method changes its state before or after the call and allows for what other threads did
 * meanwhile.
 */
#include "live_feed.h"

#include <algorithm>

#include "container_readers.h"

namespace qorv::host::gateway {

LiveFeed::LiveFeed(const PluginApi& api, std::string family, int channel, int streamType)
    : m_api(api), m_family(std::move(family)), m_channel(channel), m_streamType(streamType) {}

void LiveFeed::attach(std::shared_ptr<UnitSink> sink) {
  std::lock_guard lock(m_mutex);
  m_sinks.push_back({std::move(sink), false});
  m_idleSince.reset();
  // With no view open the flag can wait: open() sets it for all sinks.
  if (m_handle > 0) m_keyFrameWanted = true;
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
    // The reader must exist before StartRealPlay, since blocks may arrive before that call returns
    // and deliver() drops them without one.
    m_reader = readerForFamily(m_family);
    m_lastActivity = SteadyClock::now();
    // A reopened view is a new stream, so each sink waits for a key frame again.
    for (Attached& a : m_sinks) a.started = false;
  }
  error = 0;
  const Long handle = m_api.StartRealPlay(login, m_channel, m_streamType, nullptr, &LiveFeed::onData,
                                          reinterpret_cast<UserValue>(this), &error);
  if (handle <= 0) return false;
  std::lock_guard lock(m_mutex);
  m_handle = handle;
  // The view starts wherever the device's group of pictures is: ask for a key frame.
  m_keyFrameWanted = true;
  m_lastActivity = SteadyClock::now();
  if (m_sinks.empty()) m_idleSince = m_lastActivity;
  return true;
}

void LiveFeed::close(bool endSinks) {
  Long handle = 0;
  {
    std::lock_guard lock(m_mutex);
    handle = m_handle;
    // Cleared together with the read, so a second close() does not stop the same view twice.
    m_handle = 0;
  }
  if (handle > 0) m_api.StopRealPlay(handle, 0, 0);
  std::vector<Attached> ended;
  {
    std::lock_guard lock(m_mutex);
    m_reader.reset();
    if (endSinks) {
      // Swapped out so that end() runs without the lock; the shared pointers keep the sinks alive
      // even if detach() comes now.
      ended.swap(m_sinks);
      m_idleSince = SteadyClock::now();
    }
  }
  for (Attached& a : ended) a.sink->end();
}

void LiveFeed::requestKeyFrameIfWanted(Long login, int keyFrameChannel) {
  {
    std::lock_guard lock(m_mutex);
    if (!m_keyFrameWanted || m_handle <= 0) return;
    // Cleared before the call: a sink attaching during it sets the flag again and gets its own
    // request.
    m_keyFrameWanted = false;
  }
  m_api.MakeKeyFrame(login, keyFrameChannel, m_streamType);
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

void LiveFeed::deliver(const std::uint8_t* data, std::size_t size) {
  const auto now = SteadyClock::now();
  std::lock_guard lock(m_mutex);
  if (!m_reader) return;
  m_reader->feed({data, size}, now);
  // One block may complete no unit or several, so the reader is drained here.
  while (auto unit = m_reader->next()) {
    ++m_units;
    m_lastActivity = now;
    if (m_observer) m_observer(*unit, now);
    for (Attached& a : m_sinks) {
      if (!a.started) {
        // Audio and delta frames before the sink's first key frame are dropped for that sink only.
        if (unit->kind != media::UnitKind::video || !unit->keyFrame) continue;
        a.started = true;
      }
      a.sink->push(*unit);
    }
  }
}

}  // namespace qorv::host::gateway
