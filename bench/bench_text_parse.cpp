// Typed reads of text columns: a column of 65,536 prices ("1855.22", as
// CSV files write them) parsed into float64, beside std::from_chars alone
// over the same cells, the parser the column used for every cell before
// plain decimals got their exact fast path.
#include <benchmark/benchmark.h>

#include <charconv>
#include <string>
#include <vector>

#include "drux_v2/arrow/arrow_column.h"
#include "drux_v2/arrow/text_parse.h"

namespace {

constexpr std::size_t kRows = 65536;

std::vector<std::string> prices() {
  std::vector<std::string> cells;
  unsigned state = 12345;
  for (std::size_t i = 0; i < kRows; ++i) {
    state = state * 1103515245u + 12345u;
    cells.push_back(std::to_string(state % 5000) + "." + std::to_string(10 + state / 7 % 90));
  }
  return cells;
}

void BM_ParseFloatColumn(benchmark::State& state) {
  const drux::ArrowColumn text = drux::text_column_of(prices());
  for (auto _ : state) {
    drux::ArrowColumn out;
    if (!drux::parse_text_column(text, drux::TextParse::Float64, {}, out).ok()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(out.values.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_ParseFloatColumn);

void BM_FromCharsAlone(benchmark::State& state) {
  const std::vector<std::string> cells = prices();
  std::vector<double> out(kRows);
  for (auto _ : state) {
    for (std::size_t i = 0; i < kRows; ++i) {
      std::from_chars(cells[i].data(), cells[i].data() + cells[i].size(), out[i]);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_FromCharsAlone);

}  // namespace

BENCHMARK_MAIN();
