// live -o - and playback -o -: the stream written to stdout as a player reads it (see
// cmd_live_stdout.cpp); built with the gateway.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <string>

#include "operations.h"
#include "output.h"
#include "session.h"
#include "unit_sink.h"

namespace qorv::host::gateway {
class LocalPipeline;
}

namespace qorv::host::cli {

// The output path that means stdout.
inline constexpr const char* kStdoutPath = "-";

// A path option's value made absolute (userPath()), except "-".
CLI::Validator userPathOrStdout();

class ElementaryStreamSink;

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
  // The pipe's reader closed it (a write failed).
  bool readerGone();
  // Ends the stream (the muxer's last bytes) and flushes stdout.
  void finish();

  struct Muxed;

 private:
  std::ostream& m_stream;
  std::unique_ptr<Muxed> m_muxed;
  std::unique_ptr<gateway::LocalPipeline> m_pipeline;
  std::shared_ptr<gateway::UnitSink> m_sink;
  std::shared_ptr<ElementaryStreamSink> m_elementary;
};

// `format`: "mkv" or "h264". Throws Failure.
void liveToStdout(Session& session, Long login, const LiveRequest& request,
                  const std::string& format, Output& out);
// The playback of `request` (its output ignored) to stdout; the result as runPlayback's.
PlaybackResult playbackToStdout(Session& session, Long login, PlaybackRequest request,
                                const std::string& format, Output& out);

}  // namespace qorv::host::cli
