// login: device information and login errors; alarms: alarms and disconnections as they
// come.
#include <cmath>
#include <cstring>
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

// The fields of LoginDeviceInfo in words, in record order.
struct InfoField {
  // The member name in the JSON output. The label below is the wording for the text output, so
  // either can change without touching the other.
  const char* key;
  const char* label;
  // A pointer to member, so one loop can read each of these fields from any LoginDeviceInfo
  // without naming it.
  std::int32_t LoginDeviceInfo::*member;
};

// Both the JSON and the text output walk this table, so a row added here shows up in both. The
// device class is handled separately because it also has a name and a meaning.
constexpr InfoField kInfoFields[] = {
    {"channels", "channels", &LoginDeviceInfo::channelCount},
    {"alarm_inputs", "alarm inputs", &LoginDeviceInfo::alarmInCount},
    {"alarm_outputs", "alarm outputs", &LoginDeviceInfo::alarmOutCount},
    {"audio_channels", "audio channels", &LoginDeviceInfo::audioChannelCount},
    {"talk_channels", "talk channels", &LoginDeviceInfo::talkChannelCount},
};

}  // namespace

// A field still holding kNotWritten becomes null, which lets a reader tell "not reported" from a
// real 0. The class_name member exists only when a class was reported.
Json deviceInfoJson(const LoginDeviceInfo& info) {
  Json json = Json::object();
  for (const InfoField& field : kInfoFields) {
    const std::int32_t value = info.*field.member;
    json[field.key] = value == kNotWritten ? Json(nullptr) : Json(value);
  }
  if (info.deviceClass == kNotWritten) {
    json["class"] = nullptr;
  } else {
    json["class"] = info.deviceClass;
    json["class_name"] = deviceClassName(info.deviceClass);
  }
  return json;
}

std::vector<std::string> deviceInfoLines(const LoginDeviceInfo& info) {
  std::vector<std::string> lines;
  std::string cls = "not reported";
  if (info.deviceClass != kNotWritten) {
    // The name comes first. The meaning follows in brackets only for a class found in
    // kDeviceClasses.
    cls = deviceClassName(info.deviceClass);
    if (const DeviceClassInfo* known = findByCode(kDeviceClasses, info.deviceClass))
      cls += " (" + std::string(known->meaning) + ")";
  }
  lines.push_back("  class           " + cls);
  for (const InfoField& field : kInfoFields) {
    const std::int32_t value = info.*field.member;
    std::string label = field.label;
    // Pads the label so the values line up: "channels" has 8 characters and gets 8 spaces. A label
    // longer than 16 would be cut here.
    label.resize(16, ' ');
    lines.push_back("  " + label + (value == kNotWritten ? "not reported" : std::to_string(value)));
  }
  return lines;
}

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

void AlarmState::push(AlarmEvent event) {
  {
    // The inner scope releases the mutex before the notification, so a woken thread does not at
    // once block on it.
    std::lock_guard lock(mutex);
    queue.push_back(std::move(event));
  }
  changed.notify_all();
}

// Runs on the plug-in's thread, so it only copies the event into the queue. Formatting and
// printing are left to the command's own loop. The user value carries the AlarmState registered in
// listenForAlarms.
void QORV_CALLBACK AlarmState::onMessage(Long login, int code, const std::uint8_t* state,
                                         int count, UserValue user) {
  auto* self = fromUserValue<AlarmState>(user);
  if (!self) return;
  try {
    AlarmEvent event;
    // Stamped on arrival, because the event may wait in the queue while earlier ones are printed.
    event.when = std::time(nullptr);
    event.login = login;
    event.code = code;
    // The bytes are the plug-in's, valid during the call only.
    if (state && count > 0) event.state.assign(state, state + std::min(count, kAlarmStateBytes));
    self->push(std::move(event));
  } catch (...) {
    // Nothing may unwind into the plug-in's thread.
  }
}

