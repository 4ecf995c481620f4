// The site-wide services next to the devices: the discovery responder (UDP) and the
// control channel (TCP, one JSON object per line each way).
//
// Threads: each runs on its own strand of the site's io_context; open() and close()
// may be called from any thread.
#pragma once

#include <asio.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "device.h"

namespace qorv::devsim {

class DiscoveryResponder : public std::enable_shared_from_this<DiscoveryResponder> {
 public:
  DiscoveryResponder(SiteCore& core, std::vector<std::shared_ptr<Device>> devices);
  // `taken`: set when the port failed because another socket holds it.
  bool open(std::uint16_t port, std::string& error, bool* taken = nullptr);
  void close();
  std::uint16_t port() const { return port_; }

 private:
  void receive();
  void answer(std::size_t bytes);

  SiteCore& core_;
  std::vector<std::shared_ptr<Device>> devices_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::ip::udp::socket socket_;  // strand only after open()
  std::uint16_t port_ = 0;
  std::array<std::uint8_t, 2048> buffer_{};
  asio::ip::udp::endpoint sender_;
};

class ControlServer : public std::enable_shared_from_this<ControlServer> {
 public:
  using Handler = std::function<nlohmann::json(const nlohmann::json&)>;
  ControlServer(SiteCore& core, Handler handler);
  bool open(std::uint16_t port, std::string& error, bool* taken = nullptr);
  void close();
  std::uint16_t port() const { return port_; }

 private:
  struct Connection;
  void accept();
  void read(std::shared_ptr<Connection> c);

  SiteCore& core_;
  Handler handler_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::ip::tcp::acceptor acceptor_;  // strand only after open()
  std::uint16_t port_ = 0;
  std::mutex mutex_;  // guards connections_
  std::vector<std::weak_ptr<Connection>> connections_;
};

}  // namespace qorv::devsim
