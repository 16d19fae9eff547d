// The rules of a column chunk that the writer and every reader apply alike:
// how a float cell is stored as a scaled integer, the counter-block prefix
// that enciphers a chunk's payload, and when a column is really enciphered.
//
// They sit with the format rather than with the encoder so that a reader
// (the row reader, the Arrow scan, the verifier) needs no part of the
// writer. Deliberately not here: the encoding choice and the payload
// builders, which only the writer uses (write/column_block.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "drux_v2/codec/aes256.h"
#include "drux_v2/format/kval.h"

namespace drux {

// A float cell as stored: value x 10,000 rounded half away from zero,
// saturated to the signed 64-bit range, NaN as 0.
std::int64_t scale_float(double value);

// The counter-block prefix of a column chunk: N1 (LE 8 bytes) || N2 (LE 4).
CtrPrefix column_ctr_prefix(std::string_view column_name, std::uint64_t chunk_index);

// An all-zero key stands for "no key": the writer stores such a column's
// payloads unenciphered, and readers then take them as they are.
bool key_is_zero(const AesKey& key);

// Whether the column's payloads are really enciphered: the flag is set and
// the key is not all zero.
bool column_enciphers(const KColumn& column);

}  // namespace drux
