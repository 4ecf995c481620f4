// Helpers of the AVI writer tests: the H.264 fixture split into access units, a RIFF
// walker independent of the writer, a writer driven the way the AVI converter drives the
// AVI services, and ffprobe/ffmpeg runs.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <vfw.h>

namespace avitest {

inline constexpr std::uint32_t fcc(const char* s) { return mmioFOURCC(s[0], s[1], s[2], s[3]); }

inline std::string fccText(std::uint32_t v) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

struct AccessUnit {
  std::vector<std::uint8_t> bytes;
  bool key = false;
};

// Splits Annex B at every access unit delimiter (NAL type 9); an IDR slice (type 5)
// makes a key frame.
inline std::vector<AccessUnit> loadFixture(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), {});
  if (data.empty()) throw std::runtime_error("fixture missing: " + path);
  std::vector<AccessUnit> units;
  std::size_t auStart = SIZE_MAX;
  bool key = false;
  for (std::size_t i = 0; i + 3 < data.size(); ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    std::size_t codeStart = (i > 0 && data[i - 1] == 0) ? i - 1 : i;
    int type = data[i + 3] & 0x1F;
    if (type == 9) {
      if (auStart != SIZE_MAX)
        units.push_back({{data.begin() + auStart, data.begin() + codeStart}, key});
      auStart = codeStart;
      key = false;
    } else if (type == 5) {
      key = true;
    }
    i += 2;
  }
  if (auStart != SIZE_MAX) units.push_back({{data.begin() + auStart, data.end()}, key});
  return units;
}

// Pads an access unit to `size` bytes with a filler-data NAL unit, which decoders skip.
inline std::vector<std::uint8_t> padded(const std::vector<std::uint8_t>& au, std::size_t size) {
  std::vector<std::uint8_t> out = au;
  if (size < au.size() + 6) return out;
  out.insert(out.end(), {0, 0, 0, 1, 0x0C});
  out.resize(size - 1, 0xFF);
  out.push_back(0x80);
  return out;
}

// 40 ms of a 1 kHz tone, 8000 Hz 16-bit mono: what a 320-byte A-law block decodes to.
inline std::vector<std::uint8_t> pcmBlock(int index) {
  std::vector<std::uint8_t> out(640);
  static constexpr std::int16_t kTone[8] = {0, 7071, 10000, 7071, 0, -7071, -10000, -7071};
  for (int i = 0; i < 320; ++i) {
    std::int16_t v = kTone[(i + index * 320) % 8];
    out[2 * i] = static_cast<std::uint8_t>(v);
    out[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  return out;
}

// ---- reading the file back, without the writer's code ----

struct Chunk {
  std::uint32_t id = 0;
  std::uint32_t listType = 0;  // for RIFF and LIST
  std::uint64_t offset = 0;    // of the chunk header
  std::uint32_t size = 0;
  std::vector<Chunk> children;

  const Chunk* find(const char* tag, const char* type = nullptr) const {
    for (const Chunk& c : children)
      if (c.id == fcc(tag) && (!type || c.listType == fcc(type))) return &c;
    return nullptr;
  }
  std::vector<const Chunk*> all(const char* tag, const char* type = nullptr) const {
    std::vector<const Chunk*> out;
    for (const Chunk& c : children)
      if (c.id == fcc(tag) && (!type || c.listType == fcc(type))) out.push_back(&c);
    return out;
  }
  std::uint64_t data() const { return offset + 8; }
};

class RiffFile {
 public:
  explicit RiffFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + path);
    size_ = static_cast<std::uint64_t>(::lseek(fd_, 0, SEEK_END));
    root_.size = static_cast<std::uint32_t>(std::min<std::uint64_t>(size_, 0xFFFFFFFFu));
    parseChildren(root_, 0, size_);
  }
  ~RiffFile() { ::close(fd_); }
  RiffFile(const RiffFile&) = delete;
  RiffFile& operator=(const RiffFile&) = delete;

  const Chunk& root() const { return root_; }
  std::uint64_t size() const { return size_; }
  const std::vector<std::string>& problems() const { return problems_; }

  std::vector<std::uint8_t> read(std::uint64_t offset, std::size_t n) const {
    std::vector<std::uint8_t> out(n);
    if (::pread(fd_, out.data(), n, static_cast<off_t>(offset)) != static_cast<ssize_t>(n))
      throw std::runtime_error("short read at " + std::to_string(offset));
    return out;
  }
  std::uint32_t u32(std::uint64_t offset) const {
    auto b = read(offset, 4);
    return b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t(b[3]) << 24);
  }
  std::uint16_t u16(std::uint64_t offset) const {
    auto b = read(offset, 2);
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
  }
  std::uint64_t u64(std::uint64_t offset) const {
    return u32(offset) | (std::uint64_t(u32(offset + 4)) << 32);
  }

 private:
  void parseChildren(Chunk& parent, std::uint64_t from, std::uint64_t end) {
    std::uint64_t at = from;
    while (at + 8 <= end) {
      Chunk c;
      c.offset = at;
      c.id = u32(at);
      c.size = u32(at + 4);
      std::uint64_t next = at + 8 + c.size + (c.size & 1);
      if (at + 8 + c.size > end) {
        problems_.push_back(fccText(c.id) + " at " + std::to_string(at) + " overruns its parent");
        return;
      }
      if (c.id == fcc("RIFF") || c.id == fcc("LIST")) {
        c.listType = u32(at + 8);
        parseChildren(c, at + 12, at + 8 + c.size);
      }
      parent.children.push_back(std::move(c));
      at = next;
    }
    if (at != end)  // pad bytes belong to the parent, so children end exactly at its end
      problems_.push_back("stray bytes at " + std::to_string(at));
  }

  int fd_;
  std::uint64_t size_ = 0;
  Chunk root_;
  std::vector<std::string> problems_;
};

