// Transcoding CSV text to UTF-8 from Latin-1, Windows-1252 and UTF-16, a
// block at a time, so a file of any size streams through fixed buffers.
//
// Latin-1 maps each byte to the code point of the same number; Windows-1252
// differs only in 0x80-0x9F, looked up in a table of 32 entries. UTF-16
// takes its byte order from the byte-order mark, which is dropped, and pairs
// surrogates into one four-byte character. A block may end inside a UTF-16
// code unit or between the two halves of a pair: those bytes are carried to
// the next block. Every output character is well formed, so transcoded text
// needs no UTF-8 check.
//
// Deliberately not here: where the blocks come from (csv_input.h) and any
// encoding guessed from the bytes; the five bytes Windows-1252 leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) and unpaired surrogates are
// refused, never replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "drux_v2/base/result.h"

namespace drux {

enum class TextEncoding { Utf8, Latin1, Cp1252, Utf16 };

// "utf-8", "latin-1", "cp1252" or "utf-16" (and the usual spellings of each:
// "utf8", "latin1", "iso-8859-1", "windows-1252", "utf16"); none otherwise.
std::optional<TextEncoding> text_encoding_named(std::string_view name);
const char* text_encoding_name(TextEncoding encoding);

// The most bytes one input byte can become: a Windows-1252 byte may be a
// three-byte character (the euro sign); UTF-16 gives at most 3 bytes per 2.
inline constexpr std::size_t kMaxTranscodeGrowth = 3;

// Latin-1 and Windows-1252 take one byte per character, and every byte a
// record boundary depends on (LF, CR, the delimiter, the quote) is ASCII
// and means the same there as in UTF-8. So their text is cut into pieces as
// it is, and each worker transcodes its own piece (transcode_single_byte):
// the one sequential stage stays a scan. UTF-16 is transcoded as it is read.
inline bool transcoded_in_pieces(TextEncoding encoding) {
  return encoding == TextEncoding::Latin1 || encoding == TextEncoding::Cp1252;
}

// The size of single-byte `text` once transcoded to UTF-8 (an undefined
// byte counts two: it is refused where the text is transcoded).
std::uint64_t single_byte_utf8_size(std::string_view text, TextEncoding encoding);

// Whether single-byte `text` is white space alone by trim_white_space's rule
// once transcoded: ASCII white space, U+00A0 (0xA0), and in Latin-1 U+0085.
bool single_byte_white_space_only(std::string_view text, TextEncoding encoding);

// Transcodes single-byte `in` into `out`, which must hold
// single_byte_utf8_size(in) bytes; returns the bytes written, and the offset
// in `in` of the first byte the encoding leaves undefined, where it stopped.
struct SingleByteResult {
  std::size_t written = 0;
  std::optional<std::size_t> undefined_at;
};
SingleByteResult transcode_single_byte(std::string_view in, TextEncoding encoding, char* out);

// Where the first byte of `text` that `encoding` leaves undefined is, if any
// (only Windows-1252 has such bytes: 0x81, 0x8D, 0x8F, 0x90, 0x9D).
std::optional<std::size_t> first_undefined_byte(std::string_view text, TextEncoding encoding);

// Transcodes the first `size` bytes at `data`, single-byte text with no
// undefined byte, into UTF-8 in the same buffer, which must hold
// single_byte_utf8_size of them: from the last byte back, so every byte is
// read before its place is written, and a piece needs no second buffer.
void transcode_single_byte_in_place(char* data, std::size_t size, std::size_t utf8_size, TextEncoding encoding);

// The message for a byte Windows-1252 leaves undefined, at `where` (a place:
// "byte offset B", or "line N, byte offset B").
std::string undefined_byte_message(unsigned char byte, const std::string& where);

class Transcoder {
 public:
  explicit Transcoder(TextEncoding encoding) : encoding_(encoding) {}

  // Transcodes `in` (the next bytes of the text) into `out`, which must hold
  // kMaxTranscodeGrowth * in.size() + 4 bytes; returns the bytes written.
  // Errors are data errors that give the offset of the bad byte in the text.
  Result<std::size_t> convert(std::string_view in, char* out);

  // Called once the text has ended: an error when it ended inside a character.
  Status finish() const;

 private:
  Result<std::size_t> convert_utf16(std::string_view in, char* out);

  TextEncoding encoding_;
  std::uint64_t offset_ = 0;  // input bytes taken before this block
  bool bom_seen_ = false;
  bool big_endian_ = false;
  unsigned char carry_[4] = {};  // an unfinished code unit or surrogate pair
  std::size_t carried_ = 0;
};

}  // namespace drux
