// Reads an AVI file back through the RIFF walker and checks that its indexes agree with
// its chunks: idx1 with the first movi, every indx with its ix## chunks, every ix## entry
// with the chunk it points at. What it found comes back for the tests to compare.
#pragma once

#include <gtest/gtest.h>

#include <map>

#include "avi_test_support.h"

namespace avitest {

// Flattens a parsed RIFF tree into per-file and per-stream summaries in passes that build on one
// another. The header lists come first and fix the stream numbering, then the movi chunks fill
// each stream's parallel offsets, sizes and keys. Only then can idx1 and the OpenDML indexes be
// matched against those chunks, each writing the key flags it finds. Mismatches are reported as
// non-fatal test failures, so a damaged file may still yield a partly filled summary.
struct StreamSummary {
  std::uint32_t type = 0, handler = 0, scale = 0, rate = 0, start = 0, length = 0;
  std::uint32_t suggested = 0, quality = 0, sampleSize = 0;
  std::int16_t rect[4] = {};
  std::vector<std::uint8_t> format;
  std::uint32_t chunkId = 0;
  std::vector<std::uint64_t> offsets;  // chunk data, in file order
  std::vector<std::uint32_t> sizes;
  std::vector<bool> keys;             // from the indexes
  std::uint64_t indexedDuration = 0;  // sum over the super index
};

// streams is the count avih states, while s gets one entry per strl; an entry's position in s is
// the stream number that chunk ids and order use.
struct AviSummary {
  std::uint32_t usPerFrame = 0, maxBytesPerSec = 0, flags = 0, totalFrames = 0, streams = 0;
  std::uint32_t suggested = 0, width = 0, height = 0;
  std::uint32_t dmlhFrames = 0;
  bool openDml = false;
  std::vector<std::uint64_t> partSizes;  // RIFF sizes
  std::vector<StreamSummary> s;
  std::vector<int> order;  // stream of each chunk, in file order
};

// Returns early only where later passes would have nothing to work on: no chunks, no hdrl, or a
// strl without its header or format. A read past the end of the file throws from RiffFile instead
// of adding a failure.
inline AviSummary readBack(const RiffFile& f) {
  AviSummary out;
  for (const std::string& p : f.problems()) ADD_FAILURE() << p;
  const Chunk& root = f.root();
  if (root.children.empty()) {
    ADD_FAILURE() << "empty file";
    return out;
  }
  const Chunk& first = root.children[0];
  EXPECT_EQ(fccText(first.id), "RIFF");
  EXPECT_EQ(fccText(first.listType), "AVI ");
  for (std::size_t i = 1; i < root.children.size(); ++i) {
    EXPECT_EQ(fccText(root.children[i].id), "RIFF");
    EXPECT_EQ(fccText(root.children[i].listType), "AVIX");
  }
  for (const Chunk& part : root.children) out.partSizes.push_back(part.size);

  const Chunk* hdrl = first.find("LIST", "hdrl");
  if (!hdrl) {
    ADD_FAILURE() << "no hdrl";
    return out;
  }
  if (const Chunk* avih = hdrl->find("avih")) {
    EXPECT_EQ(avih->size, 56u);
    std::uint64_t d = avih->data();
    out.usPerFrame = f.u32(d);
    out.maxBytesPerSec = f.u32(d + 4);
    out.flags = f.u32(d + 12);
    out.totalFrames = f.u32(d + 16);
    out.streams = f.u32(d + 24);
    out.suggested = f.u32(d + 28);
    out.width = f.u32(d + 32);
    out.height = f.u32(d + 36);
  } else {
    ADD_FAILURE() << "no avih";
  }
  EXPECT_EQ(hdrl->children.front().id, fcc("avih")) << "avih comes first";

  // Grows in step with out.s, holding null for a stream without indx, so indx[n] belongs to
  // out.s[n].
  std::vector<const Chunk*> indx;
  for (const Chunk* strl : hdrl->all("LIST", "strl")) {
    StreamSummary s;
    const Chunk* strh = strl->find("strh");
    const Chunk* strf = strl->find("strf");
    if (!strh || !strf) {
      ADD_FAILURE() << "strl without strh/strf";
      return out;
    }
    EXPECT_EQ(strh->size, 56u);
    std::uint64_t d = strh->data();
    s.type = f.u32(d);
    s.handler = f.u32(d + 4);
    s.scale = f.u32(d + 20);
    s.rate = f.u32(d + 24);
    s.start = f.u32(d + 28);
    s.length = f.u32(d + 32);
    s.suggested = f.u32(d + 36);
    s.quality = f.u32(d + 40);
    s.sampleSize = f.u32(d + 44);
    // Four 16-bit values at 48, 50, 52 and 54 end exactly at the 56 bytes checked above.
    for (int i = 0; i < 4; ++i) s.rect[i] = static_cast<std::int16_t>(f.u16(d + 48 + 2 * i));
    s.format = f.read(strf->data(), strf->size);
    out.s.push_back(std::move(s));
    indx.push_back(strl->find("indx"));
  }
  EXPECT_EQ(out.streams, out.s.size());
  if (const Chunk* odml = hdrl->find("LIST", "odml")) {
    out.openDml = true;
    const Chunk* dmlh = odml->find("dmlh");
    EXPECT_NE(dmlh, nullptr);
    if (dmlh) out.dmlhFrames = f.u32(dmlh->data());
  }

  // Chunks of every movi, in order; ix## chunks are the standard indexes.
  std::map<std::uint64_t, std::pair<int, std::size_t>> byOffset;  // data offset -> stream, n
  std::vector<std::uint64_t> moviBases;
  std::size_t firstPartChunks = 0;
  for (std::size_t p = 0; p < root.children.size(); ++p) {
    const Chunk* movi = root.children[p].find("LIST", "movi");
    if (!movi) {
      ADD_FAILURE() << "part " << p << " has no movi";
      continue;
    }
    // Position of the movi fourcc, past the LIST id and size.
    moviBases.push_back(movi->offset + 8);
    for (const Chunk& c : movi->children) {
      std::string id = fccText(c.id);
      if (id.substr(0, 2) == "ix") continue;
      // The first two characters of a chunk id are the decimal stream number: "01wb" belongs to
      // stream 1.
      int n = std::stoi(id.substr(0, 2));
      if (n < 0 || static_cast<std::size_t>(n) >= out.s.size()) {
        ADD_FAILURE() << "chunk " << id << " of no stream";
        continue;
      }
      StreamSummary& s = out.s[n];
      // Zero means no chunk seen yet; the first one sets the id that the stream's other chunks and
      // both kinds of index must carry.
      if (s.chunkId == 0) s.chunkId = c.id;
      EXPECT_EQ(s.chunkId, c.id);
      byOffset[c.data()] = {n, s.offsets.size()};
      s.offsets.push_back(c.data());
      s.sizes.push_back(c.size);
      // Placeholder that keeps keys as long as offsets until an index supplies the real flag.
      s.keys.push_back(false);
      out.order.push_back(n);
      if (p == 0) ++firstPartChunks;
    }
  }

  // idx1: exactly the chunks of the first movi, offsets from its fourcc.
  const Chunk* idx1 = first.find("idx1");
  EXPECT_NE(idx1, nullptr);
  std::vector<std::size_t> seen(out.s.size(), 0);
  if (idx1 && !moviBases.empty()) {
    EXPECT_EQ(idx1->size / 16, firstPartChunks);
    auto raw = f.read(idx1->data(), idx1->size);
    for (std::size_t i = 0; i + 16 <= raw.size(); i += 16) {
      auto le = [&](std::size_t at) {
        // The top byte is widened to unsigned first, since shifting 0x80 or more by 24 as an int
        // would reach the sign bit.
        return raw[at] | (raw[at + 1] << 8) | (raw[at + 2] << 16) |
               (std::uint32_t(raw[at + 3]) << 24);
      };
      // With the movi LIST at 2000 the base is 2008 and the first chunk header is at 2012, so its
      // idx1 offset is 4; adding 8 gives 2020, the data offset byOffset is keyed by.
      std::uint64_t chunkAt = moviBases[0] + le(i + 8);
      auto it = byOffset.find(chunkAt + 8);
      if (it == byOffset.end()) {
        ADD_FAILURE() << "idx1 entry " << i / 16 << " points at no chunk";
        continue;
      }
      auto [n, k] = it->second;
      // seen[n] is the chunk number expected next for this stream, and afterwards the number of
      // its chunks idx1 covered.
      EXPECT_EQ(k, seen[n]++) << "idx1 out of order";
      EXPECT_EQ(le(i), out.s[n].chunkId);
      EXPECT_EQ(le(i + 12), out.s[n].sizes[k]);
      out.s[n].keys[k] = (le(i + 4) & AVIIF_KEYFRAME) != 0;
    }
  }

  // indx -> ix## -> chunks, covering every chunk of the stream once, in order.
  for (std::size_t n = 0; n < out.s.size(); ++n) {
    if (!indx[n]) {
      EXPECT_FALSE(out.openDml) << "stream " << n << " without indx in an OpenDML file";
      continue;
    }
    StreamSummary& s = out.s[n];
    std::uint64_t d = indx[n]->data();
    EXPECT_EQ(f.u16(d), 4);             // wLongsPerEntry
    EXPECT_EQ(f.read(d + 3, 1)[0], 0);  // bIndexType: index of indexes
    std::uint32_t entries = f.u32(d + 4);
    EXPECT_EQ(f.u32(d + 8), s.chunkId);
    // Runs on across all ix## chunks of the stream, so a gap or repeat between two of them shows
    // up too.
    std::size_t next = 0;
    for (std::uint32_t e = 0; e < entries; ++e) {
      // Entries of 16 bytes follow a 24-byte header: offset, size, duration. Entry 2 starts at 56,
      // with its size at 64 and duration at 68.
      std::uint64_t ixAt = f.u64(d + 24 + 16 * e);
      std::uint32_t ixSize = f.u32(d + 24 + 16 * e + 8);
      s.indexedDuration += f.u32(d + 24 + 16 * e + 12);
      EXPECT_EQ(fccText(f.u32(ixAt)).substr(0, 2), "ix");
      // The super index points at the ix## chunk header and counts those 8 bytes in its size.
      EXPECT_EQ(f.u32(ixAt + 4) + 8, ixSize);
      std::uint64_t ix = ixAt + 8;
      EXPECT_EQ(f.u16(ix), 2);             // wLongsPerEntry
      EXPECT_EQ(f.read(ix + 3, 1)[0], 1);  // bIndexType: index of chunks
      std::uint32_t count = f.u32(ix + 4);
      EXPECT_EQ(f.u32(ix + 8), s.chunkId);
      std::uint64_t base = f.u64(ix + 12);
      auto raw = f.read(ix + 24, 8 * std::size_t(count));
      for (std::uint32_t k = 0; k < count; ++k, ++next) {
        std::uint32_t off = raw[8 * k] | (raw[8 * k + 1] << 8) | (raw[8 * k + 2] << 16) |
                            (std::uint32_t(raw[8 * k + 3]) << 24);
        std::uint32_t size = raw[8 * k + 4] | (raw[8 * k + 5] << 8) | (raw[8 * k + 6] << 16) |
                             (std::uint32_t(raw[8 * k + 7]) << 24);
        // Keeps the lookups below within the stream's chunks; next stays at the chunk count.
        if (next >= s.offsets.size()) {
          ADD_FAILURE() << "ix entries beyond the chunks";
          break;
        }
        EXPECT_EQ(base + off, s.offsets[next]);
        EXPECT_EQ(size & 0x7FFFFFFFu, s.sizes[next]);
        // The top bit marks a chunk that is not a key frame, the reverse of the idx1 flag:
        // 0x80000400 is 1024 bytes, no key.
        bool key = (size & 0x80000000u) == 0;
        // Beyond what idx1 covered, keys still holds placeholders, so there is nothing to compare.
        if (next < seen[n]) {
          EXPECT_EQ(key, s.keys[next]) << "idx1 and ix disagree";
        }
        s.keys[next] = key;
      }
    }
    EXPECT_EQ(next, s.offsets.size()) << "stream " << n << " chunks left out of ix##";
  }
  return out;
}

}  // namespace avitest
