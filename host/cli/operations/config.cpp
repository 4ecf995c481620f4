// Configuration records read and written, I/O control and the clock, and the records in words.
#include <cstring>
#include <sstream>

#include "codes.h"
#include "failure.h"
#include "operations.h"

namespace qorv::host::cli {

void getConfig(Session& session, Long login, int command, int channel, void* record) {
  if (!session.api().GetDevConfig(login, command, channel, 0, record, 0, 0, false))
    throw callFailed("Qorv_GetDevConfig", "returned false for command " + std::to_string(command));
}

void setConfig(Session& session, Long login, int command, int channel, void* record, int option) {
  if (!session.api().SetDevConfig(login, command, channel, record, option, false))
    throw callFailed("Qorv_SetDevConfig", "returned false for command " + std::to_string(command));
}

Json textsJson(const ConfigTextTable& table, bool all) {
  Json entries = Json::array();
  for (const ConfigTextEntry& e : table.entries) {
    const std::string text = fixedText(e.text, sizeof e.text);
    if (!all && text.empty()) continue;
    entries.push_back({{"index", e.index}, {"text", printableText(text)}});
  }
  return entries;
}

std::vector<std::string> textsLines(const ConfigTextTable& table, bool all) {
  std::vector<std::string> lines;
  for (const ConfigTextEntry& e : table.entries) {
    const std::string text = fixedText(e.text, sizeof e.text);
    if (!all && text.empty()) continue;
    lines.push_back("  [" + std::to_string(e.index) + "] " + printableText(text));
  }
  if (lines.empty()) lines.push_back("  (every text is empty)");
  return lines;
}

Json statesJson(const ConfigStateList& list) {
  Json entries = Json::array();
  const int count = std::clamp(list.count, 0, kConfigStateEntries);
  for (int i = 0; i < count; ++i) {
    const auto& v = list.entries[i].values;
    entries.push_back(Json::array({v[0], v[1], v[2]}));
  }
  return Json{{"count", list.count}, {"entries", std::move(entries)}};
}

std::vector<std::string> statesLines(const ConfigStateList& list) {
  std::vector<std::string> lines{"  entries   " + std::to_string(list.count)};
  const int count = std::clamp(list.count, 0, kConfigStateEntries);
  if (count == 0) return lines;
  // The entries as a table with a labelled column per value.
  Table table({{"  entry", true}, {"value 1", true}, {"value 2", true}, {"value 3", true}});
  for (int i = 0; i < count; ++i) {
    const auto& v = list.entries[i].values;
    table.add(
        {std::to_string(i), std::to_string(v[0]), std::to_string(v[1]), std::to_string(v[2])});
  }
  std::istringstream rows(table.render());
  for (std::string row; std::getline(rows, row);) lines.push_back(row);
  return lines;
}

Json settingsJson(const ConfigSettingsBlock& b) {
  return Json{{"text_a", printableText(fixedText(b.textA, sizeof b.textA))},
              {"text_b", printableText(fixedText(b.textB, sizeof b.textB))},
              {"text_c", printableText(fixedText(b.textC, sizeof b.textC))},
              {"text_d", printableText(fixedText(b.textD, sizeof b.textD))},
              {"value_p", b.valueP},
              {"value_q", b.valueQ},
              {"get_marker", b.getMarker},
              {"flags", Json::array({b.flags[0], b.flags[1]})}};
}

std::vector<std::string> settingsLines(const ConfigSettingsBlock& b) {
  return {"  text A     " + printableText(fixedText(b.textA, sizeof b.textA)),
          "  text B     " + printableText(fixedText(b.textB, sizeof b.textB)),
          "  text C     " + printableText(fixedText(b.textC, sizeof b.textC)),
          "  text D     " + printableText(fixedText(b.textD, sizeof b.textD)),
          "  value P    " + std::to_string(b.valueP),
          "  value Q    " + std::to_string(b.valueQ),
          "  get marker " + std::to_string(b.getMarker),
          "  flags      " + std::to_string(b.flags[0]) + " " + std::to_string(b.flags[1])};
}

void ioControl(Session& session, Long login, int selector, std::vector<std::uint8_t>& buffer) {
  if (!session.api().IoControl(login, selector, buffer.data(), static_cast<int>(buffer.size())))
    throw callFailed("Qorv_IoControl", "returned false for selector " + std::to_string(selector));
}

void syncDeviceTime(Session& session, Long login) {
  if (!session.api().SynDeviceTime(login)) throw callFailed("Qorv_SynDeviceTime", "returned false");
}

}  // namespace qorv::host::cli
