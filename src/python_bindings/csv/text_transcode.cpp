// Single-byte encodings go a byte at a time (ASCII copied, the rest through
// the code point's two- or three-byte form); UTF-16 reads its input as a
// carry of at most three bytes followed by the block, so a code unit or a
// surrogate pair cut by a block edge is put together without copying the
// block.
#include "python_bindings/csv/text_transcode.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "drux_v2/base/byte_words.h"
#include "python_bindings/csv/text_trim.h"

namespace drux {
namespace {

// Windows-1252 0x80-0x9F; 0 where the code page defines no character.
constexpr std::array<std::uint16_t, 32> kCp1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

struct EncodingName {
  std::string_view name;
  TextEncoding encoding;
};

constexpr std::array<EncodingName, 12> kNames = {{
    {"utf-8", TextEncoding::Utf8},         {"utf8", TextEncoding::Utf8},
    {"latin-1", TextEncoding::Latin1},     {"latin1", TextEncoding::Latin1},
    {"iso-8859-1", TextEncoding::Latin1},  {"iso8859-1", TextEncoding::Latin1},
    {"cp1252", TextEncoding::Cp1252},      {"windows-1252", TextEncoding::Cp1252},
    {"utf-16", TextEncoding::Utf16},       {"utf16", TextEncoding::Utf16},
    {"latin_1", TextEncoding::Latin1},     {"utf_16", TextEncoding::Utf16},
}};

// The code point of a byte from 0x80 on: Windows-1252 maps 0x80-0x9F
// through its table (0 where it leaves the byte undefined), Latin-1 and the
// rest of Windows-1252 map each byte to itself.
std::uint32_t high_byte_code_point(unsigned b, TextEncoding encoding) {
  return encoding == TextEncoding::Cp1252 && b < 0xA0 ? kCp1252High[b - 0x80] : b;
}

char* put_code_point(char* out, std::uint32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

std::string hex_byte(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
  return text;
}

}  // namespace

std::optional<TextEncoding> text_encoding_named(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const EncodingName& entry : kNames) {
    if (entry.name == lower) return entry.encoding;
  }
  return std::nullopt;
}

const char* text_encoding_name(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::Utf8: return "utf-8";
    case TextEncoding::Latin1: return "latin-1";
    case TextEncoding::Cp1252: return "cp1252";
    case TextEncoding::Utf16: return "utf-16";
  }
  return "utf-8";
}

std::uint64_t single_byte_utf8_size(std::string_view text, TextEncoding encoding) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Every byte from 0x80 on becomes two bytes at least: a loop the compiler
  // vectorises. Windows-1252's 0x80-0x9F are rare and mostly three.
  std::uint64_t size = n;
  std::size_t c1 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    size += p[i] >> 7;
    c1 += (p[i] & 0xE0) == 0x80;
  }
  if (encoding == TextEncoding::Cp1252 && c1 > 0) {
    for (std::size_t i = 0; i < n; ++i) {
      if ((p[i] & 0xE0) == 0x80 && kCp1252High[p[i] - 0x80] >= 0x800) ++size;
    }
  }
  return size;
}

bool single_byte_white_space_only(std::string_view text, TextEncoding encoding) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80 ? !is_ascii_space(b) : !(b == 0xA0 || (b == 0x85 && encoding == TextEncoding::Latin1))) return false;
  }
  return true;
}

SingleByteResult transcode_single_byte(std::string_view in, TextEncoding encoding, char* out) {
  char* o = out;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned b = p[i];
    if (b < 0x80) {
      *o++ = static_cast<char>(b);
      continue;
    }
    const std::uint32_t cp = high_byte_code_point(b, encoding);
    if (cp == 0) return {static_cast<std::size_t>(o - out), i};
    o = put_code_point(o, cp);
  }
  return {static_cast<std::size_t>(o - out), std::nullopt};
}

std::optional<std::size_t> first_undefined_byte(std::string_view text, TextEncoding encoding) {
  if (encoding != TextEncoding::Cp1252) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    // Undefined bytes are high bytes: runs of ASCII go eight at a time.
    if (n - i >= 8 && (load_u64_le(p + i) & kHighBits) == 0) {
      i += 8;
      continue;
    }
    if ((p[i] & 0xE0) == 0x80 && kCp1252High[p[i] - 0x80] == 0) return i;
    ++i;
  }
  return std::nullopt;
}

