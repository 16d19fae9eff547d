// What a scan asks of one file, and the open file it asks it of: the
// columns in output order, the filter as terms in disjunctive normal form,
// keys and typed reads, and the counters every stream of the scan adds to.
//
// make_scan_source checks the request once against the file, so the
// decoding and filtering that follow trust it. Deliberately not here:
// turning names or Python values into indices and filter values (the
// bindings do that).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drux_v2/arrow/text_parse.h"
#include "drux_v2/base/result.h"
#include "drux_v2/read/drux_reader.h"

namespace drux {

enum class FilterOp : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge, In, NotIn };

// One operand of a filter term. Integer and float columns take Int or
// Float operands, boolean columns Int (0 or 1), string and bytes columns Text;
// a string column read as a type takes that type's: Int or Float for
// numbers, Int for booleans, days and timestamps (in the column's unit).
struct FilterValue {
  enum class Kind : std::uint8_t { Int, Float, Text };
  Kind kind = Kind::Int;
  std::int64_t i = 0;
  double f = 0.0;
  std::string text;
};

// `column op value`, or for In and NotIn `column op {values}`.
struct FilterTerm {
  std::size_t column = 0;  // index among the file's columns
  FilterOp op = FilterOp::Eq;
  std::vector<FilterValue> values;
  TextParse parse = TextParse::None;  // the column's typed read, set when the scan is made
};

// A row matches when every term of any one conjunction holds; an empty
// list of conjunctions matches every row. On a null cell (of a typed read)
// every term fails but NotIn, which holds, as pyarrow's comparisons and
// isin do.
using FilterConjunction = std::vector<FilterTerm>;

// What a scan reads: `columns` in output order (file indices, repeats
// allowed), the filter, and the key of each encrypted column that is read.
struct ScanRequest {
  std::vector<std::size_t> columns;
  std::vector<FilterConjunction> filters;
  std::vector<std::pair<std::size_t, AesKey>> keys;
  // Per file column, how its text is read (empty: every column as stored),
  // the rules for its null texts, and the file named in a parse error.
  std::vector<TextParse> typed;
  TextParseRules parse_rules;
  std::string file;
  unsigned jobs = 1;  // threads decoding a batch's blocks, the caller's included
  // The chunks a stream visits: [first_chunk, end_chunk) within the file.
  std::uint32_t first_chunk = 0;
  std::uint32_t end_chunk = UINT32_MAX;
  // 0, or the rows after which the consumer may stop (a head): a stream
  // then decodes ahead no more chunks than those rows need.
  std::uint64_t rows_wanted = 0;
};

// Running totals over every stream of one scan. A block is counted read
// when fetched; every other block of the file counts as skipped.
struct ScanCounters {
  std::atomic<std::uint64_t> chunks_read{0};
  std::atomic<std::uint64_t> chunks_skipped{0};
  std::atomic<std::uint64_t> blocks_read{0};
  std::atomic<std::uint64_t> blocks_skipped{0};
  std::atomic<std::uint64_t> bytes_read{0};
  std::atomic<std::uint64_t> bytes_skipped{0};
};

// An open file and a checked request, shared by the streams made from it.
struct ScanSource {
  ScanSource(DruxReader opened, ScanRequest asked) : reader(std::move(opened)), request(std::move(asked)) {}

  DruxReader reader;
  ScanRequest request;
  std::vector<std::size_t> decoded;            // selected and filter columns, each once
  std::vector<std::optional<AesKey>> key_of;   // per file column
  mutable ScanCounters counters;  // streams count through a shared const source

  // The first error a stream of this scan met, for callers that see only
  // the consumer's rendering of it.
  void note_failure(const Error& error) const;
  std::optional<Error> failure() const;

 private:
  mutable std::mutex failure_mutex_;
  mutable std::optional<Error> failure_;
};

// Checks the request against the file: indices in range, filter operands
// fitting their column types, no filter on a nested column, a key for every
// encrypted column read.
Result<std::shared_ptr<ScanSource>> make_scan_source(DruxReader reader, ScanRequest request);

// Adds one chunk to the counters: the blocks of the columns `fetched` (by
// index) read, every other block skipped; none fetched is a skipped chunk.
void count_chunk(const ScanSource& source, std::uint32_t chunk, const std::vector<std::size_t>& fetched);

}  // namespace drux
