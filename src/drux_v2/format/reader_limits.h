// ReaderLimits: what a reader may spend on one file. The reader enforces
// them; the writers of the drux package check against the defaults, so that
// they never write a file the default reader refuses. Defined here, below
// both, so that neither needs the other.
#pragma once

#include <cstddef>
#include <cstdint>

namespace drux {

// What the reader may spend on one file, beyond what the file's own counts
// and size allow. Every decoded size is bounded twice: by what the file can
// really hold (the schema by the header's column count, the footer by its
// chunk and column counts, a column payload by its chunk's row count and
// column type) and by these limits, so a file of n bytes costs a small
// multiple of n plus the limits before it is refused. A refusal names the
// limit it hit (ErrorKind::Limit); raise the field to read such a file.
// These defaults are the only ones: drux.ReaderLimits takes its own from
// them (drux._native.READER_LIMIT_DEFAULTS).
struct ReaderLimits {
  // Largest decoded column block (one column of one chunk).
  std::size_t max_block_bytes = std::size_t{1} << 28;  // 256 MiB
  // Largest decoded schema or footer block.
  std::size_t max_metadata_bytes = std::size_t{1} << 26;  // 64 MiB
  // Longest column name.
  std::size_t max_name_bytes = std::size_t{1} << 16;  // 64 KiB
  // Most rows one chunk may hold. Constant-delta, width-0 frame-of-reference
  // and run-length payloads describe any number of values in a few bytes, so
  // this is what bounds the cells one block yields; the CSV conversion
  // writes chunks of 65,536 rows.
  std::uint32_t max_chunk_rows = std::uint32_t{1} << 22;
  // Most chunks a file may have: each costs the reader its footer entries,
  // and a table without columns costs only four footer bytes per chunk.
  std::uint32_t max_chunks = std::uint32_t{1} << 20;
  // Most cells (rows times columns) a whole-table read materialises.
  std::uint64_t max_cells = std::uint64_t{1} << 28;
};

}  // namespace drux
