#include "avi_writer.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "../utf16.h"
#include "qorv_media/little_endian.h"

namespace qorv::avi {

using media::putLe16;
using media::putLe32;

namespace {

// Room left in the header area for streams added after the first sample: two more
// streams with their super indexes and formats of up to a few KiB.
constexpr std::size_t kSpareHeaderBytes = 16u << 10;
constexpr std::size_t kHeaderAlign = 4096;

constexpr std::uint32_t AVIF_HASINDEX = 0x00000010;
constexpr std::uint32_t AVIF_ISINTERLEAVED = 0x00000100;
constexpr std::uint32_t AVIF_TRUSTCKTYPE = 0x00000800;
constexpr std::uint8_t AVI_INDEX_OF_INDEXES = 0x00;
constexpr std::uint8_t AVI_INDEX_OF_CHUNKS = 0x01;
constexpr std::uint32_t kNotKeyFrame = 0x80000000u;

constexpr std::size_t kSuperIndexSize = 24 + 16 * AviWriter::kSuperIndexEntries;
constexpr std::size_t kDmlhSize = 248;
constexpr std::size_t kOdmlListSize = 12 + 8 + kDmlhSize;  // LIST odml { dmlh }

// Per stream type: the two letters of its chunk ids and the smallest format it takes.
struct TypeRule {
  FOURCC type;
  char twocc[3];
  std::size_t minFormat;
};
constexpr TypeRule kTypeRules[] = {
    {streamtypeVIDEO, "dc", sizeof(BITMAPINFOHEADER)},
    {streamtypeAUDIO, "wb", 16},  // a WAVEFORMATEX without its cbSize
    {streamtypeTEXT, "tx", 1},
};
constexpr TypeRule kOtherType = {0, "dc", 1};

constexpr const TypeRule& ruleFor(FOURCC type) {
  for (const TypeRule& r : kTypeRules)
    if (r.type == type) return r;
  return kOtherType;
}

constexpr std::uint32_t fourcc(const char* s) { return mmioFOURCC(s[0], s[1], s[2], s[3]); }

constexpr std::size_t padded(std::size_t n) { return n + (n & 1); }

std::uint32_t clamp32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFFu));
}

// Grows a vector ahead of a push_back that must not fail after the chunk went out.
template <class T>
void makeRoomForOne(std::vector<T>& v) {
  if (v.size() == v.capacity()) v.reserve(std::max<std::size_t>(64, v.capacity() * 2));
}

std::size_t nameChunkSize(const std::string& name) {
  return name.empty() ? 0 : 8 + padded(name.size() + 1);
}

}  // namespace

// Little-endian output into memory with RIFF chunk helpers: startTag writes the fourcc
// and a placeholder size and returns the chunk's offset; endTag pads to an even length
// and fills the size in.
class ByteOut {
 public:
  std::size_t tell() const { return bytes_.size(); }
  void w8(std::uint8_t v) { bytes_.push_back(v); }
  void wl16(std::uint16_t v) {
    std::uint8_t b[2];
    putLe16(b, v);
    bytes(b, 2);
  }
  void wl32(std::uint32_t v) {
    std::uint8_t b[4];
    putLe32(b, v);
    bytes(b, 4);
  }
  void wl64(std::uint64_t v) {
    wl32(static_cast<std::uint32_t>(v));
    wl32(static_cast<std::uint32_t>(v >> 32));
  }
  void wfourcc(const char* tag) { wl32(fourcc(tag)); }
  void bytes(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + n);
  }
  void zeros(std::size_t n) { bytes_.resize(bytes_.size() + n, 0); }
  std::size_t startTag(std::uint32_t tag) {
    std::size_t at = tell();
    wl32(tag);
    wl32(0);
    return at;
  }
  std::size_t startTag(const char* tag) { return startTag(fourcc(tag)); }
  std::size_t startList(const char* type) {
    std::size_t at = startTag("LIST");
    wfourcc(type);
    return at;
  }
  void endTag(std::size_t start) {
    std::size_t size = tell() - start - 8;
    if (size & 1) w8(0);
    put32(start + 4, static_cast<std::uint32_t>(size));
  }
  void put32(std::size_t at, std::uint32_t v) { putLe32(bytes_.data() + at, v); }
  std::vector<std::uint8_t>& data() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

