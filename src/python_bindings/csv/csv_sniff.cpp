// The sample is parsed by the same RecordParser the conversion uses, so a
// candidate that fits reads the sampled records exactly as the conversion
// will. At most ten candidates over 1 MiB: a few milliseconds.
#include "python_bindings/csv/csv_sniff.h"

#include <map>
#include <optional>

#include "python_bindings/csv/conversion_steps.h"
#include "python_bindings/csv/csv_input.h"
#include "python_bindings/csv/line_reader.h"

namespace drux {
namespace {

// How many of the sample's non-blank records have each field count. A record
// cut off by the sample's end is left out.
std::map<std::size_t, std::size_t> field_counts(std::string_view sample, bool complete, const CsvDialect& dialect) {
  RecordParser parser(dialect);
  const char* p = sample.data();
  const char* const end = p + sample.size();
  std::map<std::size_t, std::size_t> counts;
  while (p < end) {
    const char* start = p;
    std::size_t fields = 0;
    const char* next = parser.parse(start, end, [&fields](std::string_view) { ++fields; });
    if (next == end && !complete) break;  // may be cut off
    const char* content_end = next;
    while (content_end > start && (content_end[-1] == '\n' || content_end[-1] == '\r')) --content_end;
    p = next;
    const std::string_view content(start, static_cast<std::size_t>(content_end - start));
    // White space alone says nothing of the delimiter, even when it holds a tab or a space.
    if (trim_white_space(content).empty()) continue;
    ++counts[fields];
  }
  return counts;
}

// The one field count of every non-blank record in the sample, or 0 when
// they differ (or there is none).
std::size_t consistent_fields(const std::map<std::size_t, std::size_t>& counts) {
  return counts.size() == 1 ? counts.begin()->first : 0;
}

// The share of records that have the most common field count, when that
// count is more than one; else 0.
double common_share(const std::map<std::size_t, std::size_t>& counts) {
  std::size_t total = 0, most = 0, fields = 0;
  for (const auto& [count, records] : counts) {
    total += records;
    if (records > most) most = records, fields = count;
  }
  return total == 0 || fields < 2 ? 0.0 : static_cast<double>(most) / static_cast<double>(total);
}

// Ragged files (a header of fewer names than its rows have fields, a few
// long rows) still show their delimiter in nine records of ten.
constexpr double kCommonShare = 0.9;

constexpr char kDelimiters[] = {',', ';', '\t', '|'};

// A delimiter as a reader names it.
std::string delimiter_name(char delimiter) {
  switch (delimiter) {
    case ',': return "commas";
    case ';': return "semicolons";
    case '\t': return "tabs";
    case '|': return "pipes";
    default: return "spaces";
  }
}

// What a long row's message adds when `chosen` does not give every sampled
// record one field count, and another delimiter splits every one of them
// into at least two fields (a file of ragged lists, whose rows differ under
// every delimiter, is still split by its own in each): the guess, and the
// delimiter that splits them into the most. Empty when there is no such
// other delimiter: the guess is then the only reading the sample offers,
// and the long row is told as one.
std::string doubt_of(std::string_view sample, bool complete, const CsvDialect& chosen) {
  CsvDialect other = chosen;
  char best = 0;
  std::size_t best_least = 1;
  for (const char delimiter : kDelimiters) {
    if (delimiter == chosen.delimiter) continue;
    other.delimiter = delimiter;
    const auto counts = field_counts(sample, complete, other);
    if (!counts.empty() && counts.begin()->first > best_least) {
      best_least = counts.begin()->first;
      best = delimiter;
    }
  }
  if (best == 0) return {};
  return "; csv='auto' read the file as separated by " + delimiter_name(chosen.delimiter) +
         ", though no delimiter gives the rows of its first MiB one field count: if " + delimiter_name(best) +
         " separate its fields (they split each of those rows into " + std::to_string(best_least) +
         " or more), pass delimiter=" + delimiter_literal(best) + " instead";
}

}  // namespace

CsvDialect sniff_sample(std::string_view sample, bool complete) {
  if (sample.substr(0, kUtf8Bom.size()) == kUtf8Bom) sample.remove_prefix(kUtf8Bom.size());
  CsvDialect dialect;
  std::optional<CsvDialect> most_common;
  double best_share = kCommonShare;
  for (const char delimiter : {',', ';', '\t', '|', ' '}) {  // kDelimiters, then a space
    for (const bool quoting : {true, false}) {
      dialect.delimiter = delimiter;
      dialect.quoting = quoting;
      const auto counts = field_counts(sample, complete, dialect);
      if (consistent_fields(counts) > 1) return dialect;
      // A single space splits free text too: it is taken only when it fits every record.
      if (const double share = common_share(counts); delimiter != ' ' && share > best_share) {
        best_share = share;
        most_common = dialect;
      }
    }
  }
  if (most_common) {
    dialect = *most_common;
  } else {
    dialect.delimiter = ',';
    dialect.quoting = true;
  }
  dialect.sniff_doubt = doubt_of(sample, complete, dialect);
  return dialect;
}

Result<CsvDialect> sniff_file(const std::string& path, TextEncoding encoding) {
  // A FIFO or a device would block here: refused as the conversion refuses it.
  if (auto checked = stat_input(path); !checked) return checked.error_value();
  auto source = open_csv_input(path, encoding);
  if (!source) return source.error_value();
  std::string sample(kSniffBytes, '\0');
  std::size_t got = 0;
  bool complete = false;
  while (got < sample.size()) {
    auto n = source->read(sample.data() + got, sample.size() - got);
    if (!n) return n.error_value();
    if (n.value() == 0) {
      complete = true;
      break;
    }
    got += n.value();
  }
  sample.resize(got);
  return sniff_sample(sample, complete);
}

}  // namespace drux
