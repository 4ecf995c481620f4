// The whole command line against the scripted plug-in: exit codes, error lines, JSON
// documents, and the order of the calls a command makes (what it opens it stops, every
// login is logged out, Qorv_UnInitSDK comes last), also when a step fails.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "codes.h"
#include "demo.h"
#include "host_cli_fixture.h"

namespace qorv::host::cli {
namespace {

namespace fs = std::filesystem;

using namespace test;

// Each command line holds a mistake that can be found without the plug-in, so every row must end
// with exit 2, a message on stderr and an empty call log. An entry in that log would mean the
// plug-in was loaded before the arguments were checked.
TEST_F(HostCli, BadArgumentsExitWithTwoAndTouchNoPlugin) {
  const std::string fake = brivane().path;
  // The longer rows carry a plug-in and a port so that only the intended mistake is left to
  // refuse: port 0, a range that ends an hour before it starts, a byte written 0g, a text of 17
  // characters, a set with nothing to set, a download without an output.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"bogus"},
      {"login"},
      {"login", "-p", fake},
      {"config"},
      {"live", "-p", fake, "--port", "1", "--stream", "sub9"},
      {"live", "-p", fake, "--port", "0"},
      {"search", "-p", fake, "--port", "1", "--from", "yesterday"},
      {"search", "-p", fake, "--port", "1", "--from", "now", "--to", "now-1h"},
      {"ptz", "warp-speed", "-p", fake, "--port", "1"},
      {"ptz", "pan-left", "--port", "1"},
      {"config", "get", "bogus", "-p", fake, "--port", "1"},
      {"config", "set", "states", "-p", fake, "--port", "1"},
      {"config", "set", "settings", "-p", fake, "--port", "1"},
      {"config", "set", "texts", "-p", fake, "--port", "1", "--text", "40=x"},
      {"config", "set", "settings", "-p", fake, "--port", "1", "--text-a", "0123456789abcdefX"},
      {"io", "-p", fake, "--port", "1", "--selector", "0", "--bytes", "0g"},
      {"io", "-p", fake, "--port", "1", "--selector", "lamp"},
      {"download", "-p", fake, "--port", "1"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    const Result r = run(args);
    EXPECT_EQ(r.code, 2) << joined << "\n" << r.err;
    EXPECT_FALSE(r.err.empty()) << joined;
    // The log is not reset between rows, so one load would show here in its own row and in the
    // rows after it; the first row reported is the one to look at.
    EXPECT_TRUE(brivane().log().empty()) << joined;
  }
  // Help is a result, not an error: it goes to stdout with exit 0. The second search includes the
  // column spaces, so a change to the layout of the exit code table has to be made here too.
  const Result help = run({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("Exit codes:"), std::string::npos);
  EXPECT_NE(help.out.find("  5    nothing arrived in time"), std::string::npos);
  EXPECT_NE(run({"live", "--help"}).out.find("--seconds"), std::string::npos);
}

// A misspelt command is answered with the nearest known one, at the top level and below config
// alike, and the message is compared whole, so an extra line on stderr fails the test.
TEST_F(HostCli, UnknownCommandsVersionAndHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // The second row puts an option with a value before the command: the 4 belongs to --adapter-id
  // and must not be taken for the command. The last row is close to no command, so it gets no
  // suggestion.
  const Case cases[] = {
      {{"serch"}, "unknown command 'serch' (did you mean 'search'?)"},
      {{"--adapter-id", "4", "downlod", "--all"},
       "unknown command 'downlod' (did you mean 'download'?)"},
      {{"config", "gt", "settings"}, "unknown command 'gt' for config (did you mean 'get'?)"},
      {{"xyzzy"}, "unknown command 'xyzzy'"},
  };
  for (const Case& c : cases) {
    const Result r = run(c.args);
    EXPECT_EQ(r.code, 2) << c.line;
    EXPECT_EQ(r.err, "qorv-host: " + c.line + "\n(run with --help for usage)\n");
  }
  // With --json a bad command line is a document too.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--json", "serch"},
        std::vector<std::string>{"--json", "login", "--port", "x"},
        std::vector<std::string>{"login", "--json", "--bogus"}}) {
    // The rows put --json before the command, before a bad value and after the command just ahead
    // of an unknown option. The switch has to take effect although parsing the rest fails, or the
    // caller would get no document.
    const Result r = run(args);
    EXPECT_EQ(r.code, 2);
    // With exceptions turned off, text that is no JSON parses to a discarded value instead of
    // throwing. That value is no object, so the assertion below stops the test and prints what was
    // really written.
    const Json doc = Json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out;
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["exit_code"], 2);
    EXPECT_FALSE(doc["error"]["message"].get<std::string>().empty());
  }
  const Result version = run({"--version"});
  EXPECT_EQ(version.code, 0);
  // rfind with position 0 can only match at the start, so this is a prefix test; the version
  // number after the name is left open and a new release does not break it.
  EXPECT_EQ(version.out.rfind("qorv-host ", 0), 0u) << version.out;
  // The shared footer once, at the top only.
  const Result top = run({"--help"});
  std::size_t footers = 0;
  // The search resumes one character past the start of the last match. Without the ++at it would
  // find the same footer for ever.
  for (std::size_t at = 0; (at = top.out.find("Exit codes:", at)) != std::string::npos; ++at)
    ++footers;
  EXPECT_EQ(footers, 1u);
  for (const char* command : {"live", "download", "alarms"})
    EXPECT_EQ(run({command, "--help"}).out.find("Exit codes:"), std::string::npos) << command;
  EXPECT_EQ(run({"config", "get", "--help"}).out.find("Exit codes:"), std::string::npos);
}

// Two failures are kept apart: a library that cannot be loaded at all gives 3, one that loads but
// lacks a required function gives 4. Scripts can tell a wrong path from an unsuitable plug-in by
// that.
TEST_F(HostCli, LoadFailuresHaveTheirOwnExitCodes) {
  const Result missing = run({"login", "-p", (m_folder / "libnothing.so").string(), "--port", "1"});
  EXPECT_EQ(missing.code, 3);
  EXPECT_EQ(missing.err.rfind("qorv-host: cannot load ", 0), 0u) << missing.err;

  const Result partial = run({"--json", "login", "-p", QORV_HOST_FAKE_PARTIAL, "--port", "1"});
  EXPECT_EQ(partial.code, 4) << partial.err;
  EXPECT_EQ(partial.json()["error"]["missing"], Json::array({"Qorv_SeekPlayBack"}));

  // info goes on past an incomplete plug-in and reports each one, but a single incomplete one
  // decides the exit code. The 27 against 28 resolved functions agrees with the one missing name
  // reported by the login above.
  const Result info = run({"--json", "info", brivane().path, QORV_HOST_FAKE_PARTIAL});
  EXPECT_EQ(info.code, 4);
  EXPECT_EQ(info.json()["plugins"][0]["resolved"], 28);
  EXPECT_EQ(info.json()["plugins"][1]["resolved"], 27);
}

