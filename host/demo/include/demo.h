// The demo tour: for one plug-in and one device, every operation the plug-in can do, in a
// row, each step with its result and a figure. A step that fails is reported and the tour
// goes on; a failed load or login skips what needs it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "output.h"
#include "session.h"

namespace qorv::host::cli {

// What the site the device lives in can do and tell, when the tool runs that site itself.
// The steps use it to cause what only a device can (an alarm) and to check what the
// plug-in's answers alone cannot show (where the camera stands).
class TourSite {
 public:
  virtual ~TourSite() = default;
  // Makes the device raise an alarm now; false when it cannot.
  virtual bool raiseAlarm() = 0;
  // Some channel of the device last went to `preset` and stands where it was stored.
  virtual bool atPreset(int preset) const = 0;
  // Some channel of the device runs `cruise`.
  virtual bool runsCruise(int cruise) const = 0;
};

struct TourTarget {
  std::string plugin;            // brivane, calmoth or a path
  ConnectionOptions connection;  // port 0 and no P2P: no device, only the load step runs
  // A second login through the P2P proxy (address = device ID); without it the step says
  // `p2pWhyNot`.
  std::optional<ConnectionOptions> p2p;
  std::string p2pWhyNot = "no device ID given";
  TourSite* site = nullptr;  // the in-process site, when the device is in it
  std::string skipReason;    // not empty: every step is skipped, saying this
  int channel = 0;
  std::string outputFolder = "demo-out";
  double stepSeconds = 2;  // length of each live capture, playback and talk
  int discoveryMilliseconds = 1000;
  bool probeAvi = true;  // check AVI downloads with ffprobe, when it is installed
  int adapterId = -1;
};

struct TourStep {
  std::string plugin;
  std::string step;
  std::string result;  // "ok", "ok (avi)", "failed", "skipped", "n/a"
  std::string figure;  // bytes, frames, entries or milliseconds, in words
  std::string detail;  // the error line of a failed step, or why it was skipped
  Json json;           // figure as numbers
  bool ok() const { return result.rfind("failed", 0) != 0; }
};

// Every step of a tour, in order: one row each in the summary.
inline constexpr const char* kTourSteps[] = {
    "load",      "discovery", "login",        "login p2p",    "alarm",
    "live main", "live sub",  "key frame",    "ptz preset",   "ptz cruise",
    "search",    "playback",  "download raw", "download avi", "config",
    "io",        "clock",     "talk",         "logout",       "release"};

std::vector<TourStep> runTour(const TourTarget& target, Output& out);

// The summary table, one row per step and plug-in.
Table tourTable(const std::vector<TourStep>& steps);
Json tourJson(const std::vector<TourStep>& steps);

}  // namespace qorv::host::cli
