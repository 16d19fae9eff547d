// The scan keeps raw positions into the piece's buffer: `rec` (the record
// being scanned) and `pos`. Dropping a blank record moves the kept bytes
// between the last drop and it down to `kept` and opens a gap; the gap is
// closed (the unscanned bytes moved down, the positions shifted) before
// reading more and at the cut, so blank records cost no memory.
//
// Most of the text is scanned 64 bytes a step (scan_blocks): bitmaps of its
// LF, CR, quote and delimiter bytes, the quoted bytes found by a prefix XOR
// of the quote bitmap, and the record ends outside quotes taken one by one
// from the bitmap. The prefix XOR takes every quote for a structural one; a
// block where that would be wrong (a quote opening mid-field, which the
// lenient rules read as text) is scanned byte-wise instead, so the bitmaps
// never decide a case the rules decide otherwise.
#include "python_bindings/csv/record_cutter.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <string_view>
#include <utility>

#include "drux_v2/format/container.h"
#include "drux_v2/base/utf8_check.h"
#include "python_bindings/csv/byte_scan.h"
#include "python_bindings/csv/conversion_steps.h"

namespace drux {
namespace {

using namespace byte_scan;

// Whether a record's bytes may be a blank record: the usual record starts
// with a printable ASCII byte and so is not, at the cost of one compare.
inline bool may_be_blank(const char* record, std::size_t length) {
  if (length == 0) return true;
  const auto first = static_cast<unsigned char>(record[0]);
  return first <= ' ' || first >= 0x80;
}

}  // namespace

// Slabs read ahead: the least asked for (a smaller piece takes its bytes
// from a slab by copying), and the most, past which a piece is assembled
// by copying as it would be without a slab.
constexpr std::uint64_t kLeastSlab = std::uint64_t{64} << 10;
constexpr std::uint64_t kMaxSlab = std::uint64_t{64} << 20;

struct RecordCutter::Cut {
  std::size_t rec = 0;         // first byte of the record being scanned
  std::size_t pos = 0;         // next byte to look at
  std::size_t kept = 0;        // bytes [0, kept) are final
  std::size_t pending = 0;     // bytes from here on are still where they were read
  std::size_t shifted = 0;     // bytes removed from the buffer so far
  std::size_t quote_open = 0;  // the open quoted field's quote
  std::size_t quote_counted = 0;  // its line ends before here are in `lines`
  std::size_t after = 0;       // past the record that completed the piece
  bool in_quotes = false;
  bool rec_has_quote = false;
  std::uint64_t lines = 0;     // line ends of the kept records, quoted ones included
  std::uint64_t dropped = 0;   // line ends of the dropped records
};

Result<std::optional<RecordCutter::FirstRecord>> RecordCutter::first_record(bool consume) {
  // The mark is only ever the file's first three bytes.
  while (carry_.size() < kUtf8Bom.size() && !eof_) {
    if (Status s = read_more(carry_); !s) return s.error_value();
  }
  std::size_t skipped = 0;
  if (encoding_ == TextEncoding::Utf8 &&
      std::string_view(carry_.data(), std::min(carry_.size(), kUtf8Bom.size())) == kUtf8Bom) {
    LineBytes rest;
    rest.append(carry_.data() + kUtf8Bom.size(), carry_.size() - kUtf8Bom.size());
    carry_ = std::move(rest);
    skipped = kUtf8Bom.size();
  }
  const std::uint64_t read_before = bytes_read_ - carry_.size();
  if (Status s = skip_lines(dialect_.skip_rows); !s) return s.error_value();
  skipped += static_cast<std::size_t>(bytes_read_ - carry_.size() - read_before);
  // A header of more than kMaxColumns fields is refused as such, as
  // compress_csv refuses it, even when it is also longer than
  // max_record_bytes: the first read (a MiB from a file) already holds that
  // many fields when they are short, and longer ones reach the check on the
  // whole record.
  if (RecordParser(dialect_).count_fields(carry_.data(), carry_.data() + carry_.size()) > kMaxColumns) {
    return too_many_columns_error(path_);
  }

  const std::uint64_t rows = std::exchange(chunk_rows_, 1);
  CsvPiece piece;
  Result<bool> got = next(piece);
  chunk_rows_ = rows;
  // The first piece is expected to be as long as the lines read so far
  // make chunk_rows lines; the record above is no piece to size slabs by.
  const std::uint64_t lines = count_line_ends(carry_.data(), carry_.size());
  const std::uint64_t per_line = lines == 0 ? 0 : carry_.size() / lines + 1;
  piece_estimate_ = per_line > kMaxSlab / std::max<std::uint64_t>(chunk_rows_, 1) ? kMaxSlab : chunk_rows_ * per_line;
  if (!got) return got.error_value();
  if (!got.value() || piece.rows == 0) {
    header_bytes_ = skipped + piece.source_bytes;
    return std::optional<FirstRecord>{};
  }
  FirstRecord record{std::string(piece.bytes.data(), piece.bytes.size()), piece.first_line};
  for (const DroppedRecords& dropped : piece.dropped_lines) record.line += dropped.lines;
  if (consume) {
    header_bytes_ = skipped + piece.source_bytes;
  } else {
    // Read again as the first data record, from the line it is on.
    header_bytes_ = skipped + piece.source_bytes - piece.bytes.size();
    LineBytes again;
    again.append(piece.bytes.data(), piece.bytes.size());
    again.append(carry_.data(), carry_.size());
    carry_ = std::move(again);
    line_ = record.line;
  }
  return std::optional<FirstRecord>(std::move(record));
}

Status RecordCutter::skip_lines(std::uint64_t count) {
  std::size_t pos = 0;
  while (count > 0) {
    const char* data = carry_.data();
    const std::size_t size = carry_.size();
    const char* end = find_special(data + pos, data + size, false);
    if (end == data + size) {
      if (eof_) {
        pos = size;
        break;
      }
      pos = size;
      if (Status s = read_more(carry_); !s) return s;
      continue;
    }
    const auto at = static_cast<std::size_t>(end - data);
    if (*end == '\r' && at + 1 == size && !eof_) {  // a LF may follow
      pos = at;
      if (Status s = read_more(carry_); !s) return s;
      continue;
    }
    pos = at + 1;
    if (*end == '\r' && pos < size && data[pos] == '\n') ++pos;
    --count;
    ++line_;
  }
  LineBytes rest;
  rest.append(carry_.data() + pos, carry_.size() - pos);
  carry_ = std::move(rest);
  return {};
}

Result<bool> RecordCutter::next(CsvPiece& piece) {
  piece.bytes.clear();
  piece.rows = 0;
  piece.first_line = line_;
  piece.first_byte = bytes_read_ - carry_.size();
  piece.dropped_lines.clear();
  piece.source_bytes = 0;
  piece.split_as_lines = true;  // until a quoted field or a lone CR is met
  if (error_) return std::exchange(error_, std::nullopt).value();
  piece_start_ = piece.first_byte;
  start_piece(piece.bytes);
  Cut cut;
  for (;;) {
    switch (scan(piece, cut)) {
      case Step::Cut: {
        compact(piece, cut);
        const std::size_t after = cut.after;
        const std::size_t tail = piece.bytes.size() - after;
        if (tail > after) {
          // More was read past the cut than the piece holds (pieces smaller
          // than a read): the piece is copied out and the rest stays where
          // it is, so a small piece costs its own bytes, not the read's.
          LineBytes rest = std::move(piece.bytes);
          piece.bytes = std::move(carry_);  // empty: its bytes began the piece
          piece.bytes.append(rest.data(), after);
          rest.drop_front(after);
          carry_ = std::move(rest);
        } else {
          carry_.append(piece.bytes.data() + after, tail);
          piece.bytes.truncate(after);
        }
        piece.source_bytes = after + cut.shifted;
        piece.input_end = input_taken();
        line_ += cut.lines + cut.dropped;
        piece_estimate_ = piece.source_bytes;
        return true;
      }
      case Step::Failed: {
        // The records before the failing one are a piece of their own, so
        // errors still come in file order; the error follows on the next call.
        compact(piece, cut);
        piece.bytes.truncate(cut.rec);
        piece.source_bytes = cut.rec + cut.shifted;
        piece.input_end = input_taken();
        if (piece.rows == 0 && piece.bytes.size() == 0) return std::exchange(error_, std::nullopt).value();
        return true;
      }
      case Step::NeedMore:
        if (piece.bytes.size() - cut.rec > dialect_.max_record_bytes) {
          std::string message = "line " + std::to_string(line_of(piece, cut, cut.rec)) + ": a record longer than " +
                                std::to_string(dialect_.max_record_bytes) + " bytes; pass a larger max_record_bytes";
          if (cut.in_quotes) {
            message += ", or a format with quote=None if the quote on line " +
                       std::to_string(line_of(piece, cut, cut.quote_open)) + " is an ordinary character";
          }
          fail(std::move(message));
          continue;  // Failed on the next scan
        }
        compact(piece, cut);
        // A failed read (a damaged compressed stream) is told at once: the
        // records before it may be the damage's garbage, and their own
        // errors would hide the cause.
        if (Status s = read_more(piece.bytes, read_size(piece, cut)); !s) return s.error_value();
        break;
      case Step::Scanned: {
        // The end of the file: the last record has no line end.
        const std::size_t size = piece.bytes.size();
        if (cut.in_quotes) {
          fail("line " + std::to_string(line_of(piece, cut, cut.quote_open)) +
               ": a quoted field opens here and is still open at the end of the file; close it, or pass a format "
               "with quote=None if quotes are ordinary characters in this file");
          continue;
        }
        if (cut.rec < size) {
          if (end_record(piece, cut, size, size) == Step::Failed) continue;
        }
        compact(piece, cut);
        piece.source_bytes = piece.bytes.size() + cut.shifted;
        piece.input_end = input_taken();
        line_ += cut.lines + cut.dropped;
        return piece.source_bytes > 0;
      }
    }
  }
}

RecordCutter::Step RecordCutter::fail(std::string message) {
  error_ = data_error(path_ + ", " + std::move(message));
  return Step::Failed;
}

RecordCutter::Step RecordCutter::scan(CsvPiece& piece, Cut& cut) {
  if (error_) return Step::Failed;
  const char* data = piece.bytes.data();
  const std::size_t size = piece.bytes.size();
  const bool quoting = dialect_.quoting;
  std::size_t bytewise_until = 0;  // the block there is one the bitmaps cannot read
  while (cut.pos < size) {
#if defined(__SSE2__)
    if (cut.pos >= bytewise_until && size - cut.pos > kBlock) {
      const Step step = scan_blocks(piece, cut);
      if (step != Step::Scanned) return step;
      if (size - cut.pos > kBlock) bytewise_until = cut.pos + kBlock;
      continue;
    }
#endif
    if (cut.in_quotes) {
      const void* q = std::memchr(data + cut.pos, kQuote, size - cut.pos);
      if (q == nullptr) {
        cut.pos = size;
        break;
      }
      const auto at = static_cast<std::size_t>(static_cast<const char*>(q) - data);
      if (at + 1 == size && !eof_) {  // doubled or closing: the next byte decides
        cut.pos = at;
        return Step::NeedMore;
      }
      if (at + 1 < size && data[at + 1] == kQuote) {
        cut.pos = at + 2;
        continue;
      }
      cut.lines += count_line_ends(data + cut.quote_counted, at - cut.quote_counted);  // still in cache
      cut.in_quotes = false;
      cut.pos = at + 1;
      continue;
    }
    const auto at = static_cast<std::size_t>(find_special(data + cut.pos, data + size, quoting) - data);
    if (at == size) {
      cut.pos = size;
      break;
    }
    if (data[at] == kQuote) {
      // Only a quote that starts a field opens one; elsewhere it is text.
      if (at == cut.rec || data[at - 1] == dialect_.delimiter) {
        cut.in_quotes = true;
        cut.rec_has_quote = true;
        cut.quote_open = cut.quote_counted = at;
        piece.split_as_lines = false;
      }
      cut.pos = at + 1;
      continue;
    }
    std::size_t after = at + 1;
    if (data[at] == '\r') {
      if (after == size && !eof_) {  // a LF may follow
        cut.pos = at;
        return Step::NeedMore;
      }
      if (after < size && data[after] == '\n') ++after;
    }
    const Step step = end_record(piece, cut, at, after);
    if (step != Step::Scanned) return step;
    data = piece.bytes.data();
  }
  return eof_ ? Step::Scanned : Step::NeedMore;
}

#if defined(__SSE2__)
// Whole blocks, while the byte after one is in the buffer (it tells a CR's
// LF and a CR's loneness). Returns Scanned when it stops, at the end or at a
// block with a quote that opens mid-field, for the byte-wise scan.
RecordCutter::Step RecordCutter::scan_blocks(CsvPiece& piece, Cut& cut) {
  const char* data = piece.bytes.data();
  const std::size_t size = piece.bytes.size();
  const char delimiter = dialect_.delimiter;
  const bool quoting = dialect_.quoting;
  const FillBits fill = fill_bits();
  BlockBits group[kBlocksPerFill];
  // A quote closed a field at the last block's last byte: a quote first in
  // the next is the second of a doubled quote, still inside the field.
  std::uint64_t closed_before = 0;
  // Hands a state the byte-wise scan does not keep (that one) over to it:
  // the doubled quote's second byte is taken here.
  const auto hand_over = [&] {
    if (closed_before != 0 && data[cut.pos] == kQuote) {
      cut.in_quotes = true;
      cut.quote_counted = ++cut.pos;
    }
    return Step::Scanned;
  };
  while (size - cut.pos > kBlock) {
    const std::size_t start = cut.pos;
    const std::size_t blocks = std::min(kBlocksPerFill, (size - start - 1) / kBlock);
    fill(data + start, blocks, delimiter, quoting, group);
    std::uint64_t cr_before = 0;  // a CR ended the block before: a LF first in this one is its CRLF's
    for (std::size_t k = 0; k < blocks; ++k) {
      const std::size_t b = start + k * kBlock;
      const BlockBits& bits = group[k];
      const std::uint64_t lf_next = bits.lf >> 1 | static_cast<std::uint64_t>(data[b + kBlock] == '\n') << 63;
      // Every line end once: each LF (a CRLF's too) and each CR with no LF after it.
      const std::uint64_t line_ends = bits.lf | (bits.cr & ~lf_next);
      std::uint64_t inside = 0;  // bytes inside a quoted field, its opening quote included
      if (bits.quote != 0 || cut.in_quotes) {
        inside = prefix_xor(bits.quote) ^ (cut.in_quotes ? ~std::uint64_t{0} : 0);
        const std::uint64_t opens = bits.quote & inside;
        const std::uint64_t closes = bits.quote & ~inside;
        // A quote opens a field right after a delimiter or a line end, at a
        // record's start, or right after a closing quote (a doubled quote).
        std::uint64_t may_open = (bits.delimiter | bits.lf | bits.cr | closes) << 1 | closed_before;
        if (b == cut.rec || data[b - 1] == delimiter || data[b - 1] == '\n' || data[b - 1] == '\r') may_open |= 1;
        if ((opens & ~may_open) != 0) return hand_over();  // a quote that is text: byte-wise
        if (cut.in_quotes && cut.quote_counted < b) {
          // Quoted bytes the byte-wise scan passed over; a CR at their end is judged by the LF after it.
          cut.lines += count_line_ends(data + cut.quote_counted, b - cut.quote_counted) -
                       static_cast<std::uint64_t>(data[b - 1] == '\r' && data[b] == '\n');
        }
        const std::uint64_t first_quotes = opens & ~(closes << 1 | closed_before);  // not a doubled quote's second
        if (first_quotes != 0) cut.quote_open = b + 63 - static_cast<std::size_t>(std::countl_zero(first_quotes));
        if (opens != 0) piece.split_as_lines = false;
        cut.lines += bit_count(line_ends & inside);
        cut.in_quotes = (inside >> 63) != 0;
        cut.quote_counted = b + kBlock;
        closed_before = closes >> 63;
      } else {
        closed_before = 0;
      }
      // Record ends outside quotes: a CRLF's at its CR.
      std::uint64_t ends = (bits.cr | (bits.lf & ~(bits.cr << 1 | cr_before))) & ~inside;
      cr_before = bits.cr >> 63 & ~inside >> 63;
      const std::uint64_t crlf = bits.cr & lf_next;
      if ((ends & bits.cr & ~crlf) != 0) piece.split_as_lines = false;  // a lone CR ends a record
      while (ends != 0) {
        const int i = std::countr_zero(ends);
        ends &= ends - 1;
        const std::size_t at = b + static_cast<std::size_t>(i);
        const std::size_t after = at + 1 + static_cast<std::size_t>(crlf >> i & 1);
        const std::size_t length = at - cut.rec;
        if (piece.rows + 1 < chunk_rows_ && length <= dialect_.max_record_bytes &&
            !may_be_blank(data + cut.rec, length)) {
          // The usual record, as end_record takes it.
          ++cut.lines;
          ++piece.rows;
          cut.rec = cut.pos = after;
          cut.rec_has_quote = false;
          continue;
        }
        const Step step = end_record(piece, cut, at, after);
        if (step == Step::Cut && after - b < kBlock) {
          // The block's quoted line ends past the cut are the next piece's.
          cut.lines -= bit_count(line_ends & inside & (~std::uint64_t{0} << (after - b)));
        }
        if (step != Step::Scanned) return step;
      }
      // A CRLF across the block's end leaves the scan after its LF.
      cut.pos = std::max(cut.pos, b + kBlock);
    }
  }
  return hand_over();
}
#endif

RecordCutter::Step RecordCutter::end_record(CsvPiece& piece, Cut& cut, std::size_t content_end, std::size_t after) {
  char* data = piece.bytes.data();
  const std::size_t length = content_end - cut.rec;
  if (length > dialect_.max_record_bytes) {
    return fail("line " + std::to_string(line_of(piece, cut, cut.rec)) + ": a record of " + std::to_string(length) +
                " bytes, longer than " + std::to_string(dialect_.max_record_bytes) +
                "; pass a larger max_record_bytes");
  }
  const std::uint64_t line_ends = after > content_end ? 1 : 0;
  if (after == content_end + 1 && data[content_end] == '\r') piece.split_as_lines = false;
  if (!cut.rec_has_quote && may_be_blank(data + cut.rec, length) && is_blank_record({data + cut.rec, length}, dialect_, encoding_)) {
    if (cut.rec > cut.pending) std::memmove(data + cut.kept, data + cut.pending, cut.rec - cut.pending);
    cut.kept += cut.rec - cut.pending;
    cut.pending = after;
    // A run of blank records is one entry, so there are no more than rows.
    piece.note_dropped(cut.kept, line_ends, after - cut.rec);
    cut.dropped += line_ends;
  } else {
    cut.lines += line_ends;
    ++piece.rows;
  }
  cut.rec = cut.pos = after;
  cut.rec_has_quote = false;
  if (piece.rows == chunk_rows_ && after > content_end) {
    cut.after = after;
    return Step::Cut;
  }
  return Step::Scanned;
}

// Closes the gap left by dropped records: the bytes from `pending` on move
// down to `kept`, and every raw position with them.
void RecordCutter::compact(CsvPiece& piece, Cut& cut) {
  const std::size_t gap = cut.pending - cut.kept;
  if (gap == 0) return;
  char* data = piece.bytes.data();
  const std::size_t size = piece.bytes.size();
  std::memmove(data + cut.kept, data + cut.pending, size - cut.pending);
  piece.bytes.truncate(size - gap);
  cut.rec -= gap;
  cut.pos -= gap;
  cut.quote_open = cut.quote_open >= gap ? cut.quote_open - gap : 0;
  cut.quote_counted = cut.quote_counted >= gap ? cut.quote_counted - gap : 0;
  cut.after = cut.after >= gap ? cut.after - gap : 0;
  cut.shifted += gap;
  cut.pending = cut.kept;
}

std::uint64_t RecordCutter::line_of(const CsvPiece& piece, const Cut& cut, std::size_t offset) const {
  const char* data = piece.bytes.data();
  // Kept bytes, the dropped records' line ends, then the raw bytes up to `offset`.
  return piece.first_line + count_line_ends(data, cut.kept) + cut.dropped +
         count_line_ends(data + cut.pending, offset - cut.pending);
}

// Up to `size` bytes of text: from the slab read ahead, else from the
// source. As a read of the source, it finds the end by taking nothing, one
// call after the last bytes: a record still open there is judged by its
// length before the end, as it is when read in place.
Status RecordCutter::read_more(LineBytes& into, std::size_t size) {
  auto ahead = reading_ahead();
  if (!ahead) return ahead.error_value();
  if (!ahead.value()) return append_text(source_, into, eof_, bytes_read_, size);
  if (slab_.size() == 0) {
    if (slab_error_) return *slab_error_;
    if (slab_was_last_) {
      eof_ = true;
      return {};
    }
    take_slab();
  }
  const std::size_t taken = std::min(size, slab_.size());
  into.append(slab_.data(), taken);
  slab_.drop_front(taken);
  bytes_read_ += taken;
  return {};
}

Result<bool> RecordCutter::reading_ahead() {
  if (ahead_) return true;
  if (ahead_tried_) return false;
  ahead_tried_ = true;
  if (!source_.may_read_ahead()) return false;
  auto started = ReadAhead::start(source_);
  if (!started) return started.error_value();
  ahead_ = std::move(started).value();
  requested_end_ = bytes_read_;
  request_slab();
  return true;
}

void RecordCutter::take_slab() {
  Slab slab = ahead_->take();
  slab_was_last_ = slab.end;
  slab_error_ = std::move(slab.error);
  slab_input_end_ = slab.input_bytes;
  ahead_->recycle(std::move(slab_));
  slab_ = std::move(slab.bytes);
  if (!slab_was_last_ && !slab_error_) request_slab();
}

// Slabs end where pieces are expected to, a piece as long as the last one
// (or the first's estimate) apart, so a piece finds its bytes in one slab;
// the room in front takes the bytes of the record cut across the last
// slab's end. Until there is an estimate, slabs are a MiB.
void RecordCutter::request_slab() {
  std::uint64_t size = kCutterReadSize;
  std::uint64_t room = kLeastSlab;
  if (piece_estimate_ > 0) {
    const std::uint64_t mean = piece_estimate_;
    // The first expected piece end at least half a piece past the last slab.
    std::uint64_t end = piece_start_ + mean;
    const std::uint64_t least_end = requested_end_ + mean / 2;
    if (end < least_end) end += (least_end - end + mean - 1) / mean * mean;
    size = std::clamp(end - requested_end_, kLeastSlab, kMaxSlab);
    room = kLeastSlab + std::min(mean, kMaxSlab) / 16;
  }
  requested_end_ += size;
  ahead_->request(static_cast<std::size_t>(size), static_cast<std::size_t>(room));
}

// A piece's bytes start with those read past the last cut. Read ahead, the
// next slab's buffer becomes the piece's whole, with them put in its front
// room; the buffer the piece had goes to the reader for a later slab.
void RecordCutter::start_piece(LineBytes& bytes) {
  bytes.clear();
  if (ahead_ && slab_.size() == 0 && !slab_was_last_ && !slab_error_) take_slab();
  // A slab much longer than a piece (pieces smaller than the least slab)
  // would be copied out again past the cut: its bytes are read in as they
  // are needed instead.
  const bool fits_a_piece = slab_.size() <= piece_estimate_ + piece_estimate_ / 2 + kLeastSlab;
  if (ahead_ && slab_.size() > 0 && fits_a_piece && slab_.front_room() >= carry_.size()) {
    bytes_read_ += slab_.size();
    slab_.prepend(carry_.data(), carry_.size());
    ahead_->recycle(std::move(bytes));
    bytes = std::move(slab_);
  } else if (carry_.size() >= kLeastSlab) {
    // Bytes read for pieces smaller than a read: the piece takes their
    // buffer as it is.
    std::swap(bytes, carry_);
  } else {
    // Room for the piece expected, so that it is not copied as it grows.
    if (ahead_) bytes.clear_with_room(0, std::min(piece_estimate_ + piece_estimate_ / 8, kMaxSlab) + carry_.size());
    bytes.append(carry_.data(), carry_.size());
  }
  carry_.clear();
}

// What bytes read past a cut cost is two copies: into carry_, then into the
// next piece. So near the cut, reads shrink to about what the piece's
// remaining records take at its rows' mean length so far. From a slab read
// ahead, a read that falls short costs only another copy from memory, so
// those aim closer.
std::size_t RecordCutter::read_size(const CsvPiece& piece, const Cut& cut) const {
  const std::size_t least_read = ahead_ ? std::size_t{4} << 10 : std::size_t{64} << 10;
  const std::uint64_t slack_share = ahead_ ? 64 : 16;
  if (piece.rows == 0 || piece.rows >= chunk_rows_) return kCutterReadSize;
  const std::uint64_t mean = (piece.bytes.size() + cut.shifted) / piece.rows + 1;
  // Rows of a MiB or more read whole MiBs; below that the product stays far
  // inside 64 bits (rows per chunk are fewer than 2^32).
  if (mean >= kCutterReadSize) return kCutterReadSize;
  const std::uint64_t rest = (chunk_rows_ - piece.rows) * mean;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(rest + rest / slack_share + least_read, least_read, kCutterReadSize));
}

