// demo: the tour of each plug-in against the devices given by options, and a summary.
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>

#include "cli_app.h"
#include "codes.h"
#include "commands.h"
#include "demo.h"
#include "failure.h"
#include "operations.h"
#include "options.h"

namespace qorv::host::cli {

namespace {

struct Figure {
  std::string text;
  Json json = Json::object();
  std::string result = "ok";
};

class Tour {
 public:
  Tour(std::string plugin, Output& out) : m_plugin(std::move(plugin)), m_out(out) {}

  // Runs one step; false when it failed.
  bool step(const std::string& name, const std::function<Figure()>& body) {
    if (interrupted()) {
      skip(name, "interrupted");
      return false;
    }
    const auto start = SteadyClock::now();
    TourStep s{m_plugin, name, "ok", "", "", Json::object()};
    try {
      Figure figure = body();
      s.result = figure.result;
      s.figure = figure.text;
      s.json = std::move(figure.json);
    } catch (const Failure& failure) {
      s.result = "failed";
      s.detail = failure.message();
    }
    s.json["step_ms"] = millisecondsSince(start);
    m_out.note(m_plugin + ": " + name + ": " + s.result +
               (s.figure.empty() ? "" : ", " + s.figure) + (s.detail.empty() ? "" : ": " + s.detail));
    const bool ok = s.ok();
    m_steps.push_back(std::move(s));
    return ok;
  }

  void skip(const std::string& name, const std::string& why) {
    m_steps.push_back({m_plugin, name, "skipped", "", why, Json::object()});
  }

  void notApplicable(const std::string& name, const std::string& why) {
    m_steps.push_back({m_plugin, name, "n/a", "", why, Json::object()});
  }

  std::vector<TourStep> take() { return std::move(m_steps); }

