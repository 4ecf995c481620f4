// Configuration commands 1, 2 and 41, I/O control and the device clock (not supported).
// Every device block is cleared before it is read into; fields not listed pass through
// a read-modify-write unchanged.
#include <cstring>
#include <vector>

#include "SDKCalmothConnect.h"
#include "calmoth_tables.h"
#include "cmnetsdk_api.h"
#include "config_text.h"

using namespace qorv;
using calmoth::cmnApi;

namespace {

constexpr CMN_DWORD kTextsWaitMs = 1000;
constexpr CMN_DWORD kTextsWriteWaitMs = 500;
constexpr CMN_DWORD kStateWaitMs = 1000;
constexpr CMN_DWORD kSettingsReadWaitMs = 2000;
constexpr CMN_DWORD kSettingsWriteWaitMs = 1000;
constexpr CMN_LONG kEveryChannel = 0;  // the settings block belongs to channel 0
constexpr std::uint8_t kInterfaceOn = 7;
constexpr int kOptionTextAOnly = 1;

constexpr std::size_t kTextTableBytes = sizeof(CmnTextEntry) * kCmnTextEntries;  // 10,880
// This size goes to cmnetsdk as the buffer length in getTexts, so a changed CmnTextEntry or entry
// count stops the build instead of reaching the device call.
static_assert(kTextTableBytes == 10880);
constexpr int kStateEntries = 64;

// Keeps the low 16 bits without a range check: 80 stays 80, 65616 (65536 + 80) also becomes 80,
// and -1 becomes 65535.
std::uint16_t low16(std::int32_t v) { return static_cast<std::uint16_t>(v); }

}  // namespace

bool SDKCalmothConnect::GetDevConfig(Long loginHandle, int command, int channel, int, void* record,
                                     int, int, bool) {
  if (!record) return false;
  if (refusedKind(loginHandle, {HandleKind::Login}, "GetDevConfig")) return false;
  switch (command) {
    case kConfigTexts: return getTexts(loginHandle, channel, record);
    case kConfigStateList: return getStateList(loginHandle, record);
    case kConfigSettings: return getSettings(loginHandle, record);
    default: return false;
  }
}

bool SDKCalmothConnect::SetDevConfig(Long loginHandle, int command, int channel, void* record,
                                     int option, bool) {
  if (!record) return false;
  if (refusedKind(loginHandle, {HandleKind::Login}, "SetDevConfig")) return false;
  switch (command) {
    case kConfigTexts: return setTexts(loginHandle, channel, record);
    case kConfigSettings: return setSettings(loginHandle, record, option);
    default: return false;  // the state list is read only
  }
}

// Reads the channel's whole text table in one call and converts it entry by entry. The host's
// table is not touched unless the device read succeeds.
bool SDKCalmothConnect::getTexts(Long loginHandle, int channel, void* record) {
  const calmoth::CmnApi& api = cmnApi();
  if (!api.getConfig) return false;
  std::vector<CmnTextEntry> device(kCmnTextEntries);
  std::memset(device.data(), 0, kTextTableBytes);
  CMN_DWORD returned = 0;
  if (!api.getConfig(loginHandle, cmn::kSettingChannelTexts, channel, device.data(),
                     kTextTableBytes, &returned, kTextsWaitMs))
    return false;
  auto* host = static_cast<ConfigTextTable*>(record);
  // One index runs through both tables, so kConfigTextEntries must not exceed kCmnTextEntries.
  for (int j = 0; j < kConfigTextEntries; ++j) {
    host->entries[j].index = j;
    calmoth::deviceTextToHost(device[j].text, sizeof(device[j].text), host->entries[j].text,
                              sizeof(host->entries[j].text));
  }
  return true;
}

bool SDKCalmothConnect::setTexts(Long loginHandle, int channel, void* record) {
  const calmoth::CmnApi& api = cmnApi();
  if (!api.getConfig || !api.setConfig) return false;
  std::vector<CmnTextEntry> device(kCmnTextEntries);
  std::memset(device.data(), 0, kTextTableBytes);
  CMN_DWORD returned = 0;
  // Only the first entry is read and written back: the device takes one per call.
  if (!api.getConfig(loginHandle, cmn::kSettingChannelTexts, channel, device.data(),
                     sizeof(CmnTextEntry), &returned, kTextsWaitMs))
    return false;
  auto* host = static_cast<ConfigTextTable*>(record);
  for (int j = 0; j < kConfigTextEntries; ++j) {
    host->entries[j].index = j;
    calmoth::hostTextToDevice(host->entries[j].text, sizeof(host->entries[j].text), device[j].text,
                              sizeof(device[j].text));
  }
  return api.setConfig(loginHandle, cmn::kSettingChannelTexts, channel, device.data(),
                       sizeof(CmnTextEntry), kTextsWriteWaitMs) != 0;
}

