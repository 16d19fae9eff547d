// UniqueFd: the one owner of an open file descriptor, closed when dropped
// or reset, handed on by move or release().
//
// close() releases the descriptor even when it reports an error, so the
// owner never retries it; a writer that must hear about a failed close
// (BufferedFile, whose close can report a lost write) calls close() itself
// and checks it. Deliberately not here: opening (each caller has its own
// flags and its own error text).
#pragma once

#include <unistd.h>

#include <utility>

namespace drux {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  // Whether a descriptor is held (an open() that failed gives none).
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor, if any, and holds `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace drux
