// Typed reads of text columns; see text_parse.h for the accepted forms.
//
// One pass per column: a cell is looked up among the null texts, then
// parsed with std::from_chars (plain decimals by an exact fast path first)
// or a fixed-position date and time reader,
// and written straight into the aligned output buffers.
#include "drux_v2/arrow/text_parse.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstring>

#include "drux_v2/arrow/arrow_column.h"
#include "drux_v2/base/byte_words.h"

namespace drux {
namespace {

bool parse_int(std::string_view text, std::int64_t& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end && !text.empty();
}

// Powers of ten that a double holds exactly.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The usual cell, [-]digits[.digits] with at most 15 digits in all: its
// digits are an integer below 2^53 and its scale an exact power of ten, so
// one division rounds once and gives the correctly rounded value, the very
// double std::from_chars gives (Clinger's fast path), several times faster.
// False for anything else, which then goes to std::from_chars.
bool parse_plain_decimal(std::string_view text, double& out) {
  const char* p = text.data();
  const char* const end = p + text.size();
  const bool negative = p != end && *p == '-';
  p += negative;
  std::uint64_t mantissa = 0;
  int digits = 0;
  int scale = 0;
  bool point = false;
  for (; p != end; ++p) {
    const unsigned d = static_cast<unsigned char>(*p) - '0';
    if (d <= 9) {
      mantissa = mantissa * 10 + d;
      ++digits;
      scale += point;
    } else if (*p == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  if (digits == 0 || digits > 15) return false;
  const double value = static_cast<double>(mantissa) / kExactPowersOfTen[scale];
  out = negative ? -value : value;
  return true;
}

// parse_plain_decimal for a cell of at most eight bytes read as one word,
// `word` holding the cell in its low `size` bytes (its first byte lowest)
// and anything above: no loop over the characters and no branch on the
// cell's length, which varies cell by cell. Same rule, same double.
bool parse_short_decimal(std::uint64_t word, std::size_t size, double& out) {
  const bool negative = size > 0 && (word & 0xFF) == '-';
  if (negative) {
    word >>= 8;
    --size;
  }
  if (size == 0) return false;
  const std::uint64_t keep = size == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * size)) - 1;
  word &= keep;
  const std::uint64_t in_cell = keep & kHighBits;
  // Digits are bytes 0x30..0x39: high nibble 3 and low nibble at most 9.
  const std::uint64_t high_nibble_3 = zero_bytes((word & 0xF0F0F0F0F0F0F0F0ULL) ^ (0x30 * kEachByte));
  const std::uint64_t low_nibble_le9 = ~((word & 0x0F0F0F0F0F0F0F0FULL) + 0x06 * kEachByte) & 0x1010101010101010ULL;
  const std::uint64_t digits = high_nibble_3 & (low_nibble_le9 << 3) & in_cell;
  const std::uint64_t points = zero_bytes(word ^ ('.' * kEachByte)) & in_cell;
  if ((digits | points) != in_cell || (points & (points - 1)) != 0) return false;
  std::size_t count = size;
  std::size_t scale = 0;
  std::uint64_t packed = word;
  if (points != 0) {
    const unsigned at = static_cast<unsigned>(std::countr_zero(points)) / 8;  // the point's byte
    // Shifts stay below 64 bits: a point first leaves nothing below it, a
    // point last (byte 7) nothing above it.
    const std::uint64_t below = at == 0 ? 0 : packed & ((std::uint64_t{1} << (8 * at)) - 1);
    const std::uint64_t above = at == 7 ? 0 : (packed >> (8 * (at + 1))) << (8 * at);
    packed = below | above;
    --count;
    scale = count - at;
  }
  if (count == 0) return false;
  // Right-align the digits with '0's before them, then fold eight digits
  // into their value in three multiplications.
  std::uint64_t ascii = packed << (8 * (8 - count));
  if (count < 8) ascii |= ('0' * kEachByte) >> (8 * count);
  std::uint64_t v = ascii & 0x0F0F0F0F0F0F0F0FULL;
  v = (v * 2561) >> 8;
  v = ((v & 0x00FF00FF00FF00FFULL) * 6553601) >> 16;
  v = ((v & 0x0000FFFF0000FFFFULL) * 42949672960001ULL) >> 32;
  const double value = static_cast<double>(v) / kExactPowersOfTen[scale];
  out = negative ? -value : value;
  return true;
}

bool parse_float(std::string_view text, double& out) {
  if (parse_plain_decimal(text, out)) return true;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out, std::chars_format::general);
  return ec == std::errc() && ptr == end && !text.empty();
}

bool parse_bool(std::string_view text, bool& out) {
  static constexpr std::string_view kTrue[] = {"true", "True", "TRUE", "1"};
  static constexpr std::string_view kFalse[] = {"false", "False", "FALSE", "0"};
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) {
    out = true;
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) {
    out = false;
    return true;
  }
  return false;
}

