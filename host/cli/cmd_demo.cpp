// demo: the tour of each plug-in, against the devices given by options or, with none
// given, against the simulator's default site started in this process; then a summary.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>

#include "cli_app.h"
#include "codes.h"
#include "commands.h"
#include "demo.h"
#include "demo_site.h"
#include "failure.h"
#include "local_time.h"
#include "operations.h"
#include "options.h"

namespace qorv::host::cli {

namespace fs = std::filesystem;

namespace {

// What a step body hands back when it succeeds. A body reports failure by throwing, so a returned
// Figure is never marked "failed" here; it may still replace "ok", as the alarm step does with
// "skipped" and the downloads do with the format written.
struct Figure {
  std::string text;
  Json json = Json::object();
  std::string result = "ok";
};

// Collects the rows of one plug-in in the order they are added. A step adds exactly one row
// whether it runs, fails, is skipped or does not apply, so the summary can list it either way.
class Tour {
 public:
  Tour(std::string plugin, Output& out) : m_plugin(std::move(plugin)), m_out(out) {}

  // Runs one step; false when it failed. After an interrupt only an `always` step runs.
  bool step(const std::string& name, const std::function<Figure()>& body, bool always = false) {
    // An interrupt is looked at only before a body starts; a body that is already running has to
    // end by itself. A step skipped here returns false, just as a failed one does.
    if (interrupted() && !always) {
      skip(name, "interrupted");
      return false;
    }
    const auto start = SteadyClock::now();
    TourStep s{m_plugin, name, "ok", "", "", Json::object()};
    // Exceptions end here and become a row, so one failing step does not stop the tour and the
    // steps after it still run. A Failure keeps its own message; another standard exception is
    // marked as an internal error.
    try {
      Figure figure = body();
      s.result = figure.result;
      s.figure = figure.text;
      s.json = std::move(figure.json);
    } catch (const Failure& failure) {
      s.result = "failed";
      s.detail = failure.message();
    } catch (const std::exception& e) {
      s.result = "failed";
      s.detail = std::string("internal error: ") + e.what();
    }
    // Written after the body's values were moved in, so that it is added to them and not
    // overwritten. A failed step has no values of its own and carries just this time.
    s.json["step_ms"] = millisecondsSince(start);
    m_out.note(m_plugin + ": " + name + ": " + s.result +
               (s.figure.empty() ? "" : ", " + s.figure) + (s.detail.empty() ? "" : ": " + s.detail));
    // Read before the row is moved into the list, as s must not be used for its result afterwards.
    const bool ok = s.ok();
    m_steps.push_back(std::move(s));
    return ok;
  }

  void skip(const std::string& name, const std::string& why) {
    m_steps.push_back({m_plugin, name, "skipped", "", why, Json::object()});
  }

  // Skips every step from `first` to `last` (both included, in kTourSteps order); after
  // an interrupt, that is the reason.
  void skipSteps(std::string_view first, std::string_view last, const std::string& why) {
    // Turns true at `first` and stays true, so the rows before it are left alone. The loop breaks
    // after adding the row for `last`, which is why that one is included; a `first` that is not in
    // kTourSteps adds no rows.
    bool in = false;
    for (const char* name : kTourSteps) {
      in = in || name == first;
      if (in) skip(name, interrupted() ? "interrupted" : why);
      if (name == last) break;
    }
  }

  void notApplicable(const std::string& name, const std::string& why) {
    m_steps.push_back({m_plugin, name, "n/a", "", why, Json::object()});
  }

  // Moves the rows out, so call it once, when the tour of the plug-in is over.
  std::vector<TourStep> take() { return std::move(m_steps); }

