/*
 * Turns records into payload bytes and back by walking one field list per record, fields(), with
 * either a writer or a reader. Both walkers offer the same method names, so a single list fixes
 * the order for both directions. Nested records, times and list elements go back through fields()
 * with the same walker, so a range failure deep inside shows in the outer result. The macro near
 * the end makes the write() and read() pair of each record.
 */
#include "qorv_wire/messages.h"

#include <algorithm>

#include "qorv_wire/message_fields.h"

namespace qorv::wire {

namespace {

// Writes a record's fields in order (message_fields.h).
class FieldWriter {
 public:
  explicit FieldWriter(PayloadWriter& w) : w_(w) {}

  void magic(std::uint32_t m) { w_.u32(m); }
  // The maximum is not applied when writing: a value above it goes out as it is, and the reading
  // side refuses it.
  void u8(std::uint8_t v, std::string_view, std::uint8_t = 0xFF) { w_.u8(v); }
  void u16(std::uint16_t v, std::string_view) { w_.u16(v); }
  void u32(std::uint32_t v, std::string_view) { w_.u32(v); }
  void i32(std::int32_t v, std::string_view) { w_.i32(v); }
  void u64(std::uint64_t v, std::string_view) { w_.u64(v); }
  void text(std::string_view v, std::string_view) { w_.text(v); }
  void secret(std::string_view v, std::string_view) { w_.text(v); }
  void blob(std::span<const std::uint8_t> v, std::string_view, std::size_t = 0) { w_.blob(v); }
  void time(const DateTime& v, std::string_view) { fields(*this, v); }
  template <class E>
  void choice(E v, std::string_view, std::span<const std::string_view>) {
    w_.u8(static_cast<std::uint8_t>(v));
  }
  template <class R>
  void record(const R& v, std::string_view) {
    fields(*this, v);
  }
  template <class T>
  void list(const std::vector<T>& v, std::string_view, Limit limit) {
    // One n serves both the count and the loop, so they agree. With limit.cut set and a max of 16,
    // a list of 20 is written as count 16 and its first 16 elements.
    const std::size_t n = limit.cut ? std::min(v.size(), limit.max) : v.size();
    w_.u16(static_cast<std::uint16_t>(n));
    for (std::size_t i = 0; i < n; ++i) element(v[i]);
  }

 private:
  void element(std::int32_t v) { w_.i32(v); }
  template <class R>
  void element(const R& v) {
    fields(*this, v);
  }

  PayloadWriter& w_;
};

// Reads a record's fields in order. Every field is read even after one is out of range;
// ok() says whether all were in range (the PayloadReader whether all were there).
class FieldReader {
 public:
  explicit FieldReader(PayloadReader& r) : r_(r) {}
  bool ok() const { return ok_; }

  void magic(std::uint32_t m) { check(r_.u32() == m); }
  void u8(std::uint8_t& v, std::string_view, std::uint8_t max = 0xFF) {
    v = r_.u8();
    check(v <= max);
  }
  void u16(std::uint16_t& v, std::string_view) { v = r_.u16(); }
  void u32(std::uint32_t& v, std::string_view) { v = r_.u32(); }
  void i32(std::int32_t& v, std::string_view) { v = r_.i32(); }
  void u64(std::uint64_t& v, std::string_view) { v = r_.u64(); }
  void text(std::string& v, std::string_view) { v = r_.text(); }
  void secret(std::string& v, std::string_view) { v = r_.text(); }
  void blob(std::vector<std::uint8_t>& v, std::string_view, std::size_t max = SIZE_MAX) {
    v = r_.blob();
    check(v.size() <= max);
  }
  void time(DateTime& v, std::string_view) { fields(*this, v); }
  template <class E>
  void choice(E& v, std::string_view, std::span<const std::string_view> names) {
    const std::uint8_t n = r_.u8();
    v = static_cast<E>(n);
    // The number is already stored in v, named or not, so the record may be used only once ok()
    // has been checked.
    check(!choiceName(v, names).empty());
  }
  template <class R>
  void record(R& v, std::string_view) {
    fields(*this, v);
  }
  template <class T>
  void list(std::vector<T>& v, std::string_view, Limit limit) {
    const std::uint16_t n = r_.u16();
    // Refused before resize(), so the count can't force a large allocation. The elements stay
    // unread and later fields are read from the wrong place, which is harmless only because ok_ is
    // already false.
    if (n > limit.max) return check(false);
    v.resize(n);
    for (T& e : v) element(e);
  }

 private:
  void check(bool inRange) { ok_ = ok_ && inRange; }
  void element(std::int32_t& v) { v = r_.i32(); }
  template <class R>
  void element(R& v) {
    fields(*this, v);
  }

  PayloadReader& r_;
  bool ok_ = true;
};

}  // namespace

std::string_view ptzActionName(PtzAction action) {
  const std::string_view name = choiceName(action, kPtzActionNames);
  return name.empty() ? "?" : name;
}

// Flattened: each record's codec is one straight run of field reads or writes.
#define QORV_WIRE_RECORD(T)                                   \
  [[gnu::flatten]] void write(PayloadWriter& w, const T& v) { \
    FieldWriter walk(w);                                      \
    fields(walk, v);                                          \
  }                                                           \
  [[gnu::flatten]] bool read(PayloadReader& r, T& v) {        \
    FieldReader walk(r);                                      \
    fields(walk, v);                                          \
    return walk.ok();                                         \
  }
// The result of read() covers ranges only. A short payload yields zeros, which may all be in
// range, so callers must also check the PayloadReader's ok(), as decode() does.
QORV_WIRE_RECORDS(QORV_WIRE_RECORD)
#undef QORV_WIRE_RECORD

}  // namespace qorv::wire
