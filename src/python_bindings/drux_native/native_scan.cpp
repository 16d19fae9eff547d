// drux._native.Scan: opens a file for an Arrow-native scan, turns column
// names and filter values into the library's request, and hands out Arrow
// schema and stream capsules, the scan's counters, and the filtered cells as
// Python lists for read_table.
//
// A capsule owns a heap struct; its destructor releases the struct when no
// consumer took it (a consumer that takes it marks it released), then frees
// it. The streams never call back into Python, so consumers may drive them
// from any thread. Deliberately not here: the pyarrow filter convention and
// the to_arrow/to_pandas/to_polars helpers (python/drux/_scan.py).
#include "python_bindings/drux_native/native_scan.h"

#include "python_bindings/drux_native/native_common.h"
#include "python_bindings/drux_native/native_scan_request.h"
#include "python_bindings/interpreter/interpreter_lock.h"
#include "python_bindings/interpreter/native_guard.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "drux_v2/arrow/arrow_scan.h"
#include "drux_v2/arrow/arrow_stream_chain.h"
#include "python_bindings/drux_native/native_values.h"

namespace drux::native {
namespace {

constexpr const char* kSchemaCapsule = "arrow_schema";
constexpr const char* kStreamCapsule = "arrow_array_stream";

struct ScanObject {
  PyObject_HEAD
  std::shared_ptr<ScanSource>* source;  // owned; null until initialised
};

const std::shared_ptr<ScanSource>* source_of(PyObject* self) {
  auto* source = reinterpret_cast<ScanObject*>(self)->source;
  if (!source) PyErr_SetString(PyExc_ValueError, "Scan was not opened");
  return source;
}

int scan_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"path",      "columns",   "filters", "keys",        "jobs", "first_chunk",
                                   "end_chunk", "typed",     "null_values", "errors_to_null", "rows_wanted",
                                   nullptr};
  const char* path;
  PyObject* columns = Py_None;
  PyObject* filters = Py_None;
  PyObject* keys = Py_None;
  unsigned jobs = 1;
  unsigned first_chunk = 0;
  unsigned end_chunk = UINT32_MAX;
  PyObject* typed = Py_None;
  PyObject* null_values = Py_None;
  int errors_to_null = 0;
  unsigned long long rows_wanted = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|OOOIIIOOpK:Scan", const_cast<char**>(keywords), &path, &columns,
                                   &filters, &keys, &jobs, &first_chunk, &end_chunk, &typed, &null_values,
                                   &errors_to_null, &rows_wanted))
    return -1;
  if (jobs < 1) {
    PyErr_SetString(PyExc_ValueError, "jobs must be at least 1");
    return -1;
  }
  // Opening reads and decompresses the footer: other threads may run. An
  // allocation failure is caught here, where the interpreter lock is not held.
  std::optional<Result<DruxReader>> attempt;
  {
    InterpreterUnlocked unlocked;
    try {
      attempt.emplace(DruxReader::open(path));
    } catch (const std::bad_alloc&) {
    }
  }
  if (!attempt) {
    PyErr_Format(PyExc_MemoryError, "out of memory while opening '%s'", path);
    return -1;
  }
  Result<DruxReader>& opened = *attempt;
  if (!opened) {
    raise_error(opening_failure(path, opened.error_value()));
    return -1;
  }
  const DruxReader& reader = opened.value();
  ScanRequest request;
  request.jobs = jobs;
  request.first_chunk = first_chunk;
  request.end_chunk = end_chunk;
  request.rows_wanted = rows_wanted;
  request.file = path;
  if (columns == Py_None) {
    for (std::size_t c = 0; c < reader.metadata().columns.size(); ++c) request.columns.push_back(c);
  } else {
    PyObject* fast = PySequence_Fast(columns, "columns must be a list of names");
    if (!fast) return -1;
    bool ok = true;
    for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(fast); ++i) {
      std::size_t index;
      ok = column_index(reader, PySequence_Fast_GET_ITEM(fast, i), index);
      if (ok) request.columns.push_back(index);
    }
    Py_DECREF(fast);
    if (!ok) return -1;
  }
  if (!parse_typed(reader, typed, null_values, errors_to_null, request) ||
      !parse_filters(reader, request.typed, filters, request.filters) || !parse_keys(reader, keys, request))
    return -1;
  auto source = make_scan_source(std::move(opened).value(), std::move(request));
  if (!source) {
    raise_error(source.error_value());
    return -1;
  }
  auto* object = reinterpret_cast<ScanObject*>(self);
  delete object->source;
  object->source = new std::shared_ptr<ScanSource>(std::move(source).value());
  return 0;
}

