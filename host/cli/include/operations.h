// The work behind the commands, apart from how it is printed: each operation drives a
// logged-in device through the plug-in and returns what happened, or throws Failure.
// The commands print the results; the demo tour runs the same operations in a row.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel_layout.h"
#include "failure.h"
#include "media_counter.h"
#include "output.h"
#include "progress.h"
#include "qorv/plugin_interface.h"
#include "session.h"
#include "stream_file.h"
#include "waiting.h"

namespace qorv::host::cli {

struct PtzActionInfo;

// ---- Device information ------------------------------------------------------------------

Json deviceInfoJson(const LoginDeviceInfo& info);
// "channels 12, alarm inputs 4, ..., class NVR (network video recorder)".
std::vector<std::string> deviceInfoLines(const LoginDeviceInfo& info);
// Throws Failure (exit 2) for a host channel the login says the device does not have, before
// anything is asked of that channel: "no channel 20: the device has 12 channels (0 to 11)".
// Nothing when the plug-in did not report the count.
void checkChannel(const LoginDeviceInfo& info, int channel);

// ---- Reachability ---------------------------------------------------------------------------

struct Reachability {
  bool reachable = false;
  std::string reason;  // why not, when not
  double milliseconds = 0;
};

// A TCP connection to the device's port, closed at once: no login, no password needed.
Reachability tryConnect(const std::string& address, int port, int timeoutMilliseconds);

// ---- Discovery ------------------------------------------------------------------------------

struct DiscoveredDevice {
  std::string name;
  std::string address;
  std::string user;
  std::string mac;
  int port = 0;
  int deviceClass = 0;
  int adapterId = 0;
};

struct DiscoveryResult {
  bool callResult = false;
  std::vector<DiscoveredDevice> devices;
  double milliseconds = 0;
};

// Qorv_SearchDevice with the given listening time; the wait shows on `progress`.
DiscoveryResult discoverDevices(Session& session, int waitMilliseconds, ProgressBar& progress);
Json discoveredJson(const DiscoveredDevice& device);

// ---- Alarms ---------------------------------------------------------------------------------

struct AlarmEvent {
  std::time_t when = 0;
  bool disconnect = false;
  bool reconnect = false;  // the tool logged in again after a disconnect
  Long login = 0;
  int code = 0;
  std::vector<std::uint8_t> state;  // per-channel alarm state, as the plug-in passed it
  std::string address;
  int port = 0;
  // A lost connection the tool found itself (its probe of the device's port), and why.
  bool probed = false;
  std::string reason;
  // A restored connection: since when alarms may have been missed.
  std::optional<std::time_t> lostSince;
};

// The state the message and disconnection callbacks write; its address is their user
// value. Events queue up until the command takes them.
struct AlarmState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<AlarmEvent> queue;

  void push(AlarmEvent event);

  static void QORV_CALLBACK onMessage(Long login, int code, const std::uint8_t* state, int count,
                                      UserValue user);
  static void QORV_CALLBACK onDisconnect(Long login, const char* address, int port, UserValue user);
};

// Registers both callbacks with `state` as their user value. Do it before the login, so
// that alarms right after it are not lost.
void listenForAlarms(Session& session, AlarmState& state);
// "motion"; "alarm-9" for a code outside the table.
std::string alarmName(int code);
// "0,2=5": the slots that are set, with their value when it is not 1; empty when none.
std::string activeSlots(const std::vector<std::uint8_t>& state);

// ---- Stream data (live view, playback) --------------------------------------------------------

// The state a StreamDataCallback writes; its address is the callback's user value.
struct StreamState {
  std::mutex mutex;
  std::condition_variable changed;
  MediaFrameCounter counter;
  std::uint64_t blocks = 0;
  std::map<int, std::uint64_t> dataTypes;  // blocks per data type, as the plug-in passes it
  std::optional<SteadyClock::time_point> firstData;
  std::optional<SteadyClock::time_point> lastData;
  std::optional<SteadyClock::time_point> keyFrameAsked;
  std::optional<SteadyClock::time_point> keyFrameSeen;  // first key frame after the request
  bool paused = false;
  std::uint64_t bytesWhilePaused = 0;
  StreamFile file;  // raw copy of the stream, when asked for
  // Sees every block as it arrives, under `mutex` (playback -o - cuts them into units).
  std::function<void(const std::uint8_t*, std::size_t, SteadyClock::time_point)> tap;

