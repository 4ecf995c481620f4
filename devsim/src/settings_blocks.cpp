/*
 * Builds the bytes a simulated device starts with, from its configuration. One function fills a
 * map of setting blocks keyed by command and channel, the other a single state list. Both walk the
 * numbers from channelNumbers, so the text tables and the state entries cover the same channels in
 * the same order. Records are zeroed first, filled field by field and then copied out as raw
 * bytes.
 */
#include "settings_blocks.h"

#include <cstdio>
#include <cstring>

namespace qorv::devsim {

namespace {

template <std::size_t N>
void putText(char (&field)[N], const std::string& text) {
  // Clearing the field first supplies the closing zero, since at most N - 1 characters follow. A
  // 40-character name in the 32-byte hostName keeps its first 31.
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

template <class T>
std::vector<std::uint8_t> bytesOf(const T& record) {
  // The records are packed, so their memory is already the block's layout, without padding.
  const auto* p = reinterpret_cast<const std::uint8_t*>(&record);
  return {p, p + sizeof record};
}

constexpr std::uint8_t kInterfaceAuto = 1;
constexpr std::uint16_t kServicePort = 37777;
constexpr std::uint16_t kWebPort = 80;
constexpr std::int32_t kMainBitrate = 2048;

}  // namespace

std::vector<std::uint32_t> channelNumbers(const DeviceConfig& c) {
  std::vector<std::uint32_t> channels;
  // Analog channels come before IP ones: 2 analog from 0 and 1 IP from 32 give 0, 1, 32.
  for (std::uint32_t i = 0; i < c.analogCount; ++i) channels.push_back(c.firstAnalogChannel + i);
  for (std::uint32_t i = 0; i < c.ipCount; ++i) channels.push_back(c.firstIpChannel + i);
  return channels;
}

std::map<BlockKey, SettingBlock> initialSettingBlocks(const DeviceConfig& c) {
  std::map<BlockKey, SettingBlock> blocks;

  SystemAttributesBlock attributes{};
  attributes.audioChannels = static_cast<std::uint8_t>(c.audioChannels);
  attributes.talkChannels = c.audioChannels > 0 ? 1 : 0;
  blocks[{kBlockSystemAttributes, kWholeDevice}] = {bytesOf(attributes), 0, true};

  NetworkBlock network{};
  network.servicePort = kServicePort;
  network.webPort = kWebPort;
  putText(network.address, "127.0.0.1");
  putText(network.mask, "255.0.0.0");
  putText(network.gateway, "127.0.0.1");
  putText(network.hostName, c.name);
  network.interface0Mode = kInterfaceAuto;
  network.interface1Mode = kInterfaceAuto;
  blocks[{kBlockNetwork, kNetworkChannel}] = {bytesOf(network), 0, false};

  for (const std::uint32_t channel : channelNumbers(c)) {
    std::vector<std::uint8_t> table(sizeof(TextEntry) * kTextEntries, 0);
    for (std::size_t j = 0; j < kTextEntries; ++j) {
      TextEntry entry{};
      entry.index = static_cast<std::int32_t>(j);
      // Entry 0 is the channel's title, the others its overlay lines (empty at first).
      if (j == 0) {
        char title[32];
        // Channel numbers count from 0 but titles from 1, so channel 0 becomes "CH01".
        std::snprintf(title, sizeof title, "CH%02u", channel + 1);
        putText(entry.text, title);
      }
      std::memcpy(table.data() + j * sizeof(TextEntry), &entry, sizeof entry);
    }
    // An item size of one entry lets a write replace just the leading entries.
    blocks[{kBlockChannelTexts, channel}] = {std::move(table), sizeof(TextEntry), false};
  }
  return blocks;
}

std::map<std::uint32_t, std::vector<std::uint8_t>> initialStateBlocks(const DeviceConfig& c) {
  StateListBlock list{};
  const auto channels = channelNumbers(c);
  for (const std::uint32_t channel : channels) {
    // The list holds 64 entries; channels beyond that are left out.
    if (static_cast<std::size_t>(list.count) == kStateEntries) break;
    StateEntry& e = list.entries[list.count++];
    e.channel = static_cast<std::int32_t>(channel);
    e.recording = 1;
    e.bitrate = kMainBitrate;
  }
  return {{kStateChannels, bytesOf(list)}};
}

}  // namespace qorv::devsim
