// Full writes behind one fixed buffer; see buffered_file.h.
//
// Deliberately not here: reading, and any retry of a failed write beyond
// EINTR.
#include "drux_v2/write/buffered_file.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "drux_v2/base/system_error.h"

namespace drux {
namespace {

// O_TRUNC empties an existing file, and O_CLOEXEC keeps the descriptor from leaking into programs
// started with exec.
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
constexpr mode_t kCreateMode = 0666;
constexpr const char* kWriteZero = "failed to write whole buffer";


// Writes all of `data`, at the file position or, given `at`, at that
// offset; retries after signals and partial writes.
Status write_all(int fd, ByteView data, std::optional<std::uint64_t> at) {
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    // pwrite leaves the file position where it is, so a positioned write does not move where later
    // appends land.
    const ssize_t n = at ? ::pwrite(fd, p, left, static_cast<off_t>(*at)) : ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_io_error(errno);
    }
    // A write that accepts zero bytes would otherwise make the loop spin forever.
    if (n == 0) return io_error(kWriteZero);
    p += n;
    left -= static_cast<std::size_t>(n);
    // Advancing the offset lets a partial pwrite resume just past the bytes already written.
    if (at) *at += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace

Status write_fully(int fd, ByteView data) { return write_all(fd, data, std::nullopt); }

Result<BufferedFile> BufferedFile::create(const std::string& path, std::size_t buffer_size) {
  int fd;
  do {
    fd = ::open(path.c_str(), kCreateFlags, kCreateMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return system_io_error(errno);
  return BufferedFile(fd, buffer_size);
}

BufferedFile::BufferedFile(int fd, std::size_t buffer_size)
    : fd_(fd), buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(buffer_size)), capacity_(buffer_size) {}

// The moved-from object keeps fd_ at -1, so its destructor neither flushes nor closes.
BufferedFile::BufferedFile(BufferedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      capacity_(std::exchange(other.capacity_, 0)),
      used_(std::exchange(other.used_, 0)) {}

BufferedFile& BufferedFile::operator=(BufferedFile&& other) noexcept {
  if (this != &other) {
    // The file held now is flushed and closed before the other's descriptor and buffer are taken
    // over.
    release();
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    capacity_ = std::exchange(other.capacity_, 0);
    used_ = std::exchange(other.used_, 0);
  }
  return *this;
}

BufferedFile::~BufferedFile() { release(); }

void BufferedFile::release() noexcept {
  if (fd_ < 0) return;
  (void)flush();
  ::close(fd_);
  // Marking the descriptor closed makes a second release, from the destructor after a move-assign,
  // do nothing.
  fd_ = -1;
}

Status BufferedFile::write(ByteView data) {
  // used_ never exceeds capacity_, so this subtraction cannot wrap; with a 16 MiB buffer holding
  // 10 MiB, a 4 MiB write is copied in, an 8 MiB write flushes and refills the buffer, and a 20
  // MiB write is written directly.
  if (data.size() <= capacity_ - used_) {
    if (!data.empty()) std::memcpy(buffer_.get() + used_, data.data(), data.size());
    used_ += data.size();
    return {};
  }
  if (Status s = flush(); !s) return s;
  if (data.size() >= capacity_) return write_fully(fd_, data);
  std::memcpy(buffer_.get(), data.data(), data.size());
  used_ = data.size();
  return {};
}

Status BufferedFile::flush() {
  if (used_ == 0) return {};
  // used_ is cleared before the write, so a failed write still empties the buffer.
  std::size_t pending = std::exchange(used_, 0);
  return write_fully(fd_, ByteView(buffer_.get(), pending));
}

Status BufferedFile::write_at(std::uint64_t offset, ByteView data) {
  // Flushing first puts pending appends in the file before the positioned write, so a later flush
  // cannot overwrite a region that write_at has just filled.
  if (Status s = flush(); !s) return s;
  return write_all(fd_, data, offset);
}

Status BufferedFile::sync() {
  if (Status s = flush(); !s) return s;
  if (::fsync(fd_) != 0) return system_io_error(errno);
  return {};
}

Status BufferedFile::close() {
  Status flushed = flush();
  // The descriptor is closed and fd_ cleared even when the flush failed, and a flush error is
  // reported ahead of any error from close.
  int rc = ::close(std::exchange(fd_, -1));
  if (!flushed) return flushed;
  // A close interrupted by a signal has still released the descriptor on
  // Linux, so EINTR is not a failure to report.
  if (rc != 0 && errno != EINTR) return system_io_error(errno);
  return {};
}

}  // namespace drux
