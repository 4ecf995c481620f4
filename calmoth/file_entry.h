// Translation between the host's RecordFileInfo and cmnetsdk's description of a recorded
// file (SdkFileEntry, 196 bytes). A RecordFileInfo that came from a search goes back to
// the device with the same channel byte, name, size, times and device values.
#pragma once

#include <cstdint>

#include "cmnetsdk.h"
#include "qorv/records.h"

namespace calmoth {

using SdkFileEntry = CmnFileEntry;

inline constexpr std::size_t kSdkFileNameSize = sizeof(SdkFileEntry::name);  // 128

// A host time (time_t, 32 bits) as the device's local broken-down time.
CmnTime toDeviceTime(std::int32_t time);

// One search result: the entry's whole name area, the other 128 bytes of fileName zero.
qorv::RecordFileInfo toRecordFileInfo(const SdkFileEntry& entry, std::int32_t channelTag);

// The device's file description rebuilt from a host entry. The name is read up to its
// NUL, at most 128 bytes. `withDeviceValues` false leaves device values 1 to 3 at 0 (the
// form cmnetsdk's own download takes). The record kind is always 0.
SdkFileEntry toSdkFileEntry(const qorv::RecordFileInfo& file, bool withDeviceValues);

}  // namespace calmoth
