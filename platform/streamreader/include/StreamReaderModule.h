// StreamReaderModule: splits a device's recording stream (media frames behind their
// 40-byte headers) into frames. A parser accepts blocks of any size and boundary, keeps
// partial frames across blocks and resynchronises after garbage.
//
// Threads: one parser may be used by one thread at a time; different parsers are
// independent. A ParsedFrame belongs to its parser and stays valid until the next call
// on the same parser (its payload points into the parser's buffer).
#pragma once

#include <cstddef>
#include <cstdint>

#include <windows.h>

#define STREAM_PARSER_API extern "C" __attribute__((visibility("default")))

typedef struct StreamParser* STREAM_PARSER_HANDLE;

// Stream types: what Create is asked to parse and what GetStreamType reports.
#define STREAM_PARSER_TYPE_AUTO 0         // Create: recognise the stream by its content
#define STREAM_PARSER_TYPE_UNKNOWN 0      // GetStreamType: no frame recognised yet
#define STREAM_PARSER_TYPE_MEDIA_FRAME 1  // media frames behind the 40-byte header

// Frame kinds and video key flags as reported in ParsedFrame.
#define STREAM_PARSER_FRAME_VIDEO 1
#define STREAM_PARSER_FRAME_AUDIO 2
#define STREAM_PARSER_KEY_FRAME 0
#define STREAM_PARSER_OTHER_FRAME 1

// Results of InputData and Reset.
#define STREAM_PARSER_OK 0
#define STREAM_PARSER_E_PARAM (-1)   // null parser, or null data with a nonzero length
#define STREAM_PARSER_E_FULL (-2)    // the block does not fit beside the data still buffered
#define STREAM_PARSER_E_MEMORY (-3)  // the buffer could not grow

// The buffered data of one parser never exceeds this: a largest frame still waiting for
// its end plus blocks of up to 12 MiB.
#define STREAM_PARSER_MAX_BUFFERED (16u << 20)

// One frame. Fields not given by the frame's kind are 0. Reserved fields are named by
// their offset on the 32-bit target, where the layout is fixed.
struct ParsedFrame {
  std::uint32_t sequence;  // per stream, counts frames from 0
#if UINTPTR_MAX > 0xFFFFFFFFu
  std::uint32_t reserved4;
#endif
  const std::uint8_t* payload;  // H.264 Annex B access unit or G.711 A-law bytes
  std::uint32_t frameLength;    // header and payload as framed in the stream
  std::int32_t payloadLength;
  std::int32_t kind;       // STREAM_PARSER_FRAME_*
  std::int32_t keyFlag;    // STREAM_PARSER_KEY_FRAME / _OTHER_FRAME (video)
  std::uint8_t audioType;  // audio codec id, 1 = G.711 A-law
  std::uint8_t reserved25[3];
  std::int32_t year;  // time of the frame, as recorded
  std::int32_t month;
  std::int32_t day;
  std::int32_t hour;
  std::int32_t minute;
  std::int32_t second;
  std::int32_t reserved52;
  std::int32_t frameRate;  // frames per second (video)
  std::int32_t width;      // picture size in pixels (video)
  std::int32_t height;
  std::int32_t reserved68;
  std::uint16_t audioChannels;  // audio
  std::uint16_t reserved74;
  std::uint16_t audioBits;  // bits per decoded sample
  std::uint16_t reserved78;
  std::int32_t audioRate;  // samples per second
#if UINTPTR_MAX > 0xFFFFFFFFu
  std::uint32_t reserved92;
#endif
};

