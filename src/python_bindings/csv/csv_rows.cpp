// Fields are found eight bytes at a time and go straight from the line into
// their column's payload: the only copy of a field's bytes. Deliberately not
// here: any allocation per line or per field once the first chunk is built.
#include "python_bindings/csv/csv_rows.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "python_bindings/csv/csv_types.h"

namespace drux {

// Builds in-memory column chunks from CSV lines. A CsvChunk keeps one builder per column, text
// columns in builders_ and typed ones in value_builders_, with slot_ mapping each column to its
// builder. clear() creates those builders, so the constructor calls it; after finish() hands out
// the columns, clear() starts the next chunk in the same buffers. Here the limit is header.size()
// + 1, so no header field is ever cut off: a line of n bytes has at most n + 1 fields.
std::vector<std::string> split_column_names(std::string_view header) {
  std::vector<std::string> names;
  for_each_field(header, header.size() + 1, [&](std::string_view name) { names.emplace_back(name); });
  return names;
}

CsvChunk::CsvChunk(std::size_t num_columns) : CsvChunk(std::vector<ColType>(num_columns, ColType::Str)) {}

CsvChunk::CsvChunk(std::vector<ColType> types)
    : types_(std::move(types)), columns_(types_.size()), values_(types_.size()), slot_(types_.size()) {
  // With every column text, slot_[c] equals c, so add_line and add_field index builders_ directly
  // and skip the type switch.
  all_text_ = std::all_of(types_.begin(), types_.end(), [](ColType t) { return t == ColType::Str; });
  builders_.reserve(types_.size());
  value_builders_.reserve(types_.size());
  clear();
}

void CsvChunk::add_line(std::string_view line) {
  std::size_t c = 0;
  if (all_text_) {
    for_each_field(line, builders_.size(), [&](std::string_view field) { builders_[c++].add(field); });
    // Pads a short row with empty fields; for_each_field stops at the limit, which cuts a long
    // row.
    for (; c < builders_.size(); ++c) builders_[c].add({});
  } else {
    for_each_field(line, types_.size(), [&](std::string_view field) { add_typed_field(c++, field); });
    for (; c < types_.size(); ++c) add_typed_field(c, {});
  }
  ++rows_;
}

void CsvChunk::add_typed_field(std::size_t c, std::string_view field) {
  if (types_[c] == ColType::Str) {
    builders_[slot_[c]].add(field);
    return;
  }
  ValueColumnBuilder& builder = value_builders_[slot_[c]];
  switch (types_[c]) {
    case ColType::Int:
      if (const auto v = parse_canonical_int(field)) return builder.add_int(*v);
      break;
    case ColType::Float:
      if (const auto v = parse_storable_float(field)) return builder.add_float(*v);
      break;
    default:  // boolean
      if (field == "true" || field == "false") return builder.add_bool(field == "true");
      break;
  }
  // An unparsable cell, such as "1.5" in an integer column, is stored as 0; only the first one is
  // kept, at row rows_, the row being added.
  builder.add_int(0);
  if (!bad_cell_) bad_cell_ = CellPosition{c, rows_};
}

std::span<ColumnChunk> CsvChunk::finish() {
  for (StrColumnBuilder& builder : builders_) builder.finish();
  for (ValueColumnBuilder& builder : value_builders_) builder.finish();
  return columns_;
}

void CsvChunk::clear() {
  // Builders are rebuilt in column order, so slot_ stays consistent with the vectors, and the
  // reserve in the constructor keeps this from reallocating.
  builders_.clear();
  value_builders_.clear();
  for (std::size_t c = 0; c < types_.size(); ++c) {
    if (types_[c] == ColType::Str) {
      slot_[c] = static_cast<std::uint32_t>(builders_.size());
      builders_.emplace_back(columns_[c]);
    } else {
      slot_[c] = static_cast<std::uint32_t>(value_builders_.size());
      value_builders_.emplace_back(types_[c], columns_[c], values_[c]);
    }
  }
  rows_ = 0;
  bad_cell_.reset();
}

}  // namespace drux
