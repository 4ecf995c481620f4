// What the command line refuses before it asks anything of a channel or writes anything:
// options that do nothing without another, a channel the device does not have (after the
// login that counts them), and outputs that are no regular file.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host_cli_fixture.h"

namespace qorv::host::cli {
namespace {

using namespace test;

struct Refusal {
  std::vector<std::string> args;
  std::string line;
};

std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) text += a + " ";
  return text;
}

TEST_F(HostCli, OptionsThatDoNothingHereNameWhatTheyNeed) {
  const std::string file = (m_folder / "x.bin").string();
  std::vector<Refusal> cases = {
      {{"download", "--format", "avi", "-o", file},
       "--format goes with --all (one download takes its format from the file name: .avi asks "
       "for AVI)"},
      {{"download", "--skip-existing", "-o", file}, "--skip-existing goes with --all"},
      {{"download", "--all", "--index", "2", "-o", m_folder.string()},
       "--index goes with one download, not --all"},
      {{"download", "--all", "--file", "ch00_1.rec", "-o", m_folder.string()},
       "--file goes with one download, not --all"},
      {{"alarms", "--retry", "1"}, "--retry goes with --follow"},
      {{"alarms", "--follow", "-s", "5"},
       "--seconds goes with a listening time, not --follow (which runs until Ctrl+C)"},
  };
#ifdef QORV_HOST_GATEWAY
  // The streams on stdout (and so --format) are the gateway's, where it is built.
  const std::string stdoutFormat = " goes with -o - (the format of the stream on stdout)";
  cases.push_back({{"live", "--format", "h264"}, "--format" + stdoutFormat});
  cases.push_back({{"live", "--format", "mkv", "-o", file}, "--format" + stdoutFormat});
  cases.push_back({{"playback", "--format", "h264", "-o", file}, "--format" + stdoutFormat});
  // A JPEG under another format's name is never written.
  cases.push_back({{"snapshot", "-o", (m_folder / "x.png").string()},
                   "-o " + (m_folder / "x.png").string() +
                       ": snapshot writes a JPEG (name the file .jpg or .jpeg)"});
#endif
  for (const Refusal& c : cases) {
    brivane().reset();
    const Result r = run(device(brivane(), c.args));
    EXPECT_EQ(r.code, 2) << joined(c.args) << "\n" << r.err;
    EXPECT_EQ(r.err, "qorv-host: " + c.line + "\n") << joined(c.args);
    EXPECT_TRUE(brivane().log().empty()) << joined(c.args) << ": the plug-in was loaded";
  }
  // With what they need they are taken.
  const Result all =
      run(device(brivane(), {"download", "--all", "--format", "avi", "-o", m_folder.string()}));
  EXPECT_EQ(all.code, 0) << all.err;
}

// The fake's devices have 4 channels: channel 4 is refused after the login, before any call
// on it, whatever the command.
TEST_F(HostCli, AChannelBeyondTheDeviceIsRefusedBeforeItsCall) {
  const std::string file = (m_folder / "x.bin").string();
  struct Case {
    Fake* fake;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {&brivane(), {"live", "-c", "4"}},
      {&brivane(), {"keyframe", "-c", "4"}},
      {&brivane(), {"search", "-c", "4"}},
      {&brivane(), {"playback", "-c", "4"}},
      {&brivane(), {"playback", "-c", "5", "--index", "0"}},
      {&brivane(), {"download", "-c", "4", "-o", file}},
      {&brivane(), {"ptz", "pan-left", "-c", "9"}},
      {&calmoth(), {"config", "get", "settings", "-c", "4"}},
  };
  for (const Case& c : cases) {
    c.fake->reset();
    const Result r = run(device(*c.fake, c.args));
    EXPECT_EQ(r.code, 2) << joined(c.args) << "\n" << r.err;
    const std::string channel = *(std::find(c.args.begin(), c.args.end(), "-c") + 1);
    EXPECT_EQ(r.err, "qorv-host: no channel " + channel + ": the device has 4 channels (0 to 3)\n")
        << joined(c.args);
    EXPECT_EQ(c.fake->log(), (std::vector<std::string>{"Qorv_InitSDK", "Qorv_LoginDevice",
                                                       "Qorv_Logout", "Qorv_UnInitSDK"}))
        << joined(c.args);
  }
  const Json doc = run(device(brivane(), {"--json", "live", "-c", "7"})).json();
  EXPECT_EQ(doc["exit_code"], 2);
  EXPECT_EQ(doc["error"]["device_channels"], 4);
  // The last channel is one of them.
  EXPECT_EQ(run(device(brivane(), {"search", "-c", "3"})).code, 0);
}

// An output that is no regular file (a FIFO, a device) is refused, --force or not, before
// the plug-in is loaded: its writes could block the tool or the plug-in's thread.
TEST_F(HostCli, OutputsThatAreNoRegularFileAreRefused) {
  const std::string fifo = (m_folder / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string fifoLine =
      fifo + " is a FIFO: the tool writes regular files, new or existing (-o - writes to stdout)";
  const std::vector<Refusal> cases = {
      {{"live", "-o", fifo}, fifoLine},
      {{"live", "--force", "-o", fifo}, fifoLine},
      {{"playback", "-o", fifo}, fifoLine},
      {{"download", "--force", "-o", fifo}, fifoLine},
      {{"download", "--force", "-o", "/dev/null"},
       "/dev/null is a device: the tool writes regular files, new or existing (-o - writes to "
       "stdout)"},
  };
  for (const Refusal& c : cases) {
    calmoth().reset();
    const Result r = run(device(calmoth(), c.args));
    EXPECT_EQ(r.code, 6) << joined(c.args) << "\n" << r.err;
    EXPECT_EQ(r.err, "qorv-host: " + c.line + "\n") << joined(c.args);
    EXPECT_TRUE(calmoth().log().empty()) << joined(c.args);
  }
  // --all: a FIFO under a recording's name stops the batch before any download, also with
  // --skip-existing (it is no file to keep).
  const fs::path folder = m_folder / "all";
  fs::create_directories(folder);
  const std::string named = (folder / "ch00-20240501-101000-motion.raw").string();
  ASSERT_EQ(::mkfifo(named.c_str(), 0600), 0);
  for (const char* existing : {"--force", "--skip-existing"}) {
    calmoth().reset();
    const Result r =
        run(device(calmoth(), {"download", "--all", existing, "--from", "2024-05-01T10:00:00",
                               "--to", "2024-05-01T12:00:00", "-o", folder.string()}));
    EXPECT_EQ(r.code, 6) << existing << ": " << r.err;
    EXPECT_EQ(r.err.rfind("qorv-host: " + named + " is a FIFO: ", 0), 0u) << r.err;
    const auto log = calmoth().log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "Qorv_DownLoadByRecordFile"), 0) << existing;
  }
}

}  // namespace
}  // namespace qorv::host::cli
