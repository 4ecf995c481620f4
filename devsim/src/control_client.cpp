/*
 * Sends one JSON command as a line to the control port on this machine and waits for one line of
 * JSON in answer. Connecting, writing and reading are chained handlers that run inside run_for, on
 * the caller's thread.
 */
#include <asio.hpp>

#include "devsim/control.h"

namespace qorv::devsim {

std::optional<nlohmann::json> controlRequest(std::uint16_t port, const nlohmann::json& command,
                                             std::chrono::milliseconds timeout,
                                             std::string& error) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::streambuf input;
  const std::string line = command.dump() + "\n";
  std::optional<nlohmann::json> reply;
  // Set in advance, so a timeout or a failed write or read needs no message of its own.
  error = "no answer from the simulator's control channel on port " + std::to_string(port);

  socket.async_connect({asio::ip::address_v4::loopback(), port}, [&](const asio::error_code& ec) {
    if (ec) {
      error = "cannot reach the simulator's control channel on port " + std::to_string(port) +
              ": " + ec.message();
      return;
    }
    asio::async_write(socket, asio::buffer(line), [&](const asio::error_code& wec, std::size_t) {
      if (wec) return;
      asio::async_read_until(socket, input, '\n', [&](const asio::error_code& rec, std::size_t n) {
        if (rec) return;
        std::string text(asio::buffers_begin(input.data()),
                         asio::buffers_begin(input.data()) + static_cast<std::ptrdiff_t>(n));
        // With exceptions turned off, bad JSON gives a discarded value instead of a throw.
        auto j = nlohmann::json::parse(text, nullptr, false);
        if (j.is_discarded()) {
          error = "the control channel answered something that is not JSON";
          return;
        }
        reply = std::move(j);
        error.clear();
      });
    });
  });
  // One time limit covers all three steps together.
  io.run_for(timeout);
  return reply;
}

}  // namespace qorv::devsim
