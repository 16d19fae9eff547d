// The DRUX v2 streaming writer: header, schema and dictionary up front,
// one column block per column per chunk, then the footer index and the
// trailer, with the header's counts patched in place at the end.
//
// Memory is bounded by one column of one chunk plus the footer metadata;
// the only seek is the final patch of the header counts.
//
// Every record goes through container.h, so the writer holds no layout of its
// own. Deliberately not here: reading back, or repairing a file left by a
// failed write.
#include "drux_v2/write/streaming_writer.h"

#include <chrono>
#include <utility>

#include "drux_v2/codec/block_compressor.h"
#include "drux_v2/format/container.h"
#include "drux_v2/base/crc32.h"
#include "drux_v2/format/nested_codec.h"

namespace drux {
namespace {

constexpr const char* kTimesSign = "\xC3\x97";  // U+00D7

// Seconds since the Unix epoch from the system clock; a clock set before the epoch gives a
// negative count, which is stored as 0 instead of wrapping to a huge unsigned value.
std::uint64_t creation_time() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// The uncompressed schema: each column's entry, in column order. begin() measures this size
// against max_metadata_bytes, and preamble() compresses it.
ByteBuffer schema_bytes(const std::vector<KColumn>& columns) {
  ByteBuffer out;
  for (const KColumn& column : columns) put_schema_entry(out, column);
  return out;
}

// Header, creation time, reserved bytes, schema block and dictionary block.
ByteBuffer preamble(const std::vector<KColumn>& columns, std::uint64_t chunk_rows, CompressionLevel level) {
  // The dictionary block is always kEmptyDictionary, so the summary from finish() reports 0
  // entries.
  ByteBuffer schema_block = compress_block(schema_bytes(columns), level);
  ByteBuffer dictionary_block = compress_block(kEmptyDictionary, level);

  ByteBuffer out;
  FileHeader header;  // total rows and chunk count 0, patched by finish()
  // begin() has already refused more than kMaxColumns columns and more than kMaxRowsPerChunk rows
  // per chunk, so neither cast truncates. A chunk_rows of 0 is stored here as 0.
  header.column_count = static_cast<std::uint16_t>(columns.size());
  header.rows_per_chunk = static_cast<std::uint32_t>(chunk_rows);
  put_file_header(out, header);
  // The preamble holds the compressed schema block's length, which is exactly what the next line
  // writes.
  put_preamble(out, {creation_time(), static_cast<std::uint32_t>(schema_block.size())});
  put_bytes(out, schema_block);
  put_dictionary_length(out, dictionary_block.size());
  put_bytes(out, dictionary_block);
  return out;
}

// Returned by every call once the file is no longer open, as it is after finish().
Error finished_error() { return usage_error("The DRUX writer has already finished"); }

// A part of the file that a reader with `limits` would refuse.
Error unreadable(const std::string& what, const char* field, std::uint64_t limit) {
  // For example, a 120-byte schema with max_metadata_bytes 100 gives "A schema of 120 bytes, more
  // than ReaderLimits.max_metadata_bytes (100) lets a reader read; the file is not written".
  return limit_error(what + ", more than ReaderLimits." + field + " (" + std::to_string(limit) +
                    ") lets a reader read; the file is not written");
}

// Checks columns in index order and reports only the first name that is too long. It runs before
// the file is created, so a refused schema leaves no file behind.
Status check_readable_front(const std::vector<KColumn>& columns, std::size_t schema_size, const ReaderLimits& limits) {
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (columns[c].name.size() > limits.max_name_bytes) {
      return unreadable("Column " + std::to_string(c) + ": a name of " + std::to_string(columns[c].name.size()) +
                            " bytes",
                        "max_name_bytes", limits.max_name_bytes);
    }
  }
  if (schema_size > limits.max_metadata_bytes) {
    return unreadable("A schema of " + std::to_string(schema_size) + " bytes", "max_metadata_bytes",
                      limits.max_metadata_bytes);
  }
  return {};
}

}  // namespace