void scan_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<ScanObject*>(self)->source;
  type->tp_free(self);
  Py_DECREF(type);
}

// ---- Capsules ------------------------------------------------------------------------

void schema_capsule_free(PyObject* capsule) {
  auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, kSchemaCapsule));
  if (!schema) {
    PyErr_Clear();
    return;
  }
  if (schema->release) schema->release(schema);
  delete schema;
}

void stream_capsule_free(PyObject* capsule) {
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, kStreamCapsule));
  if (!stream) {
    PyErr_Clear();
    return;
  }
  if (stream->release) stream->release(stream);
  delete stream;
}

PyObject* scan_schema_capsule(PyObject* self, PyObject*) {
  const auto* source = source_of(self);
  if (!source) return nullptr;
  auto schema = std::make_unique<ArrowSchema>();
  export_scan_schema(**source, schema.get());
  PyObject* capsule = PyCapsule_New(schema.get(), kSchemaCapsule, schema_capsule_free);
  if (!capsule) {
    schema->release(schema.get());
    return nullptr;
  }
  schema.release();
  return capsule;
}

PyObject* scan_stream_capsule(PyObject* self, PyObject*) {
  const auto* source = source_of(self);
  if (!source) return nullptr;
  auto stream = std::make_unique<ArrowArrayStream>();
  export_scan_stream(*source, stream.get());
  PyObject* capsule = PyCapsule_New(stream.get(), kStreamCapsule, stream_capsule_free);
  if (!capsule) {
    stream->release(stream.get());
    return nullptr;
  }
  stream.release();
  return capsule;
}

// ---- Counters, names, failures ---------------------------------------------------------

PyObject* scan_stats(PyObject* self, PyObject*) {
  const auto* source = source_of(self);
  if (!source) return nullptr;
  const ScanCounters& n = (*source)->counters;
  return Py_BuildValue("{s:K,s:K,s:K,s:K,s:K,s:K}", "chunks_read", n.chunks_read.load(), "chunks_skipped",
                       n.chunks_skipped.load(), "blocks_read", n.blocks_read.load(), "blocks_skipped",
                       n.blocks_skipped.load(), "bytes_read", n.bytes_read.load(), "bytes_skipped",
                       n.bytes_skipped.load());
}

PyObject* scan_names(PyObject* self, PyObject*) {
  const auto* source = source_of(self);
  if (!source) return nullptr;
  const DruxMetadata& meta = (*source)->reader.metadata();
  PyObject* names = PyList_New(0);
  if (!names) return nullptr;
  for (std::size_t c : (*source)->request.columns) {
    const std::string& name = meta.columns[c].name;
    PyObject* item = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "surrogateescape");
    if (!item || PyList_Append(names, item) < 0) {
      Py_XDECREF(item);
      Py_DECREF(names);
      return nullptr;
    }
    Py_DECREF(item);
  }
  return names;
}

// Every column of the file as (name, type name), for checking that the
// files of one dataset agree.
PyObject* scan_file_columns(PyObject* self, PyObject*) {
  const auto* source = source_of(self);
  if (!source) return nullptr;
  const DruxMetadata& meta = (*source)->reader.metadata();
  PyObject* columns = PyList_New(0);
  if (!columns) return nullptr;
  for (const KColumn& column : meta.columns) {
    PyObject* item = Py_BuildValue("(s#s)", column.name.data(), static_cast<Py_ssize_t>(column.name.size()),
                                   col_type_name(column.col_type));
    if (!item || PyList_Append(columns, item) < 0) {
      Py_XDECREF(item);
      Py_DECREF(columns);
      return nullptr;
    }
    Py_DECREF(item);
  }
  return columns;
}

// The row count of every chunk, from the footer alone.
PyObject* scan_chunk_rows(PyObject* self, PyObject*) {
  const auto* source = source_of(self);
  if (!source) return nullptr;
  const DruxMetadata& meta = (*source)->reader.metadata();
  PyObject* rows = PyList_New(static_cast<Py_ssize_t>(meta.chunk_count()));
  if (!rows) return nullptr;
  for (std::uint32_t chunk = 0; chunk < meta.chunk_count(); ++chunk) {
    PyObject* count = PyLong_FromUnsignedLong(meta.chunk_rows[chunk]);
    if (!count) {
      Py_DECREF(rows);
      return nullptr;
    }
    PyList_SET_ITEM(rows, static_cast<Py_ssize_t>(chunk), count);
  }
  return rows;
}

