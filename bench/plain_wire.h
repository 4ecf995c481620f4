// A plain wire client of a simulated device for the benches' baselines: one loopback socket,
// the requests written in one go (hello, login, optionally the alarm subscription, live
// views), then only frames cut and stream blocks counted, with no SDK and no plug-in.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qorv_wire/codec.h"
#include "qorv_wire/messages.h"

namespace qorv::bench {

// The requests of one connection, as one write.
inline std::vector<std::uint8_t> plainRequests(const std::string& user, const std::string& password,
                                               bool alarms,
                                               const std::vector<wire::ChannelStream>& live) {
  using namespace qorv::wire;
  std::vector<std::uint8_t> out;
  appendFrame(out, {FrameKind::hello, 0, 0, 0, 0}, encode(Hello{kProtocolVersion, "plain reader"}));
  std::uint32_t id = 1;
  appendFrame(out, {FrameKind::request, 0, static_cast<std::uint16_t>(Op::login), id++, 0},
              encode(Credentials{user, password}));
  if (alarms)
    appendFrame(
        out, {FrameKind::request, 0, static_cast<std::uint16_t>(Op::alarmSubscribe), id++, 0}, {});
  for (const ChannelStream& s : live)
    appendFrame(out, {FrameKind::request, 0, static_cast<std::uint16_t>(Op::liveOpen), id++, 0},
                encode(s));
  return out;
}

// A blocking loopback connection; -1 when it cannot connect.
inline int plainConnect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool plainSendAll(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// What one connection's reader saw: answers, stream blocks and their numbering.
class PlainReader {
 public:
  // Reads into the decoder's own buffer: one recv; false when the peer closed or failed.
  bool readFrom(int fd, std::size_t atLeast = 256 * 1024) {
    const auto space = decoder_.prepare(atLeast);
    const ssize_t n = ::recv(fd, space.data(), space.size(), 0);
    if (n <= 0) return false;
    decoder_.commit(static_cast<std::size_t>(n));
    return cut();
  }

  std::size_t answers() const { return answers_; }
  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t blocks() const { return blocks_; }
  std::uint64_t lost() const { return lost_; }
  std::uint64_t outOfOrder() const { return outOfOrder_; }
  std::uint64_t alarms() const { return alarms_; }
  const std::string& error() const { return error_; }

 private:
  bool cut() {
    using namespace qorv::wire;
    FrameView frame;
    DecodeStatus status;
    while ((status = decoder_.next(frame)) == DecodeStatus::frame) {
      switch (frame.header.kind) {
        case FrameKind::streamData: {
          g_perBlock(frame.payload.data(), frame.payload.size());
          bytes_ += frame.payload.size();
          ++blocks_;
          // A device numbers its streams from 1 on each connection.
          if (frame.header.id >= next_.size()) next_.resize(frame.header.id + 1, 0);
          std::uint32_t& next = next_[frame.header.id];
          if (frame.header.value > next)
            lost_ += frame.header.value - next;
          else if (frame.header.value < next)
            ++outOfOrder_;
          next = frame.header.value + 1;
          break;
        }
        case FrameKind::response:
          if (frame.header.value != kStatusOk) {
            error_ = "request " + std::to_string(frame.header.id) + " refused with " +
                     std::to_string(frame.header.value);
            return false;
          }
          ++answers_;
          break;
        case FrameKind::alarm: ++alarms_; break;
        default: break;
      }
    }
    if (status != DecodeStatus::needMore) {
      error_ = std::string(describe(status));
      return false;
    }
    return true;
  }

  // The per-block call of a reader: the no-op a host callback would be, through a
  // pointer the compiler cannot see through.
  static void noOpBlock(const std::uint8_t*, std::size_t) {}
  static inline void (*volatile g_perBlock)(const std::uint8_t*, std::size_t) = &noOpBlock;

  wire::FrameDecoder decoder_;
  std::vector<std::uint32_t> next_;  // by stream id: the next block number
  std::size_t answers_ = 0;
  std::uint64_t bytes_ = 0, blocks_ = 0, lost_ = 0, outOfOrder_ = 0, alarms_ = 0;
  std::string error_;
};

}  // namespace qorv::bench
