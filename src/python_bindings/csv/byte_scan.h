// The CSV cutter's byte scanning: the first line end or quote, line ends
// counted sixteen bytes a step, and 64-byte blocks as bitmaps of their LF,
// CR, quote and delimiter bytes, with the prefix XOR that finds the bytes
// inside quotes. The bitmaps are built by SSE2, or by AVX2 or AVX-512 where
// the CPU has them, chosen once at run time.
//
// The small scans are inline here so that the cutter's loops keep them
// inlined. Deliberately not here: what the bytes mean for a record (the
// cutter's rules, record_cutter.h).
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "python_bindings/csv/csv_dialect.h"

namespace drux::byte_scan {

// First LF, CR or (when `quoting`) quote in [p, end), or end.
inline const char* find_special(const char* p, const char* end, bool quoting) {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i quote = _mm_set1_epi8(quoting ? kQuote : '\n');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)), _mm_cmpeq_epi8(v, quote));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && *p != '\n' && *p != '\r' && !(quoting && *p == kQuote)) ++p;
  return p;
}

// Line ends in [p, p + n): LF, CRLF and a lone CR count one each, sixteen
// bytes a step: every LF, plus every CR whose next byte is not a LF. Used on
// quoted fields, whose line ends are no record ends.
inline std::uint64_t count_line_ends(const char* p, std::size_t n) {
  std::uint64_t lines = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Each matching byte subtracts -1 from its lane; the lanes are summed
  // before any can pass 255.
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  while (i + 17 <= n) {
    __m128i counts = _mm_setzero_si128();
    for (int step = 0; step < 255 && i + 17 <= n; ++step, i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
      const __m128i lone_cr = _mm_andnot_si128(_mm_cmpeq_epi8(next, lf), _mm_cmpeq_epi8(v, cr));
      counts = _mm_sub_epi8(counts, _mm_or_si128(_mm_cmpeq_epi8(v, lf), lone_cr));
    }
    const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    lines += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; i < n; ++i) {
    lines += static_cast<std::uint64_t>(p[i] == '\n') +
             static_cast<std::uint64_t>(p[i] == '\r' && (i + 1 == n || p[i + 1] != '\n'));
  }
  return lines;
}

#if defined(__SSE2__)
inline constexpr std::size_t kBlock = 64;

// One bit per byte of a 64-byte block, lowest bit first.
struct BlockBits {
  std::uint64_t lf;
  std::uint64_t cr;
  std::uint64_t quote;
  std::uint64_t delimiter;
};

// Bit i set when an odd number of bits at or below i are set in `x`.
inline std::uint64_t prefix_xor(std::uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// Blocks scanned per call of the bitmap builder: enough to pay for the call,
// few enough that a cut wastes little.
inline constexpr std::size_t kBlocksPerFill = 8;

using FillBits = void (*)(const char* p, std::size_t blocks, char delimiter, bool quoting, BlockBits* out);

// The widest bitmap builder this CPU runs, chosen once (or the one a test
// asked for with cut_with_bitmaps).
FillBits fill_bits();

// Set bits of `x`, for the rare bitmaps (quoted line ends): no popcount
// instruction is assumed.
inline std::uint64_t bit_count(std::uint64_t x) {
  std::uint64_t n = 0;
  for (; x != 0; x &= x - 1) ++n;
  return n;
}
#endif

}  // namespace drux::byte_scan
