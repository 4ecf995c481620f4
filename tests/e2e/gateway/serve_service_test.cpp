// qorv-host serve left running as a service: devices that hang, refuse, restart or
// change beside healthy ones; what it says as it goes (JSON lines); its signals.
#include <cctype>
#include <cstdio>
#include <future>

#include "gateway_fixture.h"
#include "rtspsrc_client.h"

namespace qorv::test::gateway {

namespace {

// Seconds since `start`.
double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// "2027-01-03T22:15:04.123+01:00 ..." (d: a digit, s: the offset's sign).
bool startsWithIsoTime(const std::string& line) {
  const std::string pattern = "dddd-dd-ddTdd:dd:dd.dddsdd:dd ";
  if (line.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = line[i];
    const bool ok = pattern[i] == 'd'   ? std::isdigit(static_cast<unsigned char>(c)) != 0
                    : pattern[i] == 's' ? (c == '+' || c == '-')
                                        : c == pattern[i];
    if (!ok) return false;
  }
  return true;
}

// An ffmpeg client copying a mount to `file` for `seconds` (0: until the stream ends).
std::future<ProgramResult> copyInBackground(const std::string& url, const std::string& file,
                                            double seconds, std::chrono::milliseconds timeout) {
  std::vector<std::string> args = {"ffmpeg", "-v", "warning", "-rtsp_transport", "tcp", "-i", url};
  if (seconds > 0) args.insert(args.end(), {"-t", std::to_string(seconds)});
  args.insert(args.end(), {"-c", "copy", "-y", file});
  return std::async(std::launch::async, [args, timeout] { return run(args, timeout); });
}

int videoPackets(const std::string& file) {
  const ProgramResult r = run({"ffprobe", "-v", "error", "-count_packets", "-select_streams", "v",
                               "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", file});
  return std::atoi(r.out.c_str());
}

// A device whose every answer never comes (its login hangs until the plug-in's
// timeout, again and again), of either family: the device beside it serves new clients
// at once, and the hanging device's own client got end-of-stream (Calmoth: its plug-in
// reports the lost connection; Brivane: no frame for 3 s).
TEST_F(Gateway, ADeviceWhoseLoginHangsHoldsUpNoOtherDevice) {
  ASSERT_GT(serve({"--linger", "0"}), 0);
  struct Case {
    const char* hung;
    const char* hungMount;
    const char* healthyMount;
  };
  for (const Case& c : {Case{"ccam", "calmoth/ccam/0/main", "brivane/bcam/0/main"},
                        Case{"bcam", "brivane/bcam/0/main", "calmoth/ccam/0/main"}}) {
    SCOPED_TRACE(c.hung);
    const std::size_t before = m_serve->events().size();
    auto hung = copyInBackground(url(c.hungMount),
                                 (m_folder / (std::string(c.hung) + ".mkv")).string(), 0, 60s);
    ASSERT_TRUE(m_serve->waitEvent(
        {{"event", "view"}, {"state", "opened"}, {"mount", std::string("/") + c.hungMount}}, 20s,
        before));
    ASSERT_EQ(simulator({"fault", "--device", c.hung, "--op", "*", "--silent"}).exitCode, 0);
    ASSERT_EQ(simulator("drop", c.hung).exitCode, 0);
    const auto dropped = std::chrono::steady_clock::now();
    const ProgramResult ended = hung.get();
    EXPECT_FALSE(ended.timedOut) << "the hanging device's client never got end-of-stream";
    std::printf("%s: its client ended %.2f s after the drop\n", c.hung, since(dropped));
    // Its login is being tried and does not come back ...
    const auto offline = m_serve->waitEvent(
        {{"event", "device"}, {"device", c.hung}, {"state", "offline"}}, 20s, before);
    ASSERT_TRUE(offline);
    // ... while new clients of the healthy device play, one after the other.
    for (int i = 0; i < 3; ++i) {
      const auto asked = std::chrono::steady_clock::now();
      const std::string file = (m_folder / ("healthy" + std::to_string(i) + ".mkv")).string();
      const ProgramResult r = run({"ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i",
                                   url(c.healthyMount), "-frames:v", "5", "-c", "copy", "-y", file},
                                  20s);
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_GE(videoPackets(file), 5);
      std::printf("%s: 5 frames %.2f s after it asked\n", c.healthyMount, since(asked));
    }
    EXPECT_FALSE(m_serve->waitEvent(
        {{"event", "device"}, {"device", c.hung}, {"state", "logged-in"}}, 0ms, *offline))
        << "the hanging device was to stay offline";
    ASSERT_EQ(simulator("clear-faults", c.hung).exitCode, 0);
    ASSERT_TRUE(m_serve->waitEvent(
        {{"event", "device"}, {"device", c.hung}, {"state", "logged-in"}}, 60s, *offline));
  }
}

// A wrong password is tried once per reading of the device file (each try counts towards
// the device's lock-out); corrected in its file and read again on SIGHUP, the mounts play.
TEST_F(Gateway, AWrongPasswordIsTriedOnceUntilTheDeviceFileIsReadAgain) {
  std::ofstream(m_folder / "bcam.pw") << "wrong\n";
  writeDevices({{"bcam", "brivane", "password-file: bcam.pw"}});
  ASSERT_GT(serve({}, {}), 0);
  const auto refused = m_serve->waitEvent(
      {{"event", "device"}, {"device", "bcam"}, {"state", "credentials-refused"}}, 20s);
  ASSERT_TRUE(refused) << m_serve->seen();
  EXPECT_NE(m_serve->events()[*refused].value("reason", "").find("wrong password"),
            std::string::npos);
  // Its mounts are a configured device's: 503, not 404.
  EXPECT_NE(refusal("brivane/bcam/0/main").find("503"), std::string::npos);
  // Longer than the backoff's first three waits (1 + 2 + 4 s) would have taken.
  std::this_thread::sleep_for(8s);
  EXPECT_EQ(requests("bcam", "login"), 1);

  std::ofstream(m_folder / "bcam.pw") << "b-pass\n";
  m_serve->signal(SIGHUP);
  ASSERT_TRUE(m_serve->waitEvent({{"event", "device"}, {"device", "bcam"}, {"state", "logged-in"}},
                                 20s, *refused))
      << m_serve->seen();
  ASSERT_TRUE(m_serve->waitEvent({{"event", "mounted"}, {"url", url("/brivane/bcam/0/main")}}, 20s,
                                 *refused));
  EXPECT_EQ(probe("brivane/bcam/0/main"), (Streams{"h264 640x360", "pcm_alaw 8000"}));
  EXPECT_EQ(requests("bcam", "login"), 2);
}

// A Brivane device that restarts while none of its mounts is watched: its plug-in keeps
// the old login and refuses the next view. The gateway logs in afresh and the client
// that asked plays.
TEST_F(Gateway, AnIdleDeviceRestartedServesTheNextClient) {
  ASSERT_GT(serve({"--linger", "0"}), 0);
  EXPECT_EQ(probe("brivane/bcam/0/main").size(), 2u);
  ASSERT_TRUE(m_serve->waitEvent(
      {{"event", "view"}, {"state", "closed"}, {"mount", "/brivane/bcam/0/main"}}, 20s));
  ASSERT_EQ(simulator("offline", "bcam").exitCode, 0);
  ASSERT_EQ(simulator("online", "bcam").exitCode, 0);
  const auto back = std::chrono::steady_clock::now();
  EXPECT_EQ(probe("brivane/bcam/0/main"), (Streams{"h264 640x360", "pcm_alaw 8000"}))
      << m_serve->seen();
  std::printf("the restarted device played %.2f s after its return\n", since(back));
  // The plug-in did refuse the view of its old login.
  EXPECT_TRUE(m_serve->waitEvent({{"event", "view"}, {"state", "refused"}}, 0ms));
}

// A view the device refuses (after the gateway logged in afresh once) is answered 503
// at once, never a silent hang; the refusal is said with its meaning.
TEST_F(Gateway, AViewTheDeviceRefusesIsAnswered503) {
  ASSERT_GT(serve(), 0);
  ASSERT_EQ(simulator({"fault", "--device", "bcam", "--op", "live.open", "--error", "7"}).exitCode,
            0);
  const std::string answer = refusal("brivane/bcam/0/main");
  EXPECT_NE(answer.find("503"), std::string::npos) << answer;
  const auto refused = m_serve->waitEvent(
      {{"event", "view"}, {"state", "refused"}, {"mount", "/brivane/bcam/0/main"}}, 10s);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(m_serve->events()[*refused].value("reason", "").empty());
  // Logged in afresh for the second try, then again after the backoff; the other device
  // serves on.
  EXPECT_GE(requests("bcam", "login"), 2);
  EXPECT_EQ(probe("calmoth/ccam/0/main").size(), 2u);
}

// Clients joining a mount that is already watched get a key frame first, from the view's
// last group of pictures, and nothing twice: a copy to Matroska has every time in order.
TEST_F(Gateway, ALateJoinerStartsAtAKeyFrameAndItsTimesIncrease) {
  ASSERT_GT(serve({"--linger", "30"}), 0);
  const std::string mount = "brivane/bcam/0/main";
  auto watcher = copyInBackground(url(mount), (m_folder / "watcher.mkv").string(), 14, 40s);
  ASSERT_TRUE(
      m_serve->waitEvent({{"event", "view"}, {"state", "opened"}, {"mount", "/" + mount}}, 20s));
  for (int i = 0; i < 4; ++i) {
    // At different places of the group of pictures; ffprobe and GStreamer's rtspsrc in turn.
    std::this_thread::sleep_for(std::chrono::milliseconds(700 + 330 * i));
    if (i % 2 == 1) {
      SCOPED_TRACE("late joiner " + std::to_string(i) + ", rtspsrc");
      std::string error;
      const auto units = receiveWithRtspsrc(url(mount), 3, 20s, error);
      ASSERT_EQ(units.size(), 3u) << error;
      EXPECT_TRUE(units[0].keyFrame);
      EXPECT_FALSE(units[1].keyFrame) << "a key frame came twice";
      EXPECT_LT(units[0].pts, units[1].pts);
      EXPECT_LT(units[1].pts, units[2].pts);
      continue;
    }
    SCOPED_TRACE("late joiner " + std::to_string(i) + ", ffprobe");
    const ProgramResult first = run({"ffprobe", "-v", "error", "-rtsp_transport", "tcp",
                                     "-select_streams", "v", "-show_entries", "packet=size,flags",
                                     "-of", "csv=p=0", "-read_intervals", "%+#3", url(mount)});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    std::vector<std::string> packets;
    std::size_t at = 0;
    while (at < first.out.size()) {
      const auto nl = first.out.find('\n', at);
      packets.push_back(first.out.substr(at, nl - at));
      at = nl == std::string::npos ? first.out.size() : nl + 1;
    }
    ASSERT_GE(packets.size(), 2u) << first.out;
    EXPECT_NE(packets[0].find('K'), std::string::npos) << first.out;
    EXPECT_EQ(packets[1].find('K'), std::string::npos) << "a key frame came twice: " << first.out;
  }
  const std::string copy = (m_folder / "late.mkv").string();
  const ProgramResult late = run({"ffmpeg", "-v", "warning", "-rtsp_transport", "tcp", "-i",
                                  url(mount), "-t", "5", "-c", "copy", "-y", copy});
  EXPECT_EQ(late.exitCode, 0) << late.err;
  EXPECT_EQ(late.err.find("monoton"), std::string::npos) << late.err;
  const ProgramResult watched = watcher.get();
  EXPECT_EQ(watched.err.find("monoton"), std::string::npos) << watched.err;
  EXPECT_EQ(requests("bcam", "live.open"), 1);
}

// SIGHUP reads the device file again: a device added is logged in and mounted while a
// client of the device already served plays on undisturbed.
TEST_F(Gateway, SighupAddsADeviceWhileAClientOfAnotherPlays) {
  writeDevices({{"bcam", "brivane", "password-env: GW_B_PASS"}});
  ASSERT_GT(serve({}, {"/brivane/bcam/0/main"}), 0);
  EXPECT_NE(refusal("calmoth/ccam/0/main").find("404"), std::string::npos);
  const std::string file = (m_folder / "playing.mkv").string();
  auto playing = copyInBackground(url("brivane/bcam/0/main"), file, 8, 40s);
  const auto opened = m_serve->waitEvent(
      {{"event", "view"}, {"state", "opened"}, {"mount", "/brivane/bcam/0/main"}}, 20s);
  ASSERT_TRUE(opened);
  writeDevices({{"bcam", "brivane", "password-env: GW_B_PASS"},
                {"ccam", "calmoth", "password-env: GW_C_PASS"}});
  m_serve->signal(SIGHUP);
  ASSERT_TRUE(m_serve->waitEvent({{"event", "mounted"}, {"url", url("/calmoth/ccam/0/main")}}, 20s,
                                 *opened))
      << m_serve->seen();
  EXPECT_EQ(probe("calmoth/ccam/0/main"), (Streams{"h264 640x360", "pcm_alaw 8000"}));
  const ProgramResult played = playing.get();
  EXPECT_EQ(played.exitCode, 0) << played.err;
  // Eight seconds at 25 frames a second, without a new view in between.
  EXPECT_GE(videoPackets(file), 150);
  EXPECT_EQ(requests("bcam", "live.open"), 1);
  EXPECT_EQ(requests("bcam", "logout"), 0);
}

// What a script reads: the port picked, the URLs, clients coming and going, per-mount
// figures, and in text mode timed lines on stderr; a configured device that is not
// logged in answers 503 where an unknown path is 404.
TEST_F(Gateway, TheServiceSaysWhatHappensAsItHappens) {
  ASSERT_EQ(simulator({"fault", "--device", "ccam", "--op", "login", "--drop"}).exitCode, 0);
  ASSERT_GT(serve({"--stats-every", "1"}, {"/brivane/bcam/0/main"}), 0);
  EXPECT_EQ(probe("brivane/bcam/0/sub").size(), 2u);
  ASSERT_TRUE(m_serve->waitEvent(
      {{"event", "client"}, {"state", "connected"}, {"mount", "/brivane/bcam/0/sub"}}, 10s));
  ASSERT_TRUE(m_serve->waitEvent(
      {{"event", "client"}, {"state", "disconnected"}, {"mount", "/brivane/bcam/0/sub"}}, 10s));
  const auto stats =
      m_serve->waitEvent({{"event", "stats"}, {"mount", "/brivane/bcam/0/sub"}}, 10s);
  ASSERT_TRUE(stats);
  EXPECT_GT(m_serve->events()[*stats]["bitrate_bps"].get<double>(), 0);
  for (const json& e : m_serve->events()) EXPECT_TRUE(e.contains("time")) << e;
  // ccam's login fails (not for its credentials): offline, tried again, 503 meanwhile.
  ASSERT_TRUE(m_serve->waitEvent({{"event", "login-failed"}, {"device", "ccam"}}, 10s));
  EXPECT_NE(refusal("calmoth/ccam/0/main").find("503"), std::string::npos);
  EXPECT_NE(refusal("calmoth/nothing/0/main").find("404"), std::string::npos);

  // The same port taken again: its own exit code, and the port named.
  const ProgramResult taken =
      run({"/usr/bin/env", "GW_B_PASS=b-pass", "GW_C_PASS=c-pass", QORV_HOST, "--devices",
           (m_folder / "devices.yaml").string(), "serve", "--rtsp-port", std::to_string(m_port)});
  EXPECT_EQ(taken.exitCode, 8) << taken.err;
  EXPECT_NE(taken.err.find(std::to_string(m_port)), std::string::npos) << taken.err;
  EXPECT_NE(taken.err.find("in use"), std::string::npos) << taken.err;

  // Text mode: every log line on stderr starts with its time.
  m_serve.reset();
  Background text({"/usr/bin/env", "GW_B_PASS=b-pass", "GW_C_PASS=c-pass", QORV_HOST, "--devices",
                   (m_folder / "devices.yaml").string(), "serve", "--rtsp-port", "0"},
                  ChildProcess::Reads::standardError);
  const auto line = text.waitFor("bcam: logged in", 20s);
  ASSERT_TRUE(line) << text.seen();
  EXPECT_TRUE(startsWithIsoTime(*line)) << *line;
  EXPECT_EQ(text.stop(SIGINT), 0);
}

}  // namespace

}  // namespace qorv::test::gateway
