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
  for (std::size_t k = 0; k < blocks; ++k) out[k] = block_bits(p + k * kBlock, delimiter, quoting);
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
#endif

std::atomic<bool> sse2_only{false};

}  // namespace

FillBits fill_bits() {
  static const FillBits widest = [] {
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return &fill_bits_avx2;
#endif
    return &fill_bits_sse2;
  }();
  return sse2_only.load(std::memory_order_relaxed) ? &fill_bits_sse2 : widest;
}

#endif

}  // namespace byte_scan

void cut_with_sse2_only(bool on) {
#if defined(__SSE2__)
  byte_scan::sse2_only.store(on, std::memory_order_relaxed);
#else
  (void)on;
#endif
}

}  // namespace drux
