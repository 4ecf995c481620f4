// The least RTSP client that plays one mount's video over TCP (RTP interleaved) and notes,
// for every access unit, its last 8 bytes (unitTail: what identifies it whatever times
// the server gave it) and when the packet that ends it (the marker bit) was read from the
// socket.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qorv::bench {

using Clock = std::chrono::steady_clock;

// The last 8 bytes of an H.264 access unit (Annex B, trailing zero bytes left out) as one
// number, big-endian.
std::uint64_t unitTail(const std::uint8_t* data, std::size_t size);

struct ReceivedUnit {
  std::uint64_t tail = 0;  // unitTail of the unit
  Clock::time_point read;
  bool measured = false;  // read while recording
};

struct ClientRun {
  std::vector<ReceivedUnit> units;
  std::int64_t cpuNanoseconds = 0;  // of the client's own thread while recording
  std::string error;                // empty when it played
};

// Plays rtsp://127.0.0.1:`port``path` until `stop`; the units read while `recording` are
// marked measured.
ClientRun playVideo(int port, const std::string& path, const std::atomic<bool>& recording,
                    const std::atomic<bool>& stop);

}  // namespace qorv::bench
