// Device discovery: a cmnetsdk device search runs for the host's waiting time; the
// devices it reports are collected in m_devSearchInfo and copied to the host.
#include <QByteArray>
#include <QDebug>
#include <QMutexLocker>

#include <cstring>
#include <string>

#include <windows.h>

#include "SDKCalmothConnect.h"
#include "calmoth_tables.h"
#include "cmnetsdk_api.h"
#include "config_text.h"
#include "settings.h"

using namespace qorv;
using calmoth::cmnApi;

namespace {

constexpr std::size_t kIpTextBytes = 16;  // an IPv4 address text and the bytes written of it
constexpr const char* kDefaultUser = "admin";

}  // namespace

bool SDKCalmothConnect::SearchDevice(DevSearchInfo* devices, int* count, int waitMilliseconds) {
  if (!devices) return false;
  {
    QMutexLocker lock(&m_searchMutex);
    m_DeviceIndex = 0;
  }
  const calmoth::CmnApi& api = cmnApi();
  const CMN_LONG search =
      api.startSearch ? api.startSearch(&SDKCalmothConnect::OnDeviceFound, this, 0) : 0;
  if (search > 0) {
    Sleep(static_cast<DWORD>(waitMilliseconds > 0 ? waitMilliseconds : 0));
    if (api.stopSearch) api.stopSearch(search);
  }
  QMutexLocker lock(&m_searchMutex);
  if (m_DeviceIndex <= 0) return false;
  std::memcpy(devices, m_devSearchInfo,
              sizeof(DevSearchInfo) * static_cast<std::size_t>(m_DeviceIndex));
  if (count) *count = m_DeviceIndex;
  return true;
}

void CMN_STDCALL SDKCalmothConnect::OnDeviceFound(CmnDeviceRecord* device, void* user) {
  auto* self = static_cast<SDKCalmothConnect*>(user);
  if (!self || !device) return;
  try {
    self->deviceFound(*device);
  } catch (...) {
    // Nothing may unwind into cmnetsdk.
  }
}

void SDKCalmothConnect::deviceFound(const CmnDeviceRecord& device) {
  const std::string password = calmoth::discoveryDefaultPassword();
  const std::size_t ipLength = strnlen(device.ipAddress, sizeof(device.ipAddress));
  const std::string ip(device.ipAddress, ipLength);
  const std::string type(device.typeText, strnlen(device.typeText, sizeof(device.typeText)));

  QMutexLocker lock(&m_searchMutex);
  if (ipLength > kIpTextBytes || ip.find("::") != std::string::npos ||
      m_DeviceIndex >= kMaxDiscoveredDevices)
    return;

  DevSearchInfo& entry = m_devSearchInfo[m_DeviceIndex];
  std::memset(&entry, 0, sizeof(entry));  // no byte of an earlier search reaches the host
  entry.deviceClass = calmoth::classifyDeviceType(type.c_str());
  entry.adapterId = m_adapterId;
  std::memcpy(entry.ipAddress, ip.data(), ipLength);  // 16 bytes at most, zero padded
  std::memcpy(entry.name, ip.data(), ipLength);
  calmoth::copyTextWithin(device.macAddress, sizeof(device.macAddress), entry.macAddress,
                          sizeof(entry.macAddress));
  qDebug() << "111 FOUND_DEVICE szMac is"
           << QByteArray(device.macAddress, static_cast<qsizetype>(strnlen(
                                                device.macAddress, sizeof(device.macAddress))))
           << "ip is " << QByteArray(ip.data(), static_cast<qsizetype>(ipLength));
  entry.port = device.port;
  calmoth::copyTextWithin(kDefaultUser, std::strlen(kDefaultUser), entry.userName,
                          sizeof(entry.userName));
  calmoth::copyTextWithin(password.data(), password.size(), entry.password, sizeof(entry.password));
  ++m_DeviceIndex;
}
