#include "plain_download.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "qorv_wire/codec.h"

namespace qorv::bench {

bool syncFile(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return false;
  // fsync works on the file, not on this descriptor's own writes, so a read-only descriptor opened
  // after the writer has closed is enough.
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

namespace {

using namespace qorv::wire;

class Connection {
 public:
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool open(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      return false;
    timeval receiveTimeout{10, 0};  // a stuck device ends the run instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &receiveTimeout, sizeof receiveTimeout);
    return true;
  }
  bool send(const FrameHeader& header, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out;
    appendFrame(out, header, payload);
    for (std::size_t sent = 0; sent < out.size();) {
      const ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // The next frame; false when the connection ended or broke the wire's rules.
  bool next(FrameView& frame) {
    for (;;) {
      const DecodeStatus status = decoder_.next(frame);
      if (status == DecodeStatus::frame) return true;
      if (status != DecodeStatus::needMore) return false;
      const auto space = decoder_.prepare(1 << 20);
      const ssize_t n = ::recv(fd_, space.data(), space.size(), 0);
      if (n <= 0) return false;
      decoder_.commit(static_cast<std::size_t>(n));
    }
  }
  // Sends a request and skips frames until its answer; the answer's payload, or nothing.
  std::optional<std::vector<std::uint8_t>> ask(Op op, std::uint32_t id,
                                               std::span<const std::uint8_t> body) {
    if (!send({FrameKind::request, 0, static_cast<std::uint16_t>(op), id, 0}, body))
      return std::nullopt;
    FrameView frame;
    while (next(frame))
      if (frame.header.kind == FrameKind::response && frame.header.id == id) {
        if (frame.header.value != kStatusOk) return std::nullopt;
        return std::vector<std::uint8_t>(frame.payload.begin(), frame.payload.end());
      }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  FrameDecoder decoder_;
};

}  // namespace

std::optional<PlainDownload> plainDownload(std::uint16_t port, const DeviceFamily& device, Op open,
                                           const fs::path& target, bool sync, std::size_t buffer,
                                           std::string& error) {
  Connection c;
  if (!c.open(port)) {
    error = "plain reader: cannot connect";
    return std::nullopt;
  }
  FrameView frame;
  if (!c.send({FrameKind::hello, 0, 0, 0, 0}, encode(Hello{kProtocolVersion, "plain reader"})) ||
      !c.next(frame) || frame.header.kind != FrameKind::helloAck ||
      !c.ask(Op::login, 1, encode(Credentials{device.user, device.password}))) {
    error = "plain reader: no login";
    return std::nullopt;
  }
  const Clock::time_point start = Clock::now();
  const auto opened = c.ask(open, 2, encode(FileName{kRecordingName}));
  const auto play = opened ? decode<PlayOpened>(*opened) : std::nullopt;
  if (!play ||
      !c.ask(Op::playControl, 3, encode(PlayControl{play->stream, PlayAction::start, 0}))) {
    error = "plain reader: the recording did not open";
    return std::nullopt;
  }
  std::FILE* file = std::fopen(target.c_str(), "wb");
  if (!file) {
    error = "plain reader: cannot create " + target.string();
    return std::nullopt;
  }
  const auto space = std::make_unique<char[]>(buffer);
  std::setvbuf(file, space.get(), _IOFBF, buffer);
  PlainDownload d;
  bool ended = false;
  while (!ended && c.next(frame)) {
    if (frame.header.id != play->stream) continue;
    if (frame.header.kind == FrameKind::streamEnd) ended = true;
    if (frame.header.kind != FrameKind::streamData) continue;
    if (std::fwrite(frame.payload.data(), 1, frame.payload.size(), file) != frame.payload.size())
      break;
    d.written += frame.payload.size();
  }
  const bool closed = std::fclose(file) == 0;
  if (!ended || !closed || (sync && !syncFile(target))) {
    error = "plain reader: the download did not complete";
    return std::nullopt;
  }
  d.seconds = secondsSince(start);
  return d;
}

}  // namespace qorv::bench
