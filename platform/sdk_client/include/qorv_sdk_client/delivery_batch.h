// The stream frames one socket read brought for one session: views into the read's
// chunk, one reference to the chunk and one to each stream they belong to. A session
// gathers a batch on its connection's strand and hands it to its callback lane whole,
// so a read costs one hand-off however many blocks it carries, and a block costs no
// allocation and no reference count of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "qorv_wire/codec.h"
#include "qorv_wire/framed_socket.h"

namespace qorv::sdk_client {

class SdkStream;

// Marks a stream as already referenced by the batch being gathered. Touched only by the
// strand of the connection that routes the stream (relaxed: no other thread reads it).
struct BatchMark {
  std::atomic<std::uint64_t> batch{0};
  std::atomic<std::uint32_t> index{0};
};

class DeliveryBatch {
 public:
  struct Block {
    std::uint32_t stream;  // index into streams()
    wire::FrameKind kind;
    std::uint8_t flags;
    std::uint32_t value;
    std::span<const std::uint8_t> bytes;
  };

  DeliveryBatch() : id_(nextId()) {}

  bool empty() const { return blocks_.empty(); }
  std::size_t bytes() const { return bytes_; }

  // Adds `frame` of `stream`. `chunk` is asked once per batch: every frame of a batch
  // lies in the same read.
  template <class ChunkOf>
  void add(const std::shared_ptr<SdkStream>& stream, BatchMark& mark, const wire::FrameView& frame,
           ChunkOf&& chunkOf) {
    if (!chunk_) {
      chunk_ = chunkOf();
      blocks_.reserve(64);
    }
    if (mark.batch.load(std::memory_order_relaxed) != id_) {
      mark.batch.store(id_, std::memory_order_relaxed);
      mark.index.store(static_cast<std::uint32_t>(streams_.size()), std::memory_order_relaxed);
      streams_.push_back(stream);
    }
    blocks_.push_back({mark.index.load(std::memory_order_relaxed), frame.header.kind,
                       frame.header.flags, frame.header.value, frame.payload});
    bytes_ += frame.payload.size();
  }

  const std::vector<Block>& blocks() const { return blocks_; }
  const std::shared_ptr<SdkStream>& stream(const Block& b) const { return streams_[b.stream]; }

 private:
  static std::uint64_t nextId() {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  std::uint64_t id_;
  wire::ReadChunkRef chunk_;  // keeps every block's bytes
  std::vector<std::shared_ptr<SdkStream>> streams_;
  std::vector<Block> blocks_;
  std::size_t bytes_ = 0;
};

}  // namespace qorv::sdk_client
