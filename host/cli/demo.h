// The demo tour: for one plug-in and one device, every operation the plug-in can do, in a
// row, each step with its result and a figure. A step that fails is reported and the tour
// goes on; a failed load or login skips what needs it.
#pragma once

#include <string>
#include <vector>

#include "output.h"
#include "session.h"

namespace qorv::host::cli {

struct TourTarget {
  std::string plugin;             // brivane, calmoth or a path
  ConnectionOptions connection;   // port 0: no device, only the load step runs
  int channel = 0;
  std::string outputFolder = "demo-out";
  double stepSeconds = 2;  // length of each live capture, playback and talk
  int adapterId = -1;
};

struct TourStep {
  std::string plugin;
  std::string step;
  std::string result;   // "ok", "ok (avi)", "failed", "skipped", "n/a"
  std::string figure;   // bytes, frames, entries or milliseconds, in words
  std::string detail;   // the error line of a failed step, or why it was skipped
  Json json;            // figure as numbers
  bool ok() const { return result.rfind("failed", 0) != 0; }
};

std::vector<TourStep> runTour(const TourTarget& target, Output& out);

// The summary table, one row per step and plug-in.
Table tourTable(const std::vector<TourStep>& steps);
Json tourJson(const std::vector<TourStep>& steps);

}  // namespace qorv::host::cli
