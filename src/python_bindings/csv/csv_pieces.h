// Cutting a CSV file into pieces of whole chunks, for encoding elsewhere.
//
// A piece is the raw bytes of whole lines, cut right after the line end of
// its CHUNK_SIZE-th non-blank line, so the rows of piece k are exactly the
// rows the sequential conversion hands to its k-th write_chunk. Blank lines
// never enter a piece (they are white space, so valid UTF-8, and no row):
// a file of nothing but blank lines costs no memory. A last piece may hold
// no rows at all; it still accounts for the bytes it was cut from. Cutting only
// finds line ends and tells blank lines from rows; checking UTF-8, splitting
// and trimming are left to whoever encodes the piece (add_piece_lines), so
// the one thread that must read the file in order does as little as it can.
//
// Bytes are read straight into the piece being cut; only the part line after
// a cut is copied, into the next piece. Deliberately not here: threads and
// ordering (parallel_convert and piece_pool own them) and any limit on line
// length, as in the sequential conversion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "drux_v2/base/result.h"
#include "python_bindings/csv/byte_source.h"
#include "python_bindings/csv/csv_rows.h"
#include "python_bindings/csv/line_reader.h"

namespace drux {

// A growable run of bytes that is never zero-filled: read() writes it. It
// may keep room before its first byte, so that bytes which come before a
// run read ahead of them (a record cut across two reads) are put in front
// without moving the run.
class LineBytes {
 public:
  LineBytes() = default;
  LineBytes(LineBytes&& other) noexcept { *this = std::move(other); }
  LineBytes& operator=(LineBytes&& other) noexcept {
    data_ = std::move(other.data_);
    front_ = std::exchange(other.front_, 0);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }

  const char* data() const { return data_.get() + front_; }
  char* data() { return data_.get() + front_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  // Empty, with all the room after the start again.
  void clear() {
    size_ = 0;
    front_ = 0;
  }
  void truncate(std::size_t size) { size_ = size; }

  // Room for `extra` bytes past size(); commit() the ones written there.
  char* reserve_tail(std::size_t extra);
  // Makes the bytes `size` long, keeping the first size() of them; the rest
  // are unset. Grows to exactly `size` when it must grow.
  void resize_exactly(std::size_t size);
  void commit(std::size_t written) { size_ += written; }
  void append(const char* bytes, std::size_t count);

  // Empty, with `front` bytes of room before the start and at least `tail`
  // after it.
  void clear_with_room(std::size_t front, std::size_t tail);
  std::size_t front_room() const { return front_; }
  // Puts `count` bytes before the first, in the room there (count <= front_room()).
  void prepend(const char* bytes, std::size_t count);
  // Drops the first `count` bytes; their place becomes front room.
  void drop_front(std::size_t count) {
    front_ += count;
    size_ -= count;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t front_ = 0;  // room before the first byte
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // from the start of the room
};

// Both cutters read their text at most a MiB at a time: small enough that
// what was read is scanned while still in cache.
inline constexpr std::size_t kCutterReadSize = std::size_t{1} << 20;

// Appends up to `size` bytes of the source's text to `into`, adding them to
// `bytes_read`; sets `eof` once the source has no more.
Status append_text(ByteSource& source, LineBytes& into, bool& eof, std::uint64_t& bytes_read,
                   std::size_t size = kCutterReadSize);

// Blank records dropped at one place of a piece: where they were, and the
// line ends and bytes they took, so lines and byte offsets stay exact.
struct DroppedRecords {
  std::size_t offset = 0;  // in the piece's bytes
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;
};

struct CsvPiece {
  std::uint64_t index = 0;  // chunk index in file order
  std::size_t rows = 0;     // non-blank records
  double read_ms = 0.0;     // time spent reading and cutting it, for reports
  LineBytes bytes;
  std::uint64_t source_bytes = 0;  // the text's bytes it was cut from, dropped ones included
  std::uint64_t first_line = 1;    // line of its first byte, for messages
  std::uint64_t first_byte = 0;    // offset of its first byte in the text, for messages
  std::uint64_t input_end = 0;     // input bytes taken once it was cut, for progress
  // Where blank records were dropped, in order; a run of them is one entry.
  std::vector<DroppedRecords> dropped_lines;
  // Set by the record cutter when no field of the piece opens a quote and
  // no lone CR ends a record in it: then it splits as lines of plain fields.
  bool split_as_lines = false;

  // Notes `bytes` of blank records holding `lines` line ends, dropped at `offset`.
  void note_dropped(std::size_t offset, std::uint64_t lines, std::uint64_t bytes) {
    if (!dropped_lines.empty() && dropped_lines.back().offset == offset) {
      dropped_lines.back().lines += lines;
      dropped_lines.back().bytes += bytes;
    } else {
      dropped_lines.push_back({offset, lines, bytes});
    }
  }
  // The offset in the text of byte `offset` of the piece, dropped records counted.
  std::uint64_t text_offset(std::size_t offset) const {
    std::uint64_t at = first_byte + offset;
    for (const DroppedRecords& d : dropped_lines) {
      if (d.offset <= offset) at += d.bytes;
    }
    return at;
  }
};

// Reads a CSV once, front to back, and cuts its data lines into pieces by
// compress_csv's rules (a line ends at LF).
//
// A line longer than `max_line_bytes` is refused ("PATH, line N: a record
// longer than ...") once that many of its bytes are held, so a file with no
// line end costs about twice the limit, not its size; the lines before it
// are still handed out first, so errors come in file order. A header that
// overflows the limit with more than kMaxColumns fields in it is refused as
// too many columns, the message compress_csv gives for it.
class PieceCutter {
 public:
  PieceCutter(ByteSource source, std::uint64_t chunk_rows, std::string path = {},
              std::uint64_t max_line_bytes = UINT64_MAX)
      : source_(std::move(source)), chunk_rows_(chunk_rows), path_(std::move(path)), max_line_bytes_(max_line_bytes) {}

  // Reads the header line and keeps it (header_line()) for the caller to check.
  Status skip_header();
  // The first line without its line end (LF, and one CR before it).
  const std::string& header_line() const { return header_line_; }
  // The text is in `encoding`, a single-byte one its pieces are transcoded
  // from later: blank lines are told by its white space.
  void cut_untranscoded(TextEncoding encoding) { encoding_ = encoding; }

  // Fills `piece` with the next piece (its index is the caller's); false
  // once the file has no bytes left. Read failures: the source's error.
  Result<bool> next(CsvPiece& piece);

  std::uint64_t bytes_read() const { return bytes_read_; }  // of text
  std::uint64_t header_bytes() const { return header_bytes_; }
  const ByteSource& source() const { return source_; }

 private:
  Status read_more(LineBytes& into);

  Error line_too_long(std::uint64_t line) const;

  ByteSource source_;
  std::uint64_t chunk_rows_;
  std::string path_;
  std::uint64_t max_line_bytes_;
  TextEncoding encoding_ = TextEncoding::Utf8;
  std::optional<Error> error_;  // told on the call after the lines before it
  LineBytes carry_;  // bytes read past the last cut
  bool eof_ = false;
  std::uint64_t bytes_read_ = 0;
  std::uint64_t header_bytes_ = 0;
  std::string header_line_;
  std::uint64_t lines_ = 0;      // line ends before carry_
  std::uint64_t cut_bytes_ = 0;  // text bytes before carry_
};

// Calls take(line) for each row of the piece: each line without its LF (and
// one CR before it), blank lines skipped, as the sequential conversion reads
// them. A take that returns bool stops the walk by returning false.
template <class Take>
void for_each_row_line(const CsvPiece& piece, Take take) {
  const char* p = piece.bytes.data();
  const char* const end = p + piece.bytes.size();
  while (p < end) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* line_end = lf ? lf : end;
    if (lf && line_end > p && line_end[-1] == '\r') --line_end;
    const std::string_view line(p, static_cast<std::size_t>(line_end - p));
    if (!is_blank_line(line)) {
      if constexpr (std::is_same_v<decltype(take(line)), bool>) {
        if (!take(line)) return;
      } else {
        take(line);
      }
    }
    p = lf ? lf + 1 : end;
  }
}

// Adds the piece's rows to `chunk`. The piece must be valid UTF-8.
inline void add_piece_lines(const CsvPiece& piece, CsvChunk& chunk) {
  for_each_row_line(piece, [&chunk](std::string_view line) { chunk.add_line(line); });
}

}  // namespace drux
