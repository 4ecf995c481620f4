// The plug-in's side of the 28 exports (export_list.h): their declarations, as each
// plug-in defines them, and the adapter methods the export frame forwards them to. Hosts
// use the function-pointer types of plugin_interface.h and resolve these by name.
#pragma once

#include "qorv/export_list.h"
#include "qorv/plugin_interface.h"

#define QORV_EXPORT QORV_API

// A DECORATED export is linked on ELF under a placeholder and renamed after linking (see
// abi.h); on Windows the module-definition file gives the name.
#define QORV_EXPORT_LINK_PLAIN(name)
#if defined(_WIN32)
#define QORV_EXPORT_LINK_DECORATED(name)
#else
#define QORV_EXPORT_LINK_DECORATED(name) __asm__(QORV_LINK_NAME_##name)
#endif

#define QORV_DECLARE_EXPORT(ordinal, ret, name, member, params, args, failure, frame, symbol) \
  QORV_EXPORT ret QORV_CDECL name params QORV_EXPORT_LINK_##symbol(name);
QORV_EXPORT_LIST(QORV_DECLARE_EXPORT)
#undef QORV_DECLARE_EXPORT

// Inside an adapter class: the methods the export frame calls, one per FORWARD export, by
// its short name with its parameter list. The adapter defines them; Qorv_UnInitSDK goes to
// the adapter's release (releaseAdapter, connect.h) instead.
#define QORV_ADAPTER_METHODS QORV_EXPORT_LIST(QORV_ADAPTER_METHOD)
#define QORV_ADAPTER_METHOD(ordinal, ret, name, member, params, args, failure, frame, symbol) \
  QORV_ADAPTER_METHOD_##frame(ret, member, params)
#define QORV_ADAPTER_METHOD_FORWARD(ret, member, params) ret member params;
#define QORV_ADAPTER_METHOD_OWN(ret, member, params)
#define QORV_ADAPTER_METHOD_PLACEHOLDER(ret, member, params)
