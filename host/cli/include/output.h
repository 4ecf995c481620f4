// Where a command's results go: readable text on stdout, or with --json one JSON document
// on stdout at the end. Notes, progress and the error line go to stderr.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qorv::host::cli {

using Json = nlohmann::ordered_json;

class Failure;

class Output {
 public:
  // `terminal`: stderr is a terminal, so progress is drawn as a bar.
  Output(std::ostream& out, std::ostream& err, bool json, bool quiet, bool terminal);

  bool json() const { return m_json; }
  bool quiet() const { return m_quiet; }
  bool terminal() const { return m_terminal; }
  std::ostream& err() { return m_err; }
  // The tool's stdout, for a command that writes a stream there (live -o -).
  std::ostream& stdoutStream() { return m_out; }

  // A line of the text output; nothing with --json.
  void line(std::string_view text);
  // A remark on stderr (not an error); nothing with --quiet.
  void note(std::string_view text);
  // Something the user must not miss (a cut list): on stderr also with --quiet.
  void warning(std::string_view text);
  // One record of a stream (an alarm as it comes, live statistics): with --json one
  // compact JSON object on its own line, at once; otherwise `text` as a line. A command
  // that streams ends with its document on one line as well.
  void stream(const Json& record, std::string_view text);
  // The JSON document the command fills; printed by finish() with --json.
  Json& doc() { return m_doc; }

  // Ends the command: the error line for a failure, and the JSON document with "ok" and
  // "exit_code" (and "error") with --json.
  void finish(int exitCode, const Failure* failure);

 private:
  std::ostream& m_out;
  std::ostream& m_err;
  bool m_json;
  bool m_quiet;
  bool m_terminal;
  bool m_streamed = false;
  Json m_doc = Json::object();
};

// A text table with a header row; columns are as wide as their widest cell (in UTF-8
// characters). Numeric columns are right-aligned.
class Table {
 public:
  struct Column {
    std::string title;
    bool right = false;
  };
  explicit Table(std::vector<Column> columns);
  void add(std::vector<std::string> row);
  std::size_t rows() const { return m_rows.size(); }
  std::string render() const;

 private:
  std::vector<Column> m_columns;
  std::vector<std::vector<std::string>> m_rows;
};

// "2.5", "10", "0.001": a number as short as it reads.
std::string formatNumber(double value);
// "2.50" with `decimals` 2: a measured value.
std::string formatFixed(double value, int decimals);
// "1.50 MiB", "512 B".
std::string formatBytes(std::uint64_t bytes);
// "1.23 Mbit/s" from bits per second.
std::string formatBitrate(double bitsPerSecond);
// Text from a device field: valid UTF-8 stays, other bytes and controls become \xNN.
std::string printableText(std::string_view bytes);
// The NUL-terminated text of a fixed char array (at most `size` bytes).
std::string fixedText(const char* field, std::size_t size);
// "01 a0 ff".
std::string hexBytes(const std::uint8_t* data, std::size_t size);

}  // namespace qorv::host::cli
