// Chunk pruning from the footer and exact row filtering; see
// filter_predicates.h.
#include "drux_v2/arrow/filter_predicates.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "drux_v2/format/bloom_filter.h"

namespace drux {
namespace {

// Decimal text of a column index, for the messages of check_term.
std::string str(std::uint64_t v) { return std::to_string(v); }

// ---- Comparisons shared by pruning and row filtering -----------------------------

enum class Order : std::uint8_t { Less, Equal, Greater, Unordered };

// Both strict directions are tested before equality, so a pair that orders neither way, such as a
// NaN against any double, falls through to Unordered. On such a cell op_holds makes only Ne and
// NotIn hold.
template <class T>
Order order_of(const T& a, const T& b) {
  if (a < b) return Order::Less;
  if (b < a) return Order::Greater;
  if (a == b) return Order::Equal;
  return Order::Unordered;  // NaN
}

// A number cell of an integer or boolean column against an operand: exact
// when the operand is an integer.
Order order_int(std::int64_t x, const FilterValue& v) {
  // An Int operand is compared as an int64, with no rounding. A Float operand widens the cell to
  // double instead: cell 3 against 2.5 gives Greater.
  return v.kind == FilterValue::Kind::Int ? order_of(x, v.i) : order_of(static_cast<double>(x), v.f);
}

// Int operands are widened so that float cells and float bounds compare against one double.
double as_double(const FilterValue& v) { return v.kind == FilterValue::Kind::Int ? static_cast<double>(v.i) : v.f; }

// Whether `op` holds for a cell, given how the cell orders against each operand.
template <class OrderFn>
bool op_holds(FilterOp op, const std::vector<FilterValue>& values, OrderFn&& order) {
  // Eq to Ge read only values[0], and check_term lets them through only with exactly one value.
  // With an empty value list, In never holds and NotIn always holds.
  switch (op) {
    case FilterOp::Eq: return order(values[0]) == Order::Equal;
    case FilterOp::Ne: return order(values[0]) != Order::Equal;
    case FilterOp::Lt: return order(values[0]) == Order::Less;
    case FilterOp::Le: {
      const Order o = order(values[0]);
      return o == Order::Less || o == Order::Equal;
    }
    case FilterOp::Gt: return order(values[0]) == Order::Greater;
    case FilterOp::Ge: {
      const Order o = order(values[0]);
      return o == Order::Greater || o == Order::Equal;
    }
    case FilterOp::In:
    case FilterOp::NotIn: {
      const bool found = std::any_of(values.begin(), values.end(), [&](const FilterValue& v) { return order(v) == Order::Equal; });
      return found == (op == FilterOp::In);
    }
  }
  // Reached only by a value outside FilterOp's enumerators.
  return false;
}

// Whether a column whose cells all lie in [lo, hi] can hold a cell for which
// `op` holds. `lo` to `hi` is a single known value only when `point`.
template <class LoFn, class HiFn>
bool range_may_hold(FilterOp op, const std::vector<FilterValue>& values, bool point, LoFn&& order_lo,
                    HiFn&& order_hi) {
  // order_lo(v) and order_hi(v) give the order of the low and high bound against v. With bounds
  // [10, 20], Eq 15 may hold because 10 <= 15 and 20 >= 15, while Eq 25 is pruned because 20 < 25.
  // Ne and NotIn can only be ruled out when every cell is that one value.
  auto at_most = [](Order o) { return o == Order::Less || o == Order::Equal; };
  auto at_least = [](Order o) { return o == Order::Greater || o == Order::Equal; };
  auto may_equal = [&](const FilterValue& v) { return at_most(order_lo(v)) && at_least(order_hi(v)); };
  switch (op) {
    case FilterOp::Eq: return may_equal(values[0]);
    case FilterOp::In: return std::any_of(values.begin(), values.end(), may_equal);
    case FilterOp::Ne: return !(point && order_lo(values[0]) == Order::Equal);
    case FilterOp::NotIn:
      return !(point && std::any_of(values.begin(), values.end(),
                                    [&](const FilterValue& v) { return order_lo(v) == Order::Equal; }));
    case FilterOp::Lt: return order_lo(values[0]) == Order::Less;
    case FilterOp::Le: return at_most(order_lo(values[0]));
    case FilterOp::Gt: return order_hi(values[0]) == Order::Greater;
    case FilterOp::Ge: return at_least(order_hi(values[0]));
  }
  // An op outside the enum never prunes.
  return true;
}

// Builds a filter holding only `text` and requires each of its bits to be set in the chunk's
// filter. Any missing bit means the chunk's filter rules the text out.
bool bloom_may_hold(const BloomFilter& bloom, std::string_view text) {
  BloomFilter bits{};
  add_to_bloom(bits, text);
  for (std::size_t w = 0; w < bits.size(); ++w) {
    if ((bits[w] & bloom[w]) != bits[w]) return false;
  }
  return true;
}

// A date is read from exactly one text, YYYY-MM-DD, whose order is the
// date's: the text bounds of a date32 read bound its days. The texts of
// other typed reads order unlike their values ("10" < "9"), so they prune
// nothing.
bool typed_term_may_match(const ColStats& stats, const FilterTerm& term) {
  // Any other typed read keeps the chunk.
  if (term.parse != TextParse::Date32) return true;
  std::vector<FilterValue> texts;
  for (const FilterValue& v : term.values) {
    // A non-Int operand has no date text, so the term prunes nothing.
    if (v.kind != FilterValue::Kind::Int) return true;
    // Turns the operand's day count into a year, month and day, from which its YYYY-MM-DD text is
    // made.
    const std::int64_t z = v.i + 719468;  // Howard Hinnant's civil_from_days
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    // Outside four-digit years, "%04d" would print a sign or extra digits, whose text no longer
    // orders like the date, so pruning is given up.
    if (year < 0 || year > 9999) return true;
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", static_cast<int>(year), static_cast<int>(month),
                  static_cast<int>(day));
    FilterValue t;
    t.kind = FilterValue::Kind::Text;
    t.text = text;
    texts.push_back(std::move(t));
  }
  // A null text lies within the bounds too, and only widens them.
  const std::string_view lo = stats.min_str;
  const std::string_view hi = stats.max_str;
  auto order_lo = [&](const FilterValue& v) { return order_of(lo, std::string_view(v.text)); };
  auto order_hi = [&](const FilterValue& v) { return order_of(hi, std::string_view(v.text)); };
  // `point` stays false because a null cell, which passes NotIn, can sit behind bounds that show
  // one text. So Ne and NotIn never prune a typed chunk.
  return range_may_hold(term.op, texts, false, order_lo, order_hi);
}

// Answers one term from the footer entry of one column in one chunk. False only when no cell of
// the chunk can satisfy the term.
bool term_may_match(const DruxMetadata& meta, std::uint32_t chunk, const FilterTerm& term) {
  const ColumnChunkInfo& entry = meta.entry(chunk, term.column);
  const ColStats& stats = entry.stats;
  // A typed read's stats describe the stored text, not the parsed value, so it takes its own path.
  if (term.parse != TextParse::None) return typed_term_may_match(stats, term);
  const bool nulls = stats.null_count > 0;  // they read back as 0, 0.0, false or ""
  switch (meta.columns[term.column].col_type) {
    case ColType::Int:
    case ColType::Bool: {
      // Nulls read back as 0 (false).
      const std::int64_t lo = nulls ? std::min<std::int64_t>(stats.min_int, 0) : stats.min_int;
      const std::int64_t hi = nulls ? std::max<std::int64_t>(stats.max_int, 0) : stats.max_int;
      auto order_lo = [&](const FilterValue& v) { return order_int(lo, v); };
      auto order_hi = [&](const FilterValue& v) { return order_int(hi, v); };
      // When lo == hi every cell reads back as that value. A boolean chunk of only true cells,
      // with no nulls, is pruned for Ne 1.
      return range_may_hold(term.op, term.values, lo == hi, order_lo, order_hi);
    }
    case ColType::Float: {
      // The bounds are the cells truncated to integers, so a cell lies
      // within one of them; a margin covers the rounding to four places, and
      // the clamp the cells that saturated when scaled.
      double lo = std::clamp(static_cast<double>(stats.min_int) - 2.0, -kLargestFloatRead, kLargestFloatRead);
      double hi = std::clamp(static_cast<double>(stats.max_int) + 2.0, -kLargestFloatRead, kLargestFloatRead);
      if (nulls) {
        lo = std::min(lo, 0.0);
        hi = std::max(hi, 0.0);
      }
      auto order_lo = [&](const FilterValue& v) { return order_of(lo, as_double(v)); };
      auto order_hi = [&](const FilterValue& v) { return order_of(hi, as_double(v)); };
      // The widened bounds never pin a single value, so `point` is false.
      return range_may_hold(term.op, term.values, false, order_lo, order_hi);
    }
    case ColType::Str: {
      // A null is stored, and entered in the filter, as the empty text,
      // which is the least text of all.
      const std::string_view lo = nulls ? std::string_view() : std::string_view(stats.min_str);
      const std::string_view hi = stats.max_str;
      auto order_lo = [&](const FilterValue& v) { return order_of(lo, std::string_view(v.text)); };
      auto order_hi = [&](const FilterValue& v) { return order_of(hi, std::string_view(v.text)); };
      // The bounds are checked first, and the membership filter can then only narrow the answer.
      if (!range_may_hold(term.op, term.values, lo == hi, order_lo, order_hi)) return false;
      // A filter with no bit set is taken as absent, leaving the bounds to decide.
      const bool filter_written = std::any_of(entry.bloom.begin(), entry.bloom.end(), [](std::uint64_t w) { return w != 0; });
      // Only Eq and In ask whether a text is present, and In keeps the chunk if any one of its
      // texts may be there.
      if (filter_written && (term.op == FilterOp::Eq || term.op == FilterOp::In)) {
        return std::any_of(term.values.begin(), term.values.end(),
                           [&](const FilterValue& v) { return bloom_may_hold(entry.bloom, v.text); });
      }
      return true;
    }
    default: return true;  // bytes keep no bounds
  }
}

// Declared ahead because apply_term calls it.
void apply_plain_term(const FilterTerm& term, const ArrowColumn& column, std::vector<std::uint8_t>& mask);

// Clears mask[r] where the term fails for row r.
void apply_term(const FilterTerm& term, const ArrowColumn& column, std::vector<std::uint8_t>& mask) {
  // An untyped column compares its null cells by the value they read back as, matching the footer
  // bounds above.
  if (column.parsed == TextParse::None) return apply_plain_term(term, column, mask);
  const std::size_t rows = mask.size();
  // Mask values: 0 means failed, 1 means still to be tested, and 2 means decided as passing by
  // this term.
  if (column.null_count > 0) {
    const bool null_passes = term.op == FilterOp::NotIn;
    for (std::size_t r = 0; r < rows; ++r) {
      if (mask[r] && !get_bit(column.validity.data(), r)) mask[r] = null_passes ? 2 : 0;  // 2: decided
    }
  }
  // Date32 values are int32 day counts, so they are compared with order_int against Int operands.
  if (column.parsed == TextParse::Date32) {
    const auto* days = reinterpret_cast<const std::int32_t*>(column.values.data());
    for (std::size_t r = 0; r < rows; ++r) {
      // Rows already failed, or decided as null, are left alone.
      if (mask[r] != 1) continue;
      const std::int64_t x = days[r];
      mask[r] = op_holds(term.op, term.values, [x](const FilterValue& v) { return order_int(x, v); });
    }
    // Turns 2 back into 1 so the next term of the conjunction tests the row again. Left at 2, a
    // null row that passed NotIn would skip every later term.
    for (auto& m : mask) m = m != 0;
    return;
  }
  // Other typed reads are compared by column.type through the plain path, only on the rows still
  // at 1.
  apply_plain_term(term, column, mask);
  for (auto& m : mask) m = m != 0;
}

// apply_term over cells that are all present (mask 2 marks rows already decided).
void apply_plain_term(const FilterTerm& term, const ArrowColumn& column, std::vector<std::uint8_t>& mask) {
  // Visits the first mask.size() cells, which is the chunk's row count.
  const std::size_t rows = mask.size();
  switch (column.type) {
    case ColType::Int:
      for (std::size_t r = 0; r < rows; ++r) {
        if (mask[r] != 1) continue;
        const std::int64_t x = int_at(column, r);
        mask[r] = op_holds(term.op, term.values, [x](const FilterValue& v) { return order_int(x, v); });
      }
      return;
    case ColType::Bool:
      for (std::size_t r = 0; r < rows; ++r) {
        if (mask[r] != 1) continue;
        // Boolean cells are packed bits, read as 0 or 1 so that Int operands 0 and 1 compare with
        // them.
        const std::int64_t x = get_bit(column.values.data(), r) ? 1 : 0;
        mask[r] = op_holds(term.op, term.values, [x](const FilterValue& v) { return order_int(x, v); });
      }
      return;
    case ColType::Float:
      for (std::size_t r = 0; r < rows; ++r) {
        if (mask[r] != 1) continue;
        const double x = float_at(column, r);
        // A NaN cell orders Unordered against every operand, so it passes only Ne and NotIn.
        mask[r] = op_holds(term.op, term.values, [x](const FilterValue& v) { return order_of(x, as_double(v)); });
      }
      return;
    case ColType::Str:
    case ColType::Bytes:
      for (std::size_t r = 0; r < rows; ++r) {
        if (mask[r] != 1) continue;
        // String and bytes cells compare byte by byte, in the same order as the footer's min_str
        // and max_str.
        const std::string_view x = text_at(column, r);
        mask[r] = op_holds(term.op, term.values,
                           [x](const FilterValue& v) { return order_of(x, std::string_view(v.text)); });
      }
      return;
    default: return;  // refused when the scan was made
  }
}

}  // namespace

