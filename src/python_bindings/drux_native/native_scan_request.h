// A scan's request from its Python arguments: column names into indices,
// (name, op, values) filter terms into FilterTerms fitting each column's
// type, keys by column name, and typed reads with their null texts. Each
// returns false with a Python exception set on a bad argument.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <string>
#include <vector>

#include "drux_v2/arrow/arrow_scan.h"

namespace drux::native {

std::string column_list(const DruxMetadata& meta);

bool column_index(const DruxReader& reader, PyObject* name_obj, std::size_t& index);

bool filter_value(const KColumn& column, TextParse parse, PyObject* obj, FilterValue& out);

bool parse_term(const DruxReader& reader, const std::vector<TextParse>& typed, PyObject* item, FilterTerm& term);

bool parse_filters(const DruxReader& reader, const std::vector<TextParse>& typed, PyObject* filters,
                   std::vector<FilterConjunction>& out);

bool parse_keys(const DruxReader& reader, PyObject* keys, ScanRequest& request);

bool parse_typed(const DruxReader& reader, PyObject* typed, PyObject* null_values, int errors_to_null,
                 ScanRequest& request);

}  // namespace drux::native
