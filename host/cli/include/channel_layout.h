// How a Brivane device numbers its channels: its analog channels from one number, its IP
// channels from another (4 analog from 1 and 8 IP from 33: channels 1-4 and 33-40). The
// plug-in maps the host's 0-based channels onto these numbers in every call but
// Qorv_MakeKeyFrame, which hands its channel to the device as given; so the host needs the
// layout for that one call. The plug-in interface tells a host only the total (the login's
// channel count), so the analog count and the first numbers come from the device file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qorv::host::cli {

struct ChannelLayout {
  int analogChannels = 0;
  int firstAnalogChannel = 1;
  int firstIpChannel = 33;
  // All the device's channels, analog and IP, as its login reported them; the IP channels
  // are the ones after the analog ones. Unknown until the login (or when the plug-in did
  // not say): then no channel past the analog ones is refused.
  std::optional<int> deviceChannels = std::nullopt;

  friend bool operator==(const ChannelLayout&, const ChannelLayout&) = default;
};

// The device's number for host channel `hostChannel` (0-based): below the analog count,
// first analog channel + host channel; after that, first IP channel + (host channel -
// analog count). Nothing for a channel the device does not have: a negative one, or one at
// or past its channel count when that is known.
std::optional<int> deviceChannel(const ChannelLayout& layout, int hostChannel);

// The layout with the channel count a login wrote into LoginDeviceInfo::channelCount
// (negative: not written, the count stays unknown). No layout stays none.
std::optional<ChannelLayout> withDeviceChannels(std::optional<ChannelLayout> layout,
                                                std::int32_t channelCount);

// "4 analog from 1, 8 IP from 33"; "1 analog from 1, no IP"; "4 analog from 1, IP from 33"
// while the count is unknown.
std::string describeLayout(const ChannelLayout& layout);

}  // namespace qorv::host::cli
