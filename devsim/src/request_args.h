// How a request shows in the request log ("args"): by the fields of the record it carries
// (qorv_wire/message_fields.h names them), or by the op where an op shows its record its
// own way. Secrets (a login's password) never show.
#pragma once

#include <nlohmann/json.hpp>

#include "qorv_wire/message_fields.h"
#include "qorv_wire/ops.h"

namespace qorv::devsim {

// Puts each field of a record into a JSON object under its name: numbers as numbers,
// enums by name, times as text, a blob by its size; a nested record as the list of its
// values, left out when it is empty. Secrets are left out.
class ArgsPrinter {
 public:
  explicit ArgsPrinter(nlohmann::json& out) : out_(out) {}

  void magic(std::uint32_t) {}
  void u8(std::uint8_t v, std::string_view name, std::uint8_t = 0xFF) { put(name, v); }
  void u16(std::uint16_t v, std::string_view name) { put(name, v); }
  void u32(std::uint32_t v, std::string_view name) { put(name, v); }
  void i32(std::int32_t v, std::string_view name) { put(name, v); }
  void u64(std::uint64_t v, std::string_view name) { put(name, v); }
  void text(const std::string& v, std::string_view name) { put(name, v); }
  void secret(const std::string&, std::string_view) {}
  void blob(const std::vector<std::uint8_t>& v, std::string_view name, std::size_t = 0) {
    put(name, v.size());
  }
  void time(const wire::DateTime& v, std::string_view name) { put(name, wire::formatDateTime(v)); }
  template <class E>
  void choice(E v, std::string_view name, std::span<const std::string_view> names) {
    const std::string_view text = wire::choiceName(v, names);
    put(name, text.empty() ? "?" : text);
  }
  template <class R>
  void record(const R& v, std::string_view name) {
    if constexpr (requires { v.empty(); })
      if (v.empty()) return;
    nlohmann::json values = nlohmann::json::array();
    ArgsPrinter inner(values);
    fields(inner, v);
    put(name, std::move(values));
  }
  template <class T>
  void list(const std::vector<T>& v, std::string_view name, wire::Limit) {
    nlohmann::json values = nlohmann::json::array();
    ArgsPrinter inner(values);
    for (const T& e : v) inner.element(e);
    put(name, std::move(values));
  }

 private:
  template <class V>
  void put(std::string_view name, V&& value) {
    if (out_.is_array())
      out_.push_back(std::forward<V>(value));
    else
      out_[std::string(name)] = std::forward<V>(value);
  }
  void element(std::int32_t v) { put({}, v); }
  template <class R>
  void element(const R& v) {
    record(v, {});
  }

  nlohmann::json& out_;
};

inline nlohmann::json requestArgs(const wire::NoBody&) { return nlohmann::json::object(); }
template <class R>
nlohmann::json requestArgs(const R& r) {
  nlohmann::json args = nlohmann::json::object();
  ArgsPrinter printer(args);
  fields(printer, r);
  return args;
}

template <wire::Op O>
nlohmann::json describeRequest(const wire::RequestOf<O>& r) {
  return requestArgs(r);
}
// A search is named as a search, not as a stream.
template <>
nlohmann::json describeRequest<wire::Op::findNext>(const wire::StreamRef& r);
template <>
nlohmann::json describeRequest<wire::Op::findClose>(const wire::StreamRef& r);
// A state block has a kind and no channel.
template <>
nlohmann::json describeRequest<wire::Op::stateGet>(const wire::ConfigQuery& r);

}  // namespace qorv::devsim