Result<std::string_view> RecordCutter::peek(std::size_t size, bool& complete) {
  while (carry_.size() < size && !eof_) {
    if (Status s = read_more(carry_); !s) return s.error_value();
  }
  complete = eof_ && carry_.size() <= size;
  return std::string_view(carry_.data(), std::min(size, carry_.size()));
}

// The header's names by the dialect: its first record's fields, or
// column_1, column_2, ... as many as the first record has.
Result<std::vector<std::string>> dialect_column_names(const std::string& path, const CsvDialect& dialect,
                                                     const std::optional<RecordCutter::FirstRecord>& first) {
  if (!first) return std::vector<std::string>{dialect.header ? std::string() : std::string("column_1")};
  const std::size_t valid = utf8_valid_prefix(first->bytes.data(), first->bytes.size());
  if (valid != first->bytes.size()) {
    CsvPiece record;
    record.bytes.append(first->bytes.data(), first->bytes.size());
    record.first_line = first->line;
    return invalid_utf8_in_piece(path, record, valid);
  }
  if (dialect.header) {
    auto names = parse_header_record(first->bytes, dialect, kMaxColumns);
    if (!names) return too_many_columns_error(path);
    return std::move(names).value();
  }
  RecordParser parser(dialect);
  const std::size_t fields = parser.count_fields(first->bytes.data(), first->bytes.data() + first->bytes.size());
  if (fields > kMaxColumns) return too_many_columns_error(path);
  std::vector<std::string> names;
  for (std::size_t c = 1; c <= fields; ++c) names.push_back("column_" + std::to_string(c));
  return names;
}

