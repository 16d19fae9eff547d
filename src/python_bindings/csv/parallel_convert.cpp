// The pipeline of parallel_convert.h. Pieces (csv_pieces.h) hold exactly
// the rows compress_csv hands to each write_chunk, and a worker encodes a
// piece with the very code the sequential conversion uses (CsvChunk,
// compress_column_chunk), so the blocks are the same bytes. With inferred
// types a first pass of the same pipeline runs a cheaper job (TypeScan) over
// every piece and ANDs the masks of what each column's cells can be stored
// as; the second pass encodes with the types decided.
//
// Errors keep file order: a failing piece stops the reading, pieces before
// it are still consumed, and the first error in file order is the one
// returned, as a sequential reader would have met it.
#include "python_bindings/csv/parallel_convert.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "drux_v2/format/container.h"
#include "drux_v2/write/file_session.h"
#include "python_bindings/csv/conversion_steps.h"
#include "python_bindings/csv/csv_input.h"
#include "python_bindings/csv/csv_pieces.h"
#include "python_bindings/csv/csv_rows.h"
#include "python_bindings/csv/csv_sniff.h"
#include "python_bindings/csv/csv_types.h"
#include "python_bindings/csv/line_reader.h"
#include "python_bindings/csv/piece_pool.h"
#include "python_bindings/csv/piece_text.h"
#include "python_bindings/csv/record_cutter.h"

namespace drux {
namespace {

using Clock = std::chrono::steady_clock;

// Pieces in flight: one per worker, plus a quarter more (at least one) as
// slack for the in-order append when one piece takes longer than its
// neighbours; with one worker that one is the piece being read while the
// other is encoded. Each costs about a chunk of CSV twice over (its lines
// and its column payloads), so this bounds memory; measured on 2 cores, a
// second piece per worker was 4 % faster but 30 MiB larger
// (bench/compare_peers.py reports peak RSS).
unsigned pieces_in_flight(unsigned jobs) { return jobs + std::max(1u, jobs / 4); }
constexpr auto kProgressInterval = std::chrono::milliseconds(250);

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// What the jobs need to know of the input: its name and its dialect, if any.
struct CsvSource {
  std::string path;
  std::optional<CsvDialect> dialect;
  std::uint64_t chunk_rows = CHUNK_SIZE;
  std::uint64_t max_record_bytes = UINT64_MAX;
  // The pieces' text: UTF-8, or a single-byte encoding the workers transcode.
  TextEncoding encoding = TextEncoding::Utf8;
};

// What every job's output carries beside its own result.
struct PieceOutput {
  std::size_t rows = 0;
  std::uint64_t csv_bytes = 0;
  std::uint64_t input_end = 0;
  double read_ms = 0.0;
  std::optional<Error> error;

  // Takes the piece's sizes and makes its bytes UTF-8 text (piece_text.h);
  // false (with `error` set) when they are not text. The message names the
  // place by the lines of the rules in use.
  bool start(CsvPiece& piece, const CsvSource& source) {
    rows = piece.rows;
    csv_bytes = piece.source_bytes;
    input_end = piece.input_end;
    read_ms = piece.read_ms;
    error = ready_piece_text(piece, source.encoding, source.path, source.dialect.has_value());
    return !error;
  }
};

// Calls row(record_start, take_fields) for each row of a piece cut by the
// dialect: take_fields(field_fn) runs field_fn(field) over its fields and
// returns how many there were. A piece without quoted fields or lone CRs
// (most pieces of most files) is split as lines.
template <class Row>
void for_each_record(const CsvPiece& piece, RecordParser& parser, Row row) {
  const char* p = piece.bytes.data();
  const char* const end = p + piece.bytes.size();
  const bool plain = piece.split_as_lines;
  while (p < end) {
    const char* start = p;
    bool go_on = true;
    row(start, [&](auto take) {
      std::size_t fields = 0;
      const auto field = [&](std::string_view text) { take(fields++, text); };
      p = plain ? parser.parse_plain(start, end, field) : parser.parse(start, end, field);
      return fields;
    }, go_on);
    if (!go_on) return;
  }
}


// ---- encode_chunk ------------------------------------------------------------------

struct EncodedChunk : PieceOutput {
  std::vector<EncodedColumn> columns;
};

// One worker's reusable state: the column chunks being built.
struct Encode {
  using Output = EncodedChunk;

