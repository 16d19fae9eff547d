// The file session every writer goes through: its reports add up to the
// file on disk, a report that asks to stop leaves the old target as it was
// and nothing beside it, and the writer's failures keep their kind or become
// I/O errors named by the target, as the session was told. Deliberately not
// here: the writer's bytes (streaming_writer_test) and the replacing file's
// crash behaviour (replacing_file_test).
#include "drux_v2/write/file_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace drux {
namespace {

using test::ScratchDir;
using test::slurp;

// The two-column schema that every session in this file is begun with; the chunk-failure case
// below hands the writer only one column against it.
std::vector<KColumn> two_columns() { return {make_column("id", ColType::Int), make_column("name", ColType::Str)}; }

// Each row matches two_columns: an integer i*3 and the text "row i", so rows(5) ends with {12,
// "row 4"}.
std::vector<Row> rows(int count) {
  std::vector<Row> out;
  for (int i = 0; i < count; ++i) out.push_back({KVal::Int(i * 3), KVal::Str("row " + std::to_string(i))});
  return out;
}

std::vector<std::string> names_in(const ScratchDir& dir) {
  std::vector<std::string> names;
  // Names come back in directory order, unsorted; the tests compare against a single name, so any
  // leftover temporary file shows up as a second entry.
  for (const auto& entry : std::filesystem::directory_iterator(dir.root())) names.push_back(entry.path().filename());
  return names;
}

TEST(FileSession, ReportsAddUpToTheFileOnDiskAndItsRows) {
  ScratchDir dir;
  const std::string target = dir.path("t.drux");
  std::vector<ChunkReport> reports;
  // The callback keeps every report and returns true, so this session is never asked to stop;
  // "stopped" is the message a false return would produce.
  auto session = FileSession::create(target, {[&](const ChunkReport& r) {
                                                reports.push_back(r);
                                                return true;
                                              },
                                              "stopped"});
  ASSERT_TRUE(session.ok()) << session.error();
  // Two rows per chunk; the last two arguments reappear as the first report's csv_bytes and
  // read_ms.
  ASSERT_TRUE(session->begin(two_columns(), 2, CompressionLevel::Exact, 11, 1.5).ok());
  const std::vector<Row> all = rows(5);
  const std::span<const Row> span(all);
  // Starts are 0, 2 and 4, and min(2, 5 - start) gives chunk sizes 2, 2 and 1, so three chunks are
  // written.
  for (std::size_t start = 0; start < all.size(); start += 2) {
    ASSERT_TRUE(session->write_chunk(span.subspan(start, std::min<std::size_t>(2, all.size() - start))).ok());
    // Each written chunk gets its report before the next chunk is written.
    ASSERT_TRUE(session->report_chunk_from_memory().ok());
  }
  auto summary = session->finish_and_commit();
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_FALSE(summary.value().empty());

  ASSERT_EQ(reports.size(), 5u);  // the preamble, three chunks, the footer
  EXPECT_EQ(reports.front().csv_bytes, 11u);
  EXPECT_EQ(reports.front().read_ms, 1.5);
  // Summing file_bytes across all reports must give the file size, so the reports cover the file
  // with no gap or overlap, and every report has a nonzero share.
  std::uint64_t file_bytes = 0;
  std::uint64_t report_rows = 0;
  for (const ChunkReport& r : reports) {
    EXPECT_GT(r.file_bytes, 0u);
    file_bytes += r.file_bytes;
    report_rows += r.rows;
  }
  EXPECT_EQ(file_bytes, std::filesystem::file_size(target));
  EXPECT_EQ(report_rows, 5u);
  // Only the chunk reports, at indices 1 to 3, are required to carry CSV bytes.
  for (std::size_t chunk = 1; chunk <= 3; ++chunk) EXPECT_GT(reports[chunk].csv_bytes, 0u) << "payload of chunk " << chunk;
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"t.drux"});
}

