// The gateway's RTSP server (newRtspServer) against clients that misbehave, over raw
// loopback sockets and with ffprobe: request bodies announced beyond the limit, the listen
// queue, and where the sockets of a UDP client are bound. The mount is a test media of its
// own (a live A-law tone), served on a main loop thread of the test's own.
#include <gtest/gtest.h>

#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gst_support.h"
#include "rtsp_server.h"

namespace {

namespace gw = qorv::host::gateway;
using namespace std::chrono_literals;

// How long a test waits for what should come at once, so that a fault fails the test
// instead of hanging it; nothing is judged by how long anything took.
constexpr auto kPatience = 30s;
constexpr int kPatienceMs = static_cast<int>(std::chrono::milliseconds(kPatience).count());

class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

bool hasIpv6Loopback() {
  Fd probe(::socket(AF_INET6, SOCK_DGRAM, 0));
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  return probe.get() >= 0 &&
         ::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// A socket address for `ip` (IPv4 or IPv6 text) and `port`.
struct Endpoint {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};
Endpoint endpoint(const std::string& ip, int port) {
  Endpoint e;
  if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&e.storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr), 1) << ip;
    e.length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&e.storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &a->sin_addr), 1) << ip;
    e.length = sizeof *a;
  }
  return e;
}

// The server on `address`, port chosen by the system, with one mount, /test: a live
// A-law tone (one stream), shared by its clients as the gateway's mounts are.
class Served {
 public:
  explicit Served(const std::string& address) {
    std::string why;
    EXPECT_TRUE(gw::initGstreamer(why)) << why;
    m_server = gw::newRtspServer(address, 0);
    GstRTSPMountPoints* points = gst_rtsp_server_get_mount_points(m_server);
    GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(
        factory, "( audiotestsrc is-live=true ! alawenc ! rtppcmapay name=pay0 pt=8 )");
    gst_rtsp_media_factory_set_shared(factory, TRUE);
    gst_rtsp_mount_points_add_factory(points, "/test", factory);
    g_object_unref(points);
    std::string error;
    bool inUse = false;
    m_port = m_loop.emplace().attach(m_server, error, inUse);
    EXPECT_GT(m_port, 0) << error;
  }
  ~Served() {
    // The clients left are closed, so that none outlives the test.
    gst_rtsp_server_client_filter(
        m_server, [](GstRTSPServer*, GstRTSPClient*, gpointer) { return GST_RTSP_FILTER_REMOVE; },
        nullptr);
    m_loop.reset();
    g_object_unref(m_server);
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  int port() const { return m_port; }

 private:
  GstRTSPServer* m_server = nullptr;
  std::optional<gw::ServerLoop> m_loop;
  int m_port = 0;
};

struct Response {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  // The value of header `name` (case as sent by the server), or "".
  std::string header(const std::string& name) const {
    std::istringstream lines(head);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
          line[name.size()] == ':') {
        const std::size_t value = line.find_first_not_of(' ', name.size() + 1);
        return value == std::string::npos ? "" : line.substr(value);
      }
    }
    return "";
  }
};

