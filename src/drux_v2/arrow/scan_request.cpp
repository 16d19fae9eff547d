// Checking a scan's request against its file, and the scan's counters and
// first failure; see scan_request.h.
#include "drux_v2/arrow/scan_request.h"

#include <algorithm>

#include "drux_v2/arrow/filter_predicates.h"

namespace drux {
namespace {

std::string str(std::uint64_t v) { return std::to_string(v); }

}  // namespace

// Every check runs before the reader and request move into the source, so a refusal returns
// without building one.
Result<std::shared_ptr<ScanSource>> make_scan_source(DruxReader reader, ScanRequest request) {
  const DruxMetadata& meta = reader.metadata();
  for (std::size_t c : request.columns) {
    DRUX_FAIL_IF(c >= meta.columns.size(), "column " + str(c) + " does not exist");
  }
  // An empty `typed` means every column is read as stored; otherwise it must hold one entry per
  // file column.
  if (!request.typed.empty()) {
    DRUX_FAIL_IF(request.typed.size() != meta.columns.size(), "a typed read names " + str(request.typed.size()) +
                                                                  " columns of a file with " +
                                                                  str(meta.columns.size()));
    for (std::size_t c = 0; c < meta.columns.size(); ++c) {
      DRUX_FAIL_IF(request.typed[c] != TextParse::None && meta.columns[c].col_type != ColType::Str,
                   "column '" + meta.columns[c].name + "' is " + col_type_name(meta.columns[c].col_type) +
                       ": only string columns can be read as " + text_parse_name(request.typed[c]));
    }
  }
  for (FilterConjunction& conjunction : request.filters) {
    for (FilterTerm& term : conjunction) {
      // The typed read is copied into the term before check_term, so operands are checked against
      // the parsed type rather than the stored text.
      if (!request.typed.empty() && term.column < request.typed.size()) term.parse = request.typed[term.column];
      if (Status s = check_term(meta, term); !s) return s.error_value();
    }
  }
  auto source = std::make_shared<ScanSource>(std::move(reader), std::move(request));
  const DruxMetadata& opened = source->reader.metadata();  // `meta` went with the reader
  // Keeps the first occurrence in order: selected columns, then filter-only ones. For example,
  // columns {2, 0, 2} with filters on 0 and 5 give decoded {2, 0, 5}.
  auto add = [&](std::size_t c) {
    if (std::find(source->decoded.begin(), source->decoded.end(), c) == source->decoded.end()) source->decoded.push_back(c);
  };
  for (std::size_t c : source->request.columns) add(c);
  for (const FilterConjunction& conjunction : source->request.filters) {
    for (const FilterTerm& term : conjunction) add(term.column);
  }
  // A key for an out-of-range column is dropped, and a later key for the same column replaces an
  // earlier one.
  source->key_of.resize(opened.columns.size());
  for (const auto& [c, key] : source->request.keys) {
    if (c < opened.columns.size()) source->key_of[c] = key;
  }
  // Only decoded columns need a key; an encrypted column that is neither selected nor filtered is
  // never read.
  for (std::size_t c : source->decoded) {
    const KColumn& column = opened.columns[c];
    DRUX_FAIL_IF(column.encrypted && !source->key_of[c],
                 "column '" + column.name + "' is encrypted: a key is needed to read it");
  }
  return source;
}

// Only the first error is kept; any later ones are dropped.
void ScanSource::note_failure(const Error& error) const {
  std::lock_guard lock(failure_mutex_);
  if (!failure_) failure_ = error;
}

// Returns a copy taken under the lock, so it can be read while streams still note failures.
std::optional<Error> ScanSource::failure() const {
  std::lock_guard lock(failure_mutex_);
  return failure_;
}

// The totals are summed locally and then added once to each atomic counter, so concurrent streams
// never see half a chunk counted.
void count_chunk(const ScanSource& source, std::uint32_t chunk, const std::vector<std::size_t>& fetched_columns) {
  const bool read = !fetched_columns.empty();
  const DruxMetadata& meta = source.reader.metadata();
  ScanCounters& n = source.counters;
  std::uint64_t read_blocks = 0, read_bytes = 0, skipped_blocks = 0, skipped_bytes = 0;
  for (std::size_t c = 0; c < meta.columns.size(); ++c) {
    // A block's size is the per-block overhead plus its stored length from the footer.
    const std::uint64_t bytes = kColumnBlockOverhead + meta.entry(chunk, c).length;
    const bool fetched = std::find(fetched_columns.begin(), fetched_columns.end(), c) != fetched_columns.end();
    (fetched ? read_blocks : skipped_blocks) += 1;
    (fetched ? read_bytes : skipped_bytes) += bytes;
  }
  (read ? n.chunks_read : n.chunks_skipped) += 1;
  // Every column of the file is counted exactly once, as either read or skipped.
  n.blocks_read += read_blocks;
  n.bytes_read += read_bytes;
  n.blocks_skipped += skipped_blocks;
  n.bytes_skipped += skipped_bytes;
}

}  // namespace drux
