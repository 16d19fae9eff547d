// The threaded conversion against the sequential one: for every input and
// worker count the same bytes (creation time aside) or the same refusal,
// file order kept for errors, the target replaced only by a finished file,
// and every thread gone when the call returns. The stress case is the one
// the ThreadSanitizer build runs.
// Deliberately not here: the report lines, which only the sequential
// conversion prints (csv_converter_test), and the per-chunk reports to a
// monitor and the compression levels, which the Python tests check through
// drux.convert_csv (test_monitor_bridge.py, test_convert_csv.py).
#include "python_bindings/csv/parallel_convert.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "drux_v2/read/drux_reader.h"
#include "drux_v2/format/kval.h"
#include "drux_v2/write/streaming_writer.h"
#include "python_bindings/csv/csv_converter.h"
#include "python_bindings/csv/csv_types.h"
#include "python_bindings/csv/line_reader.h"
#include "test_support.h"

namespace drux {
namespace {

namespace fs = std::filesystem;

using test::ScratchDir;
using test::slurp;
using test::StderrCapture;

// The conversion output keeps an eight-byte field at this offset; masked zeroes those eight bytes
// so that two files written at different moments can still be compared byte for byte.
constexpr std::size_t kCreationTimeOffset = 24;

// Options with every other field left at its default, so only the worker count differs between the
// runs being compared.
ParallelConvertOptions jobs_of(unsigned jobs) {
  ParallelConvertOptions options;
  options.jobs = jobs;
  return options;
}

// compress_csv's outcome, with its report kept off the test's output.
Result<ConvertResult> sequential(const ScratchDir& dir, const std::string& csv, const std::string& out) {
  // The capture redirects standard error into a scratch file for as long as `quiet` lives, which
  // covers the whole compress_csv call, so its report lines never reach the test's output.
  StderrCapture quiet(dir.path("stderr.txt"));
  return compress_csv(csv, out);
}

// Output shorter than 32 bytes, such as an empty or cut-short file, is returned unchanged rather
// than being indexed past its end.
std::string masked(std::string bytes) {
  if (bytes.size() >= kCreationTimeOffset + 8) bytes.replace(kCreationTimeOffset, 8, 8, '\0');
  return bytes;
}

// `rows` data lines of a few ragged fields, with blank and white-space
// lines, CRLF and Unicode space between them as `mixed` asks.
std::string rows_csv(std::size_t rows, bool mixed, unsigned seed = 7) {
  // A fixed seed makes the text the same on every call, so the sequential and threaded conversions
  // read identical bytes.
  std::mt19937 rng(seed);
  std::string csv = "id, name ,score,tag\n";
  for (std::size_t i = 0; i < rows; ++i) {
    if (mixed) {
      // Cases 0 to 2 put a blank line, a line of ASCII white space, or a line of U+3000 and U+00A0
      // before about 3 rows in 16. The generator is only drawn from when `mixed` is set, so the
      // plain text is fully fixed: `i` followed by three numbers.
      switch (rng() % 16) {
        case 0: csv += "\n"; break;
        case 1: csv += " \t \r\n"; break;
        case 2: csv += "\xE3\x80\x80\xC2\xA0\n"; break;
        default: break;
      }
    }
    csv += std::to_string(i);
    // Mixed rows get 0 to 5 extra fields, which is fewer or more than the four header names. Plain
    // rows get exactly three, matching the header.
    const unsigned fields = mixed ? rng() % 6 : 3;
    for (unsigned f = 0; f < fields; ++f) {
      csv += ',';
      csv.append(rng() % 4, ' ');
      csv += std::to_string(rng() % 1000);
    }
    // About one mixed line in three ends with CRLF; every other line ends with LF.
    csv += mixed && rng() % 3 == 0 ? "\r\n" : "\n";
  }
  return csv;
}

std::string random_text(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  // Every character is ASCII, so the text is valid UTF-8. Its commas and line breaks produce
  // ragged rows and blank lines at random places.
  const std::string alphabet = "abc,, \n\r\t0123456789";
  std::string out(size, ' ');
  for (char& ch : out) ch = alphabet[rng() % alphabet.size()];
  return out;
}

// Drawing all 256 byte values makes the text almost surely invalid UTF-8. Whether the conversion
// should refuse it is taken from the sequential run, not assumed here.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, ' ');
  for (char& ch : out) ch = static_cast<char>(rng() % 256);
  return out;
}

std::string with_bad_byte_in_row(std::string csv, std::size_t row) {
  std::size_t at = 0;
  for (std::size_t line = 0; line <= row; ++line) at = csv.find('\n', at) + 1;
  csv.insert(csv.begin() + static_cast<std::ptrdiff_t>(at), '\xFF');
  return csv;
}

struct InputCase {
  const char* label;
  std::string csv;
};

// convert_csv's refusal of the first 0xFF byte of `text`, read from `path`.
std::string bad_byte_message(const std::string& path, const std::string& text) {
  const std::size_t at = text.find('\xFF');
  const auto line = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1;
  return std::string(kInvalidUtf8Message) + ": " + path + ", line " + std::to_string(line) + ", byte offset " +
         std::to_string(at) + " (0xFF); if the file is not UTF-8, pass encoding=\"cp1252\" (or \"latin-1\", \"utf-16\")";
}

// The same refusal: convert_csv says where an invalid UTF-8 byte is, after
// compress_csv's own message, and names an input it cannot read before
// compress_csv's system text.
void expect_same_message(const std::string& got, const std::string& expected, const std::string& csv,
                         const std::string& label) {
  // For invalid UTF-8 only the prefix up to "line " and the encoding hint are checked; the exact
  // line and offset are checked by bad_byte_message.
  if (expected == kInvalidUtf8Message) {
    EXPECT_EQ(got.rfind(expected + ": " + csv + ", line ", 0), 0u) << label << ": " << got;
    EXPECT_NE(got.find("encoding=\"cp1252\""), std::string::npos) << label << ": " << got;
  } else if (expected.find("(os error ") != std::string::npos && expected.find(": ") == std::string::npos) {
    EXPECT_EQ(got, "Cannot read " + csv + ": " + expected) << label;
  } else {
    EXPECT_EQ(got, expected) << label;
  }
}

// CountsRowsAndChunks expects 3 chunks for 2 * 65536 + 5 rows, so 65536 rows fill one chunk. The
// 65,535, 65,536 and 65,537 cases sit just under, exactly at and just over that edge.
std::vector<InputCase> input_cases() {
  return {
      {"one row", "a,b,c\n1,2,3\n"},
      {"header only", "a,b\n"},
      {"header only without line feed", "a,b"},
      {"single line feed", "\n"},
      {"byte-order mark", "\xEF\xBB\xBFid,v\n1,2\n"},
      {"last line without line feed, lone CR", "a\n1\n2\r"},
      {"65,535 rows", rows_csv(65535, false)},
      {"65,536 rows", rows_csv(65536, false)},
      {"65,537 rows", rows_csv(65537, false)},
      {"65,536 rows then blank lines", rows_csv(65536, false) + "\n \r\n\xE3\x80\x80\n"},
      {"four chunks and some, ragged, blank lines, CRLF", rows_csv(4 * 65536 + 17, true)},
      {"random text", "x,y\n" + random_text(600000, 3)},
      {"random bytes", random_bytes(300000, 5)},
      {"invalid UTF-8 in the third row", with_bad_byte_in_row(rows_csv(1000, false), 3)},
      {"invalid UTF-8 in a late chunk", with_bad_byte_in_row(rows_csv(3 * 65536, false), 3 * 65536 - 5)},
      {"invalid UTF-8 in a blank line after the last row", rows_csv(65536, false) + " \xC3\n"},
  };
}

// Every input is converted once sequentially, then with 1, 2 and 7 workers. All three worker
// counts must match that single reference.
TEST(ParallelConvert, SameBytesOrSameRefusalAsTheSequentialConversion) {
  ScratchDir dir;
  for (const InputCase& c : input_cases()) {
    const std::string csv = dir.file("in.csv", c.csv);
    const auto expected = sequential(dir, csv, dir.path("seq.drux"));
    for (unsigned jobs : {1u, 2u, 7u}) {
      const std::string label = std::string(c.label) + ", jobs " + std::to_string(jobs);
      const std::string out = dir.path("par.drux");
      // Removing the output first means a file left by an earlier run cannot satisfy or spoil the
      // exists check on a failure.
      fs::remove(out);
      const auto got = convert_csv(csv, out, jobs_of(jobs));
      // Whichever side failed has its message printed, so a mismatch in outcome shows the reason.
      ASSERT_EQ(got.ok(), expected.ok()) << label << ": " << (got.ok() ? expected.error() : got.error());
      if (!got.ok()) {
        expect_same_message(got.error(), expected.error(), csv, label);
        EXPECT_EQ(got.error_kind(), expected.error_kind()) << label;
        EXPECT_FALSE(fs::exists(out)) << label << ": a failed conversion left an output";
        continue;
      }
      // EXPECT_TRUE of a comparison reports only the label on a mismatch, instead of printing two
      // files of several megabytes.
      EXPECT_TRUE(masked(slurp(out)) == masked(slurp(dir.path("seq.drux")))) << label << ": bytes differ";
      EXPECT_EQ(got->csv_size, expected->csv_size) << label;
      EXPECT_EQ(got->drux_size, expected->drux_size) << label;
      // The threaded result's saved_percent must equal the sequential result's compression_ratio.
      EXPECT_DOUBLE_EQ(got->saved_percent, expected->compression_ratio) << label;
    }
  }
}

TEST(ParallelConvert, CountsRowsAndChunks) {
  ScratchDir dir;
  // 2 * 65536 + 5 rows split into 65536, 65536 and 5, which gives three chunks.
  const auto got = convert_csv(dir.file("in.csv", rows_csv(2 * 65536 + 5, false)), dir.path("out.drux"), jobs_of(3));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->rows, 2u * 65536 + 5);
  EXPECT_EQ(got->chunks, 3u);
  EXPECT_GT(got->seconds, 0.0);
}

