// The live views the gateway's commands read through a feed (record, snapshot, live -o -)
// and the streams on stdout it lends to live and playback (see cmd_live_stdout.cpp).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "live_feed.h"
#include "operations.h"
#include "output.h"
#include "session.h"
#include "stdout_streams.h"
#include "unit_sink.h"

namespace qorv::host::gateway {
class LocalPipeline;
}

namespace qorv::host::cli {

// The stream a player reads on stdout: Matroska through a muxing pipeline, or the H.264
// elementary stream as it comes. `format`: "mkv" or "h264"; throws Failure.
class StdoutStream {
 public:
  StdoutStream(const std::string& format, Output& out);
  ~StdoutStream();
  StdoutStream(const StdoutStream&) = delete;
  StdoutStream& operator=(const StdoutStream&) = delete;

  // Where the units go.
  std::shared_ptr<gateway::UnitSink> sink() const { return m_sink; }
  // Nothing more can be written: a write failed, or the pipe's reader closed it (seen
  // also while nothing is written). Asked between waits.
  bool ended();
  // Ends the stream (the muxer's last bytes) and flushes stdout. A reader that closed the
  // pipe is noted on stderr; any other failed write throws Failure (exit 6, the reason).
  void finish(Output& out);

  class Writer;

 private:
  bool readerClosed();

  int m_fd;  // the descriptor stdout's writes go to
  bool m_readerClosed = false;
  std::shared_ptr<Writer> m_writer;
  std::unique_ptr<gateway::LocalPipeline> m_pipeline;
  std::shared_ptr<gateway::UnitSink> m_sink;
};

// For a view read through a feed, between its waits: asks for the key frame the feed's sink
// waits for, if it waits, on `sentChannel`; a request the plug-in refuses is a warning
// naming the channel it was sent as (the view then starts at the device's next key frame
// of its own).
void askKeyFrameIfWanted(gateway::LiveFeed& feed, Long login, std::optional<int> sentChannel,
                         int hostChannel, Output& out);

// `format`: "mkv" or "h264". Throws Failure.
void liveToStdout(Session& session, Long login, const LiveRequest& request,
                  const std::string& format, Output& out);
// The playback of `request` (its output ignored) to stdout; the result as runPlayback's.
PlaybackResult playbackToStdout(Session& session, Long login, PlaybackRequest request,
                                const std::string& format, Output& out);

}  // namespace qorv::host::cli
