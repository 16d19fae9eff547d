// Throughput of CRC-32 and AES-256 counter mode on 16 MiB, each with the
// run-time chosen path and the portable fallback.
//
// Deliberately not here: key expansion and the counter derivation, which cost
// once per chunk.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "drux_v2/codec/aes256.h"
#include "drux_v2/base/crc32.h"

namespace {

// Both benchmarks work on one 16 MiB buffer of seeded pseudo-random bytes, built again for each
// benchmark, and report bytes per second. Each is registered twice, once with the path chosen at
// run time and once forced onto the portable code.
constexpr std::size_t kBufferBytes = 16u << 20;

// The fixed seed gives every run and both algorithms the same bytes.
drux::ByteBuffer random_buffer() {
  std::mt19937_64 rng(42);
  drux::ByteBuffer out(kBufferBytes);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

void BM_Crc32(benchmark::State& state, bool portable) {
  const drux::ByteBuffer data = random_buffer();
  for (auto _ : state) {
    // DoNotOptimize on the checksum keeps the call from being dropped as unused.
    benchmark::DoNotOptimize(portable ? drux::crc32_portable(data) : drux::crc32(data));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}

void BM_Aes256Ctr(benchmark::State& state, drux::AesImpl impl) {
  // Not const because aes256_ctr_xor works in place, so each iteration's input is the previous
  // iteration's output.
  drux::ByteBuffer data = random_buffer();
  drux::AesKey key{};
  // The key is fixed and non-zero: byte i is i * 7 + 1, so bytes 0, 1 and 2 are 1, 8 and 15.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const drux::CtrPrefix prefix{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  for (auto _ : state) {
    drux::aes256_ctr_xor(key, prefix, data, impl);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
  // The label says "aes-ni" only for Auto on hardware that reports AES support; the Portable
  // registration is always labelled "portable".
  state.SetLabel(impl == drux::AesImpl::Auto && drux::aes_hardware_available() ? "aes-ni" : "portable");
}

BENCHMARK_CAPTURE(BM_Crc32, dispatch, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Crc32, portable, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Aes256Ctr, auto, drux::AesImpl::Auto)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Aes256Ctr, portable, drux::AesImpl::Portable)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
