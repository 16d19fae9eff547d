// Aligned buffers and row taking of decoded Arrow columns; see
// arrow_column.h.
#include "drux_v2/arrow/arrow_column.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace drux {
namespace {

// Each buffer starts on a 64-byte boundary and its length is rounded up to a multiple of 64, with
// a minimum of 64.
constexpr std::size_t kAlignment = 64;

// The values of the chosen rows of a column of `Offset`-wide offsets (text
// and bytes 32-bit, nested columns 64-bit), into `out`: offsets, then bytes.
template <class Offset>
void take_offset_rows(const ArrowColumn& in, std::size_t n, auto row, ArrowColumn& out) {
  // Offsets are read at the chosen row's own index with no array offset, because these columns
  // always start at 0.
  const auto* from = reinterpret_cast<const Offset*>(in.values.data());
  std::size_t total = 0;
  // The first pass sums the byte lengths of the chosen rows, so the data buffer is allocated once.
  // For example, offsets 0,3,3,7 and rows {2,0} give 4 + 3 = 7 bytes.
  for (std::size_t i = 0; i < n; ++i) total += static_cast<std::size_t>(from[row(i) + 1] - from[row(i)]);
  // There are n + 1 offsets. allocate zero-fills, so to[0] stays 0 and the loop only writes to[i +
  // 1].
  out.values.allocate((n + 1) * sizeof(Offset));
  out.data.allocate(total);
  auto* to = reinterpret_cast<Offset*>(out.values.data());
  std::size_t end = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto size = static_cast<std::size_t>(from[row(i) + 1] - from[row(i)]);
    // A row of length 0 copies nothing, but its offset is still written.
    std::memcpy(out.data.data() + end, in.data.data() + from[row(i)], size);
    end += size;
    // Offsets in `out` are cumulative ends within out.data, so each taken row keeps its length but
    // gets a new position.
    to[i + 1] = static_cast<Offset>(end);
  }
}

// The validity bits of the chosen rows, when `in` has nulls.
void take_validity(const ArrowColumn& in, std::size_t n, auto row, ArrowColumn& out) {
  // A column with no nulls has no validity buffer, and out.null_count stays 0.
  if (in.null_count == 0) return;
  // The bits start zeroed, so only valid rows have their bit set; unset bits mean null.
  out.validity.allocate((n + 7) / 8);
  for (std::size_t i = 0; i < n; ++i) {
    if (get_bit(in.validity.data(), row(i))) {
      set_bit(out.validity.data(), i);
    } else {
      ++out.null_count;
    }
  }
  // If none of the chosen rows is null, the buffer is dropped, so `out` follows the same
  // no-validity rule as the check above.
  if (out.null_count == 0) out.validity = AlignedBuffer{};
}

// take_rows of a column as stored.
ArrowColumn take_plain_rows(const ArrowColumn& in, const std::vector<std::uint32_t>* rows) {
  // A null `rows` means every row of `in` in order, so `row` becomes the identity.
  const std::size_t n = rows ? rows->size() : static_cast<std::size_t>(in.length);
  auto row = [rows](std::size_t i) { return rows ? std::size_t{(*rows)[i]} : i; };
  ArrowColumn out;
  out.type = in.type;
  out.length = static_cast<std::int64_t>(n);
  switch (in.type) {
    case ColType::Int:
    case ColType::Float: {
      // Eight raw bytes per int64 or float64 cell are copied as they are, with no conversion.
      out.values.allocate(n * 8);
      for (std::size_t i = 0; i < n; ++i) std::memcpy(out.values.data() + 8 * i, in.values.data() + 8 * row(i), 8);
      return out;
    }
    case ColType::Bool:
      // Bools are bit-packed. The buffer starts zeroed, so only true bits need setting.
      out.values.allocate((n + 7) / 8);
      for (std::size_t i = 0; i < n; ++i) {
        if (get_bit(in.values.data(), row(i))) set_bit(out.values.data(), i);
      }
      return out;
    case ColType::Str:
    case ColType::Bytes:
      // Text and bytes take no validity here, only offsets and bytes.
      take_offset_rows<std::int32_t>(in, n, row, out);
      return out;
    default:
      // Nested columns: 64-bit offsets, and nulls of their own.
      take_offset_rows<std::int64_t>(in, n, row, out);
      take_validity(in, n, row, out);
      return out;
  }
}

}  // namespace

