// The wire's ops, each declared once: its name, the record its request carries, the
// record its answer carries and who sends it. The encoders and decoders of both sides,
// the names in request logs and fault settings, the simulator's dispatch and the table
// of which ops a device family receives all walk this one table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "qorv_wire/messages.h"

namespace qorv::wire {

// The payload of an op that carries none.
struct NoBody {
  friend bool operator==(const NoBody&, const NoBody&) = default;
};
inline void write(PayloadWriter&, const NoBody&) {}
inline bool read(PayloadReader&, NoBody&) { return true; }

// Who sends an op: the SDK stand-ins of a device family, or a client of the P2P relay.
// Every op not sent to the relay is one a device answers.
enum Sender : std::uint8_t {
  kSentByBrivane = 1u << 0,
  kSentByCalmoth = 1u << 1,
  kSentToRelay = 1u << 2,
};
inline constexpr std::uint8_t kSentByDevices = kSentByBrivane | kSentByCalmoth;

template <Op O, class Req, class Resp>
struct OpDecl {
  static constexpr Op op = O;
  using Request = Req;
  using Response = Resp;
  std::string_view name;
  std::uint8_t senders;
};

// clang-format off
inline constexpr std::tuple kOpTable{
  OpDecl<Op::login,            Credentials,   DeviceInfo>{"login",             kSentByDevices},
  OpDecl<Op::logout,           NoBody,        NoBody>    {"logout",            kSentByDevices},
  OpDecl<Op::alarmSubscribe,   NoBody,        NoBody>    {"alarm.subscribe",   kSentByDevices},
  OpDecl<Op::alarmUnsubscribe, NoBody,        NoBody>    {"alarm.unsubscribe", kSentByDevices},
  OpDecl<Op::liveOpen,         ChannelStream, StreamRef> {"live.open",         kSentByDevices},
  OpDecl<Op::liveClose,        StreamRef,     NoBody>    {"live.close",        kSentByDevices},
  OpDecl<Op::keyFrame,         ChannelStream, NoBody>    {"live.keyframe",     kSentByDevices},
  OpDecl<Op::talkOpen,         NoBody,        StreamRef> {"talk.open",         kSentByDevices},
  OpDecl<Op::talkClose,        StreamRef,     NoBody>    {"talk.close",        kSentByDevices},
  OpDecl<Op::talkSetting,      TalkSetting,   NoBody>    {"talk.setting",      kSentByCalmoth},
  OpDecl<Op::ptzControl,       PtzControl,    NoBody>    {"ptz.control",       kSentByBrivane},
  OpDecl<Op::ptzPreset,        PtzPreset,     NoBody>    {"ptz.preset",        kSentByBrivane},
  OpDecl<Op::ptzCruise,        PtzCruise,     NoBody>    {"ptz.cruise",        kSentByBrivane},
  OpDecl<Op::ptzTrack,         PtzTrack,      NoBody>    {"ptz.track",         kSentByBrivane},
  OpDecl<Op::ptzGetCruise,     CruiseQuery,   CruiseList>{"ptz.getcruise",     kSentByBrivane},
  OpDecl<Op::ptzCommand,       PtzCommand,    NoBody>    {"ptz.command",       kSentByCalmoth},
  OpDecl<Op::findOpen,         FindQuery,     StreamRef> {"find.open",         kSentByDevices},
  OpDecl<Op::findNext,         StreamRef,     FindReply> {"find.next",         kSentByDevices},
  OpDecl<Op::findClose,        StreamRef,     NoBody>    {"find.close",        kSentByDevices},
  OpDecl<Op::playByName,       FileName,      PlayOpened>{"play.byname",       kSentByDevices},
  OpDecl<Op::playByTime,       TimeSpanQuery, PlayOpened>{"play.bytime",       kSentByDevices},
  OpDecl<Op::playControl,      PlayControl,   NoBody>    {"play.control",      kSentByDevices},
  OpDecl<Op::playClose,        StreamRef,     NoBody>    {"play.close",        kSentByDevices},
  OpDecl<Op::downloadOpen,     FileName,      PlayOpened>{"download.open",     kSentByDevices},
  OpDecl<Op::downloadClose,    StreamRef,     NoBody>    {"download.close",    kSentByDevices},
  OpDecl<Op::timeSet,          TimeValue,     NoBody>    {"time.set",          kSentByBrivane},
  // Every device answers it; no stand-in asks.
  OpDecl<Op::timeGet,          NoBody,        TimeValue> {"time.get",          0},
  OpDecl<Op::configGet,        ConfigQuery,   ConfigBlock>{"config.get",       kSentByCalmoth},
  OpDecl<Op::configSet,        ConfigBlock,   NoBody>    {"config.set",        kSentByDevices},
  OpDecl<Op::ioControl,        IoControl,     NoBody>    {"io.control",        kSentByCalmoth},
  OpDecl<Op::stateGet,         ConfigQuery,   ConfigBlock>{"state.get",        kSentByCalmoth},
  OpDecl<Op::reportAnswer,     NoBody,        NoBody>    {"report.answer",     kSentByCalmoth},
  OpDecl<Op::relayRegister,    RelayClient,   RelayToken>{"relay.register",    kSentToRelay},
  OpDecl<Op::relayState,       RelayTarget,   RelayState>{"relay.state",       kSentToRelay},
  OpDecl<Op::relayOpen,        RelayTarget,   NoBody>    {"relay.open",        kSentToRelay},
  OpDecl<Op::relayConnect,     RelayTarget,   NoBody>    {"relay.connect",     kSentToRelay},
};
// clang-format on

// One row of the table with the records' codecs behind function pointers, for code that
// learns the op from a frame.
struct OpRow {
  Op op = Op::none;
  std::string_view name;
  std::uint8_t senders = 0;
  bool (*requestValid)(std::span<const std::uint8_t>) = nullptr;   // the request decodes
  bool (*responseValid)(std::span<const std::uint8_t>) = nullptr;  // the answer decodes
};

namespace op_rows {
template <class T>
bool decodes(std::span<const std::uint8_t> payload) {
  return decode<T>(payload).has_value();
}
template <class D>
constexpr OpRow rowOf(const D& d) {
  return {D::op, d.name, d.senders, &decodes<typename D::Request>, &decodes<typename D::Response>};
}
}  // namespace op_rows

inline constexpr auto kOps = std::apply(
    [](const auto&... d) { return std::array<OpRow, sizeof...(d)>{op_rows::rowOf(d)...}; },
    kOpTable);

// The declaration of `O` and the records it carries, for code that knows the op.
template <Op O>
constexpr const auto& opDecl() {
  constexpr std::size_t index = [] {
    std::size_t i = 0;
    while (i < kOps.size() && kOps[i].op != O) ++i;
    return i;
  }();
  static_assert(index < kOps.size(), "the op has no row in kOpTable");
  return std::get<index>(kOpTable);
}
template <Op O>
using RequestOf = typename std::remove_cvref_t<decltype(opDecl<O>())>::Request;
template <Op O>
using ResponseOf = typename std::remove_cvref_t<decltype(opDecl<O>())>::Response;

// The row of `op`; nothing for a number no op has.
const OpRow* findOp(std::uint16_t op);
inline const OpRow* findOp(Op op) { return findOp(static_cast<std::uint16_t>(op)); }

// The ops `sender` sends, in table order.
std::vector<Op> opsSentBy(std::uint8_t sender);

// Encoding a request or an answer of an op known where it is written: the record must
// be the one its row declares.
template <Op O>
std::vector<std::uint8_t> encodeRequest(const RequestOf<O>& body) {
  return encode(body);
}
template <Op O>
std::optional<RequestOf<O>> decodeRequest(std::span<const std::uint8_t> payload) {
  return decode<RequestOf<O>>(payload);
}
template <Op O>
std::vector<std::uint8_t> encodeResponse(const ResponseOf<O>& body) {
  return encode(body);
}
template <Op O>
std::optional<ResponseOf<O>> decodeResponse(std::span<const std::uint8_t> payload) {
  return decode<ResponseOf<O>>(payload);
}

}  // namespace qorv::wire
