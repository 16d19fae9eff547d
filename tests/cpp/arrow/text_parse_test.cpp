// Typed reads of text columns: one table of cells per type with the value
// each reads as (or that it is refused), the null texts, errors read as
// nulls, and the row named in an error. Deliberately not here: the scan's
// filters over typed columns (tests/python/test_dataset.py).
#include "drux_v2/arrow/text_parse.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "drux_v2/arrow/arrow_scan.h"

namespace drux {
namespace {

// The cell's value as an int64 (floats bit-cast, bools 0/1, dates widened); nullopt when null.
std::optional<std::int64_t> value_at(const ArrowColumn& c, std::size_t r) {
  if (c.null_count > 0 && ((c.validity.data()[r / 8] >> (r % 8)) & 1) == 0) return std::nullopt;
  if (c.parsed == TextParse::Bool) return (c.values.data()[r / 8] >> (r % 8)) & 1;
  if (c.parsed == TextParse::Date32) return reinterpret_cast<const std::int32_t*>(c.values.data())[r];
  std::int64_t v;
  std::memcpy(&v, c.values.data() + 8 * r, 8);
  return v;
}

std::int64_t bits(double d) {
  std::int64_t v;
  std::memcpy(&v, &d, 8);
  return v;
}

struct Case {
  TextParse parse;
  std::string cell;
  std::optional<std::int64_t> value;  // nullopt: refused
};

class TextParseCases : public ::testing::TestWithParam<Case> {};

TEST_P(TextParseCases, ReadsTheValueOrRefusesTheCell) {
  const Case& c = GetParam();
  ArrowColumn out;
  const Status parsed = parse_text_column(text_column_of({c.cell}), c.parse, TextParseRules{}, out);
  if (!c.value) {
    ASSERT_FALSE(parsed.ok()) << c.cell;
    EXPECT_NE(parsed.error().find("row 0: '" + c.cell + "' cannot be read as"), std::string::npos) << parsed.error();
    return;
  }
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(value_at(out, 0), c.value) << c.cell;
}

INSTANTIATE_TEST_SUITE_P(
    EveryType, TextParseCases,
    ::testing::Values(Case{TextParse::Int64, "42", 42}, Case{TextParse::Int64, "-9223372036854775808", INT64_MIN},
                      Case{TextParse::Int64, "9223372036854775808", std::nullopt},  // overflows
                      Case{TextParse::Int64, "1.0", std::nullopt}, Case{TextParse::Int64, " 1", std::nullopt},
                      Case{TextParse::Int64, "+1", std::nullopt}, Case{TextParse::Float64, "-2.5e3", bits(-2500.0)},
                      Case{TextParse::Float64, "0.1", bits(0.1)}, Case{TextParse::Float64, "1,5", std::nullopt},
                      Case{TextParse::Float64, "0x10", std::nullopt}, Case{TextParse::Bool, "True", 1},
                      Case{TextParse::Bool, "0", 0}, Case{TextParse::Bool, "yes", std::nullopt},
                      Case{TextParse::Date32, "1970-01-01", 0}, Case{TextParse::Date32, "2024-02-29", 19782},
                      Case{TextParse::Date32, "1969-12-31", -1}, Case{TextParse::Date32, "2023-02-29", std::nullopt},
                      Case{TextParse::Date32, "2024-1-05", std::nullopt},
                      Case{TextParse::Date32, "2024-01-05T00:00:00", std::nullopt},
                      Case{TextParse::TimestampS, "1970-01-02", 86400},
                      Case{TextParse::TimestampS, "1970-01-01T01:00:01Z", 3601},
                      Case{TextParse::TimestampS, "1970-01-01 00:00:01.000", 1},
                      Case{TextParse::TimestampS, "1970-01-01 00:00:01.5", std::nullopt},  // not exact in seconds
                      Case{TextParse::TimestampMs, "1970-01-01 00:00:01.5", 1500},
                      Case{TextParse::TimestampUs, "1969-12-31T23:59:59.999999", -1},
                      Case{TextParse::TimestampNs, "2262-04-12", std::nullopt},  // past int64 nanoseconds
                      Case{TextParse::TimestampS, "1970-01-01T24:00:00", std::nullopt},
                      Case{TextParse::TimestampS, "1970-01-01T00:00:00+01:00", std::nullopt}));

// Plain decimals take a fast path: every cell must read as the very double
// std::from_chars gives, or be refused where it refuses, at each length,
// scale, sign and leading zero, and at the edges of the path (15 and 16
// digits, exponents, a lone point).
TEST(TextParse, FloatsReadAsStdFromCharsReadsThem) {
  std::vector<std::string> cells = {"0", "-0", "-0.0", "0.", ".5", "-.5", "5.", ".", "-", "", "1.2.3", "--1",
                                    "007.50", "123456789012345", "1234567890123456", "0.000000000000001",
                                    "999999999999999.9", "9007199254740993", "1e5", "1E-5", "inf", "nan", "1_0",
                                    // Bytes beside the digits' range, and eight-byte cells, for the word path.
                                    "1/2", "9:", "-:", "+5", " 5", "5 ", "1..", "..5", "-", "12345678", "-1234567",
                                    "1234567.", ".1234567", "-.123456", "99999999", "1234.5678", "-12345678"};
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next = [&state] {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 200000; ++i) {
    std::string cell = next() % 4 == 0 ? "-" : "";
    const int before = static_cast<int>(next() % 12), after = static_cast<int>(next() % 12);
    for (int d = 0; d < before; ++d) cell += static_cast<char>('0' + next() % 10);
    if (after > 0 || next() % 8 == 0) cell += '.';
    for (int d = 0; d < after; ++d) cell += static_cast<char>('0' + next() % 10);
    cells.push_back(cell);
  }
  ArrowColumn out;
  TextParseRules rules;
  rules.errors_to_null = true;
  ASSERT_TRUE(parse_text_column(text_column_of(cells), TextParse::Float64, rules, out).ok());
  for (std::size_t r = 0; r < cells.size(); ++r) {
    const std::string& cell = cells[r];
    double expected = 0;
    const auto [end, ec] = std::from_chars(cell.data(), cell.data() + cell.size(), expected);
    const bool reads = ec == std::errc() && end == cell.data() + cell.size() && !cell.empty();
    ASSERT_EQ(value_at(out, r), reads ? std::optional<std::int64_t>(bits(expected)) : std::nullopt) << "'" << cell << "'";
  }
}

TEST(TextParse, NullTextsAreNullsAndOtherCellsKeepTheirRows) {
  TextParseRules rules;
  rules.null_values = {"", "NA"};
  ArrowColumn out;
  ASSERT_TRUE(parse_text_column(text_column_of({"1", "", "NA", "4"}), TextParse::Int64, rules, out).ok());
  EXPECT_EQ(out.null_count, 2);
  EXPECT_EQ(value_at(out, 0), 1);
  EXPECT_EQ(value_at(out, 1), std::nullopt);
  EXPECT_EQ(value_at(out, 2), std::nullopt);
  EXPECT_EQ(value_at(out, 3), 4);
}

TEST(TextParse, AnErrorNamesTheRowOrBecomesANullWhenAsked) {
  const ArrowColumn text = text_column_of({"1", "2", "n/a", "x"});
  ArrowColumn out;
  const Status refused = parse_text_column(text, TextParse::Int64, TextParseRules{}, out);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("row 2: 'n/a' cannot be read as int64"), std::string::npos) << refused.error();
  TextParseRules lenient;
  lenient.errors_to_null = true;
  ASSERT_TRUE(parse_text_column(text, TextParse::Int64, lenient, out).ok());
  EXPECT_EQ(out.null_count, 2);
  EXPECT_EQ(value_at(out, 1), 2);
}

TEST(TextParse, ADayCountRoundTripsTheCivilCalendar) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(1600, 1, 1), -135140);
}

}  // namespace
}  // namespace drux
