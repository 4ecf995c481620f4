// The ffprobe check of a written file: streams, codecs, packets and length as an
// independent reader sees them.
#include <cstdlib>

#include "operations.h"
#include "process.h"

namespace qorv::host::cli {

namespace {

// The timeout message prints this count followed by "s", so the unit has to stay seconds.
constexpr auto kFfprobeTimeout = std::chrono::seconds(20);

// Text without a line break is taken whole; empty text, or text that starts with a line break,
// gives "no message".
std::string firstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  return line.empty() ? "no message" : line;
}

// A field as text: ffprobe writes some numbers as JSON strings.
std::string fieldText(const nlohmann::json& s, const char* key) {
  // A missing field gives empty text, which the callers take as not known. The number 352 and the
  // string "352" both come out as 352.
  if (!s.contains(key)) return {};
  const nlohmann::json& v = s[key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// "h264 352x288 750 packets" or "pcm_alaw 8000 Hz 750 packets".
std::string streamText(const nlohmann::json& s) {
  std::string text = fieldText(s, "codec_name");
  if (text.empty()) text = "unknown codec";
  if (s.contains("width") && s.contains("height"))
    text += " " + fieldText(s, "width") + "x" + fieldText(s, "height");
  if (s.contains("sample_rate")) text += " " + fieldText(s, "sample_rate") + " Hz";
  if (s.contains("nb_read_packets")) text += " " + fieldText(s, "nb_read_packets") + " packets";
  return text;
}

}  // namespace

// There are three outcomes: without ffprobe on the path, available stays false and no error is
// set; a failed check has available and an error; a good one has ok, summary and JSON. Nothing is
// thrown here for a file ffprobe rejects.
FfprobeReport probeWithFfprobe(const std::string& path) {
  FfprobeReport report;
  const auto ffprobe = findOnPath("ffprobe");
  if (!ffprobe) return report;
  report.available = true;
  const ProgramResult run = runProgram(
      {{*ffprobe, "-v", "error", "-count_packets", "-show_entries",
        "stream=codec_type,codec_name,width,height,sample_rate,nb_read_packets:format=format_name,"
        "duration",
        "-of", "json", path},
       {},
       "",
       kFfprobeTimeout});
  if (!run.started) {
    report.error = run.error;
    return report;
  }
  if (run.timedOut) {
    report.error =
        "ffprobe did not finish within " + std::to_string(kFfprobeTimeout.count()) + " s";
    return report;
  }
  if (run.exitCode != 0) {
    report.error = "ffprobe: " + firstLine(run.err);
    return report;
  }
  // With exceptions turned off, output that is not JSON gives a discarded value. That is no
  // object, so it ends in the "no stream" error below.
  const nlohmann::json doc = nlohmann::json::parse(run.out, nullptr, false);
  if (!doc.is_object() || !doc.contains("streams") || !doc["streams"].is_array() ||
      doc["streams"].empty()) {
    report.error = "ffprobe found no stream" + (run.err.empty() ? "" : ": " + firstLine(run.err));
    return report;
  }
  std::string summary;
  for (const auto& s : doc["streams"]) {
    if (!s.is_object()) continue;
    summary += (summary.empty() ? "" : ", ") + streamText(s);
  }
  if (doc.contains("format") && doc["format"].is_object()) {
    const std::string duration = fieldText(doc["format"], "duration");
    // The duration is rounded to one decimal: "30.040000" becomes "30.0 s". A file without one
    // keeps just its streams.
    if (!duration.empty())
      summary += ", " + formatFixed(std::strtod(duration.c_str(), nullptr), 1) + " s";
  }
  // Stderr with -v error carries what it had to skip; a clean file has none.
  if (!run.err.empty()) summary += " (" + firstLine(run.err) + ")";
  report.ok = true;
  report.summary = summary;
  // Going through text carries the parsed document over into the report's Json type.
  report.json = Json::parse(doc.dump());
  return report;
}

}  // namespace qorv::host::cli
