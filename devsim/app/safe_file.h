// Files the program writes into folders someone else may have put things in first. A
// write never opens what is at the target's name: it makes a new file beside it and
// renames that over the target, so a FIFO there cannot hang the start, and a hard link
// or a file of another user there never receives what is written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qorv::devsim {

enum class FileMode {
  secret,  // 0600: readable by its owner only (passwords)
  shared,  // 0666 less the umask, as any file the user makes (the device file, the ports file)
};

// Why the program will not replace `path`: what is there is no regular file (a FIFO, a
// folder, a device, a socket, a symbolic link). Empty when a regular file or nothing is
// there.
std::string notReplaceable(const std::filesystem::path& path);

// Replaces `path` with a file holding `text`: a new file in the same folder (O_CREAT |
// O_EXCL, mode 0600), written and synced, given `mode`, then renamed over `path`. Refuses
// what notReplaceable refuses. Empty on success, else what went wrong; nothing is left
// behind on a failure.
std::string replaceFile(const std::filesystem::path& path, std::string_view text, FileMode mode);

// The content of the regular file at `path`, read without ever blocking on what is there;
// nothing when there is no file (`error` empty) or when it cannot be read or is no
// regular file (`error` says why).
std::optional<std::string> readRegularFile(const std::filesystem::path& path, std::string& error);

}  // namespace qorv::devsim
