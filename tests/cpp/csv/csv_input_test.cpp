// CSV input as it arrives: every compressed format decodes to the plain
// text at read sizes that cut every internal buffer edge, several streams in
// a row decode as one, and truncated, corrupted or trailing-junk inputs are
// refused with the file, the format and the offset. The transcoders turn
// Latin-1, Windows-1252 and UTF-16 into the same UTF-8 text however the
// input is cut into blocks.
// Deliberately not here: the conversion through this input
// (parallel_convert_test, tests/python/test_convert_input.py).
#include "python_bindings/csv/csv_input.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <functional>
#include <string>
#include <vector>

#include "python_bindings/csv/text_trim.h"
#include "test_support.h"

namespace drux {
namespace {

using test::ScratchDir;

// Sample text of a header and 40000 rows, large enough that both its compressed and decoded forms
// span many internal buffers. Row i is "i,name (i*7 mod 1000),12.5". For example, i = 200 gives
// "200,name 400,12.5".
std::string sample_text() {
  std::string text = "id,name,amount\n";
  for (int i = 0; i < 40000; ++i) text += std::to_string(i) + ",name " + std::to_string(i * 7 % 1000) + ",12.5\n";
  return text;
}

// The window bits 15 + 16 ask zlib for a gzip wrapper (header and CRC trailer) rather than a zlib
// one. The output is sized by deflateBound plus slack, so one Z_FINISH call must finish the
// stream. total_out then trims the buffer to what was written.
std::string gzip(const std::string& text) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The window bits -15 give raw deflate with no header or trailer. This is the form a zip member
// carries under method 8.
std::string raw_deflate(const std::string& text) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// With a content checksum, as zstd's command line writes: a frame without
// one cannot show a changed byte among its literals.
std::string zstd(const std::string& text) {
  // ZSTD_compressBound is the worst-case size, so one ZSTD_compress2 call fits. Its return value,
  // the bytes written, trims the buffer.
  std::string out(ZSTD_compressBound(text.size()), '\0');
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  out.resize(ZSTD_compress2(context, out.data(), out.size(), text.data(), text.size()));
  ZSTD_freeCCtx(context);
  return out;
}

// The output is sized at 1% over the input plus 600 bytes, which is bzip2's own bound for one-call
// compression. The arguments are block size 9, verbosity 0 and work factor 0 (the default). On
// return, `size` holds the bytes written.
std::string bzip2(const std::string& text) {
  std::string out(text.size() + text.size() / 100 + 600, '\0');
  unsigned size = static_cast<unsigned>(out.size());
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(text.data()),
                                     static_cast<unsigned>(text.size()), 9, 0, 0),
            BZ_OK);
  out.resize(size);
  return out;
}

std::string xz(const std::string& text) {
  std::string out(lzma_stream_buffer_bound(text.size()), '\0');
  // lzma_easy_buffer_encode writes from out[size] onward and advances `size`, so it must start at
  // 0.
  std::size_t size = 0;
  EXPECT_EQ(lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(text.data()),
                                    text.size(), reinterpret_cast<std::uint8_t*>(out.data()), &size, out.size()),
            LZMA_OK);
  out.resize(size);
  return out;
}

// Little-endian, low byte first, as every zip field is stored. For example, 0x0102 appends 0x02
// then 0x01. put32 writes its low half first in the same way.
void put16(std::string& out, unsigned v) { out += static_cast<char>(v & 0xFF), out += static_cast<char>(v >> 8); }
void put32(std::string& out, std::uint32_t v) { put16(out, v & 0xFFFF), put16(out, v >> 16); }

