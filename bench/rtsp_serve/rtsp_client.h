// The least RTSP client that plays one mount's video over TCP (RTP interleaved) and notes,
// for every access unit, its RTP time, whether it is a key frame and when the packet that
// ends it (the marker bit) was read from the socket.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qorv::bench {

using Clock = std::chrono::steady_clock;

struct ReceivedUnit {
  std::uint32_t rtpTime = 0;
  bool keyFrame = false;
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
