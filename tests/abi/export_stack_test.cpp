// The export frame's entry points as a host calls them: resolved by name from a plug-in
// built like the real ones (over a trivial adapter) and called through the interface's
// cdecl types, many times, with the stack balanced; on 32-bit x86 the caller removes the
// arguments.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "debug_capture.h"
#include "plugin_library.h"
#include "qorv/plugin_interface.h"
#include "stack_probe.h"

namespace {

using qorv::abi::callRepeatedly;
using qorv::abi::StackCheck;
using qorv::host::PluginApi;
using qorv::host::PluginLibrary;

struct ExportCase {
  std::string name;
  std::function<StackCheck(const PluginApi&, int calls)> callThroughInterface;
  std::function<StackCheck(const PluginApi&)> callWithOtherConvention;  // i386 only
  std::ptrdiff_t argumentBytes;                                         // what the caller removes
};

void PrintTo(const ExportCase& c, std::ostream* os) { *os << c.name; }

template <auto Member, class... Args>
ExportCase makeCase(std::string name, Args... args) {
  ExportCase c;
  c.name = std::move(name);
  c.callThroughInterface = [=](const PluginApi& api, int calls) {
    return callRepeatedly(api.*Member, calls, args...);
  };
#if defined(__i386__)
  c.callWithOtherConvention = [=](const PluginApi& api) {
    return qorv::abi::callWithOtherConvention(api.*Member, args...);
  };
  using Export = std::remove_cvref_t<decltype(PluginApi{}.*Member)>;
  c.argumentBytes = qorv::abi::ArgumentBytes<Export>::value;
#else
  c.argumentBytes = 0;
#endif
  return c;
}

int g_out = 0;
qorv::LoginDeviceInfo g_info{};

std::vector<ExportCase> cases() {
  return {
      makeCase<&PluginApi::MouseClick>("MouseClick", qorv::Long{-7}, static_cast<void*>(&g_out)),
      makeCase<&PluginApi::InitP2PServerAddress>("InitP2PServerAddress"),
      makeCase<&PluginApi::LoginDevice>("LoginDevice", "127.0.0.1", 37777, "admin", "pw", &g_info,
                                        &g_out, 0),
      makeCase<&PluginApi::PlaybackByTime>("PlaybackByTime", qorv::Long{1001}, 2,
                                           qorv::Time32{1'700'000'000}, qorv::Time32{1'700'003'600},
                                           qorv::ProgressCallback{}, qorv::StreamDataCallback{},
                                           qorv::UserValue{5}, 0, 0),
      makeCase<&PluginApi::SetMessageCallback>("SetMessageCallback", 7, static_cast<void*>(nullptr),
                                               qorv::UserValue{9}),
  };
}

class ExportStack : public ::testing::TestWithParam<ExportCase> {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    s_library = PluginLibrary::open(qorv::test::runPath("libqorv_abi_frame.so"), &error);
    ASSERT_NE(s_library, nullptr) << error;
    ASSERT_TRUE(s_library->complete());
  }
  static void TearDownTestSuite() {
    if (s_library) s_library->api().UnInitSDK();
    s_library.reset();
  }
  void SetUp() override { ASSERT_NE(s_library, nullptr); }
  static const PluginApi& api() { return s_library->api(); }
  static std::unique_ptr<PluginLibrary> s_library;
};
std::unique_ptr<PluginLibrary> ExportStack::s_library;

TEST_P(ExportStack, BalancedOverManyCalls) {
  const StackCheck check = GetParam().callThroughInterface(api(), 20000);
  EXPECT_EQ(check.drift, 0);
  EXPECT_TRUE(check.localsIntact);
}

#if defined(__i386__)
// The control: a caller that assumes the callee removes the arguments (stdcall) is left
// with exactly the arguments' size still on the stack: the exports are cdecl.
TEST_P(ExportStack, CallerRemovesTheArguments) {
  const StackCheck check = GetParam().callWithOtherConvention(api());
  EXPECT_EQ(check.drift, -GetParam().argumentBytes);
}
#endif

INSTANTIATE_TEST_SUITE_P(Frame, ExportStack, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