// Per chunk of the request's range, from the footer alone: (chunk, rows,
// whether the filter may match, an estimate of the Arrow bytes its read
// columns decode to). Fixed-width columns are exact; text, bytes and nested
// columns are estimated at three times their stored block, plus offsets.
PyObject* scan_chunk_estimates(PyObject* self, PyObject*) {
  const auto* source_ptr = source_of(self);
  if (!source_ptr) return nullptr;
  const ScanSource& source = **source_ptr;
  const DruxMetadata& meta = source.reader.metadata();
  constexpr std::uint64_t kTextExpansion = 3;
  PyObject* estimates = PyList_New(0);
  if (!estimates) return nullptr;
  const std::uint32_t end = std::min(meta.chunk_count(), source.request.end_chunk);
  for (std::uint32_t chunk = source.request.first_chunk; chunk < end; ++chunk) {
    const std::uint64_t rows = meta.chunk_rows[chunk];
    std::uint64_t bytes = 0;
    for (std::size_t c : source.decoded) {
      const TextParse parse = source.request.typed.empty() ? TextParse::None : source.request.typed[c];
      switch (parse != TextParse::None ? ColType::Int : meta.columns[c].col_type) {
        case ColType::Int:
        case ColType::Float: bytes += rows * (parse == TextParse::Date32 ? 4 : 8); break;
        case ColType::Bool: bytes += (rows + 7) / 8; break;
        default: bytes += meta.entry(chunk, c).length * kTextExpansion + (rows + 1) * 4; break;
      }
    }
    PyObject* item = Py_BuildValue("(IKOK)", chunk, static_cast<unsigned long long>(rows),
                                   chunk_may_match(meta, chunk, source.request.filters) ? Py_True : Py_False,
                                   static_cast<unsigned long long>(bytes));
    if (!item || PyList_Append(estimates, item) < 0) {
      Py_XDECREF(item);
      Py_DECREF(estimates);
      return nullptr;
    }
    Py_DECREF(item);
  }
  return estimates;
}

// chain_streams([(capsule, label), ...]): one stream capsule reading the
// given stream capsules in order; each is taken over (marked released).
PyObject* chain_streams(PyObject*, PyObject* parts_obj) {
  if (!PyList_Check(parts_obj) || PyList_GET_SIZE(parts_obj) == 0) {
    PyErr_SetString(PyExc_TypeError, "chain_streams takes a non-empty list of (stream capsule, label) pairs");
    return nullptr;
  }
  std::vector<ArrowArrayStream*> taken;
  std::vector<std::string> labels;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts_obj); ++i) {
    PyObject* capsule;
    const char* label;
    if (!PyArg_ParseTuple(PyList_GET_ITEM(parts_obj, i), "Os", &capsule, &label)) return nullptr;
    auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, kStreamCapsule));
    if (!stream) return nullptr;
    if (!stream->release) {
      PyErr_SetString(PyExc_ValueError, "chain_streams was given a stream that was already consumed");
      return nullptr;
    }
    taken.push_back(stream);
    labels.emplace_back(label);
  }
  auto chained = std::make_unique<ArrowArrayStream>();
  std::vector<ChainPart> parts(taken.size());
  // Nothing below fails: the parts move into the chain together.
  for (std::size_t i = 0; i < taken.size(); ++i) {
    parts[i].stream = *taken[i];
    parts[i].label = std::move(labels[i]);
    taken[i]->release = nullptr;
  }
  export_stream_chain(std::move(parts), chained.get());
  PyObject* capsule = PyCapsule_New(chained.get(), kStreamCapsule, stream_capsule_free);
  if (!capsule) {
    chained->release(chained.get());
    return nullptr;
  }
  chained.release();
  return capsule;
}

// Raises the first error a stream of this scan met, if any; else None.
PyObject* scan_raise_failure(PyObject* self, PyObject*) {
  const auto* source = source_of(self);
  if (!source) return nullptr;
  if (auto failure = (*source)->failure()) return raise_error(*failure);
  Py_RETURN_NONE;
}

// ---- Cells for read_table --------------------------------------------------------------

bool append_cells(std::vector<PyObject*>& lists, std::size_t out_index, const std::vector<KVal>& cells,
                  const std::vector<std::uint32_t>* rows) {
  const std::size_t n = rows ? rows->size() : cells.size();
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* item = to_python(cells[rows ? (*rows)[i] : i]);
    if (!item || PyList_Append(lists[out_index], item) < 0) {
      Py_XDECREF(item);
      return false;
    }
    Py_DECREF(item);
  }
  return true;
}

// One chunk's cells of the selected columns, and which rows match (none:
// all); decoded without the interpreter lock.
struct ChunkCells {
  bool any = false;  // false when the chunk is pruned or no row matches
  std::vector<std::vector<KVal>> columns;
  std::optional<std::vector<std::uint32_t>> rows;
};