void transcode_single_byte_in_place(char* data, std::size_t size, std::size_t utf8_size, TextEncoding encoding) {
  const auto* in = reinterpret_cast<const unsigned char*>(data);
  char* o = data + utf8_size;
  for (std::size_t i = size; i-- > 0;) {
    const unsigned b = in[i];
    if (b < 0x80) {
      *--o = static_cast<char>(b);
      continue;
    }
    const std::uint32_t cp = high_byte_code_point(b, encoding);
    char bytes[4];
    const auto n = static_cast<std::size_t>(put_code_point(bytes, cp) - bytes);
    o -= n;
    std::memcpy(o, bytes, n);
  }
}

std::string undefined_byte_message(unsigned char byte, const std::string& where) {
  return "byte " + hex_byte(byte) + " at " + where +
         " is not a cp1252 character; pass encoding=\"latin-1\" if the file is ISO-8859-1";
}

Result<std::size_t> Transcoder::convert(std::string_view in, char* out) {
  if (encoding_ == TextEncoding::Utf16) return convert_utf16(in, out);
  const SingleByteResult made = transcode_single_byte(in, encoding_, out);
  if (made.undefined_at) {
    const std::size_t at = *made.undefined_at;
    return data_error(undefined_byte_message(static_cast<unsigned char>(in[at]),
                                             "byte offset " + std::to_string(offset_ + at)));
  }
  offset_ += in.size();
  return made.written;
}

Result<std::size_t> Transcoder::convert_utf16(std::string_view in, char* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::uint64_t base = offset_ - carried_;  // text offset of the first byte not yet used
  std::size_t used = 0;                           // bytes used of carry_ followed by `in`
  const std::size_t available = carried_ + in.size();
  auto byte_at = [&](std::size_t k) -> unsigned { return k < carried_ ? carry_[k] : p[k - carried_]; };
  auto unit_at = [&](std::size_t k) -> unsigned {
    return big_endian_ ? (byte_at(k) << 8) | byte_at(k + 1) : byte_at(k) | (byte_at(k + 1) << 8);
  };
  char* o = out;
  if (!bom_seen_ && available >= 2) {
    const unsigned first = byte_at(0), second = byte_at(1);
    if (first == 0xFF && second == 0xFE) {
      big_endian_ = false;
    } else if (first == 0xFE && second == 0xFF) {
      big_endian_ = true;
    } else {
      return data_error("UTF-16 text must begin with a byte-order mark (FF FE or FE FF), not " + hex_byte(first) +
                        " " + hex_byte(second));
    }
    bom_seen_ = true;
    used = 2;
  }
  while (bom_seen_ && available - used >= 2) {
    const unsigned unit = unit_at(used);
    if (unit < 0xD800 || unit > 0xDFFF) {
      o = put_code_point(o, unit);
      used += 2;
      continue;
    }
    if (unit >= 0xDC00) {
      return data_error("unpaired UTF-16 surrogate " + hex_byte(unit >> 8) + hex_byte(unit).substr(2) +
                        " at byte offset " + std::to_string(base + used));
    }
    if (available - used < 4) break;  // the pair's second half is in the next block
    const unsigned low = unit_at(used + 2);
    if (low < 0xDC00 || low > 0xDFFF) {
      return data_error("unpaired UTF-16 surrogate " + hex_byte(unit >> 8) + hex_byte(unit).substr(2) +
                        " at byte offset " + std::to_string(base + used));
    }
    o = put_code_point(o, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    used += 4;
  }
  // Keep what is left (at most three bytes) for the next block.
  unsigned char rest[4];
  const std::size_t left = available - used;
  for (std::size_t k = 0; k < left; ++k) rest[k] = static_cast<unsigned char>(byte_at(used + k));
  for (std::size_t k = 0; k < left; ++k) carry_[k] = rest[k];
  carried_ = left;
  offset_ += in.size();
  return static_cast<std::size_t>(o - out);
}

Status Transcoder::finish() const {
  if (carried_ == 0) return {};
  return data_error("the UTF-16 text ends inside a character (" + std::to_string(carried_) +
                    " bytes left over at byte offset " + std::to_string(offset_ - carried_) + ")");
}

}  // namespace drux
