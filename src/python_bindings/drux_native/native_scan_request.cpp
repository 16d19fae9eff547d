// Column names, filter terms, keys and typed reads from Python into a
// ScanRequest; see native_scan_request.h.
#include "python_bindings/drux_native/native_scan_request.h"

#include <cstring>
#include <string>

#include "python_bindings/drux_native/native_common.h"
#include "python_bindings/drux_native/native_values.h"

namespace drux::native {

// Joins every column name in file order with ", " for error messages. For example, columns a, b
// and c give "a, b, c"; a file with no columns gives an empty string.
std::string column_list(const DruxMetadata& meta) {
  std::string names;
  for (const KColumn& column : meta.columns) names += (names.empty() ? "" : ", ") + column.name;
  return names;
}

// Copies the str's UTF-8 bytes using the explicit size, so embedded NUL characters survive. If
// encoding fails, it returns false, leaves Python's error set and leaves `out` unchanged.
bool utf8_of(PyObject* obj, std::string& out) {
  Py_ssize_t size;
  const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
  if (!text) return false;
  out.assign(text, static_cast<std::size_t>(size));
  return true;
}

// Writes `index` only on success. A non-str name raises TypeError, and an unknown name raises
// KeyError that lists every column the file has.
bool column_index(const DruxReader& reader, PyObject* name_obj, std::size_t& index) {
  std::string name;
  if (!PyUnicode_Check(name_obj)) {
    PyErr_Format(PyExc_TypeError, "column names must be str, not %s", Py_TYPE(name_obj)->tp_name);
    return false;
  }
  if (!utf8_of(name_obj, name)) return false;
  auto found = reader.find_column(name);
  if (!found) {
    const std::string message = "no column '" + name + "'; the file has: " + column_list(reader.metadata());
    PyErr_SetString(PyExc_KeyError, message.c_str());
    return false;
  }
  index = *found;
  return true;
}

// Converts one filter operand into a FilterValue. Its kind follows the column's type or, when a
// typed read applies to the column, the type that read produces.
bool filter_value(const KColumn& column, TextParse parse, PyObject* obj, FilterValue& out) {
  // The message names the typed read when one is set, because that read, not the stored column
  // type, decides what the operand must be.
  auto wrong = [&](const char* expected) {
    PyErr_Format(PyExc_TypeError, "filter on column '%s' (%s) needs %s, not %s", column.name.c_str(),
                 parse != TextParse::None ? text_parse_name(parse) : col_type_name(column.col_type), expected,
                 Py_TYPE(obj)->tp_name);
    return false;
  };
  // A typed read compares typed values: dates and timestamps come as their
  // integer count, turned so by the Python layer.
  ColType compared = column.col_type;
  // Float64 and Bool reads compare as their own kinds. Every other non-None read code falls to
  // Int, whatever the stored column type.
  if (parse == TextParse::Float64) compared = ColType::Float;
  if (parse == TextParse::Bool) compared = ColType::Bool;
  if (parse != TextParse::None && parse != TextParse::Float64 && parse != TextParse::Bool) compared = ColType::Int;
  switch (compared) {
    case ColType::Int:
    case ColType::Float:
    case ColType::Bool:
      // A float operand keeps its fraction on Int and Float columns. On a Bool column only ints
      // pass, and True and False pass as 1 and 0 because Python's bool is an int subclass.
      if (PyFloat_Check(obj) && compared != ColType::Bool) {
        out.kind = FilterValue::Kind::Float;
        out.f = PyFloat_AS_DOUBLE(obj);
        return true;
      }
      if (PyLong_Check(obj)) {
        int overflow = 0;
        out.kind = FilterValue::Kind::Int;
        out.i = PyLong_AsLongLongAndOverflow(obj, &overflow);
        // A result of -1 is a legal value, so only -1 with a pending error counts as failure.
        if (overflow == 0) return !(out.i == -1 && PyErr_Occurred());
        // Beyond int64: compared as a float, which orders it past every cell.
        out.kind = FilterValue::Kind::Float;
        out.f = PyLong_AsDouble(obj);
        // PyLong_AsDouble raises OverflowError for an int beyond double range, and that error is
        // passed up.
        if (out.f == -1.0 && PyErr_Occurred()) return false;
        return true;
      }
      return wrong(compared == ColType::Bool ? "a bool" : "a number");
    case ColType::Str:
      if (!PyUnicode_Check(obj)) return wrong("a str");
      out.kind = FilterValue::Kind::Text;
      return utf8_of(obj, out.text);
    case ColType::Bytes: {
      // Bytes operands may be bytes, bytearray or memoryview. Each is read through a contiguous
      // read-only buffer and copied into Text, so byte columns compare raw bytes. A non-contiguous
      // memoryview fails in PyObject_GetBuffer with its own exception.
      if (!PyBytes_Check(obj) && !PyByteArray_Check(obj) && !PyMemoryView_Check(obj)) return wrong("bytes");
      Py_buffer view;
      if (PyObject_GetBuffer(obj, &view, PyBUF_CONTIG_RO) < 0) return false;
      out.kind = FilterValue::Kind::Text;
      out.text.assign(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
      PyBuffer_Release(&view);
      return true;
    }
    // Every other column type, nested ones included, is refused here rather than given a value
    // kind.
    default:
      PyErr_Format(PyExc_TypeError, "column '%s' is %s: nested columns cannot be filtered", column.name.c_str(),
                   col_type_name(column.col_type));
      return false;
  }
}

// One term: (name, op code, [values]).
bool parse_term(const DruxReader& reader, const std::vector<TextParse>& typed, PyObject* item, FilterTerm& term) {
  PyObject* name;
  int op;
  PyObject* values;
  // The item must be a tuple of exactly three items, with the third a list. Operator codes are
  // accepted from 0 up to NotIn's value inclusive.
  if (!PyArg_ParseTuple(item, "OiO!", &name, &op, &PyList_Type, &values)) return false;
  if (op < 0 || op > static_cast<int>(FilterOp::NotIn)) {
    PyErr_Format(PyExc_ValueError, "unknown filter operator code %d", op);
    return false;
  }
  if (!column_index(reader, name, term.column)) return false;
  term.op = static_cast<FilterOp>(op);
  const KColumn& column = reader.metadata().columns[term.column];
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values); ++i) {
    FilterValue value;
    // `typed` is either empty, meaning no typed reads, or sized to every column by parse_typed, so
    // indexing by the column found above stays in range. An empty values list gives a term with no
    // values. The first bad value aborts and leaves the term half filled.
    const TextParse parse = typed.empty() ? TextParse::None : typed[term.column];
    if (!filter_value(column, parse, PyList_GET_ITEM(values, i), value)) return false;
    term.values.push_back(std::move(value));
  }
  return true;
}

