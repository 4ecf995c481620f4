// The code tables, by what their users rely on rather than by their rows: every code of
// the interface is there once, with a name and a meaning, and every lookup finds each row
// by its name and by its code.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "codes.h"

namespace qorv::host::cli {
namespace {

// Codes unique, names (where a table has them) unique and non-empty, meanings non-empty.
template <class Info, std::size_t N>
void expectWellFormed(const Info (&table)[N], const char* what) {
  SCOPED_TRACE(what);
  std::set<int> codes;
  std::set<std::string_view> names;
  for (const Info& info : table) {
    EXPECT_TRUE(codes.insert(info.code).second) << "code " << info.code << " twice";
    if constexpr (requires { info.name; }) {
      EXPECT_FALSE(info.name.empty()) << "code " << info.code;
      EXPECT_TRUE(names.insert(info.name).second) << "name " << info.name << " twice";
      EXPECT_EQ(findByName(table, info.name), &info) << info.name;
    }
    if constexpr (requires { info.meaning; }) {
      EXPECT_FALSE(info.meaning.empty()) << "code " << info.code;
    }
    EXPECT_EQ(findByCode(table, info.code), &info) << "code " << info.code;
  }
}

template <class Info, std::size_t N>
bool has(const Info (&table)[N], int code) {
  return findByCode(table, code) != nullptr;
}

TEST(Codes, EveryTableIsWellFormed) {
  expectWellFormed(kHostErrors, "host errors");
  expectWellFormed(kAlarms, "alarms");
  expectWellFormed(kDeviceClasses, "device classes");
  expectWellFormed(kStreamTypes, "stream types");
  expectWellFormed(kConfigCommands, "configuration commands");
  expectWellFormed(kIoSelectors, "I/O selectors");
}

TEST(Codes, EveryCodeOfTheInterfaceIsThere) {
  for (int code : {kErrWrongPassword, kErrNoSuchUser, kErrUserLocked, kErrUserBlocked,
                   kErrAlreadyLoggedIn, kErrUnreachable, kErrTimeout, kErrBusy, kErrNoLiveVideo})
    EXPECT_TRUE(has(kHostErrors, code)) << "host error " << code;
  for (int code : {kAlarmInput, kAlarmMotion, kAlarmTampering, kAlarmVideoLoss, kAlarmDiskFull,
                   kAlarmDiskError})
    EXPECT_TRUE(has(kAlarms, code)) << "alarm " << code;
  for (int code : {kClassDvr, kClassIpc, kClassNvr, kClassHvr, kClassNvs})
    EXPECT_TRUE(has(kDeviceClasses, code)) << "device class " << code;
  for (int code : {kStreamMain, kStreamMainAlt, kStreamSub1, kStreamSub2, kStreamSub3})
    EXPECT_TRUE(has(kStreamTypes, code)) << "stream type " << code;
  for (int code : {kConfigTexts, kConfigStateList, kConfigSettings})
    EXPECT_TRUE(has(kConfigCommands, code)) << "configuration command " << code;
  for (int code : {kIoSelector0, kIoSelector1, kIoSelector2, kIoSelector3})
    EXPECT_TRUE(has(kIoSelectors, code)) << "I/O selector " << code;
}

// The error line is the code and its meaning; the credential flag steers the retries.
TEST(HostErrors, DescribedWithCodeAndMeaning) {
  for (const HostErrorInfo& e : kHostErrors) {
    EXPECT_EQ(describeHostError(e.code), std::to_string(e.code) + " " + std::string(e.meaning));
    EXPECT_EQ(isCredentialError(e.code), e.credentials) << e.code;
  }
  EXPECT_TRUE(isCredentialError(kErrWrongPassword));
  EXPECT_FALSE(isCredentialError(kErrUnreachable));
  // Codes outside the table (the plug-ins pass device numbers on) still read as a code
  // and some words, and 0 (no reason) reads otherwise than a device number.
  for (int code : {0, 99, -1}) {
    ASSERT_FALSE(has(kHostErrors, code));
    const std::string line = describeHostError(code);
    EXPECT_EQ(line.rfind(std::to_string(code) + " ", 0), 0u) << line;
    EXPECT_GT(line.size(), std::to_string(code).size() + 1) << line;
    EXPECT_FALSE(isCredentialError(code));
  }
  EXPECT_NE(hostErrorMeaning(0), hostErrorMeaning(99));
}

TEST(Codes, LookupsByNameAndNumber) {
  for (const StreamTypeInfo& s : kStreamTypes) {
    EXPECT_EQ(parseStreamType(s.name), s.code) << s.name;
    EXPECT_EQ(parseStreamType(std::to_string(s.code)), s.code) << s.code;
    EXPECT_EQ(streamTypeName(s.code), s.name);
  }
  EXPECT_EQ(parseStreamType("sub1"), kStreamSub1);
  for (const char* bad : {"5", "-1", "", "2x", "main "})
    EXPECT_EQ(parseStreamType(bad), std::nullopt) << bad;

  for (const ConfigCommandInfo& c : kConfigCommands) {
    EXPECT_EQ(findConfigCommand(c.name), &c) << c.name;
    EXPECT_EQ(findConfigCommand(std::to_string(c.code)), &c) << c.code;
  }
  EXPECT_EQ(findConfigCommand("3"), nullptr);
  EXPECT_FALSE(findConfigCommand("states")->settable);

  for (const IoSelectorInfo& io : kIoSelectors)
    EXPECT_EQ(parseIoSelector(io.name), io.code) << io.name;
  EXPECT_EQ(parseIoSelector("9"), 9);  // the plug-in decides what it accepts
  EXPECT_EQ(parseIoSelector("lamp"), std::nullopt);

  for (const DeviceClassInfo& d : kDeviceClasses) EXPECT_EQ(deviceClassName(d.code), d.name);
  EXPECT_EQ(deviceClassName(3), "class 3");

  EXPECT_EQ(parseInteger("+12"), 12);
  EXPECT_EQ(parseInteger("-7"), -7);
  for (const char* bad : {"1 2", "+", "", "12a"}) EXPECT_EQ(parseInteger(bad), std::nullopt) << bad;
}

TEST(PtzActions, NamesAreUniqueAndEveryInterfaceCodeHasOne) {
  std::set<std::string_view> names;
  std::set<std::pair<int, int>> forms;
  for (const PtzActionInfo& a : kPtzActions) {
    EXPECT_FALSE(a.name.empty());
    EXPECT_FALSE(a.meaning.empty()) << a.name;
    EXPECT_TRUE(names.insert(a.name).second) << "duplicate name " << a.name;
    // Two actions of one code (cruise-run, cruise-stop) differ in the stop flag they send.
    EXPECT_TRUE(forms.insert({a.code, a.stopFlag}).second) << a.name;
    EXPECT_LE(a.stopFlag, 1) << a.name;
    EXPECT_TRUE(a.brivane || a.calmoth) << a.name << " is carried out by neither plug-in";
    EXPECT_EQ(findPtzAction(a.name), &a);
    EXPECT_EQ(findPtzActionByCode(a.code)->code, a.code);
    // A movement is sent as its start, then its stop: the row is the start.
    if (a.kind == PtzKind::movement) {
      EXPECT_EQ(a.stopFlag, 0) << a.name;
    }
  }
  for (int code : {kPtzTiltUp,
                   kPtzTiltDown,
                   kPtzPanLeft,
                   kPtzPanRight,
                   kPtzZoomIn,
                   kPtzZoomOut,
                   kPtzFocusNear,
                   kPtzFocusFar,
                   kPtzIrisOpen,
                   kPtzIrisClose,
                   kPtzUnassigned10,
                   kPtzGotoPreset,
                   kPtzSetPreset,
                   kPtzDeletePreset,
                   kPtzCruise,
                   kPtzCalmoth15,
                   kPtzUpLeft,
                   kPtzUpRight,
                   kPtzDownLeft,
                   kPtzDownRight,
                   kPtzReadCruiseList,
                   kPtzAddCruisePoint,
                   kPtzRemoveCruisePoint,
                   kPtzCalmoth39,
                   kPtzAutoPanStart,
                   kPtzAutoPanStop,
                   kPtzCalmoth42,
                   kPtzCalmoth43,
                   kPtzCalmoth44,
                   kPtzCalmoth45,
                   kPtzTrackRecordStart,
                   kPtzTrackRecordStop,
                   kPtzTrackRun,
                   kPtzTrackStop,
                   kPtzAuxOn,
                   kPtzAuxOff})
    EXPECT_NE(findPtzActionByCode(code), nullptr) << "code " << code;
  EXPECT_EQ(findPtzActionByCode(16), nullptr);
  EXPECT_EQ(findPtzActionByCode(-1), nullptr);
}

}  // namespace
}  // namespace qorv::host::cli
