// Binary records and command codes shared by the host and both adapters: PTZ, record
// search, playback, download, device discovery, configuration and I/O control.
// Little-endian, packed exactly as listed; reserved ranges belong to the host.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qorv {

// ---- PTZ --------------------------------------------------------------------------------

// Host PTZ command codes. Codes not listed (16..31, 50..52, > 54, negatives) are unsupported.
enum PtzCode : int {
  kPtzTiltUp = 0,
  kPtzTiltDown = 1,
  kPtzPanLeft = 2,
  kPtzPanRight = 3,
  kPtzZoomIn = 4,
  kPtzZoomOut = 5,
  kPtzFocusNear = 6,
  kPtzFocusFar = 7,
  kPtzIrisOpen = 8,
  kPtzIrisClose = 9,
  kPtzUnassigned10 = 10,
  kPtzGotoPreset = 11,
  kPtzSetPreset = 12,
  kPtzDeletePreset = 13,
  kPtzCruise = 14,  // run (stop flag 0) or stop a cruise
  kPtzCalmoth15 = 15,
  kPtzUpLeft = 32,
  kPtzUpRight = 33,
  kPtzDownLeft = 34,
  kPtzDownRight = 35,
  kPtzReadCruiseList = 36,
  kPtzAddCruisePoint = 37,
  kPtzRemoveCruisePoint = 38,
  kPtzCalmoth39 = 39,
  kPtzAutoPanStart = 40,
  kPtzAutoPanStop = 41,
  kPtzCalmoth42 = 42,
  kPtzCalmoth43 = 43,
  kPtzCalmoth44 = 44,
  kPtzCalmoth45 = 45,
  kPtzTrackRecordStart = 46,
  kPtzTrackRecordStop = 47,
  kPtzTrackRun = 48,
  kPtzTrackStop = 49,
  kPtzAuxOn = 53,
  kPtzAuxOff = 54,
};

#pragma pack(push, 1)

// PTZ parameters. Adapters read only these 21 bytes; the host may make the record longer.
struct PtzParam {
  std::int32_t slot0;     // cruise number (14, 37, 38); auxiliary number (53, 54)
  std::int32_t slot1;     // speed (movement codes); preset number (11, 12, 13, 37, 38)
  std::int32_t slot2;     // dwell time (37)
  std::int32_t slot3;     // cruise step speed (37)
  std::int32_t slot4;     // 0-based point position inside the cruise (37, 38)
  std::uint8_t stopFlag;  // 0 = start/run, nonzero = stop
};
static_assert(sizeof(PtzParam) == 21);
static_assert(offsetof(PtzParam, slot0) == 0);
static_assert(offsetof(PtzParam, slot1) == 4);
static_assert(offsetof(PtzParam, slot2) == 8);
static_assert(offsetof(PtzParam, slot3) == 12);
static_assert(offsetof(PtzParam, slot4) == 16);
static_assert(offsetof(PtzParam, stopFlag) == 20);

struct PtzCruisePoint {
  std::uint8_t index;   // point index j
  std::uint8_t preset;  // preset number
  std::uint8_t speed;
  std::uint8_t dwell;
  std::uint8_t reserved[33];
};
static_assert(sizeof(PtzCruisePoint) == 37);
static_assert(offsetof(PtzCruisePoint, index) == 0);
static_assert(offsetof(PtzCruisePoint, preset) == 1);
static_assert(offsetof(PtzCruisePoint, speed) == 2);
static_assert(offsetof(PtzCruisePoint, dwell) == 3);

inline constexpr int kCruisePointsPerRoute = 32;
inline constexpr int kCruiseRouteCount = 32;

struct PtzCruiseRoute {
  std::uint8_t reserved0[9];
  std::uint8_t cruiseNumber;  // written only when the cruise has at least one point
  std::uint8_t pointCount;    // 0..32, written whenever the device answered
  std::uint8_t reserved11[2];
  PtzCruisePoint points[kCruisePointsPerRoute];
  std::uint8_t reserved1197[1175];
};
static_assert(sizeof(PtzCruiseRoute) == 2372);
static_assert(offsetof(PtzCruiseRoute, cruiseNumber) == 9);
static_assert(offsetof(PtzCruiseRoute, pointCount) == 10);
static_assert(offsetof(PtzCruiseRoute, points) == 13);
static_assert(offsetof(PtzCruiseRoute, points[1]) == 13 + 37);
static_assert(sizeof(PtzCruiseRoute) * kCruiseRouteCount == 75904);

