// Where things sit in a JSON text, so that a site file's errors name their line and
// column: the place of a value given by its path ("devices[1].faults[0].op"), and a byte
// offset as line and column.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qorv::devsim {

struct TextPlace {
  std::size_t line = 1;    // from 1
  std::size_t column = 1;  // from 1, in characters (UTF-8)
};

// The place of byte `offset` (the end of the text at most).
TextPlace placeOf(std::string_view text, std::size_t offset);

// The byte offset of the value at `path` in `text`, valid JSON: object keys joined by
// ".", array indexes as "[n]"; an empty path is the whole document. Nothing when the path
// leads nowhere. For a key given twice, its first place.
std::optional<std::size_t> findValue(std::string_view text, std::string_view path);

// "line:column" of `path` in `text`, or of as much of the path as leads somewhere.
std::string placeText(std::string_view text, std::string_view path);

}  // namespace qorv::devsim