// payload_size keeps the uncompressed size, which is what max_block_bytes and payload_bytes_ are
// measured in. The CRC covers the compressed bytes, not the raw payload. stats is moved out, while
// bloom and encoding are copied.
void compress_column_chunk(ColumnChunk& chunk, EncodedColumn& out, CompressionLevel level) {
  out.payload_size = chunk.payload.size();
  out.block = compress_block(chunk.payload, level);
  out.crc = crc32(out.block);
  out.stats = std::move(chunk.stats);
  out.bloom = chunk.bloom;
  out.encoding = chunk.encoding;
}

StreamingDruxWriter::StreamingDruxWriter(std::vector<KColumn> columns, BufferedFile out, std::uint64_t chunk_rows,
                                         std::uint64_t offset, CompressionLevel level,
                                         std::optional<ReaderLimits> readable)
    : columns_(std::move(columns)),
      out_(std::move(out)),
      chunk_rows_(chunk_rows),
      offset_(offset),
      level_(level),
      readable_(readable) {}

StreamingDruxWriter::StreamingDruxWriter(StreamingDruxWriter&&) noexcept = default;
StreamingDruxWriter& StreamingDruxWriter::operator=(StreamingDruxWriter&&) noexcept = default;
StreamingDruxWriter::~StreamingDruxWriter() = default;

Result<StreamingDruxWriter> StreamingDruxWriter::begin(std::vector<KColumn> columns, std::uint64_t chunk_rows,
                                                       const std::string& path, CompressionLevel level,
                                                       std::optional<ReaderLimits> readable) {
  // The header's count fields are 16 and 32 bits wide; larger values would be
  // stored truncated, so they are refused before the file is touched.
  if (columns.size() > kMaxColumns) {
    return data_error("Too many columns: " + std::to_string(columns.size()) + " (a DRUX v2 file holds at most " +
                      std::to_string(kMaxColumns) + ")");
  }
  if (chunk_rows > kMaxRowsPerChunk) {
    return usage_error("Rows per chunk too large: " + std::to_string(chunk_rows) + " (at most " +
                      std::to_string(kMaxRowsPerChunk) + ")");
  }
  if (readable) {
    if (Status s = check_readable_front(columns, schema_bytes(columns).size(), *readable); !s) return s.error_value();
  }
  Result<BufferedFile> file = BufferedFile::create(path);
  if (!file) return Error{"Cannot create " + path + ": " + file.error(), file.error_kind()};

  // The whole preamble is built in memory and written once. Its size becomes the starting offset_,
  // so the first column block's offset equals head.size().
  ByteBuffer head = preamble(columns, chunk_rows, level);
  if (Status s = file->write(head); !s) return s.error_value();
  // A chunk_rows of 0 is kept as 1 in the writer, while the header holds the 0 that preamble() was
  // given.
  return StreamingDruxWriter(std::move(columns), std::move(file).value(), chunk_rows == 0 ? 1 : chunk_rows,
                             head.size(), level, readable);
}

// Nested cells are checked before any block of the chunk is written, so a
// refused chunk leaves no orphan bytes behind.
Status StreamingDruxWriter::check_nesting(std::span<const Row> rows) const {
  // Only nested columns are checked. The reported row is file-wide: after 1000 rows, the fourth
  // row of this chunk is reported as row 1003.
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    if (!is_nested(columns_[c].col_type)) continue;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (nesting_depth(cell_at(rows[r], c)) <= kMaxNestingDepth) continue;
      return data_error("Value nested more than " + std::to_string(kMaxNestingDepth) + " levels deep in column " +
                        columns_[c].name + ", row " + std::to_string(total_rows_ + r));
    }
  }
  return {};
}

