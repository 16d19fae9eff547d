// Throughput of the conversion driver's own work, without the writer:
// reading lines through the 16 MiB buffer (UTF-8 check included), splitting
// and trimming fields, and building the string column chunks (payload,
// bounds and filter) chunk after chunk.
// BM_CutCsvIntoPieces measures the one stage of the threaded conversion
// that runs on a single thread (reading and cutting at every 65,536th
// row): its rate is the ceiling of that conversion on any number of cores.
// The file is mixed CSV of 8 columns, read from the page cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "python_bindings/csv/csv_converter.h"
#include "python_bindings/csv/csv_dialect.h"
#include "python_bindings/csv/csv_pieces.h"
#include "python_bindings/csv/csv_rows.h"
#include "python_bindings/csv/line_reader.h"

namespace {

constexpr std::size_t kColumns = 8;
constexpr std::size_t kRows = 500000;
constexpr std::size_t kReadBuffer = 16777216;

// A deterministic mixed CSV in a temporary file, removed at exit.
class MixedCsv {
 public:
  MixedCsv() {
    char name[] = "/tmp/drux_parse_XXXXXX";
    const int fd = ::mkstemp(name);
    path_ = name;
    std::string text = "id,when,kind,price,qty,name,flag,note\n";
    const char* kinds[] = {"books", "garden", "toys", "music", "tools"};
    const char* names[] = {"Cedar Raven", "Onyx Willow", "Amber Dune", "Falcon Quartz"};
    unsigned state = 12345;
    char line[256];
    for (std::size_t i = 0; i < kRows; ++i) {
      state = state * 1103515245u + 12345u;
      const unsigned r = state >> 8;
      const int n = std::snprintf(line, sizeof line,
                                  "%zu,2024-%02u-%02uT%02u:%02u:00Z,%s,%u.%02u,%u,%s,%s,note %u about item %zu here\n",
                                  i, r % 12 + 1, r % 28 + 1, r % 24, r % 60, kinds[r % 5], r % 2000, r % 100, r % 500,
                                  names[r % 4], (r & 1) ? "true" : "false", r % 977, i);
      text.append(line, static_cast<std::size_t>(n));
    }
    bytes_ = text.size();
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    ::close(fd);
  }
  ~MixedCsv() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }
  std::size_t bytes() const { return bytes_; }

 private:
  std::string path_;
  std::size_t bytes_ = 0;
};

void BM_ParseCsvIntoColumns(benchmark::State& state) {
  static const MixedCsv csv;
  drux::CsvChunk chunk(kColumns);
  std::size_t filled = 0;
  for (auto _ : state) {
    auto reader = drux::LineReader::open(csv.path(), kReadBuffer);
    if (!reader) {
      state.SkipWithError(reader.error().c_str());
      return;
    }
    std::string_view line;
    (void)reader->next_line(line);
    while (reader->next_line(line) == drux::LineStatus::Line) {
      chunk.add_line(line);
      ++filled;
      if (chunk.rows() == drux::CHUNK_SIZE) {
        benchmark::DoNotOptimize(chunk.finish().data());
        chunk.clear();
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * csv.bytes()));
  state.counters["rows"] = benchmark::Counter(static_cast<double>(filled), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseCsvIntoColumns)->Unit(benchmark::kMillisecond);

// Splitting the same file's rows into fields in memory, as each road's
// workers do: compress_csv's comma split, and the dialect road's split of
// a piece the cutter found free of quotes (parse_plain), which "auto" takes
// on such a file. Each field's length is summed so neither split is idle.
std::string file_body(const MixedCsv& csv) {
  std::string text(csv.bytes(), '\0');
  const int fd = ::open(csv.path().c_str(), O_RDONLY);
  if (fd < 0 || ::read(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::close(fd);
  return text.substr(text.find('\n') + 1);
}

void BM_SplitFields(benchmark::State& state) {
  static const MixedCsv csv;
  static const std::string body = file_body(csv);
  const bool dialect = state.range(0) != 0;
  drux::RecordParser parser{drux::CsvDialect{}};
  std::size_t sum = 0;
  for (auto _ : state) {
    const char* p = body.data();
    const char* const end = p + body.size();
    while (p < end) {
      if (dialect) {
        p = parser.parse_plain(p, end, [&](std::string_view field) { sum += field.size(); });
      } else {
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        drux::for_each_field(std::string_view(p, static_cast<std::size_t>(lf - p)), kColumns,
                             [&](std::string_view field) { sum += field.size(); });
        p = lf + 1;
      }
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetLabel(dialect ? "dialect parse_plain" : "compress_csv comma split");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SplitFields)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_CutCsvIntoPieces(benchmark::State& state) {
  static const MixedCsv csv;
  drux::CsvPiece piece;
  std::size_t rows = 0;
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
      rows += piece.rows;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * csv.bytes()));
  state.counters["rows"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CutCsvIntoPieces)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
