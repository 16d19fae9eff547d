// A temporary name is the target's name (its first 128 bytes, so the whole
// stays within NAME_MAX) behind a dot, then ".tmp-drux-", the process id and
// a counter; it is created exclusively, so two writers never share one.
//
// The flock closes the one race of the sweep: a writer locks its new named
// file and then checks that the name still leads to it, so a sweeper that
// took the lock first and removed the name only sends the writer on to its
// next name.
#include "drux_v2/write/replacing_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <string_view>
#include <utility>

#include "drux_v2/base/system_error.h"

namespace drux {
namespace {

constexpr mode_t kCreateMode = 0666;
constexpr int kNameAttempts = 100;
constexpr std::size_t kMaxNameStem = 128;
constexpr std::string_view kTempMarker = ".tmp-drux-";

std::atomic<unsigned> g_counter{0};

Error cannot_create(const std::string& target, int errnum) {
  return io_error("Cannot create " + target + ": " + system_error_text(errnum));
}

// The directory part of `path` ("." for a bare name) and the name part.
std::pair<std::string, std::string> split_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// A target that exists must be a file this process may write, as for a
// create-or-truncate of it.
int target_refusal(const std::string& target) {
  struct stat info;
  if (::stat(target.c_str(), &info) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISDIR(info.st_mode)) return EISDIR;
  if (::access(target.c_str(), W_OK) != 0) return errno;
  return 0;
}

// The next unique temporary name for `target`.
std::string temporary_name(const std::string& target) {
  const auto [dir, name] = split_path(target);
  return (dir == "/" ? "/" : dir + "/") + "." + name.substr(0, kMaxNameStem) + std::string(kTempMarker) +
         std::to_string(::getpid()) + "-" + std::to_string(g_counter.fetch_add(1));
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// ".{stem}.tmp-drux-{pid}-{n}"
bool is_temporary_name(std::string_view name) {
  if (name.size() < 2 || name[0] != '.') return false;
  const std::size_t marker = name.rfind(kTempMarker);
  if (marker == std::string_view::npos || marker == 0) return false;
  const std::string_view numbers = name.substr(marker + kTempMarker.size());
  const std::size_t dash = numbers.find('-');
  return dash != std::string_view::npos && all_digits(numbers.substr(0, dash)) && all_digits(numbers.substr(dash + 1));
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// An unnamed file in `dir`, locked, that the writer can open through
// /proc/self/fd; -1 when the file system or the system offers none.
int create_unnamed(const std::string& dir, std::string& proc_path) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kCreateMode);
  if (fd < 0) return -1;
  proc_path = "/proc/self/fd/" + std::to_string(fd);
  const int probe = ::open(proc_path.c_str(), O_WRONLY | O_CLOEXEC);
  if (probe < 0 || ::flock(fd, LOCK_EX) != 0) {
    if (probe >= 0) ::close(probe);
    ::close(fd);
    return -1;
  }
  ::close(probe);
  return fd;
}

}  // namespace

std::size_t remove_stale_temporary_files(const std::string& directory) {
  DIR* listing = ::opendir(directory.c_str());
  if (!listing) return 0;
  const int dir_fd = ::dirfd(listing);
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (!is_temporary_name(entry->d_name)) continue;
    struct stat named, opened;
    // Only regular files are opened: opening a device may have effects of its own.
    if (::fstatat(dir_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) continue;
    const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // Unlocked means no live writer: the lock goes with its last descriptor.
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dir_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(opened, named) &&
        ::unlinkat(dir_fd, entry->d_name, 0) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  ::closedir(listing);
  return removed;
}

Result<ReplacingFile> ReplacingFile::create(const std::string& target, Unnamed unnamed) {
  if (target.empty() || target.back() == '/') return cannot_create(target, target.empty() ? ENOENT : EISDIR);
  if (const int refusal = target_refusal(target)) return cannot_create(target, refusal);
  const std::string dir = split_path(target).first;
  remove_stale_temporary_files(dir);
  if (unnamed == Unnamed::Try) {
    std::string proc_path;
    const int fd = create_unnamed(dir, proc_path);
    if (fd >= 0) return ReplacingFile(target, std::move(proc_path), {}, fd, true);
  }
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string temp = temporary_name(target);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kCreateMode);
    if (fd < 0) {
      if (errno != EEXIST) return cannot_create(target, errno);
      continue;
    }
    struct stat opened, named;
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &opened) == 0 && ::stat(temp.c_str(), &named) == 0 &&
        same_file(opened, named)) {
      std::string path = temp;
      return ReplacingFile(target, std::move(path), std::move(temp), fd, false);
    }
    ::close(fd);  // a sweeper took the name away before the lock: try the next one
  }
  return cannot_create(target, EEXIST);
}

ReplacingFile::ReplacingFile(std::string target, std::string path, std::string named, int fd, bool unnamed)
    : target_(std::move(target)), path_(std::move(path)), named_(std::move(named)), fd_(fd), unnamed_(unnamed) {}

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : target_(std::move(other.target_)),
      path_(std::exchange(other.path_, {})),
      named_(std::exchange(other.named_, {})),
      fd_(std::exchange(other.fd_, -1)),
      unnamed_(other.unnamed_) {}

ReplacingFile& ReplacingFile::operator=(ReplacingFile&& other) noexcept {
  if (this != &other) {
    drop();
    target_ = std::move(other.target_);
    path_ = std::exchange(other.path_, {});
    named_ = std::exchange(other.named_, {});
    fd_ = std::exchange(other.fd_, -1);
    unnamed_ = other.unnamed_;
  }
  return *this;
}

ReplacingFile::~ReplacingFile() { drop(); }

// The name goes before the descriptor, so a sweeper never finds it unlocked.
void ReplacingFile::drop() noexcept {
  if (!named_.empty()) ::unlink(named_.c_str());
  named_.clear();
  path_.clear();
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Error ReplacingFile::creating_failure(const Error& error) const {
  const std::string opening = "Cannot create " + path_ + ": ";
  if (path_.empty() || !error.message.starts_with(opening)) return error;
  return Error{"Cannot create " + target_ + ": " + error.message.substr(opening.size()), error.kind};
}

Error ReplacingFile::writing_failure(const Error& error) const {
  if (error.kind != ErrorKind::Io) return error;
  return io_error("Cannot write " + target_ + ": " + error.message);
}

Status ReplacingFile::commit() {
  if (path_.empty()) return io_error("Nothing to commit for " + target_);
  if (unnamed_) {
    // Linked under a fresh name first: linkat cannot replace the target.
    int attempt = 0;
    for (;; ++attempt) {
      std::string temp = temporary_name(target_);
      if (::linkat(AT_FDCWD, path_.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        named_ = std::move(temp);
        break;
      }
      if (errno != EEXIST || attempt + 1 == kNameAttempts) {
        return io_error("Cannot replace " + target_ + ": " + system_error_text(errno));
      }
    }
  }
  if (::rename(named_.c_str(), target_.c_str()) != 0) {
    return io_error("Cannot replace " + target_ + ": " + system_error_text(errno));
  }
  named_.clear();
  drop();
  const int dir = ::open(split_path(target_).first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return io_error("Cannot sync the directory of " + target_ + ": " + system_error_text(errno));
  const int synced = ::fsync(dir);
  const int saved = errno;
  ::close(dir);
  if (synced != 0) return io_error("Cannot sync the directory of " + target_ + ": " + system_error_text(saved));
  return {};
}

}  // namespace drux