// An RTSP client connection on a plain TCP socket, that sends exactly the bytes it is given.
class Connection {
 public:
  Connection(const std::string& ip, int port)
      : m_fd(::socket(endpoint(ip, port).family(), SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const Endpoint to = endpoint(ip, port);
    EXPECT_EQ(::connect(m_fd.get(), to.get(), to.length), 0) << std::strerror(errno);
    const int one = 1;
    ::setsockopt(m_fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  bool send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(m_fd.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Sends up to `limit` bytes of body in pieces, and stops as soon as the server answers or
  // closes (the connection becomes readable) or refuses more. Returns the bytes sent.
  std::size_t sendBodyUntilAnswered(std::size_t limit) {
    const std::string piece(64 * 1024, 'x');
    std::size_t sent = 0;
    while (sent < limit) {
      pollfd p{m_fd.get(), POLLIN | POLLOUT, 0};
      const int ready = ::poll(&p, 1, kPatienceMs);
      if (ready <= 0 || (p.revents & (POLLIN | POLLERR | POLLHUP))) break;
      const ssize_t n = ::send(m_fd.get(), piece.data(), std::min(piece.size(), limit - sent),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    return sent;
  }

  // The next response; nothing when the connection closes first or none comes.
  std::optional<Response> response() {
    for (;;) {
      const std::size_t end = m_pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        Response r;
        r.head = m_pending.substr(0, end + 2);
        const std::string length = r.header("Content-Length");
        const std::size_t bodyLength = length.empty() ? 0 : std::stoul(length);
        if (m_pending.size() >= end + 4 + bodyLength) {
          r.body = m_pending.substr(end + 4, bodyLength);
          m_pending.erase(0, end + 4 + bodyLength);
          if (r.head.compare(0, 9, "RTSP/1.0 ") == 0) r.status = std::atoi(r.head.c_str() + 9);
          return r;
        }
      }
      if (!receive()) return std::nullopt;
    }
  }

  // True once the server has closed the connection (everything it sent before is kept
  // for response()).
  bool closedByServer() {
    while (receive()) {
    }
    return m_closed;
  }

  // The request `method url` with `headers` (each ending in CRLF), the next CSeq and
  // `body`; its response.
  std::optional<Response> request(const std::string& method, const std::string& url,
                                  const std::string& headers = "", const std::string& body = "") {
    const std::string length =
        body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n";
    const std::string text = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++m_cseq) +
                             "\r\n" + headers + length + "\r\n" + body;
    if (!send(text)) return std::nullopt;
    return response();
  }

 private:
  // Appends what arrives within kPatience; false when the connection ended or nothing came.
  bool receive() {
    if (m_closed) return false;
    pollfd p{m_fd.get(), POLLIN, 0};
    if (::poll(&p, 1, kPatienceMs) <= 0) return false;
    char buffer[16384];
    const ssize_t n = ::recv(m_fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) {
      m_closed = n == 0 || errno == ECONNRESET;
      return false;
    }
    m_pending.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  Fd m_fd;
  std::string m_pending;
  bool m_closed = false;
  int m_cseq = 0;
};

// This process's resident memory, in KiB.
long residentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// A request announcing `announced` bytes of body: the server answers it with `status`
// and closes the connection, at once, and keeps none of the body (8 MiB of it are offered).
struct AnnouncedBody {
  const char* announced;
  int status;
};

TEST(RtspServer, RequestBodyBeyondTheLimitIsRefusedUnread) {
  Served served("127.0.0.1");
  {
    // The server's first client thread and its allocations, before any is measured.
    Connection warm("127.0.0.1", served.port());
    auto options = warm.request("OPTIONS", "*");
    ASSERT_TRUE(options);
    ASSERT_EQ(options->status, 200);
  }
  const std::string justBeyond = std::to_string(gw::kMaxRequestBodyBytes + 1);
  const AnnouncedBody cases[] = {
      {justBeyond.c_str(), 413},
      {"2147483647", 413},
      {"4294967296", 413},  // 2^32: would wrap to an empty body in 32 bits
      {"9223372036854775807", 413},
      // No length at all: refused as malformed, as the library does.
      {"99999999999999999999", 400},
      {"-1", 400},
  };
  constexpr std::size_t kOffered = 8u << 20;
  for (const AnnouncedBody& c : cases) {
    SCOPED_TRACE(std::string("Content-Length: ") + c.announced);
    const long before = residentKib();
    Connection client("127.0.0.1", served.port());
    ASSERT_TRUE(client.send("SET_PARAMETER rtsp://127.0.0.1:" + std::to_string(served.port()) +
                            "/test RTSP/1.0\r\nCSeq: 1\r\nContent-Type: text/parameters\r\n"
                            "Content-Length: " +
                            c.announced + "\r\n\r\n"));
    const std::size_t sent = client.sendBodyUntilAnswered(kOffered);
    const auto response = client.response();
    EXPECT_LT(residentKib() - before, static_cast<long>(kOffered / 1024 / 4))
        << sent << " bytes of body sent";
    ASSERT_TRUE(response) << "neither answered nor closed, " << sent << " bytes of body sent";
    EXPECT_EQ(response->status, c.status) << response->head;
    EXPECT_EQ(response->header("CSeq"), "1");
    EXPECT_TRUE(client.closedByServer());
  }
}

// A body up to the limit is read, and the connection goes on serving.
TEST(RtspServer, RequestBodyUpToTheLimitIsServed) {
  Served served("127.0.0.1");
  Connection client("127.0.0.1", served.port());
  auto first = client.request("OPTIONS", "*", "", std::string(gw::kMaxRequestBodyBytes, 'x'));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200) << first->head;
  auto second = client.request("OPTIONS", "*");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200) << second->head;
  EXPECT_EQ(second->header("CSeq"), "2");
}

// The accept queue of the listening socket on `port` as the kernel holds it: its limit and
// how many wait in it (what `ss -lt` shows), from the socket diagnostics.
struct ListenQueue {
  unsigned limit = 0;
  unsigned waiting = 0;
};
std::optional<ListenQueue> listenQueue(int port) {
  Fd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (diag.get() < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = 1u << 10;  // TCP_LISTEN
  query.request.id.idiag_sport = htons(static_cast<std::uint16_t>(port));
  if (::send(diag.get(), &query, sizeof query, 0) != static_cast<ssize_t>(sizeof query))
    return std::nullopt;
  std::optional<ListenQueue> found;
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    const ssize_t n = ::recv(diag.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return found;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) return found;
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (ntohs(socket->id.idiag_sport) == port)
        found = ListenQueue{socket->idiag_wqueue, socket->idiag_rqueue};
    }
  }
}

// A burst of connects waits in the accept queue, not for a SYN retransmit: the queue is as
// long as the kernel allows.
TEST(RtspServer, ListenQueueIsAsLongAsTheKernelAllows) {
  Served served("127.0.0.1");
  const auto queue = listenQueue(served.port());
  ASSERT_TRUE(queue) << "no listening socket on port " << served.port();
  unsigned cap = 0;
  std::ifstream("/proc/sys/net/core/somaxconn") >> cap;
  ASSERT_GT(cap, 0u);
  EXPECT_EQ(queue->limit, std::min(cap, static_cast<unsigned>(gw::kListenBacklog)));
}

struct OwnSocket {
  unsigned long inode = 0;
  std::string address;
  int port = 0;
  int state = 0;  // the kernel's TCP state (10: listening); 7 for UDP
};

// This process's sockets of a protocol ("udp" or "tcp", IPv4 and IPv6) with their local
// addresses.
std::vector<OwnSocket> ownSockets(const std::string& protocol) {
  std::set<unsigned long> inodes;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(fds)) {
      char target[64] = {};
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
          std::strncmp(target, "socket:[", 8) == 0)
        inodes.insert(std::stoul(target + 8));
    }
    ::closedir(fds);
  }
  std::vector<OwnSocket> sockets;
  for (const std::string& table :
       {"/proc/self/net/" + protocol, "/proc/self/net/" + protocol + "6"}) {
    const bool v6 = table.back() == '6';
    std::ifstream lines(table);
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (!inodes.count(inode)) continue;
      // Address words as the kernel prints them: each 32 bits in host order.
      const std::size_t colon = local.find(':');
      unsigned char bytes[16] = {};
      const std::size_t words = v6 ? 4 : 1;
      for (std::size_t w = 0; w < words; ++w) {
        const std::uint32_t word =
            static_cast<std::uint32_t>(std::stoul(local.substr(w * 8, 8), nullptr, 16));
        std::memcpy(bytes + 4 * w, &word, 4);
      }
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, text, sizeof text);
      sockets.push_back({inode, text,
                         static_cast<int>(std::stoul(local.substr(colon + 1), nullptr, 16)),
                         static_cast<int>(std::stoul(state, nullptr, 16))});
    }
  }
  return sockets;
}

