// The records Brivane keeps per login, live view, playback and download.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SDKBrivaneConnect.h"

inline constexpr int kLiveSlots = 64;
// No open live view. SDK live handles start at 0, so 0 cannot mean none.
inline constexpr std::int32_t kNoLiveHandle = -1;

struct SDKBrivaneConnect::LoginRecord {
  // Per host channel, the SDK handles of the channel's open live views, latest last: PTZ
  // drives the latest one still open.
  std::vector<std::int32_t> liveHandles[kLiveSlots];
  std::int32_t alarmHandle = 0;
  std::string address;  // as the host logged in with it, in full
  std::int32_t analogCount = 0;
  std::int32_t ipCount = 0;
  std::int32_t firstAnalogChannel = 0;
  std::int32_t firstIpChannel = 0;
  // The login's own handle number: alarms reach it even when a stream's SDK handle has
  // the same value as the user ID.
  std::int32_t handleNumber = 0;

  std::int32_t steeringHandle(int channel) const {
    const auto& open = liveHandles[channel];
    return open.empty() ? kNoLiveHandle : open.back();
  }
};

struct SDKBrivaneConnect::LiveRecord {
  qorv::StreamDataCallback callback = nullptr;
  qorv::UserValue user = 0;
  std::int32_t handleNumber = 0;
  std::int32_t userId = 0;       // the login, to clear its slot at stop
  std::int32_t hostChannel = 0;  // the slot index
};

enum class PlayMode : std::int32_t {
  ByFile = 0,
  ByTimeOrDownload = 1,
};

struct SDKBrivaneConnect::PlayRecord {
  qorv::StreamDataCallback dataCallback = nullptr;    // playback
  qorv::ProgressCallback progressCallback = nullptr;  // download
  qorv::UserValue user = 0;
  PlayMode mode = PlayMode::ByFile;
  // File size (by file), seconds of the span (by time), or 100 (download).
  std::uint32_t total = 0;
  std::int32_t handleNumber = 0;
  // A download whose end (completion or failure) the host has been told: it is told once.
  bool endReported = false;
  // Since when the download's position reads fail without a break (downloads only).
  std::optional<std::chrono::steady_clock::time_point> failingSince;
};

// The search's own copy of the host's condition.
struct SDKBrivaneConnect::SearchRequest {
  qorv::RecordQueryCondition condition;  // loginHandle replaced by the SDK user ID
};