  Encode(const std::vector<KColumn>& columns, CompressionLevel level, const CsvSource& source)
      : columns(columns), level(level), source(source), chunk(types_of(columns)),
        parser(source.dialect.value_or(CsvDialect{})) {}

  static std::vector<ColType> types_of(const std::vector<KColumn>& columns) {
    std::vector<ColType> types;
    for (const KColumn& column : columns) types.push_back(column.col_type);
    return types;
  }

  // Splits the piece's lines into rows and encodes every column block.
  // `stopping` is polled between blocks so a failure elsewhere ends the work early.
  EncodedChunk run(CsvPiece& piece, const std::atomic<bool>& stopping,
                   const std::function<void()>& done_with_bytes) {
    EncodedChunk out;
    if (!out.start(piece, source) || piece.rows == 0) return out;
    if (source.dialect) {
      if (auto bad = add_piece_records(piece)) {
        out.error = std::move(bad);
        chunk.clear();
        return out;
      }
    } else {
      add_piece_lines(piece, chunk);
    }
    done_with_bytes();  // the cells are in the column chunks now
    if (const auto bad = chunk.first_bad_cell()) {
      out.error = io_error("CSV file changed while it was read: column " + columns[bad->column].name + ", row " +
                           std::to_string(piece.index * source.chunk_rows + bad->row + 1) +
                           " no longer fits the type inferred for the column");
      chunk.clear();
      return out;
    }
    std::span<ColumnChunk> built = chunk.finish();
    out.columns.resize(built.size());
    for (std::size_t c = 0; c < built.size() && !stopping.load(std::memory_order_relaxed); ++c) {
      encipher_if_asked(columns[c], piece.index, built[c]);
      compress_column_chunk(built[c], out.columns[c], level);
    }
    chunk.clear();
    return out;
  }

  // The piece's records as rows; a long row is an error unless truncated.
  std::optional<Error> add_piece_records(const CsvPiece& piece) {
    const std::size_t width = columns.size();
    const bool truncate = source.dialect->truncate_long_rows;
    std::optional<Error> error;
    for_each_record(piece, parser, [&](const char* record, auto fields_of, bool& go_on) {
      const std::size_t fields = fields_of([&](std::size_t c, std::string_view field) {
        if (c < width) chunk.add_field(c, field);
      });
      chunk.end_row(std::min(fields, width));
      if (fields > width && !truncate) {
        error = long_row_error(source.path, piece, record, fields, width, *source.dialect);
        go_on = false;
      }
    });
    return error;
  }

  const std::vector<KColumn>& columns;
  CompressionLevel level;
  const CsvSource& source;
  CsvChunk chunk;
  RecordParser parser;
};

// ---- scan_types: the first pass of an inferring conversion ------------------------------

struct TypeMasks : PieceOutput {
  std::vector<std::uint8_t> masks;  // per column, what every cell of the piece can be stored as
};

struct TypeScan {
  using Output = TypeMasks;

  TypeScan(std::size_t num_columns, const CsvSource& source)
      : num_columns(num_columns), source(source), parser(source.dialect.value_or(CsvDialect{})) {}

