#include "codes.h"

#include <charconv>
#include <cstdint>

namespace qorv::host::cli {

std::string hostErrorMeaning(int code) {
  if (const HostErrorInfo* info = findByCode(kHostErrors, code)) return std::string(info->meaning);
  // Zero is tested after the table, so a table entry for it would win.
  if (code == 0) return "no reason given";
  return "device error number passed on unchanged";
}

std::string describeHostError(int code) {
  return std::to_string(code) + " " + hostErrorMeaning(code);
}

bool isCredentialError(int code) {
  const HostErrorInfo* info = findByCode(kHostErrors, code);
  return info && info->credentials;
}

std::string deviceClassName(int code) {
  if (const DeviceClassInfo* info = findByCode(kDeviceClasses, code))
    return std::string(info->name);
  return "class " + std::to_string(code);
}

std::optional<long long> parseInteger(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t start = text.front() == '+' ? 1 : 0;
  long long value = 0;
  const char* first = text.data() + start;
  const char* last = text.data() + text.size();
  // from_chars accepts a minus sign but no plus, hence the skipped '+'. It stops at the first
  // non-digit, so "12x" leaves end short of last and is refused; overflow shows up in ec.
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last || first == last) return std::nullopt;
  return value;
}

std::optional<int> parseStreamType(std::string_view text) {
  // The table calls this stream "sub", so the alias needs its own test.
  if (text == "sub1") return kStreamSub1;
  if (const StreamTypeInfo* info = findByName(kStreamTypes, text)) return info->code;
  if (auto number = parseInteger(text); number && *number >= 0 && *number <= kStreamSub3)
    return static_cast<int>(*number);
  return std::nullopt;
}

std::string streamTypeName(int code) {
  if (const StreamTypeInfo* info = findByCode(kStreamTypes, code)) return std::string(info->name);
  return "stream " + std::to_string(code);
}

const PtzActionInfo* findPtzAction(std::string_view name) { return findByName(kPtzActions, name); }

const PtzActionInfo* findPtzActionByCode(int code) { return findByCode(kPtzActions, code); }

const ConfigCommandInfo* findConfigCommand(std::string_view text) {
  if (const ConfigCommandInfo* info = findByName(kConfigCommands, text)) return info;
  if (auto number = parseInteger(text))
    return findByCode(kConfigCommands, static_cast<int>(*number));
  return nullptr;
}

std::optional<int> parseIoSelector(std::string_view text) {
  if (const IoSelectorInfo* info = findByName(kIoSelectors, text)) return info->code;
  if (auto number = parseInteger(text)) {
    // Checked before the cast, since narrowing a larger long long would yield a different
    // selector.
    if (*number >= INT32_MIN && *number <= INT32_MAX) return static_cast<int>(*number);
  }
  return std::nullopt;
}

}  // namespace qorv::host::cli
