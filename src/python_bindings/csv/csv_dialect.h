// CSV as people write it: a delimiter, optional quoting, a header or none,
// lines to skip, trimming, and what to do with rows longer than the header.
//
// Quoting reads RFC 4180 leniently, exactly as Python's csv module does with
// doublequote=True and strict=False: a quote opens a quoted field only at the
// field's start; inside it delimiters, CR and LF are text and a doubled
// quote is one quote; text after the closing quote is kept up to the next
// delimiter; elsewhere a quote is an ordinary character. Outside quotes LF,
// CRLF and a lone CR each end a record. On top of that, trimming strips
// unquoted fields as compress_csv does and keeps quoted ones exactly.
//
// The parser walks one record at a time from a record's first byte; the
// cutter (record_cutter.h) guarantees that pieces start at one. Unquoted
// fields are views into the record; only a quoted field that holds a doubled
// quote or text after its closing quote is assembled in a scratch buffer.
//
// Deliberately not here: escape characters, multi-byte delimiters, and any
// encoding but UTF-8 (checked elsewhere).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drux_v2/base/byte_words.h"
#include "drux_v2/base/result.h"
#include "python_bindings/csv/text_transcode.h"
#include "python_bindings/csv/text_trim.h"

namespace drux {

struct CsvDialect {
  char delimiter = ',';
  bool quoting = true;  // '"' opens a quoted field at a field's start
  bool header = true;   // the first record names the columns
  std::uint64_t skip_rows = 0;  // lines dropped before the header (or the first row)
  bool trim = true;             // unquoted fields lose leading and trailing white space
  bool truncate_long_rows = false;  // else a row longer than the header is an error
  std::uint64_t max_record_bytes = std::uint64_t{64} << 20;
  // Set by csv="auto" when no delimiter gave the sampled records one field
  // count and another than the guess splits each of them: what the guess
  // was and what to pass instead. A long row is then as likely a wrong
  // guess as a long row, so its message says this too.
  std::string sniff_doubt;
};

inline constexpr char kQuote = '"';

// A delimiter as Python spells it, for messages: ',' or '\t'.
inline std::string delimiter_literal(char delimiter) {
  return delimiter == '\t' ? "'\\t'" : std::string{'\'', delimiter, '\''};
}

// The byte-order mark a UTF-8 file may open with; never part of a cell.
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Whether a record's bytes (without its line end) are a blank record, which
// is skipped: nothing but white space (with trim) or nothing at all, and no
// delimiter or quote that would make it a row of empty fields. `encoding`
// is the record's own: UTF-8, or a single-byte one its piece is transcoded from.
bool is_blank_record(std::string_view record, const CsvDialect& dialect, TextEncoding encoding = TextEncoding::Utf8);

// Parses records out of bytes that start at a record's first byte.
class RecordParser {
 public:
  explicit RecordParser(const CsvDialect& dialect) : dialect_(dialect) {}

  // Parses the record at `p` (before `end`): calls take(field) for each of
  // its fields, trimmed by the dialect, and returns the position after its
  // line end (or `end`). A quoted field still open at `end` takes the rest.
  template <class Take>
  const char* parse(const char* p, const char* end, Take take);

  // The same for the record at `p` of bytes where no field opens a quote
  // and every CR is a CRLF's (the cutter tells: CsvPiece): its line splits
  // at every delimiter, as compress_csv's lines do at every comma, with one
  // test per byte instead of three.
  template <class Take>
  const char* parse_plain(const char* p, const char* end, Take take) const;

  // Fields in the record at `p`, without building them.
  std::size_t count_fields(const char* p, const char* end);

 private:
  // The unquoted field at `p`: up to the delimiter or line end.
  const char* field_end(const char* p, const char* end) const;
  // The quoted field whose opening quote is at `p`; its text goes to scratch_
  // or stays a view. Returns the position of the delimiter or line end after it.
  const char* quoted_field(const char* p, const char* end, std::string_view& text);

  CsvDialect dialect_;
  std::string scratch_;
};

// Past the line end at `p` (LF, CR or CRLF); `p` when there is none.
inline const char* skip_line_end(const char* p, const char* end) {
  if (p < end && *p == '\r') ++p;
  else if (p < end && *p == '\n') return p + 1;
  else return p;
  if (p < end && *p == '\n') ++p;
  return p;
}

template <class Take>
const char* RecordParser::parse(const char* p, const char* end, Take take) {
  for (;;) {
    const char* stop;
    if (dialect_.quoting && p < end && *p == kQuote) {
      std::string_view text;
      stop = quoted_field(p, end, text);
      take(text);
    } else {
      stop = field_end(p, end);
      const std::string_view text(p, static_cast<std::size_t>(stop - p));
      take(dialect_.trim ? trim_white_space(text) : text);
    }
    if (stop < end && *stop == dialect_.delimiter) {
      p = stop + 1;
      continue;
    }
    return skip_line_end(stop, end);
  }
}

template <class Take>
const char* RecordParser::parse_plain(const char* p, const char* end, Take take) const {
  const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
  const char* const next = lf != nullptr ? lf + 1 : end;
  const char* line_end = lf != nullptr ? lf : end;
  if (line_end > p && line_end[-1] == '\r') --line_end;
  for (;;) {
    const char* stop = find_byte(p, line_end, dialect_.delimiter);
    const std::string_view text(p, static_cast<std::size_t>(stop - p));
    take(dialect_.trim ? trim_white_space(text) : text);
    if (stop == line_end) return next;
    p = stop + 1;
  }
}

// The names of a header record: its fields, at most `limit` of them; none
// when it has more, the names past the limit never built.
std::optional<std::vector<std::string>> parse_header_record(std::string_view record, const CsvDialect& dialect,
                                                            std::size_t limit);

// "path, line N: ", the start of every message about a place in a CSV file.
std::string at_line(const std::string& path, std::uint64_t line);

// The line number (1-based) of byte `offset` of `text`, whose first byte is
// on line `first_line`: LF, CRLF and a lone CR each end one line.
std::uint64_t line_at(std::string_view text, std::size_t offset, std::uint64_t first_line);

}  // namespace drux
