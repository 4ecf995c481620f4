// The device file as read: a Brivane device's channel layout, with its defaults, lands on
// the connection the device resolves to; a device without one has none.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "device_file.h"

namespace qorv::host::cli {
namespace {

namespace fs = std::filesystem;

TEST(DeviceFileLayout, IsReadWithItsDefaultsAndOnlyWhereGiven) {
  const fs::path folder =
      fs::temp_directory_path() / ("qorv-device-file-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const std::string path = (folder / "devices.yaml").string();
  std::ofstream(path) << "devices:\n"
                         "  hall:\n"
                         "    plugin: brivane\n"
                         "    address: 127.0.0.1\n"
                         "    port: 38000\n"
                         "    analog-channels: 4\n"
                         "  gate:\n"
                         "    plugin: /opt/qorv/libbrivane.so\n"
                         "    address: 127.0.0.1\n"
                         "    port: 38001\n"
                         "    first-ip-channel: 65\n"
                         "    analog-channels: 0\n"
                         "    first-analog-channel: 0\n"
                         "  yard: {plugin: calmoth, address: 127.0.0.1, port: 38100}\n";
  const DeviceFile file = readDeviceFile(path);
  fs::remove_all(folder);
  ASSERT_EQ(file.devices.size(), 3u);
  EXPECT_EQ(file.find("hall")->connection.channelLayout, (ChannelLayout{4, 1, 33}));
  EXPECT_EQ(file.find("gate")->connection.channelLayout, (ChannelLayout{0, 0, 65}));
  EXPECT_EQ(file.find("yard")->connection.channelLayout, std::nullopt);
}

}  // namespace
}  // namespace qorv::host::cli
