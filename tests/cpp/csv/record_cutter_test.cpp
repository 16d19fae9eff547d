// The record cutter where its reads end: a CRLF, a doubled quote and a
// closing quote split by the 1 MiB read; every quote and line-end form at
// every place of its 64-byte step; blank records dropped with their lines
// still counted, and its refusals with their lines. Random text
// against a byte-at-a-time parser is fuzz/record_cutter.cpp's job.
#include "python_bindings/csv/record_cutter.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

Cut cut_text(const std::string& text, CsvDialect dialect = {}, std::uint64_t chunk_rows = 2) {
  // Hands out the text as a file's reads do: as much as is asked for, while it lasts.
  std::size_t taken = 0;
  ByteSource source = ByteSource::from_pull(
      [&text, &taken](char* buffer, std::size_t size) -> Result<std::size_t> {
        const std::size_t n = std::min(size, text.size() - taken);
        std::memcpy(buffer, text.data() + taken, n);
        taken += n;
        return n;
      },
      "t.csv");
  RecordCutter cutter(std::move(source), "t.csv", dialect, chunk_rows);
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
