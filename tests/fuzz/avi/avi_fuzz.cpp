// libFuzzer target: a recording stream through the stream parser into the AVI file
// services, driven the way the AVI converter drives them (video stream at the first key
// frame, sized from it; audio as 16-bit PCM once video has started), then the finished
// file read back by the independent RIFF walker of the AVI tests.
//
// Byte 0 and the low bits of byte 1 choose the block size; the top bit of byte 1 fixes
// the checksum of every header that starts with the sync word, so the fuzzer gets past
// it; bit 6 sets the smallest RIFF part size and bit 5 feeds the stream 256 times, so
// that small inputs make files that roll over into AVIX parts. The rest is the stream. The file
// must parse without a problem, and its chunks must be exactly the writes the services accepted, in
// order, byte for byte.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <vfw.h>

#include "qorv_media/media_frame.h"
#include "stream_parser.h"
#include "tests/unit/avi/avi_test_support.h"

namespace {

using namespace qorv::media;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "avi fuzz: %s\n", why.c_str());
  std::abort();
}

struct Write {
  int stream;  // in the order streams were created
  std::vector<std::uint8_t> bytes;
};

// The converter's use of the AVI services, keeping every write that was accepted.
class ConverterDrive {
 public:
  explicit ConverterDrive(const std::string& path) {
    AVIFileInit();
    std::u16string wide(path.begin(), path.end());
    if (AVIFileOpenW(&file_, wide.c_str(), OF_CREATE | OF_WRITE, nullptr) != AVIERR_OK)
      file_ = nullptr;
  }
  ~ConverterDrive() {
    finish();
    AVIFileExit();
  }
  bool opened() const { return file_ != nullptr; }

  void frame(const ParsedFrame& f) {
    if (f.kind == STREAM_PARSER_FRAME_VIDEO) video(f);
    if (f.kind == STREAM_PARSER_FRAME_AUDIO) audio(f);
  }

  void finish() {
    if (video_) AVIStreamRelease(video_);
    if (audio_) AVIStreamRelease(audio_);
    if (file_) AVIFileRelease(file_);
    video_ = audio_ = nullptr;
    file_ = nullptr;
  }

  const std::vector<Write>& accepted() const { return accepted_; }

 private:
  void video(const ParsedFrame& f) {
    const bool key = f.keyFlag == STREAM_PARSER_KEY_FRAME;
    if (!keySeen_ && !key) return;
    keySeen_ = true;
    if (!video_ && !videoTried_) {
      videoTried_ = true;
      const auto w = static_cast<DWORD>(f.width), h = static_cast<DWORD>(f.height);
      info_ = {};
      info_.fccType = streamtypeVIDEO;
      info_.fccHandler = mmioFOURCC('h', '2', '6', '4');
      info_.dwScale = 1;
      info_.dwRate = static_cast<DWORD>(f.frameRate);
      info_.dwSuggestedBufferSize = w * h * 3;
      info_.dwQuality = 0xFFFFFFFFu;
      info_.rcFrame = {0, 0, f.width, f.height};
      if (AVIFileCreateStreamW(file_, &video_, &info_) == AVIERR_OK) {
        videoIndex_ = streams_++;
        BITMAPINFOHEADER format{};
        format.biSize = sizeof format;
        format.biWidth = f.width;
        format.biHeight = f.height;
        format.biPlanes = 1;
        format.biBitCount = 24;
        format.biCompression = mmioFOURCC('h', '2', '6', '4');
        format.biSizeImage = w * h * 3;
        AVIStreamSetFormat(video_, 0, &format, sizeof format);
      } else {
        video_ = nullptr;
      }
    }
    if (!video_) return;
    const LONG length = f.payload ? f.payloadLength : 0;
    if (AVIStreamWrite(video_, videoFrames_++, 1, const_cast<std::uint8_t*>(f.payload), length,
                       key ? AVIIF_KEYFRAME : 0, nullptr, nullptr) == AVIERR_OK)
      accepted_.push_back({videoIndex_, {f.payload, f.payload + length}});
  }

