// The format's codes and the conversion's CSV rules, as drux._native offers
// them to the drux package: ENCODINGS and COLUMN_TYPES, tuples of (name, code)
// pairs taken from format.h; read_csv_text(path, csv_format=None), the names
// and rows the CSV conversion takes from a file; split_csv_line(line), one
// line's fields; and the reading of a drux.CsvFormat's native tuple.
//
// The package builds its IntEnums and its CSV comparison from these, so no
// code, name or rule is copied into Python. Deliberately not here: the
// reader and writer objects (native_reader.cpp, native_write.cpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python_bindings/csv/csv_dialect.h"
#include "python_bindings/csv/text_transcode.h"

namespace drux::native {

// Reads (delimiter, quoting, header, skip_rows, trim, truncate_long_rows[,
// max_record_bytes]), the tuple drux.CsvFormat.native() gives, into
// `dialect`; -1 with an exception set when it is not one.
int parse_csv_format(PyObject* spec, CsvDialect& dialect);

// Reads an encoding's name ("utf-8", "latin-1", "cp1252", "utf-16") into
// `encoding`; -1 with a ValueError set when it names none.
int parse_text_encoding(const char* name, TextEncoding& encoding);

// Adds the two tables and read_csv_text to `module`; -1 with an exception
// set on failure.
int add_format_surface(PyObject* module);

}  // namespace drux::native
