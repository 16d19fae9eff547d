// Decoders behind ByteSource, one loop for every format: the compressed
// bytes stream through a 256 KiB buffer, and a format's step function
// (inflate, ZSTD_decompressStream, BZ2_bzDecompress, lzma_code, or a copy
// for a stored zip member) turns as much of it as fits into the caller's
// buffer. The loop owns refilling, the offsets in error messages, the test
// for truncation (the input has ended and the decoder can make no progress
// inside a stream) and the start of each further gzip or bzip2 stream,
// whose magic bytes it checks so that trailing junk is refused, not
// ignored. A zip archive's directory is read first, with pread, to find
// its one member; the member is then read front to back like the others.
#include "python_bindings/csv/csv_input.h"

#include <bzlib.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "drux_v2/base/system_error.h"

namespace drux {

namespace {

// Size of the buffer that compressed input is read into. When refill finds it full of bytes the
// decoder has not consumed, it reports that the decoder makes no progress rather than waiting for
// more input.
constexpr std::size_t kInputBuffer = std::size_t{1} << 18;
// The longest signature format_of tests, the xz one. recognise_input reads at most this many bytes
// to choose a format.
constexpr std::size_t kMagicBytes = 6;
// The most an xz stream may ask for: xz -9 needs 65 MiB.
constexpr std::uint64_t kXzMemoryLimit = std::uint64_t{256} << 20;
// A zip directory larger than this is not one CSV file's.
constexpr std::uint64_t kMaxZipDirectory = std::uint64_t{1} << 24;

// Every input message starts with the source's name and goes out as an I/O error.
Error input_error(const std::string& name, const std::string& message) {
  return io_error(name + ": " + message);
}

// Classifies a file by its leading bytes. A signature longer than the `n` bytes available cannot
// match, so a file shorter than every signature is Plain. A zip may begin with a member header or,
// when empty, with the end-of-directory record; both are accepted here, and an empty archive is
// refused later for holding no file.
InputFormat format_of(const unsigned char* b, std::size_t n) {
  if (n >= 2 && b[0] == 0x1F && b[1] == 0x8B) return InputFormat::Gzip;
  if (n >= 4 && b[0] == 0x28 && b[1] == 0xB5 && b[2] == 0x2F && b[3] == 0xFD) return InputFormat::Zstd;
  if (n >= 4 && b[0] == 'P' && b[1] == 'K' && ((b[2] == 3 && b[3] == 4) || (b[2] == 5 && b[3] == 6))) {
    return InputFormat::Zip;
  }
  if (n >= 4 && b[0] == 'B' && b[1] == 'Z' && b[2] == 'h' && b[3] >= '1' && b[3] <= '9') return InputFormat::Bzip2;
  if (n >= 6 && std::memcmp(b, "\xFD" "7zXZ\0", 6) == 0) return InputFormat::Xz;
  return InputFormat::Plain;
}

// Reads a little-endian unsigned integer of `bytes` bytes (at most 8), most significant byte
// first. For example, {0x34, 0x12} read as 2 bytes gives 0x1234.
std::uint64_t le(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The one file of a zip archive, from its central directory.
struct ZipMember {
  std::string name;
  // Bit 0 marks an encrypted member, which is refused.
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  // `compressed`, `size` and `local_header` start as the directory's 32-bit values and are widened
  // from the zip64 extra field when those values are saturated.
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint64_t local_header = 0;
};

// Reads exactly `size` bytes at `offset` without moving the file offset, so later front-to-back
// reads of the descriptor are unaffected. Short reads are continued and EINTR is retried. A read
// that returns nothing means the file ended early and is reported as truncation.
Result<std::string> pread_exactly(int fd, std::uint64_t offset, std::uint64_t size, const std::string& name) {
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return input_error(name, system_error_text(errno));
    if (got == 0) return input_error(name, "zip archive is truncated: its directory runs past the end of the file");
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

// Finds the archive's single file from its end-of-directory record and central directory. The
// archive needs a regular file descriptor because both structures sit at the file's end.
Result<ZipMember> find_zip_member(int fd, const std::string& name) {
  struct stat info;
  if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return input_error(name, "a zip archive can only be read from a file, not a pipe (its list of members is at "
                             "its end); unzip -p it into the pipe instead");
  }
  const auto file_size = static_cast<std::uint64_t>(info.st_size);
  // The end-of-directory record is 22 bytes and may be followed by a comment of up to 65535 bytes,
  // so this tail must contain it.
  const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, 22 + 65535);
  auto tail = pread_exactly(fd, file_size - tail_size, tail_size, name);
  if (!tail) return tail.error_value();
  const auto* t = reinterpret_cast<const unsigned char*>(tail->data());
  std::optional<std::size_t> eocd;
  // Scans backwards from the last place a whole 22-byte record fits, so the signature nearest the
  // end wins. For a 22-byte tail only index 0 is tested; for a shorter tail nothing is.
  for (std::size_t i = tail_size >= 22 ? tail_size - 22 + 1 : 0; i-- > 0;) {
    if (t[i] == 'P' && t[i + 1] == 'K' && t[i + 2] == 5 && t[i + 3] == 6) {
      eocd = i;
      break;
    }
  }
  if (!eocd) {
    return input_error(name, "zip archive is truncated or corrupt: no end-of-directory record in its last " +
                                 std::to_string(tail_size) + " bytes");
  }
  const unsigned char* e = t + *eocd;
  // Entry count, directory size and directory offset sit at fixed offsets in the record.
  std::uint64_t entries = le(e + 10, 2);
  std::uint64_t directory_size = le(e + 12, 4);
  std::uint64_t directory_offset = le(e + 16, 4);
  // An all-ones value in any of the three means the real value is in the zip64 record.
  if (entries == 0xFFFF || directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF) {
    // Zip64: a locator 20 bytes before the record points at the larger record.
    if (*eocd < 20 || std::memcmp(e - 20, "PK\x06\x07", 4) != 0) {
      return input_error(name, "zip archive is corrupt: its zip64 directory locator is missing");
    }
    auto record = pread_exactly(fd, le(e - 20 + 8, 8), 56, name);
    if (!record) return record.error_value();
    const auto* r = reinterpret_cast<const unsigned char*>(record->data());
    if (std::memcmp(r, "PK\x06\x06", 4) != 0) return input_error(name, "zip archive is corrupt: bad zip64 directory");
    entries = le(r + 32, 8);
    directory_size = le(r + 40, 8);
    directory_offset = le(r + 48, 8);
  }
  // Compared by subtraction: a zip64 offset may be anything up to 2^64 - 1.
  if (directory_size > kMaxZipDirectory || directory_size > file_size ||
      directory_offset > file_size - directory_size) {
    return input_error(name, "zip archive is corrupt: its directory lies outside the file");
  }
  auto directory = pread_exactly(fd, directory_offset, directory_size, name);
  if (!directory) return directory.error_value();
  const auto* d = reinterpret_cast<const unsigned char*>(directory->data());
  std::vector<ZipMember> files;
  std::vector<std::string> names;
  // Byte position of the next entry within the directory buffer.
  std::size_t at = 0;
  for (std::uint64_t k = 0; k < entries; ++k) {
    // An entry has a 46-byte fixed part followed by its name, extra field and comment. Both the
    // fixed part and the variable lengths are checked against the directory size before any of
    // them is read.
    if (at + 46 > directory_size || std::memcmp(d + at, "PK\x01\x02", 4) != 0) {
      return input_error(name, "zip archive is corrupt: bad directory entry " + std::to_string(k + 1));
    }
    const unsigned char* h = d + at;
    const std::size_t name_size = le(h + 28, 2), extra_size = le(h + 30, 2), comment_size = le(h + 32, 2);
    if (at + 46 + name_size + extra_size + comment_size > directory_size) {
      return input_error(name, "zip archive is corrupt: bad directory entry " + std::to_string(k + 1));
    }
    ZipMember member;
    member.name.assign(reinterpret_cast<const char*>(h + 46), name_size);
    member.flags = static_cast<std::uint16_t>(le(h + 8, 2));
    member.method = static_cast<std::uint16_t>(le(h + 10, 2));
    member.crc = static_cast<std::uint32_t>(le(h + 16, 4));
    member.compressed = le(h + 20, 4);
    member.size = le(h + 24, 4);
    member.local_header = le(h + 42, 4);
    // Zip64 extra field: the 64-bit forms of the fields saturated above, in this order.
    const unsigned char* x = h + 46 + name_size;
    // Walks the extra field's blocks, each with a 2-byte id and a 2-byte length. The walk stops at
    // a block that would run past the field. Only block id 1 is used, and only saturated fields
    // take one 8-byte value each.
    for (std::size_t i = 0; i + 4 <= extra_size;) {
      const std::size_t id = le(x + i, 2), length = le(x + i + 2, 2);
      if (i + 4 + length > extra_size) break;
      if (id == 1) {
        std::size_t f = i + 4;
        for (std::uint64_t* field : {&member.size, &member.compressed, &member.local_header}) {
          if (*field == 0xFFFFFFFF && f + 8 <= i + 4 + length) {
            *field = le(x + f, 8);
            f += 8;
          }
        }
      }
      i += 4 + length;
    }
    at += 46 + name_size + extra_size + comment_size;
    // Every entry is listed for the error message, but one with an empty name or a trailing '/' is
    // not counted as a file.
    names.push_back(member.name);
    if (!member.name.empty() && member.name.back() != '/') files.push_back(std::move(member));
  }
  // A directory entry alongside one file still passes. Two files, or none, are refused, and the
  // message names every entry, joined by ", ".
  if (files.size() != 1) {
    std::string listed;
    for (const std::string& n : names) listed += (listed.empty() ? "" : ", ") + n;
    return input_error(name, "a zip archive must hold exactly one file, and this one holds " +
                                 std::to_string(files.size()) + (names.empty() ? "" : " (" + listed + ")") +
                                 "; extract the CSV file and pass it instead");
  }
  ZipMember& member = files.front();
  if (member.flags & 1) return input_error(name, "zip member " + member.name + " is encrypted; decrypt it first");
  if (member.method != 0 && member.method != 8) {
    return input_error(name, "zip member " + member.name + " uses compression method " +
                                 std::to_string(member.method) + "; only stored (0) and deflate (8) are read");
  }
  // A local header has a 30-byte fixed part. Testing `file_size < 30` first keeps the subtraction
  // from wrapping.
  if (file_size < 30 || member.local_header > file_size - 30) {
    return input_error(name, "zip archive is corrupt: bad member offset");
  }
  return std::move(member);
}

}  // namespace

// Decoding state that ByteSource holds once a compressed format or a non-UTF-8 encoding is
// recognised. It is reached through kFilterOps.
struct ByteSource::Filter {
  InputFormat format = InputFormat::Plain;
  std::string name;

