// Helpers of the Calmoth unit tests: recordings framed as the devices frame them, a
// recorder for the host's progress and data callbacks, and a bounded wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "qorv/plugin_interface.h"
#include "qorv_media/media_frame.h"
#include "tests/support/media_frames.h"

namespace calmothtest {

// Builds recordings in memory and keeps what the code under test reports about them. video() and
// audio() fill frames, encode() joins them into one byte stream, and blocks() cuts that stream
// without regard to frame boundaries. HostRecorder's static callbacks find their object through
// the user value and append under its mutex, so a test can read on its own thread while another
// thread reports. A recorder must outlive everything that still holds its user value.
struct MediaFrame {
  qorv::media::MediaFrameHeader header;
  std::vector<std::uint8_t> payload;
};

inline MediaFrame video(std::vector<std::uint8_t> payload, bool key, std::uint32_t sequence,
                        int width = 160, int height = 120) {
  MediaFrame f;
  f.header.kind = qorv::media::kMediaVideo;
  f.header.keyFlag = key ? qorv::media::kVideoKeyFrame : qorv::media::kVideoOtherFrame;
  f.header.frameRate = 25;
  f.header.sequence = sequence;
  f.header.year = 2020;
  f.header.month = 5;
  f.header.day = 6;
  f.header.hour = 7;
  f.header.minute = 8;
  f.header.second = 9;
  f.header.width = static_cast<std::uint16_t>(width);
  f.header.height = static_cast<std::uint16_t>(height);
  // `payload` came in by value, so a caller that moves its vector in pays for no copy.
  f.payload = std::move(payload);
  return f;
}

// 320 A-law bytes (40 ms at 8000 Hz).
inline MediaFrame audio(std::uint32_t sequence, std::uint8_t fill = 0xD5) {
  MediaFrame f;
  f.header.kind = qorv::media::kMediaAudio;
  f.header.audioType = 1;
  f.header.sequence = sequence;
  f.header.year = 2020;
  f.header.month = 5;
  f.header.day = 6;
  f.header.audioBits = 16;
  f.header.audioChannels = 1;
  f.header.audioRate = 8000;
  // One byte per sample on one channel: 320 / 8000 = 0.04 s. Tests that need another length resize
  // the payload afterwards.
  f.payload.assign(320, fill);
  return f;
}

inline std::vector<std::uint8_t> encode(const std::vector<MediaFrame>& frames) {
  std::vector<std::uint8_t> out;
  for (const MediaFrame& f : frames) qorv::test::appendMediaFrame(out, f.header, f.payload);
  return out;
}

// Cuts `data` into blocks of `size` bytes (the last one shorter).
inline std::vector<std::vector<std::uint8_t>> blocks(const std::vector<std::uint8_t>& data,
                                                     std::size_t size) {
  std::vector<std::vector<std::uint8_t>> out;
  // Ten bytes in blocks of 4 come out as 4, 4 and 2; empty data gives no block. `size` must be
  // above 0, or `at` would not advance.
  for (std::size_t at = 0; at < data.size(); at += size)
    out.emplace_back(data.begin() + at, data.begin() + std::min(data.size(), at + size));
  return out;
}

inline std::vector<std::uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as empty, the same as an empty file.
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Progress {
  qorv::Long handle;
  int total;
  int position;
};

// Keeps every progress and data call under its own lock; pass user() as the user value.
class HostRecorder {
 public:
  // The value is this object's address, which the callbacks cast back.
  qorv::UserValue user() const { return reinterpret_cast<qorv::UserValue>(this); }

  static void QORV_CALLBACK onProgress(qorv::Long handle, int total, int position,
                                       qorv::UserValue user) {
    auto* self = reinterpret_cast<HostRecorder*>(user);
    std::lock_guard lock(self->m_mutex);
    self->m_progress.push_back({handle, total, position});
    self->m_changed.notify_all();
  }

  static int QORV_CALLBACK onData(qorv::Long handle, int dataType, const std::uint8_t* data,
                                  int size, qorv::UserValue user) {
    auto* self = reinterpret_cast<HostRecorder*>(user);
    std::lock_guard lock(self->m_mutex);
    self->m_dataTypes.push_back(dataType);
    self->m_dataHandles.push_back(handle);
    // A call with size 0 adds no bytes but still leaves its entry in the list of data types.
    self->m_data.insert(self->m_data.end(), data, data + size);
    self->m_changed.notify_all();
    return self->m_dataResult;
  }

  std::vector<Progress> progress() const {
    // The getters return copies, so a test can walk the result while more calls come in.
    std::lock_guard lock(m_mutex);
    return m_progress;
  }
  int countPosition(int position) const {
    std::lock_guard lock(m_mutex);
    int n = 0;
    for (const Progress& p : m_progress) n += p.position == position;
    return n;
  }
  std::vector<int> dataTypes() const {
    std::lock_guard lock(m_mutex);
    return m_dataTypes;
  }
  std::vector<std::uint8_t> data() const {
    std::lock_guard lock(m_mutex);
    return m_data;
  }
  void setDataResult(int result) {
    // onData reads the answer under the same lock, possibly on another thread.
    std::lock_guard lock(m_mutex);
    m_dataResult = result;
  }

  // Waits until `done` holds for the progress seen, at most `limit`.
  bool waitFor(const std::function<bool(const std::vector<Progress>&)>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(m_mutex);
    // `done` runs with the mutex held, so it must look only at the list it is given: calling a
    // getter of this recorder from it would deadlock. The result is false when the limit passes
    // first.
    return m_changed.wait_for(lock, limit, [&] { return done(m_progress); });
  }

 private:
  // Mutable so that the const getters can lock.
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::vector<Progress> m_progress;
  std::vector<int> m_dataTypes;
  std::vector<qorv::Long> m_dataHandles;
  std::vector<std::uint8_t> m_data;
  int m_dataResult = 1;
};

}  // namespace calmothtest
