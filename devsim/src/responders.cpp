/*
 * Answers discovery probes over UDP and JSON commands over TCP, both on loopback. Each server runs
 * its handlers on one strand, and each handler starts the next operation when its work is done, so
 * the discovery buffer and the command handler serve one request at a time. Pending handlers hold
 * a shared reference to their server, which must therefore be owned by a shared_ptr before open()
 * is called; close() ends these chains by closing the sockets.
 */
#include "responders.h"
#include "listen.h"

#include "qorv_wire/codec.h"
#include "qorv_wire/messages.h"

namespace qorv::devsim {

using nlohmann::json;

DiscoveryResponder::DiscoveryResponder(SiteCore& core, std::vector<std::shared_ptr<Device>> devices)
    : core_(core),
      devices_(std::move(devices)),
      strand_(asio::make_strand(core.io)),
      socket_(strand_) {}

bool DiscoveryResponder::open(std::uint16_t port, std::string& error, bool* taken) {
  asio::error_code ec;
  const asio::ip::udp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  socket_.open(endpoint.protocol(), ec);
  if (!ec) socket_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) socket_.bind(endpoint, ec);
  // Read from ec before the cleanup below, which uses an error code of its own. Other failures set
  // it to false.
  if (taken) *taken = ec == asio::error::address_in_use;
  if (ec) {
    error =
        "discovery: cannot listen on 127.0.0.1:" + std::to_string(port) + " (UDP): " + ec.message();
    asio::error_code ignored;
    socket_.close(ignored);  // so that it can be opened on another port
    return false;
  }
  // Asks the socket for its port, because with port 0 the system has picked one.
  port_ = socket_.local_endpoint(ec).port();
  asio::post(strand_, [self = shared_from_this()] { self->receive(); });
  return true;
}

void DiscoveryResponder::close() {
  asio::post(strand_, [self = shared_from_this()] {
    asio::error_code ignored;
    self->socket_.close(ignored);
  });
}

void DiscoveryResponder::receive() {
  socket_.async_receive_from(
      asio::buffer(buffer_), sender_,
      asio::bind_executor(
          strand_, [self = shared_from_this()](const asio::error_code& ec, std::size_t bytes) {
            // A receive that had completed before close() ran arrives without an error, hence the
            // is_open check. Other errors are passed over and receiving goes on.
            if (ec == asio::error::operation_aborted || !self->socket_.is_open()) return;
            if (!ec) self->answer(bytes);
            // Started after answer has returned, since both work on the same buffer_ and sender_.
            self->receive();
          }));
}

void DiscoveryResponder::answer(std::size_t bytes) {
  wire::FrameView frame;
  if (wire::decodeDatagram({buffer_.data(), bytes}, frame) != wire::DecodeStatus::frame ||
      frame.header.kind != wire::FrameKind::discoveryProbe)
    return;  // not ours: a responder ignores strangers' datagrams
  const auto probe = wire::decode<wire::DiscoveryProbe>(frame.payload);
  if (!probe) return;
  // One probe can bring several answers, one datagram for each discoverable, online device of the
  // family asked for, and none at all if there is no such device.
  for (const auto& device : devices_) {
    const auto& c = device->config();
    if (c.family != probe->family || !c.discoverable || !device->online()) continue;
    wire::DiscoveryAnswer a;
    a.family = c.family;
    a.name = c.name;
    a.description = c.description;
    a.serial = c.serial;
    a.mac = c.mac;
    a.ipv4 = c.discoveryAddress.empty() ? "127.0.0.1" : c.discoveryAddress;
    a.typeText = c.typeText;
    a.mask = "255.0.0.0";
    a.gateway = "127.0.0.1";
    a.typeCode = c.typeCode;
    a.port = device->port();
    // The send handler holds the bytes, because the send may finish after this loop has moved on.
    auto datagram = std::make_shared<std::vector<std::uint8_t>>();
    wire::appendFrame(*datagram, {wire::FrameKind::discoveryAnswer, 0, 0, 0, 0}, wire::encode(a));
    socket_.async_send_to(
        asio::buffer(*datagram), sender_,
        asio::bind_executor(strand_, [datagram](const asio::error_code&, std::size_t) {}));
    core_.record(c.name, 0, "discovery.answer", {{"to", sender_.port()}});
  }
}

// Kept alive by its pending read or write handler, as the server's list holds weak pointers. The
// buffers live here so that they last as long as those operations.
struct ControlServer::Connection {
  explicit Connection(asio::ip::tcp::socket s) : socket(std::move(s)) {}
  asio::ip::tcp::socket socket;
  asio::streambuf input;
  std::string output;
};

ControlServer::ControlServer(SiteCore& core, Handler handler)
    : core_(core),
      handler_(std::move(handler)),
      strand_(asio::make_strand(core.io)),
      acceptor_(strand_) {}

bool ControlServer::open(std::uint16_t port, std::string& error, bool* taken) {
  port_ = listenOnLoopback(acceptor_, port, "control", error, taken);
  if (port_ == 0) return false;
  asio::post(strand_, [self = shared_from_this()] { self->accept(); });
  return true;
}

void ControlServer::close() {
  // Everything is closed on the strand, where the reads and writes on these sockets also run.
  asio::post(strand_, [self = shared_from_this()] {
    asio::error_code ignored;
    self->acceptor_.close(ignored);
    std::lock_guard lock(self->mutex_);
    for (auto& w : self->connections_)
      if (auto c = w.lock()) c->socket.close(ignored);
    self->connections_.clear();
  });
}

void ControlServer::accept() {
  acceptor_.async_accept(
      strand_, [self = shared_from_this()](const asio::error_code& ec, asio::ip::tcp::socket s) {
        if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
        if (!ec) {
          auto c = std::make_shared<Connection>(std::move(s));
          {
            std::lock_guard lock(self->mutex_);
            std::erase_if(self->connections_, [](const auto& w) { return w.expired(); });
            self->connections_.push_back(c);
          }
          self->read(c);
        }
        self->accept();
      });
}

// Reads one line, answers it and reads again once the answer is written, so a client that sends
// several commands at once gets its replies in order.
void ControlServer::read(std::shared_ptr<Connection> c) {
  // Every control connection shares the server's strand: commands run one at a time.
  asio::async_read_until(
      c->socket, c->input, '\n',
      asio::bind_executor(strand_, [self = shared_from_this(), c](const asio::error_code& ec,
                                                                  std::size_t bytes) {
        if (ec) return;  // closed or broken: the connection ends here
        // The buffer may hold more than one line; bytes counts up to and including the first
        // newline, and what follows stays for the next read.
        std::string line(asio::buffers_begin(c->input.data()),
                         asio::buffers_begin(c->input.data()) + static_cast<std::ptrdiff_t>(bytes));
        c->input.consume(bytes);
        // With exceptions turned off, malformed JSON comes back as a discarded value, so it gets
        // an error reply and the connection goes on.
        const json request = json::parse(line, nullptr, false);
        json reply;
        if (request.is_discarded() || !request.is_object())
          reply = {{"ok", false}, {"error", "a command is one JSON object per line"}};
        else
          reply = self->handler_(request);
        c->output = reply.dump() + "\n";
        asio::async_write(
            c->socket, asio::buffer(c->output),
            asio::bind_executor(self->strand_, [self, c](const asio::error_code& wec, std::size_t) {
              if (!wec) self->read(c);
            }));
      }));
}

}  // namespace qorv::devsim
