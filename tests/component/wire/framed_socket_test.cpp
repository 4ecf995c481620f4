// The framed socket's write path over a real loopback connection.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "qorv_wire/codec.h"
#include "qorv_wire/framed_socket.h"

namespace {

using namespace std::chrono_literals;
using qorv::wire::FramedSocket;

// A batch of frames well above the size that is copied into the socket's own pieces.
std::vector<std::uint8_t> largeBatch(std::vector<std::uint8_t> into) {
  const std::vector<std::uint8_t> payload(64 * 1024, 0x5A);
  into.clear();
  for (int i = 0; i < 4; ++i)
    qorv::wire::appendFrame(into, {qorv::wire::FrameKind::streamData, 0, 0, 1, 0u + i}, payload);
  return into;
}

// A sender of large batches gets back the room of a batch written earlier, so steady
// streaming allocates no new batch (and frees none to the system) per write.
TEST(FramedSocket, ASenderOfLargeBatchesGetsTheRoomOfAWrittenOneBack) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket reader(io);
  reader.connect(acceptor.local_endpoint());
  auto socket = std::make_shared<FramedSocket>(acceptor.accept(), asio::make_strand(io));
  socket->start([](const auto&) {}, [](const std::string&) {});
  // The peer reads everything, so that every write completes.
  std::atomic<bool> reading{true};
  std::thread drain([&] {
    std::vector<std::uint8_t> buffer(1 << 16);
    asio::error_code ec;
    while (reading && !ec) reader.read_some(asio::buffer(buffer), ec);
  });

  std::vector<std::uint8_t> batch;
  bool roomCameBack = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!roomCameBack && std::chrono::steady_clock::now() < deadline) {
    batch = largeBatch(std::move(batch));
    const std::size_t size = batch.size();
    ASSERT_TRUE(socket->sendFrames(batch));
    EXPECT_TRUE(batch.empty());
    roomCameBack = batch.capacity() >= size;
    while (socket->queuedBytes() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
  }
  EXPECT_TRUE(roomCameBack) << "every large batch handed over left its sender with no room";

  socket->close("test over");
  reading = false;
  reader.shutdown(asio::ip::tcp::socket::shutdown_both);
  drain.join();
  work.reset();
  io.stop();
  runner.join();
}

}  // namespace