Status check_term(const DruxMetadata& meta, const FilterTerm& term) {
  // Checked first, since the lines after it index meta.columns with the term's column.
  DRUX_FAIL_IF(term.column >= meta.columns.size(), "filter names column " + str(term.column) + ", which does not exist");
  const KColumn& column = meta.columns[term.column];
  const bool set_op = term.op == FilterOp::In || term.op == FilterOp::NotIn;
  // In and NotIn accept any number of values, including none.
  DRUX_FAIL_IF(!set_op && term.values.size() != 1, "a comparison of column '" + column.name + "' takes one value");
  // The operand must be Text exactly when the column is read as its stored string or bytes. A
  // typed read of a string column takes number operands.
  const bool text = (column.col_type == ColType::Str || column.col_type == ColType::Bytes) &&
                    term.parse == TextParse::None;
  DRUX_FAIL_IF(is_nested(column.col_type), "column '" + column.name + "' is " + col_type_name(column.col_type) +
                                               ": nested columns cannot be filtered");
  // Only the operand kind is checked, so an Int operand on a Float column is accepted.
  for (const FilterValue& v : term.values) {
    DRUX_FAIL_IF(text != (v.kind == FilterValue::Kind::Text),
                 "column '" + column.name + "' is " +
                     (term.parse != TextParse::None ? text_parse_name(term.parse) : col_type_name(column.col_type)) +
                     ": the filter value does not fit");
  }
  return {};
}

