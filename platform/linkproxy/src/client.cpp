#include "client.h"

#include "qorv_wire/messages.h"

namespace qorv::linkproxy {

namespace {

constexpr auto kConnectWait = std::chrono::milliseconds(2000);
// Spent after a failed connect and after an ended registration. When the relay does not answer the
// connect at all, tries are thus about 2000 + 1000 = 3000 ms apart.
constexpr auto kRetryWait = std::chrono::milliseconds(1000);
// A registration the relay never answers leaves the client connecting this long.
constexpr auto kRegisterWait = std::chrono::hours(1);
constexpr auto kQueryWait = std::chrono::milliseconds(2000);
constexpr auto kCheckWait = std::chrono::seconds(10);

void closeSocket(asio::ip::tcp::socket& socket) {
  asio::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

// ---- Client ------------------------------------------------------------------------------

Client::Client(std::string name, int mode, std::string user, std::uint16_t relayPort)
    : name_(std::move(name)), mode_(mode), user_(std::move(user)), relayPort_(relayPort) {}

Client::~Client() { stop(); }

void Client::start() {
  // The work guard keeps io_.run() from returning before a socket operation is queued. A
  // shared_ptr must already own the client here, as manage() relies on weak_from_this().
  work_.emplace(io_.get_executor());
  ioThread_ = std::thread([this] { io_.run(); });
  manager_ = std::thread([this] { manage(); });
}

void Client::stop() {
  std::shared_ptr<sdk_client::WireClient> control;
  std::map<int, std::shared_ptr<Mapping>> mappings;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    control = control_;
    mappings.swap(mappings_);
  }
  wake_.notify_all();
  if (control) control->close("client stopped");  // a waiting registration returns
  if (manager_.joinable()) manager_.join();
  for (auto& [port, m] : mappings) m->close();
  work_.reset();
  // Mappings and pipes close on their strands; then the io thread runs out of work.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!io_.stopped() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  io_.stop();
  if (ioThread_.joinable()) ioThread_.join();
}

// Returns once the first connect has failed, the first registration request has ended, the client
// is stopping or the limit has passed, without telling which; state() shows where the client
// stands.
void Client::waitFirstAttempt(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, limit, [&] { return attempted_ || stopping_; });
}

bool Client::pause(std::chrono::milliseconds time) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, time, [&] { return stopping_; });
  return !stopping_;
}

void Client::manage() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      state_ = LINKPROXY_CLIENT_CONNECTING;
      lost_ = false;
    }
    sdk_client::Transport error = sdk_client::Transport::ok;
    auto control = sdk_client::WireClient::connect(io_, "127.0.0.1", relayPort_, kConnectWait,
                                                   "linkproxy", error);
    if (!control) {
      {
        std::lock_guard lock(mutex_);
        state_ = LINKPROXY_CLIENT_OFFLINE;
        attempted_ = true;
      }
      wake_.notify_all();
      if (!pause(kRetryWait)) return;
      continue;
    }
    std::weak_ptr<Client> weak = weak_from_this();
    control->start([](const wire::FrameView&) {},
                   [weak](const std::string&) {
                     if (auto self = weak.lock()) {
                       std::lock_guard lock(self->mutex_);
                       self->lost_ = true;
                       self->wake_.notify_all();
                     }
                   });
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        control->close("client stopped");
        return;
      }
      control_ = control;
    }
    const auto reply = control->request<wire::Op::relayRegister>(
        wire::RelayClient{name_, mode_, user_}, kRegisterWait);
    const auto token =
        reply.ok() ? wire::decodeResponse<wire::Op::relayRegister>(reply.payload) : std::nullopt;
    {
      std::unique_lock lock(mutex_);
      attempted_ = true;
      if (token && !lost_ && !stopping_) {
        token_ = token->token;
        state_ = LINKPROXY_CLIENT_ONLINE;
        wake_.notify_all();
        // Online until the relay connection ends.
        wake_.wait(lock, [&] { return lost_ || stopping_; });
      }
      state_ = LINKPROXY_CLIENT_OFFLINE;
      wake_.notify_all();
      token_ = 0;
      control_.reset();
    }
    control->close("registration ended");
    if (!pause(kRetryWait)) return;
  }
}

