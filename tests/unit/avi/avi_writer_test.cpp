// The AVI file services write files that an independent reader (ffprobe, ffmpeg) plays,
// whose indexes agree with their chunks, in one RIFF or in OpenDML parts; errors come
// back as AVI error codes and a full disk as the disk-full error.

// 64-bit file offsets on 32-bit targets too, for the file over 1 GiB.
#define _FILE_OFFSET_BITS 64
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/statvfs.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "avi_readback.h"

namespace {

using namespace avitest;
using nlohmann::json;

// The fixture is loaded on the first call and shared by reference afterwards, so every test sees
// the same units. Callers index it modulo its size, which needs at least one unit.
const std::vector<AccessUnit>& fixture() {
  static const std::vector<AccessUnit> units = loadFixture(QORV_AVI_FIXTURE);
  return units;
}

// Video frames from the fixture, looped (each loop starts with a key frame), padded to
// `padTo` bytes when nonzero, each followed by a 40 ms audio block; the audio stream
// begins after the first video frame, as in a download. Returns the video payloads.
std::vector<std::vector<std::uint8_t>> writeRecording(ConverterLikeWriter& w, int frames,
                                                      std::size_t padTo = 0) {
  std::vector<std::vector<std::uint8_t>> written;
  const auto& units = fixture();
  for (int i = 0; i < frames; ++i) {
    // The index wraps, so a recording can be longer than the fixture. expectRecording uses the
    // same modulo to know which frames were keys, so the two have to change together.
    const AccessUnit& au = units[i % units.size()];
    std::vector<std::uint8_t> bytes = padTo ? padded(au.bytes, padTo) : au.bytes;
    // EXPECT, not ASSERT: gtest's ASSERT macros only work in functions returning void. A refused
    // write is reported and the loop goes on, with the payload still recorded as written.
    EXPECT_EQ(w.video(bytes, au.key), AVIERR_OK) << "video " << i;
    EXPECT_EQ(w.audio(pcmBlock(i)), AVIERR_OK) << "audio " << i;
    written.push_back(std::move(bytes));
  }
  return written;
}

bool haveFfmpeg() { return haveTool("ffprobe") && haveTool("ffmpeg"); }

// -count_frames makes ffprobe decode the streams and fill in nb_read_frames, instead of trusting
// the counts in the headers. Output that is not JSON becomes a discarded value rather than an
// exception; callers test contains() before reading from it.
json probe(const std::string& path) {
  std::string out = run("ffprobe -v error -count_frames -show_entries "
                        "stream=codec_type,codec_name,nb_read_frames,duration,sample_rate,"
                        "width,height:format=duration -of json '" +
                        path + "'");
  return json::parse(out, nullptr, false);
}

// Where the reader's timing puts the end of the audio: its last packet's end.
double audioEnd(const std::string& path) {
  std::string out = run("ffprobe -v error -select_streams a -show_entries "
                        "packet=pts_time,duration_time -of json '" +
                        path + "'");
  json p = json::parse(out, nullptr, false);
  // -1 can never come near a real end time, so a file without audio packets fails the caller's
  // comparison instead of throwing here.
  if (!p.contains("packets") || p["packets"].empty()) return -1;
  const json& last = p["packets"].back();
  // ffprobe prints times as JSON strings, hence the stod. The end is the last packet's start plus
  // its length: for 50 blocks of 40 ms, 1.96 + 0.04 = 2.0 s.
  return std::stod(last["pts_time"].get<std::string>()) +
         std::stod(last["duration_time"].get<std::string>());
}

// The null muxer makes ffmpeg decode the whole file and throw the result away. At log level
// "error" a good file prints nothing, so with stderr folded into the captured output, text of any
// kind is a failure even when the exit status is 0.
void expectDecodesCleanly(const std::string& path) {
  int status = -1;
  std::string out = run("ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "") << "decoder complaints";
}

// The reader's view of a file of `frames` video frames at 25 fps with 40 ms of audio each.
void expectProbe(const std::string& path, int frames) {
  json p = probe(path);
  // A failed ASSERT leaves only this helper, not the calling test. It has to come before the
  // indexing below, which relies on both keys being there.
  ASSERT_TRUE(p.contains("streams") && p.contains("format")) << p.dump();
  ASSERT_EQ(p["streams"].size(), 2u);
  SCOPED_TRACE(p.dump());
  // A missing duration reads as "0" and fails the comparison instead of throwing. For 50 frames
  // the expected value is 50 / 25 = 2.0 s.
  EXPECT_NEAR(std::stod(p["format"].value("duration", "0")), frames / 25.0, 1e-6);
  const json& v = p["streams"][0];
  const json& a = p["streams"][1];
  EXPECT_EQ(v["codec_type"], "video");
  EXPECT_EQ(v["codec_name"], "h264");
  EXPECT_EQ(v["width"], 160);
  EXPECT_EQ(v["height"], 120);
  EXPECT_EQ(v["nb_read_frames"], std::to_string(frames));
  EXPECT_NEAR(std::stod(v.value("duration", "0")), frames / 25.0, 1e-6);
  EXPECT_EQ(a["codec_type"], "audio");
  EXPECT_EQ(a["codec_name"], "pcm_s16le");
  EXPECT_EQ(a["sample_rate"], "8000");
  // Each 640-byte block is its own chunk and is read as one audio frame, so audio and video counts
  // are equal.
  EXPECT_EQ(a["nb_read_frames"], std::to_string(frames));
  EXPECT_NEAR(audioEnd(path), frames * 0.04, 1e-6);
  expectDecodesCleanly(path);
}

// What every file of writeRecording holds, in one part or many.
void expectRecording(const RiffFile& f, const AviSummary& a,
                     const std::vector<std::vector<std::uint8_t>>& video) {
  // The expected frame count comes from the payloads the writer was given, so every figure below
  // is derived from the input and not from the file.
  const int frames = static_cast<int>(video.size());
  // Microseconds per frame: 1,000,000 / 25 = 40,000.
  EXPECT_EQ(a.usPerFrame, 40000u);
  EXPECT_EQ(a.streams, 2u);
  EXPECT_EQ(a.width, 160u);
  EXPECT_EQ(a.height, 120u);
  EXPECT_TRUE(a.flags & 0x10) << "AVIF_HASINDEX";
  ASSERT_EQ(a.s.size(), 2u);
  const StreamSummary& v = a.s[0];
  const StreamSummary& au = a.s[1];
  EXPECT_EQ(fccText(v.type), "vids");
  EXPECT_EQ(fccText(v.handler), "h264");
  EXPECT_EQ(v.scale, 1u);
  EXPECT_EQ(v.rate, 25u);
  EXPECT_EQ(v.length, static_cast<std::uint32_t>(frames));
  EXPECT_EQ(v.quality, 0xFFFFFFFFu);
  EXPECT_EQ(v.sampleSize, 0u);
  std::size_t largest = 0;
  for (const auto& b : video) largest = std::max(largest, b.size());
  // The suggested buffer starts at the raw picture size, 160 x 120 x 3 = 57,600 bytes, and grows
  // only when a frame is larger. With frames padded to 512 KiB it becomes 524,288.
  EXPECT_EQ(v.suggested, std::max<std::size_t>(160 * 120 * 3, largest));
  EXPECT_EQ(std::vector<std::int16_t>(v.rect, v.rect + 4),
            (std::vector<std::int16_t>{0, 0, 160, 120}));
  // 40 bytes is the bare BITMAPINFOHEADER with no codec data after it. The ASSERT also keeps the
  // memcpy below within the buffer.
  ASSERT_EQ(v.format.size(), 40u);
  BITMAPINFOHEADER bih;
  std::memcpy(&bih, v.format.data(), sizeof bih);
  EXPECT_EQ(bih.biSize, 40u);
  EXPECT_EQ(bih.biWidth, 160);
  EXPECT_EQ(bih.biCompression, fcc("h264"));

  EXPECT_EQ(fccText(au.type), "auds");
  EXPECT_EQ(fccText(au.handler), ".pcm");
  // Scale and rate count samples through bytes: 16000 / 2 = 8000 samples a second, each of 2
  // bytes.
  EXPECT_EQ(au.scale, 2u);
  EXPECT_EQ(au.rate, 16000u);
  EXPECT_EQ(au.sampleSize, 2u);
  // Audio length is in samples, not chunks: a 640-byte block holds 320 samples of 2 bytes, so 50
  // frames give 16,000.
  EXPECT_EQ(au.length, static_cast<std::uint32_t>(320 * frames));
  // The audio header keeps what the video set-up left in the shared record.
  EXPECT_EQ(au.suggested, 160u * 120 * 3);
  EXPECT_EQ(std::vector<std::int16_t>(au.rect, au.rect + 4),
            (std::vector<std::int16_t>{0, 0, 160, 120}));
  // 18 bytes is WAVEFORMATEX including its trailing cbSize field.
  ASSERT_EQ(au.format.size(), 18u);
  WAVEFORMATEX wfx;
  std::memcpy(&wfx, au.format.data(), sizeof wfx);
  EXPECT_EQ(wfx.wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(wfx.nSamplesPerSec, 8000u);
  EXPECT_EQ(wfx.wBitsPerSample, 16);

  // Chunks: as written, in the order written, keys as flagged, audio always key.
  ASSERT_EQ(v.sizes.size(), video.size());
  ASSERT_EQ(au.sizes.size(), video.size());
  const auto& units = fixture();
  for (int i = 0; i < frames; ++i) {
    // Chunk sizes are compared with the unpadded payload: an odd-sized frame keeps its odd size in
    // the file, and the pad byte after it is not counted.
    EXPECT_EQ(v.sizes[i], video[i].size());
    EXPECT_EQ(v.keys[i], units[i % units.size()].key) << "frame " << i;
    EXPECT_EQ(au.sizes[i], 640u);
    EXPECT_TRUE(au.keys[i]);
    // `order` holds stream numbers in file order. Since writeRecording alternates the two, chunk
    // 2i belongs to stream 0 and chunk 2i + 1 to stream 1.
    EXPECT_EQ(a.order[2 * i], 0);
    EXPECT_EQ(a.order[2 * i + 1], 1);
  }
  // Sizes and flags are checked for every chunk, contents only for these four. With 200 frames
  // they are 0, 1, 100 and 199, so both ends of the file and its middle are read; at least two
  // frames are needed.
  for (int i : {0, 1, frames / 2, frames - 1}) {
    EXPECT_EQ(f.read(v.offsets[i], v.sizes[i]), video[i]) << "frame " << i;
    EXPECT_EQ(f.read(au.offsets[i], 640), pcmBlock(i)) << "audio " << i;
  }
  // The rate counts payload only, without chunk headers or padding: all audio and video bytes
  // divided by the playing time, rounded up. For 50 frames the audio alone adds 32,000 bytes over
  // 2 s, or 16,000 a second.
  std::uint64_t bytes = 640ull * frames;
  for (const auto& b : video) bytes += b.size();
  EXPECT_EQ(a.maxBytesPerSec, static_cast<std::uint32_t>(std::ceil(bytes / (frames / 25.0))));
}

// Sets the part limit for a scope. The destructor goes back to the default (0), not to the earlier
// value, so nested guards would lose the outer limit. Declare it before the writer, so that it is
// destroyed after the file has been completed.
class PartLimit {
 public:
  explicit PartLimit(DWORD bytes) { QorvAvi_SetRiffPartLimit(bytes); }
  ~PartLimit() { QorvAvi_SetRiffPartLimit(0); }
};

TEST(AviWriter, H264AndPcmInOneRiff) {
  TempDir dir;
  const std::string path = dir.file("download.avi");
  std::vector<std::vector<std::uint8_t>> video;
  {
    // The inner scope ends the writer before the file is read back; the sizes and indexes can only
    // be judged on a completed file.
    ConverterLikeWriter w(path);
    ASSERT_EQ(w.openResult, AVIERR_OK);
    video = writeRecording(w, 50);
  }
  // RIFF chunks start on even offsets, so an odd payload is followed by a pad byte. With even
  // frames only, the test would pass without exercising that.
  bool odd = false;
  for (const auto& b : video) odd = odd || (b.size() & 1);
  ASSERT_TRUE(odd) << "the fixture should have odd-sized frames, to show the padding";

  RiffFile f(path);
  AviSummary a = readBack(f);
  EXPECT_FALSE(a.openDml);
  ASSERT_EQ(a.partSizes.size(), 1u);
  // A RIFF size field leaves out its own 8 bytes of id and size. With a single part, the size plus
  // 8 has to reach exactly to the end of the file.
  EXPECT_EQ(a.partSizes[0] + 8, f.size());
  EXPECT_EQ(a.totalFrames, 50u);
  expectRecording(f, a, video);

  // The skip comes after the checks done by the tests' own reader, so a machine without the tools
  // loses only the second opinion.
  if (!haveFfmpeg()) GTEST_SKIP() << "ffprobe/ffmpeg not installed";
  expectProbe(path, 50);
}

TEST(AviWriter, OpenDmlPartsPastTheLimit) {
  constexpr DWORD kLimit = 64 << 10;
  PartLimit limit(kLimit);
  TempDir dir;
  const std::string path = dir.file("long.avi");
  std::vector<std::vector<std::uint8_t>> video;
  {
    ConverterLikeWriter w(path);
    ASSERT_EQ(w.openResult, AVIERR_OK);
    video = writeRecording(w, 200);
  }
  RiffFile f(path);
  AviSummary a = readBack(f);
  EXPECT_TRUE(a.openDml);
  EXPECT_GE(a.partSizes.size(), 3u);
  // Parts may run somewhat past the limit: 65,536 + 8,192 = 73,728 bytes is the most accepted
  // here.
  for (std::uint64_t size : a.partSizes) EXPECT_LE(size, kLimit + 8192) << "indexes aside";
  EXPECT_EQ(a.dmlhFrames, 200u);
  EXPECT_LT(a.totalFrames, 200u) << "the main header counts the first RIFF only";
  // Recounts the first part's frames independently: the part begins at offset 0 and ends at its
  // size plus 8, so a video chunk with a smaller offset lies inside it.
  EXPECT_EQ(a.totalFrames, [&] {
    std::uint32_t n = 0;
    for (std::uint64_t off : a.s[0].offsets) n += off < a.partSizes[0] + 8;
    return n;
  }());
  // Index durations are in each stream's own units, frames for video and samples for audio: 200
  // blocks of 320 make 64,000.
  EXPECT_EQ(a.s[0].indexedDuration, 200u);
  EXPECT_EQ(a.s[1].indexedDuration, 200u * 320);
  expectRecording(f, a, video);

  if (!haveFfmpeg()) GTEST_SKIP() << "ffprobe/ffmpeg not installed";
  expectProbe(path, 200);
}

// Over 1 GiB for real: frames padded to 512 KiB. Opt-in, and only with room on the disk.
TEST(AviWriter, LargeFileCrossesOneGiB) {
  const char* large = std::getenv("QORV_LARGE_TESTS");
  if (!large || std::string(large) != "1") GTEST_SKIP() << "set QORV_LARGE_TESTS=1";
  TempDir dir;
  struct statvfs fs {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &fs), 0);
  // f_bavail is what an unprivileged process may use, counted in units of f_frsize. The cast comes
  // before the multiplication, which could overflow where these types are 32 bits wide.
  const std::uint64_t free = std::uint64_t(fs.f_bavail) * fs.f_frsize;
  constexpr int kFrames = 2300;  // 2300 x 512 KiB = 1.12 GiB
  if (free < (3ull << 30)) GTEST_SKIP() << "needs 3 GiB free, has " << (free >> 20) << " MiB";
  const std::string path = dir.file("large.avi");
  std::vector<std::vector<std::uint8_t>> video;
  {
    ConverterLikeWriter w(path);
    ASSERT_EQ(w.openResult, AVIERR_OK);
    // The returned payloads stay in memory for the later comparison, so the test needs over 1.1
    // GiB of RAM besides the disk space.
    video = writeRecording(w, kFrames, 512 << 10);
  }
  RiffFile f(path);
  AviSummary a = readBack(f);
  EXPECT_GT(f.size(), 1ull << 30);
  EXPECT_TRUE(a.openDml);
  // No PartLimit here: the default limit is under test. 1.12 GiB passes the 1 GiB mark once, which
  // gives two parts, the first allowed up to 1 MiB of overrun.
  ASSERT_EQ(a.partSizes.size(), 2u);
  EXPECT_LE(a.partSizes[0], (1ull << 30) + (1 << 20));
  EXPECT_EQ(a.dmlhFrames, static_cast<std::uint32_t>(kFrames));
  expectRecording(f, a, video);

  if (!haveFfmpeg()) GTEST_SKIP() << "ffprobe/ffmpeg not installed";
  expectProbe(path, kFrames);
}

// Each case starts from a file with a video stream (format set) and an audio stream
// (format set); `released` is a third stream already released.
struct ErrorCase {
  const char* name;
  HRESULT expected;
  std::function<HRESULT(PAVIFILE file, PAVISTREAM video, PAVISTREAM audio, PAVISTREAM released,
                        const std::string& dir)>
      call;
};

TEST(AviWriter, ErrorsComeBackAsAviErrors) {
  // Static, so the lambdas can use it without capturing it. Its 1000 bytes cover the largest size
  // passed below, 641.
  static std::uint8_t frame[1000] = {};
  const ErrorCase kCases[] = {
      {"open in a missing folder", AVIERR_FILEOPEN,
       [](auto, auto, auto, auto, const std::string& dir) {
         std::u16string p(dir.begin(), dir.end());
         p += u"/missing/x.avi";
         // Starts as a non-null dummy, so the check below proves that a failed open clears the
         // handle.
         PAVIFILE f = reinterpret_cast<PAVIFILE>(1);
         HRESULT hr = AVIFileOpenW(&f, p.c_str(), OF_CREATE | OF_WRITE, nullptr);
         EXPECT_EQ(f, nullptr);
         EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
         return hr;
       }},
      {"open for reading", AVIERR_UNSUPPORTED,
       [](auto, auto, auto, auto, const std::string&) {
         PAVIFILE f = nullptr;
         return AVIFileOpenW(&f, u"x.avi", OF_READ, nullptr);
       }},
      {"open without a path", AVIERR_BADPARAM,
       [](auto, auto, auto, auto, const std::string&) {
         PAVIFILE f = nullptr;
         return AVIFileOpenW(&f, nullptr, OF_CREATE | OF_WRITE, nullptr);
       }},
      {"stream of no file", AVIERR_BADHANDLE,
       [](auto, auto, auto, auto, const std::string&) {
         PAVISTREAM s = nullptr;
         AVISTREAMINFOW info{};
         return AVIFileCreateStreamW(nullptr, &s, &info);
       }},
      {"stream without info", AVIERR_BADPARAM,
       [](PAVIFILE file, auto, auto, auto, const std::string&) {
         PAVISTREAM s = nullptr;
         return AVIFileCreateStreamW(file, &s, nullptr);
       }},
      {"stream with rate 0", AVIERR_BADPARAM,
       [](PAVIFILE file, auto, auto, auto, const std::string&) {
         PAVISTREAM s = nullptr;
         AVISTREAMINFOW info{};
         info.fccType = streamtypeVIDEO;
         // dwRate stays 0 from the value initialisation; type and scale are valid, which leaves
         // the rate as the reason for the refusal.
         info.dwScale = 1;
         return AVIFileCreateStreamW(file, &s, &info);
       }},
      {"video format too short", AVIERR_BADFORMAT,
       [](PAVIFILE file, auto, auto, auto, const std::string&) {
         PAVISTREAM s = nullptr;
         AVISTREAMINFOW info{};
         info.fccType = streamtypeVIDEO;
         info.dwScale = 1;
         info.dwRate = 25;
         EXPECT_EQ(AVIFileCreateStreamW(file, &s, &info), AVIERR_OK);
         BITMAPINFOHEADER bih{};
         bih.biSize = 40;
         // The header claims 40 bytes but only 20 are passed: the length argument decides. The
         // stream is left without a format, which the write below depends on.
         HRESULT hr = AVIStreamSetFormat(s, 0, &bih, 20);
         EXPECT_EQ(AVIStreamWrite(s, 0, 1, frame, 10, 0, nullptr, nullptr), AVIERR_BADFORMAT)
             << "no sample before a format";
         AVIStreamRelease(s);
         return hr;
       }},
      {"audio format without block alignment", AVIERR_BADFORMAT,
       [](PAVIFILE file, auto, PAVISTREAM audio, auto, const std::string&) {
         PAVISTREAM s = nullptr;
         AVISTREAMINFOW info{};
         info.fccType = streamtypeAUDIO;
         info.dwScale = 2;
         info.dwRate = 16000;
         info.dwSampleSize = 2;
         EXPECT_EQ(AVIFileCreateStreamW(file, &s, &info), AVIERR_OK);
         WAVEFORMATEX wfx{};
         wfx.wFormatTag = WAVE_FORMAT_PCM;
         wfx.nChannels = 1;
         HRESULT hr = AVIStreamSetFormat(s, 0, &wfx, sizeof wfx);
         // With the alignment repaired the format is no longer at fault, so this refusal can only
         // come from the samples already in the audio stream.
         wfx.nBlockAlign = 2;
         EXPECT_EQ(AVIStreamSetFormat(audio, 0, &wfx, sizeof wfx), AVIERR_UNSUPPORTED)
             << "no format change once samples were written";
         AVIStreamRelease(s);
         return hr;
       }},
      {"audio not in whole samples", AVIERR_BADSIZE,
       [](auto, auto, PAVISTREAM audio, auto, const std::string&) {
         // 641 bytes are 320 samples of 2 bytes and one byte over.
         return AVIStreamWrite(audio, 0, 1, frame, 641, 0, nullptr, nullptr);
       }},
      {"unknown sample flags", AVIERR_BADFLAGS,
       [](auto, PAVISTREAM video, auto, auto, const std::string&) {
         return AVIStreamWrite(video, 0, 1, frame, 10, 0x1, nullptr, nullptr);
       }},
      {"two video samples in one write", AVIERR_BADPARAM,
       [](auto, PAVISTREAM video, auto, auto, const std::string&) {
         return AVIStreamWrite(video, 0, 2, frame, 10, 0, nullptr, nullptr);
       }},
      {"negative size", AVIERR_BADPARAM,
       [](auto, PAVISTREAM video, auto, auto, const std::string&) {
         return AVIStreamWrite(video, 0, 1, frame, -1, 0, nullptr, nullptr);
       }},
      {"format change after samples", AVIERR_UNSUPPORTED,
       [](auto, PAVISTREAM video, auto, auto, const std::string&) {
         EXPECT_EQ(AVIStreamWrite(video, 0, 1, frame, 10, AVIIF_KEYFRAME, nullptr, nullptr),
                   AVIERR_OK);
         BITMAPINFOHEADER bih{};
         bih.biSize = 40;
         return AVIStreamSetFormat(video, 0, &bih, sizeof bih);
       }},
      {"write to a released stream", AVIERR_BADHANDLE,
       [](auto, auto, auto, PAVISTREAM released, const std::string&) {
         // The loop below has dropped this stream's last reference (its release returned 0), so
         // the handle no longer stands for a live stream.
         return AVIStreamWrite(released, 0, 1, frame, 10, 0, nullptr, nullptr);
       }},
  };
  TempDir dir;
  for (const ErrorCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new writer for each case, on the same file name, keeps one case's streams and errors out
    // of the next.
    ConverterLikeWriter w(dir.file("errors.avi"));
    ASSERT_EQ(w.openResult, AVIERR_OK);
    // The order matters: the audio stream begins only after the first video frame, and these two
    // writes provide the streams, formats and samples that the cases start from.
    ASSERT_EQ(w.video(fixture()[0].bytes, true), AVIERR_OK);
    ASSERT_EQ(w.audio(pcmBlock(0)), AVIERR_OK);
    PAVISTREAM released = nullptr;
    AVISTREAMINFOW info = w.info;
    ASSERT_EQ(AVIFileCreateStreamW(w.file, &released, &info), AVIERR_OK);
    EXPECT_EQ(AVIStreamRelease(released), 0u);
    // Cleared so that a last error seen inside a case was set by that case and not by the
    // preparation.
    SetLastError(0);
    EXPECT_EQ(c.call(w.file, w.videoStream, w.audioStream, released, dir.path().string()),
              c.expected);
  }

  constexpr HRESULT kCodes[] = {AVIERR_UNSUPPORTED, AVIERR_BADFORMAT, AVIERR_MEMORY,
                                AVIERR_INTERNAL,    AVIERR_BADFLAGS,  AVIERR_BADPARAM,
                                AVIERR_BADSIZE,     AVIERR_BADHANDLE, AVIERR_FILEREAD,
                                AVIERR_FILEWRITE,   AVIERR_FILEOPEN,  AVIERR_BUFFERTOOSMALL,
                                AVIERR_ERROR};
  // A failure HRESULT has its top bit set, and its low 16 bits carry the code. Both are checked,
  // so none of the constants can pass for success or for a failure without a code.
  for (HRESULT hr : kCodes) {
    EXPECT_TRUE(FAILED(hr));
    EXPECT_NE(hr & 0xFFFF, 0) << std::hex << hr;
  }
}

// /dev/full takes nothing: the write that needs the disk is refused with the disk-full
// error, and so is every write after it.
TEST(AviWriter, FullDiskRefusesWrites) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  ConverterLikeWriter w("/dev/full");
  // Opening succeeds because the device refuses only writes; the error appears once buffered data
  // is flushed.
  ASSERT_EQ(w.openResult, AVIERR_OK);
  const std::vector<std::uint8_t> big = padded(fixture()[0].bytes, 1 << 20);
  HRESULT hr = AVIERR_OK;
  int accepted = -1;
  // `accepted` starts at -1 because the loop counts the refused write too. If the third write
  // fails, it goes from -1 to 2, the two that were accepted.
  for (int i = 0; i < 16 && hr == AVIERR_OK; ++i, ++accepted) hr = w.video(big, true);
  EXPECT_EQ(hr, AVIERR_FILEWRITE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_GT(accepted, 0) << "buffered writes come first";
  // Cleared so that the second disk-full error is shown to come from the audio write.
  SetLastError(0);
  EXPECT_EQ(w.audio(pcmBlock(0)), AVIERR_FILEWRITE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
  w.close();
}

// A file-size limit stands in for a disk that fills up and frees again: refused writes
// leave the file as it was, the writes after space comes back land, and the result is
// a valid file of exactly the accepted frames.
TEST(AviWriter, RefusedWritesLeaveAValidFile) {
  TempDir dir;
  const std::string path = dir.file("refused.avi");
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max < (64u << 20)) GTEST_SKIP();
  // Going over the file-size limit raises SIGXFSZ, which by default ends the process. Ignored, it
  // lets the write fail with an error the writer can report.
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  std::vector<std::vector<std::uint8_t>> video;
  {
    ConverterLikeWriter w(path);
    ASSERT_EQ(w.openResult, AVIERR_OK);
    const auto& units = fixture();
    // Indexes the fixture without wrapping, so it needs a unit for each frame tried, up to two
    // beyond the accepted ones.
    auto frame = [&](int i) { return padded(units[i].bytes, 1 << 20); };
    rlimit small = old;
    // Only the soft limit is lowered; an unprivileged process may raise that again up to the hard
    // limit, but could not restore a lowered hard limit. At 6 MiB, sixteen frames of 1 MiB cannot
    // fit.
    small.rlim_cur = 6u << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    int i = 0;
    HRESULT hr = AVIERR_OK;
    for (; i < 16; ++i) {
      hr = w.video(frame(i), units[i].key);
      if (hr != AVIERR_OK) break;
      // Recorded only once accepted, so `video` is exactly what the finished file should hold. On
      // refusal, i stays at the frame that was turned away.
      video.push_back(frame(i));
    }
    EXPECT_EQ(hr, AVIERR_FILEWRITE);
    EXPECT_EQ(GetLastError(), 223u) << "ERROR_FILE_TOO_LARGE";
    EXPECT_EQ(w.video(frame(i), units[i].key), AVIERR_FILEWRITE) << "still no room";
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    // Starts again with the refused frame i, then adds the next. Had a refused attempt left a
    // partial chunk or index entry, the comparison after reading back would show it.
    for (int k = i; k < i + 2; ++k) {
      EXPECT_EQ(w.video(frame(k), units[k].key), AVIERR_OK);
      video.push_back(frame(k));
    }
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, previous);

  RiffFile f(path);
  AviSummary a = readBack(f);
  // No audio was written, so the file has the video stream alone.
  ASSERT_EQ(a.s.size(), 1u);
  ASSERT_EQ(a.s[0].sizes.size(), video.size());
  for (std::size_t k = 0; k < video.size(); ++k)
    EXPECT_EQ(f.read(a.s[0].offsets[k], a.s[0].sizes[k]), video[k]) << "frame " << k;
  if (!haveFfmpeg()) GTEST_SKIP() << "ffprobe/ffmpeg not installed";
  json p = probe(path);
  ASSERT_TRUE(p.contains("streams")) << p.dump();
  EXPECT_EQ(p["streams"][0]["nb_read_frames"], std::to_string(video.size()));
  expectDecodesCleanly(path);
}

// Streams hold their file: released first, the file is completed by its last stream.
TEST(AviWriter, StreamsHoldTheirFile) {
  TempDir dir;
  const std::string path = dir.file("refs.avi");
  ConverterLikeWriter w(path);
  ASSERT_EQ(w.openResult, AVIERR_OK);
  ASSERT_EQ(w.video(fixture()[0].bytes, true), AVIERR_OK);
  ASSERT_EQ(w.audio(pcmBlock(0)), AVIERR_OK);
  // Taking the handles out of the writer leaves it null pointers, so it does not release them a
  // second time when it is destroyed.
  PAVIFILE file = std::exchange(w.file, nullptr);
  PAVISTREAM video = std::exchange(w.videoStream, nullptr);
  PAVISTREAM audio = std::exchange(w.audioStream, nullptr);
  // One reference for the opener and one for each of the two streams make 3, so AddRef returns 4.
  // The two releases then leave 2, those of the streams.
  EXPECT_EQ(AVIFileAddRef(file), 4u);
  EXPECT_EQ(AVIFileRelease(file), 3u);
  EXPECT_EQ(AVIFileRelease(file), 2u);  // the opener's reference
  // The opener's reference is gone, yet the stream still writes: its own reference keeps the file
  // open.
  EXPECT_EQ(AVIStreamWrite(video, 1, 1, const_cast<std::uint8_t*>(fixture()[1].bytes.data()),
                           static_cast<LONG>(fixture()[1].bytes.size()), 0, nullptr, nullptr),
            AVIERR_OK);
  EXPECT_EQ(AVIStreamAddRef(video), 2u);
  EXPECT_EQ(AVIStreamRelease(video), 1u);
  EXPECT_EQ(AVIStreamRelease(video), 0u);
  EXPECT_EQ(AVIStreamRelease(audio), 0u);  // completes the file

  // The writer object is still alive here, so the file was completed by the last stream's release
  // and not by the writer's destructor.
  RiffFile f(path);
  AviSummary a = readBack(f);
  ASSERT_EQ(a.s.size(), 2u);
  EXPECT_EQ(a.s[0].length, 2u);
  EXPECT_EQ(a.s[1].length, 320u);
  EXPECT_EQ(a.partSizes[0] + 8, f.size());
}

// Streams added after the first sample go into the room reserved for headers until it
// is used up; the file stays valid either way.
TEST(AviWriter, LateStreamsUseTheReservedRoom) {
  TempDir dir;
  const std::string path = dir.file("late.avi");
  int added = 0;
  HRESULT hr = AVIERR_OK;
  {
    ConverterLikeWriter w(path);
    ASSERT_EQ(w.openResult, AVIERR_OK);
    ASSERT_EQ(w.video(fixture()[0].bytes, true), AVIERR_OK);
    // Each format takes 40 + 4096 = 4136 bytes of header room, so twenty would need over 80,000
    // and the reserve runs out before the loop does.
    std::vector<std::uint8_t> format(sizeof(BITMAPINFOHEADER) + 4096);
    BITMAPINFOHEADER bih{};
    bih.biSize = sizeof bih;
    std::memcpy(format.data(), &bih, sizeof bih);
    std::vector<PAVISTREAM> streams;
    for (int i = 0; i < 20 && hr == AVIERR_OK; ++i) {
      PAVISTREAM s = nullptr;
      AVISTREAMINFOW info = w.info;
      hr = AVIFileCreateStreamW(w.file, &s, &info);
      if (hr == AVIERR_OK) {
        // Kept before the format is tried, so a stream whose format is refused is released as
        // well. An unreleased stream would hold the file open past the writer's end.
        streams.push_back(s);
        hr = AVIStreamSetFormat(s, 0, format.data(), static_cast<LONG>(format.size()));
        if (hr == AVIERR_OK) ++added;
      }
    }
    for (PAVISTREAM s : streams) AVIStreamRelease(s);
  }
  EXPECT_EQ(hr, AVIERR_BUFFERTOOSMALL);
  EXPECT_GE(added, 1);
  RiffFile f(path);
  AviSummary a = readBack(f);
  // At least, not exactly: the first video stream and those added with a format have to be there,
  // while a stream created but refused its format may be listed too.
  EXPECT_GE(a.s.size(), 1u + added);
  ASSERT_FALSE(a.s.empty());
  EXPECT_EQ(a.s[0].sizes.size(), 1u);
}

TEST(Com, InitialisationIsCountedPerThread) {
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  // S_FALSE also counts as an initialisation and needs its own CoUninitialize; the refused change
  // of mode below does not.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
  // A new thread has no mode yet, so it may choose the multithreaded one while this thread stays
  // in its apartment.
  std::thread([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
  }).join();
  CoUninitialize();
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE)
      << "one initialisation is still counted";
  CoUninitialize();
  CoUninitialize();  // one too many: nothing happens
  // With the count back at zero, the thread may choose another mode. S_OK also shows that the
  // surplus call did not push the count below zero.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  CoUninitialize();
  int reserved = 0;
  // The thread is uninitialised at this point, so both refusals come from the arguments: a
  // non-null reserved pointer, then an unknown flag.
  EXPECT_EQ(CoInitializeEx(&reserved, COINIT_APARTMENTTHREADED), E_INVALIDARG);
  EXPECT_EQ(CoInitializeEx(nullptr, 0x100), E_INVALIDARG);
}

// The bytes of whole files, pinned: one part, a named stream, OpenDML parts, no samples.
// A change of layout (headers, JUNK, indexes) must be meant, and then the values here too.
struct GoldenFile {
  const char* name;
  DWORD partLimit;  // 0: the default
  bool named;
  int frames;
  std::uintmax_t size;
  std::uint64_t fnv1a;
};

// 64-bit FNV-1a: XOR first, then multiply, with the product wrapping modulo 2^64. Empty input
// returns the starting value.
std::uint64_t fnv1a(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3u;
  return h;
}

// Video of varying sizes, a key frame in ten; a PCM stream added after the fourth frame.
void writeGolden(const std::string& path, const GoldenFile& g) {
  PartLimit limit(g.partLimit);
  AVIFileInit();
  PAVIFILE file = nullptr;
  const std::u16string wide(path.begin(), path.end());
  ASSERT_EQ(AVIFileOpenW(&file, wide.c_str(), OF_CREATE | OF_WRITE, nullptr), AVIERR_OK);
  AVISTREAMINFOW vi{};
  vi.fccType = streamtypeVIDEO;
  vi.fccHandler = mmioFOURCC('h', '2', '6', '4');
  vi.dwScale = 1;
  vi.dwRate = 25;
  vi.dwSuggestedBufferSize = 160 * 120 * 3;
  vi.dwQuality = 0xFFFFFFFFu;
  vi.rcFrame = {0, 0, 160, 120};
  // Copies the nine characters only; the terminator comes from the zeroed structure.
  if (g.named) std::copy_n(u"video one", 9, vi.szName);
  PAVISTREAM video = nullptr, audio = nullptr;
  ASSERT_EQ(AVIFileCreateStreamW(file, &video, &vi), AVIERR_OK);
  BITMAPINFOHEADER bih{};
  bih.biSize = sizeof bih;
  bih.biWidth = 160;
  bih.biHeight = 120;
  bih.biPlanes = 1;
  bih.biBitCount = 24;
  bih.biCompression = mmioFOURCC('h', '2', '6', '4');
  bih.biSizeImage = 160 * 120 * 3;
  ASSERT_EQ(AVIStreamSetFormat(video, 0, &bih, sizeof bih), AVIERR_OK);
  std::vector<std::uint8_t> data(3001);
  for (int i = 0; i < g.frames; ++i) {
    for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(k * 31 + i);
    // Sizes run from 1000 to at most 3000, within the buffer of 3001, and are both odd and even:
    // frame 0 has 1000 bytes, frame 1 has 1037, and frame 55 wraps round to 1000 + 2035 % 2001 =
    // 1034.
    ASSERT_EQ(AVIStreamWrite(video, i, 1, data.data(), 1000 + (i * 37) % 2001,
                             i % 10 == 0 ? AVIIF_KEYFRAME : 0, nullptr, nullptr),
              AVIERR_OK);
    // The audio stream is created after frame 3 is written and gets its first block in the same
    // pass, so 60 video frames go with 57 audio blocks.
    if (i == 3) {
      WAVEFORMATEX wfx{};
      wfx.wFormatTag = WAVE_FORMAT_PCM;
      wfx.nChannels = 1;
      wfx.nSamplesPerSec = 8000;
      wfx.wBitsPerSample = 16;
      wfx.nBlockAlign = 2;
      wfx.nAvgBytesPerSec = 16000;
      // Copied from the video record, so buffer size, quality, frame rectangle and any name carry
      // over; only the fields set below differ.
      AVISTREAMINFOW ai = vi;
      ai.fccType = streamtypeAUDIO;
      ai.fccHandler = mmioFOURCC('.', 'p', 'c', 'm');
      ai.dwScale = 2;
      ai.dwRate = 16000;
      ai.dwSampleSize = 2;
      ASSERT_EQ(AVIFileCreateStreamW(file, &audio, &ai), AVIERR_OK);
      ASSERT_EQ(AVIStreamSetFormat(audio, 0, &wfx, sizeof wfx), AVIERR_OK);
    }
    // Null until frame 3, and throughout in the case without frames, hence the same test before
    // the release.
    if (audio) {
      ASSERT_EQ(AVIStreamWrite(audio, i, 320, data.data(), 640, 0, nullptr, nullptr), AVIERR_OK);
    }
  }
  // The streams hold references to the file, so it is complete only after the last of these
  // releases, all of them made while the part limit is still in force.
  AVIStreamRelease(video);
  if (audio) AVIStreamRelease(audio);
  AVIFileRelease(file);
  AVIFileExit();
}

TEST(AviWriter, FilesKeepTheirBytes) {
  // Name, part limit, named, frames, size, hash. The 64 KiB limit splits odml.avi into several
  // parts, while empty.avi gets no samples at all, so its 24,596 bytes pin the layout alone.
  const GoldenFile cases[] = {
      {"plain.avi", 0, false, 60, 179398, 0xde27f84441425131u},
      {"named.avi", 0, true, 30, 89354, 0xc88ba5bd7f06c9f9u},
      {"odml.avi", 64 * 1024, true, 200, 548546, 0xb437eaa3e964c39eu},
      {"empty.avi", 0, false, 0, 24596, 0x4278595c40a8cdabu},
  };
  TempDir dir;
  for (const GoldenFile& g : cases) {
    SCOPED_TRACE(g.name);
    const std::string path = dir.file(g.name);
    writeGolden(path, g);
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    // Compared apart from the hash, so a failure tells a change of length from a change of
    // content. A file that could not be read gives no bytes and fails here too.
    EXPECT_EQ(bytes.size(), g.size);
    EXPECT_EQ(fnv1a(bytes), g.fnv1a);
  }
}

}  // namespace
