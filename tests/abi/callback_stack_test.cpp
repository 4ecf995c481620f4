// The host's callbacks as a host defines them (stdcall, with its own declarations) called
// through the plug-in interface's callback types, the way a plug-in calls them: the
// arguments arrive intact and the stack stays balanced over many calls.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <type_traits>

#include "qorv/plugin_interface.h"
#include "stack_probe.h"

namespace {

using qorv::abi::callRepeatedly;
using qorv::abi::StackCheck;

// A host declares its callbacks with the target's callback convention on its own; it does
// not include the plug-in's headers.
#define HOST_CALLBACK QORV_PROBE_STDCALL

using Words = std::array<std::uint64_t, 5>;

// What the host callbacks received last, as words, and how often they ran.
struct Received {
  int calls = 0;
  Words args{};
};
Received g_received;

template <class... A>
void record(A... args) {
  ++g_received.calls;
  g_received.args = {};
  std::size_t i = 0;
  auto word = [](auto value) {
    if constexpr (std::is_pointer_v<decltype(value)>) {
      return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(value));
    } else {
      return static_cast<std::uint64_t>(value);
    }
  };
  ((g_received.args[i++] = word(args)), ...);
}

void HOST_CALLBACK hostMessage(std::int32_t login, int code, const std::uint8_t* state, int count,
                               std::uintptr_t user) {
  record(login, code, state, count, user);
}
void HOST_CALLBACK hostDisconnect(std::int32_t login, const char* address, int port,
                                  std::uintptr_t user) {
  record(login, address, port, user);
}
int HOST_CALLBACK hostStreamData(std::int32_t handle, int type, const std::uint8_t* data, int size,
                                 std::uintptr_t user) {
  record(handle, type, data, size, user);
  return 1;
}
void HOST_CALLBACK hostProgress(std::int32_t handle, int total, int position, std::uintptr_t user) {
  record(handle, total, position, user);
}
void HOST_CALLBACK hostRecordSearch(qorv::RecordFileInfo* entries, int count, std::uintptr_t user) {
  record(entries, count, user);
}
void HOST_CALLBACK hostTalkData(std::int32_t handle, const char* data, std::uint32_t size,
                                std::uint8_t flag, std::uintptr_t user) {
  record(handle, data, size, flag, user);
}

// The host's functions have exactly the interface's callback types.
static_assert(std::is_same_v<decltype(&hostMessage), qorv::MessageCallback>);
static_assert(std::is_same_v<decltype(&hostDisconnect), qorv::DisconnectCallback>);
static_assert(std::is_same_v<decltype(&hostStreamData), qorv::StreamDataCallback>);
static_assert(std::is_same_v<decltype(&hostProgress), qorv::ProgressCallback>);
static_assert(std::is_same_v<decltype(&hostRecordSearch), qorv::RecordSearchCallback>);
static_assert(std::is_same_v<decltype(&hostTalkData), qorv::TalkDataCallback>);

// Values that show a swapped, cut or widened argument. The user value uses every bit of
// a 32-bit word.
constexpr std::int32_t kHandle = -1234567;
constexpr std::uintptr_t kUser = 0xA5C3'96E1u;
const std::uint8_t kState[32] = {1, 0, 1};
const char kAddress[] = "127.0.0.1";
qorv::RecordFileInfo g_entries[2] = {};