struct RefusalCase {
  const char* label;
  // Sets up the paths; returns {csv, drux}.
  std::function<std::pair<std::string, std::string>(const ScratchDir&)> setup;
};

TEST(ParallelConvert, RefusesWhatTheSequentialConversionRefusesWithTheSameKindAndMessage) {
  // Each setup returns the CSV path and the output path. All of them are built inside the fresh
  // ScratchDir of their own run.
  const std::vector<RefusalCase> cases = {
      {"missing CSV", [](const ScratchDir& d) { return std::pair{d.path("none.csv"), d.path("out.drux")}; }},
      {"empty CSV", [](const ScratchDir& d) { return std::pair{d.file("e.csv", ""), d.path("out.drux")}; }},
      {"CSV is a directory",
       [](const ScratchDir& d) {
         fs::create_directory(d.path("dir.csv"));
         return std::pair{d.path("dir.csv"), d.path("out.drux")};
       }},
      {"CSV is a FIFO",
       [](const ScratchDir& d) {
         ::mkfifo(d.path("fifo.csv").c_str(), 0600);
         return std::pair{d.path("fifo.csv"), d.path("out.drux")};
       }},
      {"invalid UTF-8 header", [](const ScratchDir& d) { return std::pair{d.file("b.csv", "a,\xC3(\n1\n"), d.path("o")}; }},
      {"output directory missing",
       [](const ScratchDir& d) { return std::pair{d.file("g.csv", "a\n1\n"), d.path("no/such/out.drux")}; }},
      {"output is a directory",
       [](const ScratchDir& d) {
         fs::create_directory(d.path("outdir"));
         return std::pair{d.file("g.csv", "a\n1\n"), d.path("outdir")};
       }},
      {"output is the input", [](const ScratchDir& d) { return std::pair{d.file("g.csv", "a\n1\n"), d.path("g.csv")}; }},
  };
  for (const RefusalCase& c : cases) {
    // A new directory per case keeps the reused names such as g.csv and out.drux from one case
    // away from the next.
    ScratchDir dir;
    const auto [csv, out] = c.setup(dir);
    const auto expected = sequential(dir, csv, out);
    // Each case is first confirmed to be a sequential refusal; only then must the threaded
    // conversion refuse it in the same way.
    ASSERT_FALSE(expected.ok()) << c.label;
    for (unsigned jobs : {1u, 4u}) {
      const auto got = convert_csv(csv, out, jobs_of(jobs));
      ASSERT_FALSE(got.ok()) << c.label;
      expect_same_message(got.error(), expected.error(), csv, c.label);
      EXPECT_EQ(got.error_kind(), expected.error_kind()) << c.label;
    }
    // No file with ".tmp-" in its name may survive a refusal from either conversion.
    for (const auto& entry : fs::directory_iterator(dir.path(""))) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
          << c.label << ": left " << entry.path();
    }
  }
}

