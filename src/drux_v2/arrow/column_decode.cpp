// Decoding of one column block into Arrow buffers; see column_decode.h for
// the idea and arrow_scan.h for the type mapping.
#include "drux_v2/arrow/column_decode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>

#include "drux_v2/base/utf8_check.h"
#include "drux_v2/codec/aes256.h"
#include "drux_v2/format/column_rules.h"
#include "drux_v2/format/int_codecs.h"
#include "drux_v2/format/nested_codec.h"

namespace drux {
namespace {

// Size of the float payload header, checked against kFloatMarker and kFloatDecimals before the
// integers are decoded.
constexpr std::size_t kFloatPrefixSize = 2;  // marker, decimal places

std::string str(std::uint64_t v) { return std::to_string(v); }

// Prefixes an error with its chunk and column name and keeps its kind, so a Data or Limit error
// stays one.
Error in_block(const KColumn& column, std::uint32_t chunk, const Error& error) {
  return Error{"chunk " + str(chunk) + ", column '" + column.name + "': " + error.message, error.kind};
}

// ---- Decoding blocks into Arrow buffers ----------------------------------------

Status decode_numbers(ColType type, Encoding encoding, ByteView data, std::size_t rows, ArrowColumn& out) {
  // Float blocks hold integers scaled by kFloatScale behind a two-byte header; once it is
  // stripped, both types go through decode_ints. With a scale of 10,000, a stored 12345 becomes
  // 1.2345.
  const bool scaled = type == ColType::Float;
  if (scaled) {
    DRUX_FAIL_IF(data.size() < kFloatPrefixSize || data[0] != kFloatMarker || data[1] != kFloatDecimals,
                 "float payload does not open with the marker FE 04");
    data = data.subspan(kFloatPrefixSize);
  }
  auto ints = decode_ints(encoding, data, rows);
  if (!ints) return ints.error_value();
  // A double is as wide as an int64, so the same buffer size serves both branches.
  out.values.allocate_for_overwrite(rows * sizeof(std::int64_t));  // every row is written below
  if (scaled) {
    auto* values = reinterpret_cast<double*>(out.values.data());
    const std::int64_t* stored = ints->data();
    for (std::size_t r = 0; r < rows; ++r) values[r] = static_cast<double>(stored[r]) / kFloatScale;
  } else if (rows > 0) {
    std::memcpy(out.values.data(), ints->data(), rows * sizeof(std::int64_t));
  }
  return {};
}

Status decode_bools(ByteView data, std::size_t rows, ArrowColumn& out) {
  // The bitmap must be exactly ceil(rows / 8) bytes. For 13 rows that is 1 full byte plus 5 tail
  // bits, so 2 bytes, and bits 5 to 7 of the last byte must be zero. The bits are copied unchanged
  // into the Arrow values buffer.
  const std::size_t full_bytes = rows / 8;
  const std::size_t tail_bits = rows % 8;
  DRUX_FAIL_IF(data.size() != full_bytes + (tail_bits != 0 ? 1 : 0),
               "boolean bitmap of " + str(data.size()) + " bytes for " + str(rows) + " rows");
  DRUX_FAIL_IF(tail_bits != 0 && (data[full_bytes] >> tail_bits) != 0,
               "boolean bitmap has bits set past the last row");
  out.values.allocate(data.size());
  if (!data.empty()) std::memcpy(out.values.data(), data.data(), data.size());
  return {};
}

// The first row of a text payload whose cell is not valid UTF-8; `rows`
// when there is none. Only for the error message: the fast check is whole.
std::size_t first_invalid_text_row(const std::int32_t* offsets, const std::uint8_t* text, std::size_t rows) {
  // Reads offsets[r] and offsets[r + 1], so `offsets` must hold rows + 1 entries, as decode_items
  // writes them.
  for (std::size_t r = 0; r < rows; ++r) {
    const auto* cell = reinterpret_cast<const char*>(text + offsets[r]);
    if (!is_valid_utf8(cell, static_cast<std::size_t>(offsets[r + 1] - offsets[r]))) return r;
  }
  return rows;
}

// String and bytes payloads: varint length, then the bytes, per cell.
// `utf8`: the items are texts, which must be valid UTF-8 as Arrow's utf8
// requires. Rather than each cell, the whole text is checked once: cells
// that all start on a character's first byte (no cell opens on a
// continuation byte) are each valid exactly when their concatenation is.
Status decode_items(ByteView data, std::size_t rows, ArrowColumn& out, const char* what, bool utf8) {
  // Every cell costs at least its one-byte length.
  DRUX_FAIL_IF(rows > data.size(), std::string(what) + " payload too short for " + str(rows) + " rows");
  // A payload is one decoded block, within the reader's block limit; past
  // 2 GiB its text would not fit the 32-bit offsets of utf8 and binary.
  DRUX_FAIL_IF(data.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()),
               std::string(what) + " payload over 2 GiB, more than 32-bit Arrow offsets reach");
  // Every offset is written, and the text up to its end; the bytes the
  // varint lengths took are zeroed after the loop.
  out.values.allocate_for_overwrite((rows + 1) * sizeof(std::int32_t));
  out.data.allocate_for_overwrite(data.size());
  auto* offsets = reinterpret_cast<std::int32_t*>(out.values.data());
  std::uint8_t* text = out.data.data();
  ByteReader in(data);
  std::size_t end = 0;
  bool starts_on_characters = true;
  offsets[0] = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    std::uint64_t length;
    ByteView item;
    DRUX_FAIL_IF(!in.read_varint(length) || !in.read_bytes(length, item),
                 std::string(what) + " payload ends inside row " + str(r));
    // A byte of the form 10xxxxxx would be a continuation byte. If any cell opens with one, the
    // single check of the concatenation cannot be trusted, and the per-cell search below runs
    // instead.
    if (!item.empty()) starts_on_characters &= (item[0] & 0xC0) != 0x80;
    // Every item lies inside `data`, so the lengths sum to at most data.size() and the copy stays
    // within `text`.
    std::memcpy(text + end, item.data(), item.size());
    end += item.size();
    // `end` never exceeds data.size(), which was checked to be at most INT32_MAX, so the cast
    // keeps the value.
    offsets[r + 1] = static_cast<std::int32_t>(end);
  }
  DRUX_FAIL_IF(!in.at_end(), std::string(what) + " payload has bytes after the last row");
  // Zeroes the slack the varint lengths took. For example, three 2-byte cells in a 9-byte payload
  // give 6 bytes of text, and the last 3 bytes are cleared.
  std::memset(text + end, 0, data.size() - end);
  if (utf8 && !(starts_on_characters && is_valid_utf8(reinterpret_cast<const char*>(text), end))) {
    const std::size_t row = first_invalid_text_row(offsets, text, rows);
    return data_error(std::string(what) + " in row " + str(row) + " is not valid UTF-8");
  }
  return {};
}

