// One simulated device and the sessions connected to it.
//
// Threads: a Device is shared by its sessions (each on its own strand), the site's API
// callers and its alarm timers. Its mutable state is guarded by Device::mutex_; a
// Session's state is touched only on the session's strand.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "devsim/config.h"
#include "devsim/request_log.h"
#include "devsim/site_records.h"
#include "families.h"
#include "ptz.h"
#include "qorv_wire/framed_socket.h"
#include "qorv_wire/messages.h"
#include "qorv_wire/ops.h"
#include "settings_blocks.h"
#include "stream.h"

namespace qorv::devsim {

// What all devices of a site share.
struct SiteCore {
  asio::io_context io;
  RequestLog log;
  std::atomic<std::uint64_t> nextSession{1};

  void record(const std::string& device, std::uint64_t session, std::string op,
              nlohmann::json args = nlohmann::json::object(), std::int64_t status = 0,
              std::string fault = {});
};

class Session;

class Device : public std::enable_shared_from_this<Device> {
 public:
  Device(SiteCore& core, DeviceConfig config, const FamilyTraits& family,
         std::int64_t siteStartHost);

  // Listens and starts the alarm schedule. `anyPort`: on any free port instead of the
  // configured one; `taken`: set when the port failed because another socket holds it.
  bool open(std::string& error, bool anyPort = false, bool* taken = nullptr);
  void shutdown();  // close everything; the site then lets its threads end

  const DeviceConfig& config() const { return config_; }
  const FamilyTraits& family() const { return family_; }
  SiteCore& core() { return core_; }
  std::uint16_t port() const;
  DeviceSummary summary() const;
  wire::DeviceInfo info() const;
  bool validChannel(std::uint32_t channel) const;

  const std::vector<Recording>& recordings() const { return recordings_; }
  const Recording* recordingByName(const std::string& name) const;

  std::int64_t now() const;  // device clock, civil seconds
  void setClock(std::int64_t civil);

  // 0 or the family's refusal code.
  std::uint32_t login(const std::string& user, const std::string& password);
  void loggedOut();

  std::optional<FaultConfig> takeFault(std::string_view op, const nlohmann::json& args);
  void addFault(FaultConfig fault);
  void clearFaults();
  std::vector<FaultConfig> faults() const;  // armed, with the requests each has left

  std::uint32_t ptzControl(const wire::PtzControl& r);
  std::uint32_t ptzPreset(const wire::PtzPreset& r);
  std::uint32_t ptzCruise(const wire::PtzCruise& r);
  std::uint32_t ptzTrack(const wire::PtzTrack& r);
  std::uint32_t ptzGetCruise(const wire::CruiseQuery& r, wire::CruiseList& out);
  // A PTZ command in the family's own numbering (families.h).
  std::uint32_t ptzCommand(const wire::PtzCommand& r);
  std::optional<PtzState> ptzState(std::uint32_t channel) const;

  bool acquireTalk(std::uint64_t session);
  void releaseTalk(std::uint64_t session);
  void countTalk(bool in, std::size_t bytes);
  TalkStats talkStats() const;
  std::uint32_t talkSetting(const wire::TalkSetting& r);

  // Setting blocks as clients read and write them: a status, 0 or the family's code.
  // A family without fixed blocks keeps whatever a client writes and reads an unknown
  // block as empty; one with them refuses unknown blocks, writes of the wrong size and
  // writes to read-only blocks.
  std::uint32_t readSetting(std::uint32_t command, std::uint32_t channel,
                            std::vector<std::uint8_t>& out) const;
  std::uint32_t writeSetting(std::uint32_t command, std::uint32_t channel,
                             std::vector<std::uint8_t> bytes);
  std::uint32_t readState(std::uint32_t kind, std::vector<std::uint8_t>& out) const;
  // For tests: the stored bytes, replaced as they are.
  void setSetting(std::uint32_t command, std::uint32_t channel, std::vector<std::uint8_t> bytes);
  std::optional<std::vector<std::uint8_t>> setting(std::uint32_t command,
                                                   std::uint32_t channel) const;
  void setState(std::uint32_t kind, std::vector<std::uint8_t> bytes);
  std::optional<std::vector<std::uint8_t>> state(std::uint32_t kind) const;
  void ioControl(const wire::IoControl& r);

  void raiseAlarm(const AlarmSpec& alarm);
  void keyFrame(std::uint32_t channel, bool substream);
  void dropSessions(const std::string& reason);
  void setOnline(bool online);
  bool online() const;
  std::size_t loggedInSessions() const;

  void sessionEnded(const Session* session);

  // Streams of every session, for Site::openStreams (each session adds its own).
  void trackStream(std::uint64_t session, const std::shared_ptr<StreamProducer>& stream);
  std::vector<StreamSent> openStreams() const;

