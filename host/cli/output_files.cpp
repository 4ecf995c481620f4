#include "output_files.h"

#include <cerrno>
#include <filesystem>

#include "failure.h"

namespace qorv::host::cli {

namespace fs = std::filesystem;

void checkOutputFolder(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports through the status instead of throwing, and it follows links,
  // so a link to a folder passes.
  const auto status = fs::status(path, ec);
  if (!fs::exists(status))
    throw Failure(kExitLocalFile, "the folder " + path + " does not exist",
                  Json{{"path", path}, {"reason", "no such folder"}});
  if (!fs::is_directory(status))
    throw Failure(kExitLocalFile, path + " is not a folder",
                  Json{{"path", path}, {"reason", "not a folder"}});
}

bool checkOutputFile(const std::string& path, ExistingFile existing, const std::string& hint) {
  const fs::path file(path);
  checkOutputFolder(file.has_parent_path() ? file.parent_path().string() : ".");
  std::error_code ec;
  const auto status = fs::status(file, ec);
  if (!fs::exists(status)) return true;
  if (fs::is_directory(status))
    throw Failure(kExitLocalFile, path + " is a folder, not a file",
                  Json{{"path", path}, {"reason", "a folder"}});
  // A FIFO, a device or a socket: its writes may block or go nowhere, and a plug-in that
  // writes it cannot be told; --force does not change that.
  if (!fs::is_regular_file(status)) {
    const std::string kind = fs::is_fifo(status)     ? "a FIFO"
                             : fs::is_socket(status) ? "a socket"
                             : fs::is_character_file(status) || fs::is_block_file(status)
                                 ? "a device"
                                 : "not a regular file";
    throw Failure(kExitLocalFile,
                  path + " is " + kind +
                      ": the tool writes regular files, new or existing (-o - writes to stdout)",
                  Json{{"path", path}, {"reason", "not a regular file"}, {"kind", kind}});
  }
  switch (existing) {
    case ExistingFile::overwrite: return true;
    case ExistingFile::skip: return false;
    case ExistingFile::refuse: break;
  }
  throw Failure(kExitLocalFile, path + " exists; kept (" + hint + ")",
                Json{{"path", path}, {"reason", "exists"}});
}

}  // namespace qorv::host::cli
