// FileSession: the one way a DRUX file is written and put in its place. It
// holds the file that takes its target's place only once complete
// (ReplacingFile), the writer that fills it (StreamingDruxWriter), and the
// observer that is told what each piece of the write cost (ChunkReport):
// the preamble once the writer has begun, each chunk, and the footer. The
// writers of CSV, of Python values and of Arrow data differ only in how
// they make their chunks; this is everything they share after that.
//
// Every failure of the file names the target ("Cannot write {target}: ..."),
// the name the user knows, not the temporary one. Deliberately not here:
// building or encoding chunks, progress by input bytes, and catching
// allocation failures (each writer names its own step in those).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "drux_v2/base/result.h"
#include "drux_v2/codec/block_compressor.h"
#include "drux_v2/write/chunk_report.h"
#include "drux_v2/write/replacing_file.h"
#include "drux_v2/write/streaming_writer.h"

namespace drux {

// A failure of the DRUX writer as both CSV conversions report it: an Io
// error whatever kind it was born with (a passed ReaderLimits default, a
// failed allocation), because callers of compress_csv and convert_csv have
// always caught these as OSError. The one place a writer failure changes kind.
inline Error writer_failure_as_io(const Error& error) { return io_error(error.message); }

class FileSession {
 public:
  // What a report returning false means: the write stops with an I/O error
  // of this text.
  struct Observer {
    std::function<bool(const ChunkReport&)> on_chunk;  // none: no reports
    std::string cancelled;
  };
  // How the writer's own failures are told: with their kind, or every one
  // as an I/O error (the CSV conversion's way, writer_failure_as_io).
  enum class WriterFailures { KeepKind, AsIo };

  // Creates the empty new file beside the target (ReplacingFile::create).
  static Result<FileSession> create(const std::string& target, Observer observer,
                                    WriterFailures failures = WriterFailures::KeepKind);

  // Begins the writer of `columns`, refusing what the default ReaderLimits
  // would refuse to read, and reports the preamble: `input_bytes` read in
  // `read_ms` for it (a CSV header; none for data in memory), the bytes
  // written, and the time spent creating the file and beginning.
  Status begin(std::vector<KColumn> columns, std::uint64_t chunk_rows, CompressionLevel level,
               std::uint64_t input_bytes = 0, double read_ms = 0.0);

  // Appends one chunk (see StreamingDruxWriter); report it with report_chunk.
  Status write_encoded_chunk(std::size_t row_count, std::span<const EncodedColumn> columns);
  Status write_chunk(std::span<const Row> rows);

  // Reports the chunk last written, its input `input_bytes` read in
  // `read_ms`; from_memory: its payload bytes, with no read time.
  Status report_chunk(std::uint64_t input_bytes, double read_ms);
  Status report_chunk_from_memory();

  // Writes the footer, reports it, and puts the finished file in the
  // target's place; returns the writer's one-line summary.
  Result<std::string> finish_and_commit();

  const StreamingDruxWriter& writer() const { return *writer_; }
  const std::string& target() const { return output_.target(); }

 private:
  FileSession(ReplacingFile output, Observer observer, WriterFailures failures, double create_ms)
      : output_(std::move(output)), observer_(std::move(observer)), failures_(failures), setup_ms_(create_ms) {}

  Error writing_failure(const Error& error) const;
  Status report(const ChunkReport& report) const;
  // Remembers what the append just done cost, for report_chunk.
  template <class Append>
  Status append(std::uint64_t rows, Append do_append);

  ReplacingFile output_;
  Observer observer_;
  WriterFailures failures_;
  double setup_ms_;  // creating the file, then also beginning the writer
  std::optional<StreamingDruxWriter> writer_;
  ChunkReport last_{};  // the last chunk's output side
  std::uint64_t last_payload_ = 0;
};

}  // namespace drux
