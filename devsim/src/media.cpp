/*
 * Makes the audio and video bytes a simulated channel sends, and works out how long a recording of
 * them is. An H.264 stream is cut once into access units with running byte totals; the units only
 * point into the stream, so its bytes must outlive them. A timeline then appends one video unit
 * and one block of A-law tone per tick, going round the units in a loop. The size calculation
 * relies on that same loop and tick layout, so a change to what a tick holds must be made in both.
 */
#include "devsim/media.h"

#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <list>
#include <mutex>

#include "qorv_media/media_frame.h"
#include "qorv_media/stream_head.h"

namespace qorv::devsim {

namespace fixture_data {
extern const std::uint8_t kMain[];
extern const std::size_t kMainSize;
extern const std::uint8_t kSub[];
extern const std::size_t kSubSize;
}  // namespace fixture_data

namespace {

// Must match devsim/media/make-fixture.sh.
struct FixtureSource {
  const std::uint8_t* data;
  // A pointer, because the size is defined in another translation unit: its address is a constant
  // here, while its value may not be set yet when this table is initialized.
  const std::size_t* size;
  std::uint16_t width;
  std::uint16_t height;
};
const FixtureSource kFixtureSources[2] = {
    {fixture_data::kMain, &fixture_data::kMainSize, 640, 360},
    {fixture_data::kSub, &fixture_data::kSubSize, 320, 180},
};

// Cuts an Annex B stream into access units at its access unit delimiters (NAL type 9).
Fixture cutFixture(const FixtureSource& source) {
  Fixture f;
  f.width = source.width;
  f.height = source.height;
  const std::uint8_t* d = source.data;
  const std::size_t n = *source.size;
  std::vector<std::size_t> starts;  // offsets of each NAL's start code
  std::vector<std::uint8_t> types;
  for (std::size_t i = 0; i + 3 < n; ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      // A fourth byte, the zero before 00 00 01, belongs to this NAL's start code; without the
      // step back it would end up at the tail of the unit before.
      const std::size_t at = (i > 0 && d[i - 1] == 0) ? i - 1 : i;
      starts.push_back(at);
      // The low five bits of the byte after the start code are the H.264 NAL type.
      types.push_back(d[i + 3] & 0x1F);
      i += 2;
    }
  }
  // With the start at n, closeUnit adds nothing until a delimiter has been seen, so bytes ahead of
  // the first delimiter belong to no unit.
  std::size_t unitStart = n;
  bool key = false;
  auto closeUnit = [&](std::size_t end) {
    if (unitStart < end) f.units.push_back({{d + unitStart, end - unitStart}, key});
  };
  for (std::size_t k = 0; k < starts.size(); ++k) {
    if (types[k] == 9) {
      closeUnit(starts[k]);
      unitStart = starts[k];
      key = false;
    }
    // Type 5 is a slice of an IDR picture, where a decoder can start.
    if (types[k] == 5) key = true;
  }
  closeUnit(n);
  // prefix[i] is the byte count of the first i units, hence one entry more than there are units:
  // sizes 100, 40 and 60 give 0, 100, 140, 200.
  f.prefix.resize(f.units.size() + 1);
  for (std::size_t i = 0; i < f.units.size(); ++i)
    f.prefix[i + 1] = f.prefix[i] + f.units[i].bytes.size();
  return f;
}

// A tone whose period divides the block can be sent block after block without a jump at the seam.
// At 8000 samples a second, 250 Hz repeats every 32 samples, so 320 samples hold ten full periods.
constexpr std::array<unsigned, 6> kToneHz = {400, 500, 800, 1000, 250, 200};  // divide 320 samples

std::array<std::array<std::uint8_t, kAudioSamplesPerTick>, kToneHz.size()> makeTones() {
  std::array<std::array<std::uint8_t, kAudioSamplesPerTick>, kToneHz.size()> tones{};
  for (std::size_t t = 0; t < kToneHz.size(); ++t)
    for (std::size_t i = 0; i < kAudioSamplesPerTick; ++i) {
      const double phase = 2.0 * M_PI * kToneHz[t] * static_cast<double>(i) / kAudioRate;
      tones[t][i] = linearToAlaw(static_cast<std::int16_t>(std::lround(8000.0 * std::sin(phase))));
    }
  return tones;
}

// What a tick adds besides its video unit: a header for each of the two frames, and the audio at
// one A-law byte per sample.
constexpr std::size_t kTickOverhead = 2 * media::kMediaHeaderSize + kAudioSamplesPerTick;

}  // namespace

// Both streams are cut on the first call, which the language makes safe between threads; the
// reference stays valid until the program ends.
const Fixture& fixture(bool substream) {
  static const Fixture fixtures[2] = {cutFixture(kFixtureSources[0]),
                                      cutFixture(kFixtureSources[1])};
  return fixtures[substream ? 1 : 0];
}

