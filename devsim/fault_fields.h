// The fields of a fault (FaultConfig), described once: the site-file reader and the
// control channel read them by this table, the status JSON and the control channel's
// client write them by it, `qorv-devsim fault` makes its options from it, and the check
// of what a fault can reach takes the ops each field shapes from it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "devsim/config.h"
#include "qorv_wire/messages.h"

namespace qorv::devsim {

// Where a field lives in FaultConfig; its kind follows from the member's type.
using FaultMember = std::variant<std::string FaultConfig::*, nlohmann::json FaultConfig::*,
                                 std::optional<std::uint32_t> FaultConfig::*,
                                 std::uint32_t FaultConfig::*, std::int32_t FaultConfig::*,
                                 bool FaultConfig::*, std::vector<std::int32_t> FaultConfig::*>;

struct FaultField {
  const char* name;  // in site files, the control channel and the status
  FaultMember member;
  double min = 0, max = 0;                     // numbers
  std::span<const std::string_view> values{};  // texts: the values allowed; empty: any
  bool opName = false;                         // a text that names a wire op (or "*")
  bool selects = false;             // says which requests it applies to, not what happens to them
  bool shown = false;               // in the status even at its default
  std::span<const wire::Op> ops{};  // the ops whose requests it can shape; empty: every op
  std::string_view reach{};         // what it shapes on those ops, for a refusal
  const char* option;               // qorv-devsim fault's option
  const char* help;
};

namespace fault_reach {
inline constexpr wire::Op kStreamOps[] = {wire::Op::liveOpen, wire::Op::playByName,
                                          wire::Op::playByTime, wire::Op::downloadOpen};
inline constexpr wire::Op kRecordingOps[] = {wire::Op::playByName, wire::Op::playByTime,
                                             wire::Op::downloadOpen};
inline constexpr wire::Op kSearchOps[] = {wire::Op::findOpen};
inline constexpr std::string_view kGarbage[] = {"wire", "oversize", "media"};
inline constexpr std::string_view kStream = "a stream the request opens";
}  // namespace fault_reach

// clang-format off
inline constexpr FaultField kFaultFields[] = {
  {.name = "op", .member = &FaultConfig::op, .opName = true, .selects = true, .shown = true,
   .option = "--op",
   .help = "operation (login, live.open, find.next, download.open, ... or *;\n"
           "with --device relay: relay.register, relay.state, relay.open, relay.connect)"},
  {.name = "match", .member = &FaultConfig::match, .selects = true,
   .option = "--match",
   .help = "only requests whose logged arguments hold these fields, a JSON object "
           "such as {\"channel\": 2}"},
  {.name = "error", .member = &FaultConfig::error, .min = 1, .max = 4294967295.0,
   .option = "--error", .help = "refuse with this SDK error number"},
  {.name = "delayMs", .member = &FaultConfig::delayMs, .min = 0, .max = 600000,
   .option = "--delay", .help = "answer this many milliseconds late"},
  {.name = "drop", .member = &FaultConfig::drop,
   .option = "--drop", .help = "drop the connection instead of answering"},
  {.name = "silent", .member = &FaultConfig::silent,
   .option = "--silent", .help = "never answer"},
  {.name = "stall", .member = &FaultConfig::stall,
   .ops = fault_reach::kStreamOps, .reach = fault_reach::kStream,
   .option = "--stall", .help = "streams opened go quiet"},
  {.name = "stallAfterBlocks", .member = &FaultConfig::stallAfterBlocks,
   .min = 0, .max = 4294967295.0,
   .ops = fault_reach::kStreamOps, .reach = fault_reach::kStream,
   .option = "--stall-after", .help = "blocks a stalled stream still sends"},
  {.name = "notReady", .member = &FaultConfig::notReady, .min = 0, .max = 1000000,
   .ops = fault_reach::kSearchOps, .reach = "a search",
   .option = "--not-ready", .help = "searches answer \"not ready\" this many times"},
  {.name = "badPositions", .member = &FaultConfig::badPositions,
   .ops = fault_reach::kRecordingOps, .reach = "the progress of a recording the request plays",
   .option = "--bad-positions", .help = "downloads report these positions first"},
  {.name = "garbage", .member = &FaultConfig::garbage, .values = fault_reach::kGarbage,
   .option = "--garbage", .help = "answer with junk: wire, oversize or media"},
  {.name = "garbageEvery", .member = &FaultConfig::garbageEvery, .min = 0, .max = 4294967295.0,
   .ops = fault_reach::kStreamOps, .reach = fault_reach::kStream,
   .option = "--garbage-every",
   .help = "media junk: a junk block after every this many data blocks "
           "(0: 8); given alone it means --garbage media"},
  {.name = "startFrame", .member = &FaultConfig::startFrame, .min = 0, .max = 4294967295.0,
   .ops = fault_reach::kRecordingOps, .reach = "a recording the request plays",
   .option = "--start-frame", .help = "recordings played start this many video frames into their "
                                      "loop (no key frame first)"},
  {.name = "times", .member = &FaultConfig::times, .min = -1, .max = 2147483647.0, .selects = true,
   .option = "--times", .help = "requests affected (-1: all)"},
};
// clang-format on

}  // namespace qorv::devsim
