// The rows of one plug-in's tour as its steps run: each step's result, figure and time,
// a progress note per step, and the rows of steps that could not run.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "demo.h"
#include "output.h"

namespace qorv::host::cli {

// What a step that ran shows in its row.
struct Figure {
  std::string text;
  Json json = Json::object();
  std::string result = "ok";
};

// A time in milliseconds, as most steps show what they measured.
Figure msFigure(double ms);

class TourRecorder {
 public:
  TourRecorder(std::string plugin, Output& out) : m_plugin(std::move(plugin)), m_out(out) {}

  // Runs one step; false when it failed. After an interrupt only an `always` step runs.
  bool step(const std::string& name, const std::function<Figure()>& body, bool always = false);

  void skip(const std::string& name, const std::string& why);
  // Skips every step from `first` to `last` (both included, in kTourSteps order); after
  // an interrupt, that is the reason.
  void skipSteps(std::string_view first, std::string_view last, const std::string& why);
  void notApplicable(const std::string& name, const std::string& why);

  std::vector<TourStep> take() { return std::move(m_steps); }

 private:
  std::string m_plugin;
  Output& m_out;
  std::vector<TourStep> m_steps;
};

}  // namespace qorv::host::cli
