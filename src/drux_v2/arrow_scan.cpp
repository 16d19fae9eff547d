// Arrow-native scans: chunk pruning from the footer, block decoding into
// Arrow buffers, exact row filtering, and the C stream producer; see
// arrow_scan.h for the type mapping.
//
// Integer payloads go through the integer decoders and are copied once into
// their aligned buffer; string and bytes payloads are parsed straight into
// offsets and data, with no allocation per cell. Nested cells are decoded
// one by one into KVal and rendered as JSON: they are the rare kind.
#include "drux_v2/arrow_scan.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "drux_v2/aes256.h"
#include "drux_v2/column_block.h"
#include "drux_v2/int_codecs.h"
#include "drux_v2/nested_codec.h"
#include "drux_v2/utf8_check.h"

namespace drux {

namespace {

// Turns a scan request over a drux file into an Arrow C stream. Each call for the next batch walks
// chunks in order, skips those whose footer stats, bounds and bloom filters rule out every filter,
// and decodes the needed column blocks of the rest in parallel on a WorkerPool. Filters are then
// re-checked exactly, row by row, and the batch is assembled from the decoded columns, moving or
// copying them. Decoded columns are ArrowColumn buffers handed to the consumer through holder
// structs whose release callbacks free them. The stream state is serialised by a mutex, and its
// first failure is kept and returned by every later call.
constexpr std::size_t kAlignment = 64;
constexpr std::size_t kFloatPrefixSize = 2;  // marker, decimal places
// Float cells read back clamped to what a scaled int64 can hold.
constexpr double kLargestFloatRead = 9223372036854775807.0 / kFloatScale;

// Shorthand for the chunk, row and size numbers spliced into error texts.
std::string str(std::uint64_t v) { return std::to_string(v); }

// Prefixes an error with the chunk and column it came from and keeps its kind, so a data error
// stays a data error after wrapping.
Error in_block(const KColumn& column, std::uint32_t chunk, const Error& error) {
  return Error{"chunk " + str(chunk) + ", column '" + column.name + "': " + error.message, error.kind};
}

// ---- Decoding blocks into Arrow buffers ----------------------------------------

Status decode_numbers(ColType type, Encoding encoding, ByteView data, std::size_t rows, ArrowColumn& out) {
  // A float block is the prefix and then the same integer encoding as an int column, holding each
  // value times kFloatScale; both kinds end up as 8-byte cells, so one allocation size serves
  // int64 and double.
  const bool scaled = type == ColType::Float;
  if (scaled) {
    DRUX_FAIL_IF(data.size() < kFloatPrefixSize || data[0] != kFloatMarker || data[1] != kFloatDecimals,
                 "float payload does not open with the marker FE 04");
    data = data.subspan(kFloatPrefixSize);
  }
  // Decodes exactly `rows` integers or fails, so the copy and scale loops below never run past the
  // decoded vector.
  auto ints = decode_ints(encoding, data, rows);
  if (!ints) return ints.error_value();
  out.values.allocate(rows * sizeof(std::int64_t));
  if (scaled) {
    // The int64 values are read from the decoded vector and the doubles written into the Arrow
    // buffer, so the two never alias.
    auto* values = reinterpret_cast<double*>(out.values.data());
    const std::int64_t* stored = ints->data();
    for (std::size_t r = 0; r < rows; ++r) values[r] = static_cast<double>(stored[r]) / kFloatScale;
  } else if (rows > 0) {
    // Skipped for an empty chunk, where the decoded vector may have no storage to copy from.
    std::memcpy(out.values.data(), ints->data(), rows * sizeof(std::int64_t));
  }
  return {};
}

// The payload is already an Arrow bitmap, least significant bit first, and is checked and copied
// as is.
Status decode_bools(ByteView data, std::size_t rows, ArrowColumn& out) {
  // For 10 rows: one full byte plus 2 tail bits, so the payload must be exactly 2 bytes, and bits
  // 2 to 7 of the second byte must be clear.
  const std::size_t full_bytes = rows / 8;
  const std::size_t tail_bits = rows % 8;
  DRUX_FAIL_IF(data.size() != full_bytes + (tail_bits != 0 ? 1 : 0),
               "boolean bitmap of " + str(data.size()) + " bytes for " + str(rows) + " rows");
  // Stray bits past the last row are refused, because take_plain_rows and filtering read bits by
  // row index and the copied bitmap must carry no values beyond `rows`.
  DRUX_FAIL_IF(tail_bits != 0 && (data[full_bytes] >> tail_bits) != 0,
               "boolean bitmap has bits set past the last row");
  out.values.allocate(data.size());
  if (!data.empty()) std::memcpy(out.values.data(), data.data(), data.size());
  return {};
}

// String and bytes payloads: varint length, then the bytes, per cell.
// `utf8`: the items are texts, which must be valid UTF-8 as Arrow's utf8 requires.
Status decode_items(ByteView data, std::size_t rows, ArrowColumn& out, const char* what, bool utf8) {
  // Every cell costs at least its one-byte length.
  DRUX_FAIL_IF(rows > data.size(), std::string(what) + " payload too short for " + str(rows) + " rows");
  // A payload is one decoded block, within the reader's block limit; past
  // 2 GiB its text would not fit the 32-bit offsets of utf8 and binary.
  DRUX_FAIL_IF(data.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()),
               std::string(what) + " payload over 2 GiB, more than 32-bit Arrow offsets reach");
  // rows + 1 int32 offsets. AlignedBuffer zeroes its memory, but offsets[0] is still set
  // explicitly below.
  out.values.allocate((rows + 1) * sizeof(std::int32_t));
  // The payload size bounds the total text, since every item is a slice of the payload; some bytes
  // are always spent on lengths, so the data buffer's tail stays unused.
  out.data.allocate(data.size());
  auto* offsets = reinterpret_cast<std::int32_t*>(out.values.data());
  std::uint8_t* text = out.data.data();
  ByteReader in(data);
  std::size_t end = 0;
  offsets[0] = 0;
  // Example: rows = 2 and payload 03 'a' 'b' 'c' 00 give offsets 0, 3, 3 and text "abc". The
  // second cell is empty but present, since this decoder sets no validity bitmap.
  for (std::size_t r = 0; r < rows; ++r) {
    std::uint64_t length;
    ByteView item;
    // read_bytes fails when the varint length runs past the payload, which also keeps `end` within
    // the data buffer.
    DRUX_FAIL_IF(!in.read_varint(length) || !in.read_bytes(length, item),
                 std::string(what) + " payload ends inside row " + str(r));
    DRUX_FAIL_IF(utf8 && !is_valid_utf8(reinterpret_cast<const char*>(item.data()), item.size()),
                 std::string(what) + " in row " + str(r) + " is not valid UTF-8");
    // No allocation per cell: each item goes straight into the shared data buffer, and its end
    // becomes the next offset.
    std::memcpy(text + end, item.data(), item.size());
    end += item.size();
    offsets[r + 1] = static_cast<std::int32_t>(end);
  }
  // Trailing bytes mean the row count and the payload disagree, and this is treated as corruption,
  // not ignored.
  DRUX_FAIL_IF(!in.at_end(), std::string(what) + " payload has bytes after the last row");
  return {};
}

// Lower-case hex, two digits per byte, high nibble first: the byte 0xAB becomes "ab".
void append_hex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
}

