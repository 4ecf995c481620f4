// Alarms and disconnections: the callbacks that queue them, and their names.
#include <cstring>
#include <ctime>

#include "codes.h"
#include "operations.h"

namespace qorv::host::cli {

void AlarmState::push(AlarmEvent event) {
  {
    std::lock_guard lock(mutex);
    queue.push_back(std::move(event));
  }
  changed.notify_all();
}

void QORV_CALLBACK AlarmState::onMessage(Long login, int code, const std::uint8_t* state, int count,
                                         UserValue user) {
  auto* self = fromUserValue<AlarmState>(user);
  if (!self) return;
  try {
    AlarmEvent event;
    event.when = std::time(nullptr);
    event.login = login;
    event.code = code;
    // The bytes are the plug-in's, valid during the call only.
    if (state && count > 0) event.state.assign(state, state + std::min(count, kAlarmStateBytes));
    self->push(std::move(event));
  } catch (...) {
    // Nothing may unwind into the plug-in's thread.
  }
}

void QORV_CALLBACK AlarmState::onDisconnect(Long login, const char* address, int port,
                                            UserValue user) {
  auto* self = fromUserValue<AlarmState>(user);
  if (!self) return;
  try {
    AlarmEvent event;
    event.when = std::time(nullptr);
    event.disconnect = true;
    event.login = login;
    if (address) event.address = printableText(std::string(address, strnlen(address, 256)));
    event.port = port;
    self->push(std::move(event));
  } catch (...) {
  }
}

void listenForAlarms(Session& session, AlarmState& state) {
  session.setMessageCallback(kNotifyMessage, reinterpret_cast<void*>(&AlarmState::onMessage),
                             userValueOf(state));
  session.setMessageCallback(kNotifyDisconnect, reinterpret_cast<void*>(&AlarmState::onDisconnect),
                             userValueOf(state));
}

std::string alarmName(int code) {
  if (const AlarmInfo* info = findByCode(kAlarms, code)) return std::string(info->name);
  return "alarm-" + std::to_string(code);
}

std::string activeSlots(const std::vector<std::uint8_t>& state) {
  std::string slots;
  for (std::size_t i = 0; i < state.size(); ++i) {
    if (!state[i]) continue;
    if (!slots.empty()) slots += ",";
    slots += std::to_string(i);
    if (state[i] != 1) slots += "=" + std::to_string(state[i]);
  }
  return slots;
}

}  // namespace qorv::host::cli