AviWriter::AviWriter(std::unique_ptr<FileSink> sink, std::uint32_t partLimit)
    : sink_(std::move(sink)), partLimit_(partLimit) {}

Status AviWriter::addStream(const AVISTREAMINFOW& info, std::size_t* index) {
  if (streams_.size() >= kMaxStreams) return Status::Unsupported;
  if (info.dwScale == 0 || info.dwRate == 0) return Status::BadParam;
  Stream s;
  s.info = info;
  s.info.dwLength = 0;
  const std::size_t n = streams_.size();
  const TypeRule& rule = ruleFor(info.fccType);
  s.chunkId = mmioFOURCC('0' + n / 10, '0' + n % 10, rule.twocc[0], rule.twocc[1]);
  WCHAR name[65] = {};
  std::copy(std::begin(info.szName), std::end(info.szName), name);
  s.name = win32::utf16ToUtf8(name);
  s.superIndex.reserve(kSuperIndexEntries);
  streams_.push_back(std::move(s));
  if (sealed_) {
    std::size_t end = hdrlEnd();
    Status st =
        (end == headerEnd_ || end + 8 <= headerEnd_) ? writeHeaderArea(false) : Status::NoRoom;
    if (st != Status::Ok) {
      streams_.pop_back();
      return st;
    }
  }
  *index = n;
  return Status::Ok;
}

Status AviWriter::setFormat(std::size_t stream, const void* format, std::size_t size) {
  Stream& s = streams_[stream];
  if (s.chunks) return Status::Unsupported;  // no format changes mid-stream
  if (size > kMaxFormatSize) return Status::BadSize;
  if (size < ruleFor(s.info.fccType).minFormat) return Status::BadFormat;
  if (s.info.fccType == streamtypeVIDEO) {
    BITMAPINFOHEADER bih;
    std::memcpy(&bih, format, sizeof bih);
    if (bih.biSize < sizeof bih || bih.biSize > size) return Status::BadFormat;
  } else if (s.info.fccType == streamtypeAUDIO) {
    WAVEFORMATEX wfx{};
    std::memcpy(&wfx, format, std::min(size, sizeof wfx));
    if (wfx.nBlockAlign == 0 || wfx.nChannels == 0) return Status::BadFormat;
    if (size >= sizeof wfx && sizeof wfx + wfx.cbSize > size) return Status::BadFormat;
  }
  std::vector<std::uint8_t> previous = std::move(s.format);
  const auto* p = static_cast<const std::uint8_t*>(format);
  s.format.assign(p, p + size);
  if (sealed_) {
    std::size_t end = hdrlEnd();
    Status st =
        (end == headerEnd_ || end + 8 <= headerEnd_) ? writeHeaderArea(false) : Status::NoRoom;
    if (st != Status::Ok) {
      s.format = std::move(previous);
      return st;
    }
  }
  return Status::Ok;
}

