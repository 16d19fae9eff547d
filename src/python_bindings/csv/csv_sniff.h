// Choosing a dialect for csv="auto" from the first MiB of a file.
//
// Each candidate (",", ";", "\t", "|", with quoting on and then off) parses
// the sample's records; a candidate fits when every record holds the same
// number of fields and that number is above one. The first that fits wins,
// so "," and quoting on win ties. A single space is tried only when none
// fits. When nothing fits, a ragged file (a header shorter than its rows, a
// few long rows) gets the candidate under which the most records, more than
// nine in ten, share one field count above one, so its long rows are then
// refused by name rather than read as one column; else "," with quoting on
// (a single column, if the file has no comma). Either way, when another
// delimiter splits every sampled record into two fields or more, the guess
// is kept as the dialect's sniff_doubt, naming the one that splits them
// into the most: a long row's message then says that the guess may be its
// cause, since truncating by a wrong delimiter gives a wrong table that
// looks right. A sample cut off inside a record ignores that record.
//
// Deliberately not here: header detection, type guessing, encodings.
#pragma once

#include <string>
#include <string_view>

#include "drux_v2/base/result.h"
#include "python_bindings/csv/csv_dialect.h"
#include "python_bindings/csv/text_transcode.h"

namespace drux {

inline constexpr std::size_t kSniffBytes = std::size_t{1} << 20;

// The delimiter and quoting that fit `sample` (the file's first bytes;
// `complete` when it is the whole file); the rest of the dialect is default.
CsvDialect sniff_sample(std::string_view sample, bool complete);

// Reads the first kSniffBytes of the file's text (decompressed, transcoded
// from `encoding`: csv_input.h) and sniffs them. Errors: those of the
// conversion's input checks, or the system error text.
Result<CsvDialect> sniff_file(const std::string& path, TextEncoding encoding = TextEncoding::Utf8);

}  // namespace drux
