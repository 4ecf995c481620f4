/*
 * Opens a loopback TCP connection, walks through DESCRIBE, SETUP and PLAY in that order, then
 * parses the byte stream until stopped or disconnected. Requests, answers and media share one
 * socket and one receive buffer, so each parser consumes just the complete messages at its front
 * and leaves the rest for the next. Packets are folded into an 8-byte tail per access unit, which
 * is recorded when the marker bit arrives. The CPU clock read here is per thread, so playVideo
 * must run on the thread whose cost is wanted.
 */
#include "rtsp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace qorv::bench {

namespace {

std::int64_t threadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Owns the socket and the bytes received but not yet parsed. A failed connect leaves the
// descriptor at -1, which is what ok() tests.
class Connection {
 public:
  explicit Connection(int port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close();
      return;
    }
    // A 200 ms receive timeout makes a blocked recv return regularly, so fill() notices `stop`
    // even when the server is silent.
    timeval timeout{0, 200000};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return m_fd >= 0; }
  bool send(const std::string& text) {
    return ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(text.size());
  }
  // Reads more; false on end, error or `stop`.
  bool fill(const std::atomic<bool>& stop) {
    char chunk[65536];
    for (;;) {
      if (stop) return false;
      const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        // One time stands for the whole chunk: every packet completed by this read gets the same
        // stamp, taken before any parsing.
        m_readAt = Clock::now();
        m_buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
    }
  }
  std::string& buffer() { return m_buffer; }
  Clock::time_point readAt() const { return m_readAt; }

 private:
  void close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  int m_fd = -1;
  std::string m_buffer;
  Clock::time_point m_readAt{};
};

// One response (head and body); interleaved data ahead of it is dropped.
std::optional<std::string> response(Connection& c, const std::atomic<bool>& stop,
                                    std::string* body) {
  for (;;) {
    std::string& b = c.buffer();
    // An interleaved frame is '$', a channel byte, a 16-bit big-endian length, then the payload.
    // An incomplete one stays buffered until fill() brings the rest.
    while (!b.empty() && b[0] == '$') {
      if (b.size() < 4) break;
      const std::size_t length =
          (static_cast<unsigned char>(b[2]) << 8) | static_cast<unsigned char>(b[3]);
      if (b.size() < 4 + length) break;
      b.erase(0, 4 + length);
    }
    const std::size_t end = b.find("\r\n\r\n");
    // The '$' test matters because binary payload can contain the blank-line sequence by chance.
    if (!b.empty() && b[0] != '$' && end != std::string::npos) {
      std::string head = b.substr(0, end + 4);
      std::size_t length = 0;
      const std::size_t at = head.find("Content-Length:");
      if (at != std::string::npos) length = std::stoul(head.substr(at + 15));
      if (b.size() >= end + 4 + length) {
        if (body) *body = b.substr(end + 4, length);
        // Bytes behind the answer are kept: media may follow the PLAY answer in the same read, and
        // playVideo starts from them.
        b.erase(0, end + 4 + length);
        return head;
      }
    }
    if (!c.fill(stop)) return std::nullopt;
  }
}

std::string header(const std::string& head, const std::string& name) {
  const std::size_t at = head.find(name + ":");
  if (at == std::string::npos) return {};
  std::size_t from = at + name.size() + 1;
  while (from < head.size() && head[from] == ' ') ++from;
  // Stops at a parameter or the line end, so "Session: 1234;timeout=60" yields "1234", the form
  // sent back in later requests.
  return head.substr(from, head.find_first_of(";\r", from) - from);
}

}  // namespace

std::uint64_t unitTail(const std::uint8_t* data, std::size_t size) {
  while (size > 0 && data[size - 1] == 0) --size;
  std::uint64_t tail = 0;
  // Units shorter than 8 bytes simply give a smaller number: 00 00 01 65 88 00 loses its last zero
  // and becomes 0x0165 88 without the gap.
  for (std::size_t i = size >= 8 ? size - 8 : 0; i < size; ++i) tail = (tail << 8) | data[i];
  return tail;
}