 private:
  std::string m_plugin;
  Output& m_out;
  std::vector<TourStep> m_steps;
};

// How long an alarm raised through the site may take to arrive.
constexpr auto kAlarmWait = std::chrono::seconds(3);
// A download without progress for this long has failed: the demo stays short.
constexpr int kDownloadIdleMilliseconds = 10000;
// Kept apart from the cruise presets: the preset step and the cruise step each set and delete
// their own numbers, so neither disturbs the other.
constexpr int kPreset = 7;
// Counted from 1, as the commands take it; the list read back is indexed from 0, hence the kCruise
// - 1 in the cruise step.
constexpr int kCruise = 1;
// The position in this array is also the point number in the cruise: preset 8 is point 0 and
// preset 9 is point 1.
constexpr int kCruisePresets[] = {8, 9};

// Libraries a plug-in loads from its own folder at Qorv_InitSDK, and fails without.
struct PluginLibraryNeed {
  std::string_view plugin;
  std::string_view library;
  std::string_view what;
};

// A plug-in that needs a library beside it gets a row here; explainLoadFailure needs no change for
// it.
constexpr PluginLibraryNeed kPluginLibraryNeeds[] = {
    {"calmoth", "libcmnetsdk.so", "the cmnetsdk stand-in"},
};

// The load failure, with the missing library named when that is the cause.
Failure explainLoadFailure(const Failure& failure, const std::string& plugin) {
  // The library is looked for next to the resolved plug-in file, not in the current directory.
  // Only the message grows; the exit code and the detail stay those of the first failure, and
  // without a matching row and an absent library that failure is returned as it is.
  const fs::path folder = fs::path(resolvePluginPath(plugin)).parent_path();
  for (const PluginLibraryNeed& need : kPluginLibraryNeeds)
    if (need.plugin == plugin && !fs::exists(folder / need.library))
      return Failure(failure.exitCode(),
                     failure.message() + " (" + std::string(need.library) + ", " +
                         std::string(need.what) + ", is not in " + folder.string() + ")",
                     failure.detail());
  return failure;
}

// The text holds the rounded time for reading, the JSON the unrounded one. Callers put their own
// words around the text and add further values to the JSON.
Figure msFigure(double ms) {
  return {formatFixed(ms, 1) + " ms", Json{{"ms", ms}}};
}

Figure streamFigure(const StreamSummary& s) {
  return {formatBytes(s.media.bytes) + ", " + std::to_string(s.media.frames) + " frames",
          Json{{"bytes", s.media.bytes}, {"frames", s.media.frames}}};
}

// Gives "8, 9" for {8, 9}, and "none" for an empty list so that a message built around it still
// reads as a sentence.
std::string joined(const std::vector<int>& values) {
  std::string text;
  for (int v : values) text += (text.empty() ? "" : ", ") + std::to_string(v);
  return text.empty() ? "none" : text;
}

// The entry that takes least time to play and download: the shortest recording.
std::size_t shortestEntry(const std::vector<RecordFileInfo>& entries) {
  // Index 0 is also the answer for an empty list, so the caller must rule that out before using
  // the result; the search step throws first.
  std::size_t best = 0;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const auto length = [&](std::size_t k) {
      return static_cast<long long>(entries[k].endTime) - entries[k].startTime;
    };
    // Strictly shorter, so the earliest of equals wins: lengths of 600, 120 and 120 seconds give
    // index 1.
    if (length(i) < length(best)) best = i;
  }
  return best;
}

// The steps that need a logged-in device, from the discovery to the logout.
void tourDevice(const TourTarget& target, Session& session, Tour& tour, Output& out) {
  const Family family = session.family();
  const int channel = target.channel;
  // Key frame request delay and PTZ movement time.
  const int shortWait = static_cast<int>(std::min(300.0, target.stepSeconds * 500));
  // Before the login, so that nothing the device sends right after it is lost.
  AlarmState& alarms = session.keep<AlarmState>();
  listenForAlarms(session, alarms);

  tour.step("discovery", [&] {
    ProgressBar quiet(out.err(), "discovery", false, false);
    const DiscoveryResult r = discoverDevices(session, target.discoveryMilliseconds, quiet);
    const std::string waited = std::to_string(target.discoveryMilliseconds) + " ms";
    if (r.devices.empty()) throw nothingArrived("Qorv_SearchDevice", "no device answered within " + waited);
    // The toured device is recognised by its port alone; the address is not compared.
    const bool found = std::any_of(r.devices.begin(), r.devices.end(), [&](const DiscoveredDevice& d) {
      return d.port == target.connection.port;
    });
    // The site's device is running in this process, so its silence is a failure even if others
    // answered. For a device given by options the search may simply not reach it, and the step
    // passes with "found" set to false.
    if (target.site && !found)
      throw nothingArrived("Qorv_SearchDevice", "the toured device (port " +
                                                    std::to_string(target.connection.port) +
                                                    ") did not answer; " +
                                                    std::to_string(r.devices.size()) + " others did");
    Json devices = Json::array();
    for (const DiscoveredDevice& d : r.devices) devices.push_back(discoveredJson(d));
    return Figure{std::to_string(r.devices.size()) + (r.devices.size() == 1 ? " device" : " devices") +
                      " in " + waited + (found ? ", the toured one among them" : ""),
                  Json{{"devices", std::move(devices)}, {"ms", r.milliseconds}, {"found", found}}};
  });

  // Shared by the steps below, which capture it by reference. It stays 0 when the login throws or
  // when an interrupt keeps the step from running.
  Long login = 0;
  tour.step("login", [&] {
    LoginDeviceInfo info{};
    const auto start = SteadyClock::now();
    login = session.login(target.connection, &info);
    Figure f = msFigure(millisecondsSince(start));
    f.json["handle"] = login;
    f.json["device"] = deviceInfoJson(info);
    f.text = "handle " + std::to_string(login) + ", " + f.text;
    return f;
  });
  // Nothing up to the logout can work without a handle, so those steps get their rows here.
  // Returning is enough, since runTour still runs the release.
  if (login == 0) {
    tour.skipSteps("login p2p", "logout", "login failed");
    return;
  }

  // The family is tested first, so for Brivane the reason is the plug-in itself, whatever the
  // target says about P2P.
  if (family == Family::brivane) {
    tour.notApplicable("login p2p", "Brivane ignores the P2P flag: an ordinary login");
  } else if (!target.p2p) {
    tour.skip("login p2p", target.p2pWhyNot);
  } else {
    tour.step("login p2p", [&] {
      const auto start = SteadyClock::now();
      // A second login beside the first one. It has its own handle and is logged out within this
      // step, so the later steps go on using `login`.
      const Long handle = session.login(*target.p2p);
      // Taken before the logout, so that the figure is the time of the login alone.
      const double loginMs = millisecondsSince(start);
      if (!session.logout(handle)) throw callFailed("Qorv_Logout", "returned 0 for the P2P login");
      Figure f = msFigure(loginMs);
      f.text = "device ID " + target.p2p->address + ", handle " + std::to_string(handle) + ", " + f.text;
      f.json["handle"] = handle;
      return f;
    });
  }

  tour.step("alarm", [&] {
    if (target.site) {
      {
        // Alarms that came in since the login are dropped, or one of them would be taken for the
        // alarm raised below and give a wrong delay. The lock ends with this block, so it is not
        // held while the alarm is raised and delivered. Without a site the queue is kept, and an
        // alarm that arrived earlier counts.
        std::lock_guard lock(alarms.mutex);
        alarms.queue.clear();
      }
      if (!target.site->raiseAlarm()) throw Failure(kExitCallFailed, "the site cannot raise an alarm");
    }
    const auto start = SteadyClock::now();
    // With the site the wait is the fixed 3 s, as an alarm is known to be on its way. Otherwise it
    // is one step: 2 s become 2000 ms.
    const auto wait = target.site ? std::chrono::milliseconds(kAlarmWait)
                                  : std::chrono::milliseconds(std::llround(target.stepSeconds * 1000));
    // Disconnects go through the same queue and must not pass for an alarm, neither in the wait
    // nor in the search after it.
    auto isAlarm = [](const AlarmEvent& e) { return !e.disconnect; };
    waitUntil(alarms.mutex, alarms.changed,
              [&] { return std::any_of(alarms.queue.begin(), alarms.queue.end(), isAlarm); },
              start + wait);
    std::optional<AlarmEvent> event;
    {
      // The queue is searched again under the lock, and the event is copied out so that the rest
      // of the step can read it without holding the lock. A wait that timed out shows here as an
      // empty `event`.
      std::lock_guard lock(alarms.mutex);
      const auto it = std::find_if(alarms.queue.begin(), alarms.queue.end(), isAlarm);
      if (it != alarms.queue.end()) event = *it;
    }
    const std::string within = formatNumber(std::chrono::duration<double>(wait).count()) + " s";
    // Silence means different things: after the site raised an alarm it is a failure, while a real
    // device may just have had nothing to report, so the row becomes "skipped".
    if (!event) {
      if (target.site) throw nothingArrived("MessageCallback", "no alarm within " + within + " of raising one");
      return Figure{"none arrived within " + within + " (only the in-process site raises one)",
                    Json::object(), "skipped"};
    }
    const std::string slots = activeSlots(event->state);
    Figure f = msFigure(millisecondsSince(start));
    // The delay is shown only with the site, since an unasked alarm has no moment of raising to
    // measure from.
    f.text = alarmName(event->code) + (slots.empty() ? "" : " on slot " + slots) +
             (target.site ? ", " + f.text + " after raising it" : ", unasked");
    f.json["code"] = event->code;
    f.json["name"] = alarmName(event->code);
    return f;
  });

  for (const auto& [name, stream] : {std::pair{"live main", kStreamMain}, std::pair{"live sub", kStreamSub1}}) {
    tour.step(name, [&] {
      LiveRequest request;
      request.channel = channel;
      request.streamType = stream;
      request.seconds = target.stepSeconds;
      return streamFigure(captureLive(session, login, request, nullptr).stream);
    });
  }
  tour.step("key frame", [&] {
    LiveRequest request;
    request.channel = channel;
    // Short steps are stretched to 3 s to give the key frame time to arrive: 0.5 becomes 3, while
    // 10 stays 10. The capture can end sooner because it stops at the key frame.
    request.seconds = std::max(3.0, target.stepSeconds);
    request.keyFrameAfterMilliseconds = shortWait;
    request.stopAtKeyFrame = true;
    const LiveResult live = captureLive(session, login, request, nullptr);
    // An empty latency means that no key frame followed the request; it must be ruled out before
    // the value is read below.
    if (!live.keyFrameLatencyMilliseconds)
      throw nothingArrived("Qorv_MakeKeyFrame", "no key frame after the request");
    Figure f = msFigure(*live.keyFrameLatencyMilliseconds);
    f.text = "arrived after " + f.text;
    return f;
  });

  // One PTZ command by its name; the calls it took.
  auto ptz = [&](const char* action, int preset, int point = 0) {
    PtzRequest request;
    // The result is dereferenced on the next line without a test, so `action` must be a name that
    // findPtzAction knows.
    request.action = findPtzAction(action);
    request.code = request.action->code;
    request.channel = channel;
    request.preset = preset;
    request.cruise = kCruise;
    request.point = point;
    request.dwell = 2;
    request.holdMilliseconds = shortWait;
    return runPtz(session, login, request).calls.size();
  };
  tour.step("ptz preset", [&] {
    // Not used by name, but held until the step ends so that the live view is there while the
    // commands are sent.
    OpenHandle live = openPtzLiveView(session, login, channel);
    const auto start = SteadyClock::now();
    std::size_t calls = ptz("set-preset", kPreset) + ptz("pan-right", kPreset) + ptz("goto-preset", kPreset);
    // The site is asked while the preset still exists, and the answer is kept until after the
    // deletion, so a failed check does not leave the preset behind. Without a site there is nobody
    // to ask and the movement counts as done.
    const bool back = !target.site || target.site->atPreset(kPreset);
    calls += ptz("delete-preset", kPreset);
    if (!back)
      throw callFailed("Qorv_SendPtzCtrl", "goto-preset " + std::to_string(kPreset) +
                                               " did not bring the camera back (the site says)");
    Figure f = msFigure(millisecondsSince(start));
    f.text = "set, moved away, back at preset " + std::to_string(kPreset) +
             (target.site ? " (the site agrees)" : "") + ", deleted; " + std::to_string(calls) +
             " calls in " + f.text;
    f.json["calls"] = calls;
    return f;
  });
  tour.step("ptz cruise", [&] {
    OpenHandle live = openPtzLiveView(session, login, channel);
    const auto start = SteadyClock::now();
    std::size_t calls = 0;
    // What the cruise list should read back, built from the same presets in point order: {8, 9}.
    std::vector<int> expected;
    for (int i = 0; i < static_cast<int>(std::size(kCruisePresets)); ++i) {
      calls += ptz("set-preset", kCruisePresets[i]) + ptz("add-cruise-point", kCruisePresets[i], i);
      expected.push_back(kCruisePresets[i]);
    }
    calls += ptz("cruise-run", 0);
    // Must be asked between cruise-run and cruise-stop. This answer and the one after the stop are
    // only stored here; throwing now would leave the cruise and its presets on the camera.
    const bool ran = !target.site || target.site->runsCruise(kCruise);
    // Lets the cruise run for a moment, so that the stop acts on one that is under way.
    sleepUntil(SteadyClock::now() + std::chrono::milliseconds(shortWait));
    calls += ptz("cruise-stop", 0);
    const bool stopped = !target.site || !target.site->runsCruise(kCruise);
    const CruiseListResult list = readCruiseList(session, login, channel);
    // Reading the list counts as one call in the figure.
    ++calls;
    // A reference into `list`, which therefore has to stay alive as long as `cruise` is used.
    // Cruise 1 is at index 0.
    const CruiseInfo& cruise = list.cruises[kCruise - 1];
    std::vector<int> readBack;
    for (const CruisePointInfo& p : cruise.points) readBack.push_back(p.preset);
    // Leave the camera as it was found, then judge.
    for (int i = static_cast<int>(std::size(kCruisePresets)) - 1; i >= 0; --i)
      calls += ptz("remove-cruise-point", kCruisePresets[i], i) + ptz("delete-preset", kCruisePresets[i]);
    const std::string name = "cruise " + std::to_string(kCruise);
    // The first check that fails gives the message. The site's answers come before the list,
    // because a cruise that never ran says more than a difference in its points.
    if (!ran) throw callFailed("Qorv_SendPtzCtrl", "cruise-run: the device does not run " + name + " (the site says)");
    if (!stopped) throw callFailed("Qorv_SendPtzCtrl", "cruise-stop: " + name + " still runs (the site says)");
    // A plug-in that does not read cruise lists leaves the routes as they were.
    if (cruise.answered && readBack != expected)
      throw callFailed("Qorv_SendPtzCtrl", "the cruise list reads back presets " + joined(readBack) +
                                               " for " + name + ", not " + joined(expected));
    Figure f = msFigure(millisecondsSince(start));
    // "read back" appears only if the plug-in answered the list, so a row without it tells that
    // the points were not compared.
    f.text = name + " over presets " + joined(expected) + ": " +
             (cruise.answered ? "read back, " : "") + "ran, stopped" +
             (target.site ? " (the site agrees)" : "") + "; " + std::to_string(calls) +
             " calls in " + f.text;
    f.json["read_back"] = cruise.answered;
    f.json["calls"] = calls;
    f.json["presets"] = readBack;
    return f;
  });

  // Both outlive the search step because the playback and the downloads work on its choice. They
  // keep their empty values if the step fails early or is not run.
  SearchResult found;
  std::size_t pick = 0;
  tour.step("search", [&] {
    SearchRequest request;
    request.channel = channel;
    request.to = std::time(nullptr);
    // The window is the 86400 seconds before `to`, which has to be set first. Both ends come from
    // this machine's clock, not the device's.
    request.from = request.to - 24 * 3600;
    found = searchRecordings(session, login, request);
    if (found.entries.empty())
      throw nothingArrived("Qorv_QueryRecrodFile", "no recording on channel " + std::to_string(channel) +
                                                       " in the last 24 hours");
    pick = shortestEntry(found.entries);
    const RecordFileInfo& e = found.entries[pick];
    const std::string name = printableText(fixedText(e.fileName, kRecordFileNameSize));
    return Figure{std::to_string(found.entries.size()) + " entries in " +
                      formatFixed(found.milliseconds, 1) + " ms; shortest " + name + " (" +
                      formatDuration(static_cast<long long>(e.endTime) - e.startTime) + ")",
                  Json{{"entries", found.entries.size()}, {"ms", found.milliseconds},
                       {"picked", recordJson(e, pick, family)}}};
  });
  // Also true when the search failed or was interrupted, since `found` then holds nothing. The
  // range covers the playback and both downloads.
  if (found.entries.empty()) {
    tour.skipSteps("playback", "download avi", "no recording found");
  } else {
    const RecordFileInfo entry = found.entries[pick];
    const long long length = static_cast<long long>(entry.endTime) - entry.startTime;
    tour.step("playback", [&] {
      PlaybackRequest request;
      request.channel = channel;
      request.file = entry;
      // With the default step of 2 s this plays for 3 s and pauses for 500 ms.
      request.seconds = target.stepSeconds * 1.5;
      request.pauseMilliseconds = static_cast<int>(std::lround(target.stepSeconds * 250));
      // Seeks to the middle, but no further than 5 s: a recording of 7 s gives 3, one of 60 s
      // gives 5. The lower bound keeps an entry whose end lies before its start from giving a
      // negative position.
      request.seekSeconds = static_cast<int>(std::clamp<long long>(length / 2, 0, 5));
      const PlaybackResult r = runPlayback(session, login, request, nullptr);
      Figure f = streamFigure(r.stream);
      f.text += ", paused " + std::to_string(request.pauseMilliseconds) + " ms (" +
                formatBytes(r.bytesWhilePaused) + " meanwhile), seek to " +
                std::to_string(*request.seekSeconds) + " s";
      f.json["bytes_while_paused"] = r.bytesWhilePaused;
      f.json["steps"] = r.steps;
      return f;
    });
    for (const char* format : {"raw", "avi"}) {
      tour.step(std::string("download ") + format, [&] {
        DownloadRequest request;
        request.file = entry;
        request.channel = channel;
        request.idleTimeoutMilliseconds = kDownloadIdleMilliseconds;
        // The family is part of the name, so the tours of both plug-ins can write to one folder
        // without replacing each other's files.
        request.target = (fs::path(target.outputFolder) /
                          (std::string(familyName(family)) + "-download." + format))
                             .string();
        // The format asked for shows only in the file name; r.format is the one that was written.
        // The two can differ, which is why the row's result names the latter.
        const DownloadResult r = runDownload(session, login, request, nullptr);
        Figure f{formatBytes(r.fileBytes) + " in " + formatFixed(r.milliseconds / 1000, 1) + " s",
                 Json{{"bytes", r.fileBytes}, {"ms", r.milliseconds}, {"format", r.format},
                      {"target", r.target}, {"total", r.total}, {"position", r.position}},
                 "ok (" + r.format + ")"};
        if (r.format == "avi" && target.probeAvi) {
          // An installed ffprobe that cannot read the file fails the step. A missing ffprobe is no
          // fault of the plug-in: the text says so and the JSON holds null in place of a report.
          const FfprobeReport probe = probeWithFfprobe(r.target);
          if (probe.available && !probe.ok)
            throw Failure(kExitCallFailed, "ffprobe does not read " + r.target + ": " + probe.error);
          f.text += probe.available ? "; ffprobe: " + probe.summary : "; ffprobe not installed, not checked";
          f.json["ffprobe"] = probe.available ? probe.json : Json(nullptr);
        } else if (std::string_view(format) == "avi") {
          f.text += "; the plug-in writes the raw stream";
        }
        return f;
      });
    }
  }

  // Calls known to be refused are not made. Their n/a rows keep the step there for the reader,
  // with the reason, instead of counting a failure.
  if (family == Family::brivane) {
    tour.notApplicable("config", "Brivane answers configuration with false");
    tour.notApplicable("io", "Brivane answers I/O control with false");
  } else {
    tour.step("config", [&] {
      const auto start = SteadyClock::now();
      auto block = std::make_unique<ConfigSettingsBlock>();
      getConfig(session, login, kConfigSettings, 0, block.get());
      // Writes back the block just read, so the device keeps its settings. If the read throws,
      // this line is not reached and the zeroed or partly filled block is not sent.
      setConfig(session, login, kConfigSettings, 0, block.get(), 0);
      Figure f = msFigure(millisecondsSince(start));
      f.text = "settings (41) read and written back in " + f.text;
      return f;
    });
    tour.step("io", [&] {
      const auto start = SteadyClock::now();
      std::vector<std::uint8_t> buffer(4, 0);
      ioControl(session, login, kIoSelector0, buffer);
      Figure f = msFigure(millisecondsSince(start));
      f.text = "alarm output: " + hexBytes(buffer.data(), buffer.size()) + ", " + f.text;
      return f;
    });
  }
  if (family == Family::calmoth) {
    tour.notApplicable("clock", "Calmoth answers clock synchronisation with false");
  } else {
    tour.step("clock", [&] {
      const auto start = SteadyClock::now();
      syncDeviceTime(session, login);
      Figure f = msFigure(millisecondsSince(start));
      f.text = "set to " + formatLocalTime(std::time(nullptr)) + " in " + f.text;
      return f;
    });
  }
  tour.step("talk", [&] {
    TalkRequest request;
    request.seconds = target.stepSeconds;
    const TalkResult r = runTalk(session, login, request, nullptr);
    return Figure{"sent " + formatBytes(r.sentBytes) + ", received " + formatBytes(r.receivedBytes),
                  Json{{"sent_bytes", r.sentBytes}, {"received_bytes", r.receivedBytes}}};
  });
  // If this step fails or is skipped after an interrupt, the release step still logs the handle
  // out.
  tour.step("logout", [&] {
    const auto start = SteadyClock::now();
    if (!session.logout(login)) throw callFailed("Qorv_Logout", "returned 0");
    return msFigure(millisecondsSince(start));
  });
}

}  // namespace