std::uint64_t word(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// A host hands its callback to the plug-in, which stores it as untyped (the message and
// disconnect callbacks arrive as void*) and calls it through the interface's type.
template <class Interface, class Host>
Interface asPluginSeesIt(Host host) {
  void* registered = reinterpret_cast<void*>(host);
  return reinterpret_cast<Interface>(registered);
}

struct CallbackCase {
  std::string name;
  std::function<StackCheck(int calls)> callThroughInterface;
  Words expected;
  std::function<StackCheck()> callWithOtherConvention;  // i386 only
  std::ptrdiff_t argumentBytes;                         // what a stdcall callee removes
};

void PrintTo(const CallbackCase& c, std::ostream* os) { *os << c.name; }

template <class Interface, class Host, class... Args>
CallbackCase makeCase(std::string name, Host host, Words expected, Args... args) {
  CallbackCase c;
  c.name = std::move(name);
  c.expected = expected;
  c.callThroughInterface = [=](int calls) {
    return callRepeatedly(asPluginSeesIt<Interface>(host), calls, args...);
  };
#if defined(__i386__)
  c.callWithOtherConvention = [=] {
    return qorv::abi::callWithOtherConvention(asPluginSeesIt<Interface>(host), args...);
  };
  c.argumentBytes = qorv::abi::ArgumentBytes<Interface>::value;
#else
  c.argumentBytes = 0;
#endif
  return c;
}

std::vector<CallbackCase> cases() {
  const auto user = static_cast<std::uint64_t>(kUser);
  const auto handle = static_cast<std::uint64_t>(kHandle);
  return {
      makeCase<qorv::MessageCallback>("Message", &hostMessage, {handle, 3, word(kState), 32, user},
                                      kHandle, 3, kState, 32, kUser),
      makeCase<qorv::DisconnectCallback>("Disconnect", &hostDisconnect,
                                         {handle, word(kAddress), 37777, user}, kHandle, kAddress,
                                         37777, kUser),
      makeCase<qorv::StreamDataCallback>("StreamData", &hostStreamData,
                                         {handle, 1, word(kState), 4096, user}, kHandle, 1, kState,
                                         4096, kUser),
      makeCase<qorv::ProgressCallback>(
          "Progress", &hostProgress,
          {handle, 0x7FFF'FFFF, static_cast<std::uint64_t>(std::int64_t{-1}), user}, kHandle,
          0x7FFF'FFFF, -1, kUser),
      makeCase<qorv::RecordSearchCallback>("RecordSearch", &hostRecordSearch,
                                           {word(g_entries), 2, user}, g_entries, 2, kUser),
      makeCase<qorv::TalkDataCallback>("TalkData", &hostTalkData,
                                       {handle, word(kAddress), 0xFFFF'FFFFu, 0x81, user}, kHandle,
                                       kAddress, 0xFFFF'FFFFu, std::uint8_t{0x81}, kUser),
  };
}

class CallbackStack : public ::testing::TestWithParam<CallbackCase> {
 protected:
  void SetUp() override { g_received = {}; }
};

// Many calls: the loop stops at the first that moves the stack, so a mismatch shows as a
// drift after one call, and a callee that writes into its caller's frame as broken guards.
constexpr int kCalls = 20000;

TEST_P(CallbackStack, BalancedOverManyCallsWithArgumentsIntact) {
  const StackCheck check = GetParam().callThroughInterface(kCalls);
  EXPECT_EQ(check.drift, 0);
  EXPECT_TRUE(check.localsIntact);
  EXPECT_EQ(g_received.calls, kCalls);
  // Signed values arrive sign-extended into the recorded words, as they were sent.
  EXPECT_EQ(g_received.args, GetParam().expected);
}

#if defined(__i386__)
// The control: the same host function seen by a caller that assumes cdecl moves the
// stack by exactly the arguments' size, so the host function really removes its own
// arguments and the check above would see a caller that does not expect that.
TEST_P(CallbackStack, HostCallbackRemovesItsOwnArguments) {
  const StackCheck check = GetParam().callWithOtherConvention();
  EXPECT_EQ(check.drift, GetParam().argumentBytes);
  EXPECT_EQ(g_received.calls, 1);
}
#endif

INSTANTIATE_TEST_SUITE_P(AllSix, CallbackStack, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

#if defined(__i386__)
// The target's widths, which the records and callbacks rely on.
static_assert(sizeof(void*) == 4);
static_assert(sizeof(long) == 4);
static_assert(sizeof(qorv::UserValue) == 4 && sizeof(qorv::WindowHandle) == 4);
static_assert(qorv::abi::ArgumentBytes<qorv::MessageCallback>::value == 20);
static_assert(qorv::abi::ArgumentBytes<qorv::DisconnectCallback>::value == 16);
static_assert(qorv::abi::ArgumentBytes<qorv::StreamDataCallback>::value == 20);
static_assert(qorv::abi::ArgumentBytes<qorv::ProgressCallback>::value == 16);
static_assert(qorv::abi::ArgumentBytes<qorv::RecordSearchCallback>::value == 12);
static_assert(qorv::abi::ArgumentBytes<qorv::TalkDataCallback>::value == 20);
#endif

}  // namespace