  void audio(const ParsedFrame& f) {
    if (!keySeen_) return;
    if (!audio_ && !audioTried_) {
      audioTried_ = true;
      const WORD bits = f.audioBits;
      WAVEFORMATEX format{};
      format.wFormatTag = WAVE_FORMAT_PCM;
      format.nChannels = 1;
      format.nSamplesPerSec = static_cast<DWORD>(f.audioRate);
      format.nAvgBytesPerSec = format.nSamplesPerSec * bits / 8;
      format.nBlockAlign = static_cast<WORD>(bits / 8);
      format.wBitsPerSample = bits;
      info_.fccType = streamtypeAUDIO;
      info_.fccHandler = mmioFOURCC('.', 'p', 'c', 'm');
      info_.dwQuality = 0xFFFFFFFFu;
      info_.dwScale = format.nBlockAlign;
      info_.dwRate = format.nAvgBytesPerSec;
      info_.dwSampleSize = format.nBlockAlign;
      if (AVIFileCreateStreamW(file_, &audio_, &info_) != AVIERR_OK) {
        audio_ = nullptr;
      } else if (AVIStreamSetFormat(audio_, 0, &format, sizeof format) != AVIERR_OK) {
        AVIStreamRelease(audio_);
        audio_ = nullptr;
      } else {
        audioIndex_ = streams_++;
      }
    }
    if (!audio_) return;
    // Two bytes per A-law sample, as the decoded block is; the content does not matter.
    const int samples = (f.payload && f.payloadLength > 0) ? f.payloadLength : 0;
    std::vector<std::uint8_t> pcm(2 * static_cast<std::size_t>(samples));
    for (int i = 0; i < samples; ++i) pcm[2 * i] = pcm[2 * i + 1] = f.payload[i];
    if (AVIStreamWrite(audio_, audioBlocks_++, samples, pcm.data(), static_cast<LONG>(pcm.size()),
                       0, nullptr, nullptr) == AVIERR_OK)
      accepted_.push_back({audioIndex_, std::move(pcm)});
  }

  PAVIFILE file_ = nullptr;
  PAVISTREAM video_ = nullptr;
  PAVISTREAM audio_ = nullptr;
  AVISTREAMINFOW info_{};
  bool keySeen_ = false, videoTried_ = false, audioTried_ = false;
  int streams_ = 0, videoIndex_ = -1, audioIndex_ = -1;
  LONG videoFrames_ = 0, audioBlocks_ = 0;
  std::vector<Write> accepted_;
};

// The chunks of every movi list, in file order, against the accepted writes.
void checkFile(const std::string& path, const std::vector<Write>& accepted) {
  using avitest::fcc;
  using avitest::fccText;
  avitest::RiffFile f(path);
  for (const std::string& p : f.problems()) fail("file does not parse: " + p);
  const auto& parts = f.root().children;
  if (parts.empty()) fail("empty file");
  std::size_t n = 0;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const auto& part = parts[p];
    if (part.id != fcc("RIFF") || part.listType != fcc(p == 0 ? "AVI " : "AVIX"))
      fail("part " + std::to_string(p) + " is " + fccText(part.id) + "/" + fccText(part.listType));
    const avitest::Chunk* movi = part.find("LIST", "movi");
    if (!movi) fail("part " + std::to_string(p) + " has no movi");
    for (const avitest::Chunk& c : movi->children) {
      const std::string id = fccText(c.id);
      if (id[0] < '0' || id[0] > '9' || id[1] < '0' || id[1] > '9') continue;  // ix##, JUNK
      if (n >= accepted.size())
        fail("chunk " + id + " beyond the " + std::to_string(n) + " written");
      const Write& w = accepted[n++];
      if (std::stoi(id.substr(0, 2)) != w.stream)
        fail("chunk " + std::to_string(n - 1) + " is " + id + ", written to stream " +
             std::to_string(w.stream));
      if (c.size != w.bytes.size() || f.read(c.data(), c.size) != w.bytes)
        fail("chunk " + std::to_string(n - 1) + " differs from what was written");
    }
  }
  if (n != accepted.size())
    fail(std::to_string(accepted.size()) + " writes accepted, " + std::to_string(n) +
         " in the file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t maxBlock = 1 + (data[0] | (std::size_t(data[1] & 0x0F) << 8));
  const bool fixChecksums = (data[1] & 0x80) != 0;
  // 1 is raised to the smallest part size; 0 restores the default.
  QorvAvi_SetRiffPartLimit((data[1] & 0x40) ? 1 : 0);
  std::vector<std::uint8_t> stream(data + 2, data + size);
  if (fixChecksums) {
    for (std::size_t i = 0; i + kMediaHeaderSize <= stream.size(); ++i)
      if (std::memcmp(&stream[i], kMediaSync, 4) == 0)
        putLe32(&stream[i + 36], mediaHeaderChecksum(&stream[i]));
  }

  const std::string path = (std::filesystem::temp_directory_path() /
                            ("qorv-fuzz-avi-" + std::to_string(::getpid()) + ".avi"))
                               .string();
  std::vector<Write> accepted;
  {
    ConverterDrive drive(path);
    if (!drive.opened()) fail("cannot create " + path);
    qorv::streamreader::StreamParser parser;
    const int repeats = (data[1] & 0x20) ? 256 : 1;
    std::size_t round = 0;
    for (int r = 0; r < repeats; ++r) {
      for (std::size_t at = 0; at < stream.size();) {
        std::size_t n = 1 + (round++ * 7919) % maxBlock;
        if (n > stream.size() - at) n = stream.size() - at;
        if (parser.input(stream.data() + at, n) != qorv::streamreader::InputResult::Accepted)
          fail("parser refused a block");
        at += n;
        while (ParsedFrame* f = parser.next()) drive.frame(*f);
      }
    }
    drive.finish();
    accepted = drive.accepted();
  }
  if (!accepted.empty()) checkFile(path, accepted);
  std::filesystem::remove(path);
  return 0;
}
