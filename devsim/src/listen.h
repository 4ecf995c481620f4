// The TCP listeners of a site (devices, relay, control channel): all on loopback.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <string>

namespace qorv::devsim {

// Opens `acceptor` on 127.0.0.1:`port` (0: any free port) and returns the port it got;
// 0 with `error` set (naming `what`) when it cannot listen, the acceptor closed again so
// that it can be opened anew. `taken`, when given, says whether another socket holds the
// port (the one failure a listener whose port may move gets past).
inline std::uint16_t listenOnLoopback(asio::ip::tcp::acceptor& acceptor, std::uint16_t port,
                                      const std::string& what, std::string& error,
                                      bool* taken = nullptr) {
  asio::error_code ec;
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) port = acceptor.local_endpoint(ec).port();
  if (taken) *taken = ec == asio::error::address_in_use;
  if (ec) {
    error = what + ": cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message();
    asio::error_code ignored;
    acceptor.close(ignored);
    return 0;
  }
  return port;
}

}  // namespace qorv::devsim