  // Most columns are text, and show it in their first cells: a column
  // already ruled out is not looked at again, the fields past the last
  // column still open are not split, and the piece is left once none is.
  TypeMasks run(CsvPiece& piece, const std::atomic<bool>&, const std::function<void()>&) {
    TypeMasks out;
    out.masks.assign(num_columns, kMaybeAnyType);
    if (!out.start(piece, source)) return out;
    std::size_t open = num_columns;  // one past the last column that may still be typed
    if (source.dialect) {
      // Every field is parsed, to find the record's end and a row too long.
      const bool truncate = source.dialect->truncate_long_rows;
      for_each_record(piece, parser, [&](const char* record, auto fields_of, bool&) {
        const std::size_t fields = fields_of([&](std::size_t c, std::string_view field) {
          if (c < open && out.masks[c] != 0) out.masks[c] &= storable_kinds(field);
        });
        for (std::size_t c = fields; c < open; ++c) out.masks[c] = 0;
        while (open > 0 && out.masks[open - 1] == 0) --open;
        if (fields > num_columns && !truncate && !out.error) out.error = long_row_error(source.path, piece, record, fields, num_columns, *source.dialect);
      });
      return out;
    }
    for_each_row_line(piece, [&](std::string_view line) {
      std::size_t c = 0;
      for_each_field(line, open, [&](std::string_view field) {
        if (out.masks[c] != 0) out.masks[c] &= storable_kinds(field);
        ++c;
      });
      for (; c < open; ++c) out.masks[c] = 0;  // a missing field is an empty cell
      while (open > 0 && out.masks[open - 1] == 0) --open;
      return open > 0;
    });
    return out;
  }

  std::size_t num_columns;
  const CsvSource& source;
  RecordParser parser;
};

// ---- The stage on the calling thread: find_lines and append_blocks -----------------------

// Calls the progress callback at most every kProgressInterval; a pass of
// several covers its share of the bytes.
class Progress {
 public:
  Progress(const ParallelConvertOptions& options, std::uint64_t csv_size) : options_(options), csv_size_(csv_size) {}

  void start_pass(unsigned pass, unsigned passes) {
    pass_ = pass;
    passes_ = passes;
  }

  // False when the callback asks to stop.
  bool report(std::uint64_t done, bool last) {
    if (!options_.progress) return true;
    const Clock::time_point now = Clock::now();
    if (!last && now - last_call_ < kProgressInterval) return true;
    last_call_ = now;
    return options_.progress((csv_size_ * pass_ + done) / passes_, csv_size_);
  }

 private:
  const ParallelConvertOptions& options_;
  std::uint64_t csv_size_;
  unsigned pass_ = 0;
  unsigned passes_ = 1;
  Clock::time_point last_call_{};
};

// The pieces of one pass: compress_csv's lines, or a dialect's records.
class Cutter {
 public:
  explicit Cutter(PieceCutter lines) : lines_(std::move(lines)) {}
  explicit Cutter(RecordCutter records) : records_(std::move(records)) {}

  Result<bool> next(CsvPiece& piece) { return lines_ ? lines_->next(piece) : records_->next(piece); }
  std::uint64_t bytes_read() const { return lines_ ? lines_->bytes_read() : records_->bytes_read(); }
  std::uint64_t header_bytes() const { return lines_ ? lines_->header_bytes() : records_->header_bytes(); }
  const ByteSource& source() const { return lines_ ? lines_->source() : records_->source(); }