// Touches no Python object: it runs with the interpreter lock released.
Result<ChunkCells> decode_chunk_cells(const ScanSource& source, const std::vector<bool>& filtered,
                                      std::uint32_t chunk) {
  const DruxMetadata& meta = source.reader.metadata();
  ChunkCells out;
  std::vector<std::size_t> fetched;
  if (!chunk_may_match(meta, chunk, source.request.filters)) {
    count_chunk(source, chunk, fetched);
    return out;
  }
  std::vector<ArrowColumn> decoded(source.decoded.size());
  for (std::size_t i = 0; i < source.decoded.size(); ++i) {
    if (!filtered[source.decoded[i]]) continue;
    auto column = decode_arrow_column(source, chunk, source.decoded[i]);
    if (!column) return column.error_value();
    decoded[i] = std::move(column).value();
    fetched.push_back(source.decoded[i]);
  }
  out.rows = matching_rows(source, chunk, decoded);
  if (out.rows && out.rows->empty()) {
    count_chunk(source, chunk, fetched);
    return out;
  }
  fetched.insert(fetched.end(), source.request.columns.begin(), source.request.columns.end());
  count_chunk(source, chunk, fetched);
  for (std::size_t c : source.request.columns) {
    const auto& key = source.key_of[c];
    auto cells = source.reader.read_column_chunk(chunk, c, key ? &*key : nullptr);
    if (!cells) return cells.error_value();
    out.columns.push_back(std::move(cells).value());
  }
  out.any = true;
  return out;
}

// Appends the selected columns of the matching rows to `lists`, chunk by
// chunk (`chunk` says which one is being read): each chunk is decoded with
// the interpreter lock released, and its cells become Python values once
// the lock is back. False with the exception set.
bool read_lists_into(const ScanSource& source, std::vector<PyObject*>& lists, std::uint32_t& chunk) {
  const DruxMetadata& meta = source.reader.metadata();
  std::vector<bool> filtered(meta.columns.size(), false);
  for (const FilterConjunction& conjunction : source.request.filters) {
    for (const FilterTerm& term : conjunction) filtered[term.column] = true;
  }
  for (chunk = 0; chunk < meta.chunk_count(); ++chunk) {
    std::optional<Result<ChunkCells>> decoded;
    {
      InterpreterUnlocked unlocked;
      decoded.emplace(decode_chunk_cells(source, filtered, chunk));
    }
    if (!decoded->ok()) {
      raise_error(decoded->error_value());
      return false;
    }
    const ChunkCells& cells = decoded->value();
    if (!cells.any) continue;
    for (std::size_t i = 0; i < cells.columns.size(); ++i) {
      if (!append_cells(lists, i, cells.columns[i], cells.rows ? &*cells.rows : nullptr)) return false;
    }
  }
  return true;
}

// The selected columns of the matching rows, one list of Python values per
// column, through the same pruning and row filter as the streams.
PyObject* scan_read_lists(PyObject* self, PyObject*) {
  const auto* source_ptr = source_of(self);
  if (!source_ptr) return nullptr;
  // Held here: while the lock is released, another thread may open the Scan anew.
  const std::shared_ptr<ScanSource> held = *source_ptr;
  const ScanSource& source = *held;
  std::vector<PyObject*> lists;
  auto fail = [&lists]() -> PyObject* {
    for (PyObject* list : lists) Py_DECREF(list);
    return nullptr;
  };
  for (std::size_t i = 0; i < source.request.columns.size(); ++i) {
    PyObject* list = PyList_New(0);
    if (!list) return fail();
    lists.push_back(list);
  }
  std::uint32_t chunk = 0;
  try {
    if (!read_lists_into(source, lists, chunk)) return fail();
  } catch (const std::bad_alloc&) {
    fail();
    PyErr_Format(PyExc_MemoryError, "out of memory while reading chunk %u of %u", static_cast<unsigned>(chunk),
                 static_cast<unsigned>(source.reader.metadata().chunk_count()));
    return nullptr;
  }
  PyObject* result = PyList_New(static_cast<Py_ssize_t>(lists.size()));
  if (!result) return fail();
  for (std::size_t i = 0; i < lists.size(); ++i) PyList_SET_ITEM(result, static_cast<Py_ssize_t>(i), lists[i]);
  return result;
}