TEST(ParallelConvert, FifoIsRefusedBeforeAnyRead) {
  ScratchDir dir;
  const std::string fifo = dir.path("in.csv");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading blocks until a writer opens it, and none ever does here. This test
  // can only finish if the file type is checked before the open.
  const auto got = convert_csv(fifo, dir.path("out.drux"), jobs_of(2));  // would block forever on open
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "CSV file is not a regular file: " + fifo);
  EXPECT_EQ(got.error_kind(), ErrorKind::Io);
}

// A failure keeps the old file whole and leaves no temporary file.
TEST(ParallelConvert, FailedConversionKeepsTheExistingTarget) {
  ScratchDir dir;
  const std::string out = dir.file("out.drux", "the old file");
  // The bad byte sits in the third chunk, so with two workers the earlier chunks may already be
  // written when the failure is found.
  const std::string text = with_bad_byte_in_row(rows_csv(3 * 65536, false), 2 * 65536 + 9);
  const std::string bad = dir.file("bad.csv", text);
  const auto got = convert_csv(bad, out, jobs_of(2));
  ASSERT_FALSE(got.ok());
  // The byte starts the line after the header and 2 * 65536 + 9 rows.
  EXPECT_EQ(got.error(), bad_byte_message(bad, text));
  EXPECT_NE(got.error().find(" line " + std::to_string(2 * 65536 + 11) + ","), std::string::npos) << got.error();
  EXPECT_EQ(slurp(out), "the old file");
  // Only out.drux and bad.csv remain in the directory, so no partial or temporary output is left
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path("")), fs::directory_iterator()), 2);

  // A later good conversion still replaces the old target, and the new file starts with "DRUX".
  ASSERT_TRUE(convert_csv(dir.file("good.csv", "a\n1\n"), out, jobs_of(2)).ok());
  EXPECT_EQ(slurp(out).substr(0, 4), "DRUX");
}