void append_json_text(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b == '"' || b == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (b < 0x20) {
      static constexpr char kDigits[] = "0123456789abcdef";
      out += "\\u00";
      out.push_back(kDigits[b >> 4]);
      out.push_back(kDigits[b & 15]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

// Renders a nested value as compact JSON with no spaces. Objects keep the iteration order of
// object_value(), and maps have no JSON form with non-text keys, so they render as a list of [key,
// value] pairs.
void append_json(std::string& out, const KVal& value) {
  // 32 bytes holds any int64 in decimal, 20 characters at most, and the shortest round-trip form
  // of any finite double.
  char number[32];
  switch (value.tag()) {
    case KTag::Int: {
      auto end = std::to_chars(number, number + sizeof number, value.int_value()).ptr;
      out.append(number, end);
      return;
    }
    case KTag::Float: {
      const double f = value.float_value();
      // NaN and the infinities have no JSON literal, so they render as null, just like a real
      // null.
      if (!std::isfinite(f)) {
        out += "null";
        return;
      }
      // Without a precision, to_chars writes the shortest text that reads back to the same double.
      auto end = std::to_chars(number, number + sizeof number, f).ptr;
      out.append(number, end);
      return;
    }
    case KTag::Bool: out += value.bool_value() ? "true" : "false"; return;
    case KTag::Str: append_json_text(out, value.str_value()); return;
    // Bytes have no JSON type and become a quoted hex string.
    case KTag::Bytes:
      out.push_back('"');
      append_hex(out, value.bytes_value());
      out.push_back('"');
      return;
    case KTag::Null: out += "null"; return;
    case KTag::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, field] : value.object_value()) {
        // std::exchange returns the old flag and clears it, so a comma goes before every member
        // except the first.
        if (!std::exchange(first, false)) out.push_back(',');
        append_json_text(out, name);
        out.push_back(':');
        append_json(out, field);
      }
      out.push_back('}');
      return;
    }
    case KTag::List: {
      out.push_back('[');
      bool first = true;
      for (const KVal& item : value.list_value()) {
        if (!std::exchange(first, false)) out.push_back(',');
        append_json(out, item);
      }
      out.push_back(']');
      return;
    }
    case KTag::Map: {
      out.push_back('[');
      bool first = true;
      for (const auto& [key, item] : value.map_value()) {
        if (!std::exchange(first, false)) out.push_back(',');
        out.push_back('[');
        append_json(out, key);
        out.push_back(',');
        append_json(out, item);
        out.push_back(']');
      }
      out.push_back(']');
      return;
    }
  }
}

// Arrow bit order: bit i % 8 of byte i / 8, least significant first. set_bit only ever sets bits,
// relying on the zeroed memory from AlignedBuffer::allocate.
void set_bit(std::uint8_t* bits, std::size_t i) { bits[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8)); }
bool get_bit(const std::uint8_t* bits, std::size_t i) { return ((bits[i / 8] >> (i % 8)) & 1) != 0; }

// Produces a large_utf8 column, with int64 offsets and JSON text, plus a validity bitmap that
// marks non-null rows. A null cell adds no text, so its offset repeats the previous one.
Status decode_nested(ByteView data, std::size_t rows, ArrowColumn& out) {
  // Each cell costs at least its one-byte length varint, so more rows than bytes cannot parse.
  DRUX_FAIL_IF(rows > data.size(), "nested payload too short for " + str(rows) + " rows");
  // Offsets and text are gathered in growable containers first, because the JSON length is unknown
  // until every cell is rendered; they are copied into aligned buffers afterwards.
  std::vector<std::int64_t> offsets(rows + 1, 0);
  std::string text;
  out.validity.allocate((rows + 7) / 8);
  ByteReader in(data);
  for (std::size_t r = 0; r < rows; ++r) {
    std::uint64_t length;
    ByteView item;
    DRUX_FAIL_IF(!in.read_varint(length) || !in.read_bytes(length, item),
                 "nested payload ends inside row " + str(r));
    // Each cell is its own encoded value, and a cell that fails to decode fails the whole block,
    // with its row number given.
    auto value = decode_nested_val(item);
    DRUX_FAIL_IF(!value, "row " + str(r) + ": " + value.error());
    if (value->is_null()) {
      ++out.null_count;
    } else {
      set_bit(out.validity.data(), r);
      append_json(text, value.value());
    }
    offsets[r + 1] = static_cast<std::int64_t>(text.size());
  }
  DRUX_FAIL_IF(!in.at_end(), "nested payload has bytes after the last row");
  out.values.allocate(offsets.size() * sizeof(std::int64_t));
  std::memcpy(out.values.data(), offsets.data(), offsets.size() * sizeof(std::int64_t));
  out.data.allocate(text.size());
  if (!text.empty()) std::memcpy(out.data.data(), text.data(), text.size());
  // With no nulls the bitmap is dropped; export_child then passes a null validity buffer, which
  // Arrow reads as all valid.
  if (out.null_count == 0) out.validity = AlignedBuffer{};
  return {};
}

// ---- Reading cells of a decoded column -------------------------------------------

std::int64_t int_at(const ArrowColumn& c, std::size_t r) { return reinterpret_cast<const std::int64_t*>(c.values.data())[r]; }
// Callers must pass a column whose values buffer holds doubles, which is a Float column, and a row
// below its length; nothing is checked here.
double float_at(const ArrowColumn& c, std::size_t r) { return reinterpret_cast<const double*>(c.values.data())[r]; }
// Cell r of a utf8 or binary column is the span between offsets r and r + 1 of the int32 offsets.
std::string_view text_at(const ArrowColumn& c, std::size_t r) {
  const auto* offsets = reinterpret_cast<const std::int32_t*>(c.values.data());
  return {reinterpret_cast<const char*>(c.data.data()) + offsets[r], static_cast<std::size_t>(offsets[r + 1] - offsets[r])};
}

// ---- Comparisons shared by pruning and row filtering -----------------------------

enum class Order : std::uint8_t { Less, Equal, Greater, Unordered };

// Built from < and == only, so comparing with NaN gives Unordered. Then Eq, Lt, Le, Gt and Ge fail
// and Ne and NotIn hold.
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
  // An integer operand is compared as int64, exactly. A float operand turns the cell into a
  // double, which rounds cells beyond 2^53 in magnitude.
  return v.kind == FilterValue::Kind::Int ? order_of(x, v.i) : order_of(static_cast<double>(x), v.f);
}

// An int operand widened for comparison against float cells or float bounds.
double as_double(const FilterValue& v) { return v.kind == FilterValue::Kind::Int ? static_cast<double>(v.i) : v.f; }