std::uint64_t piece_line(const CsvPiece& piece, std::size_t offset, bool cr_ends_lines) {
  const char* data = piece.bytes.data();
  std::uint64_t line = piece.first_line + (cr_ends_lines ? count_line_ends(data, offset)
                                                         : static_cast<std::uint64_t>(std::count(data, data + offset, '\n')));
  for (const DroppedRecords& dropped : piece.dropped_lines) {
    if (dropped.offset <= offset) line += dropped.lines;
  }
  return line;
}

Error long_row_error(const std::string& path, const CsvPiece& piece, const char* record, std::size_t fields,
                     std::size_t columns, const CsvDialect& dialect) {
  const auto offset = static_cast<std::size_t>(record - piece.bytes.data());
  // Truncating is right only when the extra fields come last: a delimiter
  // inside an unquoted field shifts every field after it instead, and the
  // truncated row keeps them shifted.
  std::string message = at_line(path, piece_line(piece, offset)) + std::to_string(fields) + " fields, the header has " +
                        std::to_string(columns) + "; pass long_rows='truncate' to drop the extra fields (if they are "
                        "extra: where a field holds an unquoted " + delimiter_literal(dialect.delimiter) +
                        ", the fields after it are shifted, and truncating keeps them so)";
  if (piece.index == 0 && offset == 0) {
    // The first row longer than the header is the shape of two files where
    // truncating gives a wrong table that looks right, so the message says
    // what reads them instead. A title or a note above the names (a "#"
    // comment) is read as the header: its few fields become the names.
    const std::string skip = std::to_string(dialect.skip_rows + 1);
    message += "; if the line read as the header is a title or a note and the names come after it, truncating would "
               "read the wrong names: pass skip_rows=" + skip + " (or more) instead";
    // R's write.table leaves the row names' column out of the header, so
    // every row has one field more: truncating would drop the last column
    // and put every other under the wrong name.
    if (fields == columns + 1) {
      message += "; if every row starts with a row name that the header leaves out (as R's write.table writes), "
                 "truncating would shift the columns: pass header=False and skip_rows=" + skip + " instead";
    }
  }
  return data_error(message + dialect.sniff_doubt);
}

