#include "local_pipeline.h"

#include <fcntl.h>
#include <gst/app/gstappsrc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "exit_codes.h"
#include "failure.h"

namespace qorv::host::gateway {

LocalPipeline::LocalPipeline(const std::string& description) {
  std::string why;
  if (!initGstreamer(why)) throw cli::Failure(cli::kExitCallFailed, "GStreamer: " + why);
  GError* error = nullptr;
  m_pipeline = gst_parse_launch(description.c_str(), &error);
  if (error) {
    const std::string message = error->message;
    g_error_free(error);
    // gst_parse_launch may return a pipeline along with an error. The destructor does not run
    // after a throwing constructor, so it is released here.
    if (m_pipeline) gst_object_unref(m_pipeline);
    m_pipeline = nullptr;
    throw cli::Failure(cli::kExitCallFailed, "GStreamer pipeline: " + message);
  }
}

LocalPipeline::~LocalPipeline() {
  if (!m_pipeline) return;
  // GStreamer requires an element to be in the NULL state before its last reference goes.
  gst_element_set_state(m_pipeline, GST_STATE_NULL);
  gst_object_unref(m_pipeline);
}

// The caller owns the reference returned. A description of a single element gives no bin, hence
// nullptr.
GstElement* LocalPipeline::element(const char* name) const {
  return GST_IS_BIN(m_pipeline) ? gst_bin_get_by_name(GST_BIN(m_pipeline), name) : nullptr;
}

std::shared_ptr<AppsrcSink> LocalPipeline::sink() const {
  GstElement* video = element("video");
  GstElement* audio = element("audio");
  // Files, pipes and snapshots are written at once, whatever the units' times.
  auto sink = std::make_shared<AppsrcSink>(video, audio, AppsrcSink::Placement::asTimed);
  // AppsrcSink holds references of its own, so the ones from element() are dropped.
  if (video) gst_object_unref(video);
  if (audio) gst_object_unref(audio);
  return sink;
}

void LocalPipeline::play() { gst_element_set_state(m_pipeline, GST_STATE_PLAYING); }

void LocalPipeline::stop() { gst_element_set_state(m_pipeline, GST_STATE_NULL); }

PipelineEnd LocalPipeline::wait(std::chrono::steady_clock::time_point deadline,
                                const std::function<bool()>& stop, std::string& error) {
  GstBus* bus = gst_element_get_bus(m_pipeline);
  PipelineEnd end = PipelineEnd::timedOut;
  for (;;) {
    if (stop && stop()) {
      end = PipelineEnd::stopped;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    const auto slice =
        std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(100));
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus, static_cast<GstClockTime>(slice.count()),
        static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (!message) continue;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      GError* e = nullptr;
      gst_message_parse_error(message, &e, nullptr);
      error = e ? e->message : "pipeline error";
      if (e && e->domain == GST_RESOURCE_ERROR && e->code == GST_RESOURCE_ERROR_NO_SPACE_LEFT)
        m_diskFull = true;
      if (e) g_error_free(e);
      end = PipelineEnd::error;
    } else {
      end = PipelineEnd::endOfStream;
    }
    gst_message_unref(message);
    break;
  }
  gst_object_unref(bus);
  return end;
}

// The pipeline must be playing, as end-of-stream reaches the bus only in that state. A timeout or
// an error gives false, and `error` is set just for the latter.
bool LocalPipeline::finish(std::chrono::milliseconds grace, std::string& error) {
  for (const char* name : {"video", "audio"}) {
    if (GstElement* src = element(name)) {
      gst_app_src_end_of_stream(GST_APP_SRC(src));
      gst_object_unref(src);
    }
  }
  return wait(std::chrono::steady_clock::now() + grace, {}, error) == PipelineEnd::endOfStream;
}

// ---- recordings cut short ----------------------------------------------------------------

namespace {

// A file read and written at offsets, closed when it goes.
class RandomAccessFile {
 public:
  explicit RandomAccessFile(const std::string& path)
      : m_fd(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    struct stat st {};
    if (m_fd >= 0 && ::fstat(m_fd, &st) == 0) m_size = static_cast<std::uint64_t>(st.st_size);
  }
  ~RandomAccessFile() {
    if (m_fd >= 0) ::close(m_fd);
  }
  RandomAccessFile(const RandomAccessFile&) = delete;
  RandomAccessFile& operator=(const RandomAccessFile&) = delete;