// Whether `op` holds for a cell, given how the cell orders against each operand.
template <class OrderFn>
bool op_holds(FilterOp op, const std::vector<FilterValue>& values, OrderFn&& order) {
  // `values` must hold one operand for a comparison and any number for In and NotIn; check_term
  // enforces this when the scan is made. With an empty set, In fails for every cell and NotIn
  // holds for every cell.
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
  // Reached only for a FilterOp value that no case lists.
  return false;
}

// Whether a column whose cells all lie in [lo, hi] can hold a cell for which
// `op` holds. `lo` to `hi` is a single known value only when `point`.
template <class LoFn, class HiFn>
bool range_may_hold(FilterOp op, const std::vector<FilterValue>& values, bool point, LoFn&& order_lo,
                    HiFn&& order_hi) {
  // order_lo compares the smallest cell against an operand and order_hi the largest. For example,
  // with cells in [10, 20], Lt 5 compares 10 with 5, gets Greater and prunes, while Le 10 gets
  // Equal and keeps the chunk.
  auto at_most = [](Order o) { return o == Order::Less || o == Order::Equal; };
  auto at_least = [](Order o) { return o == Order::Greater || o == Order::Equal; };
  // A value may be present only if lo <= v <= hi. An Unordered result, from a NaN on either side,
  // makes this false.
  auto may_equal = [&](const FilterValue& v) { return at_most(order_lo(v)) && at_least(order_hi(v)); };
  switch (op) {
    case FilterOp::Eq: return may_equal(values[0]);
    case FilterOp::In: return std::any_of(values.begin(), values.end(), may_equal);
    // Ne and NotIn can prune only when every cell is one known value that equals an operand. For
    // example, every cell is 7 and the filter is Ne 7.
    case FilterOp::Ne: return !(point && order_lo(values[0]) == Order::Equal);
    case FilterOp::NotIn:
      return !(point && std::any_of(values.begin(), values.end(),
                                    [&](const FilterValue& v) { return order_lo(v) == Order::Equal; }));
    case FilterOp::Lt: return order_lo(values[0]) == Order::Less;
    case FilterOp::Le: return at_most(order_lo(values[0]));
    case FilterOp::Gt: return order_hi(values[0]) == Order::Greater;
    case FilterOp::Ge: return at_least(order_hi(values[0]));
  }
  return true;
}

// Builds a filter that holds only `text`, then requires each of its bits to be set in the chunk's
// filter. Any bit missing proves the text absent, while all bits present only means it may be
// there.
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
  // Only date32 reads prune. A typed term with any other parse, or with any operand not an
  // integer, keeps the chunk.
  if (term.parse != TextParse::Date32) return true;
  std::vector<FilterValue> texts;
  for (const FilterValue& v : term.values) {
    if (v.kind != FilterValue::Kind::Int) return true;
    // For example, day 0 traces through these steps to year 1970, month 1, day 1, and so to the
    // text "1970-01-01".
    const std::int64_t z = v.i + 719468;  // Howard Hinnant's civil_from_days
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    // Years outside 0 to 9999 do not print as four digits, so their texts would not order like the
    // dates; the chunk is kept.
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
  // point is false: the text bounds come from the strings as stored, so equal bounds do not prove
  // that every parsed cell has one value.
  return range_may_hold(term.op, texts, false, order_lo, order_hi);
}

bool term_may_match(const DruxMetadata& meta, std::uint32_t chunk, const FilterTerm& term) {
  // Stats and bloom filter for this column in this chunk, from the footer, with no block read.
  const ColumnChunkInfo& entry = meta.entry(chunk, term.column);
  const ColStats& stats = entry.stats;
  if (term.parse != TextParse::None) return typed_term_may_match(stats, term);
  // A null cell reads back as a value, so the bounds are widened to take that value in. Otherwise
  // a term that nulls would satisfy could prune a chunk that holds matching rows.
  const bool nulls = stats.null_count > 0;  // they read back as 0, 0.0, false or ""
  switch (meta.columns[term.column].col_type) {
    case ColType::Int:
    case ColType::Bool: {
      // Nulls read back as 0 (false).
      const std::int64_t lo = nulls ? std::min<std::int64_t>(stats.min_int, 0) : stats.min_int;
      const std::int64_t hi = nulls ? std::max<std::int64_t>(stats.max_int, 0) : stats.max_int;
      auto order_lo = [&](const FilterValue& v) { return order_int(lo, v); };
      auto order_hi = [&](const FilterValue& v) { return order_int(hi, v); };
      // When lo == hi, every cell is that one value, so Ne and NotIn may prune.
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
      // point stays false, because the widened bounds never pin down a single value.
      return range_may_hold(term.op, term.values, false, order_lo, order_hi);
    }
    case ColType::Str: {
      // A null is stored, and entered in the filter, as the empty text,
      // which is the least text of all.
      const std::string_view lo = nulls ? std::string_view() : std::string_view(stats.min_str);
      const std::string_view hi = stats.max_str;
      auto order_lo = [&](const FilterValue& v) { return order_of(lo, std::string_view(v.text)); };
      auto order_hi = [&](const FilterValue& v) { return order_of(hi, std::string_view(v.text)); };
      if (!range_may_hold(term.op, term.values, lo == hi, order_lo, order_hi)) return false;
      // A filter whose words are all zero is treated as never written, and no pruning rests on it.
      const bool filter_written = std::any_of(entry.bloom.begin(), entry.bloom.end(), [](std::uint64_t w) { return w != 0; });
      // Only equality tests can use the filter: a set bit says nothing about Ne, NotIn or ranges.
      if (filter_written && (term.op == FilterOp::Eq || term.op == FilterOp::In)) {
        return std::any_of(term.values.begin(), term.values.end(),
                           [&](const FilterValue& v) { return bloom_may_hold(entry.bloom, v.text); });
      }
      return true;
    }
    // Nested columns never reach here, since check_term refuses them.
    default: return true;  // bytes keep no bounds
  }
}

// Declared ahead because apply_term delegates to it.
void apply_plain_term(const FilterTerm& term, const ArrowColumn& column, std::vector<std::uint8_t>& mask);

// Clears mask[r] where the term fails for row r.
void apply_term(const FilterTerm& term, const ArrowColumn& column, std::vector<std::uint8_t>& mask) {
  // A plain column has no nulls to handle here: string and bytes cells are always present, and
  // numeric nulls were already stored as 0, 0.0 or false.
  if (column.parsed == TextParse::None) return apply_plain_term(term, column, mask);
  const std::size_t rows = mask.size();
  // In a typed column, a null fails every term except NotIn, which it passes. Such a row is marked
  // 2 so that the value loops below, which test only rows marked 1, leave it alone.
  if (column.null_count > 0) {
    const bool null_passes = term.op == FilterOp::NotIn;
    for (std::size_t r = 0; r < rows; ++r) {
      // The validity bitmap is read only when null_count > 0, which is exactly when a bitmap
      // exists.
      if (mask[r] && !get_bit(column.validity.data(), r)) mask[r] = null_passes ? 2 : 0;  // 2: decided
    }
  }
  if (column.parsed == TextParse::Date32) {
    // Date32 cells are int32 days, and the operands are day numbers too, compared exactly through
    // order_int.
    const auto* days = reinterpret_cast<const std::int32_t*>(column.values.data());
    for (std::size_t r = 0; r < rows; ++r) {
      if (mask[r] != 1) continue;
      const std::int64_t x = days[r];
      mask[r] = op_holds(term.op, term.values, [x](const FilterValue& v) { return order_int(x, v); });
    }
    // Turns the marker 2 back into 1, so matching_rows can OR the masks as plain 0 and 1 values.
    for (auto& m : mask) m = m != 0;
    return;
  }
  // Other typed reads keep their parsed type in column.type, so the plain comparisons apply to
  // their cells.
  apply_plain_term(term, column, mask);
  for (auto& m : mask) m = m != 0;
}

