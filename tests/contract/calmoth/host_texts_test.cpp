// Texts that fill the device's field to its last byte reach the host's record cut so that
// they still end with a NUL within the host's field: discovered MAC addresses and the
// texts of the settings block (command 41).
#include <cstdlib>

#include "calmoth_fixture.h"

namespace qorv::test {
namespace {

TEST_F(CalmothContract, DiscoveredMacFillingItsFieldEndsWithinIt) {
  // A site of its own with one device whose MAC text is longer than the record's field;
  // cmnetsdk fills its 40 bytes to the last one.
  const std::string longMac = "02:43:4c:00:07:01:02:43:4c:00:07:01:02:43:4c:00";
  std::string error;
  auto site = devsim::Site::startJson(R"({"calmothDiscoveryPort": 0, "devices": [
      {"name": "wide", "family": "calmoth", "typeCode": 20, "serial": "CLM-WIDE-1",
       "mac": ")" + longMac + R"(", "users": [{"name": "admin", "password": "vorlu"}],
       "analogChannels": 1}]})",
                                      error, true);
  ASSERT_NE(site, nullptr) << error;
  ::setenv("QORV_CMNETSDK_DISCOVERY_PORT", std::to_string(site->calmothDiscoveryPort()).c_str(), 1);
  std::vector<DevSearchInfo> found(kMaxDiscoveredDevices);
  std::memset(found.data(), 0x6B, found.size() * sizeof(DevSearchInfo));
  int count = 0;
  bool listed = false;  // a loaded machine may answer after the first wait
  for (int i = 0; i < 10 && !listed; ++i) listed = api().SearchDevice(found.data(), &count, 300);
  ASSERT_TRUE(listed);
  ASSERT_GE(count, 1);
  const DevSearchInfo& entry = found[0];
  ASSERT_LT(strnlen(entry.macAddress, sizeof entry.macAddress), sizeof entry.macAddress);
  EXPECT_EQ(std::string(entry.macAddress), longMac.substr(0, sizeof entry.macAddress - 1));
}

TEST_F(CalmothContract, SettingsTextsFillingTheirFieldsEndWithinThem) {
  const Long handle = login();
  ASSERT_NE(handle, 0);
  std::vector<std::uint8_t> block(1852, 0);
  const struct {
    std::size_t deviceOffset, size;
    char fill;
  } texts[] = {{32, 16, 'A'}, {48, 16, 'B'}, {64, 16, 'C'}, {84, 32, 'D'}};
  for (const auto& t : texts) std::memset(block.data() + t.deviceOffset, t.fill, t.size);
  ASSERT_TRUE(site().setSetting("nvr", 2, 0, block));
  ConfigSettingsBlock read;
  std::memset(&read, 0x77, sizeof read);
  ASSERT_TRUE(api().GetDevConfig(handle, kConfigSettings, 0, 0, &read, 0, 0, false));
  const char* fields[] = {read.textA, read.textB, read.textC, read.textD};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE(texts[i].fill);
    ASSERT_LT(strnlen(fields[i], texts[i].size), texts[i].size);
    EXPECT_EQ(std::string(fields[i]), std::string(texts[i].size - 1, texts[i].fill));
  }
}

}  // namespace
}  // namespace qorv::test
