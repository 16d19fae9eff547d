// The record cutter's pieces, parsed, must give exactly the records of a
// plain byte-at-a-time parser of the same dialect (Python's csv module's
// states, plus blank records skipped and unquoted fields trimmed), each on
// the line the plain parser counts, whatever the piece size; a quoted field
// open at the end must be refused by both. The text is read in place in
// reads of a chosen size, or read ahead from a file in memory.
//
// Deliberately not here: UTF-8 (the workers check it) and max_record_bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "python_bindings/csv/record_cutter.h"

using namespace drux;

namespace {

struct Record {
  std::vector<std::string> fields;
  std::uint64_t line = 1;
  bool operator==(const Record&) const = default;
};

struct Parsed {
  std::vector<Record> records;
  bool open_quote = false;
};

// The reference: one state per byte, no lookahead but CRLF's.
Parsed reference(std::string_view text, const CsvDialect& dialect) {
  enum { StartField, InField, InQuotes, QuoteInQuotes } state = StartField;
  Parsed out;
  std::uint64_t line = 1;
  std::size_t i = 0;
  if (text.substr(0, 3) == kUtf8Bom) i = 3;
  for (std::uint64_t skipped = 0; skipped < dialect.skip_rows && i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      ++skipped;
      ++line;
    }
  }
  Record record;
  std::string field;
  bool quoted = false;
  bool record_quoted = false;
  std::size_t record_start = i;
  auto end_field = [&] {
    record.fields.push_back(quoted || !dialect.trim ? field : std::string(trim_white_space(field)));
    field.clear();
    quoted = false;
  };
  auto end_record = [&](std::size_t content_end) {
    end_field();
    const std::string_view content = text.substr(record_start, content_end - record_start);
    if (record_quoted || !is_blank_record(content, dialect)) out.records.push_back(record);
    record = Record{};
    record_quoted = false;
    state = StartField;
  };
  record.line = line;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    const bool line_end = c == '\n' || c == '\r';
    if (state == InQuotes) {
      if (c == kQuote) {
        state = QuoteInQuotes;
      } else {
        field += c;
        if (line_end && !(c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) ++line;
      }
      continue;
    }
    if (state == QuoteInQuotes && c == kQuote) {
      field += c;
      state = InQuotes;
      continue;
    }
    if (c == dialect.delimiter) {
      end_field();
      state = StartField;
      continue;
    }
    if (line_end) {
      end_record(i);
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      ++line;
      record_start = i + 1;
      record.line = line;
      continue;
    }
    if (state == StartField && dialect.quoting && c == kQuote) {
      state = InQuotes;
      quoted = record_quoted = true;
      continue;
    }
    field += c;
    state = InField;
  }
  if (state == InQuotes) {
    out.open_quote = true;
  } else if (record_start < text.size()) {
    end_record(text.size());
  }
  return out;
}

// The text as a regular file in memory, which the cutter reads ahead on a
// thread of its own; closed with the object.
struct MemoryFile {
  int fd;
  explicit MemoryFile(std::string_view text) : fd(static_cast<int>(::memfd_create("fuzz.csv", 0))) {
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::lseek(fd, 0, SEEK_SET) != 0) {
      std::abort();
    }
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() { ::close(fd); }
};

// The same text through a byte source that hands out at most `read_size`
// bytes a read (so reads end anywhere in the cutter's 64-byte steps), or
// (read_size 0) from a file read ahead, then the cutter and the parser.
Parsed cut(std::string_view text, const CsvDialect& dialect, std::uint64_t chunk_rows, std::size_t read_size) {
  Parsed out;
  std::size_t taken = 0;
  std::optional<MemoryFile> file;
  if (read_size == 0) file.emplace(text);
  ByteSource source = file ? ByteSource::borrow_fd(file->fd, "fuzz.csv")
                           : ByteSource::from_pull(
                                 [text, &taken, read_size](char* buffer, std::size_t size) -> Result<std::size_t> {
                                   const std::size_t n = std::min({size, read_size, text.size() - taken});
                                   std::memcpy(buffer, text.data() + taken, n);
                                   taken += n;
                                   return n;
                                 },
                                 "fuzz.csv");
  if (file && !source.may_read_ahead()) std::abort();
  RecordCutter cutter(std::move(source), "fuzz.csv", dialect, chunk_rows);
  auto first = cutter.first_record(false);
  if (!first) {
    out.open_quote = true;
    return out;
  }
  RecordParser parser(dialect);
  CsvPiece piece;
  bool short_piece_seen = false;
  for (;;) {
    Result<bool> more = cutter.next(piece);
    if (!more) {
      out.open_quote = true;
      return out;
    }
    if (!more.value()) break;
    // Only the last piece may hold fewer than chunk_rows records.
    if (short_piece_seen) std::abort();
    if (piece.rows < chunk_rows) short_piece_seen = true;
    std::size_t records = 0;
    const char* p = piece.bytes.data();
    const char* const end = p + piece.bytes.size();
    while (p < end) {
      Record record;
      record.line = piece_line(piece, static_cast<std::size_t>(p - piece.bytes.data()));
      const auto take = [&](std::string_view field) { record.fields.emplace_back(field); };
      // As the workers do: a piece the cutter found free of quoted fields and lone CRs is split as lines.
      p = piece.split_as_lines ? parser.parse_plain(p, end, take) : parser.parse(p, end, take);
      out.records.push_back(std::move(record));
      ++records;
    }
    if (records != piece.rows) std::abort();
  }
  if (cutter.bytes_read() != text.size()) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const std::uint8_t flags = in.take_u8();
  CsvDialect dialect;
  dialect.delimiter = ",;\t "[flags & 3];
  dialect.quoting = (flags & 4) == 0;
  dialect.trim = (flags & 8) == 0;
  dialect.skip_rows = (flags >> 4) & 3;
  const std::uint64_t chunk_rows = 1 + ((flags >> 6) & 3);
  const std::uint8_t reads = in.take_u8();
  // 0: a file's reads, in place; 1: read ahead from a file; else reads of that many bytes.
  const std::size_t read_size = reads == 0 ? std::size_t{1} << 20 : reads == 1 ? 0 : std::size_t{reads};
  const std::string_view text(reinterpret_cast<const char*>(in.rest.data()), in.rest.size());
  const Parsed expected = reference(text, dialect);
  const Parsed got = cut(text, dialect, chunk_rows, read_size);
  if (expected.open_quote != got.open_quote) std::abort();
  if (!expected.open_quote && expected.records != got.records) std::abort();
  return 0;
}
