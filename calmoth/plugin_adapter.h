// Binds the shared export frame to Calmoth's adapter.
#pragma once

#include "SDKCalmothConnect.h"

using PluginAdapter = SDKCalmothConnect;
// Calmoth's singleton writes no lines.
inline constexpr bool kTraceConnect = false;
inline void releaseAdapter(PluginAdapter& adapter) { adapter.UnInitSDK(); }