  // Compressed bytes: in[pos, end) not yet decoded; in[0] is input byte `base`.
  std::unique_ptr<char[]> in;
  std::size_t pos = 0;
  std::size_t end = 0;
  std::uint64_t base = 0;
  // Set once read_input returns 0. After that, refill does nothing.
  bool input_ended = false;
  bool in_stream = false;  // inside a gzip/bzip2 stream, zstd frame or zip member
  // No more decoded bytes will come, so decode returns what it has and later calls return 0.
  bool ended = false;

  // Each decoder has a flag or pointer saying it was initialised, so the destructor ends only
  // those. `z` serves both gzip and deflated zip members.
  z_stream z{};
  bool z_ready = false;
  ZSTD_DStream* zstd = nullptr;
  bz_stream bz{};
  bool bz_ready = false;
  lzma_stream xz = LZMA_STREAM_INIT;
  bool xz_ready = false;

  std::optional<ZipMember> zip;
  std::uint64_t zip_left = 0;  // compressed bytes of the member not yet decoded
  // Running CRC-32 and byte count of the member's decoded bytes, checked against the directory
  // when the member ends.
  std::uint32_t zip_crc = 0;
  std::uint64_t zip_produced = 0;

  // Present only when the input's encoding is not UTF-8.
  std::optional<Transcoder> transcoder;
  std::unique_ptr<char[]> text;  // decoded bytes waiting to be transcoded
  std::size_t text_size = 0;
  std::string pending;  // transcoded bytes a small read had no room for
  // Bytes of `pending` already handed out. When it equals the size, `pending` is empty.
  std::size_t pending_used = 0;