// apply_term over cells that are all present (mask 2 marks rows already decided).
void apply_plain_term(const FilterTerm& term, const ArrowColumn& column, std::vector<std::uint8_t>& mask) {
  // Only rows still marked 1 are tested. A failed term writes 0, and rows cleared by earlier terms
  // in the same conjunction are skipped.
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
        // A bool cell is compared as 0 or 1, so Eq 1 matches true and Gt 0 matches true.
        const std::int64_t x = get_bit(column.values.data(), r) ? 1 : 0;
        mask[r] = op_holds(term.op, term.values, [x](const FilterValue& v) { return order_int(x, v); });
      }
      return;
    case ColType::Float:
      for (std::size_t r = 0; r < rows; ++r) {
        if (mask[r] != 1) continue;
        const double x = float_at(column, r);
        mask[r] = op_holds(term.op, term.values, [x](const FilterValue& v) { return order_of(x, as_double(v)); });
      }
      return;
    case ColType::Str:
    case ColType::Bytes:
      for (std::size_t r = 0; r < rows; ++r) {
        if (mask[r] != 1) continue;
        // Texts and bytes compare bytewise through string_view, unsigned and shortest first,
        // matching the min_str and max_str bounds used in pruning.
        const std::string_view x = text_at(column, r);
        mask[r] = op_holds(term.op, term.values,
                           [x](const FilterValue& v) { return order_of(x, std::string_view(v.text)); });
      }
      return;
    default: return;  // refused when the scan was made
  }
}

// ---- Taking rows ---------------------------------------------------------------------

ArrowColumn take_plain_rows(const ArrowColumn& in, const std::vector<std::uint32_t>* rows);

// The rows `rows` (all rows when null) of `in` as a column of its own.
ArrowColumn take_rows(const ArrowColumn& in, const std::vector<std::uint32_t>* rows) {
  // A plain column is copied by take_plain_rows alone. A typed one may carry nulls and the 4-byte
  // date32 cells, which are handled here around it.
  if (in.parsed == TextParse::None) return take_plain_rows(in, rows);
  const std::size_t n = rows ? rows->size() : static_cast<std::size_t>(in.length);
  // Maps output index i to source row i, or to (*rows)[i] when a selection is given; the row
  // numbers must be below in.length.
  auto row = [rows](std::size_t i) { return rows ? std::size_t{(*rows)[i]} : i; };
  ArrowColumn out;
  if (in.parsed == TextParse::Date32) {
    out.type = in.type;
    out.length = static_cast<std::int64_t>(n);
    // A date32 cell is 4 bytes, so the cells are copied at 4-byte strides and not through
    // take_plain_rows's 8-byte path.
    out.values.allocate(n * 4);
    for (std::size_t i = 0; i < n; ++i) std::memcpy(out.values.data() + 4 * i, in.values.data() + 4 * row(i), 4);
  } else {
    out = take_plain_rows(in, rows);
  }
  out.parsed = in.parsed;
  // The validity bitmap is rebuilt for the taken rows, and null_count is counted afresh. It is
  // dropped when no taken row is null, for example when the selection kept only present rows.
  if (in.null_count > 0) {
    out.validity.allocate((n + 7) / 8);
    for (std::size_t i = 0; i < n; ++i) {
      if (get_bit(in.validity.data(), row(i))) {
        set_bit(out.validity.data(), i);
      } else {
        ++out.null_count;
      }
    }
    if (out.null_count == 0) out.validity = AlignedBuffer{};
  }
  return out;
}

// take_rows of a column as stored.
ArrowColumn take_plain_rows(const ArrowColumn& in, const std::vector<std::uint32_t>* rows) {
  // Copies the chosen cells into fresh buffers and shares nothing with `in`, so the result can
  // outlive it and be exported on its own.
  const std::size_t n = rows ? rows->size() : static_cast<std::size_t>(in.length);
  auto row = [rows](std::size_t i) { return rows ? std::size_t{(*rows)[i]} : i; };
  ArrowColumn out;
  out.type = in.type;
  out.length = static_cast<std::int64_t>(n);
  switch (in.type) {
    case ColType::Int:
    case ColType::Float: {
      out.values.allocate(n * 8);
      // Int and float cells are both 8 bytes, so one bytewise copy serves both.
      for (std::size_t i = 0; i < n; ++i) std::memcpy(out.values.data() + 8 * i, in.values.data() + 8 * row(i), 8);
      return out;
    }
    case ColType::Bool:
      // The zeroed bitmap needs only its set bits written.
      out.values.allocate((n + 7) / 8);
      for (std::size_t i = 0; i < n; ++i) {
        if (get_bit(in.values.data(), row(i))) set_bit(out.values.data(), i);
      }
      return out;
    case ColType::Str:
    case ColType::Bytes: {
      const auto* from = reinterpret_cast<const std::int32_t*>(in.values.data());
      std::size_t total = 0;
      // A first pass sums the chosen cells' lengths, so the data buffer is sized exactly before
      // the copy.
      for (std::size_t i = 0; i < n; ++i) total += static_cast<std::size_t>(from[row(i) + 1] - from[row(i)]);
      // to[0] stays 0 from the zeroed allocation, and each later offset is the running end of the
      // copied text.
      out.values.allocate((n + 1) * 4);
      out.data.allocate(total);
      auto* to = reinterpret_cast<std::int32_t*>(out.values.data());
      std::size_t end = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t size = static_cast<std::size_t>(from[row(i) + 1] - from[row(i)]);
        std::memcpy(out.data.data() + end, in.data.data() + from[row(i)], size);
        end += size;
        to[i + 1] = static_cast<std::int32_t>(end);
      }
      return out;
    }
    // Nested columns, rendered as JSON with int64 offsets and a possible validity bitmap, which
    // are copied here together.
    default: {
      const auto* from = reinterpret_cast<const std::int64_t*>(in.values.data());
      std::size_t total = 0;
      for (std::size_t i = 0; i < n; ++i) total += static_cast<std::size_t>(from[row(i) + 1] - from[row(i)]);
      out.values.allocate((n + 1) * 8);
      out.data.allocate(total);
      if (in.null_count > 0) out.validity.allocate((n + 7) / 8);
      auto* to = reinterpret_cast<std::int64_t*>(out.values.data());
      std::size_t end = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t size = static_cast<std::size_t>(from[row(i) + 1] - from[row(i)]);
        std::memcpy(out.data.data() + end, in.data.data() + from[row(i)], size);
        end += size;
        to[i + 1] = static_cast<std::int64_t>(end);
        if (in.null_count > 0) {
          if (get_bit(in.validity.data(), row(i))) {
            set_bit(out.validity.data(), i);
          } else {
            ++out.null_count;
          }
        }
      }
      if (out.null_count == 0) out.validity = AlignedBuffer{};
      return out;
    }
  }
}

