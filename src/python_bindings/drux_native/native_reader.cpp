// drux._native.Reader; see native_reader.h.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include "python_bindings/drux_native/native_reader.h"

#include <cstring>
#include <limits>
#include <string>

#include "drux_v2/read/drux_reader.h"
#include "drux_v2/verify/file_verify.h"
#include "python_bindings/drux_native/native_common.h"
#include "python_bindings/interpreter/native_guard.h"
#include "python_bindings/drux_native/native_values.h"

namespace drux::native {
namespace {

// ---- Reader ----------------------------------------------------------------------

struct ReaderObject {
  // The object header comes first so a PyObject* can be cast to ReaderObject*; PyType_GenericNew
  // zero-fills the instance, so `reader` stays null until reader_init succeeds.
  PyObject_HEAD
  DruxReader* reader;  // owned; null only when construction failed
};

// One field of a limits object (drux.ReaderLimits or anything with its
// attributes): a non-negative int no larger than `most`.
template <class T>
bool limit_field(PyObject* limits, const char* name, T& out) {
  // Any object with these attributes serves; a missing one leaves AttributeError set and the whole
  // limits parse fails.
  PyObject* value = PyObject_GetAttrString(limits, name);
  if (!value) return false;
  // PyLong_AsUnsignedLongLong raises OverflowError for a negative or too large int and TypeError
  // for a non-int, returning -1 cast to unsigned, so PyErr_Occurred is the only sure failure test.
  const unsigned long long v = PyLong_AsUnsignedLongLong(value);
  Py_DECREF(value);
  if (PyErr_Occurred()) {
    // Those two become one ValueError naming the field and its range; any other exception, such as
    // MemoryError, passes through unchanged.
    if (PyErr_ExceptionMatches(PyExc_OverflowError) || PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_ValueError, "ReaderLimits.%s must be an int from 0 to %llu", name,
                   static_cast<unsigned long long>(std::numeric_limits<T>::max()));
    }
    return false;
  }
  // Catches values that fit 64 bits but not a narrower field: with a 32-bit T, 5000000000 passes
  // the conversion and fails here with the range 0 to 4294967295.
  if (v > std::numeric_limits<T>::max()) {
    PyErr_Format(PyExc_ValueError, "ReaderLimits.%s must be an int from 0 to %llu", name,
                 static_cast<unsigned long long>(std::numeric_limits<T>::max()));
    return false;
  }
  out = static_cast<T>(v);
  return true;
}

// Calls `visit(name, field)` for every field of `limits`, by its Python
// name, in declaration order, stopping at the first that returns false.
template <class Limits, class Visit>
bool each_limit(Limits& limits, Visit visit) {
  // The && chain short-circuits, so the first failing field ends the walk with its exception set;
  // the generic lambdas receive each field's own type, which picks T in limit_field.
  return visit("max_block_bytes", limits.max_block_bytes) && visit("max_metadata_bytes", limits.max_metadata_bytes) &&
         visit("max_name_bytes", limits.max_name_bytes) && visit("max_chunk_rows", limits.max_chunk_rows) &&
         visit("max_chunks", limits.max_chunks) && visit("max_cells", limits.max_cells);
}

bool limits_from(PyObject* obj, ReaderLimits& limits) {
  if (obj == Py_None) return true;
  // A failure part-way leaves the earlier fields overwritten; reader_init then returns -1 and
  // discards `limits`.
  return each_limit(limits, [obj](const char* name, auto& field) { return limit_field(obj, name, field); });
}

// READER_LIMIT_DEFAULTS: the reader's own defaults, from which
// drux.ReaderLimits takes its field defaults, so the two cannot drift.
int add_limit_defaults(PyObject* module) {
  PyObject* defaults = PyDict_New();
  if (!defaults) return -1;
  // A default-constructed ReaderLimits carries the reader's defaults, each stored under the same
  // name limit_field reads, so feeding the dict's values back through limits_from reproduces them.
  const ReaderLimits limits;
  const bool filled = each_limit(limits, [defaults](const char* name, const auto& field) {
    PyObject* value = PyLong_FromUnsignedLongLong(field);
    const bool set = value && PyDict_SetItemString(defaults, name, value) == 0;
    Py_XDECREF(value);
    return set;
  });
  // PyModule_AddObjectRef takes its own reference, so the local one is dropped on success and on
  // failure alike.
  const int added = filled ? PyModule_AddObjectRef(module, "READER_LIMIT_DEFAULTS", defaults) : -1;
  Py_DECREF(defaults);
  return added;
}

// The "s" format requires a str without an embedded NUL; limits is optional and defaults to None,
// which keeps the reader's defaults.
int reader_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"path", "limits", nullptr};
  const char* path;
  PyObject* limits_obj = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|O:Reader", const_cast<char**>(keywords), &path, &limits_obj))
    return -1;
  ReaderLimits limits;
  if (!limits_from(limits_obj, limits)) return -1;
  // The optional lets the open run inside try while its result is used after it, so a bad_alloc
  // becomes a MemoryError naming the path instead of crossing into the interpreter.
  std::optional<Result<DruxReader>> attempt;
  try {
    attempt.emplace(DruxReader::open(path, limits));
  } catch (const std::bad_alloc&) {
    raise_no_memory("while opening '" + std::string(path) + "'");
    return -1;
  }
  Result<DruxReader>& opened = *attempt;
  if (!opened.ok()) {
    raise_error(opening_failure(path, opened.error_value()));
    return -1;
  }
  auto* object = reinterpret_cast<ReaderObject*>(self);
  // __init__ can run again on a live object: the previous reader is deleted only once the new file
  // has opened, so a failed re-initialisation keeps it open.
  delete object->reader;
  object->reader = new DruxReader(std::move(opened).value());
  return 0;
}

