// The P2P relay: clients (the LinkProxy stand-in) reach devices through it by device ID,
// never by the device's own address. Three kinds of connection arrive on its port:
// - control: hello, then relay.register (the client is online while it stays) and
//   relay.state queries, framed like a device session;
// - channel check: one relay.open frame, one answer, closed;
// - pipe: one relay.connect frame, one answer, then raw bytes to and from the device's
//   TCP port until either side closes.
// Requests go into the site's request log under the device name "relay" and honour the
// relay's faults (FaultConfig with a relay op; `match` on "device" or "client").
//
// Threads: every connection runs on a strand of its own; the relay's tables are guarded
// by mutex_. open(), close() and the fault calls may be made from any thread.
#pragma once

#include <asio.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device.h"
#include "qorv_wire/byte_pipe.h"

namespace qorv::devsim {

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(SiteCore& core, std::vector<std::shared_ptr<Device>> devices,
        std::vector<FaultConfig> faults);
  // `taken`: set when the port failed because another socket holds it.
  bool open(std::uint16_t port, std::string& error, bool* taken = nullptr);
  void close();
  std::uint16_t port() const { return port_; }
  void addFault(FaultConfig fault);
  void clearFaults();
  std::vector<FaultConfig> faults() const;  // armed, with the requests each has left

  static constexpr const char* kLogName = "relay";
  // Answer statuses of the relay's own refusals.
  static constexpr std::uint32_t kUnknownClient = 1;
  static constexpr std::uint32_t kUnknownDevice = 2;
  static constexpr std::uint32_t kUnreachable = 3;
  static constexpr std::uint32_t kBadRequest = 4;

 private:
  using Socket = std::shared_ptr<asio::ip::tcp::socket>;
  struct Request {
    wire::FrameHeader header;
    std::vector<std::uint8_t> payload;
  };
  void accept();
  void greet(Socket socket, wire::Strand strand, std::uint64_t id);
  void control(Socket socket, wire::Strand strand, std::uint64_t id, const Request& hello);
  void oneShot(Socket socket, wire::Strand strand, std::uint64_t id, Request request);
  // Answers `request` (a relay.open or relay.connect on its own connection).
  void serveTarget(Socket socket, wire::Strand strand, std::uint64_t id, const Request& request,
                   std::optional<FaultConfig> fault, nlohmann::json args);
  void splice(Socket client, wire::Strand strand, std::uint64_t id, const Request& request,
              std::shared_ptr<Device> device, nlohmann::json args, std::string faultText);
  std::shared_ptr<Device> deviceById(const std::string& id) const;
  std::optional<std::string> clientOf(std::uint32_t token) const;
  std::optional<FaultConfig> takeFault(std::string_view op, const nlohmann::json& args);
  void log(std::uint64_t id, std::string_view op, nlohmann::json args, std::int64_t status,
           const std::string& fault = {});

  SiteCore& core_;
  const std::vector<std::shared_ptr<Device>> devices_;
  wire::Strand strand_;               // the acceptor's
  asio::ip::tcp::acceptor acceptor_;  // strand only after open()
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;  // guards everything below
  bool closed_ = false;
  std::vector<FaultConfig> faults_;
  std::map<std::uint32_t, std::string> clients_;  // token -> client name, while registered
  std::uint32_t nextToken_ = 1;
  std::vector<std::weak_ptr<asio::ip::tcp::socket>> sockets_;  // to close at shutdown
  std::vector<std::weak_ptr<wire::FramedSocket>> controls_;
  std::vector<std::weak_ptr<wire::BytePipe>> pipes_;
};

}  // namespace qorv::devsim
