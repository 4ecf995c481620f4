// Whether a device answers on its port: a TCP connection, closed at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "operations.h"

namespace qorv::host::cli {

Reachability tryConnect(const std::string& address, int port, int timeoutMilliseconds) {
  Reachability result;
  const auto start = SteadyClock::now();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    result.reason = ::gai_strerror(rc);
    return result;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  result.reason = "no address";
  for (addrinfo* a = found; a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int error = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, timeoutMilliseconds);
        socklen_t length = sizeof error;
        if (ready <= 0)
          error = ETIMEDOUT;
        else
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      }
    }
    ::close(fd);
    if (error == 0) {
      result.reachable = true;
      result.reason.clear();
      break;
    }
    result.reason = std::strerror(error);
  }
  result.milliseconds = millisecondsSince(start);
  return result;
}

}  // namespace qorv::host::cli
