/*
 * Converts recorded-file descriptions in both directions: device entries become host entries, and
 * host entries become the descriptions that playback and download pass to cmnetsdk. Both
 * directions clear the target first, so fields that are not set stay zero. Times are 32-bit values
 * on the host side and separate date and time fields on the device side, with TimeParts as the
 * step between them.
 */
#include "file_entry.h"

#include <cstring>

#include "calmoth_tables.h"
#include "time_parts.h"

namespace calmoth {

static_assert(sizeof(CmnTime) == sizeof(TimeParts), "cmnetsdk takes TimeParts unchanged");

CmnTime toDeviceTime(std::int32_t time) {
  TimeParts parts{};
  toTimeParts(static_cast<std::uint32_t>(time), &parts);
  return CmnTime{parts.year, parts.month, parts.day, parts.hour, parts.minute, parts.second};
}

namespace {

std::int32_t fromDeviceTime(const CmnTime& t) {
  const TimeParts parts{t.year, t.month, t.day, t.hour, t.minute, t.second};
  // The 32 bits are kept as they are, so a time from 2147483648 on (January 2038) is negative in
  // the host entry; toDeviceTime casts it back to the same unsigned value.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(fromTimeParts(&parts)));
}

}  // namespace

qorv::RecordFileInfo toRecordFileInfo(const SdkFileEntry& entry, std::int32_t channelTag) {
  qorv::RecordFileInfo file;
  std::memset(&file, 0, sizeof(file));
  const RecordKind kind = recordKindFor(entry.recordKind);
  file.channelTag = channelTag;
  file.flag = kind.flag;
  file.recordType = kind.recordType;
  file.channel = static_cast<std::uint8_t>(entry.channel);
  file.startTime = fromDeviceTime(entry.start);
  file.endTime = fromDeviceTime(entry.end);
  std::memcpy(file.fileName, entry.name, kSdkFileNameSize);
  file.fileSize = entry.size;
  file.deviceValue1 = static_cast<std::int32_t>(entry.deviceValue1);
  file.deviceValue2 = static_cast<std::int32_t>(entry.deviceValue2);
  file.deviceValue3 = entry.deviceValue3;
  return file;
}

SdkFileEntry toSdkFileEntry(const qorv::RecordFileInfo& file, bool withDeviceValues) {
  SdkFileEntry entry;
  std::memset(&entry, 0, sizeof(entry));
  entry.channel = file.channel;
  // Stops at the NUL so that the bytes after it stay zero. A name that fills all 128 bytes goes in
  // without a terminator.
  std::memcpy(entry.name, file.fileName, strnlen(file.fileName, kSdkFileNameSize));
  entry.size = file.fileSize;
  entry.start = toDeviceTime(file.startTime);
  entry.end = toDeviceTime(file.endTime);
  if (withDeviceValues) {
    entry.deviceValue1 = static_cast<CMN_DWORD>(file.deviceValue1);
    entry.deviceValue2 = static_cast<CMN_DWORD>(file.deviceValue2);
    entry.deviceValue3 = static_cast<CMN_BYTE>(file.deviceValue3);
  }
  return entry;
}

}  // namespace calmoth
