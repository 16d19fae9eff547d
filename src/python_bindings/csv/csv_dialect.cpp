// Unquoted fields end at the first delimiter, CR or LF, found eight bytes at
// a time; quoted fields jump from quote to quote with memchr, so a long
// quoted text costs one library scan.
#include "python_bindings/csv/csv_dialect.h"

#include <bit>
#include <cstring>

#include "drux_v2/base/byte_words.h"

namespace drux {

bool is_blank_record(std::string_view record, const CsvDialect& dialect, TextEncoding encoding) {
  if (record.empty()) return true;
  if (!dialect.trim) return false;
  if (transcoded_in_pieces(encoding) ? !single_byte_white_space_only(record, encoding)
                                     : !trim_white_space(record).empty()) {
    return false;
  }
  // All white space: a delimiter among it (a tab, a space) makes empty fields.
  return record.find(dialect.delimiter) == std::string_view::npos;
}

const char* RecordParser::field_end(const char* p, const char* end) const {
  const auto delimiter = static_cast<unsigned char>(dialect_.delimiter);
  while (end - p >= 8) {
    const std::uint64_t word = load_u64_le(reinterpret_cast<const std::uint8_t*>(p));
    // The lowest flagged byte of each test is exact; OR-ing them keeps that.
    const std::uint64_t hit = bytes_equal_from_first(word, delimiter) | bytes_equal_from_first(word, '\n') |
                              bytes_equal_from_first(word, '\r');
    if (hit != 0) {
      // A borrow can flag bytes above a true hit, never below one.
      return p + (std::countr_zero(hit) >> 3);
    }
    p += 8;
  }
  while (p < end && *p != dialect_.delimiter && *p != '\n' && *p != '\r') ++p;
  return p;
}

const char* RecordParser::quoted_field(const char* p, const char* end, std::string_view& text) {
  const char* start = p + 1;
  const char* q = start;
  bool assembled = false;
  for (;;) {
    const char* close = static_cast<const char*>(std::memchr(q, kQuote, static_cast<std::size_t>(end - q)));
    if (close == nullptr) {  // still open at the end: the rest is its text
      if (assembled) {
        scratch_.append(q, end);
        text = scratch_;
      } else {
        text = std::string_view(start, static_cast<std::size_t>(end - start));
      }
      return end;
    }
    if (close + 1 < end && close[1] == kQuote) {  // a doubled quote is one quote
      if (!assembled) {
        scratch_.assign(start, close + 1);
        assembled = true;
      } else {
        scratch_.append(q, close + 1);
      }
      q = close + 2;
      continue;
    }
    // Closed. Whatever follows up to the delimiter or line end is kept as is.
    const char* after = field_end(close + 1, end);
    if (after == close + 1 && !assembled) {
      text = std::string_view(start, static_cast<std::size_t>(close - start));
      return after;
    }
    if (!assembled) scratch_.assign(start, close);
    else scratch_.append(q, close);
    scratch_.append(close + 1, after);
    text = scratch_;
    return after;
  }
}

std::size_t RecordParser::count_fields(const char* p, const char* end) {
  std::size_t fields = 0;
  parse(p, end, [&fields](std::string_view) { ++fields; });
  return fields;
}

std::optional<std::vector<std::string>> parse_header_record(std::string_view record, const CsvDialect& dialect,
                                                            std::size_t limit) {
  RecordParser parser(dialect);
  std::vector<std::string> names;
  bool too_many = false;
  parser.parse(record.data(), record.data() + record.size(), [&](std::string_view name) {
    if (names.size() < limit) {
      names.emplace_back(name);
    } else if (!too_many) {
      too_many = true;
      names = {};  // what was built goes at once
    }
  });
  if (too_many) return std::nullopt;
  return names;
}

std::string at_line(const std::string& path, std::uint64_t line) {
  return path + ", line " + std::to_string(line) + ": ";
}

std::uint64_t line_at(std::string_view text, std::size_t offset, std::uint64_t first_line) {
  std::uint64_t line = first_line;
  const std::size_t n = std::min(offset, text.size());
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c == '\n') ++line;
    else if (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')) ++line;
  }
  return line;
}

}  // namespace drux