// A refused login exits with 1, and its line names the call, the code and the meaning. The two
// runs differ in what is wrong, password or user name, and must give different codes.
TEST_F(HostCli, LoginErrorsAreOneLineWithCallCodeAndMeaning) {
  Result r = run({"login", "-p", brivane().path, "--port", "38000", "--password", "nope", "-q"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "qorv-host: Qorv_LoginDevice failed: -11301 wrong password\n");
  // Nothing to log out; the SDK is released all the same.
  EXPECT_EQ(brivane().log(),
            (std::vector<std::string>{"Qorv_InitSDK", "Qorv_LoginDevice", "Qorv_UnInitSDK"}));

  r = run({"--json", "login", "-p", brivane().path, "--port", "38000", "-u", "nobody", "-q"});
  EXPECT_EQ(r.code, 1);
  // With --json the line still goes to stderr while the document on stdout carries the code as a
  // number, so a script need not take the text apart.
  EXPECT_EQ(r.err, "qorv-host: Qorv_LoginDevice failed: -11302 no such user\n");
  EXPECT_EQ(r.json()["error"]["host_error"], -11302);
  EXPECT_EQ(r.json()["ok"], false);
}

// What the device reported must reach both output forms, including what it did not report: a field
// the plug-in left unwritten is null in JSON and "not reported" in text, never a made-up number.
TEST_F(HostCli, LoginPrintsWhatTheDeviceReportedAndLogsOut) {
  const Result r = run(device(brivane(), {"--json", "login"}));
  ASSERT_EQ(r.code, 0) << r.err;
  const Json doc = r.json();
  EXPECT_EQ(doc["command"], "login");
  EXPECT_EQ(doc["device"]["channels"], 4);
  EXPECT_EQ(doc["device"]["class_name"], "NVR");
  EXPECT_TRUE(doc["device"]["talk_channels"].is_null());  // the plug-in did not write it
  // log(2) keeps the first two words of each call, so the arguments show as well. The number after
  // Qorv_InitSDK is the adapter ID: 4 is the default for Brivane, 3 for Calmoth, and a device file
  // can replace it, as a later test does with 9.
  EXPECT_EQ(brivane().log(2),
            (std::vector<std::string>{"Qorv_InitSDK 4", "Qorv_LoginDevice 127.0.0.1:38000",
                                      "Qorv_Logout", "Qorv_UnInitSDK"}));
  const Result text = run(device(calmoth(), {"login"}));
  EXPECT_NE(text.out.find("talk channels   not reported"), std::string::npos) << text.out;
  EXPECT_EQ(calmoth().log(2).front(), "Qorv_InitSDK 3");
}

// The counts in the document, the file on disk and the calls to the plug-in must tell the same
// story about one short view.
TEST_F(HostCli, LiveCountsFramesWritesTheStreamAndStopsIt) {
  const fs::path file = m_folder / "live.bin";
  const Result r = run(device(brivane(), {"--json", "live", "--stream", "sub", "--seconds", "0.3",
                                          "--output", file.string()}));
  ASSERT_EQ(r.code, 0) << r.err;
  const Json stream = r.json()["stream"];
  // How many frames fit into 0.3 s depends on the machine, so only lower bounds are checked here.
  // Exact values are used where timing has no say: the picture width, the size of the stream head
  // and audio against video.
  EXPECT_GT(stream["video_frames"].get<int>(), 5);
  EXPECT_GE(stream["key_frames"].get<int>(), 1);
  EXPECT_EQ(stream["audio_frames"], stream["video_frames"]);
  EXPECT_EQ(stream["width"], 640);
  EXPECT_EQ(stream["other_bytes"], 40);  // the stream head
  EXPECT_GT(stream["data_types"]["2"].get<int>(), 0);
  // Every byte counted must be in the file once the command has returned. A write still buffered
  // or dropped at the end would make the file shorter than the count.
  EXPECT_EQ(fs::file_size(file), stream["bytes"].get<std::uintmax_t>());
  // Entries 0 and 1 are the initialisation and the login, so the view is entry 2. Its arguments
  // are channel 0 and the stream: sub reaches the plug-in as 2.
  const auto log = brivane().log(3);
  EXPECT_EQ(log[2], "Qorv_StartRealPlay 0 2");
  EXPECT_EQ(log[3], "Qorv_StopRealPlay");
  expectCleanEnd(brivane().log());
}

// With --stats-every the output is no longer one document but one object a line, so each line is
// parsed by itself. The last one is the usual result document, without which a reader could not
// tell the end from a break.
TEST_F(HostCli, LiveStatisticsStreamOneObjectALine) {
  const Result r =
      run(device(brivane(), {"--json", "live", "--seconds", "0.75", "--stats-every", "0.2"}));
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<Json> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  // Reports are due at 0.2, 0.4 and 0.6 s, and the result makes a fourth line. Three are enough
  // here, so a slow machine may lose one; the assertion also keeps the index size() - 2 below in
  // range.
  ASSERT_GE(lines.size(), 3u) << r.out;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["event"], "stats") << i;
    if (i > 0) {
      // The frame count is a running total since the start, not a count per interval, so it may
      // stand still between two lines but never fall.
      EXPECT_GE(lines[i]["frames"], lines[i - 1]["frames"]) << i;
    }
  }
  EXPECT_EQ(lines.back()["ok"], true);
  EXPECT_GE(lines.back()["stream"]["frames"], lines[lines.size() - 2]["frames"]);
}

// Three ways a view can go wrong after the login, each with its own exit code: a refused start
// gives 1, silence gives 5, an interrupt gives 130. The login has to be undone in all of them.
TEST_F(HostCli, FailuresAfterTheLoginStillStopAndLogOut) {
  brivane().set("live_fail", 1);
  Result r = run(device(brivane(), {"live", "--seconds", "0.2"}));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "qorv-host: Qorv_StartRealPlay failed: -10009 live video cannot be delivered\n");
  expectCleanEnd(brivane().log());

  brivane().reset();
  // This view starts but delivers nothing. The reset before it has to clear live_fail as well, or
  // the start would be refused again with 1 instead of running out of time with 5.
  brivane().set("live_silent", 1);
  r = run(device(brivane(), {"live", "--seconds", "0.2"}));
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.err, "qorv-host: Qorv_StartRealPlay: no stream data within 0.2 s\n");
  auto log = brivane().log();
  // The log ends with the stop, the logout and the release of the SDK, so the stop is third from
  // the end. It has to come before the logout, as the view belongs to the login.
  EXPECT_EQ(log[log.size() - 3], "Qorv_StopRealPlay");
  expectCleanEnd(log);

  // An interrupt ends the wait at once and still cleans up.
  brivane().reset();
  setInterrupted(true);
  // The flag is already set when the command starts, so the 30 s are never waited out. A wait that
  // did not look at the flag would show up as a test that takes half a minute.
  r = run(device(brivane(), {"live", "--seconds", "30"}));
  EXPECT_EQ(r.code, 130);
  log = brivane().log();
  EXPECT_EQ(log[log.size() - 3], "Qorv_StopRealPlay");
  expectCleanEnd(log);
}

// --count 1 ends the listening at the first alarm, well before the 5 s are over. Without an alarm
// the time runs out, and that is exit 5, not an empty success.
TEST_F(HostCli, AlarmsArriveAndTheCallbacksAreClearedBeforeTheLogout) {
  const Result r = run(device(brivane(), {"--json", "alarms", "--seconds", "5", "--count", "1"}));
  ASSERT_EQ(r.code, 0) << r.err;
  const Json event = r.json()["events"][0];
  EXPECT_EQ(event["name"], "motion");
  EXPECT_EQ(event["active_channels"], Json::array({1}));
  // The callbacks are set before the login, so an alarm sent right after it is not lost, and both
  // are cleared before the logout, so the plug-in cannot call into a command that is ending.
  EXPECT_EQ(brivane().log(3),
            (std::vector<std::string>{
                "Qorv_InitSDK 4", "Qorv_SetMessageCallback 0 set", "Qorv_SetMessageCallback 3 set",
                "Qorv_LoginDevice 127.0.0.1:38000", "Qorv_SetMessageCallback 0 clear",
                "Qorv_SetMessageCallback 3 clear", "Qorv_Logout", "Qorv_UnInitSDK"}));
  brivane().reset();
  brivane().set("alarm", 0);
  const Result none = run(device(brivane(), {"alarms", "--seconds", "0.2"}));
  EXPECT_EQ(none.code, 5);
  EXPECT_EQ(none.err, "qorv-host: MessageCallback: no alarm arrived within 0.2 s\n");
}