// Feeds the same queue as onMessage, so alarms and disconnections come out in the order they were
// pushed.
void QORV_CALLBACK AlarmState::onDisconnect(Long login, const char* address, int port,
                                            UserValue user) {
  auto* self = fromUserValue<AlarmState>(user);
  if (!self) return;
  try {
    AlarmEvent event;
    event.when = std::time(nullptr);
    event.disconnect = true;
    event.login = login;
    // Reads at most 256 bytes, even if no terminator is found. A null address leaves the text
    // empty.
    if (address) event.address = printableText(std::string(address, strnlen(address, 256)));
    event.port = port;
    self->push(std::move(event));
  } catch (...) {
  }
}

// Registers both callbacks with the same state as user value. The state must outlive every call
// the plug-in may make. The casts are needed because one setter takes two different function
// types.
void listenForAlarms(Session& session, AlarmState& state) {
  session.setMessageCallback(kNotifyMessage, reinterpret_cast<void*>(&AlarmState::onMessage),
                             userValueOf(state));
  session.setMessageCallback(kNotifyDisconnect,
                             reinterpret_cast<void*>(&AlarmState::onDisconnect),
                             userValueOf(state));
}

// A code missing from kAlarms still gets a usable name: 77 would become "alarm-77".
std::string alarmName(int code) {
  if (const AlarmInfo* info = findByCode(kAlarms, code)) return std::string(info->name);
  return "alarm-" + std::to_string(code);
}

// Lists the indexes, from 0, of the nonzero bytes, adding the value where it is not 1. The bytes
// 0, 1, 0, 0, 2 give "1,4=2", and all zeros give an empty string.
std::string activeSlots(const std::vector<std::uint8_t>& state) {
  std::string slots;
  for (std::size_t i = 0; i < state.size(); ++i) {
    if (!state[i]) continue;
    if (!slots.empty()) slots += ",";
    slots += std::to_string(i);
    if (state[i] != 1) slots += "=" + std::to_string(state[i]);
  }
  return slots;
}

