#include "device_tour.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "codes.h"
#include "failure.h"
#include "local_time.h"
#include "waiting.h"

namespace qorv::host::cli {

namespace fs = std::filesystem;

namespace {

// How long an alarm raised through the site may take to arrive.
constexpr auto kAlarmWait = std::chrono::seconds(3);
// A download without progress for this long has failed: the demo stays short.
constexpr int kDownloadIdleMilliseconds = 10000;
// The PTZ steps store and delete these presets on the toured channel. kPreset is not among
// kCruisePresets, so the two steps don't share a preset.
constexpr int kPreset = 7;
// Counted from 1: the matching entry in a cruise list is at kCruise - 1.
constexpr int kCruise = 1;
constexpr int kCruisePresets[] = {8, 9};
constexpr int kCruisePresetCount = static_cast<int>(std::size(kCruisePresets));

// Shared by the live and playback steps, so both report the same two numbers in the same form.
Figure streamFigure(const StreamSummary& s) {
  return {formatBytes(s.media.bytes) + ", " + std::to_string(s.media.frames) + " frames",
          Json{{"bytes", s.media.bytes}, {"frames", s.media.frames}}};
}

// For messages: {8, 9} becomes "8, 9", and an empty list becomes "none" so that the sentence still
// reads well.
std::string joined(const std::vector<int>& values) {
  std::string text;
  for (int v : values) text += (text.empty() ? "" : ", ") + std::to_string(v);
  return text.empty() ? "none" : text;
}

// The entry that takes least time to play and download: the shortest recording.
std::size_t shortestEntry(const std::vector<RecordFileInfo>& entries) {
  // The list must not be empty, since 0 is returned even then. Among equally short recordings the
  // first wins, because only a strictly shorter one replaces it.
  std::size_t best = 0;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const auto length = [&](std::size_t k) {
      // Widened before subtracting, so the difference is taken in 64 bits and an end before the
      // start comes out negative.
      return static_cast<long long>(entries[k].endTime) - entries[k].startTime;
    };
    if (length(i) < length(best)) best = i;
  }
  return best;
}

}  // namespace

// m_shortWait is half a step in milliseconds, but at most 300: a step of 2 s gives min(300, 1000)
// = 300, a step of 0.4 s gives 200. It serves as the delay before a key frame request, the hold
// time of PTZ moves and the running time of the cruise.
DeviceTour::DeviceTour(const TourTarget& target, Session& session, TourRecorder& tour, Output& out)
    : m_target(target),
      m_session(session),
      m_tour(tour),
      m_out(out),
      m_family(session.family()),
      m_channel(target.channel),
      m_shortWait(static_cast<int>(std::min(300.0, target.stepSeconds * 500))),
      m_alarms(session.keep<AlarmState>()) {}

// The order matters: the steps after the login use its handle, playback and downloads use the
// result of the search, and the logout comes last because it ends the handle.
void DeviceTour::run() {
  // Before the login, so that nothing the device sends right after it is lost.
  listenForAlarms(m_session, m_alarms);
  discovery();
  login();
  // m_login is assigned only when the login call returns, so a login that threw leaves it at zero.
  // The two names are the first and last of the steps that are skipped.
  if (m_login == 0) {
    m_tour.skipSteps("login p2p", "logout", "login failed");
    return;
  }
  loginP2p();
  alarm();
  live("live main", kStreamMain);
  live("live sub", kStreamSub1);
  keyFrame();
  ptzPreset();
  ptzCruise();
  search();
  // Covers both a search that found nothing and one that threw, since m_found is then still empty.
  // m_pick is only meaningful when there are entries.
  if (m_found.entries.empty()) {
    m_tour.skipSteps("playback", "download avi", "no recording found");
  } else {
    const RecordFileInfo entry = m_found.entries[m_pick];
    playback(entry);
    download(entry, "raw");
    download(entry, "avi");
  }
  config();
  io();
  clock();
  talk();
  logout();
}

