// ArrowColumn: one decoded column of one chunk in the Arrow columnar layout,
// with 64-byte aligned, zero-padded buffers that the C data interface can
// hand out as they are, and the few cell and bit reads the filters and the
// row taking share.
//
// Deliberately not here: decoding (column_decode.h) and export
// (stream_export.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drux_v2/arrow/text_parse.h"
#include "drux_v2/format/format.h"

namespace drux {

// Float cells read back clamped to what a scaled int64 can hold.
inline constexpr double kLargestFloatRead = 9223372036854775807.0 / kFloatScale;

// One decoded column of one chunk in Arrow layout, every buffer 64-byte
// aligned and padded.
struct AlignedBuffer {
  struct Free {
    void operator()(std::uint8_t* p) const noexcept;
  };
  std::unique_ptr<std::uint8_t, Free> bytes;
  std::size_t size = 0;

  // `size` bytes, zero-filled up to the padding.
  void allocate(std::size_t n);
  // `size` bytes for a caller that writes every one of them: only the
  // padding is zeroed.
  void allocate_for_overwrite(std::size_t n);
  std::uint8_t* data() const { return bytes.get(); }
};

struct ArrowColumn {
  ColType type = ColType::Int;        // the layout: Int for int64, timestamps and (4-byte) date32
  TextParse parsed = TextParse::None;  // a typed read of a string column
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  AlignedBuffer validity;  // nested and typed columns with nulls only
  AlignedBuffer values;    // int64, float64, bit-packed bool, or offsets
  AlignedBuffer data;      // the bytes of var-length kinds
};

// The Arrow format string of a column type ("l", "g", "b", "u", "z", "U").
const char* arrow_format(ColType type);

// Cells and bits of a decoded column, unchecked: callers stay within length.
inline std::int64_t int_at(const ArrowColumn& c, std::size_t r) {
  return reinterpret_cast<const std::int64_t*>(c.values.data())[r];
}
inline double float_at(const ArrowColumn& c, std::size_t r) { return reinterpret_cast<const double*>(c.values.data())[r]; }
inline std::string_view text_at(const ArrowColumn& c, std::size_t r) {
  const auto* offsets = reinterpret_cast<const std::int32_t*>(c.values.data());
  return {reinterpret_cast<const char*>(c.data.data()) + offsets[r], static_cast<std::size_t>(offsets[r + 1] - offsets[r])};
}
inline void set_bit(std::uint8_t* bits, std::size_t i) { bits[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8)); }
inline bool get_bit(const std::uint8_t* bits, std::size_t i) { return ((bits[i / 8] >> (i % 8)) & 1) != 0; }

// A utf8 column of `cells`, no nulls: typed reads take text columns so.
ArrowColumn text_column_of(const std::vector<std::string>& cells);

// The rows `rows` (all rows when null) of `in` as a column of its own.
ArrowColumn take_rows(const ArrowColumn& in, const std::vector<std::uint32_t>* rows);

}  // namespace drux
