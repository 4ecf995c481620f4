/*
 * Carries device sessions from login to shutdown over two kinds of threads. After a login, the
 * frames of a read pass through onPush into a batch, postBatch moves the batch to the session's
 * lane, and deliver hands its blocks to the derived class there. A lost connection goes through
 * onLost, which sorts the streams into kept and dead ones and starts a chain of timer waits and
 * attempts that runs until reestablish succeeds or the session ends. The session's mutex_ ties
 * these paths together, with ending_ and reconnecting_ deciding who may start or continue a chain.
 */
#include "qorv_sdk_client/sdk_runtime.h"

#include <pthread.h>

#include <algorithm>

namespace qorv::sdk_client {

namespace {

// Queued callback data above which a connection stops reading from its device.
constexpr std::size_t kQueueHigh = 8u << 20;
// Reading resumes at this lower mark; the gap between 8 MiB and 2 MiB keeps a connection from
// pausing and resuming with every block.
constexpr std::size_t kQueueLow = 2u << 20;

}  // namespace

// ---- ClientThreads -----------------------------------------------------------------------

ClientThreads::ClientThreads(unsigned ioThreads, unsigned callbackThreads)
    : callbacks_(callbackThreads) {
  // A count of 0 still makes one thread, because io() takes its index modulo io_.size().
  for (unsigned i = 0; i < std::max(1u, ioThreads); ++i) {
    // Each IoThread sits on the heap, so the reference the thread captures stays valid while the
    // vector grows.
    auto& t = *io_.emplace_back(std::make_unique<IoThread>());
    // Without this guard run() would return at once, as no connection has given the context work
    // yet.
    t.work.emplace(t.io.get_executor());
    // A first timer makes the context's reactor now, so its descriptors are there from the
    // start instead of from its first connection on.
    asio::steady_timer{t.io};
    t.thread = std::thread([&t] {
      pthread_setname_np(pthread_self(), "sdk-io");  // so profiles and debuggers tell them apart
      t.io.run();
    });
  }
}

ClientThreads::~ClientThreads() {
  if (!joined_ && !onOwnThread()) finishShutdown();
}

asio::io_context& ClientThreads::io() {
  // With two contexts the calls give 0, 1, 0 and so on. Relaxed order is enough because io_ no
  // longer changes after construction.
  return io_[nextIo_.fetch_add(1, std::memory_order_relaxed) % io_.size()]->io;
}

bool ClientThreads::onOwnThread() const {
  if (callbacks_.onPoolThread()) return true;
  for (const auto& t : io_)
    if (t->thread.get_id() == std::this_thread::get_id()) return true;
  return false;
}

// False needs both an earlier start and a finished join, so a shutdown that was begun but not
// completed can be taken up again.
bool ClientThreads::beginShutdown() { return !(stopping_.exchange(true) && joined_); }

void ClientThreads::finishShutdown() {
  // The pool stops while the io contexts still run, since a reconnect attempt on a lane may be
  // waiting for an answer that arrives on an io thread.
  callbacks_.stop();
  for (auto& t : io_) t->work.reset();
  // The sockets are closed; the io threads return once their last handlers ran.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The five seconds are shared by all contexts, not granted to each. A context still busy after
  // that is stopped, which drops its waiting handlers so that the join below can return.
  for (auto& t : io_) {
    while (!t->io.stopped() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    t->io.stop();
  }
  for (auto& t : io_)
    if (t->thread.joinable()) t->thread.join();
  joined_ = true;
}

// ---- DeviceSession -----------------------------------------------------------------------

DeviceSession::DeviceSession(ClientThreads& threads, std::string peerName, std::string address,
                             std::uint16_t port, std::string user, std::string password,
                             std::int32_t handle)
    : threads_(threads),
      io_(threads.io()),
      peerName_(std::move(peerName)),
      address_(std::move(address)),
      port_(port),
      user_(std::move(user)),
      password_(std::move(password)),
      handle_(handle),
      reconnectTimer_(io_),
      lane_(threads.callbacks().lane(
          kQueueHigh, kQueueLow,
          [this] {
            if (auto c = client()) c->pauseReading();
          },
          [this] {
            if (auto c = client()) c->resumeReading();
          })) {}

DeviceSession::~DeviceSession() { lane_->close(); }

// Returns a counted copy, so a caller can block in a request without holding mutex_, and the
// connection outlives that call even if logout or onLost clears client_ meanwhile. Null while the
// session is down.
std::shared_ptr<WireClient> DeviceSession::client() const {
  std::lock_guard lock(mutex_);
  return client_;
}

bool DeviceSession::connect(Transport& error) {
  const LinkTiming t = timing();
  std::shared_ptr<WireClient> c;
  // A connectTries of 0 counts as one try, and the first success ends the loop.
  for (std::uint32_t attempt = 0; attempt < std::max<std::uint32_t>(1, t.connectTries) && !c;
       ++attempt)
    c = WireClient::connect(io_, address_, port_, t.connect, peerName_, error);
  if (!c) return false;
  // The session owns the connection and the connection owns its handlers, so strong references
  // here would form a cycle that frees neither.
  std::weak_ptr<DeviceSession> weak = weak_from_this();
  std::weak_ptr<WireClient> weakClient = c;
  WireClient* raw = c.get();  // the handlers run on its strand, so it lives meanwhile
  auto router = std::make_shared<Router>();
  c->start(
      [weak, raw, router](const wire::FrameView& frame) {
        // The session is held from the first frame of a read to its end, not per frame.
        if (!router->session) router->session = weak.lock();
        if (router->session) router->session->onPush(frame, *raw, *router);
      },
      [weak, weakClient](const std::string& reason) {
        auto s = weak.lock();
        auto client = weakClient.lock();
        if (s && client) s->onLost(client, reason);
      },
      [router] {
        // Moving the session out leaves the router's pointer null, so the session is released
        // after each read and locked afresh by the next one.
        if (const auto s = std::move(router->session)) s->postBatch(*router);
      });
  std::lock_guard lock(mutex_);
  client_ = std::move(c);
  return true;
}

std::optional<wire::DeviceInfo> DeviceSession::login(LoginFailure& failure) {
  failure = {};
  Transport transport = Transport::unreachable;
  if (!connect(transport)) {
    failure.transport = transport;
    return std::nullopt;
  }
  failure.connected = true;
  const auto reply =
      client()->request<wire::Op::login>(wire::Credentials{user_, password_}, timing().login);
  auto info = reply.ok() ? wire::decodeResponse<wire::Op::login>(reply.payload) : std::nullopt;
  if (!info) {
    failure.transport = reply.transport;
    failure.status = reply.status;
    ending_ = true;
    if (auto c = client()) c->close("login failed");
  } else {
    established_ = true;
  }
  return info;
}

void DeviceSession::logout(bool tellDevice) {
  // Set before the cancel below: scheduleReconnect checks it under mutex_, so it either armed the
  // timer already, and the cancel ends that wait, or sees the flag and arms nothing.
  ending_ = true;
  {
    std::lock_guard lock(mutex_);
    reconnectTimer_.cancel();
  }
  if (auto c = client()) {
    if (tellDevice) c->request<wire::Op::logout>({}, timing().request);
    c->close(tellDevice ? "logged out" : "SDK cleanup");
  }
  std::lock_guard lock(mutex_);
  client_.reset();
  for (auto& [id, stream] : streams_) stream->dead = true;
  streams_.clear();
  ++routesChanged_;
}

Reply DeviceSession::request(wire::Op op, std::span<const std::uint8_t> payload,
                             std::chrono::milliseconds deadline, WireClient::AnswerHook onAnswer) {
  const auto c = client();
  // A session that is down answers at once instead of waiting for a reconnect.
  if (!c) return {Transport::unreachable, 0, {}};
  if (deadline.count() <= 0) deadline = timing().request;
  return c->request(op, payload, deadline, std::move(onAnswer));
}

bool DeviceSession::sendTalk(std::uint32_t wireStream, std::span<const std::uint8_t> bytes) {
  const auto c = client();
  return c && c->sendStream(wireStream, bytes);
}

void DeviceSession::attach(const std::shared_ptr<SdkStream>& stream) {
  std::lock_guard lock(mutex_);
  streams_[stream->wireId.load()] = stream;
  ++routesChanged_;
}

void DeviceSession::detach(const std::shared_ptr<SdkStream>& stream) {
  std::lock_guard lock(mutex_);
  // Searches by pointer because a stream kept over a lost connection has wireId 0 while its entry
  // still has the old id as key.
  for (auto it = streams_.begin(); it != streams_.end(); ++it)
    if (it->second == stream) {
      streams_.erase(it);
      ++routesChanged_;
      return;
    }
}

WireClient::AnswerHook DeviceSession::attachOnAnswer(std::shared_ptr<SdkStream> stream) {
  return [self = shared_from_this(), stream = std::move(stream)](const Reply& reply) {
    if (!reply.ok()) return;
    std::uint32_t id = 0;
    if (auto opened = wire::decode<wire::PlayOpened>(reply.payload))
      id = opened->stream;  // PlayOpened starts with the stream id, as StreamRef does
    else if (auto ref = wire::decode<wire::StreamRef>(reply.payload))
      id = ref->stream;
    else
      return;
    // The id must be set first, as attach uses it as the map key.
    stream->wireId = id;
    self->attach(stream);
  };
}

void DeviceSession::onPush(const wire::FrameView& frame, WireClient& from, Router& router) {
  if (frame.header.kind == wire::FrameKind::alarm) {
    auto event = wire::decode<wire::AlarmEvent>(frame.payload);
    if (!event || !alarms_.load()) return;
    postBatch(router);  // the blocks before it come first
    post([self = shared_from_this(), event = std::move(*event)] { self->onAlarm(event); },
         frame.payload.size());
    return;
  }
  switch (frame.header.kind) {
    case wire::FrameKind::streamData:
    case wire::FrameKind::streamEnd:
    case wire::FrameKind::progress: break;
    default: return;
  }
  // The count starts at 1 and seen at 0, so a connection's first stream frame copies the routes.
  // If an attach then makes it 2, the next frame copies them again. The count changes only under
  // mutex_, so the relaxed load inside the lock matches the copy.
  if (routesChanged_.load(std::memory_order_acquire) != router.seen) {
    std::lock_guard lock(mutex_);
    router.routes = streams_;
    router.seen = routesChanged_.load(std::memory_order_relaxed);
  }
  const auto it = router.routes.find(frame.header.id);
  if (it == router.routes.end()) return;  // closed meanwhile
  router.batch.add(it->second, it->second->batchMark, frame, [&] { return from.currentChunk(); });
}

void DeviceSession::postBatch(Router& router) {
  if (router.batch.empty()) return;
  // Read before the batch is moved into the task below.
  const std::size_t bytes = router.batch.bytes();
  post([self = shared_from_this(), batch = std::move(router.batch)] { self->deliver(batch); },
       bytes);
  router.batch = DeliveryBatch();
}

void DeviceSession::deliver(const DeliveryBatch& batch) {
  for (const auto& block : batch.blocks())
    onStreamFrame(batch.stream(block), block.kind, block.value, block.flags, block.bytes);
}

void DeviceSession::onLost(const std::shared_ptr<WireClient>& lost, const std::string& reason) {
  bool reconnect = false;
  bool tell = false;
  {
    std::lock_guard lock(mutex_);
    if (lost != client_) return;  // an old connection
    client_.reset();
    for (auto it = streams_.begin(); it != streams_.end();) {
      // With streams 5 (kept) and 9 (not kept), the map ends up holding only 5, its wireId 0,
      // ready for reestablish to collect.
      if (keepsAcrossReconnect(*it->second)) {
        it->second->wireId = 0;
        ++it;
      } else {
        it->second->dead = true;
        it = streams_.erase(it);
      }
    }
    ++routesChanged_;
    // A connection lost before the login was answered fails that login: nothing to
    // report and nothing to reconnect.
    tell = established_ && !ending_;
    // A loss during a running attempt starts no second chain; that attempt fails and schedules the
    // next. timing() and keepsAcrossReconnect run with mutex_ held here, so an override must not
    // call anything that locks it again.
    if (tell && !reconnecting_ && timing().reconnect && !threads_.stopping()) {
      reconnecting_ = true;
      reconnect = true;
    }
  }
  trace("connection.lost", endpoint() + ": " + reason, handle());
  // Posted before the timer is armed, so the lane runs it ahead of the first attempt.
  if (tell) post([self = shared_from_this()] { self->onDisconnected(); });
  if (reconnect) scheduleReconnect(1);
}

void DeviceSession::scheduleReconnect(int attempt) {
  std::lock_guard lock(mutex_);
  if (ending_) {
    reconnecting_ = false;
    return;
  }
  reconnectTimer_.expires_after(timing().reconnectEvery);
  // The attempt runs on the lane, behind the callbacks of the lost connection.
  reconnectTimer_.async_wait([weak = weak_from_this(), attempt](const asio::error_code& ec) {
    // A cancel by logout arrives here as an error and ends the chain.
    if (ec) return;
    if (auto s = weak.lock()) s->post([s, attempt] { s->reconnectAttempt(attempt); });
  });
}

void DeviceSession::reconnectAttempt(int attempt) {
  // Checked again because the timer may have fired just before logout cancelled it.
  if (ending_ || threads_.stopping() || !timing().reconnect) {
    std::lock_guard lock(mutex_);
    reconnecting_ = false;
    return;
  }
  trace("reconnect.attempt", endpoint() + " #" + std::to_string(attempt), handle());
  std::string reason;
  if (reestablish(reason)) {
    trace("reconnect.ok", endpoint(), handle());
    return;
  }
  trace("reconnect.failed", endpoint() + ": " + reason, handle());
  // The number of attempts has no limit and the wait does not grow; the number serves only the
  // trace.
  scheduleReconnect(attempt + 1);
}

bool DeviceSession::reestablish(std::string& reason) {
  const auto deadline = timing().login;
  Transport transport = Transport::unreachable;
  if (!connect(transport)) {
    reason = "cannot connect";
    return false;
  }
  const auto c = client();
  if (!c) {
    reason = "connection lost again";
    return false;
  }
  const auto fail = [&](std::string why) {
    reason = std::move(why);
    c->close("reconnect failed");
    return false;
  };
  if (!c->request<wire::Op::login>(wire::Credentials{user_, password_}, deadline).ok())
    return fail("login refused");
  if (alarms_.load() && !c->request<wire::Op::alarmSubscribe>({}, deadline).ok())
    return fail("alarms refused");
  std::vector<std::shared_ptr<SdkStream>> kept;
  {
    std::lock_guard lock(mutex_);
    // The keys are ids of the old connection. They are cleared before reopen, since the new one
    // may give the same id to a different stream.
    for (auto& [id, stream] : streams_) kept.push_back(stream);
    streams_.clear();
    ++routesChanged_;
  }
  reopen(*c, kept, deadline);
  std::lock_guard lock(mutex_);
  // Check and reset share one lock. A loss before it cleared client_ and left the chain to us, so
  // false makes the caller schedule again; a loss after it finds reconnecting_ false and starts
  // its own chain.
  if (client_ != c) {
    reason = "connection lost again";
    return false;
  }
  reconnecting_ = false;
  return true;
}

}  // namespace qorv::sdk_client