void DeviceTour::discovery() {
  m_tour.step("discovery", [&] {
    ProgressBar quiet(m_out.err(), "discovery", false, false);
    const DiscoveryResult r = discoverDevices(m_session, m_target.discoveryMilliseconds, quiet);
    const std::string waited = std::to_string(m_target.discoveryMilliseconds) + " ms";
    if (r.devices.empty())
      throw nothingArrived("Qorv_SearchDevice", "no device answered within " + waited);
    const bool found =
        std::any_of(r.devices.begin(), r.devices.end(),
                    [&](const DiscoveredDevice& d) { return d.port == m_target.connection.port; });
    if (m_target.site && !found)
      throw nothingArrived("Qorv_SearchDevice",
                           "the toured device (port " + std::to_string(m_target.connection.port) +
                               ") did not answer; " + std::to_string(r.devices.size()) +
                               " others did");
    Json devices = Json::array();
    for (const DiscoveredDevice& d : r.devices) devices.push_back(discoveredJson(d));
    return Figure{std::to_string(r.devices.size()) +
                      (r.devices.size() == 1 ? " device" : " devices") + " in " + waited +
                      (found ? ", the toured one among them" : ""),
                  Json{{"devices", std::move(devices)}, {"ms", r.milliseconds}, {"found", found}}};
  });
}

// The time covers the login call alone. The handle is stored in m_login as a side effect, and
// run() reads it to decide whether the tour can go on.
void DeviceTour::login() {
  m_tour.step("login", [&] {
    LoginDeviceInfo info{};
    const auto start = SteadyClock::now();
    m_login = m_session.login(m_target.connection, &info);
    Figure f = msFigure(millisecondsSince(start));
    f.json["handle"] = m_login;
    f.json["device"] = deviceInfoJson(info);
    // The right side is built while f.text still holds the milliseconds, so they end up after the
    // handle. Other steps extend their text in the same way.
    f.text = "handle " + std::to_string(m_login) + ", " + f.text;
    return f;
  });
}

void DeviceTour::loginP2p() {
  if (m_family == Family::brivane)
    return m_tour.notApplicable("login p2p", "Brivane ignores the P2P flag: an ordinary login");
  if (!m_target.p2p) return m_tour.skip("login p2p", m_target.p2pWhyNot);
  m_tour.step("login p2p", [&] {
    const auto start = SteadyClock::now();
    const Long handle = m_session.login(*m_target.p2p);
    const double loginMs = millisecondsSince(start);
    if (!m_session.logout(handle)) throw callFailed("Qorv_Logout", "returned 0 for the P2P login");
    Figure f = msFigure(loginMs);
    f.text =
        "device ID " + m_target.p2p->address + ", handle " + std::to_string(handle) + ", " + f.text;
    f.json["handle"] = handle;
    return f;
  });
}

void DeviceTour::alarm() {
  m_tour.step("alarm", [&] {
    TourSite* site = m_target.site;
    if (site) {
      {
        std::lock_guard lock(m_alarms.mutex);
        m_alarms.queue.clear();
      }
      if (!site->raiseAlarm()) throw Failure(kExitCallFailed, "the site cannot raise an alarm");
    }
    const auto start = SteadyClock::now();
    const auto wait = site ? std::chrono::milliseconds(kAlarmWait)
                           : std::chrono::milliseconds(std::llround(m_target.stepSeconds * 1000));
    auto isAlarm = [](const AlarmEvent& e) { return !e.disconnect; };
    waitUntil(
        m_alarms.mutex, m_alarms.changed,
        [&] { return std::any_of(m_alarms.queue.begin(), m_alarms.queue.end(), isAlarm); },
        start + wait);
    std::optional<AlarmEvent> event;
    {
      std::lock_guard lock(m_alarms.mutex);
      const auto it = std::find_if(m_alarms.queue.begin(), m_alarms.queue.end(), isAlarm);
      if (it != m_alarms.queue.end()) event = *it;
    }
    const std::string within = formatNumber(std::chrono::duration<double>(wait).count()) + " s";
    if (!event) {
      if (site)
        throw nothingArrived("MessageCallback", "no alarm within " + within + " of raising one");
      return Figure{"none arrived within " + within + " (only the in-process site raises one)",
                    Json::object(), "skipped"};
    }
    const std::string slots = activeSlots(event->state);
    Figure f = msFigure(millisecondsSince(start));
    f.text = alarmName(event->code) + (slots.empty() ? "" : " on slot " + slots) +
             (site ? ", " + f.text + " after raising it" : ", unasked");
    f.json["code"] = event->code;
    f.json["name"] = alarmName(event->code);
    return f;
  });
}