 private:
  std::optional<PieceCutter> lines_;
  std::optional<RecordCutter> records_;
};

// Reads the CSV's data lines in pieces, runs the pool's job on them and
// hands each output to consume(output, bytes_done) in file order. At most
// `window` pieces are in flight.
template <class Job, class Consume>
Status run_pieces(Cutter& cutter, PiecePool<Job>& pool, unsigned window, Consume consume) {
  std::uint64_t submitted = 0;
  std::uint64_t consumed = 0;
  std::uint64_t bytes_done = 0;
  std::optional<Error> read_error;
  bool reading = true;
  while (reading || consumed < submitted) {
    if (consumed < submitted) {
      const bool must_wait = !reading || submitted - consumed >= window;
      if (auto output = pool.take(consumed, must_wait)) {
        if (output->error) return *output->error;
        ++consumed;
        bytes_done = output->input_end;
        if (Status s = consume(*output, bytes_done); !s) return s;
        continue;
      }
    }
    if (pool.failed()) {
      reading = false;
      continue;
    }
    CsvPiece piece;
    piece.bytes = pool.spare_bytes();
    piece.index = submitted;
    const Clock::time_point read_start = Clock::now();
    Result<bool> more = cutter.next(piece);
    piece.read_ms = milliseconds_since(read_start);
    if (!more) read_error = more.error_value();
    if (!more || !more.value()) {
      reading = false;
      continue;
    }
    pool.submit(std::move(piece));
    ++submitted;
  }
  if (read_error) return *read_error;
  return {};
}

// One front-to-back read of the CSV through `job`s on the options' threads.
// A file (csv_size set) must end where its size said it would.
template <class Job, class Consume>
Status read_pass(std::optional<std::uint64_t> csv_size, const ParallelConvertOptions& options,
                 typename PiecePool<Job>::MakeJob make_job, Cutter& cutter, Consume consume) {
  const unsigned jobs = std::max(1u, options.jobs);
  {
    auto pool = PiecePool<Job>::start(jobs, pieces_in_flight(jobs), std::move(make_job));
    if (!pool) return pool.error_value();
    if (Status s = run_pieces(cutter, *pool.value(), pieces_in_flight(jobs), consume); !s) return s;
  }
  const std::uint64_t read = cutter.source().input_bytes();
  if (csv_size && read != *csv_size) {
    return io_error("CSV file changed size while it was read: " + cutter.source().name() + " (" +
                    std::to_string(*csv_size) + " bytes before, " + std::to_string(read) + " read)");
  }
  return {};
}

// The input opened for one pass, past its header, with the column names.
struct OpenedCsv {
  Cutter cutter;
  std::vector<std::string> names;
};

// compress_csv's header: its first line, every comma splitting, checked as
// compress_csv checks it.
Result<OpenedCsv> start_lines(ByteSource input, const CsvSource& source) {
  PieceCutter cutter(std::move(input), source.chunk_rows, source.path, source.max_record_bytes);
  cutter.cut_untranscoded(source.encoding);
  if (Status s = cutter.skip_header(); !s) return s.error_value();
  if (cutter.header_bytes() == 0) return data_error("CSV file is empty");
  std::string header = cutter.header_line();
  if (auto bad = ready_header_text(header, 1, source.encoding, source.path, false)) return *bad;
  std::vector<std::string> names;
  const std::size_t fields = for_each_field(header, kMaxColumns + 1, [&names](std::string_view name) {
    if (names.size() < kMaxColumns) names.emplace_back(name);
  });
  if (fields > kMaxColumns) return too_many_columns_error(source.path);
  return OpenedCsv{Cutter(std::move(cutter)), std::move(names)};
}

// A dialect's header (or first record); with `sniff`, the dialect's
// delimiter and quoting are first chosen from the text's first bytes and
// written back into `source`, so a second pass reads as the first did.
Result<OpenedCsv> start_records(ByteSource input, CsvSource& source, bool sniff) {
  RecordCutter cutter(std::move(input), source.path, *source.dialect, source.chunk_rows);
  cutter.cut_untranscoded(source.encoding);
  if (sniff) {
    bool complete = false;
    auto sample = cutter.peek(kSniffBytes, complete);
    if (!sample) return sample.error_value();
    // Sniffed as the UTF-8 it becomes (a byte that is no text is told later, with its line).
    std::string text;
    if (transcoded_in_pieces(source.encoding)) {
      text.resize(static_cast<std::size_t>(single_byte_utf8_size(sample.value(), source.encoding)));
      const SingleByteResult made = transcode_single_byte(sample.value(), source.encoding, text.data());
      text.resize(made.written);
    }
    const CsvDialect sniffed = sniff_sample(transcoded_in_pieces(source.encoding) ? text : sample.value(), complete);
    source.dialect->delimiter = sniffed.delimiter;
    source.dialect->quoting = sniffed.quoting;
    source.dialect->sniff_doubt = sniffed.sniff_doubt;
    cutter.set_dialect(*source.dialect);
  }
  auto first = cutter.first_record(source.dialect->header);
  if (!first) return first.error_value();
  if (auto& record = first.value()) {
    if (auto bad = ready_header_text(record->bytes, record->line, source.encoding, source.path, true)) return *bad;
  }
  if (cutter.bytes_read() == 0) return data_error("CSV file is empty");
  auto names = dialect_column_names(source.path, *source.dialect, first.value());
  if (!names) return names.error_value();
  return OpenedCsv{Cutter(std::move(cutter)), std::move(names).value()};
}

// The input recognised (compressed, in another encoding) and started by
// the source's rules.
Result<OpenedCsv> start_source(ByteSource input, CsvSource& source, const ParallelConvertOptions& options,
                               bool sniff) {
  // Single-byte text is handed out as it is, for the workers to transcode.
  const TextEncoding read_as = transcoded_in_pieces(options.encoding) ? TextEncoding::Utf8 : options.encoding;
  if (auto format = recognise_input(input, read_as); !format) return format.error_value();
  input.count_text_as(source.encoding);
  if (!source.dialect) return start_lines(std::move(input), source);
  return start_records(std::move(input), source, sniff);
}

Result<OpenedCsv> open_source(CsvSource& source, const ParallelConvertOptions& options) {
  auto input = ByteSource::open_file(source.path, ByteSource::Errors::Named);
  if (!input) return input.error_value();
  return start_source(std::move(input).value(), source, options, false);
}

// The first pass of types = Infer: each column's type from all of its cells.
Result<std::vector<ColType>> infer_types(Cutter& cutter, const CsvSource& source, std::uint64_t csv_size,
                                         std::size_t num_columns, const ParallelConvertOptions& options,
                                         Progress& progress) {
  std::vector<std::uint8_t> masks(num_columns, kMaybeAnyType);
  std::uint64_t rows = 0;
  progress.start_pass(0, 2);
  Status scanned = read_pass<TypeScan>(
      csv_size, options, [num_columns, &source](std::optional<TypeScan>& job) { job.emplace(num_columns, source); },
      cutter,
      [&](const TypeMasks& piece, std::uint64_t bytes_done) -> Status {
        rows += piece.rows;
        for (std::size_t c = 0; c < num_columns; ++c) masks[c] &= piece.masks[c];
        if (!progress.report(bytes_done, false)) return io_error(kCancelledMessage);
        return {};
      });
  if (!scanned) return scanned.error_value();
  std::vector<ColType> types;
  for (std::uint8_t mask : masks) types.push_back(rows == 0 ? ColType::Str : inferred_type(mask));
  progress.start_pass(1, 2);
  return types;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Converts the file at `csv_path`, or `stream` when one is given (then
// csv_path only names it).
Result<ParallelConvertResult> convert(const std::string& csv_path, std::optional<ByteSource> stream,
                                      const std::string& drux_path, const ParallelConvertOptions& options) {
  const Clock::time_point start = Clock::now();
  ParallelConvertResult result;
  std::optional<std::uint64_t> csv_size;  // known for a file
  std::optional<struct stat> csv_info;
  if (stream) {
    if (options.types == CsvTypes::Infer) {
      return io_error("types=\"infer\" reads the input twice, and " + stream->name() +
                      " is a stream that can be read once; write it to a file first, or use types=\"str\"");
    }
  } else {
    auto info = stat_input(csv_path);
    if (!info) return info.error_value();
    csv_info = info.value();
    csv_size = static_cast<std::uint64_t>(info->st_size);
    auto opened = ByteSource::open_file(csv_path, ByteSource::Errors::Named);
    if (!opened) return opened.error_value();
    stream.emplace(std::move(opened).value());
  }
  CsvSource source{csv_path, options.dialect, std::max<std::uint64_t>(1, options.chunk_rows),
                   options.dialect ? options.dialect->max_record_bytes : options.max_record_bytes,
                   transcoded_in_pieces(options.encoding) ? options.encoding : TextEncoding::Utf8};
  const Clock::time_point header_start = Clock::now();
  auto opened = start_source(std::move(*stream), source, options, options.sniff_dialect);
  if (!opened) return opened.error_value();
  double header_ms = milliseconds_since(header_start);
  const std::vector<std::string> names = std::move(opened->names);
  result.dialect = source.dialect;
  if (csv_info) {
    if (Status distinct = refuse_input_as_output(*csv_info, drux_path); !distinct) return distinct.error_value();
  }

  auto output = FileSession::create(drux_path, {options.on_chunk, kCancelledMessage}, FileSession::WriterFailures::AsIo);
  if (!output) return output.error_value();
  FileSession& session = output.value();

  Progress progress(options, csv_size.value_or(0));
  std::vector<ColType> types(names.size(), ColType::Str);
  if (options.types == CsvTypes::Infer) {
    // The first pass takes the opened input; the second opens the file again.
    auto inferred = infer_types(opened->cutter, source, *csv_size, names.size(), options, progress);
    if (!inferred) return inferred.error_value();
    types = std::move(inferred).value();
    const Clock::time_point reopen_start = Clock::now();
    auto again = open_source(source, options);
    if (!again) return again.error_value();
    header_ms = milliseconds_since(reopen_start);
    opened.value().cutter = std::move(again->cutter);
  }
  Cutter& cutter = opened->cutter;
  std::vector<KColumn> columns;
  for (std::size_t c = 0; c < types.size(); ++c) columns.push_back(make_column(names[c], types[c]));

  // The header line and everything before the first block, as the first report.
  if (Status s = session.begin(columns, source.chunk_rows, options.level, cutter.header_bytes(), header_ms); !s) {
    return s.error_value();
  }
  Status streamed = read_pass<Encode>(
      csv_size, options,
      [&columns, &options, &source](std::optional<Encode>& job) { job.emplace(columns, options.level, source); },
      cutter,
      [&](const EncodedChunk& chunk, std::uint64_t bytes_done) -> Status {
        if (Status s = session.write_encoded_chunk(chunk.rows, chunk.columns); !s) return s;
        if (!progress.report(bytes_done, false)) return io_error(kCancelledMessage);
        return session.report_chunk(chunk.csv_bytes, chunk.read_ms);
      });
  if (!streamed) return streamed.error_value();
  result.csv_size = cutter.source().input_bytes();
  result.text_bytes = cutter.source().text_bytes();
  if (!progress.report(csv_size.value_or(0), true)) return io_error(kCancelledMessage);

  result.rows = session.writer().total_rows();
  result.chunks = session.writer().chunk_count();
  result.columns = columns.size();
  if (auto summary = session.finish_and_commit(); !summary) return summary.error_value();

  auto drux_size = output_size(drux_path);
  if (!drux_size) return drux_size.error_value();
  result.drux_size = drux_size.value();
  result.saved_percent = percent_saved(result.text_bytes, result.drux_size);  // against the CSV text
  result.seconds = seconds_since(start);
  return result;
}

// Failures that are not values (memory) become errors here; a
// memory error, a worker's naming its chunk, gains the files.
template <class Run>
Result<ParallelConvertResult> guarded(const std::string& csv_name, const std::string& drux_path, Run run) {
  const std::string files = "converting '" + csv_name + "' into '" + drux_path + "'";
  try {
    Result<ParallelConvertResult> converted = run();
    if (converted || converted.error_kind() != ErrorKind::Memory) return converted;
    return Error{converted.error() + ", " + files, ErrorKind::Memory};
  } catch (const std::bad_alloc&) {
    return memory_error("while " + files);
  }
}

}  // namespace

Result<ParallelConvertResult> convert_csv(const std::string& csv_path, const std::string& drux_path,
                                          const ParallelConvertOptions& options) {
  return guarded(csv_path, drux_path, [&] { return convert(csv_path, std::nullopt, drux_path, options); });
}

Result<ParallelConvertResult> convert_csv_stream(ByteSource stream, const std::string& drux_path,
                                                 const ParallelConvertOptions& options) {
  const std::string name = stream.name();
  return guarded(name, drux_path, [&] { return convert(name, std::move(stream), drux_path, options); });
}

}  // namespace drux
