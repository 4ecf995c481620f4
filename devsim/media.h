// The media the simulated devices send: H.264 from the committed fixture (one per stream
// type), looped with advancing timestamps, and a G.711 A-law tone made here. Every
// frame goes behind a media_frame.h header; the stream is produced one tick (one video
// frame and the audio of the same 40 ms) at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "qorv_wire/civil_time.h"

namespace qorv::devsim {

inline constexpr int kFrameRate = 25;
inline constexpr int kTickMs = 1000 / kFrameRate;
inline constexpr int kAudioRate = 8000;
inline constexpr std::size_t kAudioSamplesPerTick = kAudioRate / kFrameRate;  // 320

struct AccessUnit {
  std::span<const std::uint8_t> bytes;  // Annex B, starting with its delimiter
  bool key = false;                     // holds an IDR slice
};

struct Fixture {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::vector<AccessUnit> units;      // one loop; units[0] is an IDR frame
  std::vector<std::uint64_t> prefix;  // prefix[i] = bytes of units[0..i)
};

// The fixture of the main (false) or sub (true) stream.
const Fixture& fixture(bool substream);

// A fixture read from an H.264 file (see VideoFileConfig), read once per path and kept
// for the life of the process. Null with `error` set when the file cannot be read or
// does not start on an IDR frame behind an access unit delimiter.
const Fixture* fixtureFromFile(const std::string& path, std::uint16_t width, std::uint16_t height,
                               std::string& error);

// A-law (G.711) of one 16-bit sample, and back.
std::uint8_t linearToAlaw(std::int16_t sample);
std::int16_t alawToLinear(std::uint8_t alaw);

// The tone of a channel: one tick of A-law samples that repeats seamlessly.
std::span<const std::uint8_t> toneBlock(std::uint32_t channel);
unsigned toneHz(std::uint32_t channel);

// Endless framed media of one stream, tick by tick.
class MediaTimeline {
 public:
  MediaTimeline(const Fixture& video, std::uint32_t channel);

  // Appends the video frame and the audio frame of the next tick, stamped `at`.
  void appendTick(std::vector<std::uint8_t>& out, const wire::DateTime& at);
  // The next video frame is the loop's first, an IDR frame.
  void restartAtKeyFrame() { loopIndex_ = 0; }
  // The next video frame is the loop's frame `index` (wrapping).
  void startAt(std::size_t index) { loopIndex_ = index % video_.units.size(); }
  std::uint64_t ticks() const { return ticks_; }
  std::uint32_t nextSequence() const { return sequence_; }

 private:
  const Fixture& video_;
  std::span<const std::uint8_t> tone_;
  std::size_t loopIndex_ = 0;
  std::uint64_t ticks_ = 0;
  std::uint32_t sequence_ = 0;
};

// Bytes of a recording of `ticks` ticks of `video` from the loop's start: the stream
// head plus every framed tick. This is the size search reports and download delivers.
std::uint64_t recordingBytes(const Fixture& video, std::uint64_t ticks);

}  // namespace qorv::devsim
