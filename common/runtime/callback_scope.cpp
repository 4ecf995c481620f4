#include "callback_scope.h"

namespace {
// Nesting depth on this thread; touched by its own thread only.
thread_local int t_callbackDepth = 0;
}  // namespace

CallbackScope::CallbackScope() noexcept { ++t_callbackDepth; }

CallbackScope::~CallbackScope() { --t_callbackDepth; }

bool CallbackScope::active() noexcept { return t_callbackDepth > 0; }