// Two lowercase hex digits per byte, high nibble first; 0xAB becomes "ab".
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

void append_json(std::string& out, const KVal& value) {
  // 32 characters hold any int64 (at most 20) and any shortest round-trip double that to_chars
  // writes.
  char number[32];
  switch (value.tag()) {
    case KTag::Int: {
      auto end = std::to_chars(number, number + sizeof number, value.int_value()).ptr;
      out.append(number, end);
      return;
    }
    case KTag::Float: {
      const double f = value.float_value();
      if (!std::isfinite(f)) {
        out += "null";
        return;
      }
      // to_chars without a format writes the shortest text that reads back as the same double,
      // e.g. 0.1 as "0.1".
      auto end = std::to_chars(number, number + sizeof number, f).ptr;
      out.append(number, end);
      return;
    }
    case KTag::Bool: out += value.bool_value() ? "true" : "false"; return;
    case KTag::Str: append_json_text(out, value.str_value()); return;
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
        // std::exchange returns the old `first` and clears it, so a comma precedes every field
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
      // Each entry becomes a two-element array because map keys can be any value, not only strings
      // as a JSON object would need.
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


// Nested cells become JSON text with 64-bit offsets, as large_utf8 needs. Each cell costs at least
// its one-byte length, hence the row check. A Null cell leaves its validity bit clear and adds no
// text, so its offset repeats the previous one.
Status decode_nested(ByteView data, std::size_t rows, ArrowColumn& out) {
  DRUX_FAIL_IF(rows > data.size(), "nested payload too short for " + str(rows) + " rows");
  std::vector<std::int64_t> offsets(rows + 1, 0);
  std::string text;
  // One validity bit per row; bits are set only for non-null rows, so null rows rely on this
  // buffer starting cleared.
  out.validity.allocate((rows + 7) / 8);
  ByteReader in(data);
  for (std::size_t r = 0; r < rows; ++r) {
    std::uint64_t length;
    ByteView item;
    DRUX_FAIL_IF(!in.read_varint(length) || !in.read_bytes(length, item),
                 "nested payload ends inside row " + str(r));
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
  // With no nulls, the validity buffer is dropped, leaving the column without a null bitmap.
  if (out.null_count == 0) out.validity = AlignedBuffer{};
  return {};
}

}  // namespace

// Checks the row limit, reads the block, decrypts it if needed, decodes it by column type, and
// then, if the request asks, parses the text into a typed column.
Result<ArrowColumn> decode_arrow_column(const ScanSource& source, std::uint32_t chunk, std::size_t c) {
  const DruxMetadata& meta = source.reader.metadata();
  const KColumn& column = meta.columns[c];
  const std::uint32_t rows = meta.chunk_rows[chunk];
  const std::uint32_t max_rows = source.reader.limits().max_chunk_rows;
  // Checked before the block is read, so an oversized chunk costs no I/O or allocation.
  if (rows > max_rows) {
    return limit_error("chunk " + str(chunk) + ": " + str(rows) + " rows, more than the reader's limit of " +
                       str(max_rows) + " rows per chunk (ReaderLimits.max_chunk_rows)");
  }
  auto payload = source.reader.read_block(chunk, c);
  if (!payload) return payload.error_value();
  // Encrypted blocks are XORed in place with the AES-256-CTR stream for this column name and
  // chunk, before any decoding.
  if (column.encrypted) {
    const AesKey& key = *source.key_of[c];
    if (!key_is_zero(key)) aes256_ctr_xor(key, column_ctr_prefix(column.name, chunk), payload.value());
  }
  ArrowColumn out;
  out.type = column.col_type;
  out.length = rows;
  // The encoding is stored per chunk and column in the footer, so it can differ between chunks of
  // one column.
  const Encoding encoding = meta.entry(chunk, c).encoding;
  const ByteView data = payload.value();
  Status decoded;
  switch (column.col_type) {
    case ColType::Int:
    case ColType::Float: decoded = decode_numbers(column.col_type, encoding, data, rows, out); break;
    case ColType::Bool: decoded = decode_bools(data, rows, out); break;
    case ColType::Str: decoded = decode_items(data, rows, out, "string", true); break;
    case ColType::Bytes: decoded = decode_items(data, rows, out, "bytes", false); break;
    // Every column type not listed above is treated as nested and turned into JSON text.
    default: decoded = decode_nested(data, rows, out); break;
  }
  if (!decoded) return in_block(column, chunk, decoded.error_value());
  // An empty `typed` means no column is parsed; otherwise it is indexed by column like
  // meta.columns.
  const TextParse parse = source.request.typed.empty() ? TextParse::None : source.request.typed[c];
  if (parse == TextParse::None) return out;
  ArrowColumn typed;
  if (Status parsed = parse_text_column(out, parse, source.request.parse_rules, typed); !parsed) {
    // Parse errors also name the file, on top of the chunk and column that in_block adds.
    return data_error("file " + source.request.file + ", " + in_block(column, chunk, parsed.error_value()).message);
  }
  return typed;
}

}  // namespace drux
