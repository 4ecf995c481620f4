// The code tables: every interface code has a readable name, names are unique, and the
// words of the error line are the interface's.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "codes.h"

namespace qorv::host::cli {
namespace {

TEST(PtzActions, NamesAreUniqueAndCoverEverySupportedCode) {
  std::set<std::string_view> names;
  std::set<int> codes;
  for (const PtzActionInfo& a : kPtzActions) {
    EXPECT_TRUE(names.insert(a.name).second) << "duplicate name " << a.name;
    codes.insert(a.code);
    EXPECT_TRUE(a.brivane || a.calmoth) << a.name << " is carried out by neither plug-in";
  }
  // Codes 0..15, 32..49, 53, 54 are the interface's; 16..31, 50..52 and above 54 are not.
  for (int code = -1; code <= 56; ++code) {
    const bool defined = (code >= 0 && code <= 15) || (code >= 32 && code <= 49) || code == 53 ||
                         code == 54;
    EXPECT_EQ(codes.count(code) == 1, defined) << "code " << code;
    EXPECT_EQ(findPtzActionByCode(code) != nullptr, defined) << "code " << code;
  }
}

TEST(PtzActions, StopFlagsAndKindsThatTheCommandsRelyOn) {
  struct Case {
    const char* name;
    int code;
    int stopFlag;
    PtzKind kind;
  };
  const Case cases[] = {
      {"cruise-run", 14, 0, PtzKind::cruise},        {"cruise-stop", 14, 1, PtzKind::cruise},
      {"auto-pan-stop", 41, 1, PtzKind::plain},      {"track-stop", 49, 1, PtzKind::plain},
      {"aux-off", 54, 1, PtzKind::aux},              {"cruises", 36, 0, PtzKind::cruiseList},
      {"goto-preset", 11, 0, PtzKind::preset},       {"down-right", 35, 0, PtzKind::movement},
      {"add-cruise-point", 37, 0, PtzKind::cruisePoint},
  };
  for (const Case& c : cases) {
    const PtzActionInfo* a = findPtzAction(c.name);
    ASSERT_NE(a, nullptr) << c.name;
    EXPECT_EQ(a->code, c.code) << c.name;
    EXPECT_EQ(a->stopFlag, c.stopFlag) << c.name;
    EXPECT_EQ(a->kind, c.kind) << c.name;
  }
  EXPECT_EQ(findPtzActionByCode(14)->name, "cruise-run");
  EXPECT_FALSE(findPtzAction("aux-on")->calmoth);
  EXPECT_FALSE(findPtzAction("calmoth-42")->brivane);
}

TEST(HostErrors, DescribedWithCodeAndMeaning) {
  EXPECT_EQ(describeHostError(-11301), "-11301 wrong password");
  EXPECT_EQ(describeHostError(-11307), "-11307 device cannot be reached (or the P2P proxy failed)");
  EXPECT_EQ(describeHostError(7), "7 device busy, no free resources");
  EXPECT_EQ(describeHostError(-10009), "-10009 live video cannot be delivered");
  // Codes outside the table are passed on by the plug-ins unchanged.
  EXPECT_EQ(describeHostError(99), "99 device error number passed on unchanged");
  EXPECT_EQ(describeHostError(0), "0 no reason given");
}

TEST(Codes, LookupsByNameAndNumber) {
  struct Case {
    const char* text;
    std::optional<int> stream;
  };
  const Case streams[] = {{"main", 0}, {"main-alt", 1}, {"sub", 2},        {"sub1", 2},
                          {"sub3", 4}, {"3", 3},        {"5", std::nullopt}, {"-1", std::nullopt},
                          {"", std::nullopt},           {"2x", std::nullopt}};
  for (const Case& c : streams) EXPECT_EQ(parseStreamType(c.text), c.stream) << c.text;

  ASSERT_NE(findConfigCommand("41"), nullptr);
  EXPECT_EQ(findConfigCommand("settings")->code, 41);
  EXPECT_FALSE(findConfigCommand("states")->settable);
  EXPECT_EQ(findConfigCommand("3"), nullptr);

  EXPECT_EQ(parseIoSelector("light"), 3);
  EXPECT_EQ(parseIoSelector("9"), 9);  // the plug-in decides what it accepts
  EXPECT_EQ(parseIoSelector("lamp"), std::nullopt);

  EXPECT_EQ(deviceClassName(4), "NVR");
  EXPECT_EQ(deviceClassName(3), "class 3");
  EXPECT_EQ(parseInteger("+12"), 12);
  EXPECT_EQ(parseInteger("1 2"), std::nullopt);
  EXPECT_EQ(parseInteger("+"), std::nullopt);
}

}  // namespace
}  // namespace qorv::host::cli
