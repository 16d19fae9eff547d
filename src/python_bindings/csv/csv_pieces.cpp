// Line ends are found with memchr; a line is blank when trimming leaves
// nothing, which for the usual line costs two byte compares.
#include "python_bindings/csv/csv_pieces.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "drux_v2/format/container.h"
#include "python_bindings/csv/conversion_steps.h"

namespace drux {

char* LineBytes::reserve_tail(std::size_t extra) {
  if (capacity_ - front_ - size_ < extra) {
    // Growing drops the front room: it is only kept for runs read ahead.
    const std::size_t grown = std::max(capacity_ * 2, size_ + extra);
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    if (size_ > 0) std::memcpy(bigger.get(), data(), size_);
    data_ = std::move(bigger);
    front_ = 0;
    capacity_ = grown;
  }
  return data() + size_;
}

void LineBytes::resize_exactly(std::size_t size) {
  if (size > capacity_ - front_) {
    auto bigger = std::make_unique_for_overwrite<char[]>(size);
    if (size_ > 0) std::memcpy(bigger.get(), data(), size_);
    data_ = std::move(bigger);
    front_ = 0;
    capacity_ = size;
  }
  size_ = size;
}

void LineBytes::append(const char* bytes, std::size_t count) {
  if (count == 0) return;
  std::memcpy(reserve_tail(count), bytes, count);
  size_ += count;
}

void LineBytes::clear_with_room(std::size_t front, std::size_t tail) {
  size_ = 0;
  if (capacity_ < front + tail) {
    data_ = std::make_unique_for_overwrite<char[]>(front + tail);
    capacity_ = front + tail;
  }
  front_ = front;
}

void LineBytes::prepend(const char* bytes, std::size_t count) {
  if (count == 0) return;
  front_ -= count;
  size_ += count;
  std::memcpy(data(), bytes, count);
}

Status PieceCutter::skip_header() {
  std::uint64_t commas = 0;  // in the header's bytes scanned so far
  for (;;) {
    const std::size_t scanned = carry_.size();
    if (Status s = read_more(carry_); !s) return s;
    const void* lf = std::memchr(carry_.data() + scanned, '\n', carry_.size() - scanned);
    if (lf != nullptr) {
      const auto at = static_cast<std::size_t>(static_cast<const char*>(lf) - carry_.data());
      const std::size_t after = at + 1;
      header_line_.assign(carry_.data(), at > 0 && carry_.data()[at - 1] == '\r' ? at - 1 : at);
      LineBytes rest;
      rest.append(carry_.data() + after, carry_.size() - after);
      carry_ = std::move(rest);
      header_bytes_ = after;
      lines_ = 1;
      cut_bytes_ = after;
      return {};
    }
    // More than kMaxColumns fields is refused as soon as they are read, with
    // the message compress_csv gives, whatever the line's length.
    commas += static_cast<std::uint64_t>(std::count(carry_.data() + scanned, carry_.data() + carry_.size(), ','));
    if (commas >= kMaxColumns) return too_many_columns_error(path_);
    if (carry_.size() > max_line_bytes_) return line_too_long(1);
    if (eof_) {
      header_line_.assign(carry_.data(), carry_.size());
      header_bytes_ = carry_.size();
      cut_bytes_ = header_bytes_;
      carry_.clear();
      return {};
    }
  }
}

Error PieceCutter::line_too_long(std::uint64_t line) const {
  return data_error(path_ + ", line " + std::to_string(line) + ": a record longer than " +
                    std::to_string(max_line_bytes_) + " bytes; pass a larger max_record_bytes");
}

Result<bool> PieceCutter::next(CsvPiece& piece) {
  if (error_) return std::exchange(error_, std::nullopt).value();
  piece.bytes.clear();
  piece.rows = 0;
  piece.first_line = lines_ + 1;
  piece.first_byte = cut_bytes_;
  piece.dropped_lines.clear();
  piece.bytes.append(carry_.data(), carry_.size());
  carry_.clear();
  // Positions are raw (as read) from `pending` on; [0, kept) is final. A blank
  // line moves the kept lines before it down over the gap the dropped lines
  // left, so every byte moves at most once; the gap closes before each read.
  std::size_t line_start = 0;
  std::size_t kept = 0;
  std::size_t pending = 0;
  std::size_t shifted = 0;
  const auto blank = [this](std::string_view line) {
    return transcoded_in_pieces(encoding_) ? single_byte_white_space_only(line, encoding_) : is_blank_line(line);
  };
  const auto drop = [&](char* data, std::size_t from, std::size_t to, std::uint64_t lines) {
    if (from > pending) std::memmove(data + kept, data + pending, from - pending);
    kept += from - pending;
    pending = to;
    piece.note_dropped(kept, lines, to - from);
  };
  const auto close_gap = [&] {
    const std::size_t gap = pending - kept;
    if (gap == 0) return;
    char* data = piece.bytes.data();
    std::memmove(data + kept, data + pending, piece.bytes.size() - pending);
    piece.bytes.truncate(piece.bytes.size() - gap);
    line_start -= gap;
    shifted += gap;
    pending = kept;
  };
  for (;;) {
    char* data = piece.bytes.data();
    const std::size_t size = piece.bytes.size();
    while (const void* lf = line_start < size ? std::memchr(data + line_start, '\n', size - line_start) : nullptr) {
      const auto end = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
      // A blank line is white space alone, so valid UTF-8: dropping it loses no check.
      const bool row = !blank({data + line_start, end - line_start});
      if (!row) drop(data, line_start, end + 1, 1);
      line_start = end + 1;
      ++lines_;
      if (row && ++piece.rows == chunk_rows_) {
        close_gap();
        carry_.append(piece.bytes.data() + line_start, piece.bytes.size() - line_start);
        piece.bytes.truncate(line_start);
        piece.source_bytes = line_start + shifted;
        cut_bytes_ += piece.source_bytes;
        piece.input_end = source_.input_bytes();
        return true;
      }
    }
    if (eof_) {
      if (line_start < size) {
        if (blank({data + line_start, size - line_start})) {
          drop(data, line_start, size, 0);
        } else {
          ++piece.rows;
        }
      }
      line_start = size;
      close_gap();
      piece.source_bytes = piece.bytes.size() + shifted;
      cut_bytes_ += piece.source_bytes;
      piece.input_end = source_.input_bytes();
      return piece.source_bytes > 0;
    }
    close_gap();
    if (piece.bytes.size() - line_start > max_line_bytes_) {
      // The line at line_start has no end within the limit: the lines before
      // it are a piece of their own and the refusal follows on the next call.
      const Error refused = line_too_long(lines_ + 1);
      if (piece.rows == 0) return refused;
      error_ = refused;
      piece.bytes.truncate(line_start);
      piece.source_bytes = line_start + shifted;
      cut_bytes_ += piece.source_bytes;
      piece.input_end = source_.input_bytes();
      return true;
    }
    if (Status s = read_more(piece.bytes); !s) return s.error_value();
  }
}

Status append_text(ByteSource& source, LineBytes& into, bool& eof, std::uint64_t& bytes_read, std::size_t size) {
  char* tail = into.reserve_tail(size);
  Result<std::size_t> got = source.read(tail, size);
  if (!got) return got.error_value();
  if (got.value() == 0) eof = true;
  into.commit(got.value());
  bytes_read += got.value();
  return {};
}

Status PieceCutter::read_more(LineBytes& into) { return append_text(source_, into, eof_, bytes_read_); }

}  // namespace drux
