// 64 live channels through each plug-in at twice real time: every frame the device sent
// reaches the host callback once and in order, under the handle the host was given, and
// the host counts exactly the blocks and bytes the device sent.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <thread>

#include "debug_capture.h"
#include "devsim/media.h"
#include "load_driver.h"
#include "qorv_media/stream_head.h"

namespace qorv::test {
namespace {

using load::FrameCheck;
using load::PluginProfile;

constexpr int kChannels = 64;
constexpr double kLivePace = 2.0;
constexpr auto kStreamTime = std::chrono::seconds(30);

// Each stream goes quiet after this many data blocks (about kStreamTime of media at the
// live pace), so that what the device sent is fixed and the host must end up with all of
// it. Blocks average 2176 bytes (256..4096).
std::uint32_t blocksPerStream() {
  const auto ticks =
      static_cast<std::uint64_t>(kStreamTime.count() * devsim::kFrameRate * kLivePace);
  return static_cast<std::uint32_t>(devsim::recordingBytes(devsim::fixture(false), ticks) / 2176);
}

class Lossless : public ::testing::TestWithParam<PluginProfile> {};

TEST_P(Lossless, SixtyFourChannelsArriveWhole) {
  const PluginProfile& plugin = GetParam();
  std::string error;
  auto library = host::PluginLibrary::open(runPath(plugin.library), &error);
  ASSERT_NE(library, nullptr) << error;
  const host::PluginApi& api = library->api();
  auto site =
      devsim::Site::startJson(load::loadSiteJson(plugin, kChannels, kLivePace, 4), error, true);
  ASSERT_NE(site, nullptr) << error;
  const std::uint32_t blocks = blocksPerStream();
  devsim::FaultConfig quietAfter;
  quietAfter.op = "live.open";
  quietAfter.stall = true;
  quietAfter.stallAfterBlocks = blocks;
  ASSERT_TRUE(site->addFault("load", quietAfter));

  ASSERT_TRUE(api.InitSDK(plugin.adapterId));
  LoginDeviceInfo info{};
  int loginError = 0;
  const Long login = api.LoginDevice("127.0.0.1", site->port("load"), "admin",
                                     plugin.password.c_str(), &info, &loginError, 0);
  ASSERT_NE(login, 0) << "error " << loginError;
  EXPECT_EQ(info.channelCount, kChannels);

  std::deque<FrameCheck> checks(kChannels);
  std::vector<Long> views;
  for (int channel = 0; channel < kChannels; ++channel) {
    int viewError = 0;
    const Long view = api.StartRealPlay(login, channel, kStreamMain, nullptr, &FrameCheck::onStream,
                                        reinterpret_cast<UserValue>(&checks[channel]), &viewError);
    ASSERT_NE(view, 0) << "channel " << channel << ", error " << viewError;
    views.push_back(view);
  }

  // Done when every stream at the device has gone quiet and its host has caught up.
  const std::uint64_t sentBlocks = blocks + 1;  // the stream head first
  const auto deadline = std::chrono::steady_clock::now() + kStreamTime + std::chrono::seconds(30);
  std::vector<devsim::StreamSent> sent;
  for (;;) {
    sent = site->openStreams("load");
    bool done = sent.size() == kChannels;
    for (const auto& s : sent) done = done && s.blocks == sentBlocks;
    for (int c = 0; c < kChannels && done; ++c) done = checks[c].report().blocks >= sentBlocks;
    if (done || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // What may still be on its way was sent; give it a moment more.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kChannels));

  for (int c = 0; c < kChannels; ++c) {
    SCOPED_TRACE("host channel " + std::to_string(c) + ", handle " + std::to_string(views[c]));
    const std::uint32_t deviceChannel = plugin.firstChannel + static_cast<std::uint32_t>(c);
    const devsim::StreamSent* device = nullptr;
    for (const auto& s : sent)
      if (s.channel == deviceChannel) device = &s;
    ASSERT_NE(device, nullptr) << "device channel " << deviceChannel << " has no stream";
    EXPECT_EQ(device->blocks, sentBlocks) << "the device did not finish in time";

    const FrameCheck::Report got = checks[c].report();
    EXPECT_EQ(got.faults, std::vector<std::string>{});
    EXPECT_EQ(got.handles, std::vector<Long>{views[c]});
    EXPECT_GT(got.frames, 0u);
    ASSERT_TRUE(got.headChannel.has_value()) << "the stream head went missing";
    EXPECT_EQ(*got.headChannel, deviceChannel);
    EXPECT_EQ(got.blocks, device->blocks);
    EXPECT_EQ(got.bytes, device->bytes);
    EXPECT_EQ(got.skipped, media::kStreamHeadSize) << "bytes outside frames besides the head";
  }

  for (Long view : views) EXPECT_EQ(api.StopRealPlay(view, 0, 0), 1);
  EXPECT_TRUE(site->openStreams("load").empty())
      << "the device still sends streams the host stopped";
  EXPECT_NE(api.Logout(login), 0);
  api.UnInitSDK();
}

INSTANTIATE_TEST_SUITE_P(Plugins, Lossless, ::testing::ValuesIn(load::plugins()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qorv::test
