// The write entry points of drux._native; see native_write.h.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include "python_bindings/drux_native/native_write.h"

#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "drux_v2/arrow/arrow_import.h"
#include "drux_v2/write/file_session.h"
#include "python_bindings/drux_native/native_common.h"
#include "python_bindings/interpreter/interpreter_lock.h"
#include "python_bindings/interpreter/native_guard.h"
#include "python_bindings/drux_native/native_values.h"

namespace drux::native {
namespace {

// ---- write_table -------------------------------------------------------------------

struct ColumnSpec {
  KColumn column;
  PyObject* values;  // borrowed from the caller's list
};

bool parse_specs(PyObject* specs, std::vector<ColumnSpec>& out, Py_ssize_t& rows) {
  PyObject* fast = PySequence_Fast(specs, "columns must be a list");
  if (!fast) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
  rows = 0;
  bool ok = true;
  for (Py_ssize_t i = 0; ok && i < n; ++i) {
    const char* name;
    Py_ssize_t name_size;
    int type;
    PyObject* key_obj;
    PyObject* values;
    ok = PyArg_ParseTuple(PySequence_Fast_GET_ITEM(fast, i), "s#iOO!", &name, &name_size, &type, &key_obj,
                          &PyList_Type, &values);
    if (!ok) break;
    if (type < 1 || type > 8) {
      PyErr_Format(PyExc_ValueError, "unknown column type code %d", type);
      ok = false;
      break;
    }
    KColumn column = make_column(std::string(name, static_cast<std::size_t>(name_size)), static_cast<ColType>(type));
    if (key_obj != Py_None) {
      column.encrypted = true;
      ok = key_from(key_obj, column.key);
    }
    if (i > 0 && PyList_GET_SIZE(values) != rows) {
      PyErr_SetString(PyExc_ValueError, "all columns must have the same length");
      ok = false;
    }
    rows = PyList_GET_SIZE(values);
    out.push_back({std::move(column), values});
  }
  Py_DECREF(fast);
  return ok;
}



// Writes `all` to `path` in chunks of `chunk_rows` through one file session,
// reporting to `observer`; the file takes the place of `path` only once
// finished and synced. Touches no Python object: it runs without the lock.
Result<std::string> write_rows(const std::string& path, std::vector<KColumn> columns, std::span<const Row> all,
                               std::uint64_t chunk_rows, CompressionLevel level, FileSession::Observer observer) {
  auto created = FileSession::create(path, std::move(observer));
  if (!created) return created.error_value();
  FileSession& session = created.value();
  // Nothing the default ReaderLimits refuse is written.
  if (Status s = session.begin(std::move(columns), chunk_rows, level); !s) return s.error_value();
  for (std::size_t start = 0; start < all.size(); start += chunk_rows) {
    const std::size_t count = std::min<std::size_t>(chunk_rows, all.size() - start);
    Status written;
    try {
      written = session.write_chunk(all.subspan(start, count));
    } catch (const std::bad_alloc&) {
      return memory_error("while encoding chunk " + std::to_string(start / chunk_rows) + " (" +
                          std::to_string(count) + " rows) of '" + path + "'");
    }
    if (!written) return written.error_value();
    // The values are in memory, not read: their payload bytes, no read time.
    if (Status s = session.report_chunk_from_memory(); !s) return s.error_value();
  }
  try {
    return session.finish_and_commit();
  } catch (const std::bad_alloc&) {
    return memory_error("while writing the footer of '" + path + "'");
  }
}

// A one-batch Arrow stream over an (array, schema) pair moved out of the
// __arrow_c_array__ capsules, so one importer serves both protocols.
struct OneBatch {
  ArrowSchema schema{};
  ArrowArray array{};

  static int get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
    auto* self = static_cast<OneBatch*>(stream->private_data);
    if (self->schema.release == nullptr) return EINVAL;  // given once; the importer asks once
    *out = self->schema;
    self->schema.release = nullptr;
    return 0;
  }
  static int get_next(ArrowArrayStream* stream, ArrowArray* out) {
    auto* self = static_cast<OneBatch*>(stream->private_data);
    *out = self->array;  // after the first call: released, the end of the stream
    self->array.release = nullptr;
    return 0;
  }
  static const char* get_last_error(ArrowArrayStream*) { return nullptr; }
  static void release(ArrowArrayStream* stream) {
    auto* self = static_cast<OneBatch*>(stream->private_data);
    if (self->schema.release) self->schema.release(&self->schema);
    if (self->array.release) self->array.release(&self->array);
    delete self;
    stream->release = nullptr;
  }
};

// Moves the struct out of a capsule of the PyCapsule protocol, marking the
// capsule's copy released so its destructor leaves it alone.
template <class T>
bool take_from_capsule(PyObject* capsule, const char* name, T& out) {
  auto* source = static_cast<T*>(PyCapsule_GetPointer(capsule, name));
  if (!source) return false;
  if (source->release == nullptr) {
    PyErr_Format(PyExc_ValueError, "the %s capsule was already consumed", name);
    return false;
  }
  out = *source;
  source->release = nullptr;
  return true;
}

bool keys_from(PyObject* pairs, std::map<std::string, AesKey>& keys) {
  PyObject* fast = PySequence_Fast(pairs, "keys must be a list of (name, key) pairs");
  if (!fast) return false;
  bool ok = true;
  for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(fast); ++i) {
    const char* name;
    Py_ssize_t size;
    PyObject* key;
    ok = PyArg_ParseTuple(PySequence_Fast_GET_ITEM(fast, i), "s#O", &name, &size, &key) &&
         key_from(key, keys[std::string(name, static_cast<std::size_t>(size))]);
  }
  Py_DECREF(fast);
  return ok;
}

