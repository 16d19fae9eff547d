// ENCODINGS, COLUMN_TYPES, COLUMN_BLOCK_OVERHEAD and read_csv_text for drux._native; see
// native_format.h. The tables are built once, when the module is executed,
// from the constexpr tables of format.h.
#include "python_bindings/drux_native/native_format.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drux_v2/format/container.h"
#include "drux_v2/format/format.h"
#include "python_bindings/csv/csv_rows.h"
#include "python_bindings/csv/csv_text.h"
#include "python_bindings/csv/text_transcode.h"
#include "python_bindings/drux_native/native_common.h"
#include "python_bindings/interpreter/native_guard.h"

namespace drux::native {
namespace {

// Builds a str by decoding the view as UTF-8 with its explicit length; null with an exception on
// bad UTF-8.
PyObject* text(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

// A tuple of (name, code) pairs, one per element of `table`.
template <class Table, class Entry>
PyObject* code_table(const Table& table, Entry entry) {
  // Unfilled slots stay null, which tuple deallocation skips, so a failure part way through is
  // cleaned up by one Py_DECREF.
  PyObject* pairs = PyTuple_New(static_cast<Py_ssize_t>(table.size()));
  if (!pairs) return nullptr;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto [name, code] = entry(table[i]);
    // "N" steals the name string; a null from text makes Py_BuildValue fail, handled like any
    // other failure.
    PyObject* pair = Py_BuildValue("(Ni)", text(name), code);
    if (!pair) {
      Py_DECREF(pairs);
      return nullptr;
    }
    // PyTuple_SET_ITEM steals pair, so the tuple now owns it.
    PyTuple_SET_ITEM(pairs, static_cast<Py_ssize_t>(i), pair);
  }
  return pairs;
}

PyObject* list_of_texts(const std::vector<std::string>& texts) {
  // Same pattern as code_table: null slots of a fresh list are skipped on deallocation, and
  // PyList_SET_ITEM steals each item.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(texts.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PyObject* item = text(texts[i]);
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

}  // namespace

// Fills dialect only on success and returns 0; on any failure it returns -1 with an exception set
// and leaves dialect as it was.
int parse_csv_format(PyObject* spec, CsvDialect& dialect) {
  const char* delimiter;
  Py_ssize_t delimiter_size;
  int quoting, header, trim, truncate;
  unsigned long long skip_rows;
  unsigned long long max_record_bytes = CsvDialect{}.max_record_bytes;
  // The tuple is (delimiter, quoting, header, skip_rows, trim, truncate_long_rows[,
  // max_record_bytes]); the "p" items accept any object by its truth value.
  if (!PyArg_ParseTuple(spec, "s#ppKpp|K:csv format", &delimiter, &delimiter_size, &quoting, &header, &skip_rows,
                        &trim, &truncate, &max_record_bytes))
    return -1;
  // s# gives the UTF-8 byte length, so "\t" passes while "||" or a non-ASCII "é" (two bytes) are
  // refused, as are the line-break characters and the quote.
  if (delimiter_size != 1 || delimiter[0] == '\n' || delimiter[0] == '\r' || delimiter[0] == kQuote) {
    PyErr_SetString(PyExc_ValueError, "the delimiter must be one ASCII character other than CR, LF and '\"'");
    return -1;
  }
  // sniff_doubt starts empty; read_csv_text_py fills it in afterwards.
  dialect = CsvDialect{.delimiter = delimiter[0], .quoting = quoting != 0, .header = header != 0,
                       .skip_rows = skip_rows, .trim = trim != 0, .truncate_long_rows = truncate != 0,
                       .max_record_bytes = max_record_bytes, .sniff_doubt = {}};
  return 0;
}

// encoding is written only when the name is known.
int parse_text_encoding(const char* name, TextEncoding& encoding) {
  const std::optional<TextEncoding> named = text_encoding_named(name);
  if (!named) {
    PyErr_Format(PyExc_ValueError, "unknown encoding '%s'; expected utf-8, latin-1, cp1252 or utf-16", name);
    return -1;
  }
  encoding = *named;
  return 0;
}

namespace {

PyObject* read_csv_text_py(PyObject*, PyObject* args) {
  const char* path;
  PyObject* spec = Py_None;
  const char* encoding_name = "utf-8";
  const char* sniff_doubt = "";
  if (!PyArg_ParseTuple(args, "s|Oss:read_csv_text", &path, &spec, &encoding_name, &sniff_doubt)) return nullptr;
  std::optional<CsvDialect> dialect;
  // With None, the overload without a dialect applies compress_csv's own rules.
  if (spec != Py_None && parse_csv_format(spec, dialect.emplace()) < 0) return nullptr;
  // The doubt text is kept only with an explicit dialect; without one it is ignored.
  if (dialect) dialect->sniff_doubt = sniff_doubt;
  TextEncoding encoding;
  if (parse_text_encoding(encoding_name, encoding) < 0) return nullptr;
  auto table = dialect ? read_csv_text(path, *dialect, encoding) : read_csv_text(path, encoding);
  if (!table.ok()) return raise(table, PyExc_ValueError);
  PyObject* names = list_of_texts(table->names);
  // rows is created only once names exists, and on either failure the one that was made is
  // released.
  PyObject* rows = names ? PyList_New(static_cast<Py_ssize_t>(table->rows.size())) : nullptr;
  if (!rows) {
    Py_XDECREF(names);
    return nullptr;
  }
  for (std::size_t r = 0; r < table->rows.size(); ++r) {
    PyObject* row = list_of_texts(table->rows[r]);
    if (!row) {
      Py_DECREF(names);
      Py_DECREF(rows);
      return nullptr;
    }
    // The outer list steals each row list.
    PyList_SET_ITEM(rows, static_cast<Py_ssize_t>(r), row);
  }
  // "NN" steals both lists into the returned (names, rows) pair.
  return Py_BuildValue("(NN)", names, rows);
}

PyObject* split_csv_line_py(PyObject*, PyObject* args) {
  const char* line;
  Py_ssize_t size;
  if (!PyArg_ParseTuple(args, "s#:split_csv_line", &line, &size)) return nullptr;
  // The explicit size keeps any NUL in the line.
  return list_of_texts(split_column_names(std::string_view(line, static_cast<std::size_t>(size))));
}

// Both functions are wrapped in guarded and take positional arguments only.
PyMethodDef format_methods[] = {
    {"split_csv_line", guarded<split_csv_line_py>, METH_VARARGS,
     "split_csv_line(line)\n--\n\nThe trimmed fields of one line, split as the CSV conversion splits its header."},
    {"read_csv_text", guarded<read_csv_text_py>, METH_VARARGS,
     "read_csv_text(path, csv_format=None, encoding='utf-8', sniff_doubt='')\n--\n\nThe column names and the "
     "rows of texts that the CSV conversion takes from a CSV file (which may be compressed), by compress_csv's "
     "rules or a CsvFormat's native tuple; a sniffed one's doubt (sniff_csv) goes with its long rows' message."},
    {nullptr, nullptr, 0, nullptr},
};

// Steals value: PyModule_AddObjectRef takes its own reference, so ours is always released, and a
// null value from a failed constructor is reported as -1.
int add_object(PyObject* module, const char* name, PyObject* value) {
  if (!value) return -1;
  const int added = PyModule_AddObjectRef(module, name, value);
  Py_DECREF(value);
  return added;
}

}  // namespace

// Adds ENCODINGS, COLUMN_TYPES and COLUMN_BLOCK_OVERHEAD, then the functions, returning -1 at the
// first failure with the earlier attributes left on the module.
int add_format_surface(PyObject* module) {
  PyObject* encodings = code_table(kEncodingNames, [](const EncodingName& e) {
    return std::pair{e.name, static_cast<int>(e.tag)};
  });
  if (add_object(module, "ENCODINGS", encodings) < 0) return -1;
  PyObject* types = code_table(kColTypeNames, [](const ColTypeName& t) {
    return std::pair{t.name, static_cast<int>(t.type)};
  });
  if (add_object(module, "COLUMN_TYPES", types) < 0) return -1;
  // The CRC and length fields before each column block's compressed bytes.
  if (add_object(module, "COLUMN_BLOCK_OVERHEAD", PyLong_FromUnsignedLongLong(kColumnBlockOverhead)) < 0) return -1;
  // Returns 0 or -1, as PyModule_AddFunctions does.
  return PyModule_AddFunctions(module, format_methods);
}

}  // namespace drux::native