Status AviWriter::write(std::size_t stream, const void* data, std::uint32_t size,
                        std::int32_t samples, bool keyFrame, std::int32_t* samplesWritten) {
  Stream& s = streams_[stream];
  if (s.format.empty()) return Status::BadFormat;
  if (size > kMaxChunkSize) return Status::BadSize;
  std::uint32_t count = 1;
  if (s.info.dwSampleSize == 0) {
    if (samples != 1) return Status::BadParam;
  } else {
    if (size % s.info.dwSampleSize) return Status::BadSize;
    count = size / s.info.dwSampleSize;
    keyFrame = true;  // every block of fixed-size samples stands alone
  }
  if (!sealed_) {
    Status st = seal();
    if (st != Status::Ok) return st;
  }
  const std::uint64_t chunkTotal = 8 + padded(size);
  if (chunksInPart_ > 0 && (sink_->tell() + chunkTotal - riffStart_ > partLimit_ ||
                            chunksInPart_ >= kMaxChunksPerPart)) {
    Status st = rollOver();
    if (st != Status::Ok) return st;
  }
  // Disk room for the chunk and for closing the file over it: a full disk refuses this
  // chunk, never the indexes of those already written.
  if (!sink_->reserve(sink_->tell() + chunkTotal + closingBytes(stream)))
    return Status::WriteFailed;
  // Index room first: once the chunk is in the file, nothing may fail.
  makeRoomForOne(s.partIndex);
  if (part_ == 0) makeRoomForOne(idx1_);

  const std::uint64_t at = sink_->tell();
  std::uint8_t header[8];
  putLe32(header, s.chunkId);  // ckid
  putLe32(header + 4, size);   // cksize
  std::uint8_t pad = 0;
  iovec parts[3] = {{header, 8}, {const_cast<void*>(data), size}, {&pad, size & 1u}};
  if (!sink_->append(parts, 3)) return Status::WriteFailed;

  const std::uint64_t base = moviStart_ + 8;  // the part's movi fourcc
  s.partIndex.push_back(
      {static_cast<std::uint32_t>(at + 8 - base), size | (keyFrame ? 0 : kNotKeyFrame)});
  if (part_ == 0) {
    idx1_.push_back({s.chunkId, keyFrame ? static_cast<std::uint32_t>(AVIIF_KEYFRAME) : 0u,
                     static_cast<std::uint32_t>(at - base), size});
    ++s.firstPartChunks;
  }
  s.length += count;
  s.chunks += 1;
  s.bytes += size;
  s.maxChunk = std::max(s.maxChunk, size);
  ++chunksInPart_;
  if (samplesWritten) *samplesWritten = static_cast<std::int32_t>(count);
  return Status::Ok;
}

// The header area is laid out now that samples begin: what the streams need so far plus
// room for more, then the first movi list.
Status AviWriter::seal() {
  headerEnd_ = (hdrlEnd() + kSpareHeaderBytes + kHeaderAlign - 1) / kHeaderAlign * kHeaderAlign;
  std::vector<std::uint8_t> area = buildHeaderArea(false);
  ByteOut movi;
  movi.startList("movi");
  iovec parts[2] = {{area.data(), area.size()}, {movi.data().data(), movi.tell()}};
  if (!sink_->reserve(headerEnd_ + movi.tell()) || !sink_->append(parts, 2))
    return Status::WriteFailed;
  riffStart_ = 0;
  moviStart_ = headerEnd_;
  sealed_ = true;
  return Status::Ok;
}

// Ends the current part (its ix## indexes, the idx1 of the first part) and begins an
// AVIX part. All or nothing: on failure the file is rewound and the part stays open.
Status AviWriter::rollOver() {
  if (part_ + 2 > kSuperIndexEntries) return Status::TooLarge;
  const std::uint64_t mark = sink_->tell();
  auto fail = [&] {
    sink_->rewind(mark);
    return Status::WriteFailed;
  };
  std::vector<SuperIndexEntry> entries;
  std::vector<std::uint8_t> ix = buildStdIndexes(mark, &entries);
  std::vector<std::uint8_t> idx1 = part_ == 0 ? buildIdx1() : std::vector<std::uint8_t>{};
  if (!sink_->append(ix.data(), ix.size())) return fail();
  if (!patch32(moviStart_ + 4, clamp32(sink_->tell() - moviStart_ - 8))) return fail();
  if (!sink_->append(idx1.data(), idx1.size())) return fail();
  const std::uint64_t riffEnd = sink_->tell();
  const std::uint32_t riffSize = clamp32(riffEnd - riffStart_ - 8);
  if (!patch32(riffStart_ + 4, riffSize)) return fail();
  ByteOut next;
  next.startTag("RIFF");
  next.wfourcc("AVIX");
  next.startList("movi");
  if (!sink_->append(next.data().data(), next.tell())) return fail();

  for (std::size_t i = 0; i < streams_.size(); ++i) {
    Stream& s = streams_[i];
    if (entries[i].size) s.superIndex.push_back(entries[i]);
    s.partIndex.clear();
    s.partStartLength = s.length;
  }
  if (part_ == 0) {
    firstRiffSize_ = riffSize;
    std::vector<Idx1Entry>().swap(idx1_);
  }
  ++part_;
  riffStart_ = riffEnd;
  moviStart_ = riffEnd + 12;
  chunksInPart_ = 0;
  // Readers of the unfinished file see the new indexes; finish() writes them again.
  writeHeaderArea(false);
  return Status::Ok;
}

