// The fixed-layout blocks a device of a family with settings blocks keeps (Calmoth):
// its system attributes, its network settings, a table of texts per channel and a state
// list. Clients read and write them whole over config.get / config.set / state.get;
// only the fields below mean something to the simulator, the rest is kept as written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "devsim/config.h"

namespace qorv::devsim {

// Where the blocks live: (setting command, channel). Device-wide blocks sit on the
// channel given here.
inline constexpr std::uint32_t kBlockSystemAttributes = 1;  // read only
inline constexpr std::uint32_t kBlockNetwork = 2;
inline constexpr std::uint32_t kBlockChannelTexts = 3;      // one per channel
inline constexpr std::uint32_t kStateChannels = 9;          // state kind
inline constexpr std::uint32_t kWholeDevice = 0xFFFFFFFFu;  // channel of the attributes
inline constexpr std::uint32_t kNetworkChannel = 0;

#pragma pack(push, 1)
struct SystemAttributesBlock {
  std::uint8_t reserved0[182];
  std::uint8_t audioChannels;  // 182
  std::uint8_t talkChannels;   // 183
  std::uint8_t reserved184[28];
};
static_assert(sizeof(SystemAttributesBlock) == 212);
static_assert(offsetof(SystemAttributesBlock, audioChannels) == 182);
static_assert(offsetof(SystemAttributesBlock, talkChannels) == 183);

struct NetworkBlock {
  std::uint8_t reserved0[22];
  std::uint16_t servicePort;  // 22
  std::uint16_t webPort;      // 24
  std::uint8_t reserved26[6];
  char address[16];  // 32
  char mask[16];     // 48
  char gateway[16];  // 64
  std::uint8_t reserved80[2];
  std::uint8_t interface0Mode;  // 82
  std::uint8_t reserved83;
  char hostName[32];  // 84
  std::uint8_t reserved116[58];
  std::uint8_t interface1Mode;  // 174
  std::uint8_t reserved175[1677];
};
static_assert(sizeof(NetworkBlock) == 1852);
static_assert(offsetof(NetworkBlock, servicePort) == 22);
static_assert(offsetof(NetworkBlock, webPort) == 24);
static_assert(offsetof(NetworkBlock, address) == 32);
static_assert(offsetof(NetworkBlock, mask) == 48);
static_assert(offsetof(NetworkBlock, gateway) == 64);
static_assert(offsetof(NetworkBlock, interface0Mode) == 82);
static_assert(offsetof(NetworkBlock, hostName) == 84);
static_assert(offsetof(NetworkBlock, interface1Mode) == 174);

struct TextEntry {
  std::int32_t index;
  char text[336];  // 4
};
static_assert(sizeof(TextEntry) == 340);
static_assert(offsetof(TextEntry, text) == 4);
inline constexpr std::size_t kTextEntries = 32;

struct StateEntry {
  std::int32_t channel;    // 0
  std::int32_t recording;  // 4: 1 while the channel records
  std::int32_t bitrate;    // 8: kbit/s
  std::uint8_t reserved12[64];
};
static_assert(sizeof(StateEntry) == 76);
static_assert(offsetof(StateEntry, bitrate) == 8);
inline constexpr std::size_t kStateEntries = 64;
struct StateListBlock {
  std::int32_t count;
  StateEntry entries[kStateEntries];  // 4
  std::uint8_t reserved4868[64];
};
static_assert(sizeof(StateListBlock) == 4932);
static_assert(offsetof(StateListBlock, entries) == 4);
#pragma pack(pop)

struct SettingBlock {
  std::vector<std::uint8_t> bytes;
  std::size_t itemSize = 0;  // writes replace whole items from the start; 0 = the whole block
  bool readOnly = false;
};
using BlockKey = std::pair<std::uint32_t, std::uint32_t>;  // command, channel

// The blocks a new device starts with, made from its configuration.
std::map<BlockKey, SettingBlock> initialSettingBlocks(const DeviceConfig& config);
std::map<std::uint32_t, std::vector<std::uint8_t>> initialStateBlocks(const DeviceConfig& config);

// The device's channel numbers, in order.
std::vector<std::uint32_t> channelNumbers(const DeviceConfig& config);

}  // namespace qorv::devsim