void DeviceTour::live(const char* name, int streamType) {
  m_tour.step(name, [&] {
    LiveRequest request;
    request.channel = m_channel;
    request.streamType = streamType;
    request.seconds = m_target.stepSeconds;
    return streamFigure(captureLive(m_session, m_login, request, nullptr).stream);
  });
}

void DeviceTour::keyFrame() {
  m_tour.step("key frame", [&] {
    LiveRequest request;
    request.channel = m_channel;
    // An upper limit, since the capture is asked to stop at the key frame. It is at least 3 s, so
    // that even a short step leaves time after the delayed request: a step of 2 s gives 3, a step
    // of 5 s gives 5.
    request.seconds = std::max(3.0, m_target.stepSeconds);
    request.keyFrameAfterMilliseconds = m_shortWait;
    request.stopAtKeyFrame = true;
    const LiveResult live = captureLive(m_session, m_login, request, nullptr);
    // No latency means that no key frame followed the request, which fails the step even if other
    // video arrived.
    if (!live.keyFrameLatencyMilliseconds)
      throw nothingArrived("Qorv_MakeKeyFrame", "no key frame after the request");
    Figure f = msFigure(*live.keyFrameLatencyMilliseconds);
    f.text = "arrived after " + f.text;
    return f;
  });
}

// Runs one PTZ action by name and returns how many calls it took, which the steps add up for their
// figures. The name must be one that findPtzAction knows, because its result is used directly.
// Cruise number and dwell are the same for each action, whether it needs them or not.
std::size_t DeviceTour::ptz(const char* action, int preset, int point) {
  PtzRequest request;
  request.action = findPtzAction(action);
  request.code = request.action->code;
  request.channel = m_channel;
  request.preset = preset;
  request.cruise = kCruise;
  request.point = point;
  request.dwell = 2;
  request.holdMilliseconds = m_shortWait;
  return runPtz(m_session, m_login, request).calls.size();
}

void DeviceTour::ptzPreset() {
  m_tour.step("ptz preset", [&] {
    OpenHandle live = openPtzLiveView(m_session, m_login, m_channel);
    const auto start = SteadyClock::now();
    std::size_t calls =
        ptz("set-preset", kPreset) + ptz("pan-right", kPreset) + ptz("goto-preset", kPreset);
    const bool back = !m_target.site || m_target.site->atPreset(kPreset);
    calls += ptz("delete-preset", kPreset);
    if (!back)
      throw callFailed("Qorv_SendPtzCtrl", "goto-preset " + std::to_string(kPreset) +
                                               " did not bring the camera back (the site says)");
    Figure f = msFigure(millisecondsSince(start));
    f.text = "set, moved away, back at preset " + std::to_string(kPreset) +
             (m_target.site ? " (the site agrees)" : "") + ", deleted; " + std::to_string(calls) +
             " calls in " + f.text;
    f.json["calls"] = calls;
    return f;
  });
}

