// Binds the shared export frame to Brivane's adapter.
#pragma once

#include "SDKBrivaneConnect.h"

using PluginAdapter = SDKBrivaneConnect;
// Brivane writes " s_connect new/return/delete" lines to the debugger output.
inline constexpr bool kTraceConnect = true;
inline void releaseAdapter(PluginAdapter& adapter) { adapter.UnInitNetSDK(); }