// write_arrow(path, stream_capsule | (schema_capsule, array_capsule), chunk_rows, keys, lossy, jobs)

}  // namespace

PyObject* write_table(PyObject*, PyObject* args) {
  const char* path;
  PyObject* specs_obj;
  unsigned long long chunk_rows;
  const char* level_name = "exact";
  PyObject* on_chunk = Py_None;
  if (!PyArg_ParseTuple(args, "sOK|sO:write_table", &path, &specs_obj, &chunk_rows, &level_name, &on_chunk)) {
    return nullptr;
  }
  const std::optional<CompressionLevel> level = level_named(level_name);
  if (!level) return nullptr;
  std::vector<ColumnSpec> specs;
  Py_ssize_t rows;
  if (!parse_specs(specs_obj, specs, rows)) return nullptr;
  if (chunk_rows == 0) {
    PyErr_SetString(PyExc_ValueError, "chunk_rows must be at least 1");
    return nullptr;
  }
  std::vector<KColumn> columns;
  for (const ColumnSpec& spec : specs) columns.push_back(spec.column);
  // Convert the whole table before creating the file, so that a value that
  // does not fit its column leaves no half-written file behind.
  std::vector<Row> table;
  std::size_t converting = 0;  // the column being converted, for a memory error
  try {
    table.assign(static_cast<std::size_t>(rows), Row(specs.size()));
    for (; converting < specs.size(); ++converting) {
      const std::size_t c = converting;
      for (Py_ssize_t r = 0; r < rows; ++r) {
        PyObject* value = PyList_GET_ITEM(specs[c].values, r);
        if (!from_python(value, specs[c].column.col_type, specs[c].column.name, static_cast<std::uint64_t>(r),
                         table[static_cast<std::size_t>(r)][c]))
          return nullptr;
      }
    }
  } catch (const std::bad_alloc&) {
    table = {};
    return raise_no_memory("while copying column '" +
                               (converting < specs.size() ? specs[converting].column.name : std::string()) + "' (" +
                               std::to_string(rows) + " rows) to write '" + path + "'");
  }
  // The cells are C++ values now: the file is written without the
  // interpreter lock, taken back for on_chunk alone.
  Callbacks callbacks;
  callbacks.on_chunk = on_chunk;
  FileSession::Observer observer{on_chunk == Py_None ? nullptr : callbacks.chunk_reporter(), "Write cancelled"};
  std::optional<Result<std::string>> written;
  {
    InterpreterUnlocked unlocked;
    callbacks.unlocked = &unlocked;
    written.emplace(write_rows(path, std::move(columns), table, chunk_rows, *level, std::move(observer)));
    callbacks.unlocked = nullptr;
  }
  if (PyErr_Occurred()) return nullptr;  // on_chunk's exception
  if (!written->ok()) return raise(*written, PyExc_ValueError);
  const std::string& summary = written->value();
  return PyUnicode_FromStringAndSize(summary.data(), static_cast<Py_ssize_t>(summary.size()));
}

PyObject* write_arrow(PyObject*, PyObject* args) {
  const char* path;
  PyObject* source;
  unsigned long long chunk_rows;
  PyObject* key_pairs;
  int lossy;
  unsigned int jobs;
  const char* level_name;
  Callbacks callbacks;
  if (!PyArg_ParseTuple(args, "sOKOpIs|O:write_arrow", &path, &source, &chunk_rows, &key_pairs, &lossy, &jobs,
                        &level_name, &callbacks.on_chunk)) {
    return nullptr;
  }
  const std::optional<CompressionLevel> level = level_named(level_name);
  if (!level) return nullptr;
  ArrowImportOptions options;
  options.chunk_rows = chunk_rows;
  options.lossy = lossy != 0;
  options.jobs = jobs;
  options.level = *level;
  if (!keys_from(key_pairs, options.keys)) return nullptr;
  ArrowArrayStream stream{};
  if (PyTuple_Check(source)) {
    PyObject* schema_capsule;
    PyObject* array_capsule;
    if (!PyArg_ParseTuple(source, "OO", &schema_capsule, &array_capsule)) return nullptr;
    auto batch = std::make_unique<OneBatch>();
    if (!take_from_capsule(schema_capsule, "arrow_schema", batch->schema)) return nullptr;
    if (!take_from_capsule(array_capsule, "arrow_array", batch->array)) {
      batch->schema.release(&batch->schema);
      return nullptr;
    }
    stream = {OneBatch::get_schema, OneBatch::get_next, OneBatch::get_last_error, OneBatch::release,
              batch.release()};
  } else if (!take_from_capsule(source, "arrow_array_stream", stream)) {
    return nullptr;
  }
  if (callbacks.on_chunk != Py_None) options.on_chunk = callbacks.chunk_reporter();
  std::optional<Result<std::string>> written;
  {
    InterpreterUnlocked unlocked;
    callbacks.unlocked = &unlocked;
    written.emplace(write_arrow_stream(stream, path, options));
    callbacks.unlocked = nullptr;
  }
  Result<std::string>& summary = *written;
  if (PyErr_Occurred()) return nullptr;  // the callback's exception
  if (!summary.ok()) return raise(summary, PyExc_ValueError);
  return PyUnicode_FromStringAndSize(summary.value().data(), static_cast<Py_ssize_t>(summary.value().size()));
}

}  // namespace drux::native