// A zip archive of the named members, each stored (method 0) or deflated (8).
std::string zip(const std::vector<std::pair<std::string, std::string>>& members, unsigned method) {
  // Each member gets a local header followed by its data in `out`. Its central-directory entry is
  // collected in `directory`, which is appended after all data with the end record. The CRC and
  // the uncompressed size are always those of the plain text, even when deflated. With no members
  // the result is only the 22-byte end record.
  std::string out, directory;
  for (const auto& [name, text] : members) {
    const std::string data = method == 8 ? raw_deflate(text) : text;
    const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(text.data()),
                                                      static_cast<uInt>(text.size())));
    // The local header's own start, which the directory entry must point back to.
    const auto offset = static_cast<std::uint32_t>(out.size());
    out += "PK\x03\x04";
    // Version 20, flags 0, the method, then time and date left at 0.
    put16(out, 20), put16(out, 0), put16(out, method), put16(out, 0), put16(out, 0);
    put32(out, crc), put32(out, static_cast<std::uint32_t>(data.size())), put32(out, static_cast<std::uint32_t>(text.size()));
    put16(out, static_cast<unsigned>(name.size())), put16(out, 0);
    out += name + data;
    directory += "PK\x01\x02";
    // Version made by and version needed (both 20), flags, method, then the zero time and date and
    // the CRC.
    put16(directory, 20), put16(directory, 20), put16(directory, 0), put16(directory, method);
    put16(directory, 0), put16(directory, 0), put32(directory, crc);
    put32(directory, static_cast<std::uint32_t>(data.size())), put32(directory, static_cast<std::uint32_t>(text.size()));
    put16(directory, static_cast<unsigned>(name.size())), put16(directory, 0), put16(directory, 0);
    // Extra and comment lengths, disk number, internal and external attributes are zero, followed
    // by the local header offset saved above.
    put16(directory, 0), put16(directory, 0), put32(directory, 0), put32(directory, offset);
    directory += name;
  }
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory + "PK\x05\x06";
  // Disk numbers 0, then the entry count on this disk and in total, the directory's size and
  // offset, and a zero comment length.
  put16(out, 0), put16(out, 0), put16(out, static_cast<unsigned>(members.size()));
  put16(out, static_cast<unsigned>(members.size()));
  put32(out, static_cast<std::uint32_t>(directory.size())), put32(out, directory_offset), put16(out, 0);
  return out;
}

// Everything a source hands out, `step` bytes a read; the first error ends it.
Result<std::string> read_all(ByteSource& source, std::size_t step) {
  // Reads into a buffer of exactly `step` bytes until a read returns 0, the end. Every byte
  // counted in a read is appended, so the result is the source's whole output in order.
  std::string text, buffer(step, '\0');
  for (;;) {
    Result<std::size_t> got = source.read(buffer.data(), step);
    if (!got) return got.error_value();
    if (got.value() == 0) return text;
    text.append(buffer.data(), got.value());
  }
}

// open_csv_input hands back a source whose reads are already decompressed and transcoded to UTF-8,
// as the last test here shows for a gzip of Latin-1.
Result<std::string> decode_file(const std::string& path, std::size_t step, TextEncoding encoding = TextEncoding::Utf8) {
  auto source = open_csv_input(path, encoding);
  if (!source) return source.error_value();
  return read_all(source.value(), step);
}

// `format` is what recognise_input must report for the file that `compress` builds. `label` only
// names the case in failure messages.
struct FormatCase {
  const char* label;
  InputFormat format;
  std::function<std::string(const std::string&)> compress;
};

// Zip is covered twice, with the member deflated and stored. Both must be recognised as the same
// Zip format.
std::vector<FormatCase> format_cases() {
  return {
      {"gzip", InputFormat::Gzip, gzip},
      {"zstd", InputFormat::Zstd, zstd},
      {"bzip2", InputFormat::Bzip2, bzip2},
      {"xz", InputFormat::Xz, xz},
      {"zip, deflated", InputFormat::Zip, [](const std::string& t) { return zip({{"data.csv", t}}, 8); }},
      {"zip, stored", InputFormat::Zip, [](const std::string& t) { return zip({{"data.csv", t}}, 0); }},
  };
}

