// Plain TCP connections of the P2P relay: one frame each way as a handshake, after which
// the connection carries raw bytes, spliced to another connection by a BytePipe. Used by
// the simulator's relay and by the LinkProxy stand-in.
//
// Threads: each helper runs its handlers on the strand it is given; a BytePipe runs
// everything on its own strand, and close() may be called from any thread.
#pragma once

#include <array>
#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "qorv_wire/codec.h"

namespace qorv::wire {

using Strand = asio::strand<asio::io_context::executor_type>;

// Handshake frames are small: anything larger is refused.
inline constexpr std::uint32_t kMaxHandshakeFrame = 64 * 1024;

using FrameReadHandler =
    std::function<void(const asio::error_code&, const FrameHeader&, std::vector<std::uint8_t>)>;
// Reads exactly one frame, nothing after it. A malformed frame ends with an error.
void readOneFrame(const std::shared_ptr<asio::ip::tcp::socket>& socket, const Strand& strand,
                  FrameReadHandler handler);
// Writes one frame; `handler` (may be empty) gets the write's result on `strand`.
void writeOneFrame(const std::shared_ptr<asio::ip::tcp::socket>& socket, const Strand& strand,
                   const FrameHeader& header, std::vector<std::uint8_t> payload,
                   std::function<void(const asio::error_code&)> handler);

// Copies bytes both ways between two connections until either ends; then closes both
// and calls `onClosed` once (on the pipe's strand).
class BytePipe : public std::enable_shared_from_this<BytePipe> {
 public:
  BytePipe(asio::ip::tcp::socket a, asio::ip::tcp::socket b, Strand strand,
           std::function<void()> onClosed = {});
  void start();
  void close();
  bool closed() const { return closed_.load(); }

 private:
  struct Side {
    explicit Side(asio::ip::tcp::socket s) : socket(std::move(s)) {}
    asio::ip::tcp::socket socket;
    std::array<std::uint8_t, 16384> buffer{};
  };
  void pump(Side& from, Side& to);
  void finish();  // on strand

  Side a_;
  Side b_;
  Strand strand_;
  std::function<void()> onClosed_;  // strand only
  std::atomic<bool> closed_{false};
};

}  // namespace qorv::wire