// Load comes first and release last, with the device's steps between them. A tour that ends early
// still adds rows for the steps it did not reach, so the table shows where it stopped and why.
std::vector<TourStep> runTour(const TourTarget& target, Output& out) {
  Tour tour(target.plugin, out);
  if (!target.skipReason.empty()) {
    for (const char* name : kTourSteps) tour.skip(name, target.skipReason);
    return tour.take();
  }
  // Declared outside the step because the later steps use it. It stays null if the constructor
  // throws or the step is not run, and that is the test made below.
  std::unique_ptr<Session> session;
  tour.step("load", [&] {
    const auto start = SteadyClock::now();
    try {
      session = std::make_unique<Session>(target.plugin, target.adapterId);
    } catch (const Failure& failure) {
      // Thrown out of the handler and caught by Tour::step, which puts the extended message in the
      // row.
      throw explainLoadFailure(failure, target.plugin);
    }
    Figure f = msFigure(millisecondsSince(start));
    f.text = "28 exports, init in " + f.text;
    return f;
  });
  if (!session) {
    tour.skipSteps("discovery", "release", "the plug-in did not load");
    return tour.take();
  }
  // Port 0 without P2P stands for "no device". The plug-in is still loaded and released, so those
  // two steps are tried even then.
  if (target.connection.port != 0 || target.connection.p2p)
    tourDevice(target, *session, tour, out);
  else
    tour.skipSteps("discovery", "logout", "no device given");
  tour.step(
      "release",
      [&] {
        // The session is ended here and not left to the destructor at the end of the function, so
        // that the release is timed and gets its row before the rows are taken.
        const auto start = SteadyClock::now();
        session.reset();  // clears the callbacks, logs out what is left, calls Qorv_UnInitSDK
        return msFigure(millisecondsSince(start));
      },
      /*always=*/true);
  return tour.take();
}