  static int QORV_CALLBACK onData(Long handle, int dataType, const std::uint8_t* data, int size,
                                  UserValue user);
};

// Opens `path` for the raw stream, or throws Failure (exit 6).
void openStreamFile(StreamState& state, const std::string& path);
// Closes the raw stream's file, under state.mutex; throws Failure (exit 6) with the reason
// when a write or the close failed.
void closeStreamFile(StreamState& state, const std::string& path);

struct StreamSummary {
  MediaStats media;
  std::uint64_t blocks = 0;
  std::map<int, std::uint64_t> dataTypes;
  double seconds = 0;
  std::optional<double> firstDataMilliseconds;
};

Json streamJson(const StreamSummary& summary);
std::vector<std::string> streamLines(const StreamSummary& summary);

// ---- Live view ---------------------------------------------------------------------------------

struct LiveRequest {
  int channel = 0;
  int streamType = kStreamMain;
  double seconds = 5;
  std::string output;  // raw stream file, when not empty
  // Ask for a key frame this long after the first data, and time its arrival.
  std::optional<int> keyFrameAfterMilliseconds;
  bool stopAtKeyFrame = false;         // end the capture when that key frame arrived
  std::optional<int> keyFrameChannel;  // what Qorv_MakeKeyFrame gets (default: keyFrameChannel())
  // The device's channel layout (the device file's, with the login's channel count), for
  // that default.
  std::optional<ChannelLayout> channelLayout;
  // Called every `statsEverySeconds` (> 0) with the figures so far.
  double statsEverySeconds = 0;
  std::function<void(const StreamSummary&)> onStats;
};

struct LiveResult {
  Long handle = 0;
  StreamSummary stream;
  std::optional<double> keyFrameLatencyMilliseconds;
  bool stopAccepted = false;
};

LiveResult captureLive(Session& session, Long login, const LiveRequest& request,
                       ProgressBar* progress);

// What a channel's live view showed until its first video frame (or the time was up).
struct ChannelAnswer {
  bool live = false;
  std::string error;
  MediaStats media;
};

// Opens the channel's live view until its first video frame (or `seconds` are up).
ChannelAnswer probeChannel(Session& session, Long login, int channel, int streamType,
                           double seconds);

// What Qorv_StartRealPlay returned: the handle (<= 0: none) and the error it wrote.
struct LiveOpenCall {
  Long handle = 0;
  int error = 0;
};

// Qorv_StartRealPlay of `channel` into `state` (kept by the session), waited for so that an
// interrupt ends the wait (Session::callInterruptibly); a view the plug-in opens after the
// tool gave up on it is stopped by the session's clean-up.
std::shared_ptr<const LiveOpenCall> startLiveView(Session& session, Long login, int channel,
                                                  int streamType, StreamState& state);

// The channel Qorv_MakeKeyFrame needs for a host channel. Brivane hands it to the device
// as it is, without the channel mapping its other calls make: its channel by the device's
// layout when there is one (IP channels included), else host channel + 1 (its devices
// count channels from 1); Calmoth's (and an unrecognised plug-in's) the host channel. Nothing for a
// channel the layout says the device does not have: such a request cannot succeed, and another
// number would be another camera's.
std::optional<int> keyFrameChannel(Family family, const std::optional<ChannelLayout>& layout,
                                   int hostChannel);

// A key frame asked on a channel the device does not have: refused before Qorv_MakeKeyFrame
// (exit 2), as no device number would be right.
Failure noSuchChannel(int hostChannel, const std::optional<ChannelLayout>& layout);

// Qorv_MakeKeyFrame with the channel as given, or throws Failure naming that channel.
void requestKeyFrame(Session& session, Long login, int channel, int streamType);

// For a live view that asks its own key frames (record, snapshot, live -o -): the channel
// to ask them on, or nothing after a warning on `out` that none is asked.
std::optional<int> liveKeyFrameChannel(const Session& session,
                                       const std::optional<ChannelLayout>& layout, int hostChannel,
                                       Output& out);

// ---- PTZ
// -------------------------------------------------------------------------------------------

