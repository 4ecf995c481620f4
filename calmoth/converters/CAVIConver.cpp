/*
 * Writes H.264 video and A-law audio, decoded to PCM, into an AVI file through Video for Windows.
 * Open creates the file and, on request, a parser; WriteStream feeds raw bytes to that parser and
 * hands its video and audio frames to WriteFrame. The file's streams are created when the first
 * frames need them, and nothing is stored before a key frame. Close completes the file and frees
 * the parser, after which Open can start again.
 */
#include "CAVIConver.h"

#include <QDir>
#include <QFile>
#include <QMutexLocker>
#include <QString>

#include <cstring>
#include <new>
#include <string>

#include <objbase.h>

#include "alaw.h"
#include "stream_parser_module.h"

using calmoth::StreamParserModule;
using calmoth::streamParserModule;

namespace {

constexpr int kRefused = -1;
// The value -2 has two meanings: a full disk from a write, an unloaded parser library from Open.
constexpr int kDiskFull = -2;
constexpr int kNotLoaded = -2;
constexpr int kNoParser = -3;
constexpr DWORD kDefaultQuality = 0xFFFFFFFFu;  // -1: the codec's default
constexpr WORD kBitsPerPixel = 24;

// One sample to a stream: -2 when the disk is full, otherwise 0 whatever the outcome, as
// for the raw file; `written` tells whether the sample is in the file.
int writeSample(PAVISTREAM stream, LONG position, LONG samples, const void* data, LONG bytes,
                DWORD flags, bool* written) {
  // Cleared first, because a disk-full error left on this thread by an earlier call would
  // otherwise be taken for the cause of this failure.
  SetLastError(ERROR_SUCCESS);
  const HRESULT hr = AVIStreamWrite(stream, position, samples, const_cast<void*>(data), bytes,
                                    flags, nullptr, nullptr);
  *written = hr == AVIERR_OK;
  return !*written && GetLastError() == ERROR_DISK_FULL ? kDiskFull : 0;
}

// COM on the calling thread for the rest of the thread's life: its one CoInitializeEx is
// paired with a CoUninitialize on the same thread when the thread ends.
bool comOnThisThread() {
  struct Apartment {
    bool initialised = false;
    Apartment() {
      const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
      // S_FALSE means COM was already running on this thread in the same mode; it still counts as
      // an initialisation and needs its own CoUninitialize. Any other failure adds no count, so
      // nothing may be undone for it.
      initialised = hr == S_OK || hr == S_FALSE;
    }
    ~Apartment() {
      if (initialised) CoUninitialize();
    }
  };
  thread_local Apartment apartment;
  return apartment.initialised;
}

}  // namespace

CAVIConver::CAVIConver() {
  StreamParserModule& module = streamParserModule();
  // The loaded flag is tested under loadMutex, so converters constructed at the same time take
  // turns here.
  QMutexLocker lock(&module.loadMutex);
  if (!module.loaded) {
    initialiseCom();
    calmoth::LoadStreamParser();
  }
}

CAVIConver::~CAVIConver() {
  // The state alone is not enough: an Open that ends with kNoParser leaves the file open in state
  // kNotOpened, and a failed reopen can leave the parser of an earlier one.
  if (m_state == kOpen || m_aviFile || m_parser) Close();
}

void CAVIConver::initialiseCom() {
  if (comOnThisThread()) m_comInitialised = 1;
}

int CAVIConver::Open(const char* path, bool createParser) {
  StreamParserModule& module = streamParserModule();
  if (!module.loaded) return kNotLoaded;
  if (!path) return kRefused;
  QMutexLocker lock(&m_mutex);
  initialiseCom();

  const std::string target = path;
  // Creates the missing folders of the target: D:/rec/a/1.avi needs D:/rec/a. A path with no
  // forward slash, or only a leading one, creates nothing.
  const std::size_t slash = target.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const QString folder = QFile::decodeName(target.substr(0, slash).c_str());
    if (!QDir(folder).exists()) QDir().mkpath(folder);
  }

  releaseFile();  // a file still open from an earlier Open is completed, not leaked
  m_keyFrameSeen = 0;
  std::memset(&m_streamInfo, 0, sizeof(m_streamInfo));
  // Stays so until the file and any requested parser exist, so WriteFrame refuses frames after a
  // failed Open.
  m_state = kNotOpened;

  // AVIFileInit counts its calls. The flag keeps it to one across repeated Opens, matching the one
  // AVIFileExit in Close.
  if (!m_aviLibraryInitialised) {
    AVIFileInit();
    m_aviLibraryInitialised = true;
  }
  const std::u16string widePath = QFile::decodeName(path).toStdU16String();
  const HRESULT hr = AVIFileOpenW(&m_aviFile, widePath.c_str(), OF_CREATE | OF_WRITE, nullptr);
  if (hr != AVIERR_OK) {
    m_aviFile = nullptr;
    // The low 16 bits keep the error apart from the negative codes: AVIERR_FILEOPEN, 0x8004406F,
    // becomes 0x406F, or 16495.
    return static_cast<int>(static_cast<std::uint32_t>(hr) & 0xFFFFu);
  }
  // A parser from an earlier Open is kept and used again; Close destroys it.
  if (createParser && !m_parser) {
    m_parser = module.create ? module.create(0, 0) : nullptr;
    if (!m_parser) return kNoParser;
  }
  m_state = kOpen;
  return 0;
}