// One column serves both texts: the figure if there is one, otherwise the detail. That is how
// failed and skipped rows show their reason.
Table tourTable(const std::vector<TourStep>& steps) {
  Table table({{"plug-in"}, {"step"}, {"result"}, {"figure"}});
  for (const TourStep& s : steps)
    table.add({s.plugin, s.step, s.result, s.figure.empty() ? s.detail : s.figure});
  return table;
}

// Keeps figure and detail apart, unlike the table. "detail" is present only when there is one, and
// "values" is an empty object for steps that were not run.
Json tourJson(const std::vector<TourStep>& steps) {
  Json json = Json::array();
  for (const TourStep& s : steps) {
    Json step{{"plugin", s.plugin}, {"step", s.step}, {"result", s.result}, {"ok", s.ok()},
              {"figure", s.figure}, {"values", s.json}};
    if (!s.detail.empty()) step["detail"] = s.detail;
    json.push_back(std::move(step));
  }
  return json;
}

namespace {

// Relative on purpose: it is tested against the current directory as it stands and joined to the
// program's folder for the second try.
constexpr const char* kParserLibrary = "SDK/QORVSDK/StreamReaderModule.dll";

// The port 0 in both connections means "not given". The options accept 1 to 65535, so a user
// cannot set that value by hand.
struct DemoOptions {
  ConnectionOptions brivane{"127.0.0.1", 0, "admin", "80417", false};
  ConnectionOptions calmoth{"127.0.0.1", 0, "admin", "vorlu", false};
  std::string calmothDeviceId;
  std::vector<std::string> plugins;  // empty: both
  int channel = 0;
  std::string outputFolder = "demo-out";
  double stepSeconds = 2;
};

// Changes the current directory for as long as it lives.
class ScopedDirectory {
 public:
  // The current directory belongs to the whole process, so every relative path used meanwhile is
  // affected. Errors do not throw; ask changed() whether the move took place.
  explicit ScopedDirectory(const fs::path& to) {
    std::error_code ec;
    m_from = fs::current_path(ec);
    // Without knowing the way back, the directory is left as it is.
    if (ec) return;
    fs::current_path(to, ec);
    m_changed = !ec;
  }
  ~ScopedDirectory() {
    std::error_code ec;
    // The error is dropped because a destructor must not throw.
    if (m_changed) fs::current_path(m_from, ec);
  }
  // A copy would go back to the old directory a second time, possibly while the first object still
  // relies on the new one.
  ScopedDirectory(const ScopedDirectory&) = delete;
  ScopedDirectory& operator=(const ScopedDirectory&) = delete;
  bool changed() const { return m_changed; }

