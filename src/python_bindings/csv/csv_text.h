// The names and rows that the CSV conversion takes from a CSV file, as texts:
// what `drux verify --csv` compares a DRUX file with and what a converted
// file must read back as.
//
// It reads the file with the conversion's own line reader and applies the
// conversion's own rules (csv_rows.h), so the comparison cannot drift from
// what compress_csv writes; with a dialect, through the dialect road's own
// record cutter and parser (record_cutter.h, csv_dialect.h). Deliberately not here: streaming (the whole
// table is held; it serves checks, not conversions) and any typing of the
// texts.
#pragma once

#include <string>
#include <vector>

#include "drux_v2/base/result.h"
#include "python_bindings/csv/csv_dialect.h"
#include "python_bindings/csv/text_transcode.h"

namespace drux {

struct CsvText {
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> rows;  // each as long as names
};

// Error kinds as compress_csv's: Data for "CSV file is empty", Io for a file
// that cannot be opened or read or is not UTF-8. The file may be compressed
// or in another encoding, as convert_csv reads it (csv_input.h).
Result<CsvText> read_csv_text(const std::string& path, TextEncoding encoding = TextEncoding::Utf8);

// The same by a dialect, cut and parsed by the dialect conversion's own
// cutter and parser, refusing what it refuses with the same messages.
Result<CsvText> read_csv_text(const std::string& path, const CsvDialect& dialect,
                              TextEncoding encoding = TextEncoding::Utf8);

}  // namespace drux