int CAVIConver::Close() {
  QMutexLocker lock(&m_mutex);
  m_comInitialised = 0;  // the thread's COM ends with the thread
  m_state = kClosed;
  // The streams and the file must be released before AVIFileExit ends the library they belong to.
  // Each step checks what it frees, so a second Close does nothing more.
  releaseFile();
  if (m_aviLibraryInitialised) {
    AVIFileExit();
    m_aviLibraryInitialised = false;
  }
  if (m_parser) {
    StreamParserModule& module = streamParserModule();
    if (module.destroy) module.destroy(m_parser);
    m_parser = nullptr;
  }
  return 0;
}

void CAVIConver::releaseFile() {
  // Streams first: the file is completed when its last reference goes.
  if (m_videoStream) AVIStreamRelease(m_videoStream);
  if (m_audioStream) AVIStreamRelease(m_audioStream);
  if (m_aviFile) AVIFileRelease(m_aviFile);
  m_videoStream = nullptr;
  m_audioStream = nullptr;
  m_aviFile = nullptr;
  // The counters are write positions and start again at 0 in the next file.
  m_videoFrames = 0;
  m_audioBlocks = 0;
}

void CAVIConver::createVideoStream(int width, int height, int frameRate) {
  const auto w = static_cast<DWORD>(width);
  const auto h = static_cast<DWORD>(height);
  // Cleared here too, because a retry may come after createAudioStream has set dwSampleSize, which
  // must be 0 for video samples of varying size.
  std::memset(&m_streamInfo, 0, sizeof(m_streamInfo));
  m_streamInfo.fccType = streamtypeVIDEO;
  m_streamInfo.fccHandler = mmioFOURCC('h', '2', '6', '4');
  // Rate divided by scale gives frames per second, so 25 over 1 is 25. The buffer size below is
  // one uncompressed 24-bit picture: 1920 x 1080 x 3 = 6220800 bytes.
  m_streamInfo.dwScale = 1;
  m_streamInfo.dwRate = static_cast<DWORD>(frameRate);
  m_streamInfo.dwSuggestedBufferSize = w * h * 3;
  m_streamInfo.dwQuality = kDefaultQuality;
  m_streamInfo.rcFrame = {0, 0, width, height};
  if (AVIFileCreateStreamW(m_aviFile, &m_videoStream, &m_streamInfo) != AVIERR_OK) {
    m_videoStream = nullptr;
    return;
  }
  BITMAPINFOHEADER format{};
  format.biSize = sizeof(BITMAPINFOHEADER);
  format.biWidth = width;
  format.biHeight = height;
  format.biPlanes = 1;
  format.biBitCount = kBitsPerPixel;
  format.biCompression = mmioFOURCC('h', '2', '6', '4');
  format.biSizeImage = w * h * 3;
  AVIStreamSetFormat(m_videoStream, 0, &format, sizeof(format));
}

void CAVIConver::createAudioStream(const ParsedFrame& frame) {
  const WORD bits = frame.audioBits;
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = 1;
  format.nSamplesPerSec = static_cast<DWORD>(frame.audioRate);
  format.nAvgBytesPerSec = format.nSamplesPerSec * bits / 8;
  format.nBlockAlign = static_cast<WORD>(bits / 8);
  format.wBitsPerSample = bits;
  format.cbSize = 0;

  // The rest of m_streamInfo (buffer size, frame rectangle) stays as the video set it.
  m_streamInfo.fccType = streamtypeAUDIO;
  m_streamInfo.fccHandler = mmioFOURCC('.', 'p', 'c', 'm');
  m_streamInfo.dwQuality = kDefaultQuality;
  // Rate divided by scale gives samples per second: 16-bit audio at 8000 Hz has block size 2 and
  // 16000 bytes per second, and 16000 / 2 = 8000.
  m_streamInfo.dwScale = format.nBlockAlign;
  m_streamInfo.dwRate = format.nAvgBytesPerSec;
  m_streamInfo.dwSampleSize = format.nBlockAlign;
  if (AVIFileCreateStreamW(m_aviFile, &m_audioStream, &m_streamInfo) != AVIERR_OK) {
    m_audioStream = nullptr;
    return;
  }
  // A stream without a format cannot take samples, so it is released and the next audio frame
  // tries again.
  if (AVIStreamSetFormat(m_audioStream, 0, &format, sizeof(format)) != AVIERR_OK) {
    AVIStreamRelease(m_audioStream);
    m_audioStream = nullptr;
  }
}