// None leaves `out` untouched. On any error, `out` keeps the conjunctions already parsed, so the
// caller must discard it.
bool parse_filters(const DruxReader& reader, const std::vector<TextParse>& typed, PyObject* filters,
                   std::vector<FilterConjunction>& out) {
  if (filters == Py_None) return true;
  if (!PyList_Check(filters)) {
    PyErr_SetString(PyExc_TypeError, "filters must be a list of lists of terms");
    return false;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(filters); ++i) {
    PyObject* conjunction = PyList_GET_ITEM(filters, i);
    if (!PyList_Check(conjunction)) {
      PyErr_SetString(PyExc_TypeError, "filters must be a list of lists of terms");
      return false;
    }
    FilterConjunction terms;
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(conjunction); ++j) {
      FilterTerm term;
      if (!parse_term(reader, typed, PyList_GET_ITEM(conjunction, j), term)) return false;
      terms.push_back(std::move(term));
    }
    out.push_back(std::move(terms));
  }
  return true;
}

// None means no keys. Only exact bytes objects pass PyBytes_AsStringAndSize; bytearray raises its
// TypeError. The length must equal the AesKey size, and the bytes are copied, so the Python object
// need not outlive the request.
bool parse_keys(const DruxReader& reader, PyObject* keys, ScanRequest& request) {
  if (keys == Py_None) return true;
  PyObject* name;
  PyObject* key_obj;
  Py_ssize_t pos = 0;
  if (!PyDict_Check(keys)) {
    PyErr_SetString(PyExc_TypeError, "keys must be a dict of column name to 32 bytes");
    return false;
  }
  const DruxMetadata& meta = reader.metadata();
  while (PyDict_Next(keys, &pos, &name, &key_obj)) {
    std::string column_name;
    if (!PyUnicode_Check(name) || !utf8_of(name, column_name)) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "key names must be str");
      return false;
    }
    char* data;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(key_obj, &data, &size) < 0) return false;
    AesKey key{};
    if (size != static_cast<Py_ssize_t>(key.size())) {
      PyErr_Format(PyExc_ValueError, "a key must be %d bytes, not %zd", static_cast<int>(key.size()), size);
      return false;
    }
    std::memcpy(key.data(), data, key.size());
    // A key applies to every column of its name, as the reader's does.
    bool found = false;
    // One name can add several entries when column names repeat. A name matching no column raises
    // a data error, but entries already appended for earlier names stay in `request.keys`.
    for (std::size_t c = 0; c < meta.columns.size(); ++c) {
      if (meta.columns[c].name != column_name) continue;
      request.keys.emplace_back(c, key);
      found = true;
    }
    if (!found) {
      raise_error(data_error("a key was given for column '" + column_name + "', which the file does not have"));
      return false;
    }
  }
  return true;
}