Error invalid_utf8_error(const std::string& path, std::uint64_t line, std::uint64_t offset, unsigned char byte) {
  static const char* const kHex = "0123456789ABCDEF";
  return io_error(std::string(kInvalidUtf8Message) + ": " + path + ", line " + std::to_string(line) + ", byte offset " +
                   std::to_string(offset) + " (0x" + kHex[byte >> 4] + kHex[byte & 15] +
                   "); if the file is not UTF-8, pass encoding=\"cp1252\" (or \"latin-1\", \"utf-16\")");
}

Error invalid_utf8_in_piece(const std::string& path, const CsvPiece& piece, std::size_t offset, bool cr_ends_lines) {
  const char* data = piece.bytes.data();
  const std::uint64_t at = piece.text_offset(offset);
  if (at == 0 && piece.bytes.size() >= 2 &&
      ((data[0] == '\xFF' && data[1] == '\xFE') || (data[0] == '\xFE' && data[1] == '\xFF'))) {
    return io_error(std::string(kInvalidUtf8Message) + ": " + path +
                     " starts with a UTF-16 byte-order mark; pass encoding=\"utf-16\"");
  }
  return invalid_utf8_error(path, piece_line(piece, offset, cr_ends_lines), at, static_cast<unsigned char>(data[offset]));
}

}  // namespace drux
