// The record cutter where its reads end: a CRLF, a doubled quote and a
// closing quote split by the 1 MiB read; every quote and line-end form at
// every place of its 64-byte step; blank records dropped with their lines
// still counted, and its refusals with their lines; a file read ahead on
// its own thread cut exactly as when read in place. Random text
// against a byte-at-a-time parser is fuzz/record_cutter.cpp's job.
#include "python_bindings/csv/record_cutter.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "test_support.h"

namespace drux {
namespace {

constexpr std::size_t kReadSize = std::size_t{1} << 20;  // the cutter's read

struct CutRecord {
  std::vector<std::string> fields;
  std::uint64_t line = 0;
  bool operator==(const CutRecord&) const = default;
};

struct Cut {
  std::vector<CutRecord> records;
  std::vector<std::size_t> rows_per_piece;
  std::string error;
};

// Hands out `text` as a file's reads do: as much as is asked for, while it
// lasts; read in place, as a pull function always is.
ByteSource pulled_text(const std::string& text) {
  return ByteSource::from_pull(
      [&text, taken = std::size_t{0}](char* buffer, std::size_t size) mutable -> Result<std::size_t> {
        const std::size_t n = std::min(size, text.size() - taken);
        std::memcpy(buffer, text.data() + taken, n);
        taken += n;
        return n;
      },
      "t.csv");
}

Cut cut_text(const std::string& text, CsvDialect dialect = {}, std::uint64_t chunk_rows = 2) {
  RecordCutter cutter(pulled_text(text), "t.csv", dialect, chunk_rows);
  Cut out;
  auto first = cutter.first_record(false);
  if (!first) {
    out.error = first.error();
    return out;
  }
  RecordParser parser(dialect);
  CsvPiece piece;
  for (;;) {
    auto more = cutter.next(piece);
    if (!more) {
      out.error = more.error();
      return out;
    }
    if (!more.value()) break;
    out.rows_per_piece.push_back(piece.rows);
    const char* p = piece.bytes.data();
    const char* end = p + piece.bytes.size();
    while (p < end) {
      CutRecord record;
      record.line = piece_line(piece, static_cast<std::size_t>(p - piece.bytes.data()));
      const auto take = [&](std::string_view f) { record.fields.emplace_back(f); };
      // As the workers do: a piece the cutter found free of quoted fields and lone CRs is split as lines.
      p = piece.split_as_lines ? parser.parse_plain(p, end, take) : parser.parse(p, end, take);
      out.records.push_back(record);
    }
  }
  return out;
}

TEST(RecordCutter, ReadEdgesInsideALineEndOrAQuotedFieldChangeNothing) {
  // The byte at the edge of the first read is each of these in turn.
  struct Case {
    const char* name;
    std::string at_edge;    // ends exactly at the first read's last byte
    std::string after;      // starts the second read
    std::vector<std::string> last_fields;
  };
  const std::vector<Case> cases = {
      {"CR of a CRLF", "x\r", "\ny\n", {"y"}},
      {"first quote of a doubled quote", "\"a\"", "\"b\"\n", {"a\"b"}},
      {"closing quote", "\"a\"", "\ny\n", {"y"}},
      {"lone CR", "x\r", "y\n", {"y"}},
  };
  for (const Case& c : cases) {
    std::string text = "h\n";
    text += std::string(kReadSize - text.size() - c.at_edge.size() - 1, 'p') + "\n";
    text += c.at_edge + c.after;
    const Cut got = cut_text(text);
    ASSERT_EQ(got.error, "") << c.name;
    ASSERT_FALSE(got.records.empty()) << c.name;
    EXPECT_EQ(got.records.back().fields, c.last_fields) << c.name;
    EXPECT_EQ(got.records.back().line, c.name == std::string("first quote of a doubled quote") ? 3u : 4u) << c.name;
  }
}

TEST(RecordCutter, EveryQuoteAndLineEndFormReadsTheSameAtEveryPlaceInA64ByteBlock) {
  // The same records moved one byte further at a time, so each quote, CRLF,
  // lone CR and blank record falls on each byte of a 64-byte step, first and
  // last included, and pieces of 1, 2 and many records cut the steps anywhere.
  const std::string records =
      ",\"a\r\nb\",\"c\"\"d\ne\"\r\n"  // quoted CRLF and LF, a doubled quote before one, a CRLF
      + std::string(75, 't') + "\r" + std::string(75, 'u') + "\n"  // steps of plain text, a lone CR
      "\n  \n"                           // blank records
      "\"\"\"\n\"\"\",\"\"\n"               // doubled quotes around a quoted LF; an empty quoted field
      "e,f\"g\rz\n"                     // a quote that is text; a lone CR
      "\"q\"x\"y\",w\n"                  // text after a closing quote, quotes in it text
      "last";                            // no line end
  for (std::size_t shift = 0; shift <= 140; ++shift) {
    const std::string padding(shift, 'p');
    const std::vector<CutRecord> expected = {{{"h"}, 1},
                                             {{padding, "a\r\nb", "c\"d\ne"}, 2},
                                             {{std::string(75, 't')}, 5},
                                             {{std::string(75, 'u')}, 6},
                                             {{"\"\n\"", ""}, 9},
                                             {{"e", "f\"g"}, 11},
                                             {{"z"}, 12},
                                             {{"qx\"y\"", "w"}, 13},
                                             {{"last"}, 14}};
    // Each bitmap builder this CPU runs: they differ in which bitmaps they skip.
    for (const BitmapWidth width : {BitmapWidth::Avx512, BitmapWidth::Avx2, BitmapWidth::Sse2}) {
      if (!cut_with_bitmaps(width)) continue;
      for (const std::uint64_t chunk_rows : {1u, 2u, 1000u}) {
        const Cut got = cut_text("h\n" + padding + records, CsvDialect{}, chunk_rows);
        ASSERT_EQ(got.error, "") << shift;
        EXPECT_EQ(got.records, expected) << "shift " << shift << ", rows per piece " << chunk_rows
                                         << ", bitmap width " << static_cast<int>(width);
      }
    }
    cut_with_bitmaps(BitmapWidth::Widest);
  }
}

TEST(RecordCutter, BlankRecordsAreDroppedAndTheirLinesStillCounted) {
  const Cut got = cut_text("\n\nh\n1\n\n \r\n\t\r2\n\"q\nr\"\n\n3", CsvDialect{}, 2);
  ASSERT_EQ(got.error, "");
  // The first record (line 3) is read as data here: the cutter peeked at it.
  const std::vector<CutRecord> expected = {
      {{"h"}, 3}, {{"1"}, 4}, {{"2"}, 8}, {{"q\nr"}, 9}, {{"3"}, 12}};
  EXPECT_EQ(got.records, expected);
  EXPECT_EQ(got.rows_per_piece, (std::vector<std::size_t>{2, 2, 1}));
}

// Everything a piece tells its worker but two: input_end (read ahead, that
// is where the reader had got to) and split_as_lines, which a quote met in
// the 64-byte block after the cut may clear, wherever the reads ended; it
// must only never be set on a piece that a quote or a lone CR is in.
struct PieceSeen {
  std::string bytes;
  std::size_t rows;
  std::uint64_t first_line, first_byte, source_bytes;
  std::vector<std::uint64_t> dropped;  // offset, lines and bytes of each entry
  bool operator==(const PieceSeen&) const = default;
};

bool splits_as_lines(const std::string& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '"' || (bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n'))) return false;
  }
  return true;
}

std::vector<PieceSeen> pieces_of(ByteSource source, const CsvDialect& dialect, std::uint64_t chunk_rows,
                                 std::string& error) {
  RecordCutter cutter(std::move(source), "t.csv", dialect, chunk_rows);
  std::vector<PieceSeen> seen;
  if (auto first = cutter.first_record(true); !first) {
    error = first.error();
    return seen;
  }
  CsvPiece piece;
  for (;;) {
    auto more = cutter.next(piece);
    if (!more) {
      error = more.error();
      return seen;
    }
    if (!more.value()) return seen;
    PieceSeen& p = seen.emplace_back(PieceSeen{std::string(piece.bytes.data(), piece.bytes.size()), piece.rows,
                                               piece.first_line, piece.first_byte, piece.source_bytes, {}});
    if (piece.split_as_lines && !splits_as_lines(p.bytes)) error += "piece " + std::to_string(seen.size()) + " split as lines; ";
    for (const DroppedRecords& d : piece.dropped_lines) p.dropped.insert(p.dropped.end(), {d.offset, d.lines, d.bytes});
  }
}

TEST(RecordCutter, ReadAheadCutsAFileAsReadingItInPlaceDoes) {
  // Rows of 1 byte to 300 KiB, so slabs sized by the last piece both fall
  // short of a piece and run past it, and a record cut across a slab's end
  // is sometimes longer than the room in front of the next; blank records,
  // CRLFs, quoted line ends, and text that ends inside a quoted field.
  std::mt19937 random(7);
  std::string text = "h1,h2\n";
  for (int row = 0; row < 20000; ++row) {
    const unsigned kind = random() % 1000;
    if (kind == 0) {
      text += std::string(random() % (300 << 10), 'w') + "\n";
    } else if (kind < 40) {
      text += "\n  \r\n";
    } else if (kind < 100) {
      text += "\"q\nr\",\"s\"\"t\"\r\n";
    } else {
      text += std::to_string(random()) + "," + std::string(random() % 120, 'v') + "\n";
    }
  }
  test::ScratchDir dir;
  // A pipe is read in place: its read may wait on the writer.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  EXPECT_FALSE(ByteSource::borrow_fd(pipe_ends[0], "pipe").may_read_ahead());
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  // Under a smaller max_record_bytes, the quoted field open at the end is
  // refused for its length before it is refused for being open.
  CsvDialect small;
  small.max_record_bytes = 320 << 10;
  for (const bool open_quote : {false, true}) {
    const std::string all = open_quote ? text + "\"open\nquote" + std::string(400 << 10, 'x') : text;
    const std::string path = dir.file("t.csv", all);
    for (const auto& [dialect, chunk_rows] : {std::pair{CsvDialect{}, 7u}, std::pair{CsvDialect{}, 500u},
                                              std::pair{CsvDialect{}, 3000u}, std::pair{small, 500u}}) {
      std::string ahead_error, in_place_error;
      auto file = ByteSource::open_file(path);
      ASSERT_TRUE(file.ok());
      ASSERT_TRUE(file->may_read_ahead());
      const std::vector<PieceSeen> ahead = pieces_of(std::move(file).value(), dialect, chunk_rows, ahead_error);
      ByteSource pulled = pulled_text(all);
      ASSERT_FALSE(pulled.may_read_ahead());
      const std::vector<PieceSeen> in_place = pieces_of(std::move(pulled), dialect, chunk_rows, in_place_error);
      EXPECT_EQ(ahead_error, in_place_error) << chunk_rows;
      EXPECT_EQ(ahead_error.empty(), !open_quote) << ahead_error;
      if (open_quote && dialect.max_record_bytes == small.max_record_bytes) {
        EXPECT_NE(ahead_error.find("a record longer than"), std::string::npos) << ahead_error;
      }
      ASSERT_EQ(ahead.size(), in_place.size()) << chunk_rows;
      for (std::size_t i = 0; i < ahead.size(); ++i) {
        const PieceSeen& a = ahead[i];
        const PieceSeen& b = in_place[i];
        EXPECT_TRUE(a == b) << "rows per piece " << chunk_rows << ", piece " << i << ": " << a.bytes.size() << "/"
                            << b.bytes.size() << " bytes, " << a.rows << "/" << b.rows << " rows, line " << a.first_line
                            << "/" << b.first_line << ", byte " << a.first_byte << "/" << b.first_byte << ", from "
                            << a.source_bytes << "/" << b.source_bytes << ", " << a.dropped.size() << "/"
                            << b.dropped.size() << " drops";
      }
      if (!open_quote) {  // every byte after the header is in a piece, kept or dropped
        std::uint64_t cut = 0;
        for (const PieceSeen& p : ahead) cut += p.source_bytes;
        EXPECT_EQ(cut, all.size() - std::strlen("h1,h2\n")) << chunk_rows;
      }
    }
  }
}

TEST(RecordCutter, RefusalsNameTheirLine) {
  CsvDialect small;
  small.max_record_bytes = 100;
  struct Case {
    std::string text;
    CsvDialect dialect;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"h\n1\n\"open\n\n", CsvDialect{}, "t.csv, line 3: a quoted field opens here and is still open"},
      {"h\n" + std::string(300, 'x'), small, "t.csv, line 2: a record"},
      {"h\n\"" + std::string(3 * kReadSize, 'x'), small, "quote on line 2 is an ordinary character"},
  };
  for (const Case& c : cases) {
    const Cut got = cut_text(c.text, c.dialect);
    EXPECT_NE(got.error.find(c.message), std::string::npos) << got.error;
  }
}

}  // namespace
}  // namespace drux