Status StreamingDruxWriter::append_column_block(const EncodedColumn& column, StreamChunkColMeta& meta) {
  ByteBuffer head;
  head.reserve(kColumnBlockOverhead);
  // The prefix holds the CRC and the compressed length. offset_ below advances by
  // kColumnBlockOverhead for it.
  put_column_block_prefix(head, {column.crc, column.block.size()});
  if (Status s = out_.write(head); !s) return s;
  if (Status s = out_.write(column.block); !s) return s;

  // meta.offset points at the prefix, and meta.length counts the block without the prefix. For
  // example, offset_ 500 and a 200-byte block give meta.offset 500 and a next offset of 700 plus
  // the overhead. On a failed write neither meta nor offset_ changes.
  meta.stats = column.stats;
  meta.offset = offset_;
  meta.length = column.block.size();
  meta.bloom = column.bloom;
  meta.encoding = column.encoding;
  offset_ += column.block.size() + kColumnBlockOverhead;
  payload_bytes_ += column.payload_size;
  return {};
}

// No check changes state, so a refused chunk leaves the file and the counts untouched. The order
// is: file closed, earlier failure, format limits, then reader limits.
Status StreamingDruxWriter::check_can_write(std::size_t row_count) const {
  if (!out_.is_open()) return finished_error();
  if (failure_) return *failure_;
  // The footer keeps each chunk's row count in 32 bits and the chunk count too.
  if (row_count > kMaxRowsPerChunk) {
    return data_error("Chunk too large: " + std::to_string(row_count) + " rows (at most " +
                      std::to_string(kMaxRowsPerChunk) + ")");
  }
  // Equality is enough because chunk_count_ grows by one per chunk.
  if (chunk_count_ == kMaxChunkCount) {
    return data_error("Too many chunks (a DRUX v2 file holds at most " + std::to_string(kMaxChunkCount) + ")");
  }
  if (readable_ && row_count > readable_->max_chunk_rows) {
    return unreadable("Chunk " + std::to_string(chunk_count_) + " of " + std::to_string(row_count) + " rows",
                      "max_chunk_rows", readable_->max_chunk_rows);
  }
  // With max_chunks 4, once chunks 0 to 3 are written the next one is refused as "Chunk 4 would
  // make 5 chunks".
  if (readable_ && chunk_count_ >= readable_->max_chunks) {
    return unreadable("Chunk " + std::to_string(chunk_count_) + " would make " + std::to_string(chunk_count_ + 1) +
                          " chunks",
                      "max_chunks", readable_->max_chunks);
  }
  return {};
}

template <typename EncodedColumnOf>
Status StreamingDruxWriter::write_columns(std::size_t row_count, EncodedColumnOf encoded_column) {
  // The metas are local and are recorded only after every column is appended. A failure part-way
  // therefore changes no counts, but its bytes may already be in the file, hence failure_.
  std::vector<StreamChunkColMeta> metas(columns_.size());
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    // The reference may point at the reused member encoded_, so each block is appended before
    // encoded_column is called for the next column.
    const EncodedColumn& column = encoded_column(c);
    // Blocks of this chunk may be written already: the refusal ends the file too.
    if (readable_ && column.payload_size > readable_->max_block_bytes) {
      failure_ = unreadable("Chunk " + std::to_string(chunk_count_) + ", column '" + columns_[c].name +
                                "': a block of " + std::to_string(column.payload_size) + " bytes",
                            "max_block_bytes", readable_->max_block_bytes);
      return *failure_;
    }
    if (Status s = append_column_block(column, metas[c]); !s) {
      failure_ = s.error_value();
      return s;
    }
  }
  chunk_metas_.push_back(std::move(metas));
  chunk_row_counts_.push_back(static_cast<std::uint32_t>(row_count));
  total_rows_ += row_count;
  ++chunk_count_;
  return {};
}

Status StreamingDruxWriter::write_chunk(std::span<const Row> rows) {
  // An empty span writes nothing and counts no chunk.
  if (rows.empty()) return {};
  if (Status s = check_can_write(rows.size()); !s) return s;
  if (Status s = check_nesting(rows); !s) return s;
  return write_columns(rows.size(), [&](std::size_t c) -> const EncodedColumn& {
    // scratch_, column_chunk_ and encoded_ are reused for every column and chunk, which bounds
    // memory to one column. chunk_count_ is still the index of the chunk being written, because it
    // is incremented only after all its columns are appended.
    encode_column_chunk(columns_[c], rows, c, chunk_count_, scratch_, column_chunk_);
    compress_column_chunk(column_chunk_, encoded_, level_);
    return encoded_;
  });
}