// Because the buffer is zero-filled, offsets[0] is 0. For example, {"ab", "", "c"} gives offsets
// 0,2,2,3 and data "abc".
ArrowColumn text_column_of(const std::vector<std::string>& cells) {
  ArrowColumn column;
  column.type = ColType::Str;
  column.length = static_cast<std::int64_t>(cells.size());
  std::size_t total = 0;
  for (const std::string& cell : cells) total += cell.size();
  column.values.allocate((cells.size() + 1) * 4);
  column.data.allocate(total);
  auto* offsets = reinterpret_cast<std::int32_t*>(column.values.data());
  std::size_t end = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    std::memcpy(column.data.data() + end, cells[i].data(), cells[i].size());
    end += cells[i].size();
    offsets[i + 1] = static_cast<std::int32_t>(end);
  }
  return column;
}

ArrowColumn take_rows(const ArrowColumn& in, const std::vector<std::uint32_t>* rows) {
  // A column with no typed read uses its stored layout.
  if (in.parsed == TextParse::None) return take_plain_rows(in, rows);
  const std::size_t n = rows ? rows->size() : static_cast<std::size_t>(in.length);
  auto row = [rows](std::size_t i) { return rows ? std::size_t{(*rows)[i]} : i; };
  ArrowColumn out;
  // Date32 values are 4 bytes under type Int. Copying them through take_plain_rows would read 8
  // bytes per row.
  if (in.parsed == TextParse::Date32) {
    out.type = in.type;
    out.length = static_cast<std::int64_t>(n);
    out.values.allocate(n * 4);
    for (std::size_t i = 0; i < n; ++i) std::memcpy(out.values.data() + 4 * i, in.values.data() + 4 * row(i), 4);
  } else {
    // Other typed reads keep the plain layout of their type.
    out = take_plain_rows(in, rows);
  }
  out.parsed = in.parsed;
  // Typed reads may carry nulls, so validity is taken for them in every case.
  take_validity(in, n, row, out);
  return out;
}

void AlignedBuffer::Free::operator()(std::uint8_t* p) const noexcept { std::free(p); }

void AlignedBuffer::allocate_for_overwrite(std::size_t n) {
  // For example, n = 0 gives 64, n = 100 gives 128 and n = 128 gives 128. std::aligned_alloc wants
  // a size that is a multiple of the alignment.
  const std::size_t padded = std::max(kAlignment, (n + kAlignment - 1) / kAlignment * kAlignment);
  auto* p = static_cast<std::uint8_t*>(std::aligned_alloc(kAlignment, padded));
  if (!p) throw std::bad_alloc();
  // Only the padding past n is zeroed. Bytes [0, n) are left for the caller to write.
  std::memset(p + n, 0, padded - n);
  // Any earlier allocation is freed through Free, which is std::free, the matching release for
  // std::aligned_alloc.
  bytes.reset(p);
  size = n;
}

void AlignedBuffer::allocate(std::size_t n) {
  allocate_for_overwrite(n);
  std::memset(data(), 0, n);
}

const char* arrow_format(ColType type) {
  switch (type) {
    case ColType::Int: return "l";
    case ColType::Float: return "g";
    case ColType::Bool: return "b";
    // "u" and "z" are the 32-bit-offset layouts that Str and Bytes columns are built with.
    case ColType::Str: return "u";
    case ColType::Bytes: return "z";
    default: return "U";  // JSON text may outgrow the payload it renders
  }
}

}  // namespace drux
