#include "safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace qorv::devsim {

namespace fs = std::filesystem;

namespace {

std::string kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "no regular file";
}

std::string failure(const fs::path& path, int error) {
  return "cannot write " + path.string() + ": " + std::strerror(error);
}

// 0666 less the umask: the mode open(2) gives a file of the user's own.
mode_t sharedMode() {
  // umask can only be read by setting it; no thread of the program makes files meanwhile.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return 0666 & ~mask;
}

// A new file beside the target, removed again unless it was renamed over the target.
class NewFile {
 public:
  explicit NewFile(const fs::path& target) {
    std::random_device random;
    for (int attempt = 0; attempt < 64; ++attempt) {
      char suffix[24];
      std::snprintf(suffix, sizeof suffix, ".%08x%08x.new", random(), random());
      path_ = target.parent_path() / ("." + target.filename().string() + suffix);
      // O_EXCL: the file is new and ours, whatever else lies in the folder.
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd_ >= 0 || errno != EEXIST) break;
    }
    error_ = fd_ < 0 ? errno : 0;
    created_ = fd_ >= 0;
  }
  ~NewFile() {
    if (fd_ >= 0) ::close(fd_);
    if (created_ && !renamed_) ::unlink(path_.c_str());
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Each step returns errno of its failure, 0 when it (and everything before) worked.
  int created() const { return error_; }
  int write(std::string_view text, mode_t mode) {
    while (!text.empty()) {
      const ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 ? errno : EIO;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fchmod(fd_, mode) != 0 || ::fsync(fd_) != 0) return errno;
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) != 0 ? errno : 0;
  }
  int renameOver(const fs::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return errno;
    renamed_ = true;
    return 0;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  int error_ = 0;
  bool created_ = false;
  bool renamed_ = false;
};

}  // namespace

std::string notReplaceable(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return errno == ENOENT ? std::string() : failure(path, errno);
  if (S_ISREG(st.st_mode)) return {};
  return "cannot write " + path.string() + ": it is " + kindOf(st.st_mode) +
         ", not a regular file; remove it or choose another name";
}

std::string replaceFile(const fs::path& path, std::string_view text, FileMode mode) {
  if (std::string why = notReplaceable(path); !why.empty()) return why;
  NewFile file(path);
  if (const int error = file.created()) return failure(path, error);
  if (const int error = file.write(text, mode == FileMode::secret ? 0600 : sharedMode()))
    return failure(path, error);
  if (const int error = file.renameOver(path)) return failure(path, error);
  return {};
}

std::optional<std::string> readRegularFile(const fs::path& path, std::string& error) {
  error.clear();
  const auto refuse = [&](std::string why) {
    error = "cannot read " + path.string() + ": " + std::move(why);
    return std::nullopt;
  };
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return refuse(std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return refuse("it is " + kindOf(st.st_mode) + ", not a regular file");
  // O_NONBLOCK and the second look: what was swapped in since cannot make the read wait.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return refuse(std::strerror(errno));
  std::string text;
  std::string why;
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "it is " + kindOf(st.st_mode) + ", not a regular file";
  } else {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) why = std::strerror(errno);
      if (n <= 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!why.empty()) return refuse(why);
  return text;
}

}  // namespace qorv::devsim
