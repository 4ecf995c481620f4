// The baseline of the raw download bench: the same download from the same simulated
// device, read by a plain loopback reader (no SDK, no plug-in) that writes the payload
// to a file in large buffered writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "download_bench.h"
#include "qorv_wire/messages.h"

namespace qorv::bench {

// Syncs a closed file to disk the way both sides of a bench do it: open, fsync, close.
bool syncFile(const fs::path& file);

struct PlainDownload {
  double seconds = 0;         // from the open request to the closed (and synced) file
  std::uint64_t written = 0;  // payload bytes in the file
};

// Logs in to `device` at `port`, opens kRecordingName with `open` (the op the plug-in's
// SDK uses for it), starts it and writes every block of the stream to `target` through a
// buffer of `buffer` bytes until the stream ends; with `sync`, syncFile() after the close.
std::optional<PlainDownload> plainDownload(std::uint16_t port, const DeviceFamily& device,
                                           wire::Op open, const fs::path& target, bool sync,
                                           std::size_t buffer, std::string& error);

}  // namespace qorv::bench