PyMethodDef scan_methods[] = {
    {"schema_capsule", guarded<scan_schema_capsule>, METH_NOARGS,
     "schema_capsule()\n--\n\nA PyCapsule 'arrow_schema' of the output schema."},
    {"stream_capsule", guarded<scan_stream_capsule>, METH_NOARGS,
     "stream_capsule()\n--\n\nA fresh PyCapsule 'arrow_array_stream', one record batch per matching chunk."},
    {"stats", guarded<scan_stats>, METH_NOARGS, "stats()\n--\n\nChunks, blocks and bytes read and skipped so far."},
    {"names", guarded<scan_names>, METH_NOARGS, "names()\n--\n\nThe output column names, in order."},
    {"file_columns", guarded<scan_file_columns>, METH_NOARGS,
     "file_columns()\n--\n\nEvery column of the file as (name, type name), in file order."},
    {"chunk_estimates", guarded<scan_chunk_estimates>, METH_NOARGS,
     "chunk_estimates()\n--\n\nPer chunk of the range, from the footer: (chunk, rows, may match the filter, "
     "estimated decoded bytes of the columns read)."},
    {"chunk_rows", guarded<scan_chunk_rows>, METH_NOARGS,
     "chunk_rows()\n--\n\nThe row count of every chunk, from the footer."},
    {"raise_failure", guarded<scan_raise_failure>, METH_NOARGS,
     "raise_failure()\n--\n\nRaise the first error a stream met (DruxError, OSError or MemoryError); else return None."},
    {"read_lists", guarded<scan_read_lists>, METH_NOARGS,
     "read_lists()\n--\n\nThe matching rows of the selected columns as one list of Python values per column."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot scan_slots[] = {
    {Py_tp_doc, const_cast<char*>("Scan(path, columns=None, filters=None, keys=None, jobs=1, first_chunk=0, "
                                  "end_chunk=2**32-1, typed=None, null_values=None, errors_to_null=False, rows_wanted=0)\n--\n\n"
                                  "An open DRUX file and a checked scan request over chunks [first_chunk, end_chunk); "
                                  "typed names string columns read as (name, code) pairs; rows_wanted (0: all) "
                                  "keeps a stream from decoding far past the rows a head needs.")},
    {Py_tp_init, reinterpret_cast<void*>(guarded<scan_init>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(scan_dealloc)},
    {Py_tp_methods, scan_methods},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {0, nullptr},
};

// schema_metadata(capsule): the key-value metadata of an 'arrow_schema'
// capsule as a list of (key, value) bytes pairs, in order and with repeated
// keys kept (pyarrow's own accessors keep only a dict).
PyObject* schema_metadata(PyObject*, PyObject* capsule) {
  auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, kSchemaCapsule));
  if (!schema) return nullptr;
  PyObject* pairs = PyList_New(0);
  if (!pairs || !schema->metadata) return pairs;
  // The C data interface's layout: int32 count, then per pair an int32
  // length and the bytes of the key, then of the value, all native-endian.
  const char* at = schema->metadata;
  auto read_length = [&at]() {
    std::int32_t n;
    std::memcpy(&n, at, sizeof n);
    at += sizeof n;
    return static_cast<Py_ssize_t>(n);
  };
  const Py_ssize_t count = read_length();
  for (Py_ssize_t i = 0; i < count; ++i) {
    const Py_ssize_t key_length = read_length();
    const char* key = at;
    at += key_length;
    const Py_ssize_t value_length = read_length();
    const char* value = at;
    at += value_length;
    PyObject* pair = Py_BuildValue("(y#y#)", key, key_length, value, value_length);
    if (!pair || PyList_Append(pairs, pair) < 0) {
      Py_XDECREF(pair);
      Py_DECREF(pairs);
      return nullptr;
    }
    Py_DECREF(pair);
  }
  return pairs;
}

PyMethodDef scan_functions[] = {
    {"chain_streams", guarded<chain_streams>, METH_O,
     "chain_streams(parts)\n--\n\nOne stream capsule reading the (stream capsule, label) parts in order; "
     "an error is prefixed with its part's label."},
    {"schema_metadata", guarded<schema_metadata>, METH_O,
     "schema_metadata(capsule)\n--\n\nThe key-value metadata of an 'arrow_schema' capsule as (key, value) "
     "bytes pairs, in order, repeated keys kept."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Spec scan_spec = {"drux._native.Scan", sizeof(ScanObject), 0, Py_TPFLAGS_DEFAULT, scan_slots};

}  // namespace

int add_scan_surface(PyObject* module) {
  PyObject* type = PyType_FromModuleAndSpec(module, &scan_spec, nullptr);
  if (!type) return -1;
  const int added = PyModule_AddObjectRef(module, "Scan", type);
  Py_DECREF(type);
  if (added < 0) return -1;
  return PyModule_AddFunctions(module, scan_functions);
}

}  // namespace drux::native
