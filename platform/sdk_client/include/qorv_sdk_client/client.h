// The client side of the wire for SDK stand-ins: connect with a deadline, say hello,
// and make blocking requests from any thread while stream frames and alarms arrive on
// the connection's strand.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "qorv_wire/framed_socket.h"
#include "qorv_wire/messages.h"
#include "qorv_wire/ops.h"

namespace qorv::sdk_client {

enum class Transport {
  ok,
  unreachable,  // no connection: nothing listens, the address is not loopback, or no SYN answer
  timeout,      // connected, but no answer within the deadline
  closed,       // the connection ended before the answer
  protocol,     // the peer answered something we do not understand
};

struct Reply {
  Transport transport = Transport::ok;
  std::uint32_t status = wire::kStatusOk;  // device status when transport is ok
  std::vector<std::uint8_t> payload;
  bool ok() const { return transport == Transport::ok && status == wire::kStatusOk; }
};

class WireClient : public std::enable_shared_from_this<WireClient> {
 public:
  using Millis = std::chrono::milliseconds;
  // Stream data, stream end, progress and alarm frames, on the strand.
  using PushHandler = std::function<void(const wire::FrameView&)>;
  using CloseHandler = std::function<void(const std::string& reason)>;

  // Connects to 127.0.0.1:port (only loopback addresses are accepted) and exchanges
  // hellos, all within `deadline`. Blocks the caller; never call it on `io`'s threads.
  static std::shared_ptr<WireClient> connect(asio::io_context& io, const std::string& address,
                                             std::uint16_t port, Millis deadline,
                                             const std::string& peerName, Transport& error,
                                             wire::HelloAck* ack = nullptr);
  ~WireClient();

  // After the pushed frames of one socket read, on the strand.
  using ReadEndHandler = std::function<void()>;

  // Handlers are set before start(); pushes that arrive earlier wait in the socket.
  void start(PushHandler onPush, CloseHandler onClose, ReadEndHandler onReadEnd = {});

  // The read the pushed frame being handled lies in; on the strand, in a push handler.
  // Keeping it keeps the frame's payload.
  wire::ReadChunkRef currentChunk() const { return socket_->currentChunk(); }

  // Runs on the strand when the answer arrives, before the waiting caller wakes and
  // before any later frame is handled: the place to route a stream the answer opens.
  using AnswerHook = std::function<void(const Reply&)>;

  // Sends a request and waits for its response up to `deadline`.
  Reply request(wire::Op op, std::span<const std::uint8_t> payload, Millis deadline,
                AnswerHook onAnswer = {});
  // The same with the record the op's row in kOpTable declares.
  template <wire::Op O>
  Reply request(const wire::RequestOf<O>& body, Millis deadline, AnswerHook onAnswer = {}) {
    const auto bytes = wire::encodeRequest<O>(body);
    return request(O, bytes, deadline, std::move(onAnswer));
  }

  // Fire and forget (talk audio to the device).
  bool sendStream(std::uint32_t stream, std::span<const std::uint8_t> bytes);

  void close(const std::string& reason);
  bool closed() const { return socket_->closed(); }

  // Backpressure from the consumer of pushed frames. Reading never stays paused while a
  // request waits for its answer, so a consumer that makes requests cannot stall itself.
  void pauseReading();
  void resumeReading();

  explicit WireClient(std::shared_ptr<wire::FramedSocket> socket);

 private:
  struct Pending {
    bool done = false;
    Reply reply;
    AnswerHook hook;
  };
  void onFrame(const wire::FrameView& frame);
  void onClosed(const std::string& reason);

  std::shared_ptr<wire::FramedSocket> socket_;
  PushHandler onPush_;        // strand only
  ReadEndHandler onReadEnd_;  // strand only

  std::mutex mutex_;  // guards everything below
  std::condition_variable answered_;
  std::uint32_t nextId_ = 1;
  std::map<std::uint32_t, std::shared_ptr<Pending>> pending_;
  bool isClosed_ = false;
  bool pauseWanted_ = false;
  CloseHandler onClose_;
  // Hello handshake before start(): the ack lands here.
  std::optional<wire::HelloAck> helloAck_;
  std::string byeReason_;
};

// Only 127.0.0.1/8 and "localhost" are reachable from the stand-ins.
std::optional<asio::ip::address_v4> loopbackAddress(const std::string& text);

}  // namespace qorv::sdk_client
