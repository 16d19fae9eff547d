// The write-and-commit sequence of file_session.h. Times are wall time on
// the calling thread; the footer's bytes are the finished file's size less
// what was written before it, since finish() also patches the header.
#include "drux_v2/write/file_session.h"

#include <sys/stat.h>

#include <chrono>
#include <utility>

#include "drux_v2/format/reader_limits.h"

namespace drux {
namespace {

using Clock = std::chrono::steady_clock;

// Elapsed steady-clock time from `start` in fractional milliseconds.
double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

// The time spent creating the file becomes the start of setup_ms_, so the preamble that begin()
// reports includes it.
Result<FileSession> FileSession::create(const std::string& target, Observer observer, WriterFailures failures) {
  const Clock::time_point start = Clock::now();
  auto output = ReplacingFile::create(target);
  if (!output) return output.error_value();
  return FileSession(std::move(output).value(), std::move(observer), failures, milliseconds_since(start));
}

Status FileSession::begin(std::vector<KColumn> columns, std::uint64_t chunk_rows, CompressionLevel level,
                          std::uint64_t input_bytes, double read_ms) {
  const Clock::time_point start = Clock::now();
  // Passing the default ReaderLimits makes the writer refuse any layout the default reader would
  // refuse to read.
  auto writer = StreamingDruxWriter::begin(std::move(columns), chunk_rows, output_.temp_path(), level, ReaderLimits{});
  if (!writer) {
    // creating_failure swaps the temporary path for the target in a "Cannot create" message; AsIo
    // first turns the error into an Io one.
    if (failures_ == WriterFailures::AsIo) return output_.creating_failure(writer_failure_as_io(writer.error_value()));
    return output_.creating_failure(writer.error_value());
  }
  writer_.emplace(std::move(writer).value());
  setup_ms_ += milliseconds_since(start);
  // The preamble's file_bytes is everything written so far, since nothing came before it.
  return report({.csv_bytes = input_bytes, .read_ms = read_ms, .file_bytes = writer_->bytes_written(),
                 .write_ms = setup_ms_, .rows = 0});
}

// Needs a successful begin(), as writer_ is dereferenced; last_ changes only on success, so after
// a failure report_chunk would still describe the previous chunk.
template <class Append>
Status FileSession::append(std::uint64_t rows, Append do_append) {
  const std::uint64_t bytes_before = writer_->bytes_written();
  const std::uint64_t payload_before = writer_->payload_bytes();
  const Clock::time_point start = Clock::now();
  if (Status s = do_append(); !s) return writing_failure(s.error_value());
  // The input side is left at zero here; report_chunk fills it in.
  last_ = {.csv_bytes = 0, .read_ms = 0.0, .file_bytes = writer_->bytes_written() - bytes_before,
           .write_ms = milliseconds_since(start), .rows = rows};
  last_payload_ = writer_->payload_bytes() - payload_before;
  return {};
}

Status FileSession::write_encoded_chunk(std::size_t row_count, std::span<const EncodedColumn> columns) {
  return append(row_count, [&] { return writer_->write_encoded_chunk(row_count, columns); });
}

Status FileSession::write_chunk(std::span<const Row> rows) {
  return append(rows.size(), [&] { return writer_->write_chunk(rows); });
}

Status FileSession::report_chunk(std::uint64_t input_bytes, double read_ms) {
  // Works on a copy, so reporting the same chunk twice gives the same output figures.
  ChunkReport chunk = last_;
  chunk.csv_bytes = input_bytes;
  chunk.read_ms = read_ms;
  return report(chunk);
}

Status FileSession::report_chunk_from_memory() { return report_chunk(last_payload_, 0.0); }

Result<std::string> FileSession::finish_and_commit() {
  const std::uint64_t before_footer = writer_->bytes_written();
  const Clock::time_point start = Clock::now();
  auto summary = writer_->finish();
  if (!summary) return writing_failure(summary.error_value());
  struct stat finished;
  // finish() also patches the header, so the footer's size is the finished file's size minus what
  // came before it; if stat fails, the footer is reported as 0 bytes.
  const std::uint64_t size = ::stat(output_.temp_path().c_str(), &finished) == 0
                                 ? static_cast<std::uint64_t>(finished.st_size)
                                 : before_footer;
  // The report comes before commit, so an observer that cancels leaves the target untouched.
  if (Status s = report({.csv_bytes = 0, .read_ms = 0.0, .file_bytes = size - before_footer,
                         .write_ms = milliseconds_since(start), .rows = 0});
      !s) {
    return s.error_value();
  }
  if (Status s = output_.commit(); !s) return s.error_value();
  return summary;
}

Error FileSession::writing_failure(const Error& error) const {
  // Only Io errors get the "Cannot write {target}" prefix; with KeepKind, other kinds pass through
  // unchanged.
  if (failures_ == WriterFailures::AsIo) return output_.writing_failure(writer_failure_as_io(error));
  return output_.writing_failure(error);
}

Status FileSession::report(const ChunkReport& chunk) const {
  // Without on_chunk every report succeeds; a false return stops the write with the observer's
  // cancellation text.
  if (observer_.on_chunk && !observer_.on_chunk(chunk)) return io_error(observer_.cancelled);
  return {};
}

}  // namespace drux
