/*
 * Readies a piece's bytes for a worker. UTF-8 input is only checked, and the first invalid byte
 * becomes an error naming its line. Latin-1 or Windows-1252 input is first checked for undefined
 * bytes, then rewritten in place at its UTF-8 size, with each dropped-record offset moved to
 * match. ready_header_text runs the same path on a copy of a header string.
 */
#include "python_bindings/csv/piece_text.h"

#include <utility>

#include "drux_v2/base/utf8_check.h"
#include "python_bindings/csv/record_cutter.h"

namespace drux {

std::optional<Error> ready_piece_text(CsvPiece& piece, TextEncoding encoding, const std::string& path,
                                      bool cr_ends_lines) {
  const std::string_view raw(piece.bytes.data(), piece.bytes.size());
  if (!transcoded_in_pieces(encoding)) {
    const std::size_t valid = utf8_valid_prefix(raw.data(), raw.size());
    // The whole piece is a valid prefix, so nothing changes.
    if (valid == raw.size()) return std::nullopt;
    return invalid_utf8_in_piece(path, piece, valid, cr_ends_lines);
  }
  if (const auto at = first_undefined_byte(raw, encoding)) {
    return io_error(path + ": " +
                    undefined_byte_message(static_cast<unsigned char>(raw[*at]),
                                           "line " + std::to_string(piece_line(piece, *at, cr_ends_lines)) +
                                               ", byte offset " + std::to_string(piece.text_offset(*at))));
  }
  // Each dropped run's place, in the bytes as they will be: read off the
  // bytes before they change.
  std::size_t from = 0;
  std::uint64_t moved_to = 0;
  // Offsets are read off the raw bytes, before the transcode overwrites them. In Latin-1, a run at
  // offset 10 with two bytes above 0x7F before it moves to 12.
  for (DroppedRecords& dropped : piece.dropped_lines) {
    moved_to += single_byte_utf8_size(raw.substr(from, dropped.offset - from), encoding);
    from = dropped.offset;
    dropped.offset = static_cast<std::size_t>(moved_to);
  }
  // The size is kept here because raw views piece.bytes, which the resize changes.
  const std::size_t raw_size = raw.size();
  const auto utf8_size = static_cast<std::size_t>(moved_to + single_byte_utf8_size(raw.substr(from), encoding));
  piece.bytes.resize_exactly(utf8_size);
  transcode_single_byte_in_place(piece.bytes.data(), raw_size, utf8_size, encoding);
  return std::nullopt;
}

std::optional<Error> ready_header_text(std::string& bytes, std::uint64_t line, TextEncoding encoding,
                                       const std::string& path, bool cr_ends_lines) {
  // A temporary piece starting at `line` gives the header's errors the right line numbers.
  CsvPiece header;
  header.bytes.append(bytes.data(), bytes.size());
  header.first_line = line;
  if (auto bad = ready_piece_text(header, encoding, path, cr_ends_lines)) return bad;
  bytes.assign(header.bytes.data(), header.bytes.size());
  return std::nullopt;
}

}  // namespace drux