TEST(ParallelConvert, ProgressRunsOnTheCallingThreadAndCanCancel) {
  ScratchDir dir;
  const std::string csv = dir.file("in.csv", rows_csv(6 * 65536, false));
  const std::uint64_t size = fs::file_size(csv);
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<std::uint64_t> done;
  bool on_caller = true;
  ParallelConvertOptions options = jobs_of(3);
  options.progress = [&](std::uint64_t bytes, std::uint64_t total) {
    // This flag stays true only if every call runs on the calling thread and reports the full file
    // size as the total.
    on_caller = on_caller && std::this_thread::get_id() == caller && total == size;
    done.push_back(bytes);
    return true;
  };
  ASSERT_TRUE(convert_csv(csv, dir.path("out.drux"), options).ok());
  EXPECT_TRUE(on_caller);
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done.back(), size);
  // Successive byte counts may repeat but never go down, and the last one equals the file size.
  for (std::size_t i = 1; i < done.size(); ++i) EXPECT_LE(done[i - 1], done[i]);

  // Returning false from progress cancels the conversion. The error is kCancelledMessage and no
  // output file is created.
  options.progress = [](std::uint64_t, std::uint64_t) { return false; };
  const auto cancelled = convert_csv(csv, dir.path("cancelled.drux"), options);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), kCancelledMessage);
  EXPECT_FALSE(fs::exists(dir.path("cancelled.drux")));
}

TEST(ParallelConvert, CsvThatShrinksWhileReadIsRefused) {
  ScratchDir dir;
  const std::string csv = dir.file("in.csv", rows_csv(12 * 65536, false));
  ParallelConvertOptions options = jobs_of(1);
  // The first call comes after the first chunk is written, when reading has not reached the end.
  options.progress = [&](std::uint64_t, std::uint64_t) {
    // Every call cuts the file to 1000 bytes; after the first call, the later ones change nothing.
    fs::resize_file(csv, 1000);
    return true;
  };
  const auto got = convert_csv(csv, dir.path("out.drux"), options);
  ASSERT_FALSE(got.ok());
  // The rfind call at position 0 is a prefix test, so text following the path is allowed.
  EXPECT_EQ(got.error().rfind("CSV file changed size while it was read: " + csv, 0), 0u) << got.error();
  EXPECT_FALSE(fs::exists(dir.path("out.drux")));
}

