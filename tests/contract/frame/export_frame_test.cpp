// The export frame of both plug-ins: names a host resolves, the one adapter object,
// and the placeholders.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <thread>
#include <vector>

#include "debug_capture.h"
#include "plugin_library.h"

namespace {

using qorv::host::PluginLibrary;

// Runs the same tests against both plug-in libraries through the function table that PluginLibrary
// resolves. The adapter object cannot be reached from here, so its life is inferred from the debug
// lines that DebugCapture collects around the calls. Brivane's lines are counted, while Calmoth
// must leave no such lines for the same calls. The adapter stays alive between calls, so a test
// that needs to begin without one calls UnInitSDK before it starts capturing.
struct PluginCase {
  const char* library;
  bool tracesConnect;  // Brivane writes the s_connect lines, Calmoth none
};

class ExportFrame : public ::testing::TestWithParam<PluginCase> {
 protected:
  void SetUp() override {
    std::string error;
    m_library = PluginLibrary::open(qorv::test::runPath(GetParam().library), &error);
    // A fatal failure in SetUp keeps the test body from running, so api() is not reached with a
    // null library.
    ASSERT_NE(m_library, nullptr) << error;
    ASSERT_TRUE(m_library->complete());
  }
  const qorv::host::PluginApi& api() { return m_library->api(); }
  std::unique_ptr<PluginLibrary> m_library;
};

TEST_P(ExportFrame, ResolvesAll28NamesIncludingTheDecoratedOne) {
  EXPECT_EQ(m_library->resolvedCount(), 28u);
  // Opens the library by hand, because the function table does not show under which spelling a
  // name was found.
  void* handle = ::dlopen(qorv::test::runPath(GetParam().library).c_str(), RTLD_NOW);
  ASSERT_NE(handle, nullptr);
  EXPECT_NE(::dlsym(handle, "?QORV_MouseClick@@YA_NJPAX@Z"), nullptr);
  EXPECT_EQ(::dlsym(handle, "QORV_MouseClick"), nullptr) << "only the decorated name is exported";
  ::dlclose(handle);
}

TEST_P(ExportFrame, PlaceholdersReturnFalseWithoutTouchingTheAdapter) {
  qorv::test::DebugCapture capture;
  int dummy = 0;
  EXPECT_FALSE(api().InitP2PServerAddress());
  EXPECT_FALSE(api().MouseClick(0, nullptr));
  // A negative number and a real pointer show that the refusal does not depend on the arguments.
  EXPECT_FALSE(api().MouseClick(-5, &dummy));
  EXPECT_TRUE(capture.lines().empty());
}

TEST_P(ExportFrame, OneAdapterObjectUntilUnInit) {
  qorv::test::DebugCapture capture;
  api().SetMessageCallback(1, nullptr, 0);  // an ignored type: touches only the singleton
  api().SetMessageCallback(2, nullptr, 0);
  const int expectNew = GetParam().tracesConnect ? 1 : 0;
  // Two calls hand out the object twice but create it once: one "new" line and two "return" lines.
  const int expectReturn = GetParam().tracesConnect ? 2 : 0;
  EXPECT_EQ(capture.count(" s_connect new "), expectNew);
  EXPECT_EQ(capture.count(" s_connectreturn "), expectReturn);
  api().UnInitSDK();
  EXPECT_EQ(capture.count(" s_connect delete "), expectNew);
  if (GetParam().tracesConnect) {
    // The address printed on creation is the one printed on deletion.
    const auto lines = capture.lines();
    // Cutting off the prefix leaves the printed address. This relies on creation being the first
    // captured line and deletion the last.
    const std::string created = lines.front().substr(std::string(" s_connect new ").size());
    EXPECT_EQ(lines.back(), " s_connect delete " + created);
  }
}

TEST_P(ExportFrame, UnInitWithNoAdapterCreatesAndDestroysOne) {
  api().UnInitSDK();  // make sure none exists
  qorv::test::DebugCapture capture;
  api().UnInitSDK();
  if (GetParam().tracesConnect) {
    // UnInitSDK is expected to create an adapter even when there is none, and then to delete it.
    EXPECT_EQ(capture.count(" s_connect new "), 1);
    EXPECT_EQ(capture.count(" s_connect delete "), 1);
  } else {
    EXPECT_EQ(capture.count(" s_connect"), 0);
  }
  capture.clear();
  api().SetMessageCallback(7, nullptr, 0);
  EXPECT_EQ(capture.count(" s_connect new "), GetParam().tracesConnect ? 1 : 0)
      << "a call after UnInit creates a fresh adapter";
  api().UnInitSDK();
}

TEST_P(ExportFrame, RacingFirstCallsCreateOneAdapter) {
  api().UnInitSDK();
  qorv::test::DebugCapture capture;
  // Holds the threads back until all eight exist, so that their first calls overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int k = 0; k < 50; ++k) api().SetMessageCallback(9, nullptr, 0);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  if (GetParam().tracesConnect) {
    EXPECT_EQ(capture.count(" s_connect new "), 1);
    // 8 threads times 50 calls give 400 returns of one object.
    EXPECT_EQ(capture.count(" s_connectreturn "), 400);
  }
  api().UnInitSDK();
  EXPECT_EQ(capture.count(" s_connect delete "), GetParam().tracesConnect ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Plugins, ExportFrame,
                         ::testing::Values(PluginCase{"libbrivane.so", true},
                                           PluginCase{"libcalmoth.so", false}),
                         [](const auto& info) {
                           return std::string(info.param.tracesConnect ? "Brivane" : "Calmoth");
                         });

}  // namespace
