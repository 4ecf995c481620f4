#include "record_types.h"

#include "codes.h"

namespace qorv::host::cli {

std::string recordTypeName(Family family, int code) {
  for (const RecordTypeInfo& info : kResultRecordTypes)
    if (info.family == family && info.code == code) return std::string(info.name);
  return std::to_string(code);
}

std::optional<int> parseSearchRecordType(Family family, std::string_view text) {
  for (const RecordTypeInfo& info : kSearchRecordTypes)
    if ((info.family == family || info.family == Family::unknown) && info.name == text)
      return info.code;
  if (auto number = parseInteger(text); number && *number >= INT32_MIN && *number <= INT32_MAX)
    return static_cast<int>(*number);
  return std::nullopt;
}

std::string searchRecordTypeNames(Family family) {
  std::string names;
  for (const RecordTypeInfo& info : kSearchRecordTypes)
    if (info.family == family || info.family == Family::unknown)
      names += (names.empty() ? "" : ", ") + std::string(info.name);
  return names;
}

}  // namespace qorv::host::cli