 private:
  struct UserState {
    std::uint32_t wrongInARow = 0;
    std::chrono::steady_clock::time_point lockedUntil{};
  };
  bool listen(std::string& error, bool* taken = nullptr);  // under mutex_
  void accept();
  void scheduleAlarm(std::size_t index, std::uint32_t delayMs);
  std::vector<std::shared_ptr<Session>> liveSessions();

  SiteCore& core_;
  const DeviceConfig config_;
  const FamilyTraits& family_;
  std::vector<Recording> recordings_;                     // fixed after construction
  PtzModel ptz_;                                          // guarded by its own mutex
  asio::strand<asio::io_context::executor_type> strand_;  // acceptor and alarm timers

  mutable std::mutex mutex_;  // guards everything below
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::vector<std::unique_ptr<asio::steady_timer>> alarmTimers_;
  std::uint16_t port_ = 0;
  bool online_ = true;
  bool shutdown_ = false;
  std::vector<std::weak_ptr<Session>> sessions_;
  std::vector<std::pair<std::uint64_t, std::weak_ptr<StreamProducer>>> streams_;  // by session
  std::map<std::string, UserState> users_;
  std::size_t loggedIn_ = 0;
  std::vector<FaultConfig> faults_;
  std::atomic<std::int64_t> clockOffset_{0};  // device civil time - host civil time
  std::uint64_t talkOwner_ = 0;
  TalkStats talk_;
  std::map<BlockKey, SettingBlock> settings_;
  std::map<std::uint32_t, std::vector<std::uint8_t>> states_;
  std::map<std::uint32_t, std::pair<std::int32_t, std::int32_t>> io_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Device> device, asio::ip::tcp::socket socket, std::uint64_t id);
  void start();
  void close(const std::string& reason);                 // any thread
  void pushAlarm(const wire::AlarmEvent& event);         // any thread
  void keyFrame(std::uint32_t channel, bool substream);  // any thread
  std::uint64_t id() const { return id_; }
  bool loggedIn() const { return loggedIn_.load(); }

 private:
  struct Request {
    wire::Op op;
    std::uint32_t id;
    std::vector<std::uint8_t> payload;
  };
  struct Outcome {
    std::uint32_t status = wire::kStatusOk;
    std::vector<std::uint8_t> payload;
    std::function<void()> after;  // runs once the answer is queued
  };
  struct Search {
    std::vector<const Recording*> files;
    std::size_t next = 0;
    std::chrono::steady_clock::time_point readyAt;
    std::uint32_t notReadyLeft = 0;
  };

  using Fault = std::optional<FaultConfig>;
  // What the simulator does with one row of wire::kOpTable: how the request shows in
  // the request log and the handler that answers it (session_ops.cpp). An op without
  // a handler does not link.
  struct Handling {
    wire::Op op = wire::Op::none;
    bool (*describe)(std::span<const std::uint8_t> payload, nlohmann::json& args) = nullptr;
    Outcome (*run)(Session& session, std::span<const std::uint8_t> payload,
                   const Fault& fault) = nullptr;
  };
  // The handling of `op`; nothing for an op no device answers.
  static const Handling* handling(wire::Op op);
  template <std::size_t I>
  static constexpr Handling handlingOf();
  template <wire::Op O>
  Outcome on(const wire::RequestOf<O>& request, const Fault& fault);

  void onFrame(const wire::FrameView& frame);
  void wakeWaitingStreams();  // strand only: after a write, when the queue ran low
  void onClosed(const std::string& reason);
  void processNext();
  void process(Request request, nlohmann::json args, Fault fault);
  Outcome closeStream(std::uint32_t id, StreamProducer::Kind kind);
  Outcome openRecordingStream(StreamProducer::Kind kind, std::vector<Segment> segments,
                              const Fault& fault);
  Outcome openFile(const wire::FileName& r, StreamProducer::Kind kind, const Fault& fault);
  std::shared_ptr<StreamProducer> stream(std::uint32_t id) const;
  std::uint32_t bad() const { return device_->family().badArgument; }
  void addStream(std::uint32_t id, const std::shared_ptr<StreamProducer>& producer);
  void log(const std::string& op, nlohmann::json args, std::int64_t status,
           const std::string& fault = {});

  std::shared_ptr<Device> device_;
  std::shared_ptr<wire::FramedSocket> socket_;
  const std::uint64_t id_;
  asio::steady_timer delay_;
  std::atomic<bool> loggedIn_{false};
  // Strand only:
  bool helloDone_ = false;
  bool alarms_ = false;
  bool busy_ = false;  // a request waits for its delay
  bool ended_ = false;
  std::deque<Request> queue_;
  std::map<std::uint32_t, std::shared_ptr<StreamProducer>> streams_;
  const std::shared_ptr<SendWindow> window_ = std::make_shared<SendWindow>();  // fitted to streams_
  std::uint32_t drainCursor_ = 0;  // the stream a drain woke last; the next starts after it
  std::map<std::uint32_t, Search> searches_;
  std::uint32_t talkStream_ = 0;
  std::uint32_t nextId_ = 1;
};

}  // namespace qorv::devsim