// The file is opened raw and recognise_input is run on that same source; after it, plain reads
// yield the decoded text. input_bytes must equal the file size and text_bytes the decoded length,
// so a reader that stopped early or dropped output fails.
TEST(CsvInput, EveryFormatDecodesToThePlainTextAtEveryReadSize) {
  ScratchDir dir;
  const std::string text = sample_text();
  for (const FormatCase& c : format_cases()) {
    const std::string path = dir.file("in", c.compress(text));
    // Reads of 1 MiB, of just under 64 KiB and of 7 bytes. The read edges therefore fall at many
    // different points against the decoders' buffers.
    for (std::size_t step : {std::size_t{1} << 20, std::size_t{65521}, std::size_t{7}}) {
      auto source = ByteSource::open_file(path);
      ASSERT_TRUE(source.ok());
      auto format = recognise_input(source.value(), TextEncoding::Utf8);
      ASSERT_TRUE(format.ok()) << c.label << ": " << format.error();
      EXPECT_EQ(format.value(), c.format) << c.label;
      auto decoded = read_all(source.value(), step);
      ASSERT_TRUE(decoded.ok()) << c.label << ", reads of " << step << ": " << decoded.error();
      EXPECT_TRUE(decoded.value() == text) << c.label << ", reads of " << step;
      EXPECT_EQ(source->input_bytes(), std::filesystem::file_size(path)) << c.label << ": the whole file is read";
      EXPECT_EQ(source->text_bytes(), text.size()) << c.label;
    }
  }
}

TEST(CsvInput, PlainTextPassesUnchangedWhateverItsName) {
  ScratchDir dir;
  const std::string text = "a,b\n1,2\n";
  // The name ends in .gz but the bytes are plain text. The format must therefore follow the
  // content, and reads of 3 bytes cut inside lines.
  const std::string path = dir.file("looks_compressed.csv.gz", text);
  auto decoded = decode_file(path, 3);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded.value(), text);
}

TEST(CsvInput, StreamsInARowDecodeAsOneText) {
  ScratchDir dir;
  // `c` is far larger than the 4096-byte reads, so the last stream is read in many pieces after
  // two small ones.
  const std::string a = "a,b\n1,2\n", b = "3,4\n", c = std::string(300000, 'x') + "\n";
  const std::vector<std::pair<const char*, std::function<std::string(const std::string&)>>> cases = {
      {"gzip members", gzip}, {"zstd frames", zstd}, {"bzip2 streams", bzip2}, {"xz streams", xz}};
  for (const auto& [label, compress] : cases) {
    // Three separate streams are concatenated in one file. The output must be their texts joined
    // in the same order.
    auto decoded = decode_file(dir.file("multi", compress(a) + compress(b) + compress(c)), 4096);
    ASSERT_TRUE(decoded.ok()) << label << ": " << decoded.error();
    EXPECT_TRUE(decoded.value() == a + b + c) << label;
  }
}

TEST(CsvInput, DamagedInputIsRefusedWithTheFileTheFormatAndTheOffset) {
  ScratchDir dir;
  const std::string text = sample_text();
  for (const FormatCase& c : format_cases()) {
    const std::string whole = c.compress(text);
    std::string flipped = whole;
    // XOR with a nonzero constant changes every one of the 16 bytes starting a third of the way
    // in.
    for (std::size_t i = whole.size() / 3; i < whole.size() / 3 + 16; ++i) flipped[i] = static_cast<char>(flipped[i] ^ 0x5A);
    // Each damaged file must fail at some point while being read through. The error must be of
    // kind Io and carry the path, the format's name and at least one digit, taken as the offset.
    const std::vector<std::pair<std::string, std::string>> damaged = {
        {"truncated", whole.substr(0, whole.size() / 2)},
        {"corrupted", flipped},
    };
    for (const auto& [how, bytes] : damaged) {
      const std::string path = dir.file("damaged.csv", bytes);
      auto decoded = decode_file(path, 1 << 20);
      ASSERT_FALSE(decoded.ok()) << c.label << ", " << how << ": decoded without complaint";
      const std::string& message = decoded.error();
      EXPECT_EQ(decoded.error_kind(), ErrorKind::Io);
      EXPECT_NE(message.find(path), std::string::npos) << c.label << ", " << how << ": " << message;
      EXPECT_NE(message.find(input_format_name(c.format)), std::string::npos) << c.label << ", " << how << ": " << message;
      EXPECT_NE(message.find_first_of("0123456789"), std::string::npos) << c.label << ", " << how << ": " << message;
    }
  }
}