// Mirrors the filter's meaning: the chunk is kept if any conjunction has no term that the footer
// rules out. An empty conjunction therefore keeps every chunk.
bool chunk_may_match(const DruxMetadata& meta, std::uint32_t chunk, const std::vector<FilterConjunction>& filters) {
  if (filters.empty()) return true;
  return std::any_of(filters.begin(), filters.end(), [&](const FilterConjunction& conjunction) {
    return std::all_of(conjunction.begin(), conjunction.end(),
                       [&](const FilterTerm& term) { return term_may_match(meta, chunk, term); });
  });
}

// Marks positions in source.decoded. A column named by several terms marks one slot.
std::vector<bool> filter_slots(const ScanSource& source) {
  std::vector<bool> slots(source.decoded.size(), false);
  for (const FilterConjunction& conjunction : source.request.filters) {
    for (const FilterTerm& term : conjunction) {
      const auto at = std::find(source.decoded.begin(), source.decoded.end(), term.column);
      if (at != source.decoded.end()) slots[static_cast<std::size_t>(at - source.decoded.begin())] = true;
    }
  }
  return slots;
}

// `any` collects the OR over conjunctions, and `all` the AND of the terms within the current one.
std::optional<std::vector<std::uint32_t>> matching_rows(const ScanSource& source, std::uint32_t chunk,
                                                        const std::vector<ArrowColumn>& decoded) {
  const auto& filters = source.request.filters;
  if (filters.empty()) return std::nullopt;
  const std::size_t rows = source.reader.metadata().chunk_rows[chunk];
  std::vector<std::uint8_t> any(rows, 0);
  std::vector<std::uint8_t> all;
  for (const FilterConjunction& conjunction : filters) {
    // Every row starts as passing for each conjunction.
    all.assign(rows, 1);
    for (const FilterTerm& term : conjunction) {
      // make_scan_source put every filter column into source.decoded, so this position is in
      // range.
      const std::size_t i = static_cast<std::size_t>(
          std::find(source.decoded.begin(), source.decoded.end(), term.column) - source.decoded.begin());
      apply_term(term, decoded[i], all);
    }
    // For example, with four rows, one conjunction passing rows {0, 2} and another passing {2, 3},
    // the result is {0, 2, 3}.
    for (std::size_t r = 0; r < rows; ++r) any[r] |= all[r];
  }
  std::vector<std::uint32_t> selected;
  for (std::size_t r = 0; r < rows; ++r) {
    if (any[r]) selected.push_back(static_cast<std::uint32_t>(r));
  }
  // When every row passes, nullopt lets the caller hand over whole columns instead of copying
  // rows.
  if (selected.size() == rows) return std::nullopt;
  return selected;
}

}  // namespace drux