// ---- Worker threads -------------------------------------------------------------------

// Runs the tasks of one batch on the calling thread and the pool's own
// threads; the destructor stops and joins them.
class WorkerPool {
 public:
  // Starts `helpers` threads that wait on wake_. The calling thread also runs tasks inside run(),
  // so a pool with no helpers still runs every task, one after another.
  explicit WorkerPool(unsigned helpers) {
    try {
      for (unsigned i = 0; i < helpers; ++i) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Fewer threads than asked is still a working pool.
    }
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // stop_ is set under the lock before the notify, so a waiting thread cannot miss it. The join
  // waits for any task in progress to finish.
  ~WorkerPool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Runs task(0) through task(count - 1), each exactly once, and returns only when all are
  // finished, so references captured by `task` stay valid throughout. One batch runs at a time;
  // StreamState's mutex is what keeps callers apart.
  void run(std::size_t count, const std::function<void(std::size_t)>& task) {
    std::unique_lock lock(mutex_);
    task_ = &task;
    total_ = count;
    next_ = 0;
    done_ = 0;
    wake_.notify_all();
    while (next_ < total_) take_one(lock);
    // done_ counts finished tasks, not taken ones, so run() cannot return while a helper is still
    // inside a task.
    finished_.wait(lock, [this] { return done_ == total_; });
    // Cleared so that woken helpers do not dereference a task that is about to be destroyed.
    task_ = nullptr;
  }

 private:
  // Runs the next task with the lock released; called with it held.
  void take_one(std::unique_lock<std::mutex>& lock) {
    // The index and the task pointer are read under the lock, so two threads never take the same
    // index.
    const std::size_t i = next_++;
    const auto* task = task_;
    // The task runs unlocked, so tasks run in parallel; run() and work() each hold the lock again
    // when this returns.
    lock.unlock();
    (*task)(i);
    lock.lock();
    // The last task to finish, on whichever thread, wakes the caller waiting in run().
    if (++done_ == total_) finished_.notify_all();
  }

  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      // A helper sleeps until it is stopped or a batch has untaken tasks. Stopping wins over work
      // that is still queued.
      wake_.wait(lock, [this] { return stop_ || (task_ && next_ < total_); });
      if (stop_) return;
      take_one(lock);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  // Points at run()'s argument, and only while run() is executing; otherwise it is null.
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::size_t total_ = 0;
  std::size_t next_ = 0;
  std::size_t done_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// ---- Exporting schemas and arrays -------------------------------------------------------

void release_child_schema(ArrowSchema* schema) {
  // A child schema's private data is the std::string that owns its name.
  delete static_cast<std::string*>(schema->private_data);
  schema->release = nullptr;
}

// Owns the children of the exported struct schema. pointers is the array of child pointers that
// ArrowSchema::children points into.
struct SchemaHolder {
  std::vector<ArrowSchema> children;
  std::vector<ArrowSchema*> pointers;
};

// Releases each child still live, then frees the holder. The checks allow a consumer that has
// already released or moved a child.
void release_schema(ArrowSchema* schema) {
  auto* holder = static_cast<SchemaHolder*>(schema->private_data);
  for (ArrowSchema* child : holder->pointers) {
    if (child->release) child->release(child);
  }
  delete holder;
  schema->release = nullptr;
}

// Owns an exported column along with its buffer-pointer array, so the pointers stay valid for as
// long as the array lives.
struct ChildHolder {
  ArrowColumn column;
  const void* buffers[3] = {nullptr, nullptr, nullptr};
};

void release_child_array(ArrowArray* array) {
  delete static_cast<ChildHolder*>(array->private_data);
  array->release = nullptr;
}

// Owns the child arrays of a batch. The one buffer is the struct's validity, and it stays null, so
// every row of the struct is valid.
struct BatchHolder {
  std::vector<ArrowArray> children;
  std::vector<ArrowArray*> pointers;
  const void* buffers[1] = {nullptr};
};

// Releases every child not already released by the consumer, then frees the holder with the
// buffers it owns.
void release_batch(ArrowArray* array) {
  auto* holder = static_cast<BatchHolder*>(array->private_data);
  for (ArrowArray* child : holder->pointers) {
    if (child->release) child->release(child);
  }
  delete holder;
  array->release = nullptr;
}

void export_child(ArrowColumn column, ArrowArray& out) {
  auto holder = std::make_unique<ChildHolder>();
  holder->column = std::move(column);
  const ArrowColumn& c = holder->column;
  // Offset-based types, the utf8, binary and nested JSON columns, take a third buffer for their
  // data. Fixed-width types take only validity and values.
  const bool var_length = c.type != ColType::Int && c.type != ColType::Float && c.type != ColType::Bool;
  // A null validity pointer tells Arrow that no cell is null.
  holder->buffers[0] = c.null_count > 0 ? c.validity.data() : nullptr;
  // The pointers are taken after the move into the holder, so they point at buffers the holder
  // owns.
  holder->buffers[1] = c.values.data();
  holder->buffers[2] = c.data.data();
  out = ArrowArray{};
  out.length = c.length;
  out.null_count = c.null_count;
  out.n_buffers = var_length ? 3 : 2;
  out.buffers = holder->buffers;
  out.release = release_child_array;
  out.private_data = holder.release();
}

// A batch of `columns`, each `rows` long.
void export_batch(std::vector<ArrowColumn> columns, std::int64_t rows, ArrowArray* out) {
  // children is sized before any address is taken, so the pointers pushed below stay valid;
  // growing the vector later would invalidate them.
  auto holder = std::make_unique<BatchHolder>();
  holder->children.resize(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    export_child(std::move(columns[i]), holder->children[i]);
    holder->pointers.push_back(&holder->children[i]);
  }
  *out = ArrowArray{};
  out->length = rows;
  out->n_buffers = 1;
  out->buffers = holder->buffers;
  out->n_children = static_cast<std::int64_t>(columns.size());
  out->children = holder->pointers.data();
  out->release = release_batch;
  out->private_data = holder.release();
}

// ---- The stream ---------------------------------------------------------------------------

// One stream's state. The Arrow stream interface leaves serialising calls
// to the consumer, but a consumer that shares one stream between threads
// must not corrupt it: every callback holds `mutex`, so calls run one at a
// time and each hands out a whole batch. The callbacks never touch Python,
// so a caller blocked here holds nothing the holder needs.
struct StreamState {
  // Held by every stream callback, which serialises them; next_batch relies on it to use the
  // single pool.
  std::mutex mutex;
  // Shared ownership keeps the reader and the request alive until the stream is released, whatever
  // the caller does with its own pointer.
  std::shared_ptr<ScanSource> source;
  // The chunk that the next call examines. It advances before the chunk is decoded, so a failed
  // chunk is not retried.
  std::uint32_t next_chunk = 0;
  // Returned by get_last_error, and kept until a later failure replaces it.
  std::string last_error;
  // Once nonzero, get_next returns it at once without reading anything.
  int failed = 0;  // the errno of a failure, repeated by every later call
  // Created at the first chunk that is decoded, and reused for every later batch.
  std::unique_ptr<WorkerPool> pool;
};

}  // namespace

// Adds one chunk to the scan's counters. Each column block counts its stored length plus
// kColumnBlockOverhead, and as read only when the chunk was read and the column is one the scan
// decodes.
void count_chunk(const ScanSource& source, std::uint32_t chunk, bool read) {
  const DruxMetadata& meta = source.reader.metadata();
  ScanCounters& n = source.counters;
  std::uint64_t read_blocks = 0, read_bytes = 0, skipped_blocks = 0, skipped_bytes = 0;
  for (std::size_t c = 0; c < meta.columns.size(); ++c) {
    const std::uint64_t bytes = kColumnBlockOverhead + meta.entry(chunk, c).length;
    // Of a chunk that is read, the columns outside `decoded` count as skipped blocks and bytes.
    const bool fetched = read && std::find(source.decoded.begin(), source.decoded.end(), c) != source.decoded.end();
    (fetched ? read_blocks : skipped_blocks) += 1;
    (fetched ? read_bytes : skipped_bytes) += bytes;
  }
  (read ? n.chunks_read : n.chunks_skipped) += 1;
  n.blocks_read += read_blocks;
  n.bytes_read += read_bytes;
  n.blocks_skipped += skipped_blocks;
  n.bytes_skipped += skipped_bytes;
}

namespace {

// The next batch, or 0 with a released `out` at the end.
int next_batch(StreamState& state, ArrowArray* out) {
  // Examines chunks from next_chunk up to the smaller of the file's chunk count and end_chunk, and
  // returns once a chunk yields at least one row.
  const ScanSource& source = *state.source;
  const DruxMetadata& meta = source.reader.metadata();
  const std::size_t decoded_count = source.decoded.size();
  while (state.next_chunk < std::min(meta.chunk_count(), source.request.end_chunk)) {
    const std::uint32_t chunk = state.next_chunk++;
    // Footer-level pruning: the chunk is counted as skipped, and none of its blocks are read.
    if (!chunk_may_match(meta, chunk, source.request.filters)) {
      count_chunk(source, chunk, false);
      continue;
    }
    count_chunk(source, chunk, true);
    if (!state.pool) {
      // One thread per decoded column at most, and at least one. For example, jobs = 8 with 3
      // decoded columns gives 3 threads, the caller plus 2 helpers.
      const unsigned threads = std::min<std::size_t>(std::max(source.request.jobs, 1u), std::max<std::size_t>(decoded_count, 1));
      state.pool = std::make_unique<WorkerPool>(threads - 1);
    }
    // One slot per decoded column, each written only by the task with its index, so no lock is
    // needed for the writes.
    std::vector<std::optional<Result<ArrowColumn>>> slots(decoded_count);
    // Nothing may escape a task: on a pool thread it would end the process.
    const std::function<void(std::size_t)> task = [&](std::size_t i) {
      try {
        slots[i].emplace(decode_arrow_column(source, chunk, source.decoded[i]));
      } catch (const std::bad_alloc&) {
        try {
          slots[i].emplace(memory_error("while decoding chunk " + str(chunk) + ", column '" +
                                        meta.columns[source.decoded[i]].name + "'"));
        } catch (const std::bad_alloc&) {
          slots[i].emplace(Error{{}, ErrorKind::Memory});  // no room even for the text
        }
      }
    };
    // Returns after every column of the chunk is decoded or has failed; all of them are then
    // examined in slot order.
    state.pool->run(decoded_count, task);
    std::vector<ArrowColumn> decoded;
    decoded.reserve(decoded_count);
    for (auto& slot : slots) {
      // The first failed column in slot order decides the error. Its kind maps to an errno: I/O to
      // EIO, memory to ENOMEM, and data or any other kind to EINVAL.
      if (!slot->ok()) {
        source.note_failure(slot->error_value());
        state.last_error = slot->error();
        switch (slot->error_kind()) {
          case ErrorKind::Io:
            return EIO;
          case ErrorKind::Memory:
            return ENOMEM;
          case ErrorKind::Data:
            break;
        }
        return EINVAL;
      }
      decoded.push_back(std::move(*slot).value());
    }
    // The exact row filter; no value means every row matched and nothing has to be copied.
    const std::optional<std::vector<std::uint32_t>> rows = matching_rows(source, chunk, decoded);
    // A chunk whose every row fails the filters yields no batch. The loop moves on, and its blocks
    // have already been counted as read.
    if (rows && rows->empty()) continue;
    const std::int64_t length = rows ? static_cast<std::int64_t>(rows->size()) : meta.chunk_rows[chunk];
    // Each output column owns its buffers: the decoded column is handed
    // over at its last use when unfiltered, and copied for any earlier one.
    const auto& wanted = source.request.columns;
    // The decoded slot of file column c. Every requested column is in `decoded`, since
    // make_scan_source added them.
    auto slot_of = [&](std::size_t c) {
      return static_cast<std::size_t>(std::find(source.decoded.begin(), source.decoded.end(), c) -
                                      source.decoded.begin());
    };
    std::vector<std::size_t> last_use(decoded_count, 0);
    // For each slot, the position of its last use among the wanted columns. With wanted = [2, 5,
    // 2], column 2 is copied at position 0 and moved at position 2.
    for (std::size_t j = 0; j < wanted.size(); ++j) last_use[slot_of(wanted[j])] = j;
    std::vector<ArrowColumn> columns;
    columns.reserve(wanted.size());
    for (std::size_t j = 0; j < wanted.size(); ++j) {
      const std::size_t i = slot_of(wanted[j]);
      if (!rows && last_use[i] == j) {
        columns.push_back(std::move(decoded[i]));
      } else {
        // A copy is needed for an earlier use of a repeated column, and for every column of a
        // filtered chunk.
        columns.push_back(take_rows(decoded[i], rows ? &*rows : nullptr));
      }
    }
    export_batch(std::move(columns), length, out);
    return 0;
  }
  // The end of the stream, as the interface defines it: a released array and a return of 0. Later
  // calls give the same result.
  out->release = nullptr;
  return 0;
}

// The StreamState that export_scan_stream placed in private_data.
StreamState& state_of(ArrowArrayStream* stream) { return *static_cast<StreamState*>(stream->private_data); }

// Keeps a memory error (`what`, and the chunk when there is one) for
// get_last_error and the scan's failure, when there is memory left for its
// text; it is built here, where a second failure is caught too.
void note_memory_failure(StreamState& state, const char* what, std::optional<std::uint32_t> chunk = {}) noexcept {
  // Building the message may itself throw bad_alloc; the error is then left empty, and
  // get_last_error returns null.
  try {
    // The chunk appears as " of chunk N" after `what`.
    const Error error = memory_error(what + (chunk ? " of chunk " + str(*chunk) : std::string()));
    state.source->note_failure(error);
    state.last_error = error.message;
  } catch (const std::bad_alloc&) {
    state.last_error.clear();
  }
}

// May be called at any point in the stream, and each call exports a fresh schema that the consumer
// owns.
int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  StreamState& state = state_of(stream);
  std::lock_guard lock(state.mutex);
  try {
    export_scan_schema(*state.source, out);
    return 0;
  } catch (const std::bad_alloc&) {
    note_memory_failure(state, "while exporting the scan's schema");
    return ENOMEM;
  }
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
  StreamState& state = state_of(stream);
  std::lock_guard lock(state.mutex);
  // A failure is sticky: once one call fails, every later one returns the same errno.
  if (state.failed != 0) return state.failed;
  try {
    state.failed = next_batch(state, out);
  } catch (const std::bad_alloc&) {
    // next_chunk was already advanced past the chunk being built, so that chunk is next_chunk - 1.
    note_memory_failure(state, "while building the batch", state.next_chunk - 1);
    state.failed = ENOMEM;
  }
  return state.failed;
}

// The text stays valid until the next call on the stream, as the interface asks.
const char* stream_last_error(ArrowArrayStream* stream) {
  // Null when there is no error text: before any failure, or when memory ran out while building
  // one.
  StreamState& state = state_of(stream);
  std::lock_guard lock(state.mutex);
  return state.last_error.empty() ? nullptr : state.last_error.c_str();
}

// Frees the state and drops this stream's share of the source; any batch already handed out owns
// its buffers and stays valid.
void stream_release(ArrowArrayStream* stream) {
  delete static_cast<StreamState*>(stream->private_data);
  stream->release = nullptr;
}

bool all_zero(const AesKey& key) {
  return std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0; });
}

