// How cmnetsdk's numbers map onto the wire's generic requests and the device's codes.
#pragma once

#include <optional>
#include <utility>

#include "cmnetsdk.h"
#include "cmnetsdk_testing.h"
#include "qorv_sdk_client/client.h"
#include "qorv_wire/messages.h"

namespace qorv::cmn {

template <class K, class V, std::size_t N>
constexpr std::optional<V> lookup(const std::pair<K, V> (&table)[N], K key) {
  for (const auto& [k, v] : table)
    if (k == key) return v;
  return std::nullopt;
}

// Live stream kinds (ordinal 88): the main stream, or the device's sub stream for the
// three sub kinds and the mobile kind.
inline constexpr std::pair<CMN_DWORD, std::uint8_t> kLiveKinds[] = {
    {::cmn::kStreamMain, 0}, {::cmn::kStreamSub1, 1},   {::cmn::kStreamSub2, 1},
    {::cmn::kStreamSub3, 1}, {::cmn::kStreamMobile, 1},
};

// Search types (ordinal 22) -> the device's record kind; 0 searches every kind.
inline constexpr std::uint32_t kAnyKind = 255;
inline constexpr std::pair<CMN_LONG, std::uint32_t> kSearchTypes[] = {
    {::cmn::testing::kSearchAll, kAnyKind}, {1, 1}, {2, 2}, {3, 0}, {4, 3}, {5, 4},
};

// I/O kinds (ordinal 77) the devices carry out.
inline constexpr CMN_DWORD kIoKinds[] = {::cmn::kIoAlarmOutput, ::cmn::kIoAlarmInput,
                                         ::cmn::kIoRelay, ::cmn::kIoLight};

// Setting commands whose blocks are tables of fixed-size items: a smaller buffer reads
// the first items that fit.
inline constexpr std::pair<CMN_DWORD, std::size_t> kItemSizes[] = {
    {::cmn::kSettingChannelTexts, sizeof(CmnTextEntry)},
};

// The login error of a device's refusal: the device answers in the same numbering.
constexpr int loginErrorOf(std::uint32_t status) {
  return status >= ::cmn::kErrPassword && status <= ::cmn::kErrUnreachable
             ? static_cast<int>(status)
             : ::cmn::kErrOther;
}

// The last error of a failed request.
inline CMN_DWORD errorOf(const sdk_client::Reply& reply) {
  switch (reply.transport) {
    case sdk_client::Transport::ok: return reply.status;
    case sdk_client::Transport::timeout: return ::cmn::kErrTimeout;
    default: return ::cmn::kErrUnreachable;
  }
}

}  // namespace qorv::cmn
