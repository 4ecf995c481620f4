// The AVI file: an H.264 video stream and a 16-bit PCM audio stream (decoded from A-law),
// written through the Windows AVI file services. Each stream is created with its first
// frame; nothing is stored before the first video key frame.
//
// Threads: Open and Close hold m_mutex; WriteFrame takes no lock of its own (it runs
// under the adapter's stream mutex). COM is initialised on each thread that constructs or
// opens a converter, once per thread, and uninitialised when that thread ends: the host
// may close on another thread than it opened on, and must keep its own COM state.
#pragma once

#include <QMutex>

#include <vfw.h>

#include "CDecodeConvert.h"

class CAVIConver final : public CDecodeConvert {
 public:
  // Loads StreamReaderModule by path if no converter has loaded it yet.
  CAVIConver();
  // Closes a file still open (its owner normally closes it first).
  ~CAVIConver() override;
  CAVIConver(const CAVIConver&) = delete;
  CAVIConver& operator=(const CAVIConver&) = delete;

  // 0; -2 StreamReaderModule not loaded; -3 parser not created; a positive number: the
  // low 16 bits of the AVI services' error. Creates the path's folder when missing.
  int Open(const char* path, bool createParser) override;
  int Close() override;
  // The header is not used: the AVI file has its own framing.
  int WriteFrame(const std::uint8_t* header, int headerLength, int width, int height, int frameRate,
                 const ParsedFrame* frame) override;
  int WriteStream(const std::uint8_t* data, int length, std::int32_t* taken) override;

 private:
  enum State : std::int32_t { kNotOpened = 0, kOpen = 1, kClosed = 2 };

  void initialiseCom();
  void releaseFile();  // releases both streams and the file, resets the counts
  int writeVideo(int width, int height, int frameRate, const ParsedFrame& frame);
  int writeAudio(const ParsedFrame& frame);
  void createVideoStream(int width, int height, int frameRate);
  void createAudioStream(const ParsedFrame& frame);

  PAVIFILE m_aviFile = nullptr;
  PAVISTREAM m_videoStream = nullptr;
  PAVISTREAM m_audioStream = nullptr;
  std::int32_t m_videoFrames = 0;  // samples written to the video stream
  std::int32_t m_audioBlocks = 0;  // writes to the audio stream
  std::uint8_t m_keyFrameSeen = 0;
  AVISTREAMINFOW m_streamInfo{};  // reused for both streams: audio inherits video's fields
  QMutex m_mutex;                 // guards Open and Close
  std::int32_t m_state = kNotOpened;
  STREAM_PARSER_HANDLE m_parser = nullptr;  // only when Open asked for one
  std::uint8_t m_comInitialised = 0;
  bool m_aviLibraryInitialised = false;  // AVIFileInit called by Open, undone by Close
};
