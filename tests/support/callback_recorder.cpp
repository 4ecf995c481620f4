/*
 * Turns plug-in callbacks into records a test can wait for and inspect. Each static callback finds
 * its recorder through the user value, takes the lock, copies what it was given and calls note(),
 * which wakes the waiters. The accessors return copies made under the same lock, so a test can
 * examine them while callbacks keep arriving. The recorder must outlive every callback that
 * carries its user value.
 */
#include "callback_recorder.h"

#include <algorithm>

namespace qorv::test {

namespace {
// The cast is unchecked: the value must be one that user() returned.
CallbackRecorder& self(UserValue user) { return *reinterpret_cast<CallbackRecorder*>(user); }
}  // namespace

// Keeps each thread once, in first-seen order. The version rises on every call, even when the
// thread is known, because waitFor() detects news by that number alone.
void CallbackRecorder::note() {
  const auto id = std::this_thread::get_id();
  if (std::find(m_threads.begin(), m_threads.end(), id) == m_threads.end()) m_threads.push_back(id);
  ++m_version;
  m_changed.notify_all();
}

void QORV_CALLBACK CallbackRecorder::onMessage(Long handle, int code, const std::uint8_t* state,
                                               int count, UserValue user) {
  auto& r = self(user);
  std::lock_guard lock(r.m_mutex);
  AlarmEvent e{handle, code, {}};
  // The bytes are copied, so the event does not depend on the plug-in's buffer after the return. A
  // null state or a count of zero or less still records the event, with an empty state.
  if (state && count > 0) e.state.assign(state, state + count);
  r.m_alarms.push_back(std::move(e));
  r.note();
}

void QORV_CALLBACK CallbackRecorder::onDisconnect(Long handle, const char* address, int port,
                                                  UserValue user) {
  auto& r = self(user);
  std::lock_guard lock(r.m_mutex);
  // A std::string must not be built from a null pointer, so a missing address is stored as empty.
  r.m_disconnects.push_back({handle, address ? address : "", port});
  r.note();
}

int QORV_CALLBACK CallbackRecorder::onStream(Long handle, int dataType, const std::uint8_t* data,
                                             int size, UserValue user) {
  auto& r = self(user);
  std::lock_guard lock(r.m_mutex);
  // The first block of a handle creates its entry with all counts at zero.
  StreamStats& s = r.m_streams[handle];
  ++s.blocks;
  // A negative size counts as a block of no bytes; converting -1 to unsigned would add 2^64 - 1
  // instead.
  s.bytes += static_cast<std::uint64_t>(size > 0 ? size : 0);
  if (std::find(s.dataTypes.begin(), s.dataTypes.end(), dataType) == s.dataTypes.end())
    s.dataTypes.push_back(dataType);
  if (r.m_keepData && data && size > 0) s.data.insert(s.data.end(), data, data + size);
  r.note();
  return r.m_streamResult;
}

void QORV_CALLBACK CallbackRecorder::onProgress(Long handle, int total, int position,
                                                UserValue user) {
  auto& r = self(user);
  std::lock_guard lock(r.m_mutex);
  r.m_progress.push_back({handle, total, position});
  r.note();
}

void QORV_CALLBACK CallbackRecorder::onSearch(RecordFileInfo* entries, int count, UserValue user) {
  auto& r = self(user);
  std::lock_guard lock(r.m_mutex);
  // The count is stored as received, even if negative or without entries, so a test can tell it
  // from the number of entries copied.
  SearchResult result{count, {}, std::this_thread::get_id()};
  if (entries && count > 0) result.entries.assign(entries, entries + count);
  r.m_searches.push_back(std::move(result));
  r.note();
}

void QORV_CALLBACK CallbackRecorder::onTalk(Long handle, const char*, ULong size, std::uint8_t,
                                            UserValue user) {
  auto& r = self(user);
  std::lock_guard lock(r.m_mutex);
  r.m_talks.push_back({handle, size});
  r.note();
}

std::vector<AlarmEvent> CallbackRecorder::alarms() const {
  std::lock_guard lock(m_mutex);
  return m_alarms;
}
std::vector<DisconnectEvent> CallbackRecorder::disconnects() const {
  std::lock_guard lock(m_mutex);
  return m_disconnects;
}
std::vector<ProgressEvent> CallbackRecorder::progress(Long handle) const {
  std::lock_guard lock(m_mutex);
  std::vector<ProgressEvent> out;
  for (const auto& p : m_progress) {
    if (p.handle == handle) out.push_back(p);
  }
  return out;
}
StreamStats CallbackRecorder::stream(Long handle) const {
  std::lock_guard lock(m_mutex);
  auto it = m_streams.find(handle);
  // An unknown handle gives zero counts, so a test can ask before the first block has arrived.
  return it == m_streams.end() ? StreamStats{} : it->second;
}
std::vector<SearchResult> CallbackRecorder::searches() const {
  std::lock_guard lock(m_mutex);
  return m_searches;
}
std::vector<TalkEvent> CallbackRecorder::talks() const {
  std::lock_guard lock(m_mutex);
  return m_talks;
}
std::vector<std::thread::id> CallbackRecorder::callbackThreads() const {
  std::lock_guard lock(m_mutex);
  return m_threads;
}

bool CallbackRecorder::waitFor(const std::function<bool()>& ready,
                               std::chrono::milliseconds timeout) const {
  // `ready` takes the recorder's lock itself (through the accessors), so it is called
  // without holding it; a version count makes sure no change between the check and the
  // wait is missed.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(m_mutex);
  for (;;) {
    // If this reads 5 and a callback makes it 6 while ready() runs unlocked, the wait below
    // returns at once and ready() is asked again.
    const std::uint64_t seen = m_version;
    lock.unlock();
    if (ready()) return true;
    lock.lock();
    if (!m_changed.wait_until(lock, deadline, [&] { return m_version != seen; })) {
      lock.unlock();
      // One last check after the deadline, again unlocked because the accessors take the same
      // mutex.
      return ready();
    }
  }
}

bool CallbackRecorder::waitForBlocks(Long handle, std::uint64_t blocks,
                                     std::chrono::milliseconds timeout) const {
  // At least, not exactly: more blocks may arrive between two checks.
  return waitFor([&] { return stream(handle).blocks >= blocks; }, timeout);
}

bool CallbackRecorder::waitForSearches(std::size_t count, std::chrono::milliseconds timeout) const {
  return waitFor([&] { return searches().size() >= count; }, timeout);
}

}  // namespace qorv::test
