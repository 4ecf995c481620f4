// What the tests of the whole command line share: the scripted plug-in's controls, a
// command run in-process with its exit code and output, and the fixture that resets the
// fakes and gives each test a folder of its own.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli_app.h"
#include "commands.h"
#include "tests/support/test_folder.h"
#include "waiting.h"

namespace qorv::host::cli::test {

namespace fs = std::filesystem;

// The control functions of one built fake.
struct Fake {
  std::string path;
  void* handle = nullptr;
  void (*reset)() = nullptr;
  void (*set)(const char*, int) = nullptr;
  const char* (*calls)() = nullptr;

  explicit Fake(std::string libraryPath) : path(std::move(libraryPath)) {
    // Kept open for the whole run, so that the fake keeps its log across the tool's own
    // load and unload.
    handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    reset = reinterpret_cast<void (*)()>(::dlsym(handle, "HostFake_Reset"));
    set = reinterpret_cast<void (*)(const char*, int)>(::dlsym(handle, "HostFake_Set"));
    calls = reinterpret_cast<const char* (*)()>(::dlsym(handle, "HostFake_Calls"));
  }

  // The exports called since the last reset, the arguments cut off after `words` words.
  std::vector<std::string> log(std::size_t words = 1) const {
    std::vector<std::string> lines;
    std::istringstream in(calls());
    for (std::string line; std::getline(in, line);) {
      std::istringstream parts(line);
      std::string word, cut;
      for (std::size_t i = 0; i < words && parts >> word; ++i) cut += (i ? " " : "") + word;
      lines.push_back(cut);
    }
    return lines;
  }
};

inline Fake& brivane() {
  static Fake fake(QORV_HOST_FAKE_BRIVANE);
  return fake;
}
inline Fake& calmoth() {
  static Fake fake(QORV_HOST_FAKE_CALMOTH);
  return fake;
}

struct Result {
  int code = -1;
  std::string out, err;
  Json json() const { return Json::parse(out); }
};

inline Result run(std::vector<std::string> args) {
  std::ostringstream out, err;
  Cli cli(out, err, /*terminal=*/false);
  registerAllCommands(cli);
  args.insert(args.begin(), "qorv-host");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  Result r;
  r.code = cli.run(static_cast<int>(argv.size()), argv.data());
  r.out = out.str();
  r.err = err.str();
  return r;
}

class HostCli : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    for (Fake* fake : {&brivane(), &calmoth()}) {
      ASSERT_NE(fake->handle, nullptr) << ::dlerror();
      fake->reset();
    }
    m_folder = qorv::test::freshTestFolder("qorv-host-test");
  }
  void TearDown() override {
    setInterrupted(false);
    std::error_code ec;
    fs::remove_all(m_folder, ec);
  }

  // A device command against a fake, logged in as the fake expects.
  static std::vector<std::string> device(const Fake& fake, std::vector<std::string> args) {
    for (const char* a : {"-p", "", "--port", "38000", "--password", "secret", "-q"})
      args.push_back(a);
    args[args.size() - 6] = fake.path;
    return args;
  }

  fs::path m_folder;
};

// What every command that logged in ends with.
inline void expectCleanEnd(const std::vector<std::string>& log) {
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "Qorv_Logout");
  EXPECT_EQ(log.back(), "Qorv_UnInitSDK");
}

}  // namespace qorv::host::cli::test
