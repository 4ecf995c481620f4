// The Windows module-definition files the build makes from the export list, read as the
// linker reads them: each names its DLL and lists every export a host resolves, under that
// name, at ordinal i + 1. The cross build's export table is checked against the same names
// under wine (abi/check-windows-exports.sh); this catches a broken file without wine.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "qorv/plugin_interface.h"

namespace {

struct DefFile {
  const char* library;
  const char* path;
};

const DefFile kDefFiles[] = {
    {"brivane", QORV_BRIVANE_DEF},
    {"calmoth", QORV_CALMOTH_DEF},
};

void PrintTo(const DefFile& f, std::ostream* os) { *os << f.library; }

struct DefRow {
  std::string exported;  // the name a host resolves
  std::string ordinal;
};

bool isIdentifier(const std::string& s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (const char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

// "  name @n", or "  \"decorated\" = name @n" where the host resolves another name.
std::optional<DefRow> parseRow(const std::string& line) {
  if (line.rfind("  ", 0) != 0) return std::nullopt;
  std::string rest = line.substr(2);
  std::string decorated;
  if (!rest.empty() && rest[0] == '"') {
    const auto close = rest.find('"', 1);
    if (close == std::string::npos || rest.compare(close + 1, 3, " = ") != 0) return std::nullopt;
    decorated = rest.substr(1, close - 1);
    if (decorated.empty()) return std::nullopt;
    rest = rest.substr(close + 4);
  }
  const auto at = rest.find(" @");
  if (at == std::string::npos) return std::nullopt;
  const std::string name = rest.substr(0, at);
  const std::string ordinal = rest.substr(at + 2);
  if (!isIdentifier(name) || ordinal.empty() ||
      ordinal.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return DefRow{decorated.empty() ? name : decorated, ordinal};
}

class DefFileTest : public ::testing::TestWithParam<DefFile> {};

TEST_P(DefFileTest, ListsEveryExportAtItsOrdinal) {
  std::ifstream in(GetParam().path);
  ASSERT_TRUE(in) << GetParam().path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != ';') lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), qorv::kExportCount + 2);
  EXPECT_EQ(lines[0], std::string("LIBRARY ") + GetParam().library);
  EXPECT_EQ(lines[1], "EXPORTS");
  for (std::size_t i = 0; i < qorv::kExportCount; ++i) {
    const std::string& line = lines[i + 2];
    const auto row = parseRow(line);
    ASSERT_TRUE(row) << line;
    EXPECT_EQ(row->exported, qorv::kExportNames[i]) << line;
    EXPECT_EQ(row->ordinal, std::to_string(i + 1)) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Plugins, DefFileTest, ::testing::ValuesIn(kDefFiles),
                         [](const auto& info) { return std::string(info.param.library); });

}  // namespace
