// Reads a whole CSV file into names and rows by the conversion's rules; see
// csv_text.h. The lines come from LineReader as views and are split in place;
// only the fields are copied.
//
// Deliberately not here: the progress report and the chunking of the
// conversion.
#include "python_bindings/csv/csv_text.h"

#include <optional>
#include <string_view>

#include "drux_v2/base/utf8_check.h"
#include "python_bindings/csv/csv_input.h"
#include "python_bindings/csv/csv_rows.h"
#include "python_bindings/csv/line_reader.h"
#include "python_bindings/csv/record_cutter.h"

namespace drux {
namespace {

// Starting size of the LineReader buffer, 1 MiB; a line longer than this grows the buffer instead
// of failing.
constexpr std::size_t kBufferSize = std::size_t{1} << 20;
// How many records the RecordCutter puts in each piece it hands out.
constexpr std::uint64_t kRecordsPerPiece = 65536;  // records per piece; the whole table is held anyway

}  // namespace

// Takes the header from the first line and splits each later non-blank line into at most as many
// fields as there are names.
Result<CsvText> read_csv_text(const std::string& path, TextEncoding encoding) {
  auto source = ByteSource::open_file(path, ByteSource::Errors::Named);
  if (!source) return io_error("Cannot open " + path + ": " + source.error());
  if (auto format = recognise_input(source.value(), encoding); !format) return format.error_value();
  std::optional<LineReader> reader;
  reader.emplace(std::move(source).value(), kBufferSize);
  CsvText text;
  std::string_view line;
  // A file with no first line at all is reported as empty; an unreadable one as an I/O error.
  switch (reader->next_line(line)) {
    case LineStatus::End: return data_error("CSV file is empty");
    case LineStatus::Failed: return io_error(reader->error());
    case LineStatus::Line: break;
  }
  text.names = split_column_names(line);
  for (;;) {
    const LineStatus status = reader->next_line(line);
    if (status == LineStatus::End) break;
    if (status == LineStatus::Failed) return io_error(reader->error());
    // Blank lines give no row, so they never show up as rows of empty cells.
    if (is_blank_line(line)) continue;
    std::vector<std::string>& row = text.rows.emplace_back();
    row.reserve(text.names.size());
    for_each_field(line, text.names.size(), [&](std::string_view field) { row.emplace_back(field); });
    // Pads a short row with empty strings, so every row is exactly as long as names.
    row.resize(text.names.size());
  }
  return text;
}

// Takes the names from the dialect's first record, then parses every piece's records with the same
// RecordParser the dialect conversion uses.
Result<CsvText> read_csv_text(const std::string& path, const CsvDialect& dialect, TextEncoding encoding) {
  auto source = ByteSource::open_file(path, ByteSource::Errors::Named);
  if (!source) return io_error("Cannot open " + path + ": " + source.error());
  if (auto format = recognise_input(source.value(), encoding); !format) return format.error_value();
  RecordCutter cutter(std::move(source).value(), path, dialect, kRecordsPerPiece);
  auto first = cutter.first_record(dialect.header);
  if (!first) return first.error_value();
  // No bytes read at all means an empty file.
  if (cutter.bytes_read() == 0) return data_error("CSV file is empty");
  auto names = dialect_column_names(path, dialect, first.value());
  if (!names) return names.error_value();
  CsvText text;
  text.names = std::move(names).value();
  const std::size_t width = text.names.size();
  RecordParser parser(dialect);
  CsvPiece piece;
  for (std::uint64_t index = 0;; ++index) {
    Result<bool> more = cutter.next(piece);
    if (!more) return more.error_value();
    // The index is set before the loop can stop, so the piece's error messages can name where it
    // sits in the file.
    piece.index = index;
    if (!more.value()) break;
    // The whole piece is checked as UTF-8 before parsing; `valid` is the offset of the first bad
    // byte, which the error reports.
    const std::size_t valid = utf8_valid_prefix(piece.bytes.data(), piece.bytes.size());
    if (valid != piece.bytes.size()) return invalid_utf8_in_piece(path, piece, valid);
    const char* p = piece.bytes.data();
    const char* const end = p + piece.bytes.size();
    while (p < end) {
      const char* record = p;
      std::vector<std::string>& row = text.rows.emplace_back();
      std::size_t fields = 0;
      p = parser.parse(record, end, [&](std::string_view field) {
        // Every field is counted but only the first `width` are kept: with width 3, a five-field
        // record keeps three cells and leaves fields at 5, which the next check refuses unless
        // truncate_long_rows is set.
        if (fields++ < width) row.emplace_back(field);
      });
      if (fields > width && !dialect.truncate_long_rows) {
        return long_row_error(path, piece, record, fields, width, dialect);
      }
      // A record with fewer fields than names is padded with empty cells.
      row.resize(width);
    }
  }
  return text;
}

}  // namespace drux
