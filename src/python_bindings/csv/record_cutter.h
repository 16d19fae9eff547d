// Cutting a CSV file of any dialect into pieces of exactly `chunk_rows`
// records, for workers to parse (RecordParser) in any order.
//
// The cutter knows, without guessing, whether each line end is inside
// quotes: it follows the one state a record boundary depends on (inside a
// quoted field or not). It reads 64 bytes a step as bitmaps of line ends
// and quotes, finding the quoted bytes by a prefix XOR of the quote bitmap
// and taking the record ends one by one from the line-end bitmap, with no
// branch per byte. A quote opens a field only right after a delimiter or at
// a record's start; a block where one does not (a quote that is text) is
// scanned byte-wise instead, jumping to the next LF, CR or quote outside
// quotes and to the next quote inside them.
//
// Blank records never enter a piece: they are dropped as they are found
// (their place and line count noted, so line numbers stay exact), and the
// bytes kept after them are moved down at most once. A record longer than
// max_record_bytes, or a quoted field still open at the end of the file, is
// refused with its line; so memory stays bounded by the pieces in flight
// even on a file with no line end.
//
// A regular file (also as a descriptor, and through its decoders) is read
// one slab ahead by a ReadAhead of the cutter's own (read_ahead.h), in
// slabs the size of its last piece, and each piece takes its slab's buffer
// whole: the cutter copies only what a slab holds past its piece or lacks
// before it.
//
// Deliberately not here: splitting fields (csv_dialect.h), UTF-8 checks
// (the workers', which see every kept byte; a dropped blank record is
// white space and so valid UTF-8), parsing threads (parallel_convert).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drux_v2/base/result.h"
#include "python_bindings/csv/byte_source.h"
#include "python_bindings/csv/csv_dialect.h"
#include "python_bindings/csv/csv_pieces.h"
#include "python_bindings/csv/line_reader.h"
#include "python_bindings/csv/read_ahead.h"

namespace drux {

class RecordCutter {
 public:
  // Cuts the text `source` hands out (csv_input.h: decompressed, transcoded);
  // `path` names it in messages.
  RecordCutter(ByteSource source, std::string path, const CsvDialect& dialect, std::uint64_t chunk_rows)
      : source_(std::move(source)), path_(std::move(path)), dialect_(dialect), chunk_rows_(chunk_rows) {}

  // The text's first `size` bytes (fewer when it is shorter), read ahead and
  // kept for cutting: what csv="auto" sniffs the dialect from. `complete`
  // says whether they are the whole text. Before first_record only.
  Result<std::string_view> peek(std::size_t size, bool& complete);
  // The dialect to cut by from here on (a sniffed one); before first_record only.
  void set_dialect(const CsvDialect& dialect) { dialect_ = dialect; }
  // The text is in `encoding`, a single-byte one its pieces are transcoded
  // from later: blank records are told by its white space, and its first
  // bytes are never a UTF-8 byte-order mark. Before first_record only.
  void cut_untranscoded(TextEncoding encoding) { encoding_ = encoding; }
  const CsvDialect& dialect() const { return dialect_; }

  struct FirstRecord {
    std::string bytes;  // with its line end
    std::uint64_t line = 1;
  };

  // Drops a leading byte-order mark and the dialect's skip_rows lines, then
  // takes the first record: consumed when it is the header, left to be read
  // again as data when it is not. Nullopt when the file holds no record.
  Result<std::optional<FirstRecord>> first_record(bool consume);

  // Fills `piece` with the next piece (its index is the caller's); false
  // once the file is done. Errors: the source's read error (Io), or a Data
  // error "line N: ..." saying what to pass instead.
  Result<bool> next(CsvPiece& piece);

  std::uint64_t bytes_read() const { return bytes_read_; }  // of text
  // The text's bytes before the first piece: mark, skipped lines, header.
  std::uint64_t header_bytes() const { return header_bytes_; }
  // Once any read ahead is done with it.
  const ByteSource& source() const { return ahead_ ? ahead_->source() : source_; }

 private:
  struct Cut;
  enum class Step { Scanned, NeedMore, Cut, Failed };

