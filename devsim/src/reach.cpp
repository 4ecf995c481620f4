/*
 * Decides whether a fault or an alarm could change anything, and answers with the reason as text,
 * or with an empty string when nothing stands against it. For a fault, the two public functions
 * pick the ops that reach the receiver, a device or the relay, and checkFault() tests the fault
 * against them; the first test that fails gives the answer. The tables tie fault fields to the ops
 * they matter to. No state is kept between calls.
 */
#include "reach.h"

#include <algorithm>
#include <span>
#include <string_view>

#include "devsim/wire/ops.h"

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

// Fault fields that shape only what some ops do: a stream the op opens, a search, a
// download's progress. Every other field (error, delay, drop, ...) shapes any answer.
constexpr Op kStreamOps[] = {Op::liveOpen, Op::playByName, Op::playByTime, Op::downloadOpen};
constexpr Op kRecordingOps[] = {Op::playByName, Op::playByTime, Op::downloadOpen};
constexpr Op kSearchOps[] = {Op::findOpen};

// One rule: `field` matters only to the ops in `ops`. `what` is put into the refusal after
// "shapes", so it has to read as a noun phrase.
struct FieldReach {
  std::string_view field;  // as FaultConfig::toJson names it
  std::span<const Op> ops;
  std::string_view what;
};
// "garbage" has no row because only its value "media" is tied to stream ops; checkFault() tests
// that by itself.
constexpr FieldReach kFieldReach[] = {
    {"stall", kStreamOps, "a stream the request opens"},
    {"stallAfterBlocks", kStreamOps, "a stream the request opens"},
    {"garbageEvery", kStreamOps, "a stream the request opens"},
    {"notReady", kSearchOps, "a search"},
    {"badPositions", kRecordingOps, "the progress of a recording the request plays"},
    {"startFrame", kRecordingOps, "a recording the request plays"},
};
// Fields that say which requests, not what happens to them.
constexpr std::string_view kSelectingFields[] = {"op", "match", "times"};

bool contains(std::span<const Op> ops, Op op) { return std::find(ops.begin(), ops.end(), op) != ops.end(); }

std::string names(std::span<const Op> ops) {
  std::string text;
  for (const Op op : ops) text += (text.empty() ? "" : ", ") + std::string(wire::opName(op));
  return text;
}

// The checks every fault gets, wherever it goes; `ops` are the ops that reach it.
std::string checkFault(const FaultConfig& fault, std::span<const Op> ops, const std::string& whose) {
  if (fault.times == 0) return "times 0 affects no request";
  // The checks below take a key's presence in this JSON to mean that the field is set.
  const nlohmann::json fields = fault.toJson();
  bool changesSomething = false;
  for (const auto& [key, value] : fields.items())
    if (std::find(std::begin(kSelectingFields), std::end(kSelectingFields), key) ==
        std::end(kSelectingFields))
      changesSomething = true;
  if (!changesSomething) return "the fault changes nothing: give what the requests should meet (error, delay, drop, ...)";
  // A wildcard fault skips the checks tied to one op, so "stall" with op "*" is accepted even
  // though only stream ops feel it.
  if (fault.op == "*") return {};
  const auto op = wire::opFromName(fault.op);
  if (!op) return "unknown op \"" + fault.op + "\"";
  if (!contains(ops, *op)) return whose + " never receives " + fault.op + "; it receives " + names(ops);
  // For example, "notReady" on Op::playByName is refused, since kSearchOps holds only
  // Op::findOpen.
  for (const FieldReach& reach : kFieldReach)
    if (fields.contains(std::string(reach.field)) && !contains(reach.ops, *op))
      return std::string(reach.field) + " shapes " + std::string(reach.what) + ", which " + fault.op +
             " does not make (" + names(reach.ops) + " do)";
  if (fault.garbage == "media" && !contains(kStreamOps, *op))
    return "garbage \"media\" shapes a stream the request opens, which " + fault.op + " does not make (" +
           names(kStreamOps) + " do)";
  return {};
}

}  // namespace

std::string faultWithoutEffect(const FaultConfig& fault, const DeviceConfig& device) {
  const auto family = std::find_if(std::begin(kFamilySenders), std::end(kFamilySenders),
                                   [&](const FamilySender& f) { return f.family == device.family; });
  if (family == std::end(kFamilySenders)) return "unknown family \"" + device.family + "\"";
  // Tested before checkFault(), which would only say that the device never receives the op; this
  // answer tells the user where the fault belongs.
  if (const auto op = wire::opFromName(fault.op); op && contains(wire::opsSentBy(wire::kSentToRelay), *op))
    return fault.op + " is an op of the P2P relay: give the fault to the relay (device \"relay\")";
  return checkFault(fault, wire::opsSentBy(family->sender), device.name + " (a " + device.family + " device)");
}

std::string relayFaultWithoutEffect(const FaultConfig& fault) {
  return checkFault(fault, wire::opsSentBy(wire::kSentToRelay), "the P2P relay");
}

std::string alarmWithoutEffect(const AlarmSpec& alarm, bool inputGiven, const DeviceConfig& device) {
  // A count of 4 gives "alarm inputs 0 to 3". Zero needs its own text because count - 1 would wrap
  // around in unsigned arithmetic.
  const auto range = [](const char* what, std::uint32_t count) {
    return count == 0 ? "no " + std::string(what) + "s"
                      : std::string(what) + "s 0 to " + std::to_string(count - 1);
  };
  if (inputGiven && (alarm.input < 0 || static_cast<std::uint32_t>(alarm.input) >= device.alarmInputs))
    return device.name + " has " + range("alarm input", device.alarmInputs) + ", not input " +
           std::to_string(alarm.input);
  // Only outputs that are switched on count. With two outputs on the device, {on, off, off} passes
  // and {on, off, on} is refused for output 2.
  for (std::size_t o = 0; o < alarm.outputs.size(); ++o)
    if (alarm.outputs[o] && o >= device.alarmOutputs)
      return device.name + " has " + range("alarm output", device.alarmOutputs) + ", not output " +
             std::to_string(o);
  return {};
}

}  // namespace qorv::devsim