// typed: a list of (column name, TextParse code); null_values: a list of str.
bool parse_typed(const DruxReader& reader, PyObject* typed, PyObject* null_values, int errors_to_null,
                 ScanRequest& request) {
  // None leaves `request.typed` empty and leaves the null texts and errors_to_null untouched.
  // parse_filters takes this vector, so operands are matched to typed reads only when this runs
  // before it.
  if (typed == Py_None) return true;
  if (!PyList_Check(typed) || (null_values != Py_None && !PyList_Check(null_values))) {
    PyErr_SetString(PyExc_TypeError, "typed must be a list of (name, code) pairs and null_values a list of str");
    return false;
  }
  // Every column starts as None, so columns that are not listed keep their stored type.
  request.typed.assign(reader.metadata().columns.size(), TextParse::None);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(typed); ++i) {
    PyObject* name;
    int code;
    if (!PyArg_ParseTuple(PyList_GET_ITEM(typed, i), "Oi", &name, &code)) return false;
    // Code 0 (None) is refused, so valid codes run from 1 to TimestampNs. A column listed twice
    // keeps its last code.
    if (code <= 0 || code > static_cast<int>(TextParse::TimestampNs)) {
      PyErr_Format(PyExc_ValueError, "unknown typed read code %d", code);
      return false;
    }
    std::size_t index;
    if (!column_index(reader, name, index)) return false;
    request.typed[index] = static_cast<TextParse>(code);
  }
  if (null_values != Py_None) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(null_values); ++i) {
      std::string text;
      PyObject* item = PyList_GET_ITEM(null_values, i);
      if (!PyUnicode_Check(item)) {
        PyErr_Format(PyExc_TypeError, "null_values must be str, not %s", Py_TYPE(item)->tp_name);
        return false;
      }
      if (!utf8_of(item, text)) return false;
      request.parse_rules.null_values.push_back(std::move(text));
    }
  }
  // Any nonzero value turns unparseable text into nulls.
  request.parse_rules.errors_to_null = errors_to_null != 0;
  return true;
}

}  // namespace drux::native
