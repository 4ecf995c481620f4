// Record types in words. The codes are each plug-in family's own: what a search result's
// recordType means, and what a search condition's recordType asks for, differ between
// Brivane and Calmoth (and, for Brivane, between the two directions).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "session.h"

namespace qorv::host::cli {

struct RecordTypeInfo {
  Family family;
  int code;
  std::string_view name;
};

// The recordType of a found file.
inline constexpr RecordTypeInfo kResultRecordTypes[] = {
    {Family::brivane, 0, "timed"},   {Family::brivane, 1, "motion-alarm"},
    {Family::brivane, 2, "motion"},  {Family::brivane, 3, "manual"},
    {Family::brivane, 255, "other"}, {Family::calmoth, 0, "native"},
    {Family::calmoth, 1, "motion"},  {Family::calmoth, 2, "alarm"},
    {Family::calmoth, 3, "timed"},   {Family::calmoth, 4, "manual"},
};

// The recordType a search condition carries (0, every type, for all families).
inline constexpr RecordTypeInfo kSearchRecordTypes[] = {
    {Family::unknown, 0, "all"},    {Family::brivane, 1, "motion-alarm"},
    {Family::brivane, 2, "motion"}, {Family::brivane, 3, "timed"},
    {Family::brivane, 4, "manual"}, {Family::calmoth, 1, "motion"},
    {Family::calmoth, 2, "alarm"},  {Family::calmoth, 3, "manual"},
    {Family::calmoth, 4, "native"},
};

// "motion"; the number for a code the family's table does not name.
std::string recordTypeName(Family family, int code);
// --type: a name of the family's search table, or a number.
std::optional<int> parseSearchRecordType(Family family, std::string_view text);
// "all, motion-alarm, motion, timed, manual": the names --type takes for the family.
std::string searchRecordTypeNames(Family family);

}  // namespace qorv::host::cli
