// The Windows module-definition files the build makes from the export list, read as the
// linker reads them: each names its DLL and lists every export a host resolves, under that
// name, at ordinal i + 1. The cross build's export table is checked against the same names
// under wine (abi/check-windows-exports.sh); this catches a broken file without wine.
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <regex>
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
  // "  name @n", or "  \"decorated\" = name @n" where the host resolves another name.
  const std::regex row(R"re(  (?:"([^"]+)" = )?([A-Za-z_][A-Za-z0-9_]*) @([0-9]+))re");
  for (std::size_t i = 0; i < qorv::kExportCount; ++i) {
    const std::string& line = lines[i + 2];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, row)) << line;
    const std::string exported = m[1].matched ? m[1].str() : m[2].str();
    EXPECT_EQ(exported, qorv::kExportNames[i]) << line;
    EXPECT_EQ(m[3].str(), std::to_string(i + 1)) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Plugins, DefFileTest, ::testing::ValuesIn(kDefFiles),
                         [](const auto& info) { return std::string(info.param.library); });

}  // namespace