void DeviceTour::ptzCruise() {
  m_tour.step("ptz cruise", [&] {
    TourSite* site = m_target.site;
    OpenHandle live = openPtzLiveView(m_session, m_login, m_channel);
    const auto start = SteadyClock::now();
    std::size_t calls = 0;
    std::vector<int> expected;
    for (int i = 0; i < kCruisePresetCount; ++i) {
      calls += ptz("set-preset", kCruisePresets[i]) + ptz("add-cruise-point", kCruisePresets[i], i);
      expected.push_back(kCruisePresets[i]);
    }
    calls += ptz("cruise-run", 0);
    const bool ran = !site || site->runsCruise(kCruise);
    sleepUntil(SteadyClock::now() + std::chrono::milliseconds(m_shortWait));
    calls += ptz("cruise-stop", 0);
    const bool stopped = !site || !site->runsCruise(kCruise);
    const CruiseListResult list = readCruiseList(m_session, m_login, m_channel);
    ++calls;
    const CruiseInfo& cruise = list.cruises[kCruise - 1];
    std::vector<int> readBack;
    for (const CruisePointInfo& p : cruise.points) readBack.push_back(p.preset);
    // Leave the camera as it was found, then judge.
    for (int i = kCruisePresetCount - 1; i >= 0; --i)
      calls += ptz("remove-cruise-point", kCruisePresets[i], i) +
               ptz("delete-preset", kCruisePresets[i]);
    const std::string name = "cruise " + std::to_string(kCruise);
    if (!ran)
      throw callFailed("Qorv_SendPtzCtrl",
                       "cruise-run: the device does not run " + name + " (the site says)");
    if (!stopped)
      throw callFailed("Qorv_SendPtzCtrl", "cruise-stop: " + name + " still runs (the site says)");
    // A plug-in that does not read cruise lists leaves the routes as they were.
    if (cruise.answered && readBack != expected)
      throw callFailed("Qorv_SendPtzCtrl", "the cruise list reads back presets " +
                                               joined(readBack) + " for " + name + ", not " +
                                               joined(expected));
    Figure f = msFigure(millisecondsSince(start));
    f.text = name + " over presets " + joined(expected) + ": " +
             (cruise.answered ? "read back, " : "") + "ran, stopped" +
             (site ? " (the site agrees)" : "") + "; " + std::to_string(calls) + " calls in " +
             f.text;
    f.json["read_back"] = cruise.answered;
    f.json["calls"] = calls;
    f.json["presets"] = readBack;
    return f;
  });
}

void DeviceTour::search() {
  m_tour.step("search", [&] {
    SearchRequest request;
    request.channel = m_channel;
    request.to = std::time(nullptr);
    request.from = request.to - 24 * 3600;
    m_found = searchRecordings(m_session, m_login, request);
    if (m_found.entries.empty())
      throw nothingArrived(
          "Qorv_QueryRecrodFile",
          "no recording on channel " + std::to_string(m_channel) + " in the last 24 hours");
    m_pick = shortestEntry(m_found.entries);
    const RecordFileInfo& e = m_found.entries[m_pick];
    const std::string name = printableText(fixedText(e.fileName, kRecordFileNameSize));
    return Figure{std::to_string(m_found.entries.size()) + " entries in " +
                      formatFixed(m_found.milliseconds, 1) + " ms; shortest " + name + " (" +
                      formatDuration(static_cast<long long>(e.endTime) - e.startTime) + ")",
                  Json{{"entries", m_found.entries.size()},
                       {"ms", m_found.milliseconds},
                       {"picked", recordJson(e, m_pick, m_family)}}};
  });
}

void DeviceTour::playback(const RecordFileInfo& entry) {
  m_tour.step("playback", [&] {
    const long long length = static_cast<long long>(entry.endTime) - entry.startTime;
    PlaybackRequest request;
    request.channel = m_channel;
    request.file = entry;
    // Scaled from the step length: with 2 s the playback lasts 3 s and the pause 500 ms.
    request.seconds = m_target.stepSeconds * 1.5;
    request.pauseMilliseconds = static_cast<int>(std::lround(m_target.stepSeconds * 250));
    // Seeks to the middle, but no further than 5 s: a recording of 30 s gives 5, one of 6 s gives
    // 3. A negative length is clamped to 0.
    request.seekSeconds = static_cast<int>(std::clamp<long long>(length / 2, 0, 5));
    const PlaybackResult r = runPlayback(m_session, m_login, request, nullptr);
    Figure f = streamFigure(r.stream);
    // Data that arrives during the pause is reported, not judged, so it doesn't fail the step.
    f.text += ", paused " + std::to_string(request.pauseMilliseconds) + " ms (" +
              formatBytes(r.bytesWhilePaused) + " meanwhile), seek to " +
              std::to_string(*request.seekSeconds) + " s";
    f.json["bytes_while_paused"] = r.bytesWhilePaused;
    f.json["steps"] = r.steps;
    return f;
  });
}