// With four rows in chunks of two, the reports are numbered 0 for the preamble, 1 and 2 for the
// chunks, and 3 for the footer.
TEST(FileSession, AReportThatAsksToStopLeavesTheOldTargetAndNothingElse) {
  // Which report says stop: the preamble, the first chunk, the footer.
  for (const int stop_at : {0, 1, 3}) {
    SCOPED_TRACE(stop_at);
    ScratchDir dir;
    // The target already exists with known text, so the test can tell whether a stopped session
    // touched it.
    const std::string target = dir.file("t.drux", "the old file");
    int seen = 0;
    // outcome holds the first failure; every later step runs only while it is still ok.
    Status outcome;
    {
      // seen++ != stop_at returns false on exactly the report numbered stop_at. The session lives
      // in this block, so it is destroyed before the checks that no temporary file remains.
      auto session = FileSession::create(target, {[&](const ChunkReport&) { return seen++ != stop_at; }, "stopped"});
      ASSERT_TRUE(session.ok());
      const std::vector<Row> all = rows(4);
      outcome = session->begin(two_columns(), 2, CompressionLevel::Fast);
      for (std::size_t start = 0; outcome.ok() && start < all.size(); start += 2) {
        outcome = session->write_chunk(std::span<const Row>(all).subspan(start, 2));
        if (outcome.ok()) outcome = session->report_chunk_from_memory();
      }
      if (outcome.ok()) {
        auto summary = session->finish_and_commit();
        if (!summary.ok()) outcome = summary.error_value();
      }
    }
    // Whichever step carried the stopping report must fail with the configured text and the Io
    // kind.
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "stopped");
    EXPECT_EQ(outcome.error_kind(), ErrorKind::Io);
    // seen equal to stop_at + 1 shows that no report was emitted after the refusal.
    EXPECT_EQ(seen, stop_at + 1);
    EXPECT_EQ(slurp(target), "the old file");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"t.drux"});
  }
}

TEST(FileSession, WriterFailuresKeepTheirKindOrBecomeIoErrorsNamedByTheTarget) {
  // Four cases cover both failure modes, each hitting a failure at begin and at a chunk;
  // names_target says whether the message should start with "Cannot write <target>: ".
  struct Case {
    FileSession::WriterFailures failures;
    bool at_begin;  // else a chunk of fewer columns than the file's
    ErrorKind kind;
    bool names_target;
  } cases[] = {
      {FileSession::WriterFailures::KeepKind, true, ErrorKind::Usage, false},  // no file can hold such chunks
      {FileSession::WriterFailures::AsIo, true, ErrorKind::Io, false},
      {FileSession::WriterFailures::KeepKind, false, ErrorKind::Data, false},
      {FileSession::WriterFailures::AsIo, false, ErrorKind::Io, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "as io " << (c.failures == FileSession::WriterFailures::AsIo) << ", at begin "
                                    << c.at_begin);
    ScratchDir dir;
    const std::string target = dir.path("t.drux");
    // No report callback is set, so only the writer's own failures can end these sessions.
    auto session = FileSession::create(target, {nullptr, "stopped"}, c.failures);
    ASSERT_TRUE(session.ok());
    Status failed;
    std::string writer_text;
    if (c.at_begin) {
      // 2^40 rows per chunk does not fit the header's 32-bit field, so begin refuses. Under
      // KeepKind that refusal stays a Usage error.
      failed = session->begin(two_columns(), std::uint64_t{1} << 40, CompressionLevel::Exact);
      writer_text = "Rows per chunk too large: ";
    } else {
      ASSERT_TRUE(session->begin(two_columns(), 2, CompressionLevel::Exact).ok());
      // One default EncodedColumn against a two-column file; under KeepKind the writer refuses it
      // as a Data error.
      const std::vector<EncodedColumn> one_column(1);
      failed = session->write_encoded_chunk(1, one_column);
      writer_text = "Chunk has 1 columns, the file 2";
    }
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error_kind(), c.kind);
    // Only the AsIo chunk case gains the target prefix; at begin, AsIo changes the kind but leaves
    // the writer's text unprefixed.
    const std::string prefix = c.names_target ? "Cannot write " + target + ": " : "";
    // rfind(x, 0) == 0 is a starts-with check, because the writer's text goes on past the part
    // given here.
    EXPECT_EQ(failed.error().rfind(prefix + writer_text, 0), 0u) << failed.error();
  }
}

}  // namespace
}  // namespace drux
