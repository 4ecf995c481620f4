// Pieces of simulated sites that more than one suite describes alike.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace qorv::test {

// A Calmoth recorder's files: one of each record kind on channel 0 (timed, motion, alarm,
// manual, native; 2 s each from 2024-05-01 10:00:00) and seven 1-second motion files on
// channel 1 (m1.dav .. m7.dav from 11:00:00).
inline nlohmann::json calmothRecordings() {
  nlohmann::json all = nlohmann::json::array();
  const char* const kinds[] = {"timed", "motion", "alarm", "manual", "native"};
  int second = 0;
  for (const char* kind : kinds) {
    all.push_back({{"name", std::string(kind) + ".dav"},
                   {"channel", 0},
                   {"start", "2024-05-01 10:00:0" + std::to_string(second)},
                   {"duration", 2},
                   {"type", kind}});
    second += 2;
  }
  for (int i = 1; i <= 7; ++i)
    all.push_back({{"name", "m" + std::to_string(i) + ".dav"},
                   {"channel", 1},
                   {"start", "2024-05-01 11:00:0" + std::to_string(i - 1)},
                   {"duration", 1},
                   {"type", "motion"}});
  return all;
}

// `site` with `recordings` put first among the recordings of its device `device`.
inline std::string withRecordings(std::string_view site, std::string_view device,
                                  const nlohmann::json& recordings) {
  nlohmann::json doc = nlohmann::json::parse(site);
  for (nlohmann::json& d : doc["devices"]) {
    if (d["name"] != device) continue;
    nlohmann::json all = recordings;
    if (d.contains("recordings"))
      for (const nlohmann::json& r : d["recordings"]) all.push_back(r);
    d["recordings"] = std::move(all);
  }
  return doc.dump();
}

}  // namespace qorv::test