// Answers from the list when the same path and size were loaded before, so a file changed on disk
// meanwhile is not read again. On failure it returns null with `error` set.
const Fixture* fixtureFromFile(const std::string& path, std::uint16_t width, std::uint16_t height,
                               std::string& error) {
  struct Loaded {
    std::string path;
    std::uint16_t width, height;
    std::vector<std::uint8_t> bytes;  // what the fixture's units point into
    std::size_t size = 0;
    Fixture fixture;
  };
  // Held during reading and cutting too, so that two callers asking for the same file do not load
  // it twice.
  static std::mutex mutex;
  // A list, since its entries keep their address when more are added; a vector would move them.
  static std::list<Loaded> loaded;  // never shrinks: devices keep pointers into it
  std::lock_guard lock(mutex);
  for (const Loaded& l : loaded)
    if (l.path == path && l.width == width && l.height == height) return &l.fixture;

  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read the video file " + path;
    return nullptr;
  }
  Loaded l{path, width, height, {std::istreambuf_iterator<char>(in), {}}, 0, {}};
  l.size = l.bytes.size();
  loaded.push_back(std::move(l));
  // Cut only now that the entry is in its final place, so the units point into bytes the list
  // owns.
  Loaded& entry = loaded.back();
  entry.fixture = cutFixture({entry.bytes.data(), &entry.size, width, height});
  // Units begin at delimiters only: a file without them has none.
  if (entry.fixture.units.empty() || !entry.fixture.units.front().key) {
    // A refused file leaves no entry, so the next call reads it afresh.
    loaded.pop_back();
    error = "the video file " + path +
            " must hold H.264 with an access unit delimiter before every picture, "
            "starting on an IDR frame";
    return nullptr;
  }
  return &entry.fixture;
}

// Example: 1000 >> 3 is 125, which falls in segment 2 (up to 0x7F); the code 0x2F with the mask
// 0xD5 becomes 0xFA.
std::uint8_t linearToAlaw(std::int16_t sample) {
  static constexpr std::int32_t kSegmentEnd[8] = {0x1F,  0x3F,  0x7F,  0xFF,
                                                  0x1FF, 0x3FF, 0x7FF, 0xFFF};
  std::int32_t value = sample >> 3;
  std::uint8_t mask = 0xD5;
  if (value < 0) {
    mask = 0x55;
    // Maps -1 to 0 and -4096 to 4095, so negative samples use the same segment table as positive
    // ones.
    value = -value - 1;
  }
  int segment = 0;
  while (segment < 8 && value > kSegmentEnd[segment]) ++segment;
  if (segment >= 8) return static_cast<std::uint8_t>(0x7F ^ mask);
  std::uint8_t code = static_cast<std::uint8_t>(segment << 4);
  // Segments 0 and 1 have the same step width, so both shift by one; from segment 2 on the step
  // doubles each time.
  code |= static_cast<std::uint8_t>((segment < 2 ? value >> 1 : value >> segment) & 0x0F);
  return static_cast<std::uint8_t>(code ^ mask);
}

// Gives the middle of the interval a code stands for, not the sample that went in: 0xFA becomes
// 0xAF, segment 2 with low bits 15, so (240 + 0x108) << 1 = 1008 for the original 1000.
std::int16_t alawToLinear(std::uint8_t alaw) {
  alaw ^= 0x55;
  std::int32_t value = (alaw & 0x0F) << 4;
  const int segment = (alaw & 0x70) >> 4;
  if (segment == 0)
    value += 8;
  else if (segment == 1)
    value += 0x108;
  else
    value = (value + 0x108) << (segment - 1);
  return static_cast<std::int16_t>((alaw & 0x80) ? value : -value);
}

unsigned toneHz(std::uint32_t channel) { return kToneHz[channel % kToneHz.size()]; }

// The blocks are computed on first use and stay for the whole run, so the span may be kept.
std::span<const std::uint8_t> toneBlock(std::uint32_t channel) {
  static const auto tones = makeTones();
  return tones[channel % tones.size()];
}

MediaTimeline::MediaTimeline(const Fixture& video, std::uint32_t channel)
    : video_(video), tone_(toneBlock(channel)) {}

void MediaTimeline::appendTick(std::vector<std::uint8_t>& out, const wire::DateTime& at) {
  const auto frame = [&](const media::MediaFrameHeader& header,
                         std::span<const std::uint8_t> payload) {
    media::MediaFrameHeader h = header;
    h.year = at.year;  // every frame of the tick carries its time
    h.month = at.month;
    h.day = at.day;
    h.hour = at.hour;
    h.minute = at.minute;
    h.second = at.second;
    h.payloadSize = static_cast<std::uint32_t>(payload.size());
    // Video and audio frames share one count, so a tick uses two numbers.
    h.sequence = sequence_++;
    const std::size_t start = out.size();
    // Room first, address after: the resize may move the buffer, so the header's address is taken
    // from it afterwards.
    out.resize(start + media::kMediaHeaderSize);
    media::encodeMediaHeader(h, out.data() + start);
    out.insert(out.end(), payload.begin(), payload.end());
  };

  // Needs a fixture with at least one unit; the modulo below relies on it as well.
  const AccessUnit& unit = video_.units[loopIndex_];
  media::MediaFrameHeader video;
  video.kind = media::kMediaVideo;
  video.keyFlag = unit.key ? media::kVideoKeyFrame : media::kVideoOtherFrame;
  video.frameRate = kFrameRate;
  video.width = video_.width;
  video.height = video_.height;
  frame(video, unit.bytes);

  media::MediaFrameHeader audio;
  audio.kind = media::kMediaAudio;
  audio.audioType = 1;  // G.711 A-law
  audio.audioBits = 16;
  audio.audioChannels = 1;
  audio.audioRate = kAudioRate;
  frame(audio, tone_);

  loopIndex_ = (loopIndex_ + 1) % video_.units.size();
  ++ticks_;
}

// Counts whole loops, then the units of the started one. With units of 100, 40 and 60 bytes, 5
// ticks hold 200 + 140 bytes of video, to which come the stream head and five tick overheads. This
// holds for a stream that begins at the first unit.
std::uint64_t recordingBytes(const Fixture& video, std::uint64_t ticks) {
  const std::uint64_t loop = video.units.size();
  const std::uint64_t video_bytes =
      (ticks / loop) * video.prefix[loop] + video.prefix[ticks % loop];
  return media::kStreamHeadSize + ticks * kTickOverhead + video_bytes;
}

}  // namespace qorv::devsim