TEST(CsvInput, BytesAfterTheLastStreamAreRefused) {
  ScratchDir dir;
  for (const auto& [label, compress] : std::vector<std::pair<const char*, std::function<std::string(const std::string&)>>>{
           {"gzip", gzip}, {"bzip2", bzip2}, {"zstd", zstd}, {"xz", xz}}) {
    // Only the single-stream formats appear here, and each label must appear in the error, so the
    // label doubles as the format's name in the message.
    const std::string stream = compress("a\n1\n");
    auto decoded = decode_file(dir.file("junk", stream + "junk after it"), 1 << 20);
    ASSERT_FALSE(decoded.ok()) << label;
    EXPECT_NE(decoded.error().find(label), std::string::npos) << decoded.error();
  }
}

TEST(CsvInput, AZipMustHoldExactlyOneFileAndSaysWhatItHolds) {
  ScratchDir dir;
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no members", zip({}, 0)},
      {"two members", zip({{"first.csv", "a\n1\n"}, {"second.csv", "b\n2\n"}}, 8)},
  };
  for (const auto& [label, bytes] : cases) {
    auto decoded = decode_file(dir.file("in.zip", bytes), 1 << 20);
    ASSERT_FALSE(decoded.ok()) << label;
    EXPECT_NE(decoded.error().find("exactly one file"), std::string::npos) << decoded.error();
  }
  // The two-member archive from `cases` again, this time checked for the count and the member
  // names in archive order.
  auto two = decode_file(dir.file("two.zip", std::get<1>(cases[1])), 1 << 20);
  EXPECT_NE(two.error().find("holds 2 (first.csv, second.csv)"), std::string::npos) << two.error();
}

TEST(CsvInput, APipeReadsLikeAFileAndAZipInAPipeIsRefused) {
  const std::string text = "a,b\n1,2\n3,4\n";
  // gzip and plain text must read through a pipe like a file. The zip (whose directory and end
  // record lie after the data, as zip() writes them) must be refused with a message containing
  // "not a pipe".
  for (const auto& [bytes, expect_ok] : std::vector<std::pair<std::string, bool>>{
           {gzip(text), true}, {text, true}, {zip({{"x.csv", text}}, 0), false}}) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_EQ(::write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));  // fits a pipe's buffer
    ::close(ends[1]);
    ByteSource source = ByteSource::borrow_fd(ends[0], "<pipe>");
    auto format = recognise_input(source, TextEncoding::Utf8);
    if (expect_ok) {
      ASSERT_TRUE(format.ok()) << format.error();
      auto decoded = read_all(source, 5);
      ASSERT_TRUE(decoded.ok()) << decoded.error();
      EXPECT_EQ(decoded.value(), text);
    } else {
      ASSERT_FALSE(format.ok());
      EXPECT_NE(format.error().find("not a pipe"), std::string::npos) << format.error();
    }
    ::close(ends[0]);
  }
}

// ---- Transcoding -------------------------------------------------------------------

struct TranscodeCase {
  // Text in `encoding`'s raw bytes.
  const char* label;
  TextEncoding encoding;
  std::string in;
  // The UTF-8 text that the bytes in `in` must become.
  std::string utf8;
};

