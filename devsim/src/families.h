// Device families: the numbering a device of each family answers in. The device model
// is the same for every family; only these codes differ. A new family is one more row.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qorv::devsim {

struct NamedCode {
  std::string_view name;
  std::uint32_t code;
};

struct FamilyTraits {
  std::string_view name;
  // Error numbers of refusals the device decides on itself.
  std::uint32_t wrongPassword;
  std::uint32_t noSuchUser;
  std::uint32_t userLocked;
  std::uint32_t busy;         // too many sessions, talk already in use
  std::uint32_t badArgument;  // unknown channel, file, stream, malformed request
  std::uint32_t notLoggedIn;
  std::uint32_t anyRecordType;        // search type that matches every record type
  std::uint32_t defaultAlarmMessage;  // message kind of an alarm that names none
  std::span<const NamedCode> recordTypes;
  std::span<const NamedCode> alarmMessages;
};

inline constexpr NamedCode kBrivaneRecordTypes[] = {
    {"timed", 0}, {"motion", 1}, {"alarm", 2}, {"motionAlarm", 3}, {"manual", 6},
};
inline constexpr NamedCode kBrivaneAlarmMessages[] = {
    {"legacy", 0x1100},
    {"v30", 0x4000},
};

inline constexpr FamilyTraits kFamilies[] = {
    {"brivane", 1, 47, 153, 24, 17, 17, 255, 0x4000, kBrivaneRecordTypes, kBrivaneAlarmMessages},
};

inline const FamilyTraits* findFamily(std::string_view name) {
  for (const auto& f : kFamilies)
    if (f.name == name) return &f;
  return nullptr;
}

inline std::optional<std::uint32_t> codeByName(std::span<const NamedCode> table,
                                               std::string_view name) {
  for (const auto& c : table)
    if (c.name == name) return c.code;
  return std::nullopt;
}

}  // namespace qorv::devsim
