// Inside the LinkProxy stand-in: one Client per LinkProxyClientInitWithName, each with its
// own io thread (listeners, channel checks, pipes) and a manager thread that keeps its
// registration at the relay alive; one Mapping per mapped loopback port.
//
// Threads and locks: the six functions come on any thread. Client::mutex_ guards the
// client's state, token, control connection and mappings and is never held while
// talking to the relay. A Mapping's acceptor and check run on the mapping's strand; its
// channel state is atomic; its pipes run on strands of their own.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LinkProxy.h"
#include "qorv_sdk_client/client.h"
#include "qorv_wire/byte_pipe.h"

namespace qorv::linkproxy {

class Mapping;

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(std::string name, int mode, std::string user, std::uint16_t relayPort);
  ~Client();
  void start();
  // Waits until the first attempt to register at the relay has an outcome (online, or
  // failed), at most `limit`.
  void waitFirstAttempt(std::chrono::milliseconds limit);
  // Closes every mapping and the registration, joins both threads.
  void stop();

  int state() const;  // LinkProxyClientStateValue
  // The relay's view of a device; nothing when the query could not be made.
  std::optional<int> serverState(const std::string& deviceId);
  // A new listening port on 127.0.0.1 for the device; its channel check starts at once.
  std::optional<int> addPort(const std::string& deviceId, std::uint16_t remotePort);
  std::optional<int> channelState(int localPort) const;
  bool delPort(int localPort);

  asio::io_context& io() { return io_; }
  std::uint16_t relayPort() const { return relayPort_; }

 private:
  void manage();  // the manager thread
  // Waits up to `time` or until stop(); false when stopping.
  bool pause(std::chrono::milliseconds time);

  const std::string name_;
  const int mode_;
  const std::string user_;
  const std::uint16_t relayPort_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread ioThread_;
  std::thread manager_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  bool stopping_ = false;
  bool lost_ = false;       // the control connection ended
  bool attempted_ = false;  // the first registration attempt has an outcome
  int state_ = LINKPROXY_CLIENT_CONNECTING;
  std::uint32_t token_ = 0;
  std::shared_ptr<sdk_client::WireClient> control_;
  std::map<int, std::shared_ptr<Mapping>> mappings_;
};

class Mapping : public std::enable_shared_from_this<Mapping> {
 public:
  Mapping(asio::io_context& io, std::uint16_t relayPort, std::string deviceId,
          std::uint16_t remotePort, std::uint32_t token);
  // Listens on a free loopback port; 0 when none can be had.
  std::uint16_t listen();
  // Asks the relay whether the device can be reached: channel state 1 or 2.
  void check();
  void fail() { state_ = LINKPROXY_CHANNEL_FAILED; }
  void close();
  int state() const { return state_.load(); }

 private:
  void accept();
  void pipe(std::shared_ptr<asio::ip::tcp::socket> local, wire::Strand strand);
  asio::ip::tcp::endpoint relay() const;

  asio::io_context& io_;
  const std::uint16_t relayPort_;
  const std::string deviceId_;
  const std::uint16_t remotePort_;
  const std::uint32_t token_;
  wire::Strand strand_;
  asio::ip::tcp::acceptor acceptor_;                    // strand only after listen()
  std::shared_ptr<asio::ip::tcp::socket> checkSocket_;  // strand only
  asio::steady_timer checkTimer_;                       // strand only
  std::atomic<int> state_{LINKPROXY_CHANNEL_CONNECTING};
  std::atomic<bool> closed_{false};
  std::mutex pipesMutex_;  // guards pipes_
  std::vector<std::weak_ptr<wire::BytePipe>> pipes_;
};

}  // namespace qorv::linkproxy