bool SDKCalmothConnect::getStateList(Long loginHandle, void* record) {
  const calmoth::CmnApi& api = cmnApi();
  if (!api.queryState) return false;
  CmnStateList device;
  std::memset(&device, 0, sizeof(device));
  CMN_DWORD returned = 0;
  if (!api.queryState(loginHandle, cmn::kStateList, &device, sizeof(device), &returned,
                      kStateWaitMs))
    return false;
  auto* host = static_cast<ConfigStateList*>(record);
  std::memset(host, 0, sizeof(*host));
  // A count beyond what the block holds is not passed on: the host reads that many.
  const int count =
      device.count < 0 ? 0 : (device.count > kStateEntries ? kStateEntries : device.count);
  host->count = count;
  for (int i = 0; i < count; ++i) {
    for (int k = 0; k < 3; ++k) host->entries[i].values[k] = device.entries[i].values[k];
  }
  return true;
}

// Shared by getSettings and setSettings. True means that the call succeeded and filled the block
// to its full size; after false the content must not be used.
bool SDKCalmothConnect::readSettingsBlock(Long loginHandle, CmnSettingsBlock* block) {
  const calmoth::CmnApi& api = cmnApi();
  if (!api.getConfig) return false;
  std::memset(block, 0, sizeof(*block));
  CMN_DWORD returned = 0;
  const bool ok = api.getConfig(loginHandle, cmn::kSettingNetwork, kEveryChannel, block,
                                sizeof(*block), &returned, kSettingsReadWaitMs) != 0;
  // A block of another size is not the settings block: nothing of it is used.
  return ok && returned == sizeof(*block);
}

bool SDKCalmothConnect::getSettings(Long loginHandle, void* record) {
  auto* host = static_cast<ConfigSettingsBlock*>(record);
  CmnSettingsBlock block;
  if (!readSettingsBlock(loginHandle, &block)) {
    // Unlike the text and state reads, a failure here clears the host's block, which also leaves
    // getMarker at 0 instead of 1.
    std::memset(host, 0, sizeof(*host));
    return false;
  }
  // Byte for byte (no code-page conversion), each ending within its host field.
  calmoth::copyTextWithin(block.textA, sizeof(block.textA), host->textA, sizeof(host->textA));
  calmoth::copyTextWithin(block.textB, sizeof(block.textB), host->textB, sizeof(host->textB));
  calmoth::copyTextWithin(block.textC, sizeof(block.textC), host->textC, sizeof(host->textC));
  calmoth::copyTextWithin(block.textD, sizeof(block.textD), host->textD, sizeof(host->textD));
  host->valueP = block.valueP;
  host->valueQ = block.valueQ;
  host->getMarker = 1;
  // The interface modes are not reported. With both flags at 0, a record read here and passed on
  // to setSettings leaves interface0Mode and interface1Mode as the device has them.
  std::memset(host->flags, 0, sizeof(host->flags));
  std::memset(host->cleared110, 0, sizeof(host->cleared110));
  return true;
}

bool SDKCalmothConnect::setSettings(Long loginHandle, void* record, int option) {
  const auto* host = static_cast<const ConfigSettingsBlock*>(record);
  CmnSettingsBlock block;
  // The whole block is written back below, so without a good read the fields the host does not
  // supply would be sent as zeros. A failed read therefore ends the call.
  if (!readSettingsBlock(loginHandle, &block)) return false;
  // Option 1 with a non-zero valueP changes just textA and valueP. Option 1 with valueP 0 takes
  // the other branch and writes the full set, including that 0.
  if (option == kOptionTextAOnly && host->valueP != 0) {
    std::memcpy(block.textA, host->textA, sizeof(block.textA));
    block.valueP = low16(host->valueP);
  } else {
    std::memcpy(block.textA, host->textA, sizeof(block.textA));
    std::memcpy(block.textB, host->textB, sizeof(block.textB));
    std::memcpy(block.textC, host->textC, sizeof(block.textC));
    std::memcpy(block.textD, host->textD, sizeof(block.textD));
    block.valueP = low16(host->valueP);
    block.valueQ = low16(host->valueQ);
    // A flag of 1 sets the mode to kInterfaceOn. With another value the mode stays as it was read,
    // so a 0 does not switch an interface off.
    if (host->flags[0] == 1) block.interface0Mode = kInterfaceOn;
    if (host->flags[1] == 1) block.interface1Mode = kInterfaceOn;
  }
  const calmoth::CmnApi& api = cmnApi();
  return api.setConfig && api.setConfig(loginHandle, cmn::kSettingNetwork, kEveryChannel, &block,
                                        sizeof(block), kSettingsWriteWaitMs) != 0;
}

bool SDKCalmothConnect::SynDeviceTime(Long) {
  return false;  // Calmoth does not set device clocks
}

bool SDKCalmothConnect::IoControl(Long loginHandle, int selector, void* buffer, int length) {
  const auto kind = calmoth::ioKindFor(selector);
  if (!kind) return false;
  if (!buffer && length > 0) return false;
  if (refusedKind(loginHandle, {HandleKind::Login}, "IoControl")) return false;
  const calmoth::CmnApi& api = cmnApi();
  // The buffer goes to cmnetsdk unchanged; Calmoth neither reads nor changes it.
  return api.ioControl && api.ioControl(loginHandle, *kind, buffer, length) != 0;
}