// Refused when the scan is made: an unknown column, a comparison with other than one value, a
// nested column, or an operand of the wrong kind.
Status check_term(const DruxMetadata& meta, const FilterTerm& term) {
  DRUX_FAIL_IF(term.column >= meta.columns.size(), "filter names column " + str(term.column) + ", which does not exist");
  const KColumn& column = meta.columns[term.column];
  const bool set_op = term.op == FilterOp::In || term.op == FilterOp::NotIn;
  DRUX_FAIL_IF(!set_op && term.values.size() != 1, "a comparison of column '" + column.name + "' takes one value");
  // Plain string and bytes columns take text operands. Every other column, and any typed read,
  // takes number operands, int or float.
  const bool text = (column.col_type == ColType::Str || column.col_type == ColType::Bytes) &&
                    term.parse == TextParse::None;
  DRUX_FAIL_IF(is_nested(column.col_type), "column '" + column.name + "' is " + col_type_name(column.col_type) +
                                               ": nested columns cannot be filtered");
  for (const FilterValue& v : term.values) {
    DRUX_FAIL_IF(text != (v.kind == FilterValue::Kind::Text),
                 "column '" + column.name + "' is " +
                     (term.parse != TextParse::None ? text_parse_name(term.parse) : col_type_name(column.col_type)) +
                     ": the filter value does not fit");
  }
  return {};
}

}  // namespace