#if UINTPTR_MAX > 0xFFFFFFFFu
static_assert(sizeof(ParsedFrame) == 96);
static_assert(offsetof(ParsedFrame, sequence) == 0);
static_assert(offsetof(ParsedFrame, payload) == 8);
static_assert(offsetof(ParsedFrame, frameLength) == 16);
static_assert(offsetof(ParsedFrame, payloadLength) == 20);
static_assert(offsetof(ParsedFrame, kind) == 24);
static_assert(offsetof(ParsedFrame, keyFlag) == 28);
static_assert(offsetof(ParsedFrame, audioType) == 32);
static_assert(offsetof(ParsedFrame, year) == 36);
static_assert(offsetof(ParsedFrame, month) == 40);
static_assert(offsetof(ParsedFrame, day) == 44);
static_assert(offsetof(ParsedFrame, hour) == 48);
static_assert(offsetof(ParsedFrame, minute) == 52);
static_assert(offsetof(ParsedFrame, second) == 56);
static_assert(offsetof(ParsedFrame, reserved52) == 60);
static_assert(offsetof(ParsedFrame, frameRate) == 64);
static_assert(offsetof(ParsedFrame, width) == 68);
static_assert(offsetof(ParsedFrame, height) == 72);
static_assert(offsetof(ParsedFrame, reserved68) == 76);
static_assert(offsetof(ParsedFrame, audioChannels) == 80);
static_assert(offsetof(ParsedFrame, audioBits) == 84);
static_assert(offsetof(ParsedFrame, audioRate) == 88);
#else
static_assert(sizeof(ParsedFrame) == 84);
static_assert(offsetof(ParsedFrame, sequence) == 0);
static_assert(offsetof(ParsedFrame, payload) == 4);
static_assert(offsetof(ParsedFrame, frameLength) == 8);
static_assert(offsetof(ParsedFrame, payloadLength) == 12);
static_assert(offsetof(ParsedFrame, kind) == 16);
static_assert(offsetof(ParsedFrame, keyFlag) == 20);
static_assert(offsetof(ParsedFrame, audioType) == 24);
static_assert(offsetof(ParsedFrame, year) == 28);
static_assert(offsetof(ParsedFrame, month) == 32);
static_assert(offsetof(ParsedFrame, day) == 36);
static_assert(offsetof(ParsedFrame, hour) == 40);
static_assert(offsetof(ParsedFrame, minute) == 44);
static_assert(offsetof(ParsedFrame, second) == 48);
static_assert(offsetof(ParsedFrame, reserved52) == 52);
static_assert(offsetof(ParsedFrame, frameRate) == 56);
static_assert(offsetof(ParsedFrame, width) == 60);
static_assert(offsetof(ParsedFrame, height) == 64);
static_assert(offsetof(ParsedFrame, reserved68) == 68);
static_assert(offsetof(ParsedFrame, audioChannels) == 72);
static_assert(offsetof(ParsedFrame, audioBits) == 76);
static_assert(offsetof(ParsedFrame, audioRate) == 80);
#endif

// Ordinals: 1 Destroy, 2 InputData, 3 Reset, 4 GetNextFrame, 5 GetNextKeyFrame,
// 6 GetStreamType, 7 Create. Every entry point removes its own arguments (WINAPI).

// A new parser for `streamType` (STREAM_PARSER_TYPE_AUTO or _MEDIA_FRAME); `flags` must
// be 0. Null on failure.
STREAM_PARSER_API STREAM_PARSER_HANDLE WINAPI STREAM_PARSER_Create(std::int32_t streamType,
                                                                   std::int32_t flags);
STREAM_PARSER_API void WINAPI STREAM_PARSER_Destroy(STREAM_PARSER_HANDLE parser);
// Appends a block; 0 when accepted (a refused block leaves the parser as it was).
STREAM_PARSER_API std::int32_t WINAPI STREAM_PARSER_InputData(STREAM_PARSER_HANDLE parser,
                                                              const BYTE* data, DWORD length);
// The next complete frame, or null when none is left (more data may complete one).
STREAM_PARSER_API ParsedFrame* WINAPI STREAM_PARSER_GetNextFrame(STREAM_PARSER_HANDLE parser);
// Drops all buffered data; the next block is parsed as the start of a stream.
STREAM_PARSER_API std::int32_t WINAPI STREAM_PARSER_Reset(STREAM_PARSER_HANDLE parser);
// The next complete video key frame; the frames before it are dropped.
STREAM_PARSER_API ParsedFrame* WINAPI STREAM_PARSER_GetNextKeyFrame(STREAM_PARSER_HANDLE parser);
// STREAM_PARSER_TYPE_UNKNOWN until a frame was recognised, then the stream's type;
// -1 for a null parser.
STREAM_PARSER_API std::int32_t WINAPI STREAM_PARSER_GetStreamType(STREAM_PARSER_HANDLE parser);

typedef STREAM_PARSER_HANDLE(WINAPI* PFN_STREAM_PARSER_Create)(std::int32_t, std::int32_t);
typedef void(WINAPI* PFN_STREAM_PARSER_Destroy)(STREAM_PARSER_HANDLE);
typedef std::int32_t(WINAPI* PFN_STREAM_PARSER_InputData)(STREAM_PARSER_HANDLE, const BYTE*, DWORD);
typedef ParsedFrame*(WINAPI* PFN_STREAM_PARSER_GetNextFrame)(STREAM_PARSER_HANDLE);
typedef std::int32_t(WINAPI* PFN_STREAM_PARSER_Reset)(STREAM_PARSER_HANDLE);
typedef ParsedFrame*(WINAPI* PFN_STREAM_PARSER_GetNextKeyFrame)(STREAM_PARSER_HANDLE);
typedef std::int32_t(WINAPI* PFN_STREAM_PARSER_GetStreamType)(STREAM_PARSER_HANDLE);
