// Settings and state blocks the device keeps, I/O control, and the device search.
#include <cstdlib>
#include <map>

#include "support.h"

namespace cmntest {
namespace {

// Reads and writes the blocks a simulated device keeps, switches its inputs and outputs, and
// searches for devices. The settings tests read a block with getConfig, change it, write it with
// setConfig and read it again. Where the request itself matters, they compare the arguments the
// device logged. The search needs no login and delivers its finds to the recorder's callback.
TEST_F(SdkTest, SystemAttributesAreReadOnly) {
  const CMN_LONG handle = login();
  ASSERT_GT(handle, 0);
  CmnSystemAttributes attributes{};
  CMN_DWORD returned = 0;
  ASSERT_TRUE(sdk().getConfig(handle, cmn::kSettingSystemAttributes, -1, &attributes,
                              sizeof attributes, &returned, 500));
  EXPECT_EQ(returned, sizeof attributes);
  EXPECT_EQ(attributes.audioChannelCount, 1);
  EXPECT_EQ(attributes.talkChannelCount, 1);
  // Writes back the very bytes just read, so the refusal is due to the setting and not to its
  // content.
  EXPECT_FALSE(sdk().setConfig(handle, cmn::kSettingSystemAttributes, -1, &attributes,
                               sizeof attributes, 500));
  EXPECT_FALSE(sdk().getConfig(handle, 77, 0, &attributes, sizeof attributes, &returned, 500))
      << "no such setting";
}

TEST_F(SdkTest, SettingsBlockRoundTrip) {
  const CMN_LONG handle = login();
  ASSERT_GT(handle, 0);
  CmnSettingsBlock block{};
  CMN_DWORD returned = 0;
  ASSERT_TRUE(
      sdk().getConfig(handle, cmn::kSettingNetwork, 0, &block, sizeof block, &returned, 2000));
  // The size is spelled out rather than taken from sizeof, which pins the layout of the block.
  ASSERT_EQ(returned, 1852u);
  EXPECT_STREQ(block.textA, "127.0.0.1");
  EXPECT_EQ(block.interface0Mode, 1);
  std::strcpy(block.textA, "10.1.2.3");
  block.valueP = 8123;
  block.interface1Mode = 7;
  ASSERT_TRUE(sdk().setConfig(handle, cmn::kSettingNetwork, 0, &block, sizeof block, 1000));

  // A separate, zeroed block, so that equal bytes can only come from the second read.
  CmnSettingsBlock again{};
  ASSERT_TRUE(
      sdk().getConfig(handle, cmn::kSettingNetwork, 0, &again, sizeof again, &returned, 2000));
  // Comparing the memory covers the bytes the test does not set by name as well.
  EXPECT_EQ(std::memcmp(&again, &block, sizeof block), 0) << "every byte as written";
  EXPECT_EQ(lastArgs("config.set"),
            (nlohmann::json{{"command", 2}, {"channel", 0}, {"size", 1852}}));

  // A block of another size is not the settings block; a buffer that is short fails.
  EXPECT_FALSE(sdk().setConfig(handle, cmn::kSettingNetwork, 0, &block, 1000, 1000));
  // 1000 bytes cannot hold the 1852 the device has, and the read fails instead of delivering a
  // part.
  EXPECT_FALSE(sdk().getConfig(handle, cmn::kSettingNetwork, 0, &again, 1000, &returned, 2000));
  EXPECT_EQ(sdk().lastError(), cmn::testing::kErrBufferTooSmall);
  // The device may hold a block of another size: the size read says so.
  site->setSetting("nvr", cmn::kSettingNetwork, 0, std::vector<std::uint8_t>(1800, 0));
  ASSERT_TRUE(
      sdk().getConfig(handle, cmn::kSettingNetwork, 0, &again, sizeof again, &returned, 2000));
  // The buffer still has 1852 bytes, so only the returned size tells the caller how much of it is
  // the device's block.
  EXPECT_EQ(returned, 1800u);
}

TEST_F(SdkTest, ChannelTextsAreTablesOfThirtyTwoEntries) {
  const CMN_LONG handle = login();
  ASSERT_GT(handle, 0);
  // One entry more than the table has, because the first read claims 340 bytes beyond the table's
  // own size.
  std::vector<CmnTextEntry> table(kCmnTextEntries + 1);
  CMN_DWORD returned = 0;
  const CMN_DWORD whole = sizeof(CmnTextEntry) * kCmnTextEntries;
  ASSERT_TRUE(sdk().getConfig(handle, cmn::kSettingChannelTexts, 2, table.data(), whole + 340,
                              &returned, 1000));
  // A buffer with space to spare gets the size of the table back, not the size that was claimed.
  EXPECT_EQ(returned, whole);
  // Channels count from 0 and the texts from 1, so channel 2 is CH03.
  EXPECT_STREQ(table[0].text, "CH03");
  EXPECT_EQ(table[31].index, 31);

  // One entry read, one written: the first; the rest of the table stays.
  CmnTextEntry first{};
  ASSERT_TRUE(
      sdk().getConfig(handle, cmn::kSettingChannelTexts, 2, &first, sizeof first, &returned, 1000));
  EXPECT_EQ(returned, sizeof first);
  // The text is compared byte for byte after the round trip, so a character set conversion on the
  // way would show up.
  std::strcpy(first.text, "\xC7\xB0\xC3\xC5");  // two double-byte characters
  ASSERT_TRUE(sdk().setConfig(handle, cmn::kSettingChannelTexts, 2, &first, sizeof first, 500));
  ASSERT_TRUE(
      sdk().getConfig(handle, cmn::kSettingChannelTexts, 2, table.data(), whole, &returned, 1000));
  EXPECT_STREQ(table[0].text, "\xC7\xB0\xC3\xC5");
  // Entry 1 still carries its own index, so writing a single entry did not replace the table.
  EXPECT_EQ(table[1].index, 1);
  std::vector<CmnTextEntry> other(kCmnTextEntries);
  ASSERT_TRUE(
      sdk().getConfig(handle, cmn::kSettingChannelTexts, 1, other.data(), whole, &returned, 1000));
  EXPECT_STREQ(other[0].text, "CH02") << "another channel's table";
  EXPECT_FALSE(sdk().setConfig(handle, cmn::kSettingChannelTexts, 2, &first, 100, 500))
      << "not a whole entry";
}

TEST_F(SdkTest, StateListCountsTheChannels) {
  const CMN_LONG handle = login();
  ASSERT_GT(handle, 0);
  CmnStateList list;
  // Filled with a non-zero pattern, so the 0 found in entries[4] below must have been written by
  // the library.
  std::memset(&list, 0xEE, sizeof list);
  CMN_DWORD returned = 0;
  ASSERT_TRUE(sdk().queryState(handle, cmn::kStateList, &list, sizeof list, &returned, 1000));
  // The whole structure is returned although only four of its entries describe channels.
  EXPECT_EQ(returned, 4932u);
  ASSERT_EQ(list.count, 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(list.entries[i].values[0], i);
  EXPECT_EQ(list.entries[4].values[0], 0);
  EXPECT_FALSE(sdk().queryState(handle, 3, &list, sizeof list, &returned, 1000)) << "no such state";
}

TEST_F(SdkTest, IoControlSendsKindAndTheBuffersTwoValues) {
  const CMN_LONG handle = login();
  ASSERT_GT(handle, 0);
  std::int32_t values[2] = {1, 1};
  for (const CMN_DWORD kind :
       {cmn::kIoAlarmOutput, cmn::kIoAlarmInput, cmn::kIoRelay, cmn::kIoLight}) {
    EXPECT_TRUE(sdk().ioControl(handle, kind, values, sizeof values));
    EXPECT_EQ(lastArgs("io.control"), (nlohmann::json{{"kind", kind}, {"a", 1}, {"b", 1}}));
  }
  // Four bytes hold just the first value, so a is still 1 while b falls back to 0.
  EXPECT_TRUE(sdk().ioControl(handle, cmn::kIoRelay, values, 4));
  EXPECT_EQ(lastArgs("io.control")["b"], 0) << "a short buffer gives the rest as 0";
  // 4 is none of the kinds tried above.
  EXPECT_FALSE(sdk().ioControl(handle, 4, values, sizeof values));
  EXPECT_EQ(sdk().lastError(), cmn::testing::kErrUnsupported);
  // A null buffer is refused even though the length claims two values.
  EXPECT_FALSE(sdk().ioControl(handle, cmn::kIoRelay, nullptr, 8));
}

// The site listens for searches on a free port, so the test passes that port on through the
// environment before the search starts.
TEST_F(SdkTest, DeviceSearchReportsEveryCalmothDevice) {
  ::setenv("QORV_CMNETSDK_DISCOVERY_PORT", std::to_string(site->calmothDiscoveryPort()).c_str(), 1);
  const CMN_LONG search = sdk().startSearch(&Recorder::onDevice, &rec, 0);
  ASSERT_GT(search, 0);
  // Waits for at least two, since a device may be reported more than once.
  ASSERT_TRUE(rec.waitFor([&] { return rec.devices.size() >= 2; }));
  EXPECT_TRUE(sdk().stopSearch(search));
  EXPECT_FALSE(sdk().stopSearch(search));
  std::lock_guard lock(rec.mutex);
  std::map<std::string, CmnDeviceRecord> byId;
  // Keyed by id, so repeated reports of one device collapse into one and the last wins.
  for (const auto& d : rec.devices) byId[d.deviceId] = d;
  ASSERT_EQ(byId.size(), 2u);
  const CmnDeviceRecord& nvr = byId.at("CLM-NVR-9");
  // Reads the record at fixed offsets instead of by field name, which pins its binary layout:
  // address at 4, port at 68, hardware address at 200, type at 240.
  const auto* raw = reinterpret_cast<const char*>(&nvr);
  EXPECT_STREQ(raw + 4, "127.0.0.1");
  std::int32_t port;
  // Copied out because a cast to an integer pointer could break the alignment and aliasing rules.
  std::memcpy(&port, raw + 68, 4);
  EXPECT_EQ(port, site->port("nvr"));
  EXPECT_STREQ(raw + 200, "02:43:4c:00:09:01");
  EXPECT_STREQ(raw + 240, "NVR");
  EXPECT_STREQ(byId.at("CLM-IPC-9").typeText, "IPC");
}

}  // namespace
}  // namespace cmntest
