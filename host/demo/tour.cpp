// The tour of one plug-in: load, the steps of a device when one is given, release; and
// the summary of the rows.
#include <filesystem>
#include <memory>

#include "demo.h"
#include "device_tour.h"
#include "failure.h"
#include "tour_recorder.h"
#include "waiting.h"

namespace qorv::host::cli {

namespace fs = std::filesystem;

namespace {

// Libraries a plug-in loads from its own folder at Qorv_InitSDK, and fails without.
struct PluginLibraryNeed {
  std::string_view plugin;
  std::string_view library;
  std::string_view what;
};

constexpr PluginLibraryNeed kPluginLibraryNeeds[] = {
    {"calmoth", "libcmnetsdk.so", "the cmnetsdk stand-in"},
};

// The load failure, with the missing library named when that is the cause.
Failure explainLoadFailure(const Failure& failure, const std::string& plugin) {
  const fs::path folder = fs::path(resolvePluginPath(plugin)).parent_path();
  for (const PluginLibraryNeed& need : kPluginLibraryNeeds)
    if (need.plugin == plugin && !fs::exists(folder / need.library))
      return Failure(failure.exitCode(),
                     failure.message() + " (" + std::string(need.library) + ", " +
                         std::string(need.what) + ", is not in " + folder.string() + ")",
                     failure.detail());
  return failure;
}

}  // namespace

std::vector<TourStep> runTour(const TourTarget& target, Output& out) {
  TourRecorder tour(target.plugin, out);
  if (!target.skipReason.empty()) {
    for (const char* name : kTourSteps) tour.skip(name, target.skipReason);
    return tour.take();
  }
  std::unique_ptr<Session> session;
  tour.step("load", [&] {
    const auto start = SteadyClock::now();
    try {
      session = std::make_unique<Session>(target.plugin, target.adapterId);
    } catch (const Failure& failure) {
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
  if (target.connection.port != 0 || target.connection.p2p)
    DeviceTour(target, *session, tour, out).run();
  else
    tour.skipSteps("discovery", "logout", "no device given");
  tour.step(
      "release",
      [&] {
        const auto start = SteadyClock::now();
        session.reset();  // clears the callbacks, logs out what is left, calls Qorv_UnInitSDK
        return msFigure(millisecondsSince(start));
      },
      /*always=*/true);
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
    Json step{{"plugin", s.plugin}, {"step", s.step},     {"result", s.result},
              {"ok", s.ok()},       {"figure", s.figure}, {"values", s.json}};
    if (!s.detail.empty()) step["detail"] = s.detail;
    json.push_back(std::move(step));
  }
  return json;
}

}  // namespace qorv::host::cli