int portOf(const sockaddr_storage& address) {
  return ntohs(address.ss_family == AF_INET6
                   ? reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port
                   : reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

// Where the server listens, where a client connects (nothing: whichever loopback address
// takes the connection), and whether the UDP sockets of the server are to be bound to
// that address; else to every interface.
struct Serving {
  const char* listen;
  const char* connect;
  bool restricted;
};

void PrintTo(const Serving& serving, std::ostream* out) { *out << "served on " << serving.listen; }

class UdpBinding : public ::testing::TestWithParam<Serving> {};

// SETUP with client ports, then PLAY: the RTP comes from the server's port in the Transport
// answer, and the server's RTP and RTCP sockets are bound to the address the client
// reached; no UDP socket made meanwhile is bound to every interface. Only a server of every
// interface binds them there.
TEST_P(UdpBinding, ServerSocketsOfAUdpClientAreOnTheServingAddress) {
  const Serving serving = GetParam();
  const bool ipv6 = hasIpv6Loopback();
  if (serving.connect && std::strchr(serving.connect, ':') && !ipv6)
    GTEST_SKIP() << "no IPv6 loopback";
  std::set<unsigned long> earlier;
  for (const OwnSocket& s : ownSockets("udp")) earlier.insert(s.inode);

  Served served(serving.listen);
  std::string ip = serving.connect ? serving.connect : "";
  if (ip.empty()) {  // a host name: it listens on one of its addresses, found among our own
    // listening sockets (a probe could reach another process's server on the same port at
    // the other address)
    for (const OwnSocket& s : ownSockets("tcp"))
      if (s.state == 10 && s.port == served.port()) ip = s.address;
    ASSERT_FALSE(ip.empty()) << serving.listen << " is listened on at no address";
  }
  const bool v6 = ip.find(':') != std::string::npos;
  const std::string bound = serving.restricted ? ip : v6 ? "::" : "0.0.0.0";
  const std::string host = v6 ? "[" + ip + "]" : ip;
  const std::string url = "rtsp://" + host + ":" + std::to_string(served.port()) + "/test";

  // The client's RTP and RTCP ports, on loopback.
  const Endpoint local = endpoint(ip, 0);
  Fd rtp(::socket(local.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  Fd rtcp(::socket(local.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  int clientPorts[2] = {};
  for (int i = 0; i < 2; ++i) {
    const int fd = i == 0 ? rtp.get() : rtcp.get();
    ASSERT_EQ(::bind(fd, local.get(), local.length), 0) << std::strerror(errno);
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    clientPorts[i] = portOf(address);
  }

  Connection client(ip, served.port());
  auto describe = client.request("DESCRIBE", url, "Accept: application/sdp\r\n");
  ASSERT_TRUE(describe);
  ASSERT_EQ(describe->status, 200) << describe->head;
  auto setup =
      client.request("SETUP", url + "/stream=0",
                     "Transport: RTP/AVP;unicast;client_port=" + std::to_string(clientPorts[0]) +
                         "-" + std::to_string(clientPorts[1]) + "\r\n");
  ASSERT_TRUE(setup);
  ASSERT_EQ(setup->status, 200) << setup->head;
  const std::string transport = setup->header("Transport");
  const std::size_t at = transport.find("server_port=");
  ASSERT_NE(at, std::string::npos) << transport;
  int serverRtp = 0, serverRtcp = 0;
  ASSERT_EQ(std::sscanf(transport.c_str() + at, "server_port=%d-%d", &serverRtp, &serverRtcp), 2)
      << transport;
  std::string session = setup->header("Session");
  session = session.substr(0, session.find(';'));
  auto play = client.request("PLAY", url, "Session: " + session + "\r\n");
  ASSERT_TRUE(play);
  ASSERT_EQ(play->status, 200) << play->head;

  // The first RTP packet, from the server's RTP port.
  pollfd p{rtp.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, kPatienceMs), 1) << "no RTP";
  char packet[2048];
  sockaddr_storage from{};
  socklen_t fromLength = sizeof from;
  ASSERT_GT(::recvfrom(rtp.get(), packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from),
                       &fromLength),
            12);
  EXPECT_EQ(portOf(from), serverRtp);

  bool rtpFound = false, rtcpFound = false;
  for (const OwnSocket& s : ownSockets("udp")) {
    if (earlier.count(s.inode)) continue;
    if (s.address == bound) {
      rtpFound = rtpFound || s.port == serverRtp;
      rtcpFound = rtcpFound || s.port == serverRtcp;
    }
    if (serving.restricted) {
      EXPECT_NE(s.address, "0.0.0.0") << "port " << s.port;
      EXPECT_NE(s.address, "::") << "port " << s.port;
    }
  }
  EXPECT_TRUE(rtpFound && rtcpFound) << "the server's RTP and RTCP sockets (" << serverRtp << ", "
                                     << serverRtcp << ") are not on " << bound;

  auto teardown = client.request("TEARDOWN", url, "Session: " + session + "\r\n");
  ASSERT_TRUE(teardown);
  EXPECT_EQ(teardown->status, 200);
}

INSTANTIATE_TEST_SUITE_P(RtspServer, UdpBinding,
                         ::testing::Values(Serving{"127.0.0.1", "127.0.0.1", true},
                                           Serving{"::1", "::1", true},
                                           Serving{"localhost", nullptr, true},
                                           Serving{"0.0.0.0", "127.0.0.1", false}),
                         [](const ::testing::TestParamInfo<Serving>& info) {
                           const std::string listen = info.param.listen;
                           return listen == "127.0.0.1"   ? std::string("Ipv4Loopback")
                                  : listen == "::1"       ? std::string("Ipv6Loopback")
                                  : listen == "localhost" ? std::string("HostName")
                                                          : std::string("EveryInterface");
                         });

// A player over UDP gets the stream from the sockets bound to the serving address.
TEST(RtspServer, FfprobeOverUdpReadsTheStream) {
  Served served("127.0.0.1");
  const std::string command =
      "timeout 120 ffprobe -v error -rtsp_transport udp -show_entries stream=codec_name "
      "-of csv=p=0 rtsp://127.0.0.1:" +
      std::to_string(served.port()) + "/test 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_TRUE(pipe);
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  EXPECT_EQ(::pclose(pipe), 0) << output;
  EXPECT_EQ(output, "pcm_alaw\n");
}

}  // namespace