int CAVIConver::writeVideo(int width, int height, int frameRate, const ParsedFrame& frame) {
  const bool key = frame.keyFlag == STREAM_PARSER_KEY_FRAME;
  // Other frames depend on a key frame before them, so a file that began with one could not be
  // decoded from its start.
  if (!m_keyFrameSeen && !key) return kRefused;
  if (key) m_keyFrameSeen = 1;
  if (!m_videoStream) createVideoStream(width, height, frameRate);
  if (!m_videoStream) return 0;  // dropped; the stream is tried again with the next frame
  const LONG length = frame.payload ? frame.payloadLength : 0;
  bool written = false;
  const int result = writeSample(m_videoStream, m_videoFrames, 1, frame.payload, length,
                                 key ? AVIIF_KEYFRAME : 0, &written);
  // Advances only for a stored frame, so a failed write leaves no gap in the positions.
  if (written) ++m_videoFrames;
  return result;
}

int CAVIConver::writeAudio(const ParsedFrame& frame) {
  if (!m_keyFrameSeen) return kRefused;
  if (!m_audioStream) createAudioStream(frame);
  // A-law holds one sample per byte, so a payload of 160 bytes needs 160 entries in pcm, or 320
  // bytes of PCM.
  const int samples = (frame.payload && frame.payloadLength > 0) ? frame.payloadLength : 0;
  std::vector<std::int16_t>& pcm = streamParserModule().pcm;
  if (pcm.size() < static_cast<std::size_t>(samples)) {
    try {
      pcm.resize(static_cast<std::size_t>(samples));
    } catch (const std::bad_alloc&) {
      return kRefused;
    }
  }
  std::int32_t bytes = 0;
  DecodeALaw(frame.payload, pcm.data(), samples, &bytes);
  if (!m_audioStream) return 0;
  bool written = false;
  const int result =
      writeSample(m_audioStream, m_audioBlocks, samples, pcm.data(), bytes, 0, &written);
  if (written) ++m_audioBlocks;
  return result;
}

int CAVIConver::WriteFrame(const std::uint8_t* /*header*/, int /*headerLength*/, int width,
                           int height, int frameRate, const ParsedFrame* frame) {
  if (m_state != kOpen || !m_aviFile || !frame) return kRefused;
  if (frame->kind == STREAM_PARSER_FRAME_VIDEO) return writeVideo(width, height, frameRate, *frame);
  if (frame->kind == STREAM_PARSER_FRAME_AUDIO) return writeAudio(*frame);
  // Frames of other kinds are ignored and count as success.
  return 0;
}

int CAVIConver::WriteStream(const std::uint8_t* data, int length, std::int32_t* taken) {
  if (taken) *taken = 0;
  StreamParserModule& module = streamParserModule();
  if (!m_parser || !module.inputData || !module.getNextFrame) return kRefused;
  int result = module.inputData(m_parser, data, static_cast<DWORD>(length > 0 ? length : 0));
  if (result == 0) {
    // Drains the parser even after a refused frame, since a key frame may follow in the same
    // block: a frame before it gives -1, the key frame then gives 0, and the call returns 0.
    while (const ParsedFrame* frame = module.getNextFrame(m_parser)) {
      const bool video =
          frame->kind == STREAM_PARSER_FRAME_VIDEO && (frame->keyFlag == STREAM_PARSER_KEY_FRAME ||
                                                       frame->keyFlag == STREAM_PARSER_OTHER_FRAME);
      // Skipped frames leave the result of the frame before them unchanged.
      if (!video && frame->kind != STREAM_PARSER_FRAME_AUDIO) continue;
      result = WriteFrame(nullptr, 0, frame->width, frame->height, frame->frameRate, frame);
    }
  }
  // The block is reported as taken whole or not at all; after a nonzero result the count stays 0.
  if (taken && result == 0) *taken = length;
  return result;
}
