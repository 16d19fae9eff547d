// CSV input as it arrives: plain or compressed (gzip, zstd, zip, bzip2,
// xz), in UTF-8, Latin-1, Windows-1252 or UTF-16, from a file, a pipe or a
// pull function.
//
// The format is recognised by the input's first bytes, never by its name:
// a gzip member starts 1F 8B, a zstd frame 28 B5 2F FD, a zip archive
// "PK" 03 04 (or 05 06 when it is empty), bzip2 "BZh" and a digit, xz
// FD "7zXZ" 00; anything else is plain text. The bytes looked at are put
// back, so a pipe loses nothing. Decompression streams through fixed
// buffers on the thread that reads: gzip, bzip2 and xz may be several
// streams one after the other (as `cat a.gz b.gz` makes), zstd several
// frames, and a zip archive must hold exactly one file, stored or
// deflated, whose size and CRC-32 are checked against the archive's
// directory. Text in another encoding is transcoded to UTF-8 after
// decompression (text_transcode.h), so everything after the source sees
// UTF-8 only.
//
// A corrupt or truncated stream is an Io error naming the input, the format
// and the offset in the input; so are bytes after the last stream that do
// not begin another one.
//
// Deliberately not here: encodings guessed from the bytes, zip archives
// read from a pipe (their directory is at the end), encrypted zip members,
// and any method but stored and deflate inside a zip.
#pragma once

#include <string>

#include "drux_v2/base/result.h"
#include "python_bindings/csv/byte_source.h"
#include "python_bindings/csv/text_transcode.h"

namespace drux {

enum class InputFormat { Plain, Gzip, Zstd, Zip, Bzip2, Xz };

const char* input_format_name(InputFormat format);

// Looks at the first bytes of `source`, puts them back, and gives the
// source the decoder of its format and the transcoder of `encoding`.
Result<InputFormat> recognise_input(ByteSource& source, TextEncoding encoding);

// A file opened and recognised; open failures are the system error text alone.
Result<ByteSource> open_csv_input(const std::string& path, TextEncoding encoding);

}  // namespace drux