// Many conversions with failures at different places, for the
// ThreadSanitizer build: every path must join its threads and hand chunks
// over without a race.
TEST(ParallelConvert, StressManyWorkersWithFailuresAndCancellations) {
  ScratchDir dir;
  const std::string good = dir.file("good.csv", rows_csv(5 * 65536 + 3, true, 11));
  // Row 2 * 65536 is the first row of the third chunk, so the failure is found after two chunks
  // have been handed out.
  const std::string bad_text = with_bad_byte_in_row(rows_csv(5 * 65536, false), 2 * 65536);
  const std::string bad = dir.file("bad.csv", bad_text);
  const auto reference = sequential(dir, good, dir.path("ref.drux"));
  ASSERT_TRUE(reference.ok());
  const std::string expected = masked(slurp(dir.path("ref.drux")));
  for (unsigned jobs : {2u, 3u, 8u}) {
    const auto ok = convert_csv(good, dir.path("out.drux"), jobs_of(jobs));
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_TRUE(masked(slurp(dir.path("out.drux"))) == expected) << "jobs " << jobs;
    const auto failed = convert_csv(bad, dir.path("bad.drux"), jobs_of(jobs));
    // A success yields "", which cannot equal the message, so an unexpected success fails and the
    // message is still printed.
    EXPECT_EQ(failed.ok() ? "" : failed.error(), bad_byte_message(bad, bad_text));
    int calls = 0;
    ParallelConvertOptions cancel = jobs_of(jobs);
    // The first call returns true because calls is 1. The second returns false, so cancellation
    // always comes at the second report.
    cancel.progress = [&calls](std::uint64_t, std::uint64_t) { return ++calls < 2; };
    EXPECT_FALSE(convert_csv(good, dir.path("cancel.drux"), cancel).ok());
  }
}

// ---- Inferred types ------------------------------------------------------------------

ParallelConvertOptions inferring(unsigned jobs) {
  // Only the type mode differs from jobs_of(jobs).
  ParallelConvertOptions options = jobs_of(jobs);
  options.types = CsvTypes::Infer;
  return options;
}

struct TypedColumn {
  std::string name;
  // Row r takes cells[r % cells.size()], so the columns with different cycle lengths line up
  // differently from row to row.
  std::vector<std::string> cells;  // cycled over the rows
  ColType expected;
};

// Each text column pairs one cell that storable_kinds allows as no kind, such as "007" or "", with
// a cell that alone would give a number. That one cell keeps the whole column as text.
std::vector<TypedColumn> typed_columns() {
  return {
      {"id", {"0", "-17", "42", "9223372036854775807", "-9223372036854775808"}, ColType::Int},
      {"price", {"39.02", "-0.5", "1012", "0.0001"}, ColType::Float},
      {"flag", {"true", "false", "false"}, ColType::Bool},
      {"padded", {"007", "1"}, ColType::Str},
      {"exponent", {"1e5", "2"}, ColType::Str},
      {"trailing zero", {"3.10", "2"}, ColType::Str},
      {"five decimals", {"0.00015", "1"}, ColType::Str},
      {"minus zero", {"-0", "1"}, ColType::Str},
      {"empty", {"", "1"}, ColType::Str},
      {"NA", {"NA", "1"}, ColType::Str},
      {"two to the 63", {"9223372036854775808", "1"}, ColType::Str},
      {"mixed case", {"true", "TRUE"}, ColType::Str},
      {"text", {"alpha", "beta"}, ColType::Str},
  };
}

