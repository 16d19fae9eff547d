// Typed reads of text columns: a decoded string column parsed, cell by cell,
// into an Arrow int64, float64, bool, date32 or timestamp column with real
// nulls. The file is not changed; this is how a scan hands out numbers from
// a CSV column that kept "NA" cells and so was stored as text.
//
// The idea: parsing is strict, so every cell that parses has exactly one
// text form the parser accepts for its value's order where that matters
// (dates are YYYY-MM-DD), and a cell that names no value is either one of
// the null texts, a null by request, or an error naming its row.
//
// Deliberately not here: locale-dependent forms (thousands separators,
// decimal commas), time zones other than a trailing "Z", and inferring a
// type from the cells.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "drux_v2/base/result.h"

namespace drux {

struct ArrowColumn;

enum class TextParse : std::uint8_t {
  None,         // the text as it stands
  Int64,        // a decimal integer: optional "-", digits
  Float64,      // a decimal or exponent number, "inf" or "nan"
  Bool,         // true/false, True/False, TRUE/FALSE, 1/0
  Date32,       // YYYY-MM-DD, as days since 1970-01-01
  TimestampS,   // YYYY-MM-DD[(T| )HH:MM:SS[.fraction]][Z], as a count of the unit since 1970-01-01T00:00:00
  TimestampMs,
  TimestampUs,
  TimestampNs,
};

// The Arrow C data interface format of a parsed column ("l", "g", "b", "tdD", "tss:", ...).
const char* text_parse_format(TextParse parse);
// The type's name in errors ("int64", "timestamp[ms]", ...).
const char* text_parse_name(TextParse parse);

struct TextParseRules {
  std::vector<std::string> null_values;  // cells read as null
  bool errors_to_null = false;           // a cell that does not parse is null instead of an error
};

// Parses the cells of the utf8 column `text` into a column of `parse`'s
// type; an error names the row of the first cell that does not parse.
Result<void> parse_text_column(const ArrowColumn& text, TextParse parse, const TextParseRules& rules,
                               ArrowColumn& out);

// The days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

}  // namespace drux
