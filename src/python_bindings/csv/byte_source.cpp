// The plain reads of a ByteSource: read(2) with EINTR retried, or the pull
// function, after any bytes put back. A source with a filter hands read()
// to it, and the filter comes back here for the input's bytes.
#include "python_bindings/csv/byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "drux_v2/base/system_error.h"

namespace drux {

// Frees any filter this source holds before taking the other's fields. The other source's filter
// pointer, descriptor and counters are exchanged to null, -1 and 0, so its destructor's
// drop_filter has nothing to destroy and each filter is destroyed by one source only.
ByteSource& ByteSource::operator=(ByteSource&& other) noexcept {
  if (this != &other) {
    drop_filter();
    owned_ = std::move(other.owned_);
    fd_ = std::exchange(other.fd_, -1);
    pull_ = std::move(other.pull_);
    name_ = std::move(other.name_);
    errors_ = other.errors_;
    counted_as_ = other.counted_as_;
    put_back_ = std::move(other.put_back_);
    put_back_used_ = std::exchange(other.put_back_used_, 0);
    input_bytes_ = std::exchange(other.input_bytes_, 0);
    text_bytes_ = std::exchange(other.text_bytes_, 0);
    filter_ = std::exchange(other.filter_, nullptr);
    filter_ops_ = std::exchange(other.filter_ops_, nullptr);
  }
  return *this;
}

Error ByteSource::failure(int errnum) const {
  // Named sources put "Cannot read NAME: " before the system text; SystemText sources report the
  // system text alone.
  if (errors_ == Errors::Named) return io_error("Cannot read " + name_ + ": " + system_error_text(errnum));
  return io_error(system_error_text(errnum));
}

Result<ByteSource> ByteSource::open_file(const std::string& path, Errors errors) {
  ByteSource source;
  source.name_ = path;
  source.errors_ = errors;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The error is built on the new source, so it follows the requested Errors style; errno is read
  // right after the failed open.
  if (fd < 0) return source.failure(errno);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // only a hint; failure is harmless
  source.owned_ = UniqueFd(fd);
  return source;
}

ByteSource ByteSource::borrow_fd(int fd, std::string name) {
  ByteSource source;
  source.fd_ = fd;
  source.name_ = std::move(name);
  return source;
}

bool ByteSource::may_read_ahead() const {
  struct stat st{};
  // The !pull_ test comes first, so fstat is called only for descriptor sources. fd() gives the
  // borrowed descriptor when one is set, otherwise the owned one.
  return !pull_ && ::fstat(fd(), &st) == 0 && S_ISREG(st.st_mode);
}

ByteSource ByteSource::from_pull(Pull pull, std::string name) {
  ByteSource source;
  source.pull_ = std::move(pull);
  source.name_ = std::move(name);
  return source;
}

void ByteSource::drop_filter() {
  // The source owns its filter and destroys it through the ops it was given with it.
  if (filter_ != nullptr) filter_ops_->destroy(filter_);
  filter_ = nullptr;
  filter_ops_ = nullptr;
}

void ByteSource::set_filter(Filter* filter, const FilterOps* ops) {
  // Any earlier filter is destroyed before the new one is installed.
  drop_filter();
  filter_ = filter;
  filter_ops_ = ops;
}

void ByteSource::put_back(std::string bytes) {
  // Drops the bytes already handed out and puts the new bytes ahead of the unread ones, so the
  // latest put-back is read first. input_bytes_ goes down by the same amount, floored at 0, so the
  // bytes count once. For example, after 100 bytes read, putting back 10 gives 90, and rereading
  // those 10 brings it back to 100.
  put_back_.erase(0, put_back_used_);
  put_back_.insert(0, bytes);
  put_back_used_ = 0;
  input_bytes_ -= std::min<std::uint64_t>(input_bytes_, bytes.size());
}

Result<std::size_t> ByteSource::read(char* buffer, std::size_t size) {
  // A filter pulls the input's bytes back through read_input, so put-back bytes reach it too.
  Result<std::size_t> got = filter_ != nullptr ? filter_ops_->read(*filter_, *this, buffer, size)
                                               : read_input(buffer, size);
  if (got) {
    // Counts what the caller receives after any filter. For a single-byte encoding that is
    // transcoded later, it counts the UTF-8 size the text will have.
    text_bytes_ += transcoded_in_pieces(counted_as_) ? single_byte_utf8_size({buffer, got.value()}, counted_as_)
                                                    : got.value();
  }
  return got;
}

Result<std::size_t> ByteSource::read_input(char* buffer, std::size_t size) {
  // Put-back bytes are served first. A read stops at their end even when more input follows, so a
  // read may return fewer than size bytes.
  if (put_back_used_ < put_back_.size()) {
    const std::size_t n = std::min(size, put_back_.size() - put_back_used_);
    std::memcpy(buffer, put_back_.data() + put_back_used_, n);
    put_back_used_ += n;
    input_bytes_ += n;
    return n;
  }
  if (pull_) {
    Result<std::size_t> got = pull_(buffer, size);
    if (got) input_bytes_ += got.value();
    return got;
  }
  for (;;) {
    const ssize_t got = ::read(fd(), buffer, size);
    // A read interrupted by a signal is retried. Any other error is reported through failure() in
    // the source's Errors style.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failure(errno);
    input_bytes_ += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
}

Result<std::size_t> ByteSource::read_input_fully(char* buffer, std::size_t size) {
  std::size_t total = 0;
  // read_input may return short, so the loop keeps reading. For example, reads of 4 and then 6
  // bytes fill a request for 10. A return of 0 ends the loop early. An error returns at once, and
  // the partial count is lost.
  while (total < size) {
    Result<std::size_t> got = read_input(buffer + total, size - total);
    if (!got) return got;
    if (got.value() == 0) break;
    total += got.value();
  }
  return total;
}

}  // namespace drux