// `count` decimal digits at `text[at]`.
bool digits(std::string_view text, std::size_t at, std::size_t count, unsigned& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

bool leap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(unsigned year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

// YYYY-MM-DD at the start of `text`.
bool parse_date_prefix(std::string_view text, std::int64_t& days) {
  unsigned year, month, day;
  if (text.size() < 10 || text[4] != '-' || text[7] != '-' || !digits(text, 0, 4, year) ||
      !digits(text, 5, 2, month) || !digits(text, 8, 2, day))
    return false;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  days = days_from_civil(year, month, day);
  return true;
}

bool parse_date(std::string_view text, std::int64_t& days) { return text.size() == 10 && parse_date_prefix(text, days); }

// `fraction_digits`: 0 (s), 3 (ms), 6 (us) or 9 (ns).
bool parse_timestamp(std::string_view text, unsigned fraction_digits, std::int64_t& out) {
  std::int64_t days;
  if (!parse_date_prefix(text, days)) return false;
  std::int64_t seconds = days * 86400;
  std::int64_t fraction = 0;
  std::size_t at = 10;
  if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
    unsigned hour, minute, second;
    if (!digits(text, at + 1, 2, hour) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !digits(text, at + 4, 2, minute) || at + 6 >= text.size() || text[at + 6] != ':' ||
        !digits(text, at + 7, 2, second) || hour > 23 || minute > 59 || second > 59)
      return false;
    seconds += hour * 3600 + minute * 60 + second;
    at += 9;
    if (at < text.size() && text[at] == '.') {
      std::size_t n = 0;
      ++at;
      while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        // A digit beyond the unit must be zero: anything else cannot be held exactly.
        if (n >= fraction_digits && text[at] != '0') return false;
        if (n < fraction_digits) fraction = fraction * 10 + (text[at] - '0');
        ++n;
        ++at;
      }
      if (n == 0) return false;
      for (std::size_t i = std::min<std::size_t>(n, fraction_digits); i < fraction_digits; ++i) fraction *= 10;
    }
  }
  if (at < text.size() && text[at] == 'Z') ++at;
  if (at != text.size()) return false;
  std::int64_t scale = 1;
  for (unsigned i = 0; i < fraction_digits; ++i) scale *= 10;
  std::int64_t scaled;
  if (__builtin_mul_overflow(seconds, scale, &scaled) || __builtin_add_overflow(scaled, fraction, &out)) return false;
  return true;
}

unsigned fraction_digits_of(TextParse parse) {
  switch (parse) {
    case TextParse::TimestampMs: return 3;
    case TextParse::TimestampUs: return 6;
    case TextParse::TimestampNs: return 9;
    default: return 0;
  }
}


std::string quoted(std::string_view cell) {
  constexpr std::size_t kShown = 40;
  std::string shown(cell.substr(0, kShown));
  return "'" + shown + (cell.size() > kShown ? "...'" : "'");
}

}  // namespace

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Howard Hinnant's days_from_civil: eras of 400 years from 0000-03-01.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

