// Eight bytes tested at once in a 64-bit word: which bytes equal a value,
// which are zero, and the first of a given value in a range. Fields, cells
// and token runs are short, so a test in a register beats a library call
// per item (memchr is for the long runs).
//
// Words are read little-endian (load_u64_le), so the lowest flagged bit is
// the first byte. Deliberately not here: SIMD wider than a word (the CSV
// cutter's byte_scan.h).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "drux_v2/base/bytes.h"

namespace drux {

inline constexpr std::uint64_t kEachByte = 0x0101010101010101ULL;  // times a byte value: that byte eight times
inline constexpr std::uint64_t kHighBits = kEachByte << 7;

// The high bit of each zero byte of `x`, and perhaps of bytes above the
// first zero one (a borrow); the lowest set bit is always exact.
inline std::uint64_t zero_bytes_from_first(std::uint64_t x) { return (x - kEachByte) & ~x & kHighBits; }

// The high bit of each zero byte of `x`, exactly: no borrow crosses bytes.
inline std::uint64_t zero_bytes(std::uint64_t x) {
  const std::uint64_t low7 = ~kHighBits;
  return ~(((x & low7) + low7) | x) & kHighBits;
}

// zero_bytes_from_first for the bytes of `word` equal to `byte`.
inline std::uint64_t bytes_equal_from_first(std::uint64_t word, unsigned char byte) {
  return zero_bytes_from_first(word ^ (kEachByte * byte));
}

// The first `byte` in [p, end), or end.
inline const char* find_byte(const char* p, const char* end, char byte) {
  const auto b = static_cast<unsigned char>(byte);
  while (end - p >= 8) {
    const std::uint64_t hit = bytes_equal_from_first(load_u64_le(reinterpret_cast<const std::uint8_t*>(p)), b);
    if (hit != 0) return p + (std::countr_zero(hit) >> 3);
    p += 8;
  }
  while (p < end && *p != byte) ++p;
  return p;
}

}  // namespace drux