// ---- Record search ----------------------------------------------------------------------

struct RecordQueryCondition {
  std::uint8_t reserved0[8];
  std::int32_t loginHandle;
  std::int32_t channelTag;  // copied into offset 0 of every result entry
  std::int32_t channel;     // 0-based host channel
  std::int32_t startTime;   // time_t
  std::int32_t endTime;     // time_t
  std::int32_t recordType;  // 0 = every type
  std::int32_t maxCount;    // entries the result list may hold (Calmoth)
  std::uint8_t reserved36[264];
};
static_assert(sizeof(RecordQueryCondition) == 300);
static_assert(offsetof(RecordQueryCondition, loginHandle) == 8);
static_assert(offsetof(RecordQueryCondition, channelTag) == 12);
static_assert(offsetof(RecordQueryCondition, channel) == 16);
static_assert(offsetof(RecordQueryCondition, startTime) == 20);
static_assert(offsetof(RecordQueryCondition, endTime) == 24);
static_assert(offsetof(RecordQueryCondition, recordType) == 28);
static_assert(offsetof(RecordQueryCondition, maxCount) == 32);
static_assert(offsetof(RecordQueryCondition, reserved36) == 36);

inline constexpr std::size_t kRecordFileNameSize = 256;

struct RecordFileInfo {
  std::int32_t channelTag;
  std::uint8_t reserved4;
  std::uint8_t flag;        // Calmoth: 1 for files of the device's record kind 4
  std::uint8_t recordType;  // per adapter
  std::uint8_t channel;     // Brivane: host channel; Calmoth: device channel of the file
  std::uint8_t reserved8[4];
  std::int32_t startTime;  // time_t
  std::int32_t endTime;    // time_t
  char fileName[kRecordFileNameSize];
  std::uint32_t fileSize;  // Brivane: bytes; Calmoth: kilobytes
  std::uint8_t reserved280[256];
  std::int32_t deviceValue1;  // Calmoth: opaque, passed back to the device
  std::int32_t deviceValue2;  // Calmoth: opaque, passed back to the device
  std::uint8_t reserved544[4];
  std::int32_t deviceValue3;  // Calmoth: a byte widened to 32 bits
};
static_assert(sizeof(RecordFileInfo) == 552);
static_assert(offsetof(RecordFileInfo, channelTag) == 0);
static_assert(offsetof(RecordFileInfo, reserved4) == 4);
static_assert(offsetof(RecordFileInfo, flag) == 5);
static_assert(offsetof(RecordFileInfo, recordType) == 6);
static_assert(offsetof(RecordFileInfo, channel) == 7);
static_assert(offsetof(RecordFileInfo, reserved8) == 8);
static_assert(offsetof(RecordFileInfo, startTime) == 12);
static_assert(offsetof(RecordFileInfo, endTime) == 16);
static_assert(offsetof(RecordFileInfo, fileName) == 20);
static_assert(offsetof(RecordFileInfo, fileSize) == 276);
static_assert(offsetof(RecordFileInfo, reserved280) == 280);
static_assert(offsetof(RecordFileInfo, deviceValue1) == 536);
static_assert(offsetof(RecordFileInfo, deviceValue2) == 540);
static_assert(offsetof(RecordFileInfo, reserved544) == 544);
static_assert(offsetof(RecordFileInfo, deviceValue3) == 548);

// ---- Device discovery -------------------------------------------------------------------

inline constexpr int kMaxDiscoveredDevices = 100;

