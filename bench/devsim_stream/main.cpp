// 64 live channels at once: the simulator streams them through the BRNetSDK stand-in to
// a callback that only counts, and to a plain wire reader (one socket, frames cut and
// counted, no SDK: what the simulator's own send path manages), next to a plain loopback
// socket that carries the same media bytes to a plain reader. All run in this process
// for the same time; the figures are throughput and CPU time per MB, and their ratio.
//
//   qorv-bench-devsim-stream [seconds] [channels] [site threads, default 2]
#include <sys/resource.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/plain_wire.h"
#include "brnetsdk.h"
#include "brnetsdk_testing.h"
#include "devsim/media.h"
#include "devsim/site.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double seconds = 0;
  double cpuSeconds = 0;
  std::uint64_t bytes = 0;
  double mbPerSecond() const { return bytes / 1e6 / seconds; }
  double cpuMsPerMb() const { return cpuSeconds * 1e3 / (bytes / 1e6); }
};

double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Measures `bytes` between two moments, CPU time of the whole process included.
template <class Start, class Stop>
Figures measure(double seconds, const std::atomic<std::uint64_t>& bytes, Start start, Stop stop) {
  start();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm up
  const std::uint64_t b0 = bytes.load();
  const double c0 = processCpuSeconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  Figures f;
  f.bytes = bytes.load() - b0;
  f.cpuSeconds = processCpuSeconds() - c0;
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  stop();
  return f;
}

std::atomic<std::uint64_t> g_sdkBytes{0};

void BRN_STDCALL countData(BRN_LONG, BRN_DWORD type, BRN_BYTE*, BRN_DWORD size, void*) {
  if (type == BRN_STREAMDATA) g_sdkBytes.fetch_add(size, std::memory_order_relaxed);
}

std::unique_ptr<qorv::devsim::Site> startSite(int channels, unsigned threads) {
  const std::string site = R"({"threads": )" + std::to_string(threads) +
                           R"(, "devices": [{"name": "bench", "maxSessions": 4,
    "users": [{"name": "admin", "password": "x"}], "ipChannels": )" +
                           std::to_string(channels) + R"(, "firstIpChannel": 1, "livePace": 0}]})";
  std::string error;
  auto sim = qorv::devsim::Site::startJson(site, error, true);
  if (!sim) {
    std::fprintf(stderr, "cannot start the site: %s\n", error.c_str());
    std::exit(1);
  }
  return sim;
}

// The simulator's path: device -> wire -> stand-in -> callback thread -> callback.
Figures throughSdk(double seconds, int channels, unsigned threads, std::uint64_t& lost,
                   std::uint64_t& disorder) {
  auto sim = startSite(channels, threads);
  BRN_Init();
  const BRN_LONG user = BRN_Login("127.0.0.1", sim->port("bench"), "admin", "x", nullptr);
  std::vector<BRN_LONG> handles;
  const Figures f = measure(
      seconds, g_sdkBytes,
      [&] {
        for (int c = 1; c <= channels; ++c) {
          BRN_CLIENTINFO client{c, 0, 0, 0, 0};
          handles.push_back(BRN_RealPlay(user, &client, &countData, nullptr, 1));
        }
      },
      [&] {
        for (const BRN_LONG h : handles) {
          if (const auto s = qorv::brn::testing::liveStats(h)) {
            lost += s->lost;
            disorder += s->outOfOrder;
          }
          BRN_StopRealPlay(h);
        }
      });
  BRN_Logout(user);
  BRN_Cleanup();
  return f;
}

std::atomic<std::uint64_t> g_wireBytes{0};