// ---- writing, as the AVI converter does ----

// The stream header and formats the converter fills: video "h264" at the frame rate of
// the first key frame, then the same record turned into the PCM audio stream's.
class ConverterLikeWriter {
 public:
  explicit ConverterLikeWriter(const std::string& path, int width = 160, int height = 120,
                               int fps = 25)
      : width_(width), height_(height), fps_(fps) {
    AVIFileInit();
    std::u16string wide(path.begin(), path.end());
    openResult = AVIFileOpenW(&file, wide.c_str(), OF_CREATE | OF_WRITE, nullptr);
  }
  ~ConverterLikeWriter() { close(); }

  HRESULT video(const std::vector<std::uint8_t>& au, bool key) {
    if (!videoStream) {
      std::memset(&info, 0, sizeof info);
      info.fccType = streamtypeVIDEO;
      info.fccHandler = fcc("h264");
      info.dwScale = 1;
      info.dwRate = static_cast<DWORD>(fps_);
      info.dwSuggestedBufferSize = static_cast<DWORD>(width_ * height_ * 3);
      info.dwQuality = static_cast<DWORD>(-1);
      info.rcFrame = {0, 0, width_, height_};
      HRESULT hr = AVIFileCreateStreamW(file, &videoStream, &info);
      if (hr != AVIERR_OK) return hr;
      BITMAPINFOHEADER bih{};
      bih.biSize = sizeof bih;
      bih.biWidth = width_;
      bih.biHeight = height_;
      bih.biPlanes = 1;
      bih.biBitCount = 24;
      bih.biCompression = fcc("h264");
      bih.biSizeImage = static_cast<DWORD>(width_ * height_ * 3);
      hr = AVIStreamSetFormat(videoStream, 0, &bih, sizeof bih);
      if (hr != AVIERR_OK) return hr;
    }
    return AVIStreamWrite(videoStream, videoFrames++, 1, const_cast<std::uint8_t*>(au.data()),
                          static_cast<LONG>(au.size()), key ? AVIIF_KEYFRAME : 0, nullptr, nullptr);
  }

  HRESULT audio(const std::vector<std::uint8_t>& pcm) {
    if (!audioStream) {
      WAVEFORMATEX wfx{};
      wfx.wFormatTag = WAVE_FORMAT_PCM;
      wfx.nChannels = 1;
      wfx.nSamplesPerSec = 8000;
      wfx.wBitsPerSample = 16;
      wfx.nAvgBytesPerSec = 8000 * 16 / 8;
      wfx.nBlockAlign = 2;
      info.fccType = streamtypeAUDIO;
      info.fccHandler = fcc(".pcm");
      info.dwQuality = static_cast<DWORD>(-1);
      info.dwScale = wfx.nBlockAlign;
      info.dwRate = wfx.nAvgBytesPerSec;
      info.dwSampleSize = wfx.nBlockAlign;
      HRESULT hr = AVIFileCreateStreamW(file, &audioStream, &info);
      if (hr != AVIERR_OK) return hr;
      hr = AVIStreamSetFormat(audioStream, 0, &wfx, sizeof wfx);
      if (hr != AVIERR_OK) {
        AVIStreamRelease(audioStream);
        audioStream = nullptr;
        return hr;
      }
    }
    return AVIStreamWrite(audioStream, audioBlocks++, 1, const_cast<std::uint8_t*>(pcm.data()),
                          static_cast<LONG>(pcm.size()), 0, nullptr, nullptr);
  }

  // Releases in the converter's order: video stream, audio stream, file.
  void close() {
    if (videoStream) AVIStreamRelease(videoStream);
    if (audioStream) AVIStreamRelease(audioStream);
    if (file) AVIFileRelease(file);
    videoStream = audioStream = nullptr;
    file = nullptr;
  }

  HRESULT openResult = AVIERR_OK;
  PAVIFILE file = nullptr;
  PAVISTREAM videoStream = nullptr;
  PAVISTREAM audioStream = nullptr;
  AVISTREAMINFOW info{};
  LONG videoFrames = 0;
  LONG audioBlocks = 0;

 private:
  int width_, height_, fps_;
};

// ---- independent readers ----

inline bool haveTool(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Runs a shell command; its standard output (and exit status) come back.
inline std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (status) *status = rc;
  return out;
}

// A folder of its own under the temp folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qorv-avi-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace avitest