  ~Filter() {
    if (z_ready) inflateEnd(&z);
    if (zstd) ZSTD_freeDStream(zstd);
    if (bz_ready) BZ2_bzDecompressEnd(&bz);
    if (xz_ready) lzma_end(&xz);
  }

  // Absolute input position of `in[pos]`, used in messages. For example, base 262144 and pos 10
  // give byte 262154.
  std::uint64_t offset() const { return base + pos; }

  Error corrupt(const std::string& detail) const {
    return input_error(name, std::string("corrupt ") + input_format_name(format) + " data at byte " +
                                 std::to_string(offset()) + " of the input: " + detail);
  }
  Error truncated() const {
    return input_error(name, std::string("the ") + input_format_name(format) +
                                 " data is truncated: the input ends at byte " + std::to_string(offset()) +
                                 " inside a compressed stream");
  }

  // Moves what is left to the front and reads more after it.
  Status refill(ByteSource& source) {
    // Unconsumed bytes are kept and moved to the front. `base` advances by what was dropped, so
    // offset() stays the same.
    if (input_ended) return {};
    std::memmove(in.get(), in.get() + pos, end - pos);
    base += pos;
    end -= pos;
    pos = 0;
    // A full buffer that still cannot be decoded would otherwise make decode loop forever.
    if (end == kInputBuffer) return corrupt("the decoder makes no progress");
    Result<std::size_t> got = source.read_input(in.get() + end, kInputBuffer - end);
    if (!got) return input_error(name, got.error());
    if (got.value() == 0) input_ended = true;
    end += got.value();
    return {};
  }

