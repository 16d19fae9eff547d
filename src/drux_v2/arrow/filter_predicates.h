// Filter predicates of a scan, answered twice: per chunk from the footer
// alone (bounds, null counts, the membership filter of string chunks), so
// chunks that cannot hold a match are never read; then exactly, row by
// row, on the decoded columns of the chunks that remain.
//
// Both answers share one comparison per operand kind, so pruning can never
// drop a chunk that the row filter would keep. On a null cell every term
// fails but NotIn, as pyarrow's comparisons and isin do.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "drux_v2/arrow/arrow_column.h"
#include "drux_v2/arrow/scan_request.h"

namespace drux {

// Refuses a term that does not fit the file: a missing column, a nested
// column, a value of the wrong kind, a comparison with other than one value.
Status check_term(const DruxMetadata& meta, const FilterTerm& term);

// Whether the footer leaves room for a matching row in `chunk`.
bool chunk_may_match(const DruxMetadata& meta, std::uint32_t chunk, const std::vector<FilterConjunction>& filters);

// Which of `source.decoded` (by position) the filter looks at: they are
// decoded first, so a chunk where no row matches costs only them.
std::vector<bool> filter_slots(const ScanSource& source);

// The rows of `chunk` that pass the filter, given the columns of
// `source.decoded` in that order (only the filter's columns are looked at);
// nullopt when every row passes.
std::optional<std::vector<std::uint32_t>> matching_rows(const ScanSource& source, std::uint32_t chunk,
                                                        const std::vector<ArrowColumn>& decoded);

}  // namespace drux
