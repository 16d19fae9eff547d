// Readying a piece's bytes for its worker: what a worker parses is UTF-8.
//
// UTF-8 text is checked: LF and CR are ASCII, so a piece is valid exactly
// when each of its lines is. Latin-1 and Windows-1252 text was cut as it was
// read (text_transcode.h: transcoded_in_pieces), so here, on the worker, it
// becomes UTF-8 in its own buffer, written from the end back, and the
// dropped blank records' places move with the bytes before them, so
// messages still name the right lines.
//
// Deliberately not here: UTF-16 (transcoded as it is read, csv_input.h);
// byte offsets of messages about the transcoded bytes (there are none: a
// transcoded piece is valid UTF-8).
#pragma once

#include <optional>
#include <string>

#include "drux_v2/base/result.h"
#include "python_bindings/csv/csv_pieces.h"
#include "python_bindings/csv/text_transcode.h"

namespace drux {

// Makes `piece` UTF-8 text from text in `encoding`; the error names `path`,
// the line and the byte offset of the first byte that is not text. Lines
// end at LF, CRLF and a lone CR, or at LF only (compress_csv's rules) when
// not `cr_ends_lines`.
std::optional<Error> ready_piece_text(CsvPiece& piece, TextEncoding encoding, const std::string& path,
                                      bool cr_ends_lines);

// The same for a header read on its own: `bytes`, starting at line `line`.
std::optional<Error> ready_header_text(std::string& bytes, std::uint64_t line, TextEncoding encoding,
                                       const std::string& path, bool cr_ends_lines);

}  // namespace drux
