// login: device information and login errors; alarms: alarms and disconnections as they
// come.
#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>

#include "cli_app.h"
#include "codes.h"
#include "commands.h"
#include "failure.h"
#include "local_time.h"
#include "operations.h"
#include "options.h"

namespace qorv::host::cli {

namespace {

struct LoginOptions {
  std::string plugin;
  ConnectionOptions connection;
};

// Logs in and out once, timing both. The results go into the document before a failed logout is
// raised, so the device information is reported either way.
void runLogin(const LoginOptions& options, const Cli& cli, Output& out) {
  checkConnection(options.connection);
  Session session(options.plugin, cli.global().adapterId);
  LoginDeviceInfo info{};
  const auto start = SteadyClock::now();
  const Long handle = session.login(options.connection, &info);
  const double loginMs = millisecondsSince(start);
  out.line("logged in to " + options.connection.address + ":" +
           std::to_string(options.connection.port) + " as " + options.connection.user +
           ": handle " + std::to_string(handle));
  for (const auto& line : deviceInfoLines(info)) out.line(line);
  const auto logoutStart = SteadyClock::now();
  // Logging out explicitly makes the plug-in's answer available, as it is part of what this
  // command reports.
  const bool loggedOut = session.logout(handle);
  out.line(std::string(loggedOut ? "logged out" : "Qorv_Logout returned 0"));
  out.doc()["plugin"] = session.path();
  out.doc()["handle"] = handle;
  out.doc()["login_ms"] = loginMs;
  out.doc()["device"] = deviceInfoJson(info);
  out.doc()["logout"] = loggedOut;
  out.doc()["logout_ms"] = millisecondsSince(logoutStart);
  if (!loggedOut) throw callFailed("Qorv_Logout", "returned 0");
}

}  // namespace

// ---- alarms ---------------------------------------------------------------------------------

namespace {

Json eventJson(const AlarmEvent& event) {
  Json json{{"time", formatLocalTimeWithOffset(event.when)}, {"login", event.login}};
  if (event.reconnect) {
    json["event"] = "reconnect";
    if (event.lostSince) {
      // Nothing tells what the device raised while the connection was down.
      json["alarms_missed_since"] = formatLocalTimeWithOffset(*event.lostSince);
      json["alarms_missed_until"] = formatLocalTimeWithOffset(event.when);
    }
    return json;
  }
  if (event.disconnect) {
    json["event"] = "disconnect";
    json["address"] = event.address;
    json["port"] = event.port;
    json["found_by"] = event.probed ? "probe" : "plug-in";
    if (event.probed) json["reason"] = event.reason;
    return json;
  }
  json["event"] = "alarm";
  json["code"] = event.code;
  json["name"] = alarmName(event.code);
  if (const AlarmInfo* info = findByCode(kAlarms, event.code)) json["meaning"] = info->meaning;
  json["channel_state"] = event.state;
  Json active = Json::array();
  for (std::size_t i = 0; i < event.state.size(); ++i)
    if (event.state[i]) active.push_back(i);
  json["active_channels"] = std::move(active);
  return json;
}

std::string eventLine(const AlarmEvent& event) {
  std::string line = formatLocalTime(event.when) + "  login " + std::to_string(event.login) + "  ";
  if (event.reconnect)
    return line + "connection restored (logged in again)" +
           (event.lostSince ? "; alarms from " + formatLocalTime(*event.lostSince) + " to " +
                                  formatLocalTime(event.when) + " may have been missed"
                            : "");
  if (event.disconnect)
    return line + "disconnected from " + event.address + ":" + std::to_string(event.port) +
           (event.probed ? " (its port: " + event.reason + ")" : "");
  line += alarmName(event.code) + " (" + std::to_string(event.code) + ")";
  const std::string channels = activeSlots(event.state);
  return line + (channels.empty() ? "  no channel flagged" : "  channels " + channels);
}

// The count applies in both modes. The seconds matter only without follow, and retrySeconds only
// with it.
struct AlarmOptions {
  std::string plugin;
  ConnectionOptions connection;
  double seconds = 10;
  int count = 0;
  bool follow = false;
  double retrySeconds = 2;
};

// A lost login is logged in again every `retry` until it works or Ctrl+C.
constexpr const char* kFollowHelp =
    "with --follow: run until Ctrl+C, one event a line (with --json one object a line); a lost "
    "connection is an event, and so is the login that restores it, which says since when "
    "alarms may have been missed. Calmoth reports a lost connection itself; Brivane never "
    "calls the disconnect callback, so for it (and any plug-in but Calmoth) the tool tries "
    "the device's port every --retry seconds, and a port that does not answer is a lost "
    "connection (not for --p2p logins)";

// The longest a probe of the device's port waits for it.
constexpr int kProbeTimeoutMilliseconds = 1000;

void followAlarms(const AlarmOptions& options, Session& session, AlarmState& state, Long login,
                  Output& out) {
  out.note("logged in (handle " + std::to_string(login) + "), following alarms until Ctrl+C");
  std::size_t seen = 0;
  bool lost = false;
  std::time_t lostSince = 0;
  auto nextTry = SteadyClock::now();
  const auto retry = std::chrono::milliseconds(std::llround(options.retrySeconds * 1000));
  // Only Calmoth tells of a lost connection; for the others the tool watches the port. A
  // P2P device has no address of its own to try.
  const bool probe = session.family() != Family::calmoth && !options.connection.p2p;
  const int probeTimeout =
      static_cast<int>(std::min<long long>(kProbeTimeoutMilliseconds, retry.count()));
  auto nextProbe = SteadyClock::now() + retry;
  const auto report = [&](const AlarmEvent& event) {
    ++seen;
    out.stream(eventJson(event), eventLine(event));
  };
  const auto enough = [&] {
    return options.count > 0 && seen >= static_cast<std::size_t>(options.count);
  };
  while (!interrupted()) {
    waitUntil(
        state.mutex, state.changed, [&] { return !state.queue.empty(); },
        SteadyClock::now() + std::chrono::milliseconds(200));
    std::deque<AlarmEvent> batch;
    {
      std::lock_guard lock(state.mutex);
      batch.swap(state.queue);
    }
    for (const AlarmEvent& event : batch) {
      report(event);
      if (event.disconnect && event.login == login && !lost) {
        lost = true;
        lostSince = event.when;
        nextTry = SteadyClock::now() + retry;
      }
    }
    if (enough()) break;
    if (probe && !lost && SteadyClock::now() >= nextProbe) {
      const Reachability port =
          tryConnect(options.connection.address, options.connection.port, probeTimeout);
      nextProbe = SteadyClock::now() + retry;
      // A probe cut short by Ctrl+C says nothing of the device.
      if (!port.reachable && !interrupted()) {
        AlarmEvent gone;
        gone.when = std::time(nullptr);
        gone.disconnect = true;
        gone.probed = true;
        gone.reason = port.reason;
        gone.login = login;
        gone.address = options.connection.address;
        gone.port = options.connection.port;
        report(gone);
        lost = true;
        lostSince = gone.when;
        nextTry = SteadyClock::now() + retry;
        if (enough()) break;
      }
    }
    if (lost && SteadyClock::now() >= nextTry) {
      session.logout(login);
      try {
        login = session.login(options.connection);
        lost = false;
        AlarmEvent restored;
        restored.when = std::time(nullptr);
        restored.reconnect = true;
        restored.login = login;
        restored.lostSince = lostSince;
        report(restored);
        nextProbe = SteadyClock::now() + retry;
      } catch (const Failure& failure) {
        if (failure.exitCode() == kExitInterrupted) throw;
        out.note("still no connection: " + failure.message());
        nextTry = SteadyClock::now() + retry;
      }
    }
  }
  out.doc()["plugin"] = session.path();
  out.doc()["login"] = login;
  out.doc()["event_count"] = seen;
}

void runAlarms(const AlarmOptions& options, const Cli& cli, Output& out) {
  checkConnection(options.connection);
  Session session(options.plugin, cli.global().adapterId);
  AlarmState& state = session.keep<AlarmState>();
  listenForAlarms(session, state);
  const Long login = session.login(options.connection);
  if (options.follow) return followAlarms(options, session, state, login, out);
  out.note("logged in (handle " + std::to_string(login) + "), listening for " +
           formatNumber(options.seconds) + " s");

  Json events = Json::array();
  std::size_t seen = 0;
  auto drain = [&] {
    std::deque<AlarmEvent> batch;
    {
      std::lock_guard lock(state.mutex);
      batch.swap(state.queue);
    }
    for (const AlarmEvent& event : batch) {
      ++seen;
      out.line(eventLine(event));
      events.push_back(eventJson(event));
    }
  };
  const auto deadline =
      SteadyClock::now() + std::chrono::milliseconds(std::llround(options.seconds * 1000));
  for (;;) {
    const WaitResult waited = waitUntil(
        state.mutex, state.changed, [&] { return !state.queue.empty(); }, deadline);
    drain();
    if (options.count > 0 && seen >= static_cast<std::size_t>(options.count)) break;
    if (waited != WaitResult::ready) break;
  }
  out.doc()["plugin"] = session.path();
  out.doc()["login"] = login;
  out.doc()["seconds"] = options.seconds;
  out.doc()["events"] = std::move(events);
  if (seen == 0 && !interrupted())
    throw nothingArrived("MessageCallback",
                         "no alarm arrived within " + formatNumber(options.seconds) + " s");
}

}  // namespace

void registerDeviceCommands(Cli& cli) {
  auto login = std::make_shared<LoginOptions>();
  CLI::App* loginCommand =
      cli.add(cli.app(), "login", "log in, print the device information, log out",
              [&cli, login](Output& out) { runLogin(*login, cli, out); });
  cli.addDeviceOptions(*loginCommand, login->plugin, login->connection);

  auto alarms = std::make_shared<AlarmOptions>();
  CLI::App* alarmCommand =
      cli.add(cli.app(), "alarms", "print alarms and disconnections as they come",
              [&cli, alarms](Output& out) { runAlarms(*alarms, cli, out); });
  cli.addDeviceOptions(*alarmCommand, alarms->plugin, alarms->connection);
  alarmCommand->add_option("-s,--seconds", alarms->seconds, "how long to listen")
      ->check(CLI::Range(0.0, 86400.0))
      ->capture_default_str();
  alarmCommand->add_option("-n,--count", alarms->count, "stop after this many events (0: no limit)")
      ->check(CLI::NonNegativeNumber);
  alarmCommand->add_flag("-f,--follow", alarms->follow, kFollowHelp);
  alarmCommand
      ->add_option("--retry", alarms->retrySeconds,
                   "with --follow: seconds between logins after a lost connection")
      ->check(CLI::Range(0.1, 3600.0))
      ->capture_default_str();
  cli.onlyWith(*alarmCommand, "--retry", "--follow", [alarms] { return alarms->follow; });
  cli.onlyWith(*alarmCommand, "--seconds",
               "a listening time, not --follow (which runs until Ctrl+C)",
               [alarms] { return !alarms->follow; });
}

}  // namespace qorv::host::cli
