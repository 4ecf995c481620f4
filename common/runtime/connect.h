// The plug-in's one adapter object. Each plug-in names its adapter in plugin_adapter.h:
//   using PluginAdapter = ...;            the adapter class
//   constexpr bool kTraceConnect = ...;   whether get/delete write debugger lines
//   void releaseAdapter(PluginAdapter&);  the release run by Qorv_UnInitSDK
#pragma once

#include "plugin_adapter.h"

// Returns the adapter object, creating it on first use (exactly once, also when first
// calls race).
PluginAdapter* getConnect();

// The adapter object if one exists, without creating it or writing any line.
PluginAdapter* existingConnect();

// Destroys the adapter object, if any. Called only by Qorv_UnInitSDK, after every other
// call has returned.
void deleteConnect();
