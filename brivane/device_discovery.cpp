// LAN discovery through Lanscan: collect answers for the host's waiting time, then hand
// over at most 100 entries, pre-filled with the default credentials.
#include <QDebug>
#include <QMutexLocker>

#include <cstdlib>
#include <cstring>

#include <windows.h>

#include "SDKBrivaneConnect.h"
#include "brivane_tables.h"
#include "connect.h"
#include "debug_print.h"

using namespace qorv;

namespace {

// Runs one blocking scan per call. SearchDevice takes the turn, empties the shared table, starts
// Lanscan and sleeps, while OnDeviceFound appends entries from Lanscan's thread under
// m_searchMutex. The table is then copied to the host and the turn passed on.
constexpr const char* kDefaultUser = "admin";

// The password offered for discovered devices; a setting, "80417" unless
// QORV_BRIVANE_DISCOVERY_PASSWORD says otherwise.
const char* discoveryDefaultPassword() {
  // Read once, at the first use; later changes to the environment have no effect.
  static const char* const password = [] {
    const char* env = std::getenv("QORV_BRIVANE_DISCOVERY_PASSWORD");
    return env ? env : "80417";
  }();
  return password;
}

void copyText(char* field, std::size_t fieldSize, const char* text) {
  // strncpy leaves no terminator when the text fills the field, so the last byte is set
  // separately. With a field of 8, at most 7 characters survive. fieldSize must be at least 1.
  std::strncpy(field, text, fieldSize - 1);
  field[fieldSize - 1] = '\0';
}

}  // namespace

// count is output only, so devices must have room for kMaxDiscoveredDevices entries.
bool SDKBrivaneConnect::SearchDevice(DevSearchInfo* devices, int* count, int waitMilliseconds) {
  if (!devices || waitMilliseconds < 0) {
    if (count) *count = 0;
    return false;
  }
  {
    // One discovery at a time: a second caller waits instead of clearing the first's list.
    std::unique_lock lock(m_discoveryMutex);
    m_discoveryDone.wait(lock, [this] { return !m_discoveryBusy; });
    m_discoveryBusy = true;
  }
  {
    QMutexLocker lock(&m_searchMutex);
    m_DeviceIndex = 0;
    std::memset(m_devSearchInfo, 0, sizeof(m_devSearchInfo));
  }
  // Each return after the turn is taken must go through here, or later callers would wait forever.
  auto finish = [&](int found) {
    {
      QMutexLocker lock(&m_searchMutex);
      if (found > 0) std::memcpy(devices, m_devSearchInfo, sizeof(DevSearchInfo) * found);
      if (count) *count = found;
    }
    {
      std::lock_guard lock(m_discoveryMutex);
      m_discoveryBusy = false;
    }
    m_discoveryDone.notify_one();
  };

  if (!LSCAN_Start(&SDKBrivaneConnect::OnDeviceFound, 0, nullptr)) {
    finish(0);
    return false;
  }
  LSCAN_SetAutoRequestInterval(15);
  // No lock is held during the sleep, so OnDeviceFound can add entries.
  Sleep(static_cast<DWORD>(waitMilliseconds));
  qDebug("LSCAN_Stop--before\n");
  // A failed stop still hands over the devices found; false does not mean an empty list.
  const bool stopped = LSCAN_Stop() != 0;
  if (!stopped) qDebug("LSCAN_Stop---error\n");

  int found = 0;
  {
    QMutexLocker lock(&m_searchMutex);
    found = m_DeviceIndex;
  }
  finish(found);
  return stopped;
}

void LSCAN_STDCALL SDKBrivaneConnect::OnDeviceFound(const LSCAN_DEVICE_INFO* device,
                                                    void* /*user*/) {
  // The scan was started with a null user pointer, so the object comes from getConnect.
  SDKBrivaneConnect* self = getConnect();
  debugPrint("DEVICE_FOUND_CALLBACK %ld", debugAddress(self));
  if (!device) return;
  QMutexLocker lock(&self->m_searchMutex);
  // The index is both the next free slot and the count; once the table is full, further answers
  // are dropped.
  if (self->m_DeviceIndex < 0 || self->m_DeviceIndex >= kMaxDiscoveredDevices) return;
  DevSearchInfo* pCurDevSearchInfo = &self->m_devSearchInfo[self->m_DeviceIndex];
  debugPrint("DEVICE_FOUND_CALLBACK m_devSearchInfo %ld", debugAddress(self->m_devSearchInfo));
  debugPrint("DEVICE_FOUND_CALLBACK m_DeviceIndex %ld", static_cast<long>(self->m_DeviceIndex));
  debugPrint("DEVICE_FOUND_CALLBACK pCurDevSearchInfo %ld", debugAddress(pCurDevSearchInfo));

  // Type 28 gives kClassNvr and 30 kClassIpc; 100 lies in no range and gives kClassDvr.
  const std::int32_t deviceClass = brivane::deviceClassOf(device->deviceType);
  if (deviceClass == kClassDvr) debugPrint("wo hao xiang yao beng le");
  pCurDevSearchInfo->deviceClass = deviceClass;
  if (deviceClass == kClassDvr) debugPrint("wo  beng le");
  pCurDevSearchInfo->adapterId = self->m_adapterId;
  pCurDevSearchInfo->port = static_cast<std::int32_t>(device->port);
  std::memcpy(pCurDevSearchInfo->name, device->description, 24);
  std::memcpy(pCurDevSearchInfo->ipAddress, device->ipv4Address, 32);
  std::memcpy(pCurDevSearchInfo->macAddress, device->macAddress, 20);
  copyText(pCurDevSearchInfo->userName, sizeof(pCurDevSearchInfo->userName), kDefaultUser);
  copyText(pCurDevSearchInfo->password, sizeof(pCurDevSearchInfo->password),
           discoveryDefaultPassword());
  ++self->m_DeviceIndex;
}