ClientRun playVideo(int port, const std::string& path, const std::atomic<bool>& recording,
                    const std::atomic<bool>& stop) {
  ClientRun run;
  Connection c(port);
  if (!c.ok()) {
    run.error = "cannot connect";
    return run;
  }
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + path;
  std::string body;
  c.send("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
  auto head = response(c, stop, &body);
  if (!head || head->find(" 200 ") == std::string::npos) {
    run.error = "DESCRIBE: " + (head ? head->substr(0, head->find('\r')) : "no answer");
    return run;
  }
  c.send("SETUP " + url +
         "/stream=0 RTSP/1.0\r\nCSeq: 2\r\n"
         "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
  head = response(c, stop, nullptr);
  if (!head || head->find(" 200 ") == std::string::npos) {
    run.error = "SETUP: " + (head ? head->substr(0, head->find('\r')) : "no answer");
    return run;
  }
  const std::string session = header(*head, "Session");
  c.send("PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n\r\n");
  head = response(c, stop, nullptr);
  if (!head || head->find(" 200 ") == std::string::npos) {
    run.error = "PLAY: " + (head ? head->substr(0, head->find('\r')) : "no answer");
    return run;
  }
  std::uint64_t tail = 0;  // the last 8 bytes so far of the unit whose packets are coming
  bool wasRecording = false;
  std::int64_t cpuAtStart = 0;
  run.units.reserve(4096);
  for (;;) {
    std::string& b = c.buffer();
    std::size_t at = 0;
    while (b.size() - at >= 4) {
      if (b[at] != '$') {
        // An RTSP message of the server (none expected while playing): skip its head.
        const std::size_t end = b.find("\r\n\r\n", at);
        if (end == std::string::npos) break;
        at = end + 4;
        continue;
      }
      const unsigned channel = static_cast<unsigned char>(b[at + 1]);
      const std::size_t length =
          (static_cast<unsigned char>(b[at + 2]) << 8) | static_cast<unsigned char>(b[at + 3]);
      if (b.size() - at < 4 + length) break;
      const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at + 4);
      // SETUP asked for channels 0-1, so RTP comes on 0 and anything on 1 is skipped. The fixed
      // RTP header takes 12 bytes.
      if (channel == 0 && length > 12) {
        const bool marker = (p[1] & 0x80) != 0;
        const std::size_t csrc = p[0] & 0x0f;
        std::size_t offset = 12 + 4 * csrc;
        // The extension has a 4-byte header whose last two bytes count 32-bit words. With no CSRC
        // entries and a count of 1, the payload starts at 12 + 4 + 4 = 20.
        if ((p[0] & 0x10) && length >= offset + 4)
          offset += 4 + 4 * ((p[offset + 2] << 8) | p[offset + 3]);
        if (offset < length) {
          // The unit's last bytes: those of its last NAL unit, which ends in the packet
          // with the marker bit (a fragment's own header left out).
          const unsigned type = p[offset] & 0x1f;
          // Type 28 is an FU-A fragment, with two bytes ahead of its data. For a 15-byte packet
          // with offset 12, data is 14, so one byte is shifted in and seven from earlier packets
          // remain.
          const std::size_t data = offset + (type == 28 ? 2 : 0);
          for (std::size_t i = std::max(data, length >= 8 ? length - 8 : 0); i < length; ++i)
            tail = (tail << 8) | p[i];
        }
        if (marker) {
          run.units.push_back({tail, c.readAt(), recording.load()});
          tail = 0;
        }
      }
      at += 4 + length;
    }
    // Consumed bytes are erased once per read rather than per packet; a partial packet moves to
    // the front.
    b.erase(0, at);
    // The flag is sampled once per read, so the CPU interval starts and ends at the first pass
    // that sees the change.
    if (recording != wasRecording) {
      wasRecording = !wasRecording;
      if (wasRecording)
        cpuAtStart = threadCpu();
      else
        run.cpuNanoseconds += threadCpu() - cpuAtStart;
    }
    if (!c.fill(stop)) break;
  }
  // Closes an interval still open when the loop ended before seeing `recording` drop.
  if (wasRecording) run.cpuNanoseconds += threadCpu() - cpuAtStart;
  c.send("TEARDOWN " + url + " RTSP/1.0\r\nCSeq: 4\r\nSession: " + session + "\r\n\r\n");
  return run;
}

}  // namespace qorv::bench