  Step scan(CsvPiece& piece, Cut& cut);
  Step scan_blocks(CsvPiece& piece, Cut& cut);
  Step end_record(CsvPiece& piece, Cut& cut, std::size_t content_end, std::size_t after);
  void compact(CsvPiece& piece, Cut& cut);
  std::uint64_t line_of(const CsvPiece& piece, const Cut& cut, std::size_t offset) const;
  Step fail(std::string message);
  Status read_more(LineBytes& into, std::size_t size = kCutterReadSize);
  std::size_t read_size(const CsvPiece& piece, const Cut& cut) const;
  Status skip_lines(std::uint64_t count);
  // Read ahead: whether it is on (started at the first read), the next slab
  // taken (and the one after asked for), and a piece's first bytes.
  Result<bool> reading_ahead();
  void take_slab();
  void request_slab();
  void start_piece(LineBytes& bytes);
  std::uint64_t input_taken() const { return ahead_ ? slab_input_end_ : source_.input_bytes(); }

  ByteSource source_;                   // moved into ahead_ once reading ahead
  std::unique_ptr<ReadAhead> ahead_;
  bool ahead_tried_ = false;
  LineBytes slab_;                      // what is left of the slab taken last
  bool slab_was_last_ = false;          // the source has nothing after slab_
  std::optional<Error> slab_error_;     // the read failed after slab_
  std::uint64_t slab_input_end_ = 0;    // the source's input taken once slab_ was read
  std::uint64_t requested_end_ = 0;     // text offset where the last slab asked for ends
  std::uint64_t piece_start_ = 0;       // text offset of the piece being cut
  std::uint64_t piece_estimate_ = 0;    // text bytes the next piece is expected to take; 0: unknown
  std::string path_;
  CsvDialect dialect_;
  TextEncoding encoding_ = TextEncoding::Utf8;
  std::uint64_t chunk_rows_;
  LineBytes carry_;             // bytes read past the last cut
  std::uint64_t line_ = 1;      // line of carry_'s first byte
  std::uint64_t cut_bytes_ = 0; // text bytes before carry_
  bool eof_ = false;
  std::uint64_t bytes_read_ = 0;
  std::uint64_t header_bytes_ = 0;
  std::optional<Error> error_;  // met while cutting; returned once the piece before it is out
};

// The column names by the dialect: the first record's fields when it is a
// header, else column_1, column_2, ... as many as it has; [""] or
// ["column_1"] when the file has no record. At most kMaxColumns.
Result<std::vector<std::string>> dialect_column_names(const std::string& path, const CsvDialect& dialect,
                                                     const std::optional<RecordCutter::FirstRecord>& first);

// Tests only: cut with the bitmaps of `width` even where the CPU has wider
// ones, so that each path is checked on a machine that has them all
// (Widest: the run-time choice again). False, changing nothing, when this
// CPU cannot run them.
enum class BitmapWidth { Widest, Avx512, Avx2, Sse2 };
bool cut_with_bitmaps(BitmapWidth width);

// The line of byte `offset` of a piece's bytes, dropped blank records
// counted; lines end at LF, CRLF and a lone CR, or at LF only (compress_csv's
// rules) when not `cr_ends_lines`.
std::uint64_t piece_line(const CsvPiece& piece, std::size_t offset, bool cr_ends_lines = true);

// A row of `fields` fields, at `record` in the piece, under a header of
// `columns`: refused, saying what to pass. When it is the first data
// record, the header may be a title or a note above the names, or (one
// field more) a header that leaves out the row names' column; the message
// then says what reads those (the header's line skipped: one more than
// the dialect's skip_rows). A sniffed dialect's doubt follows.
Error long_row_error(const std::string& path, const CsvPiece& piece, const char* record, std::size_t fields,
                     std::size_t columns, const CsvDialect& dialect);

// Invalid UTF-8, in one form wherever it is found: compress_csv's message,
// then "path, line N, byte offset B (0xHH)" (B counted in the text from its
// first byte) and the encodings to pass instead.
Error invalid_utf8_error(const std::string& path, std::uint64_t line, std::uint64_t offset, unsigned char byte);

// The same for the first bad byte of a piece, at `offset` of its bytes;
// lines end at LF, CRLF and a lone CR, or at LF only (compress_csv's rules)
// when not `cr_ends_lines`. A text that opens with a UTF-16 byte-order mark
// is told to pass encoding="utf-16".
Error invalid_utf8_in_piece(const std::string& path, const CsvPiece& piece, std::size_t offset,
                            bool cr_ends_lines = true);

}  // namespace drux