  bool open() const { return m_fd >= 0; }
  std::uint64_t size() const { return m_size; }
  // Up to `count` bytes at `at` (fewer at the end of the file); false on a read error.
  bool read(std::uint64_t at, std::uint8_t* to, std::size_t count, std::size_t& got) {
    got = 0;
    while (got < count && at + got < m_size) {
      const ssize_t n = ::pread(m_fd, to + got, count - got, static_cast<off_t>(at + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Bytes that were there already: a rewrite in place takes no new space.
  bool overwrite(std::uint64_t at, const std::uint8_t* from, std::size_t count) {
    while (count > 0) {
      const ssize_t n = ::pwrite(m_fd, from, count, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      from += n;
      at += static_cast<std::uint64_t>(n);
      count -= static_cast<std::size_t>(n);
    }
    return true;
  }
  bool truncate(std::uint64_t size) {
    if (::ftruncate(m_fd, static_cast<off_t>(size)) != 0) return false;
    m_size = size;
    return true;
  }

 private:
  int m_fd;
  std::uint64_t m_size = 0;
};

// ---- Matroska: EBML elements, each an ID and a size (variable-length integers).

constexpr std::uint32_t kEbmlHeader = 0x1A45DFA3;
constexpr std::uint32_t kSegment = 0x18538067;
constexpr std::uint32_t kCluster = 0x1F43B675;
constexpr std::uint32_t kTracks = 0x1654AE6B;
constexpr std::uint32_t kSimpleBlock = 0xA3;
constexpr std::uint32_t kBlockGroup = 0xA0;

// The elements that sit beside clusters in a segment: one of them ends a cluster of
// unknown size.
bool isSegmentChild(std::uint32_t id) {
  switch (id) {
    case kCluster:
    case 0x114D9B74:  // SeekHead
    case 0x1549A966:  // Info
    case kTracks:
    case 0x1C53BB6B:  // Cues
    case 0x1254C367:  // Tags
    case 0x1043A770:  // Chapters
    case 0x1941A469:  // Attachments
      return true;
    default: return false;
  }
}

struct Element {
  std::uint64_t at = 0;  // where its ID starts
  std::uint32_t id = 0;
  std::uint64_t sizeAt = 0;
  int sizeWidth = 0;
  bool unknownSize = false;  // all ones: runs to the end of its parent (a live muxer's)
  std::uint64_t size = 0;
  std::uint64_t body = 0;
  std::uint64_t end() const { return body + size; }
};

// The element header at `at`; nothing when it is not whole before the end of the file
// or is no valid header.
std::optional<Element> readElement(RandomAccessFile& file, std::uint64_t at, bool& readFailed) {
  std::array<std::uint8_t, 12> head{};
  std::size_t got = 0;
  if (!file.read(at, head.data(), head.size(), got)) {
    readFailed = true;
    return std::nullopt;
  }
  const auto width = [](std::uint8_t first) {
    int w = 1;
    for (std::uint8_t mask = 0x80; w <= 8 && !(first & mask); mask >>= 1) ++w;
    return w;
  };
  if (got < 2 || head[0] == 0) return std::nullopt;
  const int idWidth = width(head[0]);
  if (idWidth > 4 || got < static_cast<std::size_t>(idWidth) + 1) return std::nullopt;
  Element e;
  e.at = at;
  for (int i = 0; i < idWidth; ++i) e.id = (e.id << 8) | head[static_cast<std::size_t>(i)];
  const std::uint8_t first = head[static_cast<std::size_t>(idWidth)];
  if (first == 0) return std::nullopt;
  e.sizeWidth = width(first);
  if (got < static_cast<std::size_t>(idWidth + e.sizeWidth)) return std::nullopt;
  e.sizeAt = at + static_cast<std::uint64_t>(idWidth);
  std::uint64_t value = first & (0xFFu >> e.sizeWidth);
  for (int i = 1; i < e.sizeWidth; ++i)
    value = (value << 8) | head[static_cast<std::size_t>(idWidth + i)];
  e.unknownSize = value == (std::uint64_t{1} << (7 * e.sizeWidth)) - 1;
  e.size = e.unknownSize ? 0 : value;
  e.body = at + static_cast<std::uint64_t>(idWidth + e.sizeWidth);
  return e;
}

// Writes `size` into the element's size field, of the width it has; a size too large
// for it stays unknown (valid for a segment and a cluster).
bool setElementSize(RandomAccessFile& file, const Element& e, std::uint64_t size) {
  const std::uint64_t largest = (std::uint64_t{1} << (7 * e.sizeWidth)) - 2;
  const std::uint64_t value = size <= largest ? size : (std::uint64_t{1} << (7 * e.sizeWidth)) - 1;
  std::array<std::uint8_t, 8> bytes{};
  const auto width = static_cast<std::size_t>(e.sizeWidth);
  for (std::size_t i = 0; i < width; ++i)
    bytes[i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
  bytes[0] |= static_cast<std::uint8_t>(0x80u >> (width - 1));
  return file.overwrite(e.sizeAt, bytes.data(), width);
}

struct ClusterScan {
  std::uint64_t wholeEnd = 0;  // after its last whole child
  bool blocks = false;         // a whole block is among them
  bool truncated = false;      // a child runs past the end of the file
};

// The children of a cluster from `body` up to `limit` (its end, or the end of the file for
// one of unknown size, which the next segment child ends).
ClusterScan scanCluster(RandomAccessFile& file, std::uint64_t body, std::uint64_t limit,
                        bool& readFailed) {
  ClusterScan scan;
  scan.wholeEnd = body;
  for (std::uint64_t at = body; at < limit;) {
    const std::optional<Element> child = readElement(file, at, readFailed);
    if (!child || child->unknownSize || child->end() > file.size()) {
      scan.truncated = !child || !isSegmentChild(child->id);
      break;
    }
    if (isSegmentChild(child->id)) break;
    if (child->id == kSimpleBlock || child->id == kBlockGroup) scan.blocks = true;
    scan.wholeEnd = at = child->end();
  }
  return scan;
}

std::optional<TrimmedRecording> trimMatroska(RandomAccessFile& file, std::string& error) {
  TrimmedRecording result;
  result.bytes = file.size();
  bool readFailed = false;
  const std::optional<Element> header = readElement(file, 0, readFailed);
  const std::optional<Element> segment =
      header && header->id == kEbmlHeader && !header->unknownSize && header->end() <= file.size()
          ? readElement(file, header->end(), readFailed)
          : std::nullopt;
  if (readFailed) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  if (!segment || segment->id != kSegment) return result;  // not even a whole header
  const std::uint64_t segmentLimit =
      segment->unknownSize ? file.size() : std::min(segment->end(), file.size());
  std::uint64_t cut = file.size();
  bool tracks = false;
  bool blocks = false;
  for (std::uint64_t at = segment->body; at < segmentLimit;) {
    const std::optional<Element> e = readElement(file, at, readFailed);
    if (!e) {
      cut = at;
      break;
    }
    if (e->id == kCluster) {
      const bool whole = !e->unknownSize && e->end() <= file.size();
      const ClusterScan scan =
          scanCluster(file, e->body, whole ? e->end() : file.size(), readFailed);
      if (whole || (e->unknownSize && !scan.truncated)) {
        // Whole, or of unknown size and ended by the next segment child or the file's end.
        blocks = blocks || scan.blocks;
        at = whole ? e->end() : scan.wholeEnd;
        continue;
      }
      // Cut short: its whole blocks are kept, its size saying so.
      if (scan.blocks) {
        cut = scan.wholeEnd;
        blocks = true;
        if (!setElementSize(file, *e, cut - e->body)) readFailed = true;
      } else {
        cut = at;
      }
      break;
    }
    if (e->unknownSize || e->end() > file.size()) {
      cut = at;
      break;
    }
    tracks = tracks || e->id == kTracks;
    at = e->end();
  }
  if (!readFailed) {
    result.cut = cut < file.size();
    if (!segment->unknownSize && segment->end() > cut &&
        !setElementSize(file, *segment, cut - segment->body))
      readFailed = true;
    else if (result.cut && !file.truncate(cut))
      readFailed = true;
  }
  if (readFailed) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  result.bytes = file.size();
  result.playable = tracks && blocks;
  return result;
}

// ---- MP4: boxes, each a 32-bit size (or 1 and a 64-bit one after the type) and a type.

std::uint32_t bigEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

// Calls `each(type, body, size)` for the boxes inside `bytes` (a box's body).
template <class Each>
void forEachBox(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t to,
                Each&& each) {
  for (std::size_t at = from; at + 8 <= to;) {
    const std::size_t size = bigEndian32(&bytes[at]);
    if (size < 8 || size > to - at) return;
    each(std::string_view(reinterpret_cast<const char*>(&bytes[at + 4]), 4), at + 8, size - 8);
    at += size;
  }
}

// The tracks a movie header declares (its trak boxes).
int trackCount(const std::vector<std::uint8_t>& moov) {
  int count = 0;
  forEachBox(moov, 0, moov.size(), [&](std::string_view type, std::size_t, std::size_t) {
    if (type == "trak") ++count;
  });
  return count;
}

// The tracks a fragment carries (the track ID of each traf's tfhd, after its version and
// flags).
std::vector<std::uint32_t> fragmentTracks(const std::vector<std::uint8_t>& moof) {
  std::vector<std::uint32_t> tracks;
  forEachBox(moof, 0, moof.size(), [&](std::string_view type, std::size_t body, std::size_t size) {
    if (type != "traf") return;
    forEachBox(moof, body, body + size,
               [&](std::string_view inner, std::size_t innerBody, std::size_t innerSize) {
                 if (inner == "tfhd" && innerSize >= 8)
                   tracks.push_back(bigEndian32(&moof[innerBody + 4]));
               });
  });
  return tracks;
}

std::optional<TrimmedRecording> trimMp4(RandomAccessFile& file, std::string& error) {
  // Headers are small; a larger one is taken as not the muxer's.
  constexpr std::uint64_t kLargestHeaderBox = 1 << 20;
  TrimmedRecording result;
  std::uint64_t cut = file.size();
  std::uint64_t lastStart = 0;
  std::string lastType;
  int tracks = 0;  // declared by the movie header
  bool movie = false;
  bool fragmented = false;
  bool media = false;                          // an mdat (a movie not in fragments)
  std::vector<std::uint32_t> pending;          // the tracks of the fragment header just read
  std::vector<std::uint32_t> tracksWithMedia;  // tracks of whole fragments
  const auto readBody = [&](std::uint64_t at, std::uint64_t size, std::vector<std::uint8_t>& to) {
    to.assign(static_cast<std::size_t>(size), 0);
    std::size_t got = 0;
    return file.read(at, to.data(), to.size(), got) && got == to.size();
  };
  for (std::uint64_t at = 0; at < file.size();) {
    std::array<std::uint8_t, 16> head{};
    std::size_t got = 0;
    if (!file.read(at, head.data(), head.size(), got)) {
      error = std::strerror(errno);
      return std::nullopt;
    }
    if (got < 8) {
      cut = at;
      break;
    }
    std::uint64_t size = bigEndian32(head.data());
    std::uint64_t headerSize = 8;
    if (size == 1) {
      if (got < 16) {
        cut = at;
        break;
      }
      size = (std::uint64_t{bigEndian32(&head[8])} << 32) | bigEndian32(&head[12]);
      headerSize = 16;
    } else if (size == 0) {
      size = file.size() - at;  // to the end of the file: whole by its own account
    }
    if (size < headerSize || size > file.size() - at) {
      cut = at;
      break;
    }
    const std::string type(reinterpret_cast<const char*>(head.data()) + 4, 4);
    if (type == "moov" || type == "moof") {
      std::vector<std::uint8_t> body;
      if (size > kLargestHeaderBox || !readBody(at + headerSize, size - headerSize, body)) {
        cut = at;
        break;
      }
      if (type == "moov") {
        movie = true;
        tracks = trackCount(body);
      } else {
        fragmented = true;
        pending = fragmentTracks(body);
      }
    } else if (type == "mdat") {
      media = true;
      for (const std::uint32_t track : pending)
        if (std::find(tracksWithMedia.begin(), tracksWithMedia.end(), track) ==
            tracksWithMedia.end())
          tracksWithMedia.push_back(track);
      pending.clear();
    }
    lastStart = at;
    lastType = type;
    at += size;
  }
  // A fragment's header without its data goes too.
  if (lastType == "moof") cut = std::min(cut, lastStart);
  if (cut < file.size()) {
    result.cut = true;
    if (!file.truncate(cut)) {
      error = std::strerror(errno);
      return std::nullopt;
    }
  }
  result.bytes = file.size();
  // Every track declared has frames: players refuse a track without any.
  result.playable = movie && tracks > 0 &&
                    (fragmented ? static_cast<int>(tracksWithMedia.size()) >= tracks : media);
  return result;
}

}  // namespace

std::optional<TrimmedRecording> trimRecording(const std::string& path, std::string& error) {
  RandomAccessFile file(path);
  if (!file.open()) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  const std::string_view name = path;
  if (name.size() >= 4 && name.substr(name.size() - 4) == ".mp4") return trimMp4(file, error);
  return trimMatroska(file, error);
}

}  // namespace qorv::host::gateway