 private:
  fs::path m_from;
  bool m_changed = false;
};

// Calmoth loads its stream parser from SDK/QORVSDK under the current directory, as a
// host on the target runs: started elsewhere, its tour runs from the run tree.
std::optional<fs::path> parserFolderFor(std::string_view plugin) {
  // Nothing is returned for the other plug-in or when the parser is already within reach. The same
  // holds when the program's folder lacks it too, and the tour then runs from the current
  // directory.
  if (plugin != "calmoth" || fs::exists(kParserLibrary)) return std::nullopt;
  const fs::path runTree = programFolder();
  if (!fs::exists(runTree / kParserLibrary)) return std::nullopt;
  return runTree;
}

std::string displayName(std::string name) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

void runDemo(const DemoOptions& options, const Cli& cli, Output& out) {
  // One device option is enough to do without the site. With only a Brivane port given, Calmoth is
  // not moved to the simulator: its device steps are skipped for want of a device.
  const bool devicesGiven =
      options.brivane.port != 0 || options.calmoth.port != 0 || !options.calmothDeviceId.empty();
  std::error_code ec;
  // Made absolute before a tour changes the current directory; otherwise "demo-out" would end up
  // under the run tree for one plug-in and here for the other.
  const fs::path folder = fs::absolute(options.outputFolder, ec);
  if (ec) throw localFileError("find", options.outputFolder, ec.value());

  // Must outlive the loop below, since each target borrows a pointer into it.
  std::unique_ptr<DemoSite> site;
  if (!devicesGiven) {
    site = DemoSite::start();
    for (const std::string& line : site->describe()) out.line(line);
    out.line("");
    out.doc()["site"] = site->json();
  }

  std::vector<TourStep> steps;
  for (const auto& [plugin, connection] :
       {std::pair{"brivane", &options.brivane}, std::pair{"calmoth", &options.calmoth}}) {
    if (!options.plugins.empty() &&
        std::find(options.plugins.begin(), options.plugins.end(), plugin) == options.plugins.end())
      continue;
    TourTarget target;
    target.plugin = plugin;
    target.channel = options.channel;
    target.outputFolder = folder.string();
    target.stepSeconds = options.stepSeconds;
    target.adapterId = cli.global().adapterId;
    if (site) {
      if (const auto device = site->device(plugin)) {
        target.connection = device->connection;
        target.p2p = device->p2p;
        target.p2pWhyNot = device->p2pWhyNot;
        target.site = &site->tourSite(device->name);
      } else {
        target.skipReason = "no " + displayName(plugin) + " device in the site";
      }
    } else {
      target.connection = *connection;
      // Wrapped in a string_view to compare the characters, as `plugin` is a plain pointer here.
      if (std::string_view(plugin) == "calmoth" && !options.calmothDeviceId.empty()) {
        // For a P2P login the device ID takes the place of the address and the port is 0; user and
        // password are those of the ordinary login.
        target.p2p = ConnectionOptions{options.calmothDeviceId, 0, connection->user,
                                       connection->password, true};
      } else {
        target.p2pWhyNot = "no device ID given (--calmoth-device-id)";
      }
    }
    // Lives until the end of this round of the loop, so the old directory is back before the next
    // plug-in is looked at.
    std::optional<ScopedDirectory> runTree;
    if (target.skipReason.empty())
      if (const auto parserFolder = parserFolderFor(plugin)) {
        runTree.emplace(*parserFolder);
        if (runTree->changed())
          out.note(std::string(plugin) + ": touring from " + parserFolder->string() + ", where " +
                   kParserLibrary + " is");
      }
    auto tour = runTour(target, out);
    steps.insert(steps.end(), tour.begin(), tour.end());
  }
  // The table and the JSON go out before the count of failures can throw, so a failed demo still
  // gives its full report.
  out.line(tourTable(steps).render());
  out.line("files in " + folder.string());
  out.doc()["output_folder"] = folder.string();
  out.doc()["steps"] = tourJson(steps);
  // One failed step is enough for the whole command to end with kExitCallFailed, which lets a
  // script use the demo as a check.
  const auto failed = std::count_if(steps.begin(), steps.end(), [](const TourStep& s) { return !s.ok(); });
  if (failed > 0)
    throw Failure(kExitCallFailed, "demo: " + std::to_string(failed) + " of " +
                                       std::to_string(steps.size()) + " steps failed");
}

// The options are bound straight to the fields of `c`, so it has to live until the command line
// has been parsed.
void addDevice(CLI::App& command, const std::string& name, ConnectionOptions& c) {
  const std::string group = "Device of " + name;
  command.add_option("--" + name + "-address", c.address, "address")->capture_default_str()->group(group);
  command.add_option("--" + name + "-port", c.port, "port (none: no tour for " + name + ")")
      ->check(CLI::Range(1, 65535))
      ->group(group);
  command.add_option("--" + name + "-user", c.user, "user")->capture_default_str()->group(group);
  // No default is captured, so unlike address and user the help does not show one.
  command.add_option("--" + name + "-password", c.password, "password")->group(group);
}

}  // namespace