void reader_dealloc(PyObject* self) {
  // The type is read first because tp_free releases self; instances of a heap type hold a
  // reference to it, dropped last.
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<ReaderObject*>(self)->reader;
  type->tp_free(self);
  Py_DECREF(type);
}

// Every method goes through this: the reader is null when __init__ failed or was bypassed, and a
// ValueError is set then.
const DruxReader* reader_of(PyObject* self) {
  const DruxReader* reader = reinterpret_cast<ReaderObject*>(self)->reader;
  if (!reader) PyErr_SetString(PyExc_ValueError, "Reader was not opened");
  return reader;
}

PyObject* bytes_of(const std::string& s) { return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

PyObject* chunk_info_dict(const ColumnChunkInfo& info) {
  return Py_BuildValue("{s:K,s:K,s:i,s:I,s:L,s:L,s:N,s:N}", "offset", info.offset, "length", info.length,
                       "encoding", static_cast<int>(info.encoding), "null_count", info.stats.null_count, "min_int",
                       static_cast<long long>(info.stats.min_int), "max_int",
                       static_cast<long long>(info.stats.max_int), "min_str", bytes_of(info.stats.min_str),
                       "max_str", bytes_of(info.stats.max_str));
}

// Builds {'header': dict, 'columns': [name, type, encrypted dicts], 'chunks': [{'rows', 'columns':
// [block dicts]}]}, with each chunk's block dicts in footer order.
PyObject* reader_metadata(PyObject* self, PyObject*) {
  const DruxReader* reader = reader_of(self);
  if (!reader) return nullptr;
  const DruxMetadata& meta = reader->metadata();
  const DruxFileInfo& f = meta.file;
  PyObject* header = Py_BuildValue(
      "{s:I,s:I,s:K,s:I,s:I,s:K,s:K,s:K,s:K,s:K}", "version", static_cast<unsigned>(f.version), "column_count",
      static_cast<unsigned>(f.column_count), "total_rows", f.total_rows, "chunk_count", f.chunk_count,
      "rows_per_chunk", f.rows_per_chunk, "created", f.created_unix, "file_size", f.file_size, "data_offset",
      f.data_offset, "footer_offset", f.footer_offset, "footer_length", f.footer_length);
  // All three are created before any check so the single `done` exit can release whichever exist,
  // whatever step failed.
  PyObject* columns = PyList_New(0);
  PyObject* chunks = PyList_New(0);
  PyObject* result = nullptr;
  if (!header || !columns || !chunks) goto done;
  for (const KColumn& column : meta.columns) {
    // s# decodes the name as UTF-8 strictly, so a name that is not valid UTF-8 raises
    // UnicodeDecodeError here.
    PyObject* entry = Py_BuildValue("{s:s#,s:i,s:O}", "name", column.name.data(),
                                    static_cast<Py_ssize_t>(column.name.size()), "type",
                                    static_cast<int>(column.col_type), "encrypted",
                                    column.encrypted ? Py_True : Py_False);
    if (!entry || PyList_Append(columns, entry) < 0) {
      Py_XDECREF(entry);
      goto done;
    }
    Py_DECREF(entry);
  }
  // meta.chunk_rows is indexed by the same c, so it needs at least as many entries as meta.chunks.
  for (std::size_t c = 0; c < meta.chunks.size(); ++c) {
    PyObject* blocks = PyList_New(0);
    if (!blocks) goto done;
    for (const ColumnChunkInfo& info : meta.chunks[c]) {
      PyObject* entry = chunk_info_dict(info);
      if (!entry || PyList_Append(blocks, entry) < 0) {
        Py_XDECREF(entry);
        Py_DECREF(blocks);
        goto done;
      }
      Py_DECREF(entry);
    }
    // N moves the blocks list's reference into the chunk dict, so there is no Py_DECREF(blocks) on
    // this path.
    PyObject* chunk = Py_BuildValue("{s:I,s:N}", "rows", meta.chunk_rows[c], "columns", blocks);
    if (!chunk || PyList_Append(chunks, chunk) < 0) {
      Py_XDECREF(chunk);
      goto done;
    }
    Py_DECREF(chunk);
  }
  // O adds references and done drops the three locals on every path, so on success the result dict
  // holds the only references.
  result = Py_BuildValue("{s:O,s:O,s:O}", "header", header, "columns", columns, "chunks", chunks);
done:
  Py_XDECREF(header);
  Py_XDECREF(columns);
  Py_XDECREF(chunks);
  return result;
}

// Parses (chunk, column[, key]) with the caller's format and checks them against the footer;
// payload_size passes key as null because its format has no O, so nothing writes it.
bool block_position(PyObject* self, PyObject* args, const char* format, unsigned& chunk, Py_ssize_t& column,
                    PyObject** key, const DruxReader*& reader) {
  if (!PyArg_ParseTuple(args, format, &chunk, &column, key)) return false;
  reader = reader_of(self);
  if (!reader) return false;
  const DruxMetadata& meta = reader->metadata();
  // With 3 chunks and 4 columns, chunk 3 or column -1 gives an IndexError; chunks 0 to 2 with
  // columns 0 to 3 pass.
  if (chunk >= meta.chunks.size() || column < 0 || static_cast<std::size_t>(column) >= meta.columns.size()) {
    PyErr_Format(PyExc_IndexError, "no block at chunk %u, column %zd", chunk, column);
    return false;
  }
  return true;
}

// One column block of an open reader, with the key the caller gave for it.
struct BlockRequest {
  const DruxReader* reader = nullptr;
  unsigned chunk = 0;
  std::size_t column = 0;
  bool has_key = false;
  AesKey key{};
  // A pointer to the key only when the caller gave one; otherwise the reader gets null.
  const AesKey* key_or_null() const { return has_key ? &key : nullptr; }
};

bool block_request(PyObject* self, PyObject* args, const char* format, BlockRequest& request) {
  Py_ssize_t column;
  PyObject* key_obj = Py_None;
  if (!block_position(self, args, format, request.chunk, column, &key_obj, request.reader)) return false;
  request.column = static_cast<std::size_t>(column);
  // None means no key; any other object is converted by key_from, and its false result fails the
  // request.
  request.has_key = key_obj != Py_None;
  return !request.has_key || key_from(key_obj, request.key);
}

PyObject* reader_read_column_chunk(PyObject* self, PyObject* args) {
  BlockRequest request;
  if (!block_request(self, args, "In|O:read_column_chunk", request)) return nullptr;
  std::optional<Result<std::vector<KVal>>> attempt;
  try {
    attempt.emplace(request.reader->read_column_chunk(request.chunk, request.column, request.key_or_null()));
  } catch (const std::bad_alloc&) {
    const DruxMetadata& meta = request.reader->metadata();
    return raise_no_memory("while reading chunk " + std::to_string(request.chunk) + ", column '" +
                           (request.column < meta.columns.size() ? meta.columns[request.column].name : std::string()) +
                           "'");
  }
  const Result<std::vector<KVal>>& cells = *attempt;
  if (!cells.ok()) return raise(cells, g_drux_error);
  // The list is preallocated and filled with PyList_SET_ITEM, which steals each item; on a failed
  // conversion its unfilled NULL slots are skipped when it is freed.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(cells.value().size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < cells.value().size(); ++i) {
    PyObject* item = to_python(cells.value()[i]);
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

PyObject* reader_verify_chunk(PyObject* self, PyObject* args) {
  BlockRequest request;
  if (!block_request(self, args, "In|O:verify_chunk", request)) return nullptr;
  auto checked = verify_chunk(*request.reader, request.chunk, request.column, request.key_or_null());
  if (!checked.ok()) return raise(checked, g_drux_error);
  Py_RETURN_NONE;
}

PyObject* reader_check_table_cells(PyObject* self, PyObject*) {
  const DruxReader* reader = reader_of(self);
  if (!reader) return nullptr;
  // Works on the reader's metadata and the limits it was opened with, so the max_cells checked is
  // the one given to Reader.
  auto checked = check_table_cells(reader->metadata(), reader->limits());
  if (!checked.ok()) return raise(checked, g_drux_error);
  Py_RETURN_NONE;
}

PyObject* reader_payload_size(PyObject* self, PyObject* args) {
  unsigned chunk;
  Py_ssize_t column;
  const DruxReader* reader;
  // The "In" format takes no key, and the payload is only measured, never converted to Python.
  if (!block_position(self, args, "In:payload_size", chunk, column, nullptr, reader)) return nullptr;
  auto payload = reader->read_block(chunk, static_cast<std::size_t>(column));
  if (!payload.ok()) return raise(payload, g_drux_error);
  return PyLong_FromSize_t(payload.value().size());
}

PyMethodDef reader_methods[] = {
    {"metadata", guarded<reader_metadata>, METH_NOARGS,
     "metadata()\n--\n\nHeader, schema and footer entries as a dict."},
    {"read_column_chunk", guarded<reader_read_column_chunk>, METH_VARARGS,
     "read_column_chunk(chunk, column, key=None)\n--\n\nThe cells of one column of one chunk."},
    {"verify_chunk", guarded<reader_verify_chunk>, METH_VARARGS,
     "verify_chunk(chunk, column, key=None)\n--\n\nDecode one block and check its footer statistics, null count "
     "and filter against its cells; raises DruxError on a mismatch."},
    {"check_table_cells", guarded<reader_check_table_cells>, METH_NOARGS,
     "check_table_cells()\n--\n\nRaise DruxError when reading the whole table passes the limits' max_cells."},
    {"payload_size", guarded<reader_payload_size>, METH_VARARGS,
     "payload_size(chunk, column)\n--\n\nThe decompressed size of one column block."},
    {nullptr, nullptr, 0, nullptr},
};

// Py_tp_new is PyType_GenericNew, so Reader.__new__ alone yields an object with no reader, which
// reader_of reports.
PyType_Slot reader_slots[] = {
    {Py_tp_doc, const_cast<char*>("Reader(path, limits=None)\n--\n\nAn open DRUX v2 file, checked on opening "
                                  "within the limits (a drux.ReaderLimits).")},
    {Py_tp_init, reinterpret_cast<void*>(guarded<reader_init>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(reader_dealloc)},
    {Py_tp_methods, reader_methods},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {0, nullptr},
};

// With Py_TPFLAGS_DEFAULT alone, Reader cannot be subclassed from Python and is not tracked by the
// garbage collector, since it holds no Python references.
PyType_Spec reader_spec = {"drux._native.Reader", sizeof(ReaderObject), 0, Py_TPFLAGS_DEFAULT, reader_slots};

}  // namespace

int add_reader_type(PyObject* module) {
  PyObject* reader_type = PyType_FromModuleAndSpec(module, &reader_spec, nullptr);
  if (!reader_type) return -1;
  const int added = PyModule_AddObjectRef(module, "Reader", reader_type);
  Py_DECREF(reader_type);
  // READER_LIMIT_DEFAULTS is added only once Reader is in place; either failure makes module_exec,
  // and so the import, fail.
  return added < 0 ? -1 : add_limit_defaults(module);
}

}  // namespace drux::native
