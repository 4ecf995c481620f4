#include "json_place.h"

#include <cctype>
#include <vector>

namespace qorv::devsim {

namespace {

// One step of a path: a key, or an index when `key` is empty.
struct Step {
  std::string key;
  std::size_t index = 0;
};

// Turns "devices[1].op" into key devices, index 1, key op. Empty or non-digit brackets give
// nothing; an empty path gives no steps.
std::optional<std::vector<Step>> splitPath(std::string_view path) {
  std::vector<Step> steps;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '.') {
      ++i;
    } else if (path[i] == '[') {
      const std::size_t close = path.find(']', i);
      if (close == std::string_view::npos || close == i + 1) return std::nullopt;
      Step step;
      for (std::size_t k = i + 1; k < close; ++k) {
        if (!std::isdigit(static_cast<unsigned char>(path[k]))) return std::nullopt;
        step.index = step.index * 10 + static_cast<std::size_t>(path[k] - '0');
      }
      steps.push_back(step);
      i = close + 1;
    } else {
      const std::size_t end = path.find_first_of(".[", i);
      // When no separator follows, end is npos and substr cuts the huge count to the rest of the
      // path.
      steps.push_back({std::string(path.substr(i, end - i)), 0});
      i = end == std::string_view::npos ? path.size() : end;
    }
  }
  return steps;
}

// Walks valid JSON; positions are byte offsets into the text.
class Walker {
 public:
  explicit Walker(std::string_view text) : m_text(text) {}

  // The offset of the value reached by `steps` from the value at the current position.
  std::optional<std::size_t> find(const std::vector<Step>& steps, std::size_t at) {
    space();
    // Leading space is already skipped, so this is the value's first character.
    if (at == steps.size()) return m_pos;
    const Step& step = steps[at];
    if (peek() == '{' && !step.key.empty()) {
      ++m_pos;
      for (space(); peek() == '"'; space()) {
        const std::string key = string();
        space();
        ++m_pos;  // ':'
        // The first matching key decides: if the rest of the path fails inside its value, later
        // keys of the same name are not tried.
        if (key == step.key) return find(steps, at + 1);
        value();
        space();
        if (peek() == ',') ++m_pos;
        space();
      }
      return std::nullopt;
    }
    if (peek() == '[' && step.key.empty()) {
      ++m_pos;
      for (std::size_t index = 0;; ++index) {
        space();
        if (peek() == ']' || m_pos >= m_text.size()) return std::nullopt;
        if (index == step.index) return find(steps, at + 1);
        value();
        space();
        if (peek() == ',') ++m_pos;
      }
    }
    return std::nullopt;
  }

 private:
  char peek() const { return m_pos < m_text.size() ? m_text[m_pos] : '\0'; }
  void space() {
    while (m_pos < m_text.size() && std::isspace(static_cast<unsigned char>(m_text[m_pos])))
      ++m_pos;
  }
  // A string's raw contents (escapes left as they are: keys here are plain names).
  std::string string() {
    const std::size_t start = ++m_pos;
    while (m_pos < m_text.size() && m_text[m_pos] != '"') m_pos += m_text[m_pos] == '\\' ? 2 : 1;
    return std::string(m_text.substr(start, m_pos++ - start));
  }
  void value() {
    space();
    const char c = peek();
    if (c == '"') {
      string();
    } else if (c == '{' || c == '[') {
      int depth = 0;
      do {
        const char d = peek();
        if (d == '"') {
          string();
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') --depth;
        ++m_pos;
      } while (depth > 0 && m_pos < m_text.size());
    } else {
      while (m_pos < m_text.size() && m_text[m_pos] != ',' && m_text[m_pos] != '}' &&
             m_text[m_pos] != ']' && !std::isspace(static_cast<unsigned char>(m_text[m_pos])))
        ++m_pos;
    }
  }

  std::string_view m_text;
  std::size_t m_pos = 0;
};

}  // namespace

TextPlace placeOf(std::string_view text, std::size_t offset) {
  TextPlace place;
  if (offset > text.size()) offset = text.size();
  for (std::size_t i = 0; i < offset; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++place.line;
      place.column = 1;
    } else if ((c & 0xC0) != 0x80) {  // not a UTF-8 continuation byte
      ++place.column;
    }
  }
  return place;
}

std::optional<std::size_t> findValue(std::string_view text, std::string_view path) {
  const auto steps = splitPath(path);
  if (!steps) return std::nullopt;
  return Walker(text).find(*steps, 0);
}

std::string placeText(std::string_view text, std::string_view path) {
  // The deepest part of the path that leads somewhere: a missing field names its object.
  std::optional<std::size_t> offset;
  for (std::string_view p = path;;) {
    offset = findValue(text, p);
    if (offset || p.empty()) break;
    const std::size_t cut = p.find_last_of(".[");
    p = cut == std::string_view::npos ? std::string_view() : p.substr(0, cut);
  }
  const TextPlace place = placeOf(text, offset.value_or(0));
  return std::to_string(place.line) + ":" + std::to_string(place.column);
}

}  // namespace qorv::devsim