void registerDemoCommand(Cli& cli) {
  // Shared because the options outlive this function: the parser writes to the fields later, and
  // the command's callback holds a copy of the pointer that keeps them alive. `cli` is captured by
  // reference and must outlive the command as well.
  auto options = std::make_shared<DemoOptions>();
  CLI::App* command = cli.add(
      cli.app(), "demo",
      "tour both plug-ins, then a summary table: against the devices given, or with none "
      "given against the simulator's default site started in this process",
      [&cli, options](Output& out) { runDemo(*options, cli, out); });
  addDevice(*command, "brivane", options->brivane);
  addDevice(*command, "calmoth", options->calmoth);
  command->add_option("--calmoth-device-id", options->calmothDeviceId,
                      "device ID for the P2P login")
      ->group("Device of calmoth");
  // Other names are refused while parsing, so runDemo can compare without handling unknown ones.
  // Left out, the list is empty and both plug-ins are toured.
  command->add_option("-p,--plugin", options->plugins, "tour only this plug-in (repeatable)")
      ->check(CLI::IsMember({"brivane", "calmoth"}));
  command->add_option("-c,--channel", options->channel, "channel to tour")->capture_default_str();
  command->add_option("--out", options->outputFolder, "folder for the downloads")->capture_default_str();
  // The range also bounds what is derived from it: the short wait lies between 250 and 300 ms, and
  // the playback between 0.75 and 90 s.
  command->add_option("--step-seconds", options->stepSeconds,
                      "length of each live capture and talk (playback: 1.5 times)")
      ->check(CLI::Range(0.5, 60.0))
      ->capture_default_str();
}

}  // namespace qorv::host::cli