std::vector<TranscodeCase> transcode_cases() {
  return {
      {"latin-1", TextEncoding::Latin1, "caf\xE9,\xA0x\xFF\n", "caf\xC3\xA9,\xC2\xA0x\xC3\xBF\n"},
      {"cp1252", TextEncoding::Cp1252, "\x80 \x93q\x94 caf\xE9\n", "\xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D caf\xC3\xA9\n"},
      {"utf-16 LE with a pair", TextEncoding::Utf16, std::string("\xFF\xFE" "a\0\xE9\0\x3D\xD8\x00\xDE\n\0", 12),
       "a\xC3\xA9\xF0\x9F\x98\x80\n"},
      {"utf-16 BE", TextEncoding::Utf16, std::string("\xFE\xFF\0a\x20\xAC\0\n", 8), "a\xE2\x82\xAC\n"},
  };
}

TEST(Transcoder, GivesTheSameUtf8HoweverTheInputIsCut) {
  for (const TranscodeCase& c : transcode_cases()) {
    // Every cut from 0 to the full length is tried, including cuts inside the byte-order mark, a
    // code unit or a surrogate pair. The transcoder must carry the unfinished bytes from the first
    // convert call into the second.
    for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
      Transcoder transcoder(c.encoding);
      // kMaxTranscodeGrowth times the input bounds the output. convert returns the bytes written,
      // so the second call writes straight after the first.
      std::string out(kMaxTranscodeGrowth * c.in.size() + 8, '\0');
      auto first = transcoder.convert(std::string_view(c.in).substr(0, cut), out.data());
      ASSERT_TRUE(first.ok()) << c.label << ", cut at " << cut << ": " << first.error();
      auto second = transcoder.convert(std::string_view(c.in).substr(cut), out.data() + first.value());
      ASSERT_TRUE(second.ok()) << c.label << ", cut at " << cut << ": " << second.error();
      // All input has arrived, so finish must find nothing left over.
      EXPECT_TRUE(transcoder.finish().ok()) << c.label;
      EXPECT_EQ(out.substr(0, first.value() + second.value()), c.utf8) << c.label << ", cut at " << cut;
    }
  }
}

TEST(Transcoder, RefusesWhatHasNoCharacterWithItsOffset) {
  const std::vector<std::tuple<const char*, TextEncoding, std::string, std::string>> cases = {
      {"cp1252 undefined byte", TextEncoding::Cp1252, "ab\x81", "byte 0x81 at byte offset 2"},
      {"utf-16 without a byte-order mark", TextEncoding::Utf16, std::string("a\0b\0", 4), "byte-order mark"},
      {"utf-16 lone low surrogate", TextEncoding::Utf16, std::string("\xFF\xFE" "a\0\x00\xDC", 6), "at byte offset 4"},
      {"utf-16 high surrogate then a letter", TextEncoding::Utf16, std::string("\xFF\xFE\x3D\xD8" "a\0", 6),
       "at byte offset 2"},
  };
  for (const auto& [label, encoding, in, expected] : cases) {
    Transcoder transcoder(encoding);
    std::string out(64, '\0');
    auto made = transcoder.convert(in, out.data());
    ASSERT_FALSE(made.ok()) << label;
    EXPECT_NE(made.error().find(expected), std::string::npos) << label << ": " << made.error();
  }
  // Five bytes: the mark, "a" and one stray byte. convert accepts them and holds the stray byte,
  // and only finish refuses.
  Transcoder odd(TextEncoding::Utf16);
  std::string out(64, '\0');
  ASSERT_TRUE(odd.convert(std::string("\xFF\xFE" "a\0b", 5), out.data()).ok());
  EXPECT_FALSE(odd.finish().ok()) << "text that ends inside a UTF-16 code unit";
}