int Client::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::optional<int> Client::serverState(const std::string& deviceId) {
  std::shared_ptr<sdk_client::WireClient> control;
  std::uint32_t token = 0;
  {
    std::lock_guard lock(mutex_);
    if (state_ != LINKPROXY_CLIENT_ONLINE || !control_) return std::nullopt;
    control = control_;
    token = token_;
  }
  const auto reply =
      control->request<wire::Op::relayState>(wire::RelayTarget{token, deviceId, 0}, kQueryWait);
  const auto state =
      reply.ok() ? wire::decodeResponse<wire::Op::relayState>(reply.payload) : std::nullopt;
  if (!state) return std::nullopt;
  return static_cast<int>(state->state);
}

std::optional<int> Client::addPort(const std::string& deviceId, std::uint16_t remotePort) {
  std::uint32_t token = 0;
  bool online = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return std::nullopt;
    online = state_ == LINKPROXY_CLIENT_ONLINE;
    token = token_;
  }
  auto mapping = std::make_shared<Mapping>(io_, relayPort_, deviceId, remotePort, token);
  const std::uint16_t port = mapping->listen();
  if (port == 0) return std::nullopt;
  // A client that is not online has no way to the device: the channel fails at once.
  if (online)
    mapping->check();
  else
    mapping->fail();
  std::lock_guard lock(mutex_);
  // stop() may have emptied mappings_ since the first check; a mapping added now would not be
  // closed by it.
  if (stopping_) {
    mapping->close();
    return std::nullopt;
  }
  mappings_[port] = mapping;
  return port;
}

std::optional<int> Client::channelState(int localPort) const {
  std::lock_guard lock(mutex_);
  const auto it = mappings_.find(localPort);
  if (it == mappings_.end()) return std::nullopt;
  return it->second->state();
}

bool Client::delPort(int localPort) {
  std::shared_ptr<Mapping> mapping;
  {
    std::lock_guard lock(mutex_);
    const auto it = mappings_.find(localPort);
    if (it == mappings_.end()) return false;
    mapping = std::move(it->second);
    mappings_.erase(it);
  }
  mapping->close();
  return true;
}

// ---- Mapping -----------------------------------------------------------------------------

Mapping::Mapping(asio::io_context& io, std::uint16_t relayPort, std::string deviceId,
                 std::uint16_t remotePort, std::uint32_t token)
    : io_(io),
      relayPort_(relayPort),
      deviceId_(std::move(deviceId)),
      remotePort_(remotePort),
      token_(token),
      strand_(asio::make_strand(io)),
      acceptor_(strand_),
      checkTimer_(strand_) {}

asio::ip::tcp::endpoint Mapping::relay() const {
  return {asio::ip::address_v4::loopback(), relayPort_};
}

// Binding to port 0 lets the system pick a free port, which is returned, so a result of 0 can mean
// failure. From the post on, acceptor_ is used on strand_ only.
std::uint16_t Mapping::listen() {
  asio::error_code ec;
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return 0;
  const std::uint16_t port = acceptor_.local_endpoint(ec).port();
  if (ec) return 0;
  asio::post(strand_, [self = shared_from_this()] { self->accept(); });
  return port;
}

void Mapping::check() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->closed_) return;
    self->checkSocket_ = std::make_shared<asio::ip::tcp::socket>(self->strand_);
    auto socket = self->checkSocket_;
    self->checkTimer_.expires_after(kCheckWait);
    self->checkTimer_.async_wait([self, socket](const asio::error_code& ec) {
      if (ec) return;
      if (self->state_ == LINKPROXY_CHANNEL_CONNECTING) self->state_ = LINKPROXY_CHANNEL_FAILED;
      closeSocket(*socket);
    });
    auto done = [self, socket](int state) {
      int expected = LINKPROXY_CHANNEL_CONNECTING;
      self->state_.compare_exchange_strong(expected, state);
      self->checkTimer_.cancel();
      closeSocket(*socket);
    };
    socket->async_connect(
        self->relay(),
        asio::bind_executor(self->strand_, [self, socket, done](const asio::error_code& ec) {
          if (ec) return done(LINKPROXY_CHANNEL_FAILED);
          wire::writeOneFrame(
              socket, self->strand_,
              {wire::FrameKind::request, 0, static_cast<std::uint16_t>(wire::Op::relayOpen), 1, 0},
              wire::encodeRequest<wire::Op::relayOpen>(
                  wire::RelayTarget{self->token_, self->deviceId_, self->remotePort_}),
              [self, socket, done](const asio::error_code& wec) {
                if (wec) return done(LINKPROXY_CHANNEL_FAILED);
                wire::readOneFrame(
                    socket, self->strand_,
                    [done](const asio::error_code& rec, const wire::FrameHeader& header,
                           std::vector<std::uint8_t>) {
                      const bool up = !rec && header.kind == wire::FrameKind::response &&
                                      header.value == wire::kStatusOk;
                      done(up ? LINKPROXY_CHANNEL_CONNECTED : LINKPROXY_CHANNEL_FAILED);
                    });
              });
        }));
  });
}