const char* text_parse_format(TextParse parse) {
  switch (parse) {
    case TextParse::Int64: return "l";
    case TextParse::Float64: return "g";
    case TextParse::Bool: return "b";
    case TextParse::Date32: return "tdD";
    case TextParse::TimestampS: return "tss:";
    case TextParse::TimestampMs: return "tsm:";
    case TextParse::TimestampUs: return "tsu:";
    case TextParse::TimestampNs: return "tsn:";
    case TextParse::None: break;
  }
  return "u";
}

const char* text_parse_name(TextParse parse) {
  switch (parse) {
    case TextParse::Int64: return "int64";
    case TextParse::Float64: return "float64";
    case TextParse::Bool: return "bool";
    case TextParse::Date32: return "date32";
    case TextParse::TimestampS: return "timestamp[s]";
    case TextParse::TimestampMs: return "timestamp[ms]";
    case TextParse::TimestampUs: return "timestamp[us]";
    case TextParse::TimestampNs: return "timestamp[ns]";
    case TextParse::None: break;
  }
  return "string";
}

Result<void> parse_text_column(const ArrowColumn& text, TextParse parse, const TextParseRules& rules,
                               ArrowColumn& out) {
  const auto rows = static_cast<std::size_t>(text.length);
  out = ArrowColumn{};
  out.parsed = parse;
  out.length = text.length;
  out.type = parse == TextParse::Float64 ? ColType::Float : parse == TextParse::Bool ? ColType::Bool : ColType::Int;
  const std::size_t width = parse == TextParse::Date32 ? 4 : 8;
  if (parse == TextParse::Bool) {
    out.values.allocate((rows + 7) / 8);
  } else {
    out.values.allocate(rows * width);
  }
  out.validity.allocate((rows + 7) / 8);
  const unsigned fraction_digits = fraction_digits_of(parse);
  const char* const text_end = reinterpret_cast<const char*>(text.data.data()) + text.data.size;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::string_view cell = text_at(text, r);
    if (std::find(rules.null_values.begin(), rules.null_values.end(), cell) != rules.null_values.end()) {
      ++out.null_count;
      continue;
    }
    bool parsed = false;
    std::int64_t i = 0;
    double f = 0.0;
    bool b = false;
    switch (parse) {
      case TextParse::Int64: parsed = parse_int(cell, i); break;
      case TextParse::Float64:
        // A short cell with eight bytes of the buffer behind it is read as
        // one word; the rest, and what the word path refuses, as before.
        parsed = (cell.size() <= 8 && cell.data() + 8 <= text_end &&
                  parse_short_decimal(load_u64_le(reinterpret_cast<const std::uint8_t*>(cell.data())), cell.size(),
                                      f)) ||
                 parse_float(cell, f);
        break;
      case TextParse::Bool: parsed = parse_bool(cell, b); break;
      case TextParse::Date32: parsed = parse_date(cell, i) && i >= INT32_MIN && i <= INT32_MAX; break;
      case TextParse::None: break;
      default: parsed = parse_timestamp(cell, fraction_digits, i); break;
    }
    if (!parsed) {
      DRUX_FAIL_IF(!rules.errors_to_null, "row " + std::to_string(r) + ": " + quoted(cell) + " cannot be read as " +
                                              text_parse_name(parse) +
                                              " (add it to null_values, or pass errors=\"null\" to read such "
                                              "cells as null)");
      ++out.null_count;
      continue;
    }
    set_bit(out.validity.data(), r);
    if (parse == TextParse::Float64) {
      std::memcpy(out.values.data() + 8 * r, &f, 8);
    } else if (parse == TextParse::Bool) {
      if (b) set_bit(out.values.data(), r);
    } else if (width == 4) {
      const auto day = static_cast<std::int32_t>(i);
      std::memcpy(out.values.data() + 4 * r, &day, 4);
    } else {
      std::memcpy(out.values.data() + 8 * r, &i, 8);
    }
  }
  if (out.null_count == 0) out.validity = AlignedBuffer{};
  return {};
}

}  // namespace drux