Status AviWriter::finish() {
  if (finished_) return Status::Ok;
  finished_ = true;
  bool ok = true;
  if (!sealed_) ok = seal() == Status::Ok;
  if (sealed_) {
    if (part_ > 0) {
      std::vector<SuperIndexEntry> entries;
      std::vector<std::uint8_t> ix = buildStdIndexes(sink_->tell(), &entries);
      if (sink_->append(ix.data(), ix.size())) {
        for (std::size_t i = 0; i < streams_.size(); ++i)
          if (entries[i].size) streams_[i].superIndex.push_back(entries[i]);
      } else {
        ok = false;
      }
    }
    ok = patch32(moviStart_ + 4, clamp32(sink_->tell() - moviStart_ - 8)) && ok;
    if (part_ == 0) {
      std::vector<std::uint8_t> idx1 = buildIdx1();
      ok = sink_->append(idx1.data(), idx1.size()) && ok;
    }
    ok = patch32(riffStart_ + 4, clamp32(sink_->tell() - riffStart_ - 8)) && ok;
    ok = writeHeaderArea(true) == Status::Ok && ok;
  }
  ok = sink_->close() && ok;
  return ok ? Status::Ok : Status::WriteFailed;
}

bool AviWriter::patch32(std::uint64_t offset, std::uint32_t value) {
  std::uint8_t le[4];
  putLe32(le, value);
  return sink_->patch(offset, le, 4);
}

Status AviWriter::writeHeaderArea(bool final) {
  std::vector<std::uint8_t> area = buildHeaderArea(final);
  return sink_->patch(0, area.data(), area.size()) ? Status::Ok : Status::WriteFailed;
}

std::size_t AviWriter::hdrlEnd() const {
  std::size_t end = 12 + 12 + 8 + 56;  // RIFF AVI, LIST hdrl, avih
  for (const Stream& s : streams_)
    end += 12 + 8 + 56 + 8 + padded(s.format.size()) + nameChunkSize(s.name) + 8 + kSuperIndexSize;
  return end + kOdmlListSize;
}

std::uint64_t AviWriter::closingBytes(std::size_t stream) const {
  constexpr std::uint64_t kStdIndexHeader = 32;  // ix## chunk header and fields
  std::uint64_t n = 12 + 12;                     // RIFF AVIX and LIST movi of a next part
  for (std::size_t i = 0; i < streams_.size(); ++i)
    n += kStdIndexHeader + 8 * (streams_[i].partIndex.size() + (i == stream ? 1 : 0));
  if (part_ == 0) n += 8 + 16 * (idx1_.size() + 1);
  return n;
}

// The header area: RIFF 'AVI ' { LIST hdrl { avih, LIST strl per stream, LIST odml or
// JUNK }, JUNK up to the first movi list }.
std::vector<std::uint8_t> AviWriter::buildHeaderArea(bool final) const {
  const bool openDml = part_ > 0;
  std::uint32_t riffSize = 0;  // unknown until the first part ends
  if (openDml)
    riffSize = firstRiffSize_;
  else if (final)
    riffSize = clamp32(sink_->tell() - 8);

  ByteOut h;
  h.wfourcc("RIFF");
  h.wl32(riffSize);
  h.wfourcc("AVI ");
  const std::size_t hdrl = h.startList("hdrl");
  writeAvih(h);
  for (const Stream& s : streams_) writeStrl(h, s, openDml);
  writeOdml(h, openDml);
  h.endTag(hdrl);
  assert(h.tell() == hdrlEnd());

  // Filler up to the first movi list.
  if (h.tell() < headerEnd_) {
    const std::size_t junk = h.startTag("JUNK");
    h.zeros(headerEnd_ - h.tell());
    h.endTag(junk);
  }
  return std::move(h.data());
}

const AviWriter::Stream* AviWriter::firstVideo() const {
  for (const Stream& s : streams_)
    if (s.info.fccType == streamtypeVIDEO) return &s;
  return nullptr;
}

std::uint64_t AviWriter::videoFrames(bool firstPartOnly) const {
  std::uint64_t frames = 0;
  for (const Stream& s : streams_)
    if (s.info.fccType == streamtypeVIDEO)
      frames = std::max<std::uint64_t>(frames, firstPartOnly ? s.firstPartChunks : s.chunks);
  return frames;
}