Status StreamingDruxWriter::write_chunk(std::size_t row_count, std::span<ColumnChunk> columns) {
  if (row_count == 0) return {};
  if (Status s = check_can_write(row_count); !s) return s;
  // Checked before any column is indexed, since columns[c] runs over every file column.
  if (Status s = check_column_count(columns.size()); !s) return s;
  return write_columns(row_count, [&](std::size_t c) -> const EncodedColumn& {
    // The caller's column chunks are changed: enciphered in place, then left with their stats
    // moved out.
    encipher_if_asked(columns_[c], chunk_count_, columns[c]);
    compress_column_chunk(columns[c], encoded_, level_);
    return encoded_;
  });
}

Status StreamingDruxWriter::write_encoded_chunk(std::size_t row_count, std::span<const EncodedColumn> columns) {
  if (row_count == 0) return {};
  if (Status s = check_can_write(row_count); !s) return s;
  if (Status s = check_column_count(columns.size()); !s) return s;
  // The blocks are appended as given, with no re-encoding. They must have been built for chunk
  // index chunk_count().
  return write_columns(row_count, [&](std::size_t c) -> const EncodedColumn& { return columns[c]; });
}

Status StreamingDruxWriter::check_column_count(std::size_t count) const {
  if (count == columns_.size()) return {};
  // For example: "Chunk has 3 columns, the file 4".
  return data_error("Chunk has " + std::to_string(count) + " columns, the file " + std::to_string(columns_.size()));
}

Result<std::string> StreamingDruxWriter::finish() {
  if (!out_.is_open()) return finished_error();
  // Whatever happens below, the writer is spent: its file is closed and its
  // metadata released on return.
  StreamingDruxWriter spent = std::move(*this);
  // After an earlier write failure the file is closed without a footer and that failure is
  // returned.
  if (spent.failure_) {
    (void)spent.out_.close();
    return *spent.failure_;
  }

  // The trailer records where the footer block starts.
  const std::uint64_t footer_offset = spent.offset_;
  const ByteBuffer footer =
      footer_bytes(static_cast<std::uint16_t>(spent.columns_.size()), spent.chunk_row_counts_, spent.chunk_metas_);
  // Measured before compression, as a reader decodes it.
  if (spent.readable_ && footer.size() > spent.readable_->max_metadata_bytes) {
    (void)spent.out_.close();
    return unreadable("A footer of " + std::to_string(footer.size()) + " bytes (a long text cell makes long bounds)",
                      "max_metadata_bytes", spent.readable_->max_metadata_bytes);
  }
  ByteBuffer tail = compress_block(footer, spent.level_);
  // tail.size() is taken before the trailer is appended, so it is the compressed footer's length.
  put_trailer(tail, {tail.size(), footer_offset});

  ByteBuffer counts;
  put_header_counts(counts, spent.total_rows_, spent.chunk_count_);

  Status s = spent.out_.write(tail);
  // The only seek: the header's row and chunk counts, left at 0 by preamble(), are written at
  // kTotalRowsOffset after the tail.
  if (s) s = spent.out_.write_at(kTotalRowsOffset, counts);
  if (s) s = spent.out_.sync();
  // The file is closed even after a failed write or sync, and that earlier error takes precedence
  // over a close error.
  Status closed = spent.out_.close();
  if (!s) return s.error_value();
  if (!closed) return closed.error_value();

  // For example: 2500 rows, then kTimesSign and "3 cols | 3 chunks | dict: 0 entries".
  return "DRUX v2 (streaming): " + std::to_string(spent.total_rows_) + " rows " + kTimesSign + " " +
         std::to_string(spent.columns_.size()) + " cols | " + std::to_string(spent.chunk_count_) +
         " chunks | dict: 0 entries";
}

}  // namespace drux