// The simulator's send path alone: one plain reader of the device's socket.
Figures plainWire(double seconds, int channels, unsigned threads, std::uint64_t& lost,
                  std::uint64_t& disorder) {
  auto sim = startSite(channels, threads);
  const int fd = qorv::bench::plainConnect(sim->port("bench"));
  std::vector<qorv::wire::ChannelStream> live;
  for (int c = 1; c <= channels; ++c) live.push_back({static_cast<std::uint32_t>(c), 0, 0});
  if (fd < 0 ||
      !qorv::bench::plainSendAll(fd, qorv::bench::plainRequests("admin", "x", false, live))) {
    std::fprintf(stderr, "plain wire reader: cannot connect\n");
    std::exit(1);
  }
  std::atomic<bool> running{true};
  qorv::bench::PlainReader reader;
  std::thread readThread;
  const Figures f = measure(
      seconds, g_wireBytes,
      [&] {
        readThread = std::thread([&] {
          while (running && reader.readFrom(fd))
            g_wireBytes.store(reader.bytes(), std::memory_order_relaxed);
        });
      },
      [&] {
        running = false;
        readThread.join();
        ::close(fd);
      });
  lost += reader.lost();
  disorder += reader.outOfOrder();
  if (!reader.error().empty())
    std::fprintf(stderr, "plain wire reader: %s\n", reader.error().c_str());
  return f;
}

std::atomic<std::uint64_t> g_plainBytes{0};

// The baseline: the same framed media for every channel, made by the same code, written
// to a loopback socket in large writes and read by a plain reader: the cheapest way to
// move these bytes from a producer to a consumer in one process.
Figures plainSocket(double seconds, int channels) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket writer(io), reader(io);
  writer.connect(acceptor.local_endpoint());
  acceptor.accept(reader);
  std::atomic<bool> running{true};
  std::thread writeThread, readThread;
  const Figures f = measure(
      seconds, g_plainBytes,
      [&] {
        writeThread = std::thread([&] {
          std::vector<qorv::devsim::MediaTimeline> timelines;
          for (int c = 1; c <= channels; ++c)
            timelines.emplace_back(qorv::devsim::fixture(false), c);
          std::vector<std::uint8_t> chunk;
          asio::error_code ec;
          while (running && !ec) {
            chunk.clear();
            for (auto& t : timelines) t.appendTick(chunk, {2024, 1, 1, 0, 0, 0});
            asio::write(writer, asio::buffer(chunk), ec);
          }
        });
        readThread = std::thread([&] {
          std::vector<std::uint8_t> buffer(65536);
          asio::error_code ec;
          while (!ec) g_plainBytes.fetch_add(reader.read_some(asio::buffer(buffer), ec));
        });
      },
      [&] {
        running = false;
        asio::error_code ignored;
        reader.shutdown(asio::socket_base::shutdown_both, ignored);
        writer.shutdown(asio::socket_base::shutdown_both, ignored);
        writeThread.join();
        readThread.join();
      });
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int channels = argc > 2 ? std::atoi(argv[2]) : 64;
  const unsigned threads = argc > 3 ? static_cast<unsigned>(std::max(1, std::atoi(argv[3]))) : 2;
  std::printf("%d live channels streaming as fast as they can, %.1f s per measurement, %u site "
              "threads\n",
              channels, seconds, threads);
  const Figures plain = plainSocket(seconds, channels);
  std::uint64_t lost = 0, disorder = 0;
  const Figures wire = plainWire(seconds, channels, threads, lost, disorder);
  const Figures sdk = throughSdk(seconds, channels, threads, lost, disorder);
  std::printf("  %-34s %10s %12s\n", "", "MB/s", "CPU ms/MB");
  std::printf("  %-34s %10.1f %12.2f\n", "plain loopback socket", plain.mbPerSecond(),
              plain.cpuMsPerMb());
  std::printf("  %-34s %10.1f %12.2f\n", "simulator + plain wire reader", wire.mbPerSecond(),
              wire.cpuMsPerMb());
  std::printf("  %-34s %10.1f %12.2f\n", "simulator + BRNetSDK", sdk.mbPerSecond(),
              sdk.cpuMsPerMb());
  std::printf("  %-34s %10.2f %12.2f\n", "ratio (plain wire reader / plain)",
              wire.mbPerSecond() / plain.mbPerSecond(), wire.cpuMsPerMb() / plain.cpuMsPerMb());
  std::printf("  %-34s %10.2f %12.2f\n", "ratio (BRNetSDK / plain)",
              sdk.mbPerSecond() / plain.mbPerSecond(), sdk.cpuMsPerMb() / plain.cpuMsPerMb());
  std::printf("  blocks lost %llu, out of order %llu\n", static_cast<unsigned long long>(lost),
              static_cast<unsigned long long>(disorder));
  return lost + disorder == 0 ? 0 : 1;
}