// The main header: counters over all streams; the first video stream stands for the file.
void AviWriter::writeAvih(ByteOut& h) const {
  std::uint64_t bytes = 0;
  std::uint32_t suggested = 0;
  double seconds = 0;
  for (const Stream& s : streams_) {
    bytes += s.bytes;
    suggested = std::max({suggested, s.info.dwSuggestedBufferSize, s.maxChunk});
    seconds = std::max(seconds, double(s.length) * s.info.dwScale / s.info.dwRate);
  }
  const Stream* video = firstVideo();
  std::uint32_t width = 0, height = 0;
  if (video) {
    if (video->format.size() >= sizeof(BITMAPINFOHEADER)) {
      BITMAPINFOHEADER bih;
      std::memcpy(&bih, video->format.data(), sizeof bih);
      width = static_cast<std::uint32_t>(std::abs(bih.biWidth));
      height = static_cast<std::uint32_t>(std::abs(bih.biHeight));
    } else {
      width = static_cast<std::uint32_t>(video->info.rcFrame.right - video->info.rcFrame.left);
      height = static_cast<std::uint32_t>(video->info.rcFrame.bottom - video->info.rcFrame.top);
    }
  }
  const std::uint32_t usPerFrame =
      video ? clamp32(std::uint64_t(1000000) * video->info.dwScale / video->info.dwRate) : 0;
  const std::uint32_t maxBytesPerSec =
      seconds > 0 ? clamp32(static_cast<std::uint64_t>(std::ceil(double(bytes) / seconds))) : 0;

  const std::size_t avih = h.startTag("avih");
  h.wl32(usPerFrame);                                            /* dwMicroSecPerFrame */
  h.wl32(maxBytesPerSec);                                        /* dwMaxBytesPerSec */
  h.wl32(0);                                                     /* dwPaddingGranularity */
  h.wl32(AVIF_HASINDEX | AVIF_ISINTERLEAVED | AVIF_TRUSTCKTYPE); /* dwFlags */
  h.wl32(clamp32(videoFrames(true)));                  /* dwTotalFrames: first RIFF only */
  h.wl32(0);                                           /* dwInitialFrames */
  h.wl32(static_cast<std::uint32_t>(streams_.size())); /* dwStreams */
  h.wl32(suggested);                                   /* dwSuggestedBufferSize */
  h.wl32(width);                                       /* dwWidth */
  h.wl32(height);                                      /* dwHeight */
  h.zeros(16);                                         /* dwReserved[4] */
  h.endTag(avih);
}

// One stream's list: its header, format, name (when it has one) and super index.
void AviWriter::writeStrl(ByteOut& h, const Stream& s, bool openDml) const {
  const std::size_t strl = h.startList("strl");
  writeStrh(h, s);
  writeStrf(h, s);
  if (!s.name.empty()) writeStrn(h, s);
  writeSuperIndex(h, s, openDml);
  h.endTag(strl);
}

void AviWriter::writeStrh(ByteOut& h, const Stream& s) const {
  const AVISTREAMINFOW& i = s.info;
  const std::size_t strh = h.startTag("strh");
  h.wl32(i.fccType);
  h.wl32(i.fccHandler);
  h.wl32(i.dwFlags);
  h.wl16(i.wPriority);
  h.wl16(i.wLanguage);
  h.wl32(i.dwInitialFrames);
  h.wl32(i.dwScale);
  h.wl32(i.dwRate);
  h.wl32(i.dwStart);
  h.wl32(clamp32(s.length)); /* dwLength */
  h.wl32(std::max(i.dwSuggestedBufferSize, s.maxChunk));
  h.wl32(i.dwQuality);
  h.wl32(i.dwSampleSize);
  h.wl16(static_cast<std::uint16_t>(i.rcFrame.left));
  h.wl16(static_cast<std::uint16_t>(i.rcFrame.top));
  h.wl16(static_cast<std::uint16_t>(i.rcFrame.right));
  h.wl16(static_cast<std::uint16_t>(i.rcFrame.bottom));
  h.endTag(strh);
}

void AviWriter::writeStrf(ByteOut& h, const Stream& s) const {
  const std::size_t strf = h.startTag("strf");
  h.bytes(s.format.data(), s.format.size()); /* BITMAPINFOHEADER / WAVEFORMATEX */
  h.endTag(strf);
}

