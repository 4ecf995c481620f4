// The StreamReaderModule entry points, by name and by ordinal. No exception leaves them.
#include <new>

#include "StreamReaderModule.h"
#include "qorv_win32_ext.h"
#include "stream_parser.h"

// What a handle points to: each entry point checks the pointer where it needs one and passes the
// work on to impl.
struct StreamParser {
  qorv::streamreader::StreamParser impl;
};

STREAM_PARSER_API STREAM_PARSER_HANDLE WINAPI STREAM_PARSER_Create(std::int32_t streamType,
                                                                   std::int32_t flags) {
  // Both accepted types build the same parser, as the choice is not passed on.
  if (streamType != STREAM_PARSER_TYPE_AUTO && streamType != STREAM_PARSER_TYPE_MEDIA_FRAME)
    return nullptr;
  if (flags != 0) return nullptr;
  // A failed allocation gives null too, so the caller cannot tell it from a refused argument.
  return new (std::nothrow) StreamParser{};
}

// Deleting null does nothing, so a handle from a failed Create may be passed here.
STREAM_PARSER_API void WINAPI STREAM_PARSER_Destroy(STREAM_PARSER_HANDLE parser) { delete parser; }

STREAM_PARSER_API std::int32_t WINAPI STREAM_PARSER_InputData(STREAM_PARSER_HANDLE parser,
                                                              const BYTE* data, DWORD length) {
  // Null data is accepted when the length is 0.
  if (!parser || (!data && length)) return STREAM_PARSER_E_PARAM;
  switch (parser->impl.input(data, length)) {
    case qorv::streamreader::InputResult::Accepted: return STREAM_PARSER_OK;
    case qorv::streamreader::InputResult::Full: return STREAM_PARSER_E_FULL;
    case qorv::streamreader::InputResult::NoMemory: return STREAM_PARSER_E_MEMORY;
  }
  // Reached only for a result outside the three cases above.
  return STREAM_PARSER_E_PARAM;
}

STREAM_PARSER_API ParsedFrame* WINAPI STREAM_PARSER_GetNextFrame(STREAM_PARSER_HANDLE parser) {
  return parser ? parser->impl.next() : nullptr;
}

STREAM_PARSER_API std::int32_t WINAPI STREAM_PARSER_Reset(STREAM_PARSER_HANDLE parser) {
  if (!parser) return STREAM_PARSER_E_PARAM;
  parser->impl.reset();
  return STREAM_PARSER_OK;
}

STREAM_PARSER_API ParsedFrame* WINAPI STREAM_PARSER_GetNextKeyFrame(STREAM_PARSER_HANDLE parser) {
  return parser ? parser->impl.nextKeyFrame() : nullptr;
}

STREAM_PARSER_API std::int32_t WINAPI STREAM_PARSER_GetStreamType(STREAM_PARSER_HANDLE parser) {
  if (!parser) return -1;
  // Reports what the parser has recognised, not the type given to Create: a parser created for
  // media frames can still answer unknown.
  return parser->impl.recognised() ? STREAM_PARSER_TYPE_MEDIA_FRAME : STREAM_PARSER_TYPE_UNKNOWN;
}

namespace {
// The single place that numbers the entry points.
const QorvOrdinalExport kOrdinals[] = {
    {1, reinterpret_cast<void*>(&STREAM_PARSER_Destroy)},
    {2, reinterpret_cast<void*>(&STREAM_PARSER_InputData)},
    {3, reinterpret_cast<void*>(&STREAM_PARSER_Reset)},
    {4, reinterpret_cast<void*>(&STREAM_PARSER_GetNextFrame)},
    {5, reinterpret_cast<void*>(&STREAM_PARSER_GetNextKeyFrame)},
    {6, reinterpret_cast<void*>(&STREAM_PARSER_GetStreamType)},
    {7, reinterpret_cast<void*>(&STREAM_PARSER_Create)},
};
}  // namespace

// Callers that import by ordinal depend on these pairs, so a new entry point needs a number of its
// own and the existing ones, such as 7 for Create, must stay.
QORV_DEFINE_ORDINAL_TABLE(kOrdinals)
