#include "channel_layout.h"

#include <algorithm>
#include <limits>

#include "operations.h"

namespace qorv::host::cli {

std::optional<int> deviceChannel(const ChannelLayout& layout, int hostChannel) {
  if (hostChannel < 0) return std::nullopt;
  if (layout.deviceChannels && hostChannel >= *layout.deviceChannels) return std::nullopt;
  const std::int64_t number =
      hostChannel < layout.analogChannels
          ? std::int64_t{layout.firstAnalogChannel} + hostChannel
          : std::int64_t{layout.firstIpChannel} + (hostChannel - layout.analogChannels);
  // Only a count that is not known lets a channel this far through; no device has it.
  if (number > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(number);
}

std::optional<ChannelLayout> withDeviceChannels(std::optional<ChannelLayout> layout,
                                                std::int32_t channelCount) {
  if (layout && channelCount >= 0) layout->deviceChannels = channelCount;
  return layout;
}

std::string describeLayout(const ChannelLayout& layout) {
  std::string ip = "IP from " + std::to_string(layout.firstIpChannel);
  if (layout.deviceChannels) {
    const int count = std::max(0, *layout.deviceChannels - layout.analogChannels);
    ip = count == 0 ? "no IP" : std::to_string(count) + " " + ip;
  }
  return std::to_string(layout.analogChannels) + " analog from " +
         std::to_string(layout.firstAnalogChannel) + ", " + ip;
}

std::optional<int> keyFrameChannel(Family family, const std::optional<ChannelLayout>& layout,
                                   int hostChannel) {
  if (family != Family::brivane) return hostChannel;
  if (!layout) {
    // Every channel analog, numbered from 1, as the device file says nothing else.
    if (hostChannel < 0 || hostChannel == std::numeric_limits<int>::max()) return std::nullopt;
    return hostChannel + 1;
  }
  return deviceChannel(*layout, hostChannel);
}

}  // namespace qorv::host::cli
