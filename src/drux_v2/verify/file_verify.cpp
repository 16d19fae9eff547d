// Block-by-block verification of a whole file; see file_verify.h.
#include "drux_v2/verify/file_verify.h"

#include "drux_v2/verify/footer_check.h"

namespace drux {

Status verify_chunk(const DruxReader& reader, std::uint32_t chunk, std::size_t column, const AesKey* key) {
  const DruxMetadata& meta = reader.metadata();
  if (Status s = check_position(meta, chunk, column); !s) return s;
  // An encrypted column given no key cannot be decoded, so only read_block runs its CRC, length
  // and decompression checks; the footer statistics of such a block stay unchecked.
  if (meta.columns[column].encrypted && key == nullptr) {
    auto payload = reader.read_block(chunk, column);
    if (!payload) return payload.error_value();
    return {};
  }
  auto cells = reader.read_column_chunk(chunk, column, key);
  if (!cells) return cells.error_value();
  // The checker's message does not say which block failed, so the next line prefixes it with
  // block_context while keeping the error kind.
  Status s = check_entry_against_cells(meta.columns[column], meta.entry(chunk, column), cells.value());
  if (!s) return Error{block_context(meta, chunk, column) + ": " + s.error_value().message, s.error_value().kind};
  return {};
}

Status verify_file(const DruxReader& reader) {
  const DruxMetadata& meta = reader.metadata();
  // Refusing by the total cell count first stops an oversized file before any block is decoded.
  if (Status s = check_table_cells(meta, reader.limits()); !s) return s;
  for (std::uint32_t k = 0; k < meta.chunk_count(); ++k) {
    for (std::size_t c = 0; c < meta.columns.size(); ++c) {
      // No key is passed here, so every encrypted column gets only the block check.
      if (Status s = verify_chunk(reader, k, c); !s) return s;
    }
  }
  return {};
}

}  // namespace drux