void AlignedBuffer::Free::operator()(std::uint8_t* p) const noexcept { std::free(p); }

// Zero-filled, with the size rounded up to a multiple of 64 and never below 64, which
// aligned_alloc needs. For example, n = 0 gives 64 bytes and n = 65 gives 128. Offset and bitmap
// code relies on the zeroing.
void AlignedBuffer::allocate(std::size_t n) {
  const std::size_t padded = std::max(kAlignment, (n + kAlignment - 1) / kAlignment * kAlignment);
  // Returns null when memory is short, and that is turned into bad_alloc, which the stream
  // callbacks catch.
  auto* p = static_cast<std::uint8_t*>(std::aligned_alloc(kAlignment, padded));
  if (!p) throw std::bad_alloc();
  std::memset(p, 0, padded);
  bytes.reset(p);
  // size keeps the requested length, not the padded one.
  size = n;
}

// Arrow C format strings: int64, float64, boolean, utf8, binary, and large_utf8 for the JSON of
// nested columns.
const char* arrow_format(ColType type) {
  switch (type) {
    case ColType::Int: return "l";
    case ColType::Float: return "g";
    case ColType::Bool: return "b";
    case ColType::Str: return "u";
    case ColType::Bytes: return "z";
    default: return "U";  // JSON text may outgrow the payload it renders
  }
}

Result<std::shared_ptr<ScanSource>> make_scan_source(DruxReader reader, ScanRequest request) {
  const DruxMetadata& meta = reader.metadata();
  // Every requested column must exist, because later code indexes metadata by these numbers
  // without checking.
  for (std::size_t c : request.columns) {
    DRUX_FAIL_IF(c >= meta.columns.size(), "column " + str(c) + " does not exist");
  }
  if (!request.typed.empty()) {
    // A typed read gives one entry per column of the file, TextParse::None for those left as
    // stored.
    DRUX_FAIL_IF(request.typed.size() != meta.columns.size(), "a typed read names " + str(request.typed.size()) +
                                                                  " columns of a file with " +
                                                                  str(meta.columns.size()));
    for (std::size_t c = 0; c < meta.columns.size(); ++c) {
      DRUX_FAIL_IF(request.typed[c] != TextParse::None && meta.columns[c].col_type != ColType::Str,
                   "column '" + meta.columns[c].name + "' is " + col_type_name(meta.columns[c].col_type) +
                       ": only string columns can be read as " + text_parse_name(request.typed[c]));
    }
  }
  for (FilterConjunction& conjunction : request.filters) {
    for (FilterTerm& term : conjunction) {
      // A filter on a typed column compares parsed values, so its parse comes from the typed read
      // before check_term sees it.
      if (!request.typed.empty() && term.column < request.typed.size()) term.parse = request.typed[term.column];
      if (Status s = check_term(meta, term); !s) return s.error_value();
    }
  }
  // Reader and request move into the source; from here on, only source's copies are used.
  auto source = std::make_shared<ScanSource>(std::move(reader), std::move(request));
  const DruxMetadata& opened = source->reader.metadata();  // `meta` went with the reader
  // Requested columns come first, in their order, then filter columns not already listed, and each
  // appears only once.
  auto add = [&](std::size_t c) {
    if (std::find(source->decoded.begin(), source->decoded.end(), c) == source->decoded.end()) source->decoded.push_back(c);
  };
  for (std::size_t c : source->request.columns) add(c);
  for (const FilterConjunction& conjunction : source->request.filters) {
    for (const FilterTerm& term : conjunction) add(term.column);
  }
  source->key_of.resize(opened.columns.size());
  for (const auto& [c, key] : source->request.keys) {
    // Keys for columns that do not exist are ignored.
    if (c < opened.columns.size()) source->key_of[c] = key;
  }
  // Every column that will be read, requested or filtered, must have a key if it is encrypted; so
  // decode_arrow_column can dereference key_of[c].
  for (std::size_t c : source->decoded) {
    const KColumn& column = opened.columns[c];
    DRUX_FAIL_IF(column.encrypted && !source->key_of[c],
                 "column '" + column.name + "' is encrypted: a key is needed to read it");
  }
  return source;
}

