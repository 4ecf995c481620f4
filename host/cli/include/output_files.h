// The rule for every file the tool writes for the user: its folder must exist (nothing is
// created behind the user's back), what is written is a regular file, new or existing (not
// a FIFO or a device, whose writes may block), and a file already there is kept unless the
// user said to overwrite it (--force) or, for a batch, to leave it and go on
// (--skip-existing). Standard output (-o -) is no file and is not checked here.
#pragma once

#include <string>

namespace qorv::host::cli {

enum class ExistingFile { refuse, overwrite, skip };

// True when `path` is to be written; false when it exists and is to be skipped. Throws
// Failure (exit 6) for a missing folder, a folder in the file's place, something that is no
// regular file there (a FIFO, a device, a socket: whatever `existing` says), or a file that
// is kept; `hint` is how to say otherwise ("--force").
bool checkOutputFile(const std::string& path, ExistingFile existing, const std::string& hint);

// Throws Failure (exit 6) unless `path` is an existing folder.
void checkOutputFolder(const std::string& path);

}  // namespace qorv::host::cli