// --follow: one event a line; a lost connection and the login that restores it are events.
TEST_F(HostCli, AlarmsFollowReportsALostAndRestoredConnection) {
  // With the alarm switched off, the lost connection and the new login are the only events. They
  // are what --count 2 counts, so the command ends by itself although --follow has no time limit.
  calmoth().set("alarm", 0);
  calmoth().set("disconnect", 1);
  const Result r =
      run(device(calmoth(), {"--json", "alarms", "--follow", "--retry", "0.1", "--count", "2"}));
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<Json> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  // Two events and the closing document make three lines. The new login must have another handle
  // than the lost one, or the reconnect would only be claimed.
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0]["event"], "disconnect");
  EXPECT_EQ(lines[0]["address"], "127.0.0.1");
  EXPECT_EQ(lines[1]["event"], "reconnect");
  EXPECT_NE(lines[1]["login"], lines[0]["login"]);
  EXPECT_EQ(lines[2]["ok"], true);
  EXPECT_EQ(lines[2]["event_count"], 2);
  std::vector<std::string> logins;
  for (const auto& call : calmoth().log())
    if (call == "Qorv_LoginDevice" || call == "Qorv_Logout") logins.push_back(call);
  // The lost login is logged out before the next one is made, and the last is logged out at the
  // end, so logins and logouts come in pairs and no handle is left open, however often the
  // connection drops.
  EXPECT_EQ(logins, (std::vector<std::string>{"Qorv_LoginDevice", "Qorv_Logout", "Qorv_LoginDevice",
                                              "Qorv_Logout"}));
  // Ctrl+C is how --follow ends; Brivane's silence about lost connections is in the help.
  setInterrupted(true);
  EXPECT_EQ(run(device(brivane(), {"alarms", "--follow"})).code, 130);
  setInterrupted(false);
  EXPECT_NE(run({"alarms", "--help"}).out.find("Brivane never calls the disconnect callback"),
            std::string::npos);
}

// A search gives its entries, or says that the device refused. The refusal is a count of -1, which
// must not be mistaken for an empty list.
TEST_F(HostCli, SearchPrintsTheEntriesOrTheRefusal) {
  Result r = run(device(calmoth(), {"--json", "search", "--channel", "2", "--from",
                                    "2024-05-01T10:00:00", "--to", "2024-05-01T12:00:00"}));
  ASSERT_EQ(r.code, 0) << r.err;
  const Json doc = r.json();
  ASSERT_EQ(doc["entries"].size(), 3u);
  EXPECT_EQ(doc["entries"][1]["name"], "ch02_1.rec");
  // Times are printed with the offset of the local zone, so the expected text holds where the zone
  // is two hours ahead of UTC in May. The --from given without an offset is read in that same
  // zone.
  EXPECT_EQ(doc["entries"][1]["start"], "2024-05-01T10:10:00+02:00");
  EXPECT_EQ(doc["entries"][1]["bytes"], 8 * 1024);  // Calmoth counts kilobytes
  EXPECT_EQ(doc["from"], "2024-05-01T10:00:00+02:00");

  r = run(device(brivane(), {"search"}));
  ASSERT_EQ(r.code, 0) << r.err;
  // The size is 8 here as well, but Brivane counts bytes: the same number stands for 8 B here and
  // for 8192 bytes in the Calmoth entry above.
  EXPECT_NE(r.out.find(" 8 B  ch00_2.rec"), std::string::npos) << r.out;

  brivane().set("search_refuse", 1);
  r = run(device(brivane(), {"search"}));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "qorv-host: Qorv_QueryRecrodFile failed: the device refused the search (count -1)\n");
}

TEST_F(HostCli, DownloadWaitsForEachPluginsCompletionThenStops) {
  struct Case {
    Fake* fake;
    const char* name;
    const char* format;
    std::uint64_t bytes;
  };
  // Only Calmoth turns the file name into a format: c.avi asks it for AVI and c.bin for raw, while
  // Brivane delivers raw data even under the name b.avi. The document must name what was really
  // written, not what the extension suggests.
  for (const Case& c : {Case{&brivane(), "b.avi", "raw", 16}, Case{&calmoth(), "c.avi", "avi", 16},
                        Case{&calmoth(), "c.bin", "raw", 16}}) {
    c.fake->reset();
    const fs::path target = m_folder / c.name;
    const Result r =
        run(device(*c.fake, {"--json", "download", "--index", "1", "--output", target.string()}));
    ASSERT_EQ(r.code, 0) << c.fake->path << ": " << r.err;
    const Json d = r.json()["downloads"][0];
    EXPECT_EQ(d["format"], c.format) << c.fake->path;
    EXPECT_EQ(d["file_bytes"], c.bytes);
    // --index counts from 0, so index 1 is the second recording found, the one named ch00_1.rec.
    EXPECT_EQ(d["entry"]["name"], "ch00_1.rec");
    const auto log = c.fake->log();
    EXPECT_EQ(log[log.size() - 3], "Qorv_StopDownLoad");
    expectCleanEnd(log);
  }
  // Brivane's percent never shows 100 before its -1; Calmoth ends exactly at its total.
  EXPECT_EQ(run(device(brivane(), {"--json", "download", "--output", (m_folder / "b2").string()}))
                .json()["downloads"][0]["position"],
            100);

  calmoth().reset();
  // On Calmoth -1 means that the download is stuck, while on Brivane the same value is the sign of
  // completion. Reading it without regard to the family would turn a stall into a success. The
  // partial file stays and is named with its size.
  calmoth().set("download_stall", 1);
  Result r = run(device(calmoth(), {"download", "--output", (m_folder / "s").string()}));
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.err, "qorv-host: Qorv_DownLoadByRecordFile: the plug-in reports the download stalled "
                   "(-1); partial file left: " +
                       (m_folder / "s").string() + " (16 B)\n");

  calmoth().reset();
  // Here the plug-in never reports anything, neither progress nor a stall, so only the idle
  // timeout ends the wait. The download is then stopped and logged out like any other.
  calmoth().set("download_silent", 1);
  r = run(device(calmoth(),
                 {"download", "--idle-timeout", "0.3", "--output", (m_folder / "q").string()}));
  EXPECT_EQ(r.code, 5);
  EXPECT_NE(r.err.find("no download progress for 0.3 s"), std::string::npos) << r.err;
  expectCleanEnd(calmoth().log());
}

// --all names each file by the recording's channel, start and type.
TEST_F(HostCli, DownloadAllNamesOneFilePerEntry) {
  const Result r = run(device(calmoth(), {"--json", "download", "--all", "--format", "avi",
                                          "--channel", "3", "--from", "2024-05-01T10:00:00", "--to",
                                          "2024-05-01T12:00:00", "--output", m_folder.string()}));
  // Each name is built from the channel in two digits, the local start time and the type by name.
  // Three recordings ten minutes apart give three names that differ in time and type, and --format
  // supplies the extension.
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.json()["downloads"].size(), 3u);
  for (const char* name : {"ch03-20240501-100000-native.avi", "ch03-20240501-101000-motion.avi",
                           "ch03-20240501-102000-alarm.avi"})
    EXPECT_EQ(fs::file_size(m_folder / name), 16u) << name;
}

// Every output path: its folder must exist, and a file there is kept unless told otherwise.
TEST_F(HostCli, OutputFilesNeedTheirFolderAndKeepWhatExists) {
  const std::string kept = (m_folder / "kept.bin").string();
  // The temporary stream is closed at the end of this statement, so the four bytes are on disk
  // before any command runs.
  std::ofstream(kept) << "mine";
  const std::string missing = (m_folder / "no-such-folder" / "x.bin").string();
  const std::string noFolder =
      "the folder " + (m_folder / "no-such-folder").string() + " does not exist";
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // The output path is checked before the plug-in is loaded, whatever the command, which is why
  // the log must be empty as well. A mistyped path then costs no login on the device. Exit 6 is
  // kept for outputs, apart from the 2 for bad arguments.
  const Case cases[] = {
      {{"download", "-o", missing}, noFolder},
      {{"live", "-o", missing}, noFolder},
      {{"playback", "-o", missing}, noFolder},
      {{"download", "--all", "-o", (m_folder / "no-such-folder").string()}, noFolder},
      {{"download", "-o", kept}, kept + " exists; kept (--force to overwrite)"},
      {{"live", "-o", kept}, kept + " exists; kept (--force to overwrite)"},
      {{"download", "-o", m_folder.string()}, m_folder.string() + " is a folder, not a file"},
  };
  for (const Case& c : cases) {
    calmoth().reset();
    const Result r = run(device(calmoth(), c.args));
    EXPECT_EQ(r.code, 6) << c.line << "\n" << r.err;
    EXPECT_EQ(r.err, "qorv-host: " + c.line + "\n");
    EXPECT_TRUE(calmoth().log().empty()) << c.line << ": the plug-in was loaded";
  }
  // The refusals must not have created the folder on the way, and the file that was already there
  // must still hold its old content, not merely still exist.
  EXPECT_FALSE(fs::exists(m_folder / "no-such-folder"));
  std::ifstream in(kept);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");

  const Result forced = run(device(calmoth(), {"download", "--force", "-o", kept}));
  EXPECT_EQ(forced.code, 0) << forced.err;
  EXPECT_EQ(fs::file_size(kept), 16u);
}

