// The whole check of a DRUX file: every block decoded through the reader,
// and its footer entry compared with what the writer would derive from the
// cells (footer_check.h).
//
// The reader alone checks structure, lengths and CRCs as it reads; this
// adds the statistics, null counts and membership filters, which need the
// encoder's rules. Deliberately not here: repairing a file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "drux_v2/base/result.h"
#include "drux_v2/read/drux_reader.h"

namespace drux {

// Decodes one column of one chunk and checks its footer entry against the
// cells: the statistics, the null count and the membership filter the
// writer would derive from them. An encrypted column without `key` has only
// its block checked.
Status verify_chunk(const DruxReader& reader, std::uint32_t chunk, std::size_t column,
                    const AesKey* key = nullptr);

// verify_chunk for every block, without keys. It decodes every cell, so it
// keeps to the reader's max_cells as a whole-table read does.
Status verify_file(const DruxReader& reader);

}  // namespace drux