void DeviceTour::download(const RecordFileInfo& entry, const std::string& format) {
  m_tour.step("download " + format, [&] {
    DownloadRequest request;
    request.file = entry;
    request.channel = m_channel;
    request.idleTimeoutMilliseconds = kDownloadIdleMilliseconds;
    request.target = (fs::path(m_target.outputFolder) /
                      (std::string(familyName(m_family)) + "-download." + format))
                         .string();
    const DownloadResult r = runDownload(m_session, m_login, request, nullptr);
    Figure f{formatBytes(r.fileBytes) + " in " + formatFixed(r.milliseconds / 1000, 1) + " s",
             Json{{"bytes", r.fileBytes},
                  {"ms", r.milliseconds},
                  {"format", r.format},
                  {"target", r.target},
                  {"total", r.total},
                  {"position", r.position}},
             "ok (" + r.format + ")"};
    if (r.format == "avi" && m_target.probeAvi) {
      const FfprobeReport probe = probeWithFfprobe(r.target);
      if (probe.available && !probe.ok)
        throw Failure(kExitCallFailed, "ffprobe does not read " + r.target + ": " + probe.error);
      f.text +=
          probe.available ? "; ffprobe: " + probe.summary : "; ffprobe not installed, not checked";
      f.json["ffprobe"] = probe.available ? probe.json : Json(nullptr);
    } else if (format == "avi") {
      f.text += "; the plug-in writes the raw stream";
    }
    return f;
  });
}

void DeviceTour::config() {
  if (m_family == Family::brivane)
    return m_tour.notApplicable("config", "Brivane answers configuration with false");
  m_tour.step("config", [&] {
    const auto start = SteadyClock::now();
    auto block = std::make_unique<ConfigSettingsBlock>();
    getConfig(m_session, m_login, kConfigSettings, 0, block.get());
    // Writes back the very block that was just read, so the write is exercised with the device's
    // own values.
    setConfig(m_session, m_login, kConfigSettings, 0, block.get(), 0);
    Figure f = msFigure(millisecondsSince(start));
    f.text = "settings (41) read and written back in " + f.text;
    return f;
  });
}

void DeviceTour::io() {
  if (m_family == Family::brivane)
    return m_tour.notApplicable("io", "Brivane answers I/O control with false");
  m_tour.step("io", [&] {
    const auto start = SteadyClock::now();
    // Four zero bytes are passed in, and the figure shows in hex what they hold after the call.
    std::vector<std::uint8_t> buffer(4, 0);
    ioControl(m_session, m_login, kIoSelector0, buffer);
    Figure f = msFigure(millisecondsSince(start));
    f.text = "alarm output: " + hexBytes(buffer.data(), buffer.size()) + ", " + f.text;
    return f;
  });
}

// The reverse of config and io: here Calmoth is the family without the function.
void DeviceTour::clock() {
  if (m_family == Family::calmoth)
    return m_tour.notApplicable("clock", "Calmoth answers clock synchronisation with false");
  m_tour.step("clock", [&] {
    const auto start = SteadyClock::now();
    syncDeviceTime(m_session, m_login);
    Figure f = msFigure(millisecondsSince(start));
    // The time shown is the host's clock after the call, not one read back from the device.
    f.text = "set to " + formatLocalTime(std::time(nullptr)) + " in " + f.text;
    return f;
  });
}

// Takes no channel, only the login. Both byte counts are reported as they are, so receiving
// nothing does not fail the step.
void DeviceTour::talk() {
  m_tour.step("talk", [&] {
    TalkRequest request;
    request.seconds = m_target.stepSeconds;
    const TalkResult r = runTalk(m_session, m_login, request, nullptr);
    return Figure{"sent " + formatBytes(r.sentBytes) + ", received " + formatBytes(r.receivedBytes),
                  Json{{"sent_bytes", r.sentBytes}, {"received_bytes", r.receivedBytes}}};
  });
}

// A return of 0 fails the step. m_login keeps its old value afterwards, so no step that uses it
// may follow.
void DeviceTour::logout() {
  m_tour.step("logout", [&] {
    const auto start = SteadyClock::now();
    if (!m_session.logout(m_login)) throw callFailed("Qorv_Logout", "returned 0");
    return msFigure(millisecondsSince(start));
  });
}

}  // namespace qorv::host::cli