struct DevSearchInfo {
  char name[64];
  char ipAddress[32];
  char userName[64];
  char password[64];
  std::int32_t port;
  char macAddress[40];
  std::int32_t deviceClass;
  std::int32_t adapterId;
  std::uint8_t reserved276[144];
};
static_assert(sizeof(DevSearchInfo) == 420);
static_assert(offsetof(DevSearchInfo, name) == 0);
static_assert(offsetof(DevSearchInfo, ipAddress) == 64);
static_assert(offsetof(DevSearchInfo, userName) == 96);
static_assert(offsetof(DevSearchInfo, password) == 160);
static_assert(offsetof(DevSearchInfo, port) == 224);
static_assert(offsetof(DevSearchInfo, macAddress) == 228);
static_assert(offsetof(DevSearchInfo, deviceClass) == 268);
static_assert(offsetof(DevSearchInfo, adapterId) == 272);
static_assert(offsetof(DevSearchInfo, reserved276) == 276);
static_assert(sizeof(DevSearchInfo) * kMaxDiscoveredDevices == 42000);

// ---- Device configuration ---------------------------------------------------------------

enum ConfigCommand : int {
  kConfigTexts = 1,      // ConfigTextTable, get and set
  kConfigStateList = 2,  // ConfigStateList, get only
  kConfigSettings = 41,  // ConfigSettingsBlock, get and set
};

struct ConfigTextEntry {
  std::int32_t index;  // the adapter writes j, on get and on set
  char text[128];      // UTF-8
};
static_assert(sizeof(ConfigTextEntry) == 132);
static_assert(offsetof(ConfigTextEntry, index) == 0);
static_assert(offsetof(ConfigTextEntry, text) == 4);

inline constexpr int kConfigTextEntries = 32;

struct ConfigTextTable {
  ConfigTextEntry entries[kConfigTextEntries];
};
static_assert(sizeof(ConfigTextTable) == 4224);

struct ConfigStateEntry {
  std::int32_t values[3];
  std::uint8_t reserved[4];
};
static_assert(sizeof(ConfigStateEntry) == 16);
static_assert(offsetof(ConfigStateEntry, values) == 0);
static_assert(offsetof(ConfigStateEntry, reserved) == 12);

inline constexpr int kConfigStateEntries = 68;

struct ConfigStateList {
  std::int32_t count;
  ConfigStateEntry entries[kConfigStateEntries];
};
static_assert(sizeof(ConfigStateList) == 1092);
static_assert(offsetof(ConfigStateList, entries) == 4);

struct ConfigSettingsBlock {
  char textA[16];
  std::uint8_t reserved16[4];
  char textB[16];
  std::uint8_t reserved36[4];
  char textC[16];
  std::uint8_t reserved56[4];
  char textD[32];
  std::int32_t valueP;  // a 16-bit device value
  std::uint8_t reserved96[4];
  std::int32_t valueQ;     // a 16-bit device value
  std::int32_t getMarker;  // set to 1 by get
  std::uint8_t flags[2];   // on set, each flag of 1 is sent to the device; get reports 0
  std::uint8_t cleared110[2];
  std::uint8_t reserved112[8336];
};
static_assert(sizeof(ConfigSettingsBlock) == 8448);
static_assert(offsetof(ConfigSettingsBlock, textA) == 0);
static_assert(offsetof(ConfigSettingsBlock, reserved16) == 16);
static_assert(offsetof(ConfigSettingsBlock, textB) == 20);
static_assert(offsetof(ConfigSettingsBlock, reserved36) == 36);
static_assert(offsetof(ConfigSettingsBlock, textC) == 40);
static_assert(offsetof(ConfigSettingsBlock, reserved56) == 56);
static_assert(offsetof(ConfigSettingsBlock, textD) == 60);
static_assert(offsetof(ConfigSettingsBlock, valueP) == 92);
static_assert(offsetof(ConfigSettingsBlock, reserved96) == 96);
static_assert(offsetof(ConfigSettingsBlock, valueQ) == 100);
static_assert(offsetof(ConfigSettingsBlock, getMarker) == 104);
static_assert(offsetof(ConfigSettingsBlock, flags) == 108);
static_assert(offsetof(ConfigSettingsBlock, cleared110) == 110);
static_assert(offsetof(ConfigSettingsBlock, reserved112) == 112);

// ---- I/O control --------------------------------------------------------------------------

enum IoSelector : int {
  kIoSelector0 = 0,
  kIoSelector1 = 1,
  kIoSelector2 = 2,
  kIoSelector3 = 3,
};

#pragma pack(pop)

}  // namespace qorv