// The same batch is run three times over one existing file: without a choice it stops, with
// --skip-existing it leaves that file alone, with --force it replaces it.
TEST_F(HostCli, DownloadAllKeepsExistingFilesOnlyWhenTold) {
  const std::vector<std::string> all = {"--json",
                                        "download",
                                        "--all",
                                        "--from",
                                        "2024-05-01T10:00:00",
                                        "--to",
                                        "2024-05-01T12:00:00",
                                        "-o",
                                        m_folder.string()};
  // The name taken is that of the second of three recordings. If names were checked one by one as
  // the downloads go, the first recording would already have been fetched; the count of 0 below
  // rules that out.
  const fs::path existing = m_folder / "ch00-20240501-101000-motion.raw";
  std::ofstream(existing) << "mine";
  auto downloads = [&] {
    std::size_t n = 0;
    // The comparison gives 0 or 1, so the sum is the number of download calls. log() without an
    // argument keeps only the function names, which makes the plain comparison enough.
    for (const auto& call : calmoth().log()) n += call == "Qorv_DownLoadByRecordFile";
    return n;
  };
  Result r = run(device(calmoth(), all));
  EXPECT_EQ(r.code, 6);
  EXPECT_EQ(r.err, "qorv-host: " + existing.string() +
                       " exists; kept (--force to overwrite, --skip-existing to keep it)\n");
  EXPECT_EQ(downloads(), 0u) << "nothing is downloaded when a name is taken";

  calmoth().reset();
  std::vector<std::string> skip = all;
  skip.push_back("--skip-existing");
  r = run(device(calmoth(), skip));
  ASSERT_EQ(r.code, 0) << r.err;
  // Three recordings less the one kept leave two downloads. The kept file is listed under skipped
  // and still has its four bytes; a forced run would leave 16.
  EXPECT_EQ(downloads(), 2u);
  EXPECT_EQ(r.json()["skipped"], Json::array({existing.string()}));
  EXPECT_EQ(fs::file_size(existing), 4u);

  calmoth().reset();
  std::vector<std::string> force = all;
  force.push_back("--force");
  r = run(device(calmoth(), force));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(downloads(), 3u);
  EXPECT_EQ(fs::file_size(existing), 16u);
}

// Ctrl+C during a download stops it, logs out, and names the file it leaves behind.
TEST_F(HostCli, AnInterruptedDownloadNamesItsPartialFile) {
  calmoth().set("download_silent", 1);
  const fs::path target = m_folder / "part.raw";
  // The flag is set before the run, so the interrupt is seen in the download's first wait. The
  // download itself is still started, which is why there is a file of 16 B to name in the message.
  setInterrupted(true);
  const Result r = run(device(calmoth(), {"download", "-o", target.string()}));
  EXPECT_EQ(r.code, 130);
  EXPECT_EQ(r.err, "qorv-host: interrupted; partial file left: " + target.string() + " (16 B)\n");
  const auto log = calmoth().log();
  EXPECT_EQ(log[log.size() - 3], "Qorv_StopDownLoad");
  expectCleanEnd(log);
}

// The controls have to reach the plug-in in a fixed order: speed, pause, resume, seek, and the
// stop last. --index makes it a playback by file; without it the second run plays by time.
TEST_F(HostCli, PlaybackSendsSpeedPauseAndSeekInOrder) {
  const Result r = run(device(calmoth(), {"--json", "playback", "--index", "2", "--seconds", "0.6",
                                          "--speed", "2", "--pause", "150", "--seek", "60"}));
  ASSERT_EQ(r.code, 0) << r.err;
  const Json doc = r.json();
  EXPECT_EQ(doc["mode"], "file");
  EXPECT_GT(doc["stream"]["frames"].get<int>(), 0);
  std::vector<std::string> controls;
  // Two patterns are needed because the seek function is spelt with a capital B,
  // Qorv_SeekPlayBack, and would slip past a search for "Playback" alone.
  for (const auto& call : calmoth().log(3))
    if (call.find("Playback") != std::string::npos || call.find("Seek") != std::string::npos)
      controls.push_back(call);
  // The seek names both offsets: 60 s of a 600 s file of 8 KiB is 819 bytes.
  EXPECT_EQ(controls, (std::vector<std::string>{"Qorv_PlaybackByRecordFile ch00_2.rec",
                                                "Qorv_PlaybackControl 1", "Qorv_PlaybackControl 2",
                                                "Qorv_PausePlayback 1", "Qorv_PausePlayback 0",
                                                "Qorv_SeekPlayBack 60 819", "Qorv_StopPlayback"}));
  expectCleanEnd(calmoth().log());

  const Result byTime =
      run(device(brivane(), {"--json", "playback", "--seconds", "0.2", "--speed", "-1"}));
  ASSERT_EQ(byTime.code, 0) << byTime.err;
  EXPECT_EQ(byTime.json()["mode"], "time");
  const auto log = brivane().log(2);
  // Only the presence of the call is checked here: a negative speed must arrive with its sign,
  // wherever it stands in the log.
  EXPECT_NE(std::find(log.begin(), log.end(), "Qorv_PlaybackControl -1"), log.end());
}

