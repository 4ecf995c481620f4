// A scripted stand-in for cmnetsdk, for driving the Calmoth adapter without a device:
// every entry point (published by ordinal, like the real library) records its call and
// answers what the test put into the state; the callbacks the adapter registers are kept
// so the test can play the device. Used by the adapter tests only.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cmnetsdk.h"

namespace fakecmn {

struct Call {
  int ordinal;
  std::vector<std::int64_t> args;  // integer arguments, in order (pointers left out)
  std::string text;                // a text or block argument, where one matters
};

struct Stream {
  CmnStreamDataCallback callback = nullptr;
  void* user = nullptr;
};

struct State {
  std::mutex mutex;  // guards everything below
  std::vector<Call> calls;

  // ---- answers ----
  CMN_LONG initResult = 1;
  CMN_LONG loginHandle = 0;  // 0: the login fails with loginError
  int loginError = 0;
  CmnLoginRecord loginRecord{};
  bool attributesOk = true;
  CmnSystemAttributes attributes{};
  CMN_LONG openLiveResult = 0;
  bool setStreamCallbackOk = true;
  bool closeLiveOk = true;
  bool ptzOk = true;
  bool findOk = true;
  int findCount = 0;                    // what cmnetsdk says it found
  std::vector<CmnFileEntry> findFiles;  // written into the caller's buffer, as far as it goes
  int findDelayMs = 0;
  CMN_LONG playResult = 0;
  bool stopPlayOk = true;
  CMN_LONG downloadResult = 0;
  CMN_LONG searchHandle = 0;
  std::vector<CmnDeviceRecord> devices;  // reported from inside the search start
  bool getConfigOk = true;
  std::vector<std::uint8_t> configBlock;  // copied into the caller's buffer
  CMN_DWORD configReturned = 0;
  bool setConfigOk = true;
  std::vector<std::uint8_t> written;  // the last block written by kSetConfig
  bool queryStateOk = true;
  CmnStateList stateList{};
  bool ioOk = true;
  bool talkFormatOk = true;
  bool talkEnableOk = true;
  CMN_LONG talkHandle = 0;

  // ---- what the adapter registered ----
  CmnDisconnectCallback disconnect = nullptr;
  void* disconnectUser = nullptr;
  CmnMessageCallback message = nullptr;
  void* messageUser = nullptr;
  std::map<CMN_LONG, Stream> streams;
  CmnTalkDataCallback talkCallback = nullptr;
  void* talkUser = nullptr;
  CmnDownloadProgressCallback downloadCallback = nullptr;
  void* downloadUser = nullptr;
  CmnFileEntry lastEntry{};  // the file entry of the last play or download
  CmnNetworkTiming timing{};

  std::vector<Call> callsOf(int ordinal) {
    std::lock_guard lock(mutex);
    std::vector<Call> out;
    for (const Call& c : calls)
      if (c.ordinal == ordinal) out.push_back(c);
    return out;
  }
};

}  // namespace fakecmn

// The library's one state, reset by the test before each case.
extern "C" __attribute__((visibility("default"))) fakecmn::State* FakeCmn_State();
extern "C" __attribute__((visibility("default"))) void FakeCmn_Reset();
#define FAKECMN_STATE_SYMBOL "FakeCmn_State"
#define FAKECMN_RESET_SYMBOL "FakeCmn_Reset"
