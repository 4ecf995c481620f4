// search: recordings of a channel in a time window; playback: by file or by time, with
// speed, pause and seek; download: one entry or every entry of a search.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>

#include "cli_app.h"
#include "codes.h"
#include "commands.h"
#include "download_tracker.h"
#include "failure.h"
#include "local_time.h"
#include "operations.h"
#include "options.h"
#include "output_files.h"
#include "record_types.h"
#include "stdout_streams.h"

namespace qorv::host::cli {

namespace fs = std::filesystem;

namespace {

Json downloadJson(const DownloadResult& r) {
  return Json{{"handle", r.handle},        {"output", r.target},
              {"file_bytes", r.fileBytes}, {"format", r.format},
              {"ms", r.milliseconds},      {"total", r.total},
              {"position", r.position},    {"progress_calls", r.progressCalls}};
}

// Shared by search, playback and download, since the last two find their recordings through the
// same search.
struct SearchOptions {
  std::string plugin;
  ConnectionOptions connection;
  TimeWindow window;
  int channel = 0;
  std::string recordType = "all";
  int maxCount = 200;
  double timeoutSeconds = 20;
};

void addSearchOptions(Cli& cli, CLI::App& command, SearchOptions& options) {
  cli.addDeviceOptions(command, options.plugin, options.connection);
  command.add_option("-c,--channel", options.channel, "channel (0-based)")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  addTimeWindowOptions(command, options.window);
  command
      .add_option("--type", options.recordType,
                  "record type: all; brivane: motion-alarm, motion, timed, manual; "
                  "calmoth: motion, alarm, manual, native; or the plug-in's number")
      ->capture_default_str();
  command.add_option("--max", options.maxCount, "entries the result list may hold")
      ->check(CLI::Range(1, 100000))
      ->capture_default_str();
  command.add_option("--search-timeout", options.timeoutSeconds, "seconds to wait for the result")
      ->check(CLI::Range(0.1, 3600.0))
      ->capture_default_str();
}

// Turns options into a request without loading the plug-in: the family is taken from its path, as
// the names of record types depend on it. A wrong --type thus fails before a device is contacted.
SearchRequest searchRequest(const SearchOptions& options) {
  SearchRequest request;
  const auto [from, to] = resolveTimeWindow(options.window, std::time(nullptr));
  request.channel = options.channel;
  request.from = from;
  request.to = to;
  const Family family = familyFromPath(resolvePluginPath(options.plugin));
  const auto type = parseSearchRecordType(family, options.recordType);
  if (!type)
    throw usageError("--type '" + options.recordType + "': expected " +
                     searchRecordTypeNames(family) + " or a number");
  request.recordType = *type;
  request.maxCount = options.maxCount;
  // 0.1 s becomes 100 ms. The longest allowed value, 3600 s, gives 3600000 and fits an int easily.
  request.timeoutMilliseconds = static_cast<int>(std::lround(options.timeoutSeconds * 1000));
  return request;
}

// A list that may lack recordings says so: a warning, and "truncated" in the document.
void reportTruncation(const SearchResult& result, Output& out) {
  // Both fields are written for complete lists as well, so a reader of the document can rely on
  // them being there.
  out.doc()["pages"] = result.pages;
  out.doc()["truncated"] = result.truncated;
  if (result.truncated) {
    out.doc()["truncated_reason"] = result.truncatedWhy;
    out.warning("search: " + result.truncatedWhy);
  }
}

// The times printed are the resolved window, so the user sees which span was really searched. An
// empty result prints the closing line without a table.
void printSearch(const SearchRequest& request, const SearchResult& result, Family family,
                 Output& out) {
  Json entries = Json::array();
  for (std::size_t i = 0; i < result.entries.size(); ++i)
    entries.push_back(recordJson(result.entries[i], i, family));
  out.doc()["from"] = formatLocalTimeWithOffset(request.from);
  out.doc()["to"] = formatLocalTimeWithOffset(request.to);
  out.doc()["entries"] = std::move(entries);
  out.doc()["search_ms"] = result.milliseconds;
  reportTruncation(result, out);
  out.line((result.entries.empty() ? "" : recordTable(result.entries, family).render()) +
           std::to_string(result.entries.size()) + " recording" +
           (result.entries.size() == 1 ? "" : "s") + " on channel " +
           std::to_string(request.channel) + " from " + formatLocalTime(request.from) + " to " +
           formatLocalTime(request.to));
}

// The entry named by --file, else by --index.
std::size_t selectEntry(const SearchResult& result, const std::string& name, int index) {
  // A name wins over the index, and the first match is taken. The comparison uses the stored name,
  // not the printable form shown in the table, so the two can differ for names with unusual
  // characters.
  if (!name.empty()) {
    for (std::size_t i = 0; i < result.entries.size(); ++i)
      if (fixedText(result.entries[i].fileName, kRecordFileNameSize) == name) return i;
    throw nothingArrived("Qorv_QueryRecrodFile", "no recording named '" + name + "' in the window");
  }
  if (result.entries.empty())
    throw nothingArrived("Qorv_QueryRecrodFile", "no recording in the time window");
  // An index outside the list is a usage error, unlike a missing name or an empty window, which
  // count as nothing found.
  if (index < 0 || static_cast<std::size_t>(index) >= result.entries.size())
    throw usageError("--index " + std::to_string(index) + ": the search found " +
                     std::to_string(result.entries.size()) + " recordings");
  return static_cast<std::size_t>(index);
}

void runSearch(const SearchOptions& options, const Cli& cli, Output& out) {
  checkConnection(options.connection);
  const SearchRequest request = searchRequest(options);
  Session session(options.plugin, cli.global().adapterId);
  LoginDeviceInfo info{};
  const Long login = session.login(options.connection, &info);
  checkChannel(info, request.channel);
  // A device may take seconds to answer: what is being waited for.
  out.note("searching channel " + std::to_string(request.channel) + " from " +
           formatLocalTime(request.from) + " to " + formatLocalTime(request.to));
  const SearchResult result = searchRecordings(session, login, request);
  out.doc()["plugin"] = session.path();
  out.doc()["channel"] = request.channel;
  printSearch(request, result, session.family(), out);
}

struct PlaybackOptions {
  SearchOptions search;
  std::string file;
  int index = -1;
  double seconds = 0;  // 0: to the recording's end (with -o -: kStdoutPlaybackSeconds)
  int speedSteps = 0;
  int pauseMilliseconds = 0;
  int seekSeconds = -1;
  std::string output;
  std::string format = "mkv";
  bool force = false;
};

// How long the stream on stdout plays without -s.
constexpr double kStdoutPlaybackSeconds = 10;

// "played 3s of the recording's 3s: the recording ended": how much of it came, and why it
// stopped there.
std::string playedLine(const PlaybackResult& result, const PlaybackRequest& request,
                       double secondsGiven) {
  const MediaStats& m = result.stream.media;
  const std::string of = std::string(request.file ? " of the recording's " : " of the window's ") +
                         formatDuration(std::llround(result.recordingSeconds));
  // The video frames at their rate: a by-time window's recordings with gaps between them
  // count for what they hold.
  const std::string played =
      m.videoFrames > 0 && m.frameRate > 0
          ? "played " + formatDuration(std::llround(double(m.videoFrames) / m.frameRate)) + of
          : "played no video" + of;
  switch (result.end) {
    case PlaybackEnd::recording: return played + ": the recording ended";
    case PlaybackEnd::dataStopped:
      return played + ": the device sent nothing more for " +
             formatNumber(std::chrono::duration<double>(kPlaybackQuiet).count()) + " s";
    case PlaybackEnd::seconds:
      return played + ": stopped at --seconds " + formatNumber(secondsGiven) +
             " (without it the playback lasts to the recording's end)";
    case PlaybackEnd::reader: return played + ": the reader closed the stream";
    case PlaybackEnd::interrupted: return played + ": interrupted";
    case PlaybackEnd::fileFailed: return played + ": the output file could not be written";
  }
  return played;
}

void runPlaybackCommand(const PlaybackOptions& options, const Cli& cli, Output& out) {
  checkConnection(options.search.connection);
  const SearchRequest search = searchRequest(options.search);
  const StdoutStreams* streams = cli.stdoutStreams();
  const bool toStdout = streams && options.output == kStdoutPath;
  if (toStdout && cli.global().json)
    throw usageError("-o - writes the stream to stdout: no --json with it");
  // With the stream on stdout, every line of text goes to stderr.
  const auto say = [&out, toStdout](std::string_view text) {
    if (toStdout)
      out.note(text);
    else
      out.line(text);
  };
  if (!options.output.empty() && !toStdout)
    checkOutputFile(options.output, options.force ? ExistingFile::overwrite : ExistingFile::refuse,
                    "--force to overwrite");
  Session session(options.search.plugin, cli.global().adapterId);
  LoginDeviceInfo info{};
  const Long login = session.login(options.search.connection, &info);
  checkChannel(info, search.channel);
  PlaybackRequest request;
  request.channel = search.channel;
  request.from = search.from;
  request.to = search.to;
  // Without -s a playback to a file (or none) lasts as long as the recording; the stream on
  // stdout keeps its own default.
  request.endWithRecording = !toStdout;
  request.seconds = options.seconds > 0 ? options.seconds : toStdout ? kStdoutPlaybackSeconds : 0;
  request.speedSteps = options.speedSteps;
  request.pauseMilliseconds = options.pauseMilliseconds;
  if (options.seekSeconds >= 0) request.seekSeconds = options.seekSeconds;
  request.output = options.output;
  out.doc()["plugin"] = session.path();
  if (!options.file.empty() || options.index >= 0) {
    // By file: the entry goes back exactly as the search delivered it.
    const SearchResult found = searchRecordings(session, login, search);
    const std::size_t i = selectEntry(found, options.file, std::max(options.index, 0));
    request.file = found.entries[i];
    out.doc()["mode"] = "file";
    out.doc()["entry"] = recordJson(found.entries[i], i, session.family());
    say("playing " + printableText(fixedText(request.file->fileName, kRecordFileNameSize)) + " (" +
        formatLocalTime(request.file->startTime) + " to " + formatLocalTime(request.file->endTime) +
        ")");
  } else {
    out.doc()["mode"] = "time";
    out.doc()["from"] = formatLocalTimeWithOffset(search.from);
    out.doc()["to"] = formatLocalTimeWithOffset(search.to);
    say("playing channel " + std::to_string(search.channel) + " from " +
        formatLocalTime(search.from) + " to " + formatLocalTime(search.to));
  }
  PlaybackResult result;
  if (toStdout) {
    result = streams->playback(session, login, request, options.format, out);
  } else {
    ProgressBar progress(out, "playback");
    result = runPlayback(session, login, request, &progress);
  }
  for (const auto& step : result.steps) say("  " + step);
  for (const auto& line : streamLines(result.stream)) say(line);
  if (request.pauseMilliseconds > 0)
    say(formatBytes(result.bytesWhilePaused) + " arrived while paused");
  const MediaStats& m = result.stream.media;
  if (m.firstFrameTime && m.lastFrameTime)
    say("content from " + formatLocalTime(*m.firstFrameTime) + " to " +
        formatLocalTime(*m.lastFrameTime));
  if (!toStdout) say(playedLine(result, request, options.seconds));
  out.doc()["ended_by"] = playbackEndName(result.end);
  out.doc()["played_seconds"] = m.videoFrames > 0 && m.frameRate > 0
                                    ? Json(double(m.videoFrames) / m.frameRate)
                                    : Json(nullptr);
  out.doc()["recording_seconds"] = result.recordingSeconds;
  out.doc()["handle"] = result.handle;
  out.doc()["steps"] = result.steps;
  out.doc()["stream"] = streamJson(result.stream);
  out.doc()["bytes_while_paused"] = result.bytesWhilePaused;
  auto timeJson = [](const std::optional<std::time_t>& t) {
    return t ? Json(formatLocalTimeWithOffset(*t)) : Json(nullptr);
  };
  out.doc()["content_first"] = timeJson(m.firstFrameTime);
  out.doc()["content_last"] = timeJson(m.lastFrameTime);
  if (request.seekSeconds)
    out.doc()["content_before_seek"] = timeJson(result.contentTimeBeforeSeek);
  if (!request.output.empty() && !toStdout) out.doc()["output"] = request.output;
}

struct DownloadOptions {
  SearchOptions search;
  std::string file;
  // Defaults to the first entry, so a download without --file or --index takes that one. Playback
  // uses -1 instead, because there a missing index selects another mode.
  int index = 0;
  bool all = false;
  std::string output;
  std::string format = "raw";
  double idleSeconds = 30;
  bool force = false;
  bool skipExisting = false;
};

// The file name --all gives a recording: its channel, start and type, as in
// "ch00-20240501-103000-motion.raw"; never ".avi" by accident (the name decides the format
// for Calmoth).
std::string recordingFileName(const RecordFileInfo& entry, Family family,
                              const std::string& format) {
  std::string start = formatLocalTime(entry.startTime);  // 2024-05-01T10:30:00
  std::string stamp;
  for (char c : start)
    if (c != '-' && c != ':') stamp += c == 'T' ? '-' : c;
  std::string type = recordTypeName(family, entry.recordType);
  for (char& c : type)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) c = '_';
  char channel[16];
  std::snprintf(channel, sizeof channel, "ch%02u", static_cast<unsigned>(entry.channel));
  return std::string(channel) + "-" + stamp + "-" + type + "." + format;
}

// Just a warning: the download goes ahead, and detectFileFormat later reports what was really
// written.
void warnIfNoParser(const Session& session, const std::string& target, Output& out) {
  if (session.family() != Family::calmoth || target.find(".avi") == std::string::npos) return;
  if (!fs::exists(programFolder() / "SDK/QORVSDK/StreamReaderModule.dll"))
    out.warning("SDK/QORVSDK/StreamReaderModule.dll is not in the run tree " +
                programFolder().string() + ": Calmoth cannot convert to AVI");
}

void runDownloadCommand(const DownloadOptions& options, const Cli& cli, Output& out) {
  checkConnection(options.search.connection);
  if (options.output.empty()) throw usageError("--output is required");
  if (options.format != "raw" && options.format != "avi")
    throw usageError("--format must be raw or avi");
  if (options.force && options.skipExisting)
    throw usageError("--force and --skip-existing exclude each other");
  const SearchRequest search = searchRequest(options.search);
  const ExistingFile existing = options.force          ? ExistingFile::overwrite
                                : options.skipExisting ? ExistingFile::skip
                                                       : ExistingFile::refuse;
  // The target checked before the device is touched; for --all, the folder now and each
  // name once the search has given it.
  if (options.all)
    checkOutputFolder(options.output);
  else
    checkOutputFile(options.output, existing, "--force to overwrite");
  Session session(options.search.plugin, cli.global().adapterId);
  LoginDeviceInfo info{};
  const Long login = session.login(options.search.connection, &info);
  checkChannel(info, search.channel);
  const SearchResult found = searchRecordings(session, login, search);
  reportTruncation(found, out);
  struct Planned {
    std::size_t index;
    std::string target;
  };
  std::vector<Planned> planned;
  std::vector<std::string> skipped;
  if (options.all) {
    if (found.entries.empty())
      throw nothingArrived("Qorv_QueryRecrodFile", "no recording in the time window");
    std::set<std::string> names;
    for (std::size_t i = 0; i < found.entries.size(); ++i) {
      std::string name = recordingFileName(found.entries[i], session.family(), options.format);
      // Two recordings of one channel, start and type: the second gets a number.
      for (int n = 2; !names.insert(name).second; ++n)
        name = recordingFileName(found.entries[i], session.family(),
                                 std::to_string(n) + "." + options.format);
      const std::string target = (fs::path(options.output) / name).string();
      if (checkOutputFile(target, existing, "--force to overwrite, --skip-existing to keep it"))
        planned.push_back({i, target});
      else
        skipped.push_back(target);
    }
  } else {
    planned.push_back({selectEntry(found, options.file, options.index), options.output});
  }
  out.doc()["plugin"] = session.path();
  out.doc()["skipped"] = skipped;
  for (const std::string& target : skipped) out.note("kept " + target + " (it exists)");
  Json downloads = Json::array();
  std::uint64_t totalBytes = 0;
  for (std::size_t n = 0; n < planned.size(); ++n) {
    const std::size_t i = planned[n].index;
    DownloadRequest request;
    request.file = found.entries[i];
    request.channel = search.channel;
    request.target = planned[n].target;
    request.idleTimeoutMilliseconds = static_cast<int>(std::lround(options.idleSeconds * 1000));
    warnIfNoParser(session, request.target, out);
    DownloadResult result;
    try {
      ProgressBar progress(out, (planned.size() > 1 ? std::to_string(n + 1) + " of " +
                                                          std::to_string(planned.size()) + " "
                                                    : std::string()) +
                                    fs::path(request.target).filename().string());
      result = runDownload(session, login, request, &progress);
    } catch (const Failure& failure) {
      // Whatever the plug-in wrote so far stays; say where.
      std::error_code ec;
      const auto size = fs::file_size(request.target, ec);
      if (ec || size == 0) throw;
      Json detail = failure.detail();
      detail["partial_file"] = request.target;
      detail["partial_bytes"] = size;
      throw Failure(failure.exitCode(),
                    failure.message() + "; partial file left: " + request.target + " (" +
                        formatBytes(size) + ")",
                    std::move(detail));
    }
    totalBytes += result.fileBytes;
    Json entry = downloadJson(result);
    entry["entry"] = recordJson(found.entries[i], i, session.family());
    downloads.push_back(std::move(entry));
    out.line("#" + std::to_string(i) + " " +
             printableText(fixedText(found.entries[i].fileName, kRecordFileNameSize)) + " -> " +
             shownPath(result.target) + ": " + formatBytes(result.fileBytes) + ", " +
             result.format + " file, " + formatFixed(result.milliseconds / 1000, 1) + " s");
  }
  out.doc()["downloads"] = std::move(downloads);
  if (options.all)
    out.line(std::to_string(planned.size()) + " downloads, " + formatBytes(totalBytes) +
             (skipped.empty() ? "" : ", " + std::to_string(skipped.size()) + " kept as they were"));
}

}  // namespace

