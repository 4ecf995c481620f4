// The channel a key frame is asked on: Brivane's by the device's channel layout (its IP
// channels after the analog ones, each group from its own first number), nothing for a
// channel the device does not have; Calmoth's the host channel.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

#include "operations.h"

namespace qorv::host::cli {
namespace {

TEST(KeyFrameChannel, FollowsTheFamilyAndTheDevicesLayout) {
  // 4 analog from 1 and 8 IP from 33, as the login counted 12.
  const ChannelLayout recorder{4, 1, 33, 12};
  struct Case {
    const char* what;
    Family family;
    std::optional<ChannelLayout> layout;
    int hostChannel;
    std::optional<int> sent;
  };
  const Case cases[] = {
      {"first analog", Family::brivane, recorder, 0, 1},
      {"last analog", Family::brivane, recorder, 3, 4},
      {"first IP", Family::brivane, recorder, 4, 33},
      {"second IP", Family::brivane, recorder, 5, 34},
      {"last IP", Family::brivane, recorder, 11, 40},
      {"past the count", Family::brivane, recorder, 12, std::nullopt},
      {"negative", Family::brivane, recorder, -1, std::nullopt},
      {"no layout: analog from 1", Family::brivane, std::nullopt, 5, 6},
      {"no layout, the last int", Family::brivane, std::nullopt, INT_MAX, std::nullopt},
      {"IP only", Family::brivane, ChannelLayout{0, 1, 33, 8}, 0, 33},
      {"analog from 0", Family::brivane, ChannelLayout{2, 0, 17, 4}, 1, 1},
      {"IP from 17", Family::brivane, ChannelLayout{2, 0, 17, 4}, 3, 18},
      // The count is the device's own: a file that claims more analog channels than the
      // device has does not make them exist.
      {"file says more analog", Family::brivane, ChannelLayout{8, 1, 33, 4}, 5, std::nullopt},
      {"count unknown: past the analog", Family::brivane, ChannelLayout{4, 1, 33}, 100, 129},
      {"count unknown, far past", Family::brivane, ChannelLayout{0, 1, INT_MAX, std::nullopt}, 1,
       std::nullopt},
      {"Calmoth", Family::calmoth, std::nullopt, 5, 5},
      {"Calmoth ignores a layout", Family::calmoth, recorder, 5, 5},
      {"an unrecognised plug-in", Family::unknown, recorder, 5, 5},
  };
  for (const Case& c : cases)
    EXPECT_EQ(keyFrameChannel(c.family, c.layout, c.hostChannel), c.sent) << c.what;
}

TEST(KeyFrameChannel, TheLoginsCountCompletesTheLayout) {
  const ChannelLayout file{4, 1, 33};
  EXPECT_EQ(withDeviceChannels(file, 12)->deviceChannels, 12);
  EXPECT_EQ(withDeviceChannels(file, -1)->deviceChannels, std::nullopt) << "not written";
  EXPECT_EQ(withDeviceChannels(std::nullopt, 12), std::nullopt);
  EXPECT_EQ(describeLayout(*withDeviceChannels(file, 12)), "4 analog from 1, 8 IP from 33");
  EXPECT_EQ(describeLayout(file), "4 analog from 1, IP from 33");
  EXPECT_EQ(describeLayout(ChannelLayout{1, 1, 33, 1}), "1 analog from 1, no IP");
}

}  // namespace
}  // namespace qorv::host::cli
