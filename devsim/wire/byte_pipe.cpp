#include "qorv_wire/byte_pipe.h"

#include "qorv_wire/payload.h"

namespace qorv::wire {

void readOneFrame(const std::shared_ptr<asio::ip::tcp::socket>& socket, const Strand& strand,
                  FrameReadHandler handler) {
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(kFrameHeaderSize);
  asio::async_read(
      *socket, asio::buffer(*buffer),
      asio::bind_executor(strand, [socket, strand, buffer, handler = std::move(handler)](
                                      const asio::error_code& ec, std::size_t) mutable {
        if (ec) return handler(ec, {}, {});
        const std::uint32_t size = media::getLe32(buffer->data());
        if (size < kFrameHeaderSize || size > kMaxHandshakeFrame)
          return handler(asio::error::invalid_argument, {}, {});
        buffer->resize(size);
        auto finish = [buffer, handler = std::move(handler)](const asio::error_code& ec2,
                                                             std::size_t) {
          if (ec2) return handler(ec2, {}, {});
          FrameView view;
          if (decodeDatagram(*buffer, view) != DecodeStatus::frame)
            return handler(asio::error::invalid_argument, {}, {});
          handler({}, view.header, {view.payload.begin(), view.payload.end()});
        };
        if (size == kFrameHeaderSize) return finish({}, 0);
        asio::async_read(*socket,
                         asio::buffer(buffer->data() + kFrameHeaderSize, size - kFrameHeaderSize),
                         asio::bind_executor(strand, std::move(finish)));
      }));
}

void writeOneFrame(const std::shared_ptr<asio::ip::tcp::socket>& socket, const Strand& strand,
                   const FrameHeader& header, std::vector<std::uint8_t> payload,
                   std::function<void(const asio::error_code&)> handler) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  appendFrame(*bytes, header, payload);
  asio::async_write(*socket, asio::buffer(*bytes),
                    asio::bind_executor(strand, [socket, bytes, handler = std::move(handler)](
                                                    const asio::error_code& ec, std::size_t) {
                      if (handler) handler(ec);
                    }));
}

BytePipe::BytePipe(asio::ip::tcp::socket a, asio::ip::tcp::socket b, Strand strand,
                   std::function<void()> onClosed)
    : a_(std::move(a)),
      b_(std::move(b)),
      strand_(std::move(strand)),
      onClosed_(std::move(onClosed)) {
  asio::error_code ignored;
  a_.socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  b_.socket.set_option(asio::ip::tcp::no_delay(true), ignored);
}

void BytePipe::start() {
  asio::post(strand_, [self = shared_from_this()] {
    self->pump(self->a_, self->b_);
    self->pump(self->b_, self->a_);
  });
}

void BytePipe::close() {
  asio::post(strand_, [self = shared_from_this()] { self->finish(); });
}

void BytePipe::pump(Side& from, Side& to) {
  if (closed_) return;
  from.socket.async_read_some(
      asio::buffer(from.buffer),
      asio::bind_executor(strand_, [self = shared_from_this(), &from, &to](
                                       const asio::error_code& ec, std::size_t n) {
        if (ec || self->closed_) return self->finish();
        asio::async_write(
            to.socket, asio::buffer(from.buffer.data(), n),
            asio::bind_executor(self->strand_,
                                [self, &from, &to](const asio::error_code& wec, std::size_t) {
                                  if (wec) return self->finish();
                                  self->pump(from, to);
                                }));
      }));
}

void BytePipe::finish() {
  // Closing the sockets aborts pending operations, whose handlers call this again; the exchange
  // turns those calls into no-ops.
  if (closed_.exchange(true)) return;
  asio::error_code ignored;
  for (Side* side : {&a_, &b_}) {
    side->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    side->socket.close(ignored);
  }
  // Moved into a local so that its captures are released once the call returns.
  if (auto onClosed = std::move(onClosed_)) onClosed();
}

}  // namespace qorv::wire
