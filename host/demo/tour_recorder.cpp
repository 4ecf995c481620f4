/*
 * Turns the outcome of each tour step into one row: a body returns its figure or throws, and
 * either way a row is appended to m_steps in call order, so one failure does not end the tour.
 */
#include "tour_recorder.h"

#include "failure.h"
#include "waiting.h"

namespace qorv::host::cli {

Figure msFigure(double ms) { return {formatFixed(ms, 1) + " ms", Json{{"ms", ms}}}; }

bool TourRecorder::step(const std::string& name, const std::function<Figure()>& body, bool always) {
  if (interrupted() && !always) {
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
  } catch (const std::exception& e) {
    s.result = "failed";
    s.detail = std::string("internal error: ") + e.what();
  }
  // Set after the try block because the figure's JSON replaces s.json there; this way a failed
  // step carries its time too.
  s.json["step_ms"] = millisecondsSince(start);
  m_out.note(m_plugin + ": " + name + ": " + s.result + (s.figure.empty() ? "" : ", " + s.figure) +
             (s.detail.empty() ? "" : ": " + s.detail));
  // Read before the move below empties s; a body that returns a result starting with "failed"
  // counts as failed without throwing.
  const bool ok = s.ok();
  m_steps.push_back(std::move(s));
  return ok;
}

void TourRecorder::skip(const std::string& name, const std::string& why) {
  m_steps.push_back({m_plugin, name, "skipped", "", why, Json::object()});
}

void TourRecorder::skipSteps(std::string_view first, std::string_view last,
                             const std::string& why) {
  bool in = false;
  // With "discovery" and "release" this adds 19 rows; an unknown `first` adds none, and an unknown
  // `last` runs to the end of the list.
  for (const char* name : kTourSteps) {
    in = in || name == first;
    if (in) skip(name, interrupted() ? "interrupted" : why);
    if (name == last) break;
  }
}

void TourRecorder::notApplicable(const std::string& name, const std::string& why) {
  m_steps.push_back({m_plugin, name, "n/a", "", why, Json::object()});
}

}  // namespace qorv::host::cli
