// The bitmap builders and their choice; see byte_scan.h.
#include "python_bindings/csv/byte_scan.h"

#include <atomic>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "python_bindings/csv/record_cutter.h"

namespace drux {
namespace byte_scan {

#if defined(__SSE2__)
namespace {

// How far ahead of the block being read its builder asks for the text: a
// slab read ahead was written by another core, and the hardware's own
// prefetch does not run far enough ahead to hide fetching it from there.
constexpr std::size_t kPrefetchAhead = 2048;

inline std::uint64_t bits_equal(__m128i v0, __m128i v1, __m128i v2, __m128i v3, __m128i c) {
  const auto m = [c](__m128i v) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, c))));
  };
  return m(v0) | m(v1) << 16 | m(v2) << 32 | m(v3) << 48;
}

// The bits of the block at `p`. Most blocks hold no CR and no quote, which
// one test tells; only the others pay for their bitmaps.
inline BlockBits block_bits(const char* p, char delimiter, bool quoting) {
  const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
  const __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
  BlockBits bits{};
  bits.lf = bits_equal(v0, v1, v2, v3, _mm_set1_epi8('\n'));
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i quote = _mm_set1_epi8(quoting ? kQuote : '\r');
  const auto rare = [cr, quote](__m128i v) { return _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, quote)); };
  const __m128i any = _mm_or_si128(_mm_or_si128(rare(v0), rare(v1)), _mm_or_si128(rare(v2), rare(v3)));
  if (_mm_movemask_epi8(any) == 0) return bits;
  bits.cr = bits_equal(v0, v1, v2, v3, cr);
  if (!quoting) return bits;
  bits.quote = bits_equal(v0, v1, v2, v3, quote);
  if (bits.quote != 0) bits.delimiter = bits_equal(v0, v1, v2, v3, _mm_set1_epi8(delimiter));
  return bits;
}

void fill_bits_sse2(const char* p, std::size_t blocks, char delimiter, bool quoting, BlockBits* out) {
  for (std::size_t k = 0; k < blocks; ++k) {
    _mm_prefetch(p + k * kBlock + kPrefetchAhead, _MM_HINT_T0);
    out[k] = block_bits(p + k * kBlock, delimiter, quoting);
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define DRUX_AVX2 __attribute__((target("avx2")))
DRUX_AVX2 inline std::uint64_t bits_equal_avx2(__m256i v0, __m256i v1, __m256i c) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v0, c)))) |
         static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v1, c)))) << 32;
}

// block_bits, 32 bytes a compare.
DRUX_AVX2 void fill_bits_avx2(const char* p, std::size_t blocks, char delimiter, bool quoting, BlockBits* out) {
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i cr = _mm256_set1_epi8('\r');
  const __m256i quote = _mm256_set1_epi8(quoting ? kQuote : '\r');
  const __m256i delimiters = _mm256_set1_epi8(delimiter);
  for (std::size_t k = 0; k < blocks; ++k, p += kBlock) {
    _mm_prefetch(p + kPrefetchAhead, _MM_HINT_T0);
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    BlockBits& bits = out[k];
    bits = BlockBits{};
    bits.lf = bits_equal_avx2(v0, v1, lf);
    const __m256i any = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v0, cr), _mm256_cmpeq_epi8(v0, quote)),
                                        _mm256_or_si256(_mm256_cmpeq_epi8(v1, cr), _mm256_cmpeq_epi8(v1, quote)));
    if (_mm256_testz_si256(any, any)) continue;
    bits.cr = bits_equal_avx2(v0, v1, cr);
    if (!quoting) continue;
    bits.quote = bits_equal_avx2(v0, v1, quote);
    if (bits.quote != 0) bits.delimiter = bits_equal_avx2(v0, v1, delimiters);
  }
}
#undef DRUX_AVX2

// block_bits, the whole block a compare: each compare gives its bitmap
// outright, so all four are built on every block, with no test to skip
// the rare ones.
#define DRUX_AVX512 __attribute__((target("avx512f,avx512bw")))
DRUX_AVX512 void fill_bits_avx512(const char* p, std::size_t blocks, char delimiter, bool quoting, BlockBits* out) {
  const __m512i lf = _mm512_set1_epi8('\n');
  const __m512i cr = _mm512_set1_epi8('\r');
  const __m512i quote = _mm512_set1_epi8(kQuote);
  const __m512i delimiters = _mm512_set1_epi8(delimiter);
  const std::uint64_t quotes_kept = quoting ? ~std::uint64_t{0} : 0;
  for (std::size_t k = 0; k < blocks; ++k, p += kBlock) {
    _mm_prefetch(p + kPrefetchAhead, _MM_HINT_T0);
    const __m512i v = _mm512_loadu_si512(p);
    out[k] = {_mm512_cmpeq_epi8_mask(v, lf), _mm512_cmpeq_epi8_mask(v, cr),
              _mm512_cmpeq_epi8_mask(v, quote) & quotes_kept, _mm512_cmpeq_epi8_mask(v, delimiters)};
  }
}
#undef DRUX_AVX512
#endif

std::atomic<BitmapWidth> narrowest_allowed{BitmapWidth::Widest};

// Whether this CPU (and its OS, which must save the wider registers) runs
// the builder of `width`.
bool runs(BitmapWidth width) {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  switch (width) {
    case BitmapWidth::Avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    case BitmapWidth::Avx2:
      return __builtin_cpu_supports("avx2");
    default:
      return true;
  }
#else
  return width == BitmapWidth::Sse2 || width == BitmapWidth::Widest;
#endif
}

FillBits builder(BitmapWidth width) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (width == BitmapWidth::Avx512) return &fill_bits_avx512;
  if (width == BitmapWidth::Avx2) return &fill_bits_avx2;
#endif
  return &fill_bits_sse2;
}

}  // namespace

FillBits fill_bits() {
  static const FillBits widest = [] {
    for (const BitmapWidth width : {BitmapWidth::Avx512, BitmapWidth::Avx2}) {
      if (runs(width)) return builder(width);
    }
    return builder(BitmapWidth::Sse2);
  }();
  const BitmapWidth asked = narrowest_allowed.load(std::memory_order_relaxed);
  return asked == BitmapWidth::Widest ? widest : builder(asked);
}

#endif

}  // namespace byte_scan

bool cut_with_bitmaps(BitmapWidth width) {
#if defined(__SSE2__)
  if (!byte_scan::runs(width)) return false;
  byte_scan::narrowest_allowed.store(width, std::memory_order_relaxed);
  return true;
#else
  return width == BitmapWidth::Widest;
#endif
}

}  // namespace drux