// A movement is two calls with the same code, first with stop flag 0, then with 1 after the hold
// time. If the second were missing, the camera would go on turning after the command had ended.
TEST_F(HostCli, PtzMovesStartAndStopAndBrivaneGetsALiveView) {
  Result r = run(device(brivane(), {"ptz", "pan-left", "--speed", "6", "--hold", "50"}));
  ASSERT_EQ(r.code, 0) << r.err;
  // Brivane gets a live view around the movement: it is opened before the first control call and
  // closed after the last. The speed 6 is the last word of both calls, the place that takes the
  // preset number in the next run.
  EXPECT_EQ(brivane().log(6),
            (std::vector<std::string>{"Qorv_InitSDK 4", "Qorv_LoginDevice 127.0.0.1:38000",
                                      "Qorv_StartRealPlay 0 2", "Qorv_SendPtzCtrl 2 stop 0 slot1 6",
                                      "Qorv_SendPtzCtrl 2 stop 1 slot1 6", "Qorv_StopRealPlay",
                                      "Qorv_Logout", "Qorv_UnInitSDK"}));
  r = run(device(calmoth(), {"ptz", "goto-preset", "--preset", "9"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(calmoth().log(6)[2], "Qorv_SendPtzCtrl 11 stop 0 slot1 9");  // no live view

  // A control call that returns false is a failure with exit 1, not the exit 7 of an unsupported
  // operation: the refusal is learnt from the call itself, after the login.
  r = run(device(calmoth(), {"ptz", "aux-on"}));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "qorv-host: Qorv_SendPtzCtrl failed: returned false for code 53 (aux-on), "
                   "stop flag 0; Calmoth does not carry it out\n");

  r = run(device(brivane(), {"ptz", "cruises"}));
  // The 32 cruises add up as 1 with points, 30 empty and 1 not answered. One missing answer makes
  // the exit code 1, but the table is still printed with what the others said.
  EXPECT_EQ(r.code, 1);  // the device did not answer for cruise 32
  EXPECT_NE(r.out.find("     1       2  3 (4/5), 4 (4/6)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 with points, 30 empty, 1 not answered"), std::string::npos) << r.out;

  r = run({"--json", "ptz", "list"});
  ASSERT_EQ(r.code, 0);
  // The expected number is taken from the table of actions itself, so a new action needs no change
  // here. The list comes without a plug-in or a device being named.
  EXPECT_EQ(r.json()["actions"].size(), std::size(kPtzActions));
}

// The remaining device commands in short runs, mostly on Calmoth. The time-sync goes to Brivane
// because Calmoth does not support it.
TEST_F(HostCli, ConfigIoClockAndTalk) {
  Result r = run(device(calmoth(), {"--json", "config", "get", "settings"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.json()["command"], "config get");
  EXPECT_EQ(r.json()["record"]["text_a"], "camera-1");
  EXPECT_EQ(r.json()["record"]["value_p"], 554);

  // The record is asked for by number instead of by name. The umlaut must come out in the same
  // bytes as in this source, whatever way the plug-in hands the text over.
  r = run(device(calmoth(), {"config", "get", "1"}));
  EXPECT_NE(r.out.find("[0] Eingang Süd"), std::string::npos) << r.out;

  calmoth().reset();
  r = run(device(calmoth(), {"config", "set", "41", "--value-p", "8000", "--option", "1"}));
  ASSERT_EQ(r.code, 0) << r.err;
  const auto log = calmoth().log(6);
  EXPECT_EQ(log[2], "Qorv_GetDevConfig 41");  // read first: the rest keeps its values
  // camera-1 was not given on the command line: it comes from the record read just before. Only
  // the value changes, from 554 to 8000. Writing without the read would wipe every field the user
  // did not mention.
  EXPECT_EQ(log[3], "Qorv_SetDevConfig 41 option 1 camera-1 8000");

  r = run(device(calmoth(), {"--json", "io", "--selector", "relay", "--bytes", "01"}));
  ASSERT_EQ(r.code, 0) << r.err;
  // One byte was given and four are sent, the rest filled with zeros. The buffer is reported
  // separately because the plug-in can change it during the call, as it does here.
  EXPECT_EQ(r.json()["sent"], "01 00 00 00");
  EXPECT_EQ(r.json()["buffer"], "5a 00 00 00");

  EXPECT_EQ(run(device(brivane(), {"time-sync"})).code, 0);

  r = run(device(calmoth(), {"--json", "talk", "--seconds", "0.3"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_GE(r.json()["sent_blocks"].get<int>(), 7);
  EXPECT_GT(r.json()["received_bytes"].get<int>(), 0);
}

// What a plug-in does not carry out is said as such, with exit 7, before any login.
TEST_F(HostCli, UnsupportedOperationsHaveTheirOwnExitCode) {
  struct Case {
    Fake* fake;
    std::vector<std::string> args;
    std::string line;
  };
  // Each reason says what the plug-in would do with the call, so the user learns that the plug-in,
  // not the device or an option, stands in the way.
  const Case cases[] = {
      {&brivane(),
       {"config", "get", "settings"},
       "config: not supported by this plug-in (Brivane answers false to every configuration "
       "command)"},
      {&brivane(),
       {"config", "set", "texts", "--text", "0=x"},
       "config: not supported by this plug-in (Brivane answers false to every configuration "
       "command)"},
      {&brivane(),
       {"io", "--selector", "relay"},
       "io: not supported by this plug-in (Brivane answers false to Qorv_IoControl)"},
      {&brivane(),
       {"login", "--p2p", "-a", "DEVICE-ID"},
       "p2p: not supported by this plug-in (Brivane ignores the P2P flag and would take the "
       "device ID for an address)"},
      {&calmoth(),
       {"time-sync"},
       "time-sync: not supported by this plug-in (Calmoth answers false to Qorv_SynDeviceTime)"},
  };
  for (const Case& c : cases) {
    c.fake->reset();
    const Result r = run(device(*c.fake, c.args));
    EXPECT_EQ(r.code, 7) << c.line << "\n" << r.err;
    EXPECT_EQ(r.err, "qorv-host: " + c.line + "\n");
    // The plug-in is initialised and released, but no login is made: the refusal rests on the
    // plug-in's family alone, so no device has to be reachable to get it.
    EXPECT_EQ(c.fake->log(), (std::vector<std::string>{"Qorv_InitSDK", "Qorv_UnInitSDK"}))
        << c.line;
  }
  std::vector<std::string> args = cases[0].args;
  args.insert(args.begin(), "--json");
  const Json doc = run(device(brivane(), args)).json();
  EXPECT_EQ(doc["exit_code"], 7);
  EXPECT_EQ(doc["error"]["reason"], "not supported by this plug-in");
  EXPECT_EQ(doc["error"]["operation"], "config");
}

// Record types by name, each family with its own codes, both ways.
TEST_F(HostCli, RecordTypesByName) {
  struct Case {
    Fake* fake;
    const char* type;
    int code;
  };
  // The same name has a different code in each family: motion is 2 for Brivane and 1 for Calmoth.
  // A plain number such as 7 is passed on as it is, which leaves a way to types that have no name.
  for (const Case& c :
       {Case{&brivane(), "all", 0}, Case{&brivane(), "motion", 2}, Case{&brivane(), "timed", 3},
        Case{&calmoth(), "motion", 1}, Case{&calmoth(), "native", 4}, Case{&calmoth(), "7", 7}}) {
    c.fake->reset();
    const Result r = run(device(*c.fake, {"search", "--type", c.type}));
    ASSERT_EQ(r.code, 0) << c.type << ": " << r.err;
    const auto log = c.fake->log(5);
    // Entry 2 is the query, after the initialisation and the login. Cut to five words, it ends
    // with the type, so the text after the last space is the code that was sent.
    EXPECT_EQ(log[2].substr(log[2].rfind(' ') + 1), std::to_string(c.code)) << c.type;
  }
  // timed is a Brivane name only. Calmoth refuses it with exit 2 and lists its own names, instead
  // of sending the other family's code for it.
  Result r = run(device(calmoth(), {"search", "--type", "timed"}));
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "qorv-host: --type 'timed': expected all, motion, alarm, manual, native or a number\n");
  // Found files: Brivane's 0, 1, 2 and Calmoth's 0, 1, 2 are different types.
  for (const auto& [fake, names] :
       {std::pair{&brivane(), std::vector<std::string>{"timed", "motion-alarm", "motion"}},
        std::pair{&calmoth(), std::vector<std::string>{"native", "motion", "alarm"}}}) {
    r = run(device(*fake, {"--json", "search"}));
    ASSERT_EQ(r.code, 0) << r.err;
    // Three files of types 0, 1 and 2 come back from either plug-in, and the names must follow the
    // family: type 1 is motion-alarm for Brivane but motion for Calmoth.
    for (std::size_t i = 0; i < names.size(); ++i)
      EXPECT_EQ(r.json()["entries"][i]["type_name"], names[i]) << fake->path << " " << i;
    r = run(device(*fake, {"search"}));
    EXPECT_NE(r.out.find("  " + names[1] + "  "), std::string::npos) << r.out;
  }
}

// Brivane's 60 entries a query are paged past; a list cut by --max says so.
TEST_F(HostCli, SearchListsEveryRecordingOrSaysItIsCut) {
  // The range covers one whole day, which holds 24 times 6, that is 144 recordings of ten minutes,
  // so the largest number set below still fits in it.
  const std::vector<std::string> day = {
      "--json", "search", "--from", "2024-05-01T00:00:00", "--to", "2024-05-02T00:00:00"};
  struct Case {
    Fake* fake;
    int recordings;
    std::vector<std::string> extra;
    std::size_t listed;
    bool truncated;
  };
  const Case cases[] = {
      {&brivane(), 144, {}, 144, false},  // a day of 10-minute files: three queries
      {&brivane(), 120, {}, 120, false},  // full pages to the end
      {&brivane(), 144, {"--max", "100"}, 100, true},
      {&calmoth(), 144, {}, 144, false},  // one query holds --max 200
      {&calmoth(), 144, {"--max", "50"}, 50, true},
  };
  for (const Case& c : cases) {
    c.fake->reset();
    c.fake->set("recordings", c.recordings);
    std::vector<std::string> args = day;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Result r = run(device(*c.fake, args));
    const std::string what = c.fake->path + " " + std::to_string(c.recordings) +
                             (c.extra.empty() ? "" : " --max " + c.extra[1]);
    ASSERT_EQ(r.code, 0) << what << "\n" << r.err;
    const Json doc = r.json();
    ASSERT_EQ(doc["entries"].size(), c.listed) << what;
    // A set drops repeated names. Each page begins with the last entry of the one before, so an
    // entry listed twice would leave the set smaller than the list.
    std::set<std::string> names;
    for (const Json& e : doc["entries"]) names.insert(e["name"].get<std::string>());
    EXPECT_EQ(names.size(), c.listed) << what << ": the boundary entry came twice";
    // The name of the last entry shows that the list really reaches its end: 144 entries counted
    // from 0 finish with ch00_143.rec, and a list cut to 100 with ch00_99.rec.
    EXPECT_EQ(doc["entries"].back()["name"], "ch00_" + std::to_string(c.listed - 1) + ".rec")
        << what;
    EXPECT_EQ(doc["truncated"], c.truncated) << what;
    // The warning has to appear exactly when the list is cut. A warning on a complete list is as
    // wrong as silence on a cut one.
    EXPECT_EQ(r.err.find("qorv-host: warning: search: ") != std::string::npos, c.truncated)
        << what << ": " << r.err;
  }
  // The pages start at the last entry of the page before.
  brivane().reset();
  brivane().set("recordings", 144);
  run(device(brivane(), day));
  std::vector<std::string> queries;
  for (const auto& call : brivane().log(3))
    if (call.rfind("Qorv_QueryRecrodFile", 0) == 0) queries.push_back(call);
  // A page asked for while the last search thread winds down is refused and asked again.
  queries.erase(std::unique(queries.begin(), queries.end()), queries.end());
  const long long from = 1714514400;  // 2024-05-01T00:00:00+02:00
  // The first page holds entries 0 to 59, so the second starts at entry 59, 59 times 600 s into
  // the day. It reaches entry 118, where the third starts, and that one runs out at 143, so no
  // fourth query is made.
  EXPECT_EQ(queries, (std::vector<std::string>{
                         "Qorv_QueryRecrodFile 0 " + std::to_string(from),
                         "Qorv_QueryRecrodFile 0 " + std::to_string(from + 59 * 600),
                         "Qorv_QueryRecrodFile 0 " + std::to_string(from + 118 * 600)}));
}

// The progress names the file (and n of m for --all) and ends at 100%: Brivane's last
// percentage is 37 before its completion signal.
TEST_F(HostCli, DownloadProgressNamesTheFileAndEndsAtOneHundredPercent) {
  std::vector<std::string> args = device(brivane(), {"download", "--all", "-o", m_folder.string()});
  args.pop_back();  // not -q
  const Result r = run(args);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string first = "1 of 3 ch00-";
  EXPECT_NE(r.err.find(first), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("3 of 3 ch00-"), std::string::npos) << r.err;
  // The lines are counted, not just searched for: with three files, three of each means that every
  // file reaches 100% once and is reported done once, with no repeats.
  std::size_t hundreds = 0, dones = 0;
  std::istringstream in(r.err);
  for (std::string line; std::getline(in, line);) {
    hundreds += line.find(".raw: 100%") != std::string::npos;
    dones += line.find(".raw: done 16 B in ") != std::string::npos;
  }
  EXPECT_EQ(hundreds, 3u) << r.err;
  EXPECT_EQ(dones, 3u) << r.err;
}

TEST_F(HostCli, DownloadAllPagesPastBrivanesSixty) {
  // One more than a page holds. The second query brings entry 59 again and the single new entry
  // 60, the smallest case in which stopping after a page loses a recording or taking the repeated
  // entry doubles one.
  brivane().set("recordings", 61);
  const Result r =
      run(device(brivane(), {"--json", "download", "--all", "--from", "2024-05-01T00:00:00", "--to",
                             "2024-05-02T00:00:00", "--output", m_folder.string()}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.json()["downloads"].size(), 61u);
  // The folder is counted as well, because two recordings that were given the same name would
  // still make 61 downloads but leave fewer files.
  EXPECT_EQ(std::distance(fs::directory_iterator(m_folder), fs::directory_iterator()), 61);
}

// A download the plug-in calls complete is checked on disk; a live view must bring frames.
TEST_F(HostCli, CompletionWithoutTheResultIsNoSuccess) {
  struct Case {
    Fake* fake;
    const char* setting;
    std::vector<std::string> args;
    std::string line;
  };
  const std::string target = (m_folder / "x.bin").string();
  const Case cases[] = {
      {&calmoth(),
       "download_nofile",
       {"download", "-o", target},
       "Qorv_DownLoadByRecordFile: the plug-in reported the download complete, but " + target +
           " does not exist"},
      {&brivane(),
       "download_empty",
       {"download", "-o", target},
       "Qorv_DownLoadByRecordFile: the plug-in reported the download complete, but " + target +
           " is empty"},
      {&brivane(),
       "live_unframed",
       {"live", "--seconds", "0.3"},
       "Qorv_StartRealPlay: no media frame within 0.3 s (40 B in 1 blocks, none of it a frame)"},
  };
  for (const Case& c : cases) {
    c.fake->reset();
    c.fake->set(c.setting, 1);
    std::error_code ec;
    // The target is removed between the rows, since a file left there would be refused with exit 6
    // before the plug-in is asked. The error code form is used because the file is often not
    // there, which is no failure.
    fs::remove(target, ec);
    const Result r = run(device(*c.fake, c.args));
    // Exit 5 stands for a result that did not come, even though the plug-in reported no error. In
    // the live case 40 bytes did arrive, the stream head, but a view without a frame is not a
    // working view.
    EXPECT_EQ(r.code, 5) << c.setting << ": " << r.err;
    EXPECT_EQ(r.err, "qorv-host: " + c.line + "\n") << c.setting;
    expectCleanEnd(c.fake->log());
  }
}

// Discovery needs no login, so the log holds just the search between the initialisation and the
// release. Finding no device is exit 5, the code for nothing arriving in time.
TEST_F(HostCli, DiscoverListsDevicesOrExitsWithFive) {
  Result r = run({"--json", "-q", "discover", "-p", brivane().path, "--wait", "50"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.json()["devices"].size(), 2u);
  EXPECT_EQ(r.json()["devices"][1]["class_name"], "IPC");
  EXPECT_EQ(r.json()["devices"][0]["address"], "127.0.0.1");
  EXPECT_EQ(brivane().log(2),
            (std::vector<std::string>{"Qorv_InitSDK 4", "Qorv_SearchDevice 50", "Qorv_UnInitSDK"}));
  brivane().set("devices", 0);
  r = run({"-q", "discover", "-p", brivane().path, "--wait", "10"});
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(
      r.err,
      "qorv-host: Qorv_SearchDevice: no device answered within 10 ms (the call returned false)\n");
}

// The listening time goes to the plug-in in slices: a device answering each is listed
// once, and Ctrl+C ends the discovery after the slice under way.
TEST_F(HostCli, DiscoverListsEachDeviceOnceAndStopsOnInterrupt) {
  // 1200 ms are split into 500, 500 and 200. The two devices answer in each of the three slices,
  // so six answers have to be merged into two entries.
  Result r = run({"--json", "-q", "discover", "-p", brivane().path, "--wait", "1200"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.json()["devices"].size(), 2u);
  EXPECT_EQ(
      brivane().log(2),
      (std::vector<std::string>{"Qorv_InitSDK 4", "Qorv_SearchDevice 500", "Qorv_SearchDevice 500",
                                "Qorv_SearchDevice 200", "Qorv_UnInitSDK"}));
  brivane().reset();
  setInterrupted(true);
  // Ten minutes are asked for, but the interrupt is seen between slices, so a single call of 500
  // ms is made. This is why the time is cut up: a call under way cannot be broken off, and with
  // one long call Ctrl+C would have to wait for all of it.
  r = run({"-q", "discover", "-p", brivane().path, "--wait", "600000"});
  EXPECT_EQ(r.code, 130);
  EXPECT_EQ(r.err.rfind("qorv-host: interrupted after ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("ms; 2 devices so far"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("device 1"), std::string::npos) << "what answered is shown:\n" << r.out;
  EXPECT_EQ(brivane().log(2), (std::vector<std::string>{"Qorv_InitSDK 4", "Qorv_SearchDevice 500",
                                                        "Qorv_UnInitSDK"}));
}

// A device file names devices: --device replaces the plug-in and the connection options,
// and the password comes from a variable or a file beside it, never from the command line.
class DeviceFile : public HostCli {
 protected:
  void SetUp() override {
    // The base class goes first, because the lines below write into the folder and name the fakes
    // it keeps.
    HostCli::SetUp();
    m_file = (m_folder / "devices.yaml").string();
    std::ofstream(m_file) << "devices:\n"
                             "  lobby:\n"
                             "    plugin: "
                          << brivane().path
                          << "\n"
                             "    address: 127.0.0.1\n"
                             "    port: 38000\n"
                             "    password-env: QORV_PW_TEST_LOBBY\n"
                             "  yard:\n"
                             "    plugin: "
                          << calmoth().path
                          << "\n"
                             "    address: localhost\n"
                             "    port: 38100\n"
                             "    user: admin\n"
                             "    password-file: yard.pw\n"
                             "    adapter-id: 9\n";
    // The password file ends with a line break, as an editor would leave it, and its path in the
    // device file is relative. The login of yard therefore depends on the break being dropped and
    // on the path being taken from the device file's folder.
    std::ofstream(m_folder / "yard.pw") << "secret\n";
    setenv("QORV_PW_TEST_LOBBY", "secret", 1);
  }
  void TearDown() override {
    // Both variables belong to the whole process and would reach the tests that run after this
    // one. Removing one that was never set does no harm, so tests need not clean up after
    // themselves.
    unsetenv("QORV_PW_TEST_LOBBY");
    unsetenv("QORV_HOST_DEVICES");
    HostCli::TearDown();
  }
  // Tests overwrite this file with their own text; opening it with std::ofstream empties it first,
  // so nothing of the default content remains.
  std::string m_file;
};

// The two devices cover the two sources of a password, and the two ways of naming the device file:
// the --devices option and the QORV_HOST_DEVICES variable.
TEST_F(DeviceFile, ADeviceByNameLogsInWithItsPasswordFromTheVariableOrTheFile) {
  Result r = run({"--json", "--devices", m_file, "login", "--device", "lobby", "-q"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.json()["device_name"], "lobby");
  EXPECT_EQ(brivane().log(2)[1], "Qorv_LoginDevice 127.0.0.1:38000");
  EXPECT_EQ(r.out.find("secret"), std::string::npos) << "the password is never printed";

  // The file found through the variable; the password file read beside the device file.
  setenv("QORV_HOST_DEVICES", m_file.c_str(), 1);
  r = run({"login", "-d", "yard", "-q"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The address is handed to the plug-in as written, localhost and not a number, and the adapter
  // ID 9 from the file takes the place of Calmoth's default of 3.
  EXPECT_EQ(calmoth().log(2),
            (std::vector<std::string>{"Qorv_InitSDK 9", "Qorv_LoginDevice localhost:38100",
                                      "Qorv_Logout", "Qorv_UnInitSDK"}));

  unsetenv("QORV_PW_TEST_LOBBY");
  // The log still holds the calls of the first login, so it is cleared here. The empty log at the
  // end then proves that an unset variable is found before the plug-in is loaded.
  brivane().reset();
  r = run({"login", "--device", "lobby"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "qorv-host: device lobby: QORV_PW_TEST_LOBBY is not set\n");
  EXPECT_TRUE(brivane().log().empty());
}

// Each mistake is reported as file, line and column, counted from 1, so an editor can jump to it.
// The text is compared whole, which fixes the position as well as the wording.
TEST_F(DeviceFile, MistakesInTheFileNameTheirLineAndColumn) {
  struct Case {
    std::string text;
    std::string line;  // after "<file>:"
  };
  // The position is that of the part at fault. In the third row "port: " starts after four spaces,
  // so its value stands in column 11. Where something is missing there is nothing to point at, and
  // the device's own name is given instead, as 2:3 for the missing port.
  const Case cases[] = {
      {"devices:\n  lobby:\n    plugin: brivane\n    port: 1\n    pasword-env: X\n",
       "5:5: device lobby: unknown key 'pasword-env'"},
      {"device:\n  lobby: {}\n", "1:1: unknown key 'device'"},
      {"devices:\n  lobby:\n    plugin: brivane\n    address: a\n    port: http\n",
       "5:11: port: expected a port number, not 'http'"},
      {"devices:\n  lobby:\n    plugin: brivane\n    address: a\n",
       "2:3: device lobby: no port (and not p2p)"},
      {"devices:\n  lobby: [\n", "3:1: end of sequence flow not found"},
      // The channel layout: each value in its range, the analog count given, Brivane only.
      {"devices:\n  lobby:\n    plugin: brivane\n    address: a\n    port: 1\n"
       "    analog-channels: 256\n",
       "6:22: analog-channels: expected 0 to 255"},
      {"devices:\n  lobby:\n    plugin: brivane\n    address: a\n    port: 1\n"
       "    analog-channels: 4\n    first-ip-channel: -1\n",
       "7:23: first-ip-channel: expected 0 to 65535"},
      {"devices:\n  lobby:\n    plugin: brivane\n    address: a\n    port: 1\n"
       "    first-analog-channel: one\n    analog-channels: 4\n",
       "6:27: first-analog-channel: expected a number, not 'one'"},
      {"devices:\n  lobby:\n    plugin: brivane\n    address: a\n    port: 1\n"
       "    first-ip-channel: 17\n",
       "6:5: device lobby: first-ip-channel needs analog-channels"},
      {"devices:\n  lobby:\n    analog-channels: 4\n    plugin: calmoth\n    address: a\n"
       "    port: 1\n",
       "3:5: device lobby: analog-channels: a channel layout is for a Brivane plug-in, not "
       "'calmoth'"},
  };
  for (const Case& c : cases) {
    std::ofstream(m_file) << c.text;
    const Result r = run({"--devices", m_file, "login", "--device", "lobby"});
    EXPECT_EQ(r.code, 2) << c.line;
    EXPECT_EQ(r.err, "qorv-host: " + m_file + ":" + c.line + "\n");
  }
  // This file is correct, so only the name asked for is wrong. The message lists the names the
  // file does have, which here is just lobby.
  std::ofstream(m_file) << "devices:\n  lobby:\n    plugin: brivane\n    port: 1\n    address: a\n";
  Result r = run({"--devices", m_file, "login", "--device", "hall"});
  EXPECT_EQ(r.err, "qorv-host: no device 'hall' in " + m_file + " (it names lobby)\n");
  r = run({"--devices", (m_folder / "none.yaml").string(), "login", "--device", "hall"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(
      r.err.rfind("qorv-host: cannot read the device file " + (m_folder / "none.yaml").string() +
                      ": No such file or directory (name the device file with --devices",
                  0),
      0u)
      << r.err;
}

// The live view to stdout asks the key frame its stream waits for on the device's own
// number for the channel (the fake counts 4: 2 analog from 1, 2 IP from 17), and says when
// the plug-in refuses it; a channel past the device's is refused before the view opens.
TEST_F(DeviceFile, LiveToStdoutAsksKeyFramesOnTheDevicesChannelAndSaysARefusal) {
#ifndef QORV_HOST_GATEWAY
  GTEST_SKIP() << "built without the gateway";
#endif
  // The file lists 2 analog channels and IP channels from 17, with no count for the latter. The
  // total of 4 comes from the login, so host channels 2 and 3 become 17 and 18.
  std::ofstream(m_file) << "devices:\n  lobby:\n    plugin: " << brivane().path
                        << "\n    address: 127.0.0.1\n    port: 38000\n"
                           "    password-env: QORV_PW_TEST_LOBBY\n"
                           "    analog-channels: 2\n    first-ip-channel: 17\n";
  // The view has to begin without a key frame, or there would be no reason to ask for one; the
  // second setting makes the plug-in refuse the request.
  brivane().set("live_mid_gop", 1);
  brivane().set("keyframe_refuse", 1);
  const auto keyFrameCalls = [] {
    std::vector<std::string> calls;
    for (const std::string& call : brivane().log(3))
      if (call.rfind("Qorv_MakeKeyFrame", 0) == 0) calls.push_back(call);
    return calls;
  };
  Result r = run({"--devices", m_file, "-q", "live", "--device", "lobby", "-c", "3", "-o", "-",
                  "--format", "h264", "-s", "2"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Channel 3 is the second IP channel: 3 less the 2 analog ones is 1, and 17 plus 1 is 18. Both
  // numbers are shown, as the user knows the first and the device the second. A refused key frame
  // is a warning only, so the exit code stays 0.
  EXPECT_EQ(r.err, "qorv-host: warning: Qorv_MakeKeyFrame refused channel 3 (sent as channel 18); "
                   "the view starts at the device's next key frame\n");
  EXPECT_EQ(keyFrameCalls(), (std::vector<std::string>{"Qorv_MakeKeyFrame 18 0"}))
      << "asked once until the next key frame";

  brivane().reset();
  brivane().set("live_mid_gop", 1);
  r = run({"--devices", m_file, "-q", "live", "--device", "lobby", "-c", "4", "-o", "-", "--format",
           "h264", "-s", "1"});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_EQ(r.err, "qorv-host: no channel 4: the device has 4 channels (0 to 3)\n");
  EXPECT_TRUE(keyFrameCalls().empty());
  const auto log = brivane().log();
  // The channel count is known from the login, so the refusal comes after it but before the view.
  // There is then no stream to stop and nothing has been written to stdout.
  EXPECT_EQ(std::count(log.begin(), log.end(), "Qorv_StartRealPlay"), 0) << "no view is opened";
}

TEST_F(DeviceFile, DevicesSaysWhichAnswerAndChannelsWhatEachDelivers) {
  // One port that listens, one that does not, and a P2P device that is not checked.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at zero, which lets the system choose a free one; getsockname reads it back
  // afterwards. A fixed number could be in use on the machine that runs the test.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening is enough: the system completes incoming connections into the backlog by itself, so
  // no thread has to accept them for the port to count as answering.
  ASSERT_EQ(::listen(listener, 4), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int up = ntohs(address.sin_port);
  // A port is reserved the same way and given back at once, which yields a number that nothing
  // listens on. A connection to it on the loopback address is refused straight away instead of
  // running into a timeout.
  const int down = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return static_cast<int>(ntohs(a.sin_port));
  }();
  std::ofstream(m_file) << "devices:\n"
                           "  up: {plugin: brivane, address: 127.0.0.1, port: "
                        << up
                        << "}\n"
                           "  down: {plugin: brivane, address: 127.0.0.1, port: "
                        << down
                        << "}\n"
                           "  far: {plugin: calmoth, address: CLM-1, p2p: true, password-env: X}\n";
  const Result r = run({"--json", "--devices", m_file, "devices"});
  ::close(listener);
  EXPECT_EQ(r.code, 5) << r.err;
  const Json doc = r.json();
  ASSERT_EQ(doc["devices"].size(), 3u);
  EXPECT_EQ(doc["devices"][0]["reachable"], true);
  EXPECT_EQ(doc["devices"][1]["reachable"], false);
  EXPECT_EQ(doc["devices"][1]["reason"], "Connection refused");
  // A P2P device has no port to try, so its state is null, unknown, rather than false. It is also
  // left out of the total, which is why the message speaks of 2 devices although the file names 3.
  EXPECT_TRUE(doc["devices"][2]["reachable"].is_null());
  EXPECT_EQ(doc["devices"][2]["password_from"], "env X");
  EXPECT_EQ(doc["error"]["message"], "1 of 2 devices do not answer on their port");

  setenv("QORV_PW_TEST_LOBBY", "secret", 1);
  std::ofstream(m_file)
      << "devices:\n  lobby:\n    plugin: " << brivane().path
      << "\n    address: 127.0.0.1\n    port: 38000\n    password-env: QORV_PW_TEST_LOBBY\n";
  const Result channels =
      run({"--devices", m_file, "channels", "--device", "lobby", "-s", "2", "-q"});
  ASSERT_EQ(channels.code, 0) << channels.err;
  // Channel 3 is the last of the four, counted from 0, so its row shows that the command went
  // through all of them and did not stop at the first.
  EXPECT_NE(channels.out.find("3  yes   640x360 at 25 fps"), std::string::npos) << channels.out;
  EXPECT_NE(channels.out.find("4 of 4 channels deliver main live video"), std::string::npos);
}

// The tour is called directly instead of through the command line, so that its list of steps can
// be examined. It is run once with each family, as the two support different steps.
TEST_F(HostCli, TheTourRunsEveryStepItCanAndSaysWhy) {
  for (Fake* fake : {&brivane(), &calmoth()}) {
    std::ostringstream out, err;
    Output output(out, err, false, true, false);
    TourTarget target;
    target.plugin = fake->path;
    target.connection.port = 38000;
    target.connection.password = "secret";
    target.outputFolder = (m_folder / "demo-out").string();
    // Short times keep the test quick: the tour has many steps, and the fakes answer without
    // delay.
    target.stepSeconds = 0.2;
    target.discoveryMilliseconds = 20;
    target.probeAvi = false;  // the fake's AVI is a header only
    const std::vector<TourStep> steps = runTour(target, output);
    std::map<std::string, std::string> results;
    for (const TourStep& s : steps) {
      results[s.step] = s.result;
      // ok() has to hold for rows marked n/a or skipped as well. Such a step did not fail, it had
      // nothing to do, and the results checked below contain both.
      EXPECT_TRUE(s.ok()) << s.step << ": " << s.detail;
    }
    // The size is asserted first because the loop after it uses the same index for both lists. A
    // step that cannot run must still have its row, in its usual place.
    ASSERT_EQ(steps.size(), std::size(kTourSteps));
    for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].step, kTourSteps[i]);
    const bool isBrivane = fake == &brivane();
    EXPECT_EQ(results["download avi"], isBrivane ? "ok (raw)" : "ok (avi)");
    EXPECT_EQ(results["clock"], isBrivane ? "ok" : "n/a");
    EXPECT_EQ(results["config"], isBrivane ? "n/a" : "ok");
    EXPECT_EQ(results["login p2p"], isBrivane ? "n/a" : "skipped");
    EXPECT_EQ(results["alarm"], "ok");  // the fake sends one after the login
    EXPECT_EQ(fake->log().back(), "Qorv_UnInitSDK");
    // The cruise's points were read back, then removed again.
    const auto calls = fake->log(6);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Qorv_SendPtzCtrl 37 stop 0 slot1 8"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Qorv_SendPtzCtrl 38 stop 0 slot1 8"), 1);
  }
  // Without a device only the load runs; the rest says why.
  std::ostringstream out, err;
  Output output(out, err, false, true, false);
  TourTarget target;
  target.plugin = brivane().path;
  // This target has a plug-in but no connection. The row after the load is skipped with its
  // reason, while the last row is still ok, since it needs no device.
  auto steps = runTour(target, output);
  EXPECT_EQ(steps[1].result, "skipped");
  EXPECT_EQ(steps[1].detail, "no device given");
  EXPECT_EQ(steps.back().result, "ok");

  // A tour told to skip says why on every row and loads nothing.
  brivane().reset();
  target.skipReason = "no Brivane device in the site";
  steps = runTour(target, output);
  ASSERT_EQ(steps.size(), std::size(kTourSteps));
  for (const TourStep& s : steps) {
    EXPECT_EQ(s.result, "skipped");
    EXPECT_EQ(s.detail, "no Brivane device in the site");
  }
  // The log was cleared just before this run, so an empty one shows that the reason to skip is
  // looked at before the plug-in is loaded, not after.
  EXPECT_TRUE(brivane().log().empty());
}

}  // namespace
}  // namespace qorv::host::cli
