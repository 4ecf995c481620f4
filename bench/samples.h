// Repeated measurements of one figure: median and spread, so that a bench that
// interleaves the plug-in's runs with its baseline's can print both the same way.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace qorv::bench {

class Samples {
 public:
  void add(double v) { values_.push_back(v); }
  bool empty() const { return values_.empty(); }
  std::size_t size() const { return values_.size(); }
  double median() const {
    if (values_.empty()) return 0;
    std::vector<double> v = values_;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  double min() const {
    return values_.empty() ? 0 : *std::min_element(values_.begin(), values_.end());
  }
  double max() const {
    return values_.empty() ? 0 : *std::max_element(values_.begin(), values_.end());
  }
  // "median (min-max)" with `format` for each number, e.g. "%.1f".
  std::string text(const char* format) const {
    char a[32], b[32], c[32];
    std::snprintf(a, sizeof a, format, median());
    std::snprintf(b, sizeof b, format, min());
    std::snprintf(c, sizeof c, format, max());
    return std::string(a) + " (" + b + "-" + c + ")";
  }

 private:
  std::vector<double> values_;
};

// How a measured ratio stands against its goal: "met" or "not met".
inline const char* verdict(bool met) { return met ? "met" : "not met"; }

}  // namespace qorv::bench