struct PtzRequest {
  int code = 0;
  const PtzActionInfo* action = nullptr;  // null: a raw code
  int channel = 0;
  int speed = 8;
  int preset = 1;
  int cruise = 1;
  int point = 0;
  int dwell = 5;
  int stepSpeed = 4;
  int aux = 2;
  int holdMilliseconds = 500;   // movements: time between start and stop; 0 = start only
  std::optional<int> stopFlag;  // overrides the action's own
};

struct PtzCall {
  int code;
  int stopFlag;
  bool result;
};

struct PtzResult {
  std::vector<PtzCall> calls;
  double milliseconds = 0;
};

// "code 21 (zoom-in)": the code, with the action's name when there is one.
std::string ptzCodeLabel(int code, const PtzActionInfo* action);
// "; Brivane does not carry it out" for an action the family ignores, else nothing.
std::string ptzUnsupportedHint(Family family, const PtzActionInfo* action);

// Sends the command (a movement: start, hold, stop). Throws Failure on a false result.
PtzResult runPtz(Session& session, Long login, const PtzRequest& request);

// Brivane drives PTZ through the live view of the channel; this opens one (sub stream,
// data ignored) for that family and nothing for the others.
OpenHandle openPtzLiveView(Session& session, Long login, int channel);

struct CruisePointInfo {
  int index, preset, speed, dwell;
};

struct CruiseInfo {
  int number = 0;
  bool answered = false;  // the device reported on this cruise
  std::vector<CruisePointInfo> points;
};

struct CruiseListResult {
  bool callResult = false;
  std::vector<CruiseInfo> cruises;  // all 32
};

CruiseListResult readCruiseList(Session& session, Long login, int channel);
Json cruiseJson(const CruiseInfo& cruise);

// ---- Record search
// -------------------------------------------------------------------------------

struct SearchRequest {
  int channel = 0;
  std::time_t from = 0;
  std::time_t to = 0;
  int recordType = 0;
  int maxCount = 200;
  int timeoutMilliseconds = 20000;
};

struct SearchResult {
  std::vector<RecordFileInfo> entries;  // copied during the callbacks
  double milliseconds = 0;
  int pages = 0;           // queries made (Brivane pages past its 60 entries a query)
  bool truncated = false;  // there may be recordings the list does not hold
  std::string truncatedWhy;
};

// Every recording of the window, up to maxCount: Brivane is asked again from the last
// entry's start while it returns full pages of 60; for the others a list that fills
// maxCount is marked truncated.
SearchResult searchRecordings(Session& session, Long login, const SearchRequest& request);

// The length of a found file in bytes (Calmoth reports kilobytes).
std::uint64_t recordBytes(const RecordFileInfo& entry, Family family);
Json recordJson(const RecordFileInfo& entry, std::size_t index, Family family);
Table recordTable(const std::vector<RecordFileInfo>& entries, Family family);

// ---- Playback
// -----------------------------------------------------------------------------------------

struct PlaybackRequest {
  std::optional<RecordFileInfo> file;  // by file; otherwise by time
  int channel = 0;
  std::time_t from = 0;
  std::time_t to = 0;
  // How long to play at most; with endWithRecording, 0 is no limit.
  double seconds = 10;
  // End when the recording ends (PlaybackEnd::recording below) rather than at `seconds` alone.
  bool endWithRecording = false;
  int speedSteps = 0;              // > 0 faster, < 0 slower, one Qorv_PlaybackControl each
  int pauseMilliseconds = 0;       // pause this long after a third of the time
  std::optional<int> seekSeconds;  // seek to this offset after two thirds of the time
  std::string output;
  // Given every block (StreamState::tap), and asked between slices whether to end before
  // the time (the reader of the stream went away).
  std::function<void(const std::uint8_t*, std::size_t, SteadyClock::time_point)> tap;
  std::function<bool()> endEarly;
};

// Why a playback ended.
enum class PlaybackEnd {
  recording,    // its content reached the recording's (or the window's) end, and the data stopped
  dataStopped,  // no data for kPlaybackQuiet after data came: the device sent its last
  seconds,      // the time given
  reader,       // the reader of the stream went away (endEarly)
  interrupted,
  fileFailed,  // a write of the output file failed (the command then fails with the reason)
};