 private:
  std::string m_plugin;
  Output& m_out;
  std::vector<TourStep> m_steps;
};

const char* const kDeviceSteps[] = {"login",        "live main", "live sub", "key frame",
                                    "ptz preset",   "search",    "playback", "download raw",
                                    "download avi", "config",    "io",       "clock",
                                    "talk",         "logout"};

Figure msFigure(double ms) {
  return {formatFixed(ms, 1) + " ms", Json{{"ms", ms}}};
}

Figure streamFigure(const StreamSummary& s) {
  return {formatBytes(s.media.bytes) + ", " + std::to_string(s.media.frames) + " frames",
          Json{{"bytes", s.media.bytes}, {"frames", s.media.frames}}};
}

}  // namespace

std::vector<TourStep> runTour(const TourTarget& target, Output& out) {
  const std::string label = target.plugin;
  Tour tour(label, out);
  std::unique_ptr<Session> session;
  tour.step("load", [&] {
    const auto start = SteadyClock::now();
    session = std::make_unique<Session>(target.plugin, target.adapterId);
    Figure f = msFigure(millisecondsSince(start));
    f.text = "28 exports, init in " + f.text;
    return f;
  });
  if (!session) {
    for (const char* name : kDeviceSteps) tour.skip(name, "the plug-in did not load");
    return tour.take();
  }
  const bool device = target.connection.port != 0 || target.connection.p2p;
  Long login = 0;
  if (device) {
    tour.step("login", [&] {
      LoginDeviceInfo info{};
      const auto start = SteadyClock::now();
      login = session->login(target.connection, &info);
      Figure f = msFigure(millisecondsSince(start));
      f.json["handle"] = login;
      f.json["device"] = deviceInfoJson(info);
      f.text = "handle " + std::to_string(login) + ", " + f.text;
      return f;
    });
  }
  if (login == 0) {
    const std::string why = device ? "login failed" : "no device given";
    for (const char* name : kDeviceSteps)
      if (!(device && std::string(name) == "login")) tour.skip(name, why);
  } else {
    const Family family = session->family();
    const int channel = target.channel;
    // Key frame request delay and PTZ movement time.
    const int shortWait = static_cast<int>(std::min(300.0, target.stepSeconds * 500));
    for (const auto& [name, stream] : {std::pair{"live main", kStreamMain}, std::pair{"live sub", kStreamSub1}}) {
      tour.step(name, [&] {
        LiveRequest request;
        request.channel = channel;
        request.streamType = stream;
        request.seconds = target.stepSeconds;
        return streamFigure(captureLive(*session, login, request, nullptr).stream);
      });
    }
    tour.step("key frame", [&] {
      LiveRequest request;
      request.channel = channel;
      request.seconds = std::max(3.0, target.stepSeconds);
      request.keyFrameAfterMilliseconds = shortWait;
      request.stopAtKeyFrame = true;
      const LiveResult live = captureLive(*session, login, request, nullptr);
      if (!live.keyFrameLatencyMilliseconds)
        throw nothingArrived("Qorv_MakeKeyFrame", "no key frame after the request");
      Figure f = msFigure(*live.keyFrameLatencyMilliseconds);
      f.text = "arrived after " + f.text;
      return f;
    });
    tour.step("ptz preset", [&] {
      OpenHandle live = openPtzLiveView(*session, login, channel);
      constexpr int kPreset = 7;
      const auto start = SteadyClock::now();
      std::size_t calls = 0;
      for (const char* name : {"set-preset", "pan-right", "goto-preset", "delete-preset"}) {
        PtzRequest request;
        request.action = findPtzAction(name);
        request.code = request.action->code;
        request.channel = channel;
        request.preset = kPreset;
        request.holdMilliseconds = shortWait;
        calls += runPtz(*session, login, request).calls.size();
      }
      Figure f = msFigure(millisecondsSince(start));
      f.text = std::to_string(calls) + " calls in " + f.text;
      f.json["calls"] = calls;
      return f;
    });
    SearchResult found;
    tour.step("search", [&] {
      SearchRequest request;
      request.channel = channel;
      request.to = std::time(nullptr);
      request.from = request.to - 24 * 3600;
      found = searchRecordings(*session, login, request);
      return Figure{std::to_string(found.entries.size()) + " entries in " +
                        formatFixed(found.milliseconds, 1) + " ms",
                    Json{{"entries", found.entries.size()}, {"ms", found.milliseconds}}};
    });
    tour.step("playback", [&] {
      PlaybackRequest request;
      request.channel = channel;
      if (!found.entries.empty()) {
        request.file = found.entries.front();
      } else {
        request.to = std::time(nullptr);
        request.from = request.to - 3600;
      }
      request.seconds = target.stepSeconds * 1.5;
      request.pauseMilliseconds = static_cast<int>(std::lround(target.stepSeconds * 250));
      request.seekSeconds = 5;
      const PlaybackResult r = runPlayback(*session, login, request, nullptr);
      Figure f = streamFigure(r.stream);
      f.text += request.file ? " (by file" : " (by time";
      f.text += ", " + formatBytes(r.bytesWhilePaused) + " while paused)";
      f.json["bytes_while_paused"] = r.bytesWhilePaused;
      return f;
    });
    for (const char* format : {"raw", "avi"}) {
      const std::string name = std::string("download ") + format;
      if (found.entries.empty()) {
        tour.skip(name, "no recording found");
        continue;
      }
      tour.step(name, [&] {
        DownloadRequest request;
        request.file = found.entries.front();
        request.channel = channel;
        request.target = (std::filesystem::path(target.outputFolder) /
                          (std::string(familyName(family)) + "-download." + format))
                             .string();
        const DownloadResult r = runDownload(*session, login, request, nullptr);
        Figure f{formatBytes(r.fileBytes) + " in " + formatFixed(r.milliseconds / 1000, 1) + " s",
                 Json{{"bytes", r.fileBytes}, {"ms", r.milliseconds}, {"format", r.format},
                      {"target", r.target}},
                 "ok (" + r.format + ")"};
        return f;
      });
    }
    if (family == Family::brivane) {
      tour.notApplicable("config", "Brivane answers configuration with false");
      tour.notApplicable("io", "Brivane answers I/O control with false");
    } else {
      tour.step("config", [&] {
        const auto start = SteadyClock::now();
        auto block = std::make_unique<ConfigSettingsBlock>();
        getConfig(*session, login, kConfigSettings, 0, block.get());
        setConfig(*session, login, kConfigSettings, 0, block.get(), 0);
        Figure f = msFigure(millisecondsSince(start));
        f.text = "get and set 41 in " + f.text;
        return f;
      });
      tour.step("io", [&] {
        const auto start = SteadyClock::now();
        std::vector<std::uint8_t> buffer(4, 0);
        ioControl(*session, login, kIoSelector0, buffer);
        return msFigure(millisecondsSince(start));
      });
    }
    if (family == Family::calmoth) {
      tour.notApplicable("clock", "Calmoth answers clock synchronisation with false");
    } else {
      tour.step("clock", [&] {
        const auto start = SteadyClock::now();
        syncDeviceTime(*session, login);
        return msFigure(millisecondsSince(start));
      });
    }
    tour.step("talk", [&] {
      TalkRequest request;
      request.seconds = target.stepSeconds;
      const TalkResult r = runTalk(*session, login, request, nullptr);
      return Figure{"sent " + formatBytes(r.sentBytes) + ", received " + formatBytes(r.receivedBytes),
                    Json{{"sent_bytes", r.sentBytes}, {"received_bytes", r.receivedBytes}}};
    });
    tour.step("logout", [&] {
      const auto start = SteadyClock::now();
      if (!session->logout(login)) throw callFailed("Qorv_Logout", "returned 0");
      return msFigure(millisecondsSince(start));
    });
  }
  tour.step("release", [&] {
    const auto start = SteadyClock::now();
    session.reset();  // logs out what is left and calls Qorv_UnInitSDK
    return msFigure(millisecondsSince(start));
  });
  return tour.take();
}

Table tourTable(const std::vector<TourStep>& steps) {
  Table table({{"plug-in"}, {"step"}, {"result"}, {"figure"}});
  for (const TourStep& s : steps)
    table.add({s.plugin, s.step, s.result, s.figure.empty() ? s.detail : s.figure});
  return table;
}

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

struct DemoOptions {
  ConnectionOptions brivane{"127.0.0.1", 0, "admin", "80417", false};
  ConnectionOptions calmoth{"127.0.0.1", 0, "admin", "vorlu", false};
  int channel = 0;
  std::string outputFolder = "demo-out";
  double stepSeconds = 2;
};

void runDemo(const DemoOptions& options, const Cli& cli, Output& out) {
  if (options.brivane.port == 0 && options.calmoth.port == 0)
    out.note("no device given (--brivane-port, --calmoth-port): only loading the plug-ins");
  std::vector<TourStep> steps;
  for (const auto& [plugin, connection] :
       {std::pair{"brivane", &options.brivane}, std::pair{"calmoth", &options.calmoth}}) {
    TourTarget target;
    target.plugin = plugin;
    target.connection = *connection;
    target.channel = options.channel;
    target.outputFolder = options.outputFolder;
    target.stepSeconds = options.stepSeconds;
    target.adapterId = cli.global().adapterId;
    auto tour = runTour(target, out);
    steps.insert(steps.end(), tour.begin(), tour.end());
  }
  out.line(tourTable(steps).render());
  out.doc()["steps"] = tourJson(steps);
  const auto failed = std::count_if(steps.begin(), steps.end(), [](const TourStep& s) { return !s.ok(); });
  if (failed > 0)
    throw Failure(kExitCallFailed, "demo: " + std::to_string(failed) + " of " +
                                       std::to_string(steps.size()) + " steps failed");
}

void addDevice(CLI::App& command, const std::string& name, ConnectionOptions& c) {
  const std::string group = "Device of " + name;
  command.add_option("--" + name + "-address", c.address, "address")->capture_default_str()->group(group);
  command.add_option("--" + name + "-port", c.port, "port (none: no tour for " + name + ")")
      ->check(CLI::Range(1, 65535))
      ->group(group);
  command.add_option("--" + name + "-user", c.user, "user")->capture_default_str()->group(group);
  command.add_option("--" + name + "-password", c.password, "password")->group(group);
}

}  // namespace

void registerDemoCommand(Cli& cli) {
  auto options = std::make_shared<DemoOptions>();
  CLI::App* command = cli.add(cli.app(), "demo",
                              "tour both plug-ins against the devices given, then a summary table",
                              [&cli, options](Output& out) { runDemo(*options, cli, out); });
  addDevice(*command, "brivane", options->brivane);
  addDevice(*command, "calmoth", options->calmoth);
  command->add_option("-c,--channel", options->channel, "channel to tour")->capture_default_str();
  command->add_option("--out", options->outputFolder, "folder for the downloads")->capture_default_str();
  command->add_option("--step-seconds", options->stepSeconds,
                      "length of each live capture and talk (playback: 1.5 times)")
      ->check(CLI::Range(0.5, 60.0))
      ->capture_default_str();
}

}  // namespace qorv::host::cli