namespace {

// The reconnect and disconnect flags are tested first. An event with neither is an alarm, which is
// why onMessage sets no flag.
Json eventJson(const AlarmEvent& event) {
  Json json{{"time", formatLocalTimeWithOffset(event.when)}, {"login", event.login}};
  if (event.reconnect) {
    json["event"] = "reconnect";
    return json;
  }
  if (event.disconnect) {
    json["event"] = "disconnect";
    json["address"] = event.address;
    json["port"] = event.port;
    return json;
  }
  json["event"] = "alarm";
  json["code"] = event.code;
  json["name"] = alarmName(event.code);
  // Left out for an unknown code, whereas name is present for every alarm.
  if (const AlarmInfo* info = findByCode(kAlarms, event.code)) json["meaning"] = info->meaning;
  json["channel_state"] = event.state;
  // The same nonzero test as in activeSlots, but only the indexes are kept. The values remain
  // readable in channel_state.
  Json active = Json::array();
  for (std::size_t i = 0; i < event.state.size(); ++i)
    if (event.state[i]) active.push_back(i);
  json["active_channels"] = std::move(active);
  return json;
}

std::string eventLine(const AlarmEvent& event) {
  std::string line = formatLocalTime(event.when) + "  login " + std::to_string(event.login) + "  ";
  if (event.reconnect) return line + "connection restored (logged in again)";
  if (event.disconnect)
    return line + "disconnected from " + event.address + ":" + std::to_string(event.port);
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
    "connection is an event, and so is the login that restores it. Only Calmoth reports a "
    "lost connection: Brivane never calls the disconnect callback, so under Brivane no "
    "loss shows";

// Prints events as they arrive and restores a lost login from the same loop. The login is taken by
// value because each successful retry replaces it, so the document ends up with the latest handle.
void followAlarms(const AlarmOptions& options, Session& session, AlarmState& state, Long login,
                  Output& out) {
  out.note("logged in (handle " + std::to_string(login) + "), following alarms until Ctrl+C");
  std::size_t seen = 0;
  bool lost = false;
  auto nextTry = SteadyClock::now();
  // Scaling before rounding keeps fractions of a second: 0.1 becomes 100 ms, not 0.
  const auto retry = std::chrono::milliseconds(std::llround(options.retrySeconds * 1000));
  while (!interrupted()) {
    // The 200 ms limit lets the loop notice Ctrl+C and a due retry even when no event arrives.
    waitUntil(state.mutex, state.changed, [&] { return !state.queue.empty(); },
              SteadyClock::now() + std::chrono::milliseconds(200));
    std::deque<AlarmEvent> batch;
    {
      // Swapping holds the lock only briefly, so the callbacks can keep pushing while the batch is
      // printed.
      std::lock_guard lock(state.mutex);
      batch.swap(state.queue);
    }
    for (const AlarmEvent& event : batch) {
      ++seen;
      out.stream(eventJson(event), eventLine(event));
      // Only the loss of the current handle counts. A repeated disconnect while already lost must
      // not push the next try further back.
      if (event.disconnect && event.login == login && !lost) {
        lost = true;
        nextTry = SteadyClock::now() + retry;
      }
    }
    // Tested after the whole batch, so a batch is never cut: with a count of 3 and 5 events
    // waiting, all 5 are printed.
    if (options.count > 0 && seen >= static_cast<std::size_t>(options.count)) break;
    if (lost && SteadyClock::now() >= nextTry) {
      session.logout(login);
      try {
        // If this throws, login keeps its old value and lost stays true, so the loop tries again
        // later.
        login = session.login(options.connection);
        lost = false;
        // This event is made here and streamed directly, without passing through the queue. It
        // counts towards the limit, which is tested on the next pass.
        AlarmEvent restored;
        restored.when = std::time(nullptr);
        restored.reconnect = true;
        restored.login = login;
        ++seen;
        out.stream(eventJson(restored), eventLine(restored));
      } catch (const Failure& failure) {
        out.note("still no connection: " + failure.message());
        // The pause starts at the failure, so a login that is slow to fail does not use it up.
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
  // The callbacks hold a pointer to this object, so it is handed to the session instead of being a
  // local variable here.
  AlarmState& state = session.keep<AlarmState>();
  // Registered before the login, so events that arrive while it is still in progress are queued
  // too.
  listenForAlarms(session, state);
  const Long login = session.login(options.connection);
  if (options.follow) return followAlarms(options, session, state, login, out);
  out.note("logged in (handle " + std::to_string(login) + "), listening for " +
           formatNumber(options.seconds) + " s");

  Json events = Json::array();
  std::size_t seen = 0;
  // Empties the queue into both outputs: a text line now and a JSON entry for the final document.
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
  // Fixed once before the loop, so arriving events do not extend the listening time.
  const auto deadline =
      SteadyClock::now() + std::chrono::milliseconds(std::llround(options.seconds * 1000));
  for (;;) {
    const WaitResult waited = waitUntil(
        state.mutex, state.changed, [&] { return !state.queue.empty(); }, deadline);
    // Runs before either exit test, so an event that came just as the time ran out is still
    // reported.
    drain();
    if (options.count > 0 && seen >= static_cast<std::size_t>(options.count)) break;
    // A ready wait goes round again. A timeout or an interruption ends the listening.
    if (waited != WaitResult::ready) break;
  }
  out.doc()["plugin"] = session.path();
  out.doc()["login"] = login;
  out.doc()["seconds"] = options.seconds;
  out.doc()["events"] = std::move(events);
  // Raised after the document is filled, so it still holds the empty event list. Stopping with
  // Ctrl+C before any event is not treated as a failure.
  if (seen == 0 && !interrupted())
    throw nothingArrived("MessageCallback", "no alarm arrived within " +
                                                formatNumber(options.seconds) + " s");
}

}  // namespace

// The options are shared pointers because the parser fills them, and the handlers read them, after
// this function has returned. The handlers hold cli by reference, so it must outlive them.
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
  alarmCommand->add_option("--retry", alarms->retrySeconds,
                           "with --follow: seconds between logins after a lost connection")
      ->check(CLI::Range(0.1, 3600.0))
      ->capture_default_str();
}

}  // namespace qorv::host::cli