  // Waits for `n` bytes in the buffer, or the end of the input.
  Status want(ByteSource& source, std::size_t n) {
    // This may stop with fewer than `n` bytes at the end of input, so callers check the count
    // again.
    while (end - pos < n && !input_ended) {
      if (Status s = refill(source); !s) return s;
    }
    return {};
  }

  Status start_stream(ByteSource& source);
  Status finish_zip_member(ByteSource& source);

  struct Step {
    std::size_t consumed = 0;
    std::size_t produced = 0;
    bool stream_end = false;
    std::optional<std::string> error;
  };
  Step step(char* out, std::size_t room);
  Result<std::size_t> decode(ByteSource& source, char* out, std::size_t room);
};

// Prepares the next stream when decode is between streams and input remains. For gzip and bzip2
// this is where the leading bytes are checked, so trailing bytes that are not another stream are
// refused.
Status ByteSource::Filter::start_stream(ByteSource& source) {
  switch (format) {
    case InputFormat::Gzip: {
      if (Status s = want(source, 2); !s) return s;
      const auto* b = reinterpret_cast<const unsigned char*>(in.get() + pos);
      if (end - pos < 2 || b[0] != 0x1F || b[1] != 0x8B) {
        return input_error(name, "corrupt gzip data at byte " + std::to_string(offset()) +
                                     " of the input: bytes after the last gzip stream that do not start another");
      }
      // The gzip decoder is reused by resetting it; the bzip2 one below is ended and initialised
      // afresh for each stream.
      if (inflateReset(&z) != Z_OK) return corrupt("cannot restart the decoder");
      break;
    }
    case InputFormat::Bzip2: {
      if (Status s = want(source, 4); !s) return s;
      if (format_of(reinterpret_cast<const unsigned char*>(in.get() + pos), end - pos) != InputFormat::Bzip2) {
        return input_error(name, "corrupt bzip2 data at byte " + std::to_string(offset()) +
                                     " of the input: bytes after the last bzip2 stream that do not start another");
      }
      if (bz_ready) BZ2_bzDecompressEnd(&bz);
      bz = bz_stream{};
      bz_ready = BZ2_bzDecompressInit(&bz, 0, 0) == BZ_OK;
      if (!bz_ready) throw std::bad_alloc();
      break;
    }
    case InputFormat::Zip: {
      // The bytes before the member's local header, then the header itself.
      std::uint64_t skip = zip->local_header - offset();
      while (skip > 0) {
        if (pos == end) {
          if (Status s = refill(source); !s) return s;
          if (pos == end) return truncated();
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(skip, end - pos));
        pos += n;
        skip -= n;
      }
      if (Status s = want(source, 30); !s) return s;
      const auto* h = reinterpret_cast<const unsigned char*>(in.get() + pos);
      if (end - pos < 30 || std::memcmp(h, "PK\x03\x04", 4) != 0) {
        return input_error(name, "zip archive is corrupt: no member header at byte " + std::to_string(offset()));
      }
      // The name and extra lengths are taken from the local header itself, at bytes 26 and 28,
      // because they can differ from the directory's.
      std::uint64_t header_rest = le(h + 26, 2) + le(h + 28, 2);
      pos += 30;
      while (header_rest > 0) {
        if (pos == end) {
          if (Status s = refill(source); !s) return s;
          if (pos == end) return truncated();
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(header_rest, end - pos));
        pos += n;
        header_rest -= n;
      }
      // Limits step to the member's data, so the directory after it is never fed to the decoder.
      zip_left = zip->compressed;
      break;
    }
    // A zstd decoder starts the next frame by itself, and xz is never between streams before its
    // end, so neither needs setting up.
    default:
      break;
  }
  in_stream = true;
  return {};
}

// A stored zip member is whole once its bytes are copied; a deflated one
// must end exactly there. Its size and CRC-32 are then checked, and the
// directory after it is read to the end, so the whole file counts as read.
Status ByteSource::Filter::finish_zip_member(ByteSource& source) {
  if (zip_produced != zip->size || zip_crc != zip->crc) {
    return input_error(name, "corrupt zip data: member " + zip->name + ", ending at byte " +
                                 std::to_string(offset()) + " of the input, decodes to " +
                                 std::to_string(zip_produced) + " bytes with CRC-32 " + std::to_string(zip_crc) +
                                 ", but its directory says " + std::to_string(zip->size) + " bytes with CRC-32 " +
                                 std::to_string(zip->crc));
  }
  // Discarding the buffer before each refill keeps it from ever filling, so refill's no-progress
  // error cannot trigger while reading to the end.
  while (!input_ended) {
    pos = end;
    if (Status s = refill(source); !s) return s;
  }
  pos = end;
  // After the single member, decode produces nothing more.
  ended = true;
  return {};
}

// One decoder call from `in[pos, end)` into `out[0, room)`. It reports counts only; decode
// advances `pos` and handles errors and stream ends.
ByteSource::Filter::Step ByteSource::Filter::step(char* out, std::size_t room) {
  Step step;
  const std::size_t available = end - pos;
  char* const next = in.get() + pos;
  switch (format) {
    case InputFormat::Gzip:
    case InputFormat::Zip: {
      std::size_t usable = available;
      if (format == InputFormat::Zip) usable = static_cast<std::size_t>(std::min<std::uint64_t>(usable, zip_left));
      // A stored member is copied. For example, with 100 bytes left and room 60, 60 bytes are
      // copied; the next call copies 40 and ends the stream. An empty stored member ends at once,
      // because 0 == 0.
      if (format == InputFormat::Zip && zip->method == 0) {
        const std::size_t n = std::min(usable, room);
        std::memcpy(out, next, n);
        step.consumed = step.produced = n;
        step.stream_end = zip_left == n;
        break;
      }
      z.next_in = reinterpret_cast<Bytef*>(next);
      // zlib's counts are 32-bit, so both sides are capped at 2^30 bytes per call.
      z.avail_in = static_cast<uInt>(std::min<std::size_t>(usable, 1u << 30));
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = static_cast<uInt>(std::min<std::size_t>(room, 1u << 30));
      const uInt in_before = z.avail_in, out_before = z.avail_out;
      const int rc = inflate(&z, Z_NO_FLUSH);
      step.consumed = in_before - z.avail_in;
      step.produced = out_before - z.avail_out;
      if (rc == Z_STREAM_END) {
        step.stream_end = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        step.error = z.msg != nullptr ? z.msg : "invalid compressed data";
      }
      break;
    }
    case InputFormat::Zstd: {
      ZSTD_inBuffer input{next, available, 0};
      ZSTD_outBuffer output{out, room, 0};
      const std::size_t hint = ZSTD_decompressStream(zstd, &output, &input);
      step.consumed = input.pos;
      step.produced = output.pos;
      if (ZSTD_isError(hint)) {
        step.error = ZSTD_getErrorName(hint);
      } else if (hint == 0) {
        step.stream_end = true;
      }
      break;
    }
    case InputFormat::Bzip2: {
      bz.next_in = next;
      bz.avail_in = static_cast<unsigned>(std::min<std::size_t>(available, 1u << 30));
      bz.next_out = out;
      bz.avail_out = static_cast<unsigned>(std::min<std::size_t>(room, 1u << 30));
      const unsigned in_before = bz.avail_in, out_before = bz.avail_out;
      const int rc = BZ2_bzDecompress(&bz);
      step.consumed = in_before - bz.avail_in;
      step.produced = out_before - bz.avail_out;
      if (rc == BZ_STREAM_END) {
        step.stream_end = true;
      } else if (rc != BZ_OK) {
        step.error = rc == BZ_MEM_ERROR ? "out of memory" : "invalid compressed data";
      }
      break;
    }
    case InputFormat::Xz: {
      xz.next_in = reinterpret_cast<const std::uint8_t*>(next);
      xz.avail_in = available;
      xz.next_out = reinterpret_cast<std::uint8_t*>(out);
      xz.avail_out = room;
      // Once input has ended, LZMA_FINISH lets the decoder tell a finished stream from a truncated
      // one.
      const lzma_ret rc = lzma_code(&xz, input_ended ? LZMA_FINISH : LZMA_RUN);
      step.consumed = available - xz.avail_in;
      step.produced = room - xz.avail_out;
      if (rc == LZMA_STREAM_END) {
        step.stream_end = true;
      } else if (rc == LZMA_MEMLIMIT_ERROR) {
        step.error = "the stream needs more than 256 MiB of memory to decode";
      } else if (rc != LZMA_OK && !(rc == LZMA_BUF_ERROR && step.consumed + step.produced == 0)) {
        step.error = rc == LZMA_FORMAT_ERROR ? "not xz data" : "invalid compressed data";
      }
      break;
    }
    // Plain input never reaches here, because decode returns before calling step.
    case InputFormat::Plain:
      break;
  }
  return step;
}

// Fills `out` until it is full or the data has ended. It returns 0 only at the end, so a caller
// can treat 0 as end of input.
Result<std::size_t> ByteSource::Filter::decode(ByteSource& source, char* out, std::size_t room) {
  if (format == InputFormat::Plain) {
    Result<std::size_t> got = source.read_input(out, room);
    if (!got) return input_error(name, got.error());
    return got;
  }
  std::size_t produced = 0;
  while (produced < room && !ended) {
    if (pos == end) {
      if (Status s = refill(source); !s) return s.error_value();
    }
    // Between streams: input that has ended with nothing buffered is a clean end; otherwise the
    // next stream must start here.
    if (!in_stream) {
      if (pos == end && input_ended) {
        ended = true;
        break;
      }
      if (Status s = start_stream(source); !s) return s.error_value();
    }
    const Step step = this->step(out + produced, room - produced);
    pos += step.consumed;
    produced += step.produced;
    if (format == InputFormat::Zip) {
      zip_left -= step.consumed;
      // The CRC covers only the bytes this step added at the end of `out`.
      zip_crc = static_cast<std::uint32_t>(crc32(zip_crc, reinterpret_cast<const Bytef*>(out + produced - step.produced),
                                                 static_cast<uInt>(step.produced)));
      zip_produced += step.produced;
    }
    // The zip counts are updated before any error is returned.
    if (step.error) return corrupt(*step.error);
    if (step.stream_end) {
      in_stream = false;
      // For gzip and bzip2 the loop goes on to look for another stream. A zip member that ends
      // early is corrupt. A zip member that ends on time has its size and CRC checked.
      ended = format == InputFormat::Xz;  // its decoder has taken every concatenated stream
      if (format == InputFormat::Zip) {
        if (zip_left != 0) return corrupt("the member's deflate data ends before its recorded size");
        if (Status s = finish_zip_member(source); !s) return s.error_value();
      }
      continue;
    }
    // No progress at all. If the input or the member's bytes are exhausted, the stream was cut
    // short. Otherwise more input is read; refill fails if the buffer is already full.
    if (step.consumed == 0 && step.produced == 0) {
      const bool member_done = format == InputFormat::Zip && zip_left == 0;
      if ((input_ended && pos == end) || member_done) return truncated();
      if (pos == end || step.produced == 0) {
        if (input_ended) return truncated();
        if (Status s = refill(source); !s) return s.error_value();
      }
    }
  }
  return produced;
}

namespace {

// Transcodes into `out`, which has room for what `want` decoded bytes can become.
Result<std::size_t> transcode_into(ByteSource::Filter& filter, ByteSource& source, char* out, std::size_t want) {
  // The decoded-text buffer only grows and is reused across reads.
  if (filter.text_size < want) {
    filter.text = std::make_unique_for_overwrite<char[]>(want);
    filter.text_size = want;
  }
  for (;;) {
    Result<std::size_t> got = filter.decode(source, filter.text.get(), want);
    if (!got) return got;
    // Decoding gave nothing, so input has ended and the transcoder is finished, which may fail. A
    // conversion that yields no bytes goes round again, so 0 is returned only at the end.
    if (got.value() == 0) {
      if (Status s = filter.transcoder->finish(); !s) return input_error(filter.name, s.error());
      return std::size_t{0};
    }
    Result<std::size_t> made = filter.transcoder->convert(std::string_view(filter.text.get(), got.value()), out);
    if (!made) return input_error(filter.name, made.error());
    if (made.value() > 0) return made;
  }
}

Result<std::size_t> filter_read(ByteSource::Filter& filter, ByteSource& source, char* out, std::size_t room) {
  // Without a transcoder, decoded bytes go straight to the caller.
  if (!filter.transcoder) return filter.decode(source, out, room);
  constexpr std::size_t kSmallRead = 64;
  // When `pending` is empty and the read is large enough, the decoded byte count is chosen so that
  // its transcoded form fits in `room` at kMaxTranscodeGrowth, with 4 bytes spare.
  if (filter.pending_used == filter.pending.size() && room >= kSmallRead) {
    return transcode_into(filter, source, out, (room - 4) / kMaxTranscodeGrowth);
  }
  // A read too small to transcode into goes through `pending`.
  if (filter.pending_used == filter.pending.size()) {
    filter.pending.resize(kSmallRead);
    Result<std::size_t> made = transcode_into(filter, source, filter.pending.data(), (kSmallRead - 4) / kMaxTranscodeGrowth);
    if (!made) return made;
    filter.pending.resize(made.value());
    filter.pending_used = 0;
  }
  const std::size_t n = std::min(room, filter.pending.size() - filter.pending_used);
  std::memcpy(out, filter.pending.data() + filter.pending_used, n);
  filter.pending_used += n;
  return n;
}

void filter_destroy(ByteSource::Filter* filter) { delete filter; }

// The functions ByteSource calls for each read and to free the filter.
constexpr ByteSource::FilterOps kFilterOps{filter_read, filter_destroy};

}  // namespace

const char* input_format_name(InputFormat format) {
  switch (format) {
    case InputFormat::Plain: return "plain";
    case InputFormat::Gzip: return "gzip";
    case InputFormat::Zstd: return "zstd";
    case InputFormat::Zip: return "zip";
    case InputFormat::Bzip2: return "bzip2";
    case InputFormat::Xz: return "xz";
  }
  // Reached only for a value outside the enumeration.
  return "plain";
}

// Reads up to six leading bytes, fewer for a short file, and puts them back, so the chosen decoder
// reads the file from its first byte. Plain UTF-8 gets no filter at all. Any other combination
// gets a Filter, which the source owns from set_filter on and frees through filter_destroy.
Result<InputFormat> recognise_input(ByteSource& source, TextEncoding encoding) {
  std::string magic(kMagicBytes, '\0');
  Result<std::size_t> got = source.read_input_fully(magic.data(), magic.size());
  if (!got) return got.error_value();
  magic.resize(got.value());
  const InputFormat format = format_of(reinterpret_cast<const unsigned char*>(magic.data()), magic.size());
  source.put_back(std::move(magic));
  if (format == InputFormat::Plain && encoding == TextEncoding::Utf8) return format;

  auto filter = std::make_unique<ByteSource::Filter>();
  filter->format = format;
  filter->name = source.name();
  if (encoding != TextEncoding::Utf8) filter->transcoder.emplace(encoding);
  if (format != InputFormat::Plain) filter->in = std::make_unique_for_overwrite<char[]>(kInputBuffer);
  switch (format) {
    case InputFormat::Gzip:
    case InputFormat::Zip:
      if (format == InputFormat::Zip) {
        // The directory is read with pread, which leaves the file offset alone, so the put-back
        // bytes and the stream that follows still start at byte 0.
        auto member = find_zip_member(source.fd(), source.name());
        if (!member) return member.error_value();
        filter->zip = std::move(member).value();
      }
      // Window 15 + 16 makes zlib decode a gzip wrapper; -15 makes it read a zip member's raw
      // deflate.
      if (inflateInit2(&filter->z, format == InputFormat::Gzip ? 15 + 16 : -15) != Z_OK) throw std::bad_alloc();
      filter->z_ready = true;
      break;
    case InputFormat::Zstd:
      filter->zstd = ZSTD_createDStream();
      if (filter->zstd == nullptr) throw std::bad_alloc();
      break;
    case InputFormat::Xz:
      // LZMA_CONCATENATED lets one decoder read every xz stream in turn, and the limit refuses
      // streams that need more memory.
      if (lzma_stream_decoder(&filter->xz, kXzMemoryLimit, LZMA_CONCATENATED) != LZMA_OK) throw std::bad_alloc();
      filter->xz_ready = true;
      break;
    case InputFormat::Bzip2:
    case InputFormat::Plain:
      break;  // bzip2 starts its decoder with each stream
  }
  source.set_filter(filter.release(), &kFilterOps);
  return format;
}

// Opens the file and installs its decoder. A recognition error is returned in place of the source.
Result<ByteSource> open_csv_input(const std::string& path, TextEncoding encoding) {
  auto source = ByteSource::open_file(path, ByteSource::Errors::Named);
  if (!source) return source;
  if (auto format = recognise_input(source.value(), encoding); !format) return format.error_value();
  return source;
}

}  // namespace drux
