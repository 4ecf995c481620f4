// Lanscan: finds Brivane-type devices on the local network. This stand-in probes UDP
// discovery ports on loopback only (see LSCAN_PROBE_PORT_ENV); every simulated device
// answers. Callbacks run on Lanscan's own thread, never after LSCAN_Stop returned.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__i386__) || defined(_M_IX86)
#define LSCAN_STDCALL __attribute__((stdcall))
#else
#define LSCAN_STDCALL
#endif
#define LSCAN_API extern "C" __attribute__((visibility("default")))

// Where the probes go: a UDP port on 127.0.0.1, overridable by this variable.
#define LSCAN_PROBE_PORT_ENV "QORV_LANSCAN_PORT"
inline constexpr std::uint16_t LSCAN_DEFAULT_PROBE_PORT = 37020;

#pragma pack(push, 1)
// One device answer.
struct LSCAN_DEVICE_INFO {
  std::uint8_t reserved0[60];
  char macAddress[20];       // 60
  char ipv4Address[16];      // 80
  char ipv4Mask[16];         // 96
  std::uint32_t deviceType;  // 112
  std::uint32_t port;        // 116
  char serialNumber[64];     // 120
  char gateway[16];          // 184
  std::uint8_t reserved200[76];
  char description[64];  // 276
  std::uint8_t reserved340[60];
};
#pragma pack(pop)
static_assert(sizeof(LSCAN_DEVICE_INFO) == 400);
static_assert(offsetof(LSCAN_DEVICE_INFO, macAddress) == 60);
static_assert(offsetof(LSCAN_DEVICE_INFO, ipv4Address) == 80);
static_assert(offsetof(LSCAN_DEVICE_INFO, deviceType) == 112);
static_assert(offsetof(LSCAN_DEVICE_INFO, port) == 116);
static_assert(offsetof(LSCAN_DEVICE_INFO, description) == 276);

typedef void(LSCAN_STDCALL* LSCAN_DeviceFoundCallback)(const LSCAN_DEVICE_INFO* device, void* user);

// Starts discovery; nonzero when started. One discovery at a time.
LSCAN_API int LSCAN_STDCALL LSCAN_Start(LSCAN_DeviceFoundCallback callback, int flags, void* user);
// Repeat the network request every `interval` tenths of a second (15 = 1.5 s).
LSCAN_API int LSCAN_STDCALL LSCAN_SetAutoRequestInterval(std::uint32_t interval);
// Stops discovery; after it returns no callback runs. Nonzero on success.
LSCAN_API int LSCAN_STDCALL LSCAN_Stop(void);