void registerRecordCommands(Cli& cli) {
  auto search = std::make_shared<SearchOptions>();
  CLI::App* searchCommand =
      cli.add(cli.app(), "search", "list the recordings of a channel in a time window",
              [&cli, search](Output& out) { runSearch(*search, cli, out); });
  addSearchOptions(cli, *searchCommand, *search);

  auto playback = std::make_shared<PlaybackOptions>();
  CLI::App* playbackCommand = cli.add(
      cli.app(), "playback",
      "play back by file (--file/--index, from a search of the window) or by time (the window)",
      [&cli, playback](Output& out) { runPlaybackCommand(*playback, cli, out); });
  addSearchOptions(cli, *playbackCommand, playback->search);
  playbackCommand->add_option("--file", playback->file, "play the recording of this name");
  playbackCommand->add_option("--index", playback->index, "play the search entry of this index")
      ->check(CLI::NonNegativeNumber);
  playbackCommand
      ->add_option("-s,--seconds", playback->seconds,
                   "stop after this many seconds (default: when the recording ends, or the "
                   "window's recordings: the device sends no more; with -o -: 10)")
      ->check(CLI::Range(0.1, 86400.0));
  playbackCommand
      ->add_option("--speed", playback->speedSteps,
                   "speed steps right after the start (> 0 faster, < 0 slower)")
      ->check(CLI::Range(-16, 16));
  playbackCommand
      ->add_option("--pause", playback->pauseMilliseconds,
                   "pause for this many milliseconds after a third of the time (-s, else the "
                   "recording's length)")
      ->check(CLI::Range(0, 3600000));
  playbackCommand
      ->add_option("--seek", playback->seekSeconds,
                   "seek to this offset (s) after two thirds of the time")
      ->check(CLI::NonNegativeNumber);
  addStreamOutputOptions(cli, *playbackCommand, playback->output, playback->format);
  playbackCommand->add_flag("--force", playback->force, "overwrite the output file if it exists");

  auto download = std::make_shared<DownloadOptions>();
  CLI::App* downloadCommand =
      cli.add(cli.app(), "download",
              "download one entry (--index/--file) or all entries (--all) of a search; a path "
              "with .avi asks for AVI",
              [&cli, download](Output& out) { runDownloadCommand(*download, cli, out); });
  addSearchOptions(cli, *downloadCommand, download->search);
  downloadCommand->add_option("--file", download->file, "download the recording of this name");
  downloadCommand->add_option("--index", download->index, "download the search entry of this index")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  downloadCommand->add_flag("--all", download->all, "download every entry of the search");
  downloadCommand
      ->add_option("-o,--output", download->output, "target file (with --all: the folder)")
      ->transform(userPath());
  downloadCommand
      ->add_option("--format", download->format, "with --all: raw or avi (the file extension)")
      ->capture_default_str();
  downloadCommand->add_flag("--force", download->force, "overwrite files that exist");
  downloadCommand->add_flag("--skip-existing", download->skipExisting,
                            "with --all: keep files that exist and download the others");
  cli.onlyWith(*downloadCommand, "--format",
               "--all (one download takes its format from the file name: .avi asks for AVI)",
               [download] { return download->all; });
  cli.onlyWith(*downloadCommand, "--skip-existing", "--all", [download] { return download->all; });
  // --all downloads every entry: naming one does nothing there.
  for (const char* one : {"--index", "--file"})
    cli.onlyWith(*downloadCommand, one, "one download, not --all",
                 [download] { return !download->all; });
  downloadCommand
      ->add_option("--idle-timeout", download->idleSeconds,
                   "give up after this many seconds without progress")
      ->check(CLI::Range(0.1, 86400.0))
      ->capture_default_str();
}

}  // namespace qorv::host::cli