// Neither plug-in tells a playback's end: the device stops sending. A paced playback that
// brings nothing this long after data came is over (a by-time window whose recordings end
// before it does ends so)...
inline constexpr auto kPlaybackQuiet = std::chrono::seconds(3);
// ... and one whose content reached the recording's last second is over after this long.
inline constexpr auto kPlaybackEndQuiet = std::chrono::seconds(1);

// "recording-end", "data-stopped", "seconds", "reader", "interrupted".
std::string_view playbackEndName(PlaybackEnd end);

struct PlaybackResult {
  Long handle = 0;
  PlaybackEnd end = PlaybackEnd::seconds;
  double recordingSeconds = 0;       // the file's length, or the window's
  double firstDataLimitSeconds = 0;  // how long the first data was waited for
  StreamSummary stream;
  std::uint64_t bytesWhilePaused = 0;
  std::optional<std::time_t> contentTimeBeforeSeek;
  std::optional<std::time_t> contentTimeAfterSeek;
  std::vector<std::string> steps;  // controls sent, in order
};

PlaybackResult runPlayback(Session& session, Long login, const PlaybackRequest& request,
                           ProgressBar* progress);

// ---- Download
// ----------------------------------------------------------------------------------------

struct DownloadRequest {
  RecordFileInfo file{};
  int channel = 0;
  std::string target;
  int idleTimeoutMilliseconds = 30000;  // no progress for this long: give up (exit 5)
};

struct DownloadResult {
  Long handle = 0;
  std::string target;
  std::uint64_t fileBytes = 0;
  std::string format;  // "avi", "raw", or "missing"
  double milliseconds = 0;
  int total = 0;
  int position = 0;
  std::uint64_t progressCalls = 0;
};

DownloadResult runDownload(Session& session, Long login, const DownloadRequest& request,
                           ProgressBar* progress);
// "avi" for a RIFF AVI file, "raw" for anything else, "missing" when there is no file.
std::string detectFileFormat(const std::string& path);

// What ffprobe, an independent reader, makes of a written file (the AVI downloads).
struct FfprobeReport {
  bool available = false;  // ffprobe is installed
  bool ok = false;         // it read the file and found streams in it
  std::string summary;     // "h264 352x288 750 packets, pcm_alaw 8000 Hz 750 packets, 30.0 s"
  std::string error;       // its complaint, when it did not
  Json json = Json::object();
};

FfprobeReport probeWithFfprobe(const std::string& path);

// ---- Talk
// -------------------------------------------------------------------------------------------------

struct TalkRequest {
  double seconds = 3;
  double frequency = 440;
  TalkFormat format{1, 16, 8000};
  int blockMilliseconds = 40;
};

struct TalkResult {
  Long handle = 0;
  std::uint64_t sentBlocks = 0;
  std::uint64_t sentBytes = 0;
  std::uint64_t refusedBlocks = 0;
  std::uint64_t receivedBlocks = 0;
  std::uint64_t receivedBytes = 0;
  std::uint64_t receivedFrames = 0;  // media frames in what came back, if it was framed
  double seconds = 0;
};

TalkResult runTalk(Session& session, Long login, const TalkRequest& request, ProgressBar* progress);

// ---- Configuration, I/O, clock
// -----------------------------------------------------------------------------

// Qorv_GetDevConfig into `record` (of the command's size), or throws Failure.
void getConfig(Session& session, Long login, int command, int channel, void* record);
// Qorv_SetDevConfig, or throws Failure.
void setConfig(Session& session, Long login, int command, int channel, void* record, int option);

Json textsJson(const ConfigTextTable& table, bool all);
Json statesJson(const ConfigStateList& list);
Json settingsJson(const ConfigSettingsBlock& block);
std::vector<std::string> textsLines(const ConfigTextTable& table, bool all);
std::vector<std::string> statesLines(const ConfigStateList& list);
std::vector<std::string> settingsLines(const ConfigSettingsBlock& block);

// Qorv_IoControl with `buffer` (written back by the device, if it does), or throws Failure.
void ioControl(Session& session, Long login, int selector, std::vector<std::uint8_t>& buffer);

// Qorv_SynDeviceTime, or throws Failure.
void syncDeviceTime(Session& session, Long login);

}  // namespace qorv::host::cli
