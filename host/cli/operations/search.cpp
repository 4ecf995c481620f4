// Record search: every recording of a window, page after page, and its entries in words.
#include <algorithm>
#include <cstring>

#include "codes.h"
#include "failure.h"
#include "local_time.h"
#include "operations.h"
#include "record_types.h"

namespace qorv::host::cli {

namespace {

struct SearchState {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  int count = 0;
  int capacity = 0;  // entries the plug-in's result array can hold
  std::vector<RecordFileInfo> entries;

  static void QORV_CALLBACK onResult(RecordFileInfo* first, int count, UserValue user) {
    auto* self = fromUserValue<SearchState>(user);
    if (!self) return;
    try {
      {
        std::lock_guard lock(self->mutex);
        if (self->done) return;  // one callback per search
        self->done = true;
        self->count = count;
        // The entries are the plug-in's, valid during this call only.
        if (first && count > 0)
          self->entries.assign(first, first + std::min(count, self->capacity));
      }
      self->changed.notify_all();
    } catch (...) {
    }
  }
};

// Brivane fills at most this many entries whatever the condition asks.
constexpr int kBrivaneMaxEntries = 60;
// A page asked for right after the last one may find the plug-in's search thread still
// finishing (-1, "a search is still running"): it is asked again for this long.
constexpr auto kBusyRetryFor = std::chrono::seconds(5);
constexpr auto kBusyRetryStep = std::chrono::milliseconds(10);

struct Page {
  int count = 0;
  std::vector<RecordFileInfo> entries;
};

// One Qorv_QueryRecrodFile and its one callback.
Page queryPage(Session& session, const RecordQueryCondition& condition, int capacity,
               int timeoutMilliseconds, bool retryWhileBusy) {
  SearchState& state = session.keep<SearchState>();
  state.capacity = capacity;
  const auto start = SteadyClock::now();
  // The call's own copy of the condition: a query left to the plug-in after an interrupt
  // still reads it.
  const host::PluginApi api = session.api();
  const UserValue user = userValueOf(state);
  const auto query = [&session, &api, &condition, user] {
    auto call = std::make_shared<std::pair<RecordQueryCondition, int>>(condition, 0);
    session.callInterruptibly("Qorv_QueryRecrodFile", [call, api, user] {
      call->second = api.QueryRecrodFile(&call->first, &SearchState::onResult, user);
    });
    return call->second;
  };
  int rc = query();
  while (rc == -1 && retryWhileBusy && SteadyClock::now() - start < kBusyRetryFor) {
    if (!sleepUntil(SteadyClock::now() + kBusyRetryStep))
      throw Failure(kExitInterrupted, "interrupted");
    rc = query();
  }
  if (rc == -1) throw callFailed("Qorv_QueryRecrodFile", "returned -1: a search is still running");
  if (rc != 0) throw callFailed("Qorv_QueryRecrodFile", "returned " + std::to_string(rc));
  const WaitResult waited = waitUntil(
      state.mutex, state.changed, [&] { return state.done; },
      start + std::chrono::milliseconds(timeoutMilliseconds));
  if (waited == WaitResult::interrupted) throw Failure(kExitInterrupted, "interrupted");
  if (waited == WaitResult::timedOut)
    throw nothingArrived(
        "Qorv_QueryRecrodFile",
        "no search result within " + formatNumber(timeoutMilliseconds / 1000.0) + " s");
  std::lock_guard lock(state.mutex);
  if (state.count < 0)
    throw callFailed("Qorv_QueryRecrodFile",
                     "the device refused the search (count " + std::to_string(state.count) + ")");
  return Page{state.count, state.entries};
}

bool sameRecording(const RecordFileInfo& a, const RecordFileInfo& b) {
  return a.startTime == b.startTime && a.endTime == b.endTime && a.channel == b.channel &&
         a.recordType == b.recordType &&
         std::memcmp(a.fileName, b.fileName, sizeof a.fileName) == 0;
}

}  // namespace

SearchResult searchRecordings(Session& session, Long login, const SearchRequest& request) {
  RecordQueryCondition condition{};
  condition.loginHandle = login;
  condition.channelTag = request.channel;
  condition.channel = request.channel;
  condition.startTime = toTime32(request.from).value_or(0);
  condition.endTime = toTime32(request.to).value_or(0);
  condition.recordType = request.recordType;
  condition.maxCount = request.maxCount;
  const std::size_t wanted = static_cast<std::size_t>(std::max(request.maxCount, 1));

  const auto start = SteadyClock::now();
  SearchResult result;
  if (session.family() != Family::brivane) {
    // One query; the plug-in fills at most --max entries, and a full list may hide more.
    Page page = queryPage(session, condition, std::max(request.maxCount, kBrivaneMaxEntries),
                          request.timeoutMilliseconds, false);
    result.entries = std::move(page.entries);
    result.pages = 1;
    if (result.entries.size() > wanted) result.entries.resize(wanted);
    if (page.count >= request.maxCount) {
      result.truncated = true;
      result.truncatedWhy = "the list is full at --max " + std::to_string(request.maxCount) +
                            "; there may be more recordings (raise --max)";
    }
    result.milliseconds = millisecondsSince(start);
    return result;
  }

  // Brivane stops at 60 entries a query: a full page is followed by a query from the last
  // entry's start, which finds that entry again (dropped) and goes on after it.
  for (;;) {
    Page page = queryPage(session, condition, kBrivaneMaxEntries, request.timeoutMilliseconds,
                          result.pages > 0);
    ++result.pages;
    std::size_t added = 0;
    Time32 latest = condition.startTime;
    for (const RecordFileInfo& entry : page.entries) {
      latest = std::max(latest, entry.startTime);
      const bool seen =
          std::any_of(result.entries.begin(), result.entries.end(),
                      [&](const RecordFileInfo& e) { return sameRecording(e, entry); });
      if (seen) continue;
      if (result.entries.size() >= wanted) {
        result.truncated = true;
        result.truncatedWhy = "the list stopped at --max " + std::to_string(request.maxCount) +
                              "; there are more recordings (raise --max)";
        break;
      }
      result.entries.push_back(entry);
      ++added;
    }
    if (result.truncated || page.count < kBrivaneMaxEntries) break;
    if (added == 0 || latest <= condition.startTime) {
      // A full page that moves nothing on: more than 60 recordings start at one second.
      result.truncated = true;
      result.truncatedWhy = "more than " + std::to_string(kBrivaneMaxEntries) +
                            " recordings start at " + formatLocalTime(latest) +
                            "; Brivane cannot page past them";
      break;
    }
    condition.startTime = latest;
  }
  result.milliseconds = millisecondsSince(start);
  return result;
}

std::uint64_t recordBytes(const RecordFileInfo& entry, Family family) {
  return family == Family::calmoth ? std::uint64_t(entry.fileSize) * 1024 : entry.fileSize;
}

Json recordJson(const RecordFileInfo& entry, std::size_t index, Family family) {
  return Json{{"index", index},
              {"channel", entry.channel},
              {"channel_tag", entry.channelTag},
              {"type", entry.recordType},
              {"type_name", recordTypeName(family, entry.recordType)},
              {"flag", entry.flag},
              {"start", formatLocalTimeWithOffset(entry.startTime)},
              {"end", formatLocalTimeWithOffset(entry.endTime)},
              {"start_time_t", entry.startTime},
              {"end_time_t", entry.endTime},
              {"name", printableText(fixedText(entry.fileName, sizeof entry.fileName))},
              {"file_size", entry.fileSize},
              {"file_size_unit", family == Family::calmoth ? "KiB" : "bytes"},
              {"bytes", recordBytes(entry, family)}};
}

Table recordTable(const std::vector<RecordFileInfo>& entries, Family family) {
  Table table({{"#", true},
               {"ch", true},
               {"type"},
               {"flag", true},
               {"start"},
               {"end"},
               {"length", true},
               {"size", true},
               {"name"}});
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const RecordFileInfo& e = entries[i];
    table.add({std::to_string(i), std::to_string(e.channel), recordTypeName(family, e.recordType),
               std::to_string(e.flag), formatLocalTime(e.startTime), formatLocalTime(e.endTime),
               formatDuration(static_cast<long long>(e.endTime) - e.startTime),
               formatBytes(recordBytes(e, family)),
               printableText(fixedText(e.fileName, sizeof e.fileName))});
  }
  return table;
}

}  // namespace qorv::host::cli
