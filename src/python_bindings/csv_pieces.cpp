// Line ends are found with memchr; a line is blank when trimming leaves
// nothing, which for the usual line costs two byte compares.
#include "python_bindings/csv_pieces.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "python_bindings/conversion_steps.h"

namespace drux {
namespace {

constexpr std::size_t kReadSize = std::size_t{1} << 20;  // small enough that lines are scanned while in cache

}  // namespace

// Returns where the next bytes go, with at least `extra` bytes free; the caller writes there and
// commits the count. Growing at least doubles the capacity, so repeated appends copy linearly in
// total, and any pointer into the old buffer is invalid afterwards.
char* LineBytes::reserve_tail(std::size_t extra) {
  if (capacity_ - size_ < extra) {
    const std::size_t grown = std::max(capacity_ * 2, size_ + extra);
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = grown;
  }
  return data_.get() + size_;
}

void LineBytes::append(const char* bytes, std::size_t count) {
  if (count == 0) return;
  std::memcpy(reserve_tail(count), bytes, count);
  size_ += count;
}

Status PieceCutter::skip_header() {
  for (;;) {
    // Only the bytes read this round are searched, so a long header is not scanned again each
    // time.
    const std::size_t scanned = carry_.size();
    if (Status s = read_more(carry_); !s) return s;
    const void* lf = std::memchr(carry_.data() + scanned, '\n', carry_.size() - scanned);
    if (lf != nullptr) {
      const auto at = static_cast<std::size_t>(static_cast<const char*>(lf) - carry_.data());
      const std::size_t after = at + 1;
      // The header keeps neither its LF nor a CR just before it; the bytes after it stay in carry_
      // for the first piece.
      header_line_.assign(carry_.data(), at > 0 && carry_.data()[at - 1] == '\r' ? at - 1 : at);
      LineBytes rest;
      rest.append(carry_.data() + after, carry_.size() - after);
      carry_ = std::move(rest);
      header_bytes_ = after;
      lines_ = 1;
      cut_bytes_ = after;
      return {};
    }
    // With no LF before the end, the whole text is the header and nothing is left to cut.
    if (eof_) {
      header_line_.assign(carry_.data(), carry_.size());
      header_bytes_ = carry_.size();
      cut_bytes_ = header_bytes_;
      carry_.clear();
      return {};
    }
  }
}

Result<bool> PieceCutter::next(CsvPiece& piece) {
  piece.bytes.clear();
  piece.rows = 0;
  piece.first_line = lines_ + 1;
  piece.first_byte = cut_bytes_;
  piece.bytes.append(carry_.data(), carry_.size());
  carry_.clear();
  // Kept across reads, so each byte is searched once even when a line spans reads.
  std::size_t line_start = 0;
  for (;;) {
    // Fetched again on every pass because read_more may move the buffer through reserve_tail,
    // which would leave an older pointer dangling.
    const char* data = piece.bytes.data();
    const std::size_t size = piece.bytes.size();
    while (const void* lf = line_start < size ? std::memchr(data + line_start, '\n', size - line_start) : nullptr) {
      const auto end = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
      const bool row = !is_blank_line({data + line_start, end - line_start});
      line_start = end + 1;
      ++lines_;
      // Blank lines advance lines_ and stay in the piece's bytes, but only non-blank ones count
      // toward CHUNK_SIZE.
      if (row && ++piece.rows == CHUNK_SIZE) {
        carry_.append(data + line_start, size - line_start);
        piece.bytes.truncate(line_start);
        cut_bytes_ += line_start;
        piece.input_end = source_.input_bytes();
        return true;
      }
    }
    if (eof_) {
      // A last line without LF is a row unless blank: "a\nb" gives rows 2.
      if (line_start < size && !is_blank_line({data + line_start, size - line_start})) ++piece.rows;
      cut_bytes_ += size;
      piece.input_end = source_.input_bytes();
      // False only when nothing is left; a piece holding only blank lines is still returned, with
      // rows 0.
      return size > 0;
    }
    if (Status s = read_more(piece.bytes); !s) return s.error_value();
  }
}

Status PieceCutter::read_more(LineBytes& into) {
  char* tail = into.reserve_tail(kReadSize);
  Result<std::size_t> got = source_.read(tail, kReadSize);
  if (!got) return got.error_value();
  // A zero-byte read is the only end signal, seen by next's loop after one more scan.
  if (got.value() == 0) eof_ = true;
  into.commit(got.value());
  bytes_read_ += got.value();
  return {};
}

}  // namespace drux