// Filters are an OR of conjunctions. A chunk is kept if any conjunction could hold there, and no
// filters at all keep every chunk.
bool chunk_may_match(const DruxMetadata& meta, std::uint32_t chunk, const std::vector<FilterConjunction>& filters) {
  if (filters.empty()) return true;
  return std::any_of(filters.begin(), filters.end(), [&](const FilterConjunction& conjunction) {
    return std::all_of(conjunction.begin(), conjunction.end(),
                       [&](const FilterTerm& term) { return term_may_match(meta, chunk, term); });
  });
}

Result<ArrowColumn> decode_arrow_column(const ScanSource& source, std::uint32_t chunk, std::size_t c) {
  const DruxMetadata& meta = source.reader.metadata();
  const KColumn& column = meta.columns[c];
  const std::uint32_t rows = meta.chunk_rows[chunk];
  const std::uint32_t max_rows = source.reader.limits().max_chunk_rows;
  // Checked before the block is read, so a chunk over the limit costs no I/O.
  DRUX_FAIL_IF(rows > max_rows, "chunk " + str(chunk) + ": " + str(rows) + " rows, more than the reader's limit of " +
                                    str(max_rows) + " rows per chunk (ReaderLimits.max_chunk_rows)");
  auto payload = source.reader.read_block(chunk, c);
  if (!payload) return payload.error_value();
  if (column.encrypted) {
    const AesKey& key = *source.key_of[c];
    // Decrypts in place: the block is XORed with the AES-256 CTR keystream for this column name
    // and chunk.
    if (!all_zero(key)) aes256_ctr_xor(key, column_ctr_prefix(column.name, chunk), payload.value());
  }
  ArrowColumn out;
  out.type = column.col_type;
  out.length = rows;
  const Encoding encoding = meta.entry(chunk, c).encoding;
  const ByteView data = payload.value();
  Status decoded;
  switch (column.col_type) {
    case ColType::Int:
    case ColType::Float: decoded = decode_numbers(column.col_type, encoding, data, rows, out); break;
    case ColType::Bool: decoded = decode_bools(data, rows, out); break;
    case ColType::Str: decoded = decode_items(data, rows, out, "string", true); break;
    case ColType::Bytes: decoded = decode_items(data, rows, out, "bytes", false); break;
    default: decoded = decode_nested(data, rows, out); break;
  }
  if (!decoded) return in_block(column, chunk, decoded.error_value());
  // A typed read parses the decoded strings into a new column, and only that typed column is
  // returned.
  const TextParse parse = source.request.typed.empty() ? TextParse::None : source.request.typed[c];
  if (parse == TextParse::None) return out;
  ArrowColumn typed;
  if (Status parsed = parse_text_column(out, parse, source.request.parse_rules, typed); !parsed) {
    // Parse failures are data errors, and they name the file, chunk and column.
    return data_error("file " + source.request.file + ", " + in_block(column, chunk, parsed.error_value()).message);
  }
  return typed;
}

void ScanSource::note_failure(const Error& error) const {
  // Only the first failure is kept. Calls from several threads are serialised by failure_mutex_.
  std::lock_guard lock(failure_mutex_);
  if (!failure_) failure_ = error;
}

std::optional<Error> ScanSource::failure() const {
  std::lock_guard lock(failure_mutex_);
  return failure_;
}

// An OR over conjunctions of the AND of their terms. Example: filters (a AND b) OR c give any[r] =
// (a & b) | c for each row r.
std::optional<std::vector<std::uint32_t>> matching_rows(const ScanSource& source, std::uint32_t chunk,
                                                        const std::vector<ArrowColumn>& decoded) {
  const auto& filters = source.request.filters;
  if (filters.empty()) return std::nullopt;
  const std::size_t rows = source.reader.metadata().chunk_rows[chunk];
  std::vector<std::uint8_t> any(rows, 0);
  std::vector<std::uint8_t> all;
  for (const FilterConjunction& conjunction : filters) {
    // Each conjunction starts with every row passing, and each term can only clear rows.
    all.assign(rows, 1);
    for (const FilterTerm& term : conjunction) {
      const std::size_t i = static_cast<std::size_t>(
          std::find(source.decoded.begin(), source.decoded.end(), term.column) - source.decoded.begin());
      apply_term(term, decoded[i], all);
    }
    for (std::size_t r = 0; r < rows; ++r) any[r] |= all[r];
  }
  std::vector<std::uint32_t> selected;
  for (std::size_t r = 0; r < rows; ++r) {
    if (any[r]) selected.push_back(static_cast<std::uint32_t>(r));
  }
  // When every row matches there is no selection: the caller can then hand the decoded columns
  // over without copying them.
  if (selected.size() == rows) return std::nullopt;
  return selected;
}

void export_scan_schema(const ScanSource& source, ArrowSchema* out) {
  const DruxMetadata& meta = source.reader.metadata();
  auto holder = std::make_unique<SchemaHolder>();
  const std::size_t n = source.request.columns.size();
  holder->children.resize(n);
  // One child per requested column, in request order, matching the children of every batch from
  // next_batch.
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t c = source.request.columns[i];
    const KColumn& column = meta.columns[c];
    auto name = std::make_unique<std::string>(column.name);
    ArrowSchema& child = holder->children[i];
    child = ArrowSchema{};
    // A typed column's format comes from its parse, since its cells are no longer the stored text.
    const bool typed = !source.request.typed.empty() && source.request.typed[c] != TextParse::None;
    child.format = typed ? text_parse_format(source.request.typed[c]) : arrow_format(column.col_type);
    child.name = name->c_str();
    // Every column is nullable, whether or not it has nulls.
    child.flags = ARROW_FLAG_NULLABLE;
    child.release = release_child_schema;
    child.private_data = name.release();
    holder->pointers.push_back(&child);
  }
  *out = ArrowSchema{};
  // A struct schema whose children are the columns. The format and name strings are literals, not
  // owned by the holder.
  out->format = "+s";
  out->name = "";
  out->n_children = static_cast<std::int64_t>(n);
  out->children = holder->pointers.data();
  out->release = release_schema;
  out->private_data = holder.release();
}

void export_scan_stream(std::shared_ptr<ScanSource> source, ArrowArrayStream* out) {
  auto state = std::make_unique<StreamState>();
  // The scan begins at first_chunk. next_batch stops at the smaller of end_chunk and the file's
  // chunk count.
  state->next_chunk = source->request.first_chunk;
  state->source = std::move(source);
  *out = ArrowArrayStream{};
  out->get_schema = stream_get_schema;
  out->get_next = stream_get_next;
  out->get_last_error = stream_last_error;
  out->release = stream_release;
  // The consumer now owns the stream and must call release, which frees this state.
  out->private_data = state.release();
}

}  // namespace drux
