/*
 * Tells the user why a fault or an alarm would go unnoticed, before it is used: each check answers
 * with a sentence naming the obstacle, or with an empty string when there is none. Faults are held
 * against the ops that the device or the relay receives and against the ops each fault field can
 * shape. Alarms first get their type settled in the family's terms, which decides the record they
 * travel in, and are then held against what the device has and what that record can carry.
 */
#include "reach.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <span>
#include <string_view>

#include "devsim/fault_fields.h"
#include "families.h"
#include "qorv_wire/ops.h"

namespace qorv::devsim {

namespace {

using wire::Op;

// Which SDK's ops each family's devices receive: the senders in wire::kOpTable.
struct FamilySender {
  std::string_view family;
  std::uint8_t sender;
};
constexpr FamilySender kFamilySenders[] = {{"brivane", wire::kSentByBrivane},
                                           {"calmoth", wire::kSentByCalmoth}};

bool contains(std::span<const Op> ops, Op op) {
  return std::find(ops.begin(), ops.end(), op) != ops.end();
}

std::string names(std::span<const Op> ops) {
  std::string text;
  for (const Op op : ops) text += (text.empty() ? "" : ", ") + std::string(wire::opName(op));
  return text;
}

// The checks every fault gets, wherever it goes; `ops` are the ops that reach it.
std::string checkFault(const FaultConfig& fault, std::span<const Op> ops,
                       const std::string& whose) {
  // The checks run from general to particular and the first obstacle is the one reported, so later
  // ones can rely on the op being known and received.
  if (fault.times == 0) return "times 0 affects no request";
  // A field counts as given when its name appears in the fault's JSON form, which lets the table
  // of fields drive the checks without a list of members here.
  const nlohmann::json fields = fault.toJson();
  const auto given = [&](const FaultField& field) { return fields.contains(field.name); };
  // Fields marked `selects` do not count as a change, so a fault made of those alone is refused.
  const bool changesSomething =
      std::any_of(std::begin(kFaultFields), std::end(kFaultFields),
                  [&](const FaultField& f) { return !f.selects && given(f); });
  if (!changesSomething)
    return "the fault changes nothing: give what the requests should meet (error, delay, drop, "
           "...)";
  // A fault for all ops stops here: the checks below compare fields with one particular op.
  if (fault.op == "*") return {};
  const auto op = wire::opFromName(fault.op);
  if (!op) return "unknown op \"" + fault.op + "\"";
  if (!contains(ops, *op))
    return whose + " never receives " + fault.op + "; it receives " + names(ops);
  // A field with an empty op list is not tied to particular ops and passes. One with a list must
  // name this op, or the field would never come into play.
  for (const FaultField& field : kFaultFields)
    if (!field.ops.empty() && given(field) && !contains(field.ops, *op))
      return std::string(field.name) + " shapes " + std::string(field.reach) + ", which " +
             fault.op + " does not make (" + names(field.ops) + " do)";
  // The one value with a reach of its own.
  if (fault.garbage == "media" && !contains(fault_reach::kStreamOps, *op))
    return "garbage \"media\" shapes " + std::string(fault_reach::kStream) + ", which " + fault.op +
           " does not make (" + names(fault_reach::kStreamOps) + " do)";
  return {};
}

}  // namespace

std::string faultWithoutEffect(const FaultConfig& fault, const DeviceConfig& device) {
  const auto family =
      std::find_if(std::begin(kFamilySenders), std::end(kFamilySenders),
                   [&](const FamilySender& f) { return f.family == device.family; });
  if (family == std::end(kFamilySenders)) return "unknown family \"" + device.family + "\"";
  // Asked before the general check, which would only say that the device never receives the op;
  // here the user learns where the fault belongs. An unknown name passes through and is reported
  // by checkFault.
  if (const auto op = wire::opFromName(fault.op);
      op && contains(wire::opsSentBy(wire::kSentToRelay), *op))
    return fault.op + " is an op of the P2P relay: give the fault to the relay (device \"relay\")";
  return checkFault(fault, wire::opsSentBy(family->sender),
                    device.name + " (a " + device.family + " device)");
}

// The relay has no family, so its ops come straight from the table and no device is needed.
std::string relayFaultWithoutEffect(const FaultConfig& fault) {
  return checkFault(fault, wire::opsSentBy(wire::kSentToRelay), "the P2P relay");
}

namespace {

// What a family's alarm reaches the client's SDK as, by message kind: slots, outputs and
// an input number beyond what it holds reach no one.
struct AlarmRecord {
  std::string_view family;
  std::optional<std::uint32_t> message;  // empty: every other kind of the family
  std::string_view what;                 // as a refusal names it
  std::uint32_t slots;                   // channel slots
  std::uint32_t outputs;                 // alarm output flags; 0: none carried
  bool input;                            // carries an input number
};
// The first fitting row wins, so a row for one message must stand before its family's row for all
// the others. With the first two swapped, message 0x1100 would be given 64 slots instead of 16.
constexpr AlarmRecord kAlarmRecords[] = {
    {"brivane", 0x1100, "a brivane legacy alarm record", 16, 4, true},
    {"brivane", std::nullopt, "a brivane v30 alarm record", 64, 96, true},
    {"calmoth", std::nullopt, "a calmoth device's message", 256, 0, false},
};

// Null only when the family has no row, since each family here ends with one that takes any
// message.
const AlarmRecord* recordOf(std::string_view family, std::uint32_t message) {
  for (const AlarmRecord& r : kAlarmRecords)
    if (r.family == family && (!r.message || *r.message == message)) return &r;
  return nullptr;
}

std::string hex(std::uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", code);
  return text;
}

// Words a limit for a refusal: "channel" with 4 gives "channels 0 to 3". Zero is worded apart, as
// count - 1 would wrap round to a huge number.
std::string range(const char* what, std::uint32_t count) {
  return count == 0 ? "no " + std::string(what) + "s"
                    : std::string(what) + "s 0 to " + std::to_string(count - 1);
}

// "input 0, videoLoss 2, ..." or, where the name is the message kind, "input, motion, ...".
std::string typeList(const FamilyTraits& family) {
  std::string text;
  for (const NamedCode& t : family.alarmTypes) {
    text += (text.empty() ? "" : ", ") + std::string(t.name);
    // Where the name stands for the message kind, the code is left out, because such a family
    // takes no type number.
    if (!family.alarmTypeIsMessage) text += " " + std::to_string(t.code);
  }
  return text;
}

// Letters and digits, lower case: "Video-Loss" and "videoloss" mean the same.
std::string folded(std::string_view name) {
  std::string out;
  // Through unsigned char, since std::isalnum and std::tolower are undefined for negative values,
  // which a plain char may hold for non-ASCII text.
  for (const char c : name)
    if (const auto u = static_cast<unsigned char>(c); std::isalnum(u))
      out += static_cast<char>(std::tolower(u));
  return out;
}

// The family's name for what `given` plainly means ("Motion", "video-loss", "alarmInput").
const NamedCode* meantType(const FamilyTraits& family, std::string_view given) {
  // Compares folded names, also with "alarm" before or after: "alarmInput" folds to "alarminput"
  // and so means "input". The result only serves as a hint in a refusal; the name as given is not
  // accepted in its place.
  const std::string g = folded(given);
  for (const NamedCode& t : family.alarmTypes) {
    const std::string n = folded(t.name);
    if (g == n || g == "alarm" + n || g == n + "alarm") return &t;
  }
  return nullptr;
}

// A type name or number made the family's numbers; why not, when it cannot be.
std::string settleType(AlarmSpec& alarm, const AlarmGiven& given, const FamilyTraits& family,
                       const std::string& whose) {
  // A name takes precedence: when one is given, the number is not looked at.
  if (!given.typeName.empty()) {
    const auto code = codeByName(family.alarmTypes, given.typeName);
    if (!code) {
      std::string why = whose + " has no alarm type \"" + given.typeName + "\"; its types are " +
                        typeList(family);
      if (const NamedCode* meant = meantType(family, given.typeName))
        why += "; for that one give type \"" + std::string(meant->name) + "\"";
      return why;
    }
    if (!family.alarmTypeIsMessage) {
      alarm.type = static_cast<std::int32_t>(*code);
      return {};
    }
    // Here the name is itself a message kind, so a message given along with it must be the same
    // one; otherwise it would be unclear which to send.
    if (given.message && alarm.message != *code)
      return "type " + given.typeName + " is the message " + hex(*code) +
             ", but the message given is " + hex(alarm.message) + ": give one of them";
    alarm.message = *code;
    alarm.type = 0;
    return {};
  }
  // Neither name nor number: the alarm keeps the type and message it came with.
  if (!given.typeNumber) return {};
  // Kept in 64 bits for the comparisons, so that a negative or oversized number matches no code
  // instead of wrapping onto one.
  const std::int64_t number = *given.typeNumber;
  if (family.alarmTypeIsMessage) {
    std::string why = whose +
                      " sends no alarm type number, only a message kind: give the kind by name (" +
                      typeList(family) + ")";
    // The numbers of the other family's records, as the help once offered them.
    for (const FamilyTraits& other : kFamilies)
      if (!other.alarmTypeIsMessage)
        for (const NamedCode& t : other.alarmTypes)
          if (t.code == number && codeByName(family.alarmTypes, t.name))
            why += "; for " + std::string(t.name) + ", type " + std::to_string(number) + " on a " +
                   std::string(other.name) + " device, give type \"" + std::string(t.name) + "\"";
    return why;
  }
  // Only listed codes are taken, so the narrowing below is applied to a number the family knows.
  for (const NamedCode& t : family.alarmTypes)
    if (static_cast<std::int64_t>(t.code) == number) {
      alarm.type = static_cast<std::int32_t>(number);
      return {};
    }
  return whose + " has alarm types " + typeList(family) + ", not " + std::to_string(number);
}

}  // namespace

// Returns the reason an alarm cannot arrive as asked, or an empty string. The type is settled in
// `alarm` first, so it may already be changed when a later check refuses.
std::string settleAlarm(AlarmSpec& alarm, const AlarmGiven& given, const DeviceConfig& device) {
  const FamilyTraits* family = findFamily(device.family);
  if (!family) return "unknown family \"" + device.family + "\"";
  const std::string whose = device.name + " (a " + device.family + " device)";
  // Must come before the record is looked up, since a type name can set the message that selects
  // it.
  if (std::string why = settleType(alarm, given, *family, whose); !why.empty()) return why;
  // Message 0 stands for the family's default. This is used for the lookup only; alarm.message
  // itself stays 0.
  const std::uint32_t message = alarm.message ? alarm.message : family->defaultAlarmMessage;
  const AlarmRecord* record = recordOf(family->name, message);
  if (!record) return "unknown family \"" + device.family + "\"";

  // Checked only when the user gave an input, so that a default number is not refused on a device
  // without inputs.
  if (given.input) {
    if (!record->input)
      return whose + " sends no input number: " + std::string(record->what) +
             " carries the kind and a byte per channel slot only";
    // The negative case is tested first, because the cast would turn -1 into a large number and
    // hide the sign.
    if (alarm.input < 0 || static_cast<std::uint32_t>(alarm.input) >= device.alarmInputs)
      return device.name + " has " + range("alarm input", device.alarmInputs) + ", not input " +
             std::to_string(alarm.input);
  }
  for (std::size_t o = 0; o < alarm.outputs.size(); ++o) {
    if (!alarm.outputs[o]) continue;
    if (record->outputs == 0)
      return whose + " sends no alarm outputs: " + std::string(record->what) +
             " carries the kind and a byte per channel slot only";
    // The device's own limit comes before the record's: with 6 outputs and the legacy record,
    // output 5 exists but is refused below, as that record holds 0 to 3.
    if (o >= device.alarmOutputs)
      return device.name + " has " + range("alarm output", device.alarmOutputs) + ", not output " +
             std::to_string(o);
    if (o >= record->outputs)
      return std::string(record->what) + " holds " + range("output", record->outputs) +
             ", not output " + std::to_string(o);
  }
  // Analog and IP channels are counted as one range of slots, the sum being made in 32 bits.
  const std::uint32_t channels = std::uint32_t{device.analogCount} + device.ipCount;
  for (std::size_t slot = 0; slot < alarm.channels.size(); ++slot) {
    if (!alarm.channels[slot]) continue;
    if (slot >= channels)
      return device.name + " has " + range("channel", channels) + ", not channel " +
             std::to_string(slot);
    // The slot exists on the device but has no place in the record: with 20 channels, slot 17 fits
    // a v30 record but not the legacy one with its 16.
    if (slot >= record->slots)
      return std::string(record->what) + " holds " + range("channel slot", record->slots) +
             ", not slot " + std::to_string(slot);
  }
  return {};
}

}  // namespace qorv::devsim
