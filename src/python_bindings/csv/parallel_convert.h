// convert_csv: the CSV conversion spread over worker threads. Without a
// dialect and with text columns it writes the same bytes as compress_csv for
// every input (the creation time aside) and refuses the same inputs with the
// same kinds and messages, but prints nothing, and replaces its output only
// once the file is complete. With a dialect (csv_dialect.h) it reads quoting,
// other delimiters and line ends, and refuses what it cannot read exactly
// with the line. With inferred types, columns whose every cell a typed
// column stores exactly become integer, float or boolean columns. The input
// may be compressed, in another encoding, or a stream read once
// (csv_input.h): both cutters read the text a ByteSource hands out, and a
// sniffed dialect is chosen from that text's first MiB, kept for the cutter.
// Invalid UTF-8 is compress_csv's error followed by the place and the
// encoding to pass (record_cutter.h), on every road.
//
// The pipeline, in three stages:
//   find_lines    (calling thread)  reads the CSV (decompressing it, and
//                                   transcoding UTF-16) and cuts it into
//                                   pieces of exactly chunk_rows rows
//                                   (PieceCutter's lines, or RecordCutter's
//                                   records, whose reads of a regular file
//                                   run one piece ahead on the cutter's own
//                                   reading thread);
//   encode_chunk  (workers)         checks UTF-8 or transcodes Latin-1 and
//                                   Windows-1252 (piece_text.h), splits and
//                                   trims fields,
//                                   builds column payloads, statistics and
//                                   filters, compresses each block, CRC-32;
//   append_blocks (calling thread)  appends finished chunks in file order.
// At most jobs + max(1, jobs / 4) pieces are in flight, so memory is
// bounded by a few chunks per worker whatever the input size. The calling
// thread does only the work that is inherently sequential: finding line
// ends, counting rows, and the file's reads and writes.
//
// Deliberately not here: reporting on stderr (compress_csv's), and any
// reordering of chunks (file order is the format's).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "drux_v2/codec/block_compressor.h"
#include "drux_v2/base/result.h"
#include "python_bindings/csv/byte_source.h"
#include "drux_v2/write/chunk_report.h"
#include "python_bindings/csv/conversion_steps.h"
#include "python_bindings/csv/csv_dialect.h"
#include "python_bindings/csv/text_transcode.h"

namespace drux {

// How CSV cells are stored: all as text (compress_csv's bytes), or with
// each column typed from all of its cells where that is lossless
// (csv_types.h), at the cost of a first pass over the file.
enum class CsvTypes { Text, Infer };

struct ParallelConvertOptions {
  // Worker threads that encode; the calling thread reads and writes beside
  // them, so even 1 overlaps the file I/O with the encoding.
  unsigned jobs = 1;
  CsvTypes types = CsvTypes::Text;
  // How hard blocks are compressed; only Exact gives compress_csv's bytes.
  CompressionLevel level = CompressionLevel::Exact;
  // How the CSV is written. None: compress_csv's rules (every comma splits,
  // no quoting, LF lines, the first line names the columns), and with text
  // columns and Exact its bytes.
  std::optional<CsvDialect> dialect;
  // With a dialect: its delimiter and quoting are chosen from the text's
  // first kSniffBytes (csv_sniff.h) rather than taken as given.
  bool sniff_dialect = false;
  // Rows per chunk: what one piece, one worker's job and one write hold.
  std::uint64_t chunk_rows = CHUNK_SIZE;
  // Without a dialect, the longest line; a dialect carries its own. A longer
  // one is refused once this many of its bytes are held, which bounds memory
  // on a file with no line end.
  std::uint64_t max_record_bytes = std::uint64_t{64} << 20;
  // The input's text encoding; other encodings are transcoded to UTF-8 as
  // they are read (csv_input.h), after any decompression.
  TextEncoding encoding = TextEncoding::Utf8;
  // Called on the calling thread, at most a few times a second and once at
  // the end, with the input bytes read and the input's size (for a
  // compressed file, its compressed bytes; 0 for a stream). Returning false
  // stops the conversion with the error "Conversion cancelled".
  std::function<bool(std::uint64_t bytes_done, std::uint64_t csv_size)> progress;
  // Called on the calling thread after each piece of input and output:
  // first the header line with everything before the first block, then
  // each chunk, last the footer and trailer, so the reports add up to the
  // CSV size and the file size. Returning false stops the conversion as
  // for `progress`.
  std::function<bool(const ChunkReport&)> on_chunk;
};

struct ParallelConvertResult {
  std::uint64_t csv_size = 0;    // the file's size (a stream's bytes read)
  std::uint64_t text_bytes = 0;  // the CSV text it holds: decompressed, transcoded
  // saved_percent is of text_bytes (the same as csv_size for a plain UTF-8 file).
  std::uint64_t drux_size = 0;
  double saved_percent = 0.0;
  std::uint64_t rows = 0;
  std::uint32_t chunks = 0;
  double seconds = 0.0;  // the whole call
  std::uint64_t columns = 0;
  std::optional<CsvDialect> dialect;  // the one read with (sniffed, when asked)
};

inline constexpr const char* kCancelledMessage = "Conversion cancelled";

// On failure the target is left as it was (absent, or the old file) and no
// temporary file stays behind. Error kinds as compress_csv's, plus Io when
// the CSV changes size while it is read. The file may be compressed
// (csv_input.h). An invalid UTF-8 byte is compress_csv's error followed by
// the file, line and byte offset and what encoding to pass instead.
Result<ParallelConvertResult> convert_csv(const std::string& csv_path, const std::string& drux_path,
                                          const ParallelConvertOptions& options);

// The same from a stream read once, front to back (a pipe, standard input,
// a Python file object): its size is not known beforehand, so progress
// reports a total of 0, and types = Infer, which reads the input twice, is
// refused.
Result<ParallelConvertResult> convert_csv_stream(ByteSource stream, const std::string& drux_path,
                                                 const ParallelConvertOptions& options);

}  // namespace drux
