// Float scaling, the cipher's counter prefix and the key rule; see
// column_rules.h.
#include "drux_v2/format/column_rules.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "drux_v2/base/fnv1a.h"
#include "drux_v2/format/format.h"

namespace drux {
namespace {

// The bounds used to saturate out-of-range values in scale_float.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
// The largest double below 2^63; anything above it does not fit an int64.
constexpr double kLargestScaledBelow2p63 = 9223372036854774784.0;
// -2^63 is exactly a double and exactly INT64_MIN, so it needs no neighbour the way the upper
// bound does.
constexpr double kMinus2p63 = -9223372036854775808.0;

}  // namespace

std::int64_t scale_float(double value) {
  // std::round rounds halves away from zero, so a scaled 12345.5 becomes 12346 and -12345.5
  // becomes -12346.
  double scaled = std::round(value * kFloatScale);
  // NaN survives the multiply and round and fails every comparison below, so it has to be caught
  // first; infinities fall through to saturation.
  if (std::isnan(scaled)) return 0;
  // Casting a double at or above 2^63 is undefined, so anything past the largest double below it
  // saturates.
  if (scaled > kLargestScaledBelow2p63) return kInt64Max;
  if (scaled < kMinus2p63) return kInt64Min;
  return static_cast<std::int64_t>(scaled);
}

CtrPrefix column_ctr_prefix(std::string_view column_name, std::uint64_t chunk_index) {
  // Mixing in chunk_index gives each chunk of a column its own prefix; N1 and N2 are both derived
  // from the same s with wrapping multiplies.
  std::uint64_t s = fnv1a64(column_name) ^ chunk_index;
  std::uint64_t n1 = s * kFnvPrime;
  std::uint32_t n2 = static_cast<std::uint32_t>(s) * kCounterMultiplier;
  CtrPrefix prefix{};
  for (int i = 0; i < 8; ++i) prefix[i] = static_cast<std::uint8_t>(n1 >> (8 * i));
  for (int i = 0; i < 4; ++i) prefix[8 + i] = static_cast<std::uint8_t>(n2 >> (8 * i));
  return prefix;
}

bool key_is_zero(const AesKey& key) {
  return std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0; });
}

// A flagged column with an all-zero key counts as unenciphered.
bool column_enciphers(const KColumn& column) { return column.encrypted && !key_is_zero(column.key); }

}  // namespace drux
