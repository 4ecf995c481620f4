// The Lanscan stand-in: probes the simulator's discovery port on loopback and reports
// every answer, repeating the probe at the auto-request interval. One discovery at a
// time, on a thread of its own; LSCAN_Stop joins it.
#include "lanscan.h"

#include <asio.hpp>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "qorv_wire/codec.h"
#include "qorv_wire/messages.h"

namespace {

using namespace qorv;

std::uint16_t probePort() {
  if (const char* env = std::getenv(LSCAN_PROBE_PORT_ENV)) {
    char* end = nullptr;
    const unsigned long port = std::strtoul(env, &end, 10);
    if (end != env && *end == '\0' && port > 0 && port <= 65535)
      return static_cast<std::uint16_t>(port);
  }
  return LSCAN_DEFAULT_PROBE_PORT;
}

template <std::size_t N>
void copyText(char (&field)[N], const std::string& text) {
  // Writes no terminator, so the field must be zeroed beforehand, as answer() does. Longer text is
  // cut to N - 1 bytes: macAddress holds 20, so at most 19 are copied.
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

class Scanner {
 public:
  Scanner(LSCAN_DeviceFoundCallback callback, void* user, std::uint16_t port)
      : callback_(callback),
        user_(user),
        target_(asio::ip::address_v4::loopback(), port),
        socket_(io_),
        timer_(io_) {}

  bool start(std::uint32_t intervalTenths) {
    asio::error_code ec;
    socket_.open(asio::ip::udp::v4(), ec);
    if (!ec) socket_.bind({asio::ip::address_v4::loopback(), 0}, ec);
    if (ec) return false;
    interval_ = intervalTenths;
    // Queued before the thread starts, because io_.run() returns as soon as it has no work. The
    // pending receive keeps it running even when interval_ is 0 and no timer is set.
    receive();
    probe();
    thread_ = std::thread([this] { io_.run(); });
    return true;
  }

  void setInterval(std::uint32_t tenths) {
    asio::post(io_, [this, tenths] {
      // Restarts the wait instead of probing at once: a change to 15 puts the next probe 1.5 s
      // from now, and 0 leaves no timer running.
      interval_ = tenths;
      timer_.cancel();
      schedule();
    });
  }

  // After this returns the callback is not running and never runs again.
  void stop() {
    asio::post(io_, [this] {
      asio::error_code ignored;
      timer_.cancel();
      socket_.close(ignored);
    });
    // Makes run() return without draining the queue, so the posted close may not get its turn; it
    // is the join that guarantees no callback is still running.
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  bool onOwnThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void probe() {
    // Shared with the completion handler so that the bytes live until the send has ended.
    auto datagram = std::make_shared<std::vector<std::uint8_t>>();
    wire::appendFrame(*datagram, {wire::FrameKind::discoveryProbe, 0, 0, 0, 0},
                      wire::encode(wire::DiscoveryProbe{"brivane"}));
    socket_.async_send_to(asio::buffer(*datagram), target_,
                          [datagram](const asio::error_code&, std::size_t) {});
    schedule();
  }

  void schedule() {
    if (interval_ == 0) return;
    timer_.expires_after(std::chrono::milliseconds(100) * interval_);
    timer_.async_wait([this](const asio::error_code& ec) {
      if (!ec) probe();
    });
  }

  void receive() {
    socket_.async_receive_from(asio::buffer(buffer_), sender_,
                               [this](const asio::error_code& ec, std::size_t bytes) {
                                 if (ec == asio::error::operation_aborted || !socket_.is_open())
                                   return;
                                 if (!ec) answer(bytes);
                                 receive();
                               });
  }

  void answer(std::size_t bytes) {
    wire::FrameView frame;
    if (wire::decodeDatagram({buffer_.data(), bytes}, frame) != wire::DecodeStatus::frame ||
        frame.header.kind != wire::FrameKind::discoveryAnswer)
      return;
    const auto a = wire::decode<wire::DiscoveryAnswer>(frame.payload);
    if (!a || a->family != "brivane") return;
    LSCAN_DEVICE_INFO info;
    std::memset(&info, 0, sizeof info);
    copyText(info.macAddress, a->mac);
    copyText(info.ipv4Address, a->ipv4);
    copyText(info.ipv4Mask, a->mask);
    info.deviceType = a->typeCode;
    info.port = a->port;
    copyText(info.serialNumber, a->serial);
    copyText(info.gateway, a->gateway);
    copyText(info.description, a->description);
    // The record lives in this stack frame, so the callback must copy what it wants to keep.
    callback_(&info, user_);
  }

  LSCAN_DeviceFoundCallback callback_;
  void* user_;
  asio::ip::udp::endpoint target_;
  asio::io_context io_;
  asio::ip::udp::socket socket_;  // io thread only once started
  asio::steady_timer timer_;
  std::uint32_t interval_ = 0;  // io thread only once started
  std::array<std::uint8_t, 2048> buffer_{};
  asio::ip::udp::endpoint sender_;
  std::thread thread_;
};

std::mutex g_mutex;  // guards g_scanner and g_interval
std::unique_ptr<Scanner> g_scanner;
std::uint32_t g_interval = 0;  // tenths of a second; 0 = probe once

}  // namespace

LSCAN_API int LSCAN_STDCALL LSCAN_Start(LSCAN_DeviceFoundCallback callback, int, void* user) {
  std::lock_guard lock(g_mutex);
  if (g_scanner || !callback) return 0;
  auto scanner = std::make_unique<Scanner>(callback, user, probePort());
  // g_mutex is held across the start, so a callback that arrives at once and calls LSCAN_Stop
  // waits until g_scanner is set.
  if (!scanner->start(g_interval)) return 0;
  g_scanner = std::move(scanner);
  return 1;
}

LSCAN_API int LSCAN_STDCALL LSCAN_SetAutoRequestInterval(std::uint32_t interval) {
  std::lock_guard lock(g_mutex);
  g_interval = interval;
  if (g_scanner) g_scanner->setInterval(interval);
  return 1;
}

LSCAN_API int LSCAN_STDCALL LSCAN_Stop(void) {
  std::unique_ptr<Scanner> scanner;
  {
    std::lock_guard lock(g_mutex);
    if (!g_scanner || g_scanner->onOwnThread()) return 0;  // a callback cannot join itself
    // Taken out under the lock but joined outside it: a callback may be waiting for g_mutex, and
    // joining while holding it would deadlock.
    scanner = std::move(g_scanner);
  }
  scanner->stop();
  return 1;
}