// The workers cut Latin-1 and Windows-1252 untranscoded, so the sizes and
// white space told from the raw bytes must be what the UTF-8 text shows:
// checked for every byte of both.
TEST(Transcoder, SingleByteSizesAndWhiteSpaceAgreeWithTheUtf8TheyBecome) {
  for (const TextEncoding encoding : {TextEncoding::Latin1, TextEncoding::Cp1252}) {
    // All 256 bytes in both encodings. An undefined byte is allowed only for Windows-1252 in
    // 0x80..0x9F, so Latin-1 must map every byte.
    for (unsigned b = 0; b < 256; ++b) {
      const std::string in(1, static_cast<char>(b));
      std::string out(kMaxTranscodeGrowth, '\0');
      const SingleByteResult made = transcode_single_byte(in, encoding, out.data());
      if (made.undefined_at) {
        EXPECT_TRUE(encoding == TextEncoding::Cp1252 && b >= 0x80 && b < 0xA0) << b;
        continue;
      }
      out.resize(made.written);
      // The size predicted from the raw byte must equal the UTF-8 bytes actually written.
      // White-space-only on the raw byte must agree with trimming the UTF-8 to nothing.
      EXPECT_EQ(single_byte_utf8_size(in, encoding), out.size()) << text_encoding_name(encoding) << " byte " << b;
      EXPECT_EQ(single_byte_white_space_only(in, encoding), trim_white_space(out).empty())
          << text_encoding_name(encoding) << " byte " << b;
    }
  }
}

// The workers transcode a piece in its own buffer, from the end back: it
// must give what the forward transcoder gives, for text of every byte.
TEST(Transcoder, InPlaceFromTheEndGivesWhatForwardGives) {
  // A linear congruential generator with a fixed seed gives the same inputs on every run. Its top
  // byte is taken as each input byte.
  std::uint32_t state = 12345;
  for (const TextEncoding encoding : {TextEncoding::Latin1, TextEncoding::Cp1252}) {
    for (std::size_t size : {0, 1, 2, 7, 64, 1000}) {
      std::string in;
      while (in.size() < size) {
        state = state * 1103515245u + 12345u;
        const auto b = static_cast<char>(state >> 24);
        // Undefined bytes are skipped, so the forward transcoder never fails and the two results
        // compare whole.
        if (!first_undefined_byte(std::string_view(&b, 1), encoding)) in += b;
      }
      const auto utf8_size = static_cast<std::size_t>(single_byte_utf8_size(in, encoding));
      std::string forward(utf8_size, '\0');
      ASSERT_EQ(transcode_single_byte(in, encoding, forward.data()).written, utf8_size);
      // The input fills the front of a buffer grown to the UTF-8 size. Each byte becomes at least
      // one output byte, so writing from the end back never overwrites input not yet read.
      std::string buffer = in;
      buffer.resize(utf8_size);
      transcode_single_byte_in_place(buffer.data(), in.size(), utf8_size, encoding);
      EXPECT_EQ(buffer, forward) << text_encoding_name(encoding) << ", " << size << " bytes";
    }
  }
  // 0x80 is defined in Windows-1252 (the euro, above), so the first undefined byte is 0x9D at
  // index 3, not 0x81. Latin-1 has no undefined bytes, so nullopt.
  EXPECT_EQ(first_undefined_byte("ab\x80\x9D\x81", TextEncoding::Cp1252), std::optional<std::size_t>(3));
  EXPECT_EQ(first_undefined_byte("ab\x9D", TextEncoding::Latin1), std::nullopt);
}

TEST(CsvInput, TranscodesAfterDecompressing) {
  ScratchDir dir;
  const std::string latin = "name\ncaf\xE9\n";
  // A gzip of Latin-1 read in 3-byte steps must come out as UTF-8, with 0xE9 becoming C3 A9. The
  // bytes are therefore decompressed first and transcoded after.
  auto decoded = decode_file(dir.file("l.gz", gzip(latin)), 3, TextEncoding::Latin1);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded.value(), "name\ncaf\xC3\xA9\n");
}

}  // namespace
}  // namespace drux
