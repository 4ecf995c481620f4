// The device information a login returns, in words and JSON; the channel check against it.
#include <cstdint>
#include <string>
#include <vector>

#include "codes.h"
#include "failure.h"
#include "operations.h"

namespace qorv::host::cli {

namespace {

// The fields of LoginDeviceInfo in words, in record order.
struct InfoField {
  const char* key;
  const char* label;
  std::int32_t LoginDeviceInfo::*member;
};

// deviceInfoJson and deviceInfoLines both walk this table, so a row added here appears in both
// outputs, and the words keep the row order. The device class is handled apart from it because it
// also needs a name looked up.
constexpr InfoField kInfoFields[] = {
    {"channels", "channels", &LoginDeviceInfo::channelCount},
    {"alarm_inputs", "alarm inputs", &LoginDeviceInfo::alarmInCount},
    {"alarm_outputs", "alarm outputs", &LoginDeviceInfo::alarmOutCount},
    {"audio_channels", "audio channels", &LoginDeviceInfo::audioChannelCount},
    {"talk_channels", "talk channels", &LoginDeviceInfo::talkChannelCount},
};

}  // namespace

// A count equal to kNotWritten becomes null, so a reader can tell it from a reported 0.
// "class_name" exists only when a class was reported.
Json deviceInfoJson(const LoginDeviceInfo& info) {
  Json json = Json::object();
  for (const InfoField& field : kInfoFields) {
    const std::int32_t value = info.*field.member;
    json[field.key] = value == kNotWritten ? Json(nullptr) : Json(value);
  }
  if (info.deviceClass == kNotWritten) {
    json["class"] = nullptr;
  } else {
    json["class"] = info.deviceClass;
    json["class_name"] = deviceClassName(info.deviceClass);
  }
  return json;
}

std::vector<std::string> deviceInfoLines(const LoginDeviceInfo& info) {
  std::vector<std::string> lines;
  std::string cls = "not reported";
  if (info.deviceClass != kNotWritten) {
    cls = deviceClassName(info.deviceClass);
    if (const DeviceClassInfo* known = findByCode(kDeviceClasses, info.deviceClass))
      cls += " (" + std::string(known->meaning) + ")";
  }
  lines.push_back("  class           " + cls);
  for (const InfoField& field : kInfoFields) {
    const std::int32_t value = info.*field.member;
    std::string label = field.label;
    // Pads to 16 columns to line up with the class line: "channels" gets 8 spaces. A label of 16
    // characters or more would touch its value or be cut.
    label.resize(16, ' ');
    lines.push_back("  " + label + (value == kNotWritten ? "not reported" : std::to_string(value)));
  }
  return lines;
}

// An unreported or negative count refuses nothing, since there is no range to check against. With
// a count of 4, channels 0 to 3 pass, while 4 and -1 throw with "4 channels (0 to 3)". With a
// count of 0, each channel is refused.
void checkChannel(const LoginDeviceInfo& info, int channel) {
  const int count = info.channelCount;
  if (count == kNotWritten || count < 0 || (channel >= 0 && channel < count)) return;
  const std::string range =
      count == 0   ? "no channels"
      : count == 1 ? "1 channel (0)"
                   : std::to_string(count) + " channels (0 to " + std::to_string(count - 1) + ")";
  throw Failure(
      kExitUsage, "no channel " + std::to_string(channel) + ": the device has " + range,
      Json{{"channel", channel}, {"device_channels", count}, {"reason", "no such channel"}});
}

}  // namespace qorv::host::cli