void Mapping::accept() {
  auto strand = asio::make_strand(io_);
  acceptor_.async_accept(strand, [self = shared_from_this(), strand](const asio::error_code& ec,
                                                                     asio::ip::tcp::socket s) {
    if (ec == asio::error::operation_aborted || self->closed_ || !self->acceptor_.is_open()) return;
    if (!ec) {
      auto local = std::make_shared<asio::ip::tcp::socket>(std::move(s));
      // Only a channel that is up leads anywhere.
      if (self->state_ == LINKPROXY_CHANNEL_CONNECTED)
        self->pipe(local, strand);
      else
        closeSocket(*local);
    }
    self->accept();
  });
}

void Mapping::pipe(std::shared_ptr<asio::ip::tcp::socket> local, wire::Strand strand) {
  auto toRelay = std::make_shared<asio::ip::tcp::socket>(strand);
  auto giveUp = [local, toRelay] {
    closeSocket(*local);
    closeSocket(*toRelay);
  };
  toRelay->async_connect(
      relay(), asio::bind_executor(strand, [self = shared_from_this(), local, toRelay, strand,
                                            giveUp](const asio::error_code& ec) {
        if (ec || self->closed_) return giveUp();
        wire::writeOneFrame(
            toRelay, strand,
            {wire::FrameKind::request, 0, static_cast<std::uint16_t>(wire::Op::relayConnect), 1, 0},
            wire::encodeRequest<wire::Op::relayConnect>(
                wire::RelayTarget{self->token_, self->deviceId_, self->remotePort_}),
            [self, local, toRelay, strand, giveUp](const asio::error_code& wec) {
              if (wec) return giveUp();
              wire::readOneFrame(
                  toRelay, strand,
                  [self, local, toRelay, strand, giveUp](const asio::error_code& rec,
                                                         const wire::FrameHeader& header,
                                                         std::vector<std::uint8_t>) {
                    if (rec || header.kind != wire::FrameKind::response ||
                        header.value != wire::kStatusOk || self->closed_)
                      return giveUp();
                    auto pipe = std::make_shared<wire::BytePipe>(std::move(*local),
                                                                 std::move(*toRelay), strand);
                    {
                      std::lock_guard lock(self->pipesMutex_);
                      std::erase_if(self->pipes_, [](const auto& w) { return w.expired(); });
                      self->pipes_.push_back(pipe);
                    }
                    pipe->start();
                    // A close that came while the pipe was being set up must not miss it.
                    if (self->closed_) pipe->close();
                  });
            });
      }));
}

void Mapping::close() {
  // The flag is set before the list is collected, so a pipe added afterwards finds closed_ set and
  // is closed in pipe(). A second call returns at once.
  if (closed_.exchange(true)) return;
  std::vector<std::shared_ptr<wire::BytePipe>> pipes;
  {
    std::lock_guard lock(pipesMutex_);
    for (auto& w : pipes_)
      if (auto p = w.lock()) pipes.push_back(std::move(p));
    pipes_.clear();
  }
  for (auto& p : pipes) p->close();
  // Acceptor, timer and check socket are used on strand_, so they are closed there too. The
  // captured pointer keeps the mapping alive until then, even after delPort() has dropped it from
  // the table.
  asio::post(strand_, [self = shared_from_this()] {
    asio::error_code ignored;
    self->acceptor_.close(ignored);
    self->checkTimer_.cancel();
    if (self->checkSocket_) closeSocket(*self->checkSocket_);
  });
}

}  // namespace qorv::linkproxy