void AviWriter::writeStrn(ByteOut& h, const Stream& s) const {
  const std::size_t strn = h.startTag("strn");
  h.bytes(s.name.c_str(), s.name.size() + 1); /* the name and its NUL */
  h.endTag(strn);
}

// The super index, or JUNK of its size while the file has one part.
void AviWriter::writeSuperIndex(ByteOut& h, const Stream& s, bool openDml) const {
  if (!openDml) {
    const std::size_t junk = h.startTag("JUNK");
    h.zeros(kSuperIndexSize);
    h.endTag(junk);
    return;
  }
  const std::size_t indx = h.startTag("indx");
  h.wl16(4);                                               /* wLongsPerEntry */
  h.w8(0);                                                 /* bIndexSubType */
  h.w8(AVI_INDEX_OF_INDEXES);                              /* bIndexType */
  h.wl32(static_cast<std::uint32_t>(s.superIndex.size())); /* nEntriesInUse */
  h.wl32(s.chunkId);                                       /* dwChunkId */
  h.zeros(12);                                             /* dwReserved[3] */
  for (const SuperIndexEntry& e : s.superIndex) {
    h.wl64(e.offset);   /* qwOffset */
    h.wl32(e.size);     /* dwSize */
    h.wl32(e.duration); /* dwDuration */
  }
  h.zeros(16 * (kSuperIndexEntries - s.superIndex.size())); /* entries not in use */
  h.endTag(indx);
}

// The OpenDML extended header, or JUNK of its size while the file has one part.
void AviWriter::writeOdml(ByteOut& h, bool openDml) const {
  if (!openDml) {
    const std::size_t junk = h.startTag("JUNK");
    h.zeros(kOdmlListSize - 8);
    h.endTag(junk);
    return;
  }
  const std::size_t odml = h.startList("odml");
  const std::size_t dmlh = h.startTag("dmlh");
  h.wl32(clamp32(videoFrames(false))); /* dwTotalFrames */
  h.zeros(kDmlhSize - 4);              /* dwFuture */
  h.endTag(dmlh);
  h.endTag(odml);
}

std::vector<std::uint8_t> AviWriter::buildStdIndexes(std::uint64_t at,
                                                     std::vector<SuperIndexEntry>* entries) const {
  ByteOut out;
  entries->assign(streams_.size(), SuperIndexEntry{});
  for (std::size_t n = 0; n < streams_.size(); ++n) {
    const Stream& s = streams_[n];
    if (s.partIndex.empty()) continue;
    const std::size_t ix = out.startTag(mmioFOURCC('i', 'x', '0' + n / 10, '0' + n % 10));
    out.wl16(2);                                              /* wLongsPerEntry */
    out.w8(0);                                                /* bIndexSubType */
    out.w8(AVI_INDEX_OF_CHUNKS);                              /* bIndexType */
    out.wl32(static_cast<std::uint32_t>(s.partIndex.size())); /* nEntriesInUse */
    out.wl32(s.chunkId);                                      /* dwChunkId */
    out.wl64(moviStart_ + 8);                                 /* qwBaseOffset */
    out.wl32(0);                                              /* dwReserved3 */
    for (const StdIndexEntry& e : s.partIndex) {
      out.wl32(e.offset); /* dwOffset */
      out.wl32(e.size);   /* dwSize */
    }
    out.endTag(ix);
    (*entries)[n] = {at + ix, static_cast<std::uint32_t>(out.tell() - ix),
                     clamp32(s.length - s.partStartLength)};
  }
  return std::move(out.data());
}

std::vector<std::uint8_t> AviWriter::buildIdx1() const {
  ByteOut out;
  out.data().reserve(8 + 16 * idx1_.size());
  const std::size_t idx1 = out.startTag("idx1");
  for (const Idx1Entry& e : idx1_) {
    out.wl32(e.chunkId); /* dwChunkId */
    out.wl32(e.flags);   /* dwFlags */
    out.wl32(e.offset);  /* dwOffset */
    out.wl32(e.size);    /* dwSize */
  }
  out.endTag(idx1);
  return std::move(out.data());
}

}  // namespace qorv::avi
