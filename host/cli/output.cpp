/*
 * Sends a command's results and remarks to two streams and formats the values shown in them. In
 * text mode, line() and stream() write at once; in JSON mode line() is silent, the command fills
 * doc(), and finish() prints it last, together with the exit status. stream() sets a flag that
 * finish() reads, so the closing document stays on one line after streamed records. Table collects
 * rows first and renders them at the end, since its column widths depend on all of them.
 */
#include "output.h"

#include <cstdio>
#include <cstring>

#include "failure.h"

namespace qorv::host::cli {

Output::Output(std::ostream& out, std::ostream& err, bool json, bool quiet, bool terminal)
    : m_out(out), m_err(err), m_json(json), m_quiet(quiet), m_terminal(terminal) {}

void Output::line(std::string_view text) {
  if (m_json) return;
  m_out << text << '\n';
  m_out.flush();
}

void Output::note(std::string_view text) {
  if (m_quiet) return;
  m_err << "qorv-host: " << text << '\n';
  m_err.flush();
}

// The replace handler puts U+FFFD in place of invalid UTF-8, for which dump() would otherwise
// throw.
void Output::stream(const Json& record, std::string_view text) {
  m_streamed = true;
  if (m_json)
    m_out << record.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
  else
    m_out << text << '\n';
  m_out.flush();
}

void Output::warning(std::string_view text) {
  m_err << "qorv-host: warning: " << text << '\n';
  m_err.flush();
}

// `failure` may be null. The error line ignores both quiet and JSON mode, so a failure shows on
// stderr in each.
void Output::finish(int exitCode, const Failure* failure) {
  if (failure) {
    m_err << "qorv-host: " << failure->message() << '\n';
    m_err.flush();
  }
  if (!m_json) return;
  Json doc = Json::object();
  doc["ok"] = exitCode == 0;
  doc["exit_code"] = exitCode;
  // The ordered object keeps insertion order, so "ok" and "exit_code" come first. A key of the
  // same name in the command's document replaces the value but keeps the place.
  for (auto& [key, value] : m_doc.items()) doc[key] = value;
  if (failure) {
    Json error{{"message", failure->message()}};
    // The details sit beside the message, as in {"message": ..., "path": ..., "reason": "exists"}.
    for (auto& [key, value] : failure->detail().items()) error[key] = value;
    doc["error"] = std::move(error);
  }
  m_out << doc.dump(m_streamed ? -1 : 2, ' ', false, Json::error_handler_t::replace) << '\n';
  m_out.flush();
}

namespace {

// Characters of UTF-8 text (continuation bytes do not count).
std::size_t displayWidth(std::string_view text) {
  std::size_t width = 0;
  // Continuation bytes look like 10xxxxxx. The two bytes C3 A9 therefore count as one character:
  // C3 is counted, A9 is not.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++width;
  return width;
}

}  // namespace

Table::Table(std::vector<Column> columns) : m_columns(std::move(columns)) {}

void Table::add(std::vector<std::string> row) {
  // Short rows gain empty cells and long ones lose the surplus, so render() can index every row by
  // column.
  row.resize(m_columns.size());
  m_rows.push_back(std::move(row));
}

std::string Table::render() const {
  std::vector<std::size_t> widths(m_columns.size());
  for (std::size_t c = 0; c < m_columns.size(); ++c) {
    widths[c] = displayWidth(m_columns[c].title);
    for (const auto& row : m_rows) widths[c] = std::max(widths[c], displayWidth(row[c]));
  }
  std::string text;
  auto emit = [&](const std::vector<std::string>& cells) {
    std::string line;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      // This cannot wrap below zero, because the width is the maximum over these same titles and
      // cells.
      const std::size_t pad = widths[c] - displayWidth(cells[c]);
      const bool last = c + 1 == cells.size();
      // With a left column "Ch" and a right column "Rate", the row 1, 12 becomes "1", one space of
      // padding, two of separator, two of padding, then "12".
      if (m_columns[c].right) line.append(pad, ' ');
      line += cells[c];
      if (!m_columns[c].right && !last) line.append(pad, ' ');
      if (!last) line += "  ";
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += line;
    text += '\n';
  };
  std::vector<std::string> titles;
  for (const auto& column : m_columns) titles.push_back(column.title);
  emit(titles);
  for (const auto& row : m_rows) emit(row);
  return text;
}

// Six significant digits without trailing zeros: 0.1 + 0.2 gives 0.3, and 1234567 gives
// 1.23457e+06.
std::string formatNumber(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.6g", value);
  return buffer;
}

std::string formatFixed(double value, int decimals) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

std::string formatBytes(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // 1572864 bytes start as 1536 KiB and one pass makes them 1.50 MiB. The second condition stops
  // at the last unit, so 2^50 bytes print as 1024.00 TiB.
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f %s", value, kUnits[unit]);
  return buffer;
}

// Steps are 1000 here, not 1024 as for bytes: 2500000 gives 2.50 Mbit/s.
std::string formatBitrate(double bitsPerSecond) {
  char buffer[32];
  if (bitsPerSecond >= 1e6)
    std::snprintf(buffer, sizeof buffer, "%.2f Mbit/s", bitsPerSecond / 1e6);
  else if (bitsPerSecond >= 1e3)
    std::snprintf(buffer, sizeof buffer, "%.1f kbit/s", bitsPerSecond / 1e3);
  else
    std::snprintf(buffer, sizeof buffer, "%.0f bit/s", bitsPerSecond);
  return buffer;
}

std::string printableText(std::string_view bytes) {
  std::string text;
  auto escape = [&](unsigned char c) {
    // Room for the backslash, the x, two digits and the terminating NUL.
    char buffer[5];
    std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
    text += buffer;
  };
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // The backslash is escaped too, so that \x in the result can only come from an escaped byte.
    if (c < 0x20 || c == 0x7F || c == '\\') {
      escape(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      text += static_cast<char>(c);
      ++i;
      continue;
    }
    // The lead byte gives the length: C2 to DF two, E0 to EF three, F0 to F4 four. F5 and above
    // would fall into the three-byte case, so the next line resets them; 80 to C1 cannot start a
    // character and get 0.
    std::size_t length = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (c >= 0xF5) length = 0;
    // The length test comes first and keeps the loop from reading past the end when a sequence is
    // cut short.
    bool valid = length != 0 && i + length <= bytes.size();
    for (std::size_t k = 1; valid && k < length; ++k)
      valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    // Only the lead byte is escaped and the scan resumes right after it, so C3 41 becomes \xc3
    // followed by A.
    if (!valid) {
      escape(c);
      ++i;
      continue;
    }
    text.append(bytes.substr(i, length));
    i += length;
  }
  return text;
}

// The search stops at `size`, so a field filled to its last byte needs no NUL and is returned
// whole.
std::string fixedText(const char* field, std::size_t size) {
  const void* end = std::memchr(field, '\0', size);
  const std::size_t length = end ? static_cast<const char*>(end) - field : size;
  return std::string(field, length);
}

std::string hexBytes(const std::uint8_t* data, std::size_t size) {
  std::string text;
  // Fits a space, two digits and the NUL; the first byte has no space, and zero bytes give an
  // empty string.
  char buffer[4];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(buffer, sizeof buffer, i ? " %02x" : "%02x", data[i]);
    text += buffer;
  }
  return text;
}

}  // namespace qorv::host::cli
