// A wire client on io threads of its own, for tests that speak to a simulated site.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "qorv_sdk_client/client.h"
#include "qorv_wire/messages.h"
#include "qorv_wire/ops.h"

namespace qorv::devsim {

struct TestWireClient {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  std::shared_ptr<sdk_client::WireClient> wire;

  bool connect(std::uint16_t port) {
    sdk_client::Transport t;
    wire =
        sdk_client::WireClient::connect(io, "127.0.0.1", port, std::chrono::seconds(2), "test", t);
    if (wire) wire->start([](const auto&) {}, [](const auto&) {});
    return wire != nullptr;
  }
  // Logs in as the sites' admin.
  sdk_client::Reply login(const char* password = "pw") {
    return wire->request<wire::Op::login>(wire::Credentials{"admin", password},
                                          std::chrono::seconds(2));
  }
  ~TestWireClient() {
    wire.reset();
    work.reset();
    io.stop();
    thread.join();
  }
};

}  // namespace qorv::devsim
