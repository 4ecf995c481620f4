// The device file through the command line: a password file is one short line of a regular
// file, a mistake in the file is exit 2 with its line and column (lists and maps where a value
// belongs, keys given twice and devices named twice with both lines), the P2P relay an entry
// names reaches the plug-in for that command only, and Ctrl+C ends the reading.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "device_file.h"
#include "host_cli_fixture.h"

namespace qorv::host::cli {
namespace {

using namespace test;

class DeviceFileCli : public HostCli {
 protected:
  void SetUp() override {
    HostCli::SetUp();
    m_file = (m_folder / "devices.yaml").string();
  }
  // A file with one Brivane device "lobby" (the fake), `extra` lines added to its entry.
  void writeLobby(const std::string& extra) const {
    std::ofstream(m_file) << "devices:\n  lobby:\n    plugin: " << brivane().path
                          << "\n    address: 127.0.0.1\n    port: 38000\n"
                          << extra;
  }
  Result login(const std::string& device = "lobby") const {
    return run({"--devices", m_file, "login", "--device", device, "-q"});
  }
  std::string m_file;
};

TEST_F(DeviceFileCli, APasswordFileIsOneShortLineOfARegularFile) {
  const fs::path fifo = m_folder / "fifo.pw";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = m_folder / "folder.pw";
  fs::create_directories(folder);
  const fs::path longLine = m_folder / "long.pw";
  std::ofstream(longLine) << std::string(4097, 'x') << "\n";
  struct Case {
    std::string file;
    std::string why;
  };
  const Case cases[] = {
      {folder.string(), "a folder, not a regular file"},
      {fifo.string(), "a FIFO, not a regular file"},  // read, it would wait for a writer
      {"/dev/zero", "a device, not a regular file"},  // read, it would never end
      {longLine.string(), "its first line is longer than 4096 bytes: no password"},
      {(m_folder / "none.pw").string(), "No such file or directory"},
  };
  for (const Case& c : cases) {
    brivane().reset();
    writeLobby("    password-file: " + c.file + "\n");
    const Result r = login();
    EXPECT_EQ(r.code, 2) << c.file << "\n" << r.err;
    EXPECT_EQ(r.err, "qorv-host: device lobby: password file " + c.file + ": " + c.why + "\n");
    EXPECT_TRUE(brivane().log().empty()) << c.file << ": the plug-in was loaded";
  }
  // A short first line is the password, however long the rest of the file; a line of
  // exactly the limit is still one.
  const fs::path big = m_folder / "big.pw";
  std::ofstream(big) << "secret\r\n" << std::string(1 << 20, 'y');
  writeLobby("    password-file: big.pw\n");
  EXPECT_EQ(login().code, 0);
  std::ofstream(longLine) << std::string(4096, 'x') << "\n";
  writeLobby("    password-file: long.pw\n");
  const Result limit = login();
  EXPECT_EQ(limit.code, 1) << limit.err;
  EXPECT_EQ(limit.err, "qorv-host: Qorv_LoginDevice failed: -11301 wrong password\n");
}

TEST_F(DeviceFileCli, MistakesNameTheirLineAndColumnAndBothLinesOfATwice) {
  struct Case {
    std::string text;
    std::string line;  // after "<file>:"
  };
  const std::string head = "devices:\n  lobby:\n    plugin: brivane\n    address: a\n";
  const Case cases[] = {
      // Lists and maps where a plain value or a name belongs.
      {head + "    port: [1, 2]\n", "5:11: port: expected a port number, not a list"},
      {head + "    port: 1\n    user: {name: x}\n", "6:11: user: expected a user name, not a map"},
      {head + "    port: 1\n    [user]: x\n",
       "6:5: device lobby: expected a setting's name, not a list"},
      {"devices:\n  [lobby]:\n    plugin: brivane\n", "2:3: expected a device's name, not a list"},
      {"devices:\n  ? {a: 1}\n  : {plugin: brivane}\n", "2:5: expected a device's name, not a map"},
      {"? [devices]\n: {}\n", "1:3: expected 'devices:', not a list"},
      // Twice: a key in one entry, a device's name, the devices themselves.
      {head + "    port: 1\n    port: 2\n",
       "6:5: device lobby: port is given twice (lines 5 and 6)"},
      {head + "    port: 1\n  hall: {plugin: brivane, address: b, port: 2}\n  lobby:\n    plugin: "
              "calmoth\n",
       "7:3: device lobby is named twice (lines 2 and 7)"},
      {head + "    port: 1\ndevices:\n  hall: {}\n", "6:1: devices: given twice (lines 1 and 6)"},
      // The relay belongs to P2P entries, and the proxy reaches it on loopback only.
      {head + "    port: 1\n    relay-port: 37100\n",
       "6:5: device lobby: relay-port is for a P2P login (p2p: true)"},
      {"devices:\n  far:\n    plugin: calmoth\n    address: CLM-1\n    p2p: true\n"
       "    relay-address: 10.0.0.2\n",
       "6:20: relay-address: the P2P proxy reaches its relay on 127.0.0.1 only, not '10.0.0.2'"},
      {"devices:\n  far: {plugin: calmoth, address: CLM-1, p2p: true, relay-port: 70000}\n",
       "2:65: relay-port: expected 1 to 65535"},
  };
  for (const Case& c : cases) {
    std::ofstream(m_file) << c.text;
    const Result r = run({"--json", "--devices", m_file, "login", "--device", "lobby"});
    EXPECT_EQ(r.code, 2) << c.line << "\n" << r.err;
    EXPECT_EQ(r.err, "qorv-host: " + m_file + ":" + c.line + "\n");
    const Json doc = Json::parse(r.out, nullptr, false);
    EXPECT_EQ(doc.value("exit_code", -1), 2) << r.out;
  }
  EXPECT_TRUE(brivane().log().empty());
}

// Many devices: each found by its name, a duplicate at the end named with both lines, and
// an error line that names a few of them, not all.
TEST_F(DeviceFileCli, AFileOfManyDevicesIsReadWhole) {
  constexpr int kDevices = 5000;
  std::string text = "devices:\n";
  for (int i = 0; i < kDevices; ++i)
    text += "  d" + std::to_string(i) + ": {plugin: " + brivane().path +
            ", address: 127.0.0.1, port: 38000, password-env: QORV_PW_TEST_MANY}\n";
  std::ofstream(m_file) << text;
  setenv("QORV_PW_TEST_MANY", "secret", 1);
  const Result last = run({"--json", "--devices", m_file, "login", "--device",
                           "d" + std::to_string(kDevices - 1), "-q"});
  unsetenv("QORV_PW_TEST_MANY");
  EXPECT_EQ(last.code, 0) << last.err;
  const Result unknown = login("hall");
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.err, "qorv-host: no device 'hall' in " + m_file +
                             " (it names d0, d1, d2, d3, d4, d5, d6, d7, d8, d9 and " +
                             std::to_string(kDevices - 10) + " more)\n");
  std::ofstream(m_file) << text << "  d17: {plugin: brivane, address: b, port: 1}\n";
  const Result twice = login("d17");
  EXPECT_EQ(twice.code, 2);
  EXPECT_EQ(twice.err, "qorv-host: " + m_file + ":" + std::to_string(kDevices + 2) +
                           ":3: device d17 is named twice (lines 19 and " +
                           std::to_string(kDevices + 2) + ")\n");
}

// SIGINT or SIGTERM while the file is read ends the command, with nothing loaded.
TEST_F(DeviceFileCli, AnInterruptEndsTheReading) {
  writeLobby("    password-env: QORV_PW_TEST_NEVER\n");
  setInterrupted(true);
  const Result r = login();
  EXPECT_EQ(r.code, 130);
  EXPECT_EQ(r.err, "qorv-host: interrupted reading " + m_file + "\n");
  EXPECT_TRUE(brivane().log().empty());
}

// A file that is not there says how to name one.
TEST_F(DeviceFileCli, AMissingFileNamesTheOptionAndTheVariable) {
  const std::string missing = (m_folder / "none.yaml").string();
  const Result r = run({"--devices", missing, "login", "--device", "hall"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "qorv-host: cannot read the device file " + missing +
                       ": No such file or directory (name the device file with --devices FILE or "
                       "QORV_HOST_DEVICES; without either it is qorv-devices.yaml in the current "
                       "folder)\n");
}

// An entry's relay port is the P2P proxy's variable for that command, and only for it.
TEST_F(DeviceFileCli, ARelayPortIsSetForTheCommandOnly) {
  unsetenv(kRelayPortVariable);
  std::ofstream(m_file) << "devices:\n  far:\n    plugin: " << calmoth().path
                        << "\n    address: CLM-1\n    p2p: true\n    relay-port: 41234\n"
                           "    password-env: QORV_PW_TEST_FAR\n";
  setenv("QORV_PW_TEST_FAR", "secret", 1);
  const Result r = run({"--devices", m_file, "login", "--device", "far", "-q"});
  unsetenv("QORV_PW_TEST_FAR");
  ASSERT_EQ(r.code, 0) << r.err;
  const auto log = calmoth().log(3);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[1], "Qorv_LoginDevice CLM-1:0 relay=41234");
  EXPECT_EQ(std::getenv(kRelayPortVariable), nullptr);
}

}  // namespace
}  // namespace qorv::host::cli
