/*
 * Searches kOps by number, sender or name, in table order.
 */
#include "qorv_wire/ops.h"

#include <algorithm>

namespace qorv::wire {

namespace {

constexpr bool namesUnique() {
  for (std::size_t i = 0; i < kOps.size(); ++i)
    for (std::size_t j = i + 1; j < kOps.size(); ++j)
      if (kOps[i].op == kOps[j].op || kOps[i].name == kOps[j].name) return false;
  return true;
}
// The searches stop at the first match, so a repeated op or name would hide the later row.
static_assert(namesUnique(), "every op has one row and its own name");

}  // namespace

const OpRow* findOp(std::uint16_t op) {
  const auto it = std::find_if(kOps.begin(), kOps.end(), [op](const OpRow& row) {
    return static_cast<std::uint16_t>(row.op) == op;
  });
  return it == kOps.end() ? nullptr : &*it;
}

// A row matches when it shares any bit with the mask; timeGet, with senders 0, is never listed.
std::vector<Op> opsSentBy(std::uint8_t sender) {
  std::vector<Op> ops;
  for (const OpRow& row : kOps)
    if (row.senders & sender) ops.push_back(row.op);
  return ops;
}

std::string_view opName(Op op) {
  if (op == Op::none) return "none";
  const OpRow* row = findOp(op);
  return row ? row->name : "unknown";
}

// Op::none has no row, so it is matched by hand, as in opName().
std::optional<Op> opFromName(std::string_view name) {
  if (name == "none") return Op::none;
  for (const OpRow& row : kOps)
    if (row.name == name) return row.op;
  return std::nullopt;
}

}  // namespace qorv::wire