// The CSV and, beside it, the file StreamingDruxWriter makes of the same
// cells given their inferred types: what the inferring conversion must match.
std::pair<std::string, std::string> typed_fixture(const ScratchDir& dir, std::size_t rows) {
  const std::vector<TypedColumn> table = typed_columns();
  std::string csv;
  std::vector<KColumn> columns;
  for (std::size_t c = 0; c < table.size(); ++c) {
    csv += (c ? "," : "") + table[c].name;
    columns.push_back(make_column(table[c].name, table[c].expected));
  }
  csv += "\n";
  // The writer chunks its rows by CHUNK_SIZE, so its chunk edges fall where the conversion's do.
  auto writer = StreamingDruxWriter::begin(columns, CHUNK_SIZE, dir.path("expected.drux"));
  EXPECT_TRUE(writer.ok());
  std::vector<Row> chunk;
  for (std::size_t r = 0; r < rows; ++r) {
    Row row;
    for (std::size_t c = 0; c < table.size(); ++c) {
      const std::string& cell = table[c].cells[r % table[c].cells.size()];
      csv += (c ? "," : "") + cell;
      switch (table[c].expected) {
        // The dereferences rely on every cell of an Int or Float column parsing. "1012" in the
        // price column does, as StoredFloatsRenderToTheirCells shows.
        case ColType::Int: row.push_back(KVal::Int(*parse_canonical_int(cell))); break;
        case ColType::Float: row.push_back(KVal::Float(*parse_storable_float(cell))); break;
        case ColType::Bool: row.push_back(KVal::Bool(cell == "true")); break;
        default: row.push_back(KVal::Str(cell)); break;
      }
    }
    // Rows 0, 5, 10 and so on end with a space, CRLF and an empty line. The expected file is built
    // without any of these.
    csv += r % 5 == 0 ? " \r\n\n" : "\n";  // trimmed space, CRLF and blank lines change nothing
    chunk.push_back(std::move(row));
    // The last partial chunk is written when the final row is reached, not only when a chunk
    // reaches CHUNK_SIZE rows.
    if (chunk.size() == CHUNK_SIZE || r + 1 == rows) {
      EXPECT_TRUE(writer->write_chunk(chunk).ok());
      chunk.clear();
    }
  }
  EXPECT_TRUE(writer->finish().ok());
  // The expected bytes are read only after finish() has returned.
  return {dir.file("typed.csv", csv), slurp(dir.path("expected.drux"))};
}

TEST(ParallelConvert, InferredTypesWriteTheFileOfTheTypedCells) {
  ScratchDir dir;
  // 2 * 65536 + 7 rows give two full chunks and a third chunk of seven rows.
  const auto [csv, expected] = typed_fixture(dir, 2 * 65536 + 7);
  for (unsigned jobs : {1u, 3u}) {
    const auto got = convert_csv(csv, dir.path("out.drux"), inferring(jobs));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_TRUE(masked(slurp(dir.path("out.drux"))) == masked(expected)) << "jobs " << jobs;
    auto reader = DruxReader::open(dir.path("out.drux"));
    ASSERT_TRUE(reader.ok());
    const std::vector<TypedColumn> table = typed_columns();
    // Beyond matching bytes, the column types stored in the file's metadata must be the inferred
    // ones.
    for (std::size_t c = 0; c < table.size(); ++c) {
      EXPECT_EQ(reader->metadata().columns[c].col_type, table[c].expected) << table[c].name;
    }
  }
}

// One cell in the last row decides: the column stays text.
TEST(ParallelConvert, ACellInTheLastRowKeepsItsColumnText) {
  ScratchDir dir;
  std::string csv = "n,m\n";
  // Column m holds only 0, 1 and 2, so every earlier chunk would infer it as Int on its own.
  for (int r = 0; r < 2 * 65536; ++r) csv += std::to_string(r) + "," + std::to_string(r % 3) + "\n";
  // This row alone makes up the third chunk. Its "x" must turn the whole m column into text, while
  // "5" keeps n as Int.
  csv += "5,x\n";
  const std::string path = dir.file("in.csv", csv);
  ASSERT_TRUE(convert_csv(path, dir.path("out.drux"), inferring(2)).ok());
  auto reader = DruxReader::open(dir.path("out.drux"));
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(reader->metadata().columns[0].col_type, ColType::Int);
  EXPECT_EQ(reader->metadata().columns[1].col_type, ColType::Str);
}

TEST(ParallelConvert, InferringKeepsTheRefusalsOfTheTextConversion) {
  ScratchDir dir;
  for (const InputCase& c : input_cases()) {
    const std::string csv = dir.file("in.csv", c.csv);
    const auto text = convert_csv(csv, dir.path("text.drux"), jobs_of(2));
    const auto typed = convert_csv(csv, dir.path("typed.drux"), inferring(2));
    // Only refusals are compared here; successful outputs differ by design, because inferred types
    // change what is written.
    ASSERT_EQ(typed.ok(), text.ok()) << c.label;
    if (!text.ok()) {
      EXPECT_EQ(typed.error(), text.error()) << c.label;
    }
  }
}

}  // namespace
}  // namespace drux
