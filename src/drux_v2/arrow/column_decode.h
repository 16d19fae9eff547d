// Column blocks into Arrow buffers: one block read, checked, decrypted and
// decoded straight into the layout of arrow_column.h, then, for a typed
// read of a string column, parsed into its type (text_parse.h).
//
// Integer payloads go through the integer decoders and are copied once into
// their aligned buffer; string and bytes payloads are parsed straight into
// offsets and data, with no allocation per cell. Nested cells are decoded
// one by one into KVal and rendered as JSON: they are the rare kind.
#pragma once

#include <cstddef>
#include <cstdint>

#include "drux_v2/arrow/arrow_column.h"
#include "drux_v2/arrow/scan_request.h"
#include "drux_v2/base/result.h"

namespace drux {

// Reads, checks, decrypts and decodes one block.
Result<ArrowColumn> decode_arrow_column(const ScanSource& source, std::uint32_t chunk, std::size_t column);

}  // namespace drux
