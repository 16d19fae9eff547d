// Throughput of the one sequential stage of a dialect conversion: the
// record cutter reading a file from the page cache and cutting it into
// pieces of 65,536 records, knowing which line ends are inside quotes.
// Its rate is the ceiling of the threaded conversion on any number of cores.
//
// Two files of the same rows: "unquoted" (no quote at all) and "quoted" (a
// free-text column quoted in every row, with commas, doubled quotes and a
// line break in about a tenth of its cells), cut into pieces of 65,536
// records, and the unquoted one into pieces of 64. BM_CutLines is compress_csv's
// line cutter on the unquoted file, for comparison, and BM_ReadFile the
// reads alone. Google Benchmark prints bytes per second in binary units
// (a G is 2^30 bytes), here of the wall clock. Deliberately not here:
// parsing fields (bench_csv_parse.cpp) and the writer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "python_bindings/csv/conversion_steps.h"
#include "python_bindings/csv/csv_pieces.h"
#include "python_bindings/csv/record_cutter.h"

namespace {

constexpr std::size_t kRows = 1000000;

class GeneratedCsv {
 public:
  explicit GeneratedCsv(bool quoted) {
    char name[] = "/tmp/drux_cut_XXXXXX";
    const int fd = ::mkstemp(name);
    path_ = name;
    std::string text = "id,when,kind,price,qty,note\n";
    const char* kinds[] = {"books", "garden", "toys", "music", "tools"};
    unsigned state = 12345;
    char line[320];
    for (std::size_t i = 0; i < kRows; ++i) {
      state = state * 1103515245u + 12345u;
      const unsigned r = state >> 8;
      const char* note = !quoted           ? "note about the item and its owner"
                         : r % 10 == 0     ? "\"a note, with \"\"quotes\"\"\nand a second line\""
                         : r % 10 == 1     ? "\"plain, with a comma\""
                                           : "\"note about the item and its owner\"";
      const int n = std::snprintf(line, sizeof line, "%zu,2024-%02u-%02uT%02u:%02u:00Z,%s,%u.%02u,%u,%s %u\n", i,
                                  r % 12 + 1, r % 28 + 1, r % 24, r % 60, kinds[r % 5], r % 2000, r % 100, r % 500,
                                  note, r % 977);
      text.append(line, static_cast<std::size_t>(n));
    }
    bytes_ = text.size();
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    ::close(fd);
  }
  ~GeneratedCsv() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }
  std::size_t bytes() const { return bytes_; }

 private:
  std::string path_;
  std::size_t bytes_ = 0;
};

const GeneratedCsv& csv_file(bool quoted) {
  static const GeneratedCsv unquoted(false);
  static const GeneratedCsv with_quotes(true);
  return quoted ? with_quotes : unquoted;
}

void BM_CutRecords(benchmark::State& state) {
  const GeneratedCsv& csv = csv_file(state.range(0) != 0);
  const std::uint64_t chunk_rows = state.range(1);
  drux::CsvPiece piece;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto source = drux::ByteSource::open_file(csv.path());
    if (!source) {
      state.SkipWithError("cannot open the CSV");
      return;
    }
    drux::RecordCutter cutter(std::move(source).value(), csv.path(), drux::CsvDialect{}, chunk_rows);
    if (!cutter.first_record(true)) {
      state.SkipWithError("cannot read the CSV");
      return;
    }
    for (;;) {
      auto more = cutter.next(piece);
      if (!more) {
        state.SkipWithError(more.error().c_str());
        return;
      }
      if (!more.value()) break;
      rows += piece.rows;
    }
  }
  state.SetLabel(state.range(0) != 0 ? "quoted" : "unquoted");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * csv.bytes()));
  state.counters["rows"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
// Pieces of 65,536 records, and of 64: pieces much smaller than a read,
// which must cost their own bytes and not the read's. Rates are of the wall
// clock: the cutter reads a file on a thread of its own, whose time the
// calling thread's CPU time leaves out.
BENCHMARK(BM_CutRecords)
    ->Args({0, drux::CHUNK_SIZE})
    ->Args({1, drux::CHUNK_SIZE})
    ->Args({0, 64})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_CutLines(benchmark::State& state) {
  const GeneratedCsv& csv = csv_file(false);
  drux::CsvPiece piece;
  for (auto _ : state) {
    auto source = drux::ByteSource::open_file(csv.path());
    if (!source) {
      state.SkipWithError("cannot open the CSV");
      return;
    }
    drux::PieceCutter cutter(std::move(source).value(), drux::CHUNK_SIZE);
    if (!cutter.skip_header()) {
      state.SkipWithError("cannot read the CSV");
      return;
    }
    for (;;) {
      auto more = cutter.next(piece);
      if (!more || !more.value()) break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * csv.bytes()));
}
BENCHMARK(BM_CutLines)->UseRealTime()->Unit(benchmark::kMillisecond);

// The cutters' reads alone, a MiB at a time into one reused buffer: the
// kernel's copy out of the page cache, the floor under both cutters'
// figures. What a cutter takes beyond it is its scan.
void BM_ReadFile(benchmark::State& state) {
  const GeneratedCsv& csv = csv_file(state.range(0) != 0);
  drux::LineBytes buffer;
  char* into = buffer.reserve_tail(drux::kCutterReadSize);
  for (auto _ : state) {
    auto source = drux::ByteSource::open_file(csv.path());
    if (!source) {
      state.SkipWithError("cannot open the CSV");
      return;
    }
    for (;;) {
      auto got = source.value().read(into, drux::kCutterReadSize);
      if (!got || got.value() == 0) break;
      benchmark::DoNotOptimize(into[0]);
    }
  }
  state.SetLabel(state.range(0) != 0 ? "quoted" : "unquoted");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * csv.bytes()));
}
BENCHMARK(BM_ReadFile)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
