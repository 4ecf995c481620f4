// StreamReaderModule, the stream parser, in its two bindings:
//  - imported by ordinal (7 create, 1 destroy, 2 input, 4 next frame) for the parser of
//    every stream context, loaded once per process from the plug-in's folder;
//  - loaded a second time by path from the process's current directory by
//    LoadStreamParser, its entry points looked up by name, for the AVI converter.
// Both stay loaded until the process ends.
#pragma once

#include <QMutex>

#include <atomic>
#include <cstdint>
#include <vector>

#include "StreamReaderModule.h"

namespace calmoth {

// The ordinal binding; an entry point that could not be resolved is null.
struct ParserImports {
  PFN_STREAM_PARSER_Create create = nullptr;              // 7
  PFN_STREAM_PARSER_Destroy destroy = nullptr;            // 1
  PFN_STREAM_PARSER_InputData inputData = nullptr;        // 2
  PFN_STREAM_PARSER_GetNextFrame getNextFrame = nullptr;  // 4
};

// Made on first use (thread-safe).
const ParserImports& parserImports();

// The process-wide state of the by-path binding, shared by every AVI converter.
struct StreamParserModule {
  QMutex loadMutex;  // guards loading, the module and the entry points
  HMODULE module = nullptr;
  std::atomic<bool> loaded{false};  // written under loadMutex, read anywhere
  PFN_STREAM_PARSER_Create create = nullptr;
  PFN_STREAM_PARSER_Destroy destroy = nullptr;
  PFN_STREAM_PARSER_InputData inputData = nullptr;
  PFN_STREAM_PARSER_Reset reset = nullptr;
  PFN_STREAM_PARSER_GetNextFrame getNextFrame = nullptr;
  PFN_STREAM_PARSER_GetNextKeyFrame getNextKeyFrame = nullptr;
  PFN_STREAM_PARSER_GetStreamType getStreamType = nullptr;

  // PCM samples of the audio frame being written. Only converters' WriteFrame use it,
  // which runs under the adapter's stream mutex, one frame at a time.
  std::vector<std::int16_t> pcm;
};

StreamParserModule& streamParserModule();

// Loads the library from <current directory>/SDK/QORVSDK/StreamReaderModule.dll, with
// that folder as the search path for what it needs; the current directory is never
// changed. On failure writes "----<error>--<attempt>" to standard output. The caller holds
// streamParserModule().loadMutex.
void LoadStreamParser();

}  // namespace calmoth
