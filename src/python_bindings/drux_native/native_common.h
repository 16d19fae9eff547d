// What the entry points of drux._native share: drux.DruxError, raising a
// library error as its Python exception, the compression level and key
// arguments, and the Python callbacks of a write made without the
// interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "drux_v2/codec/aes256.h"
#include "drux_v2/codec/block_compressor.h"
#include "drux_v2/write/chunk_report.h"
#include "python_bindings/interpreter/interpreter_lock.h"
#include "python_bindings/interpreter/native_guard.h"
#include "python_bindings/interpreter/py_errors.h"

namespace drux::native {

extern PyObject* g_drux_error;  // drux.DruxError, a ValueError
extern PyObject* g_limit_error;  // drux.LimitError, a DruxError

// Raises the Python form of a library error through py::raise_error: bad
// data as `data_type` (DruxError for a file, ValueError for other input), a
// passed limit as LimitError whatever the operation.
inline std::nullptr_t raise_error(const Error& error, PyObject* data_type = g_drux_error) {
  py::raise_error(error, {.data = data_type, .limit = g_limit_error});
  return nullptr;
}

// raise_error() for the error of a failed Result or Status.
template <class R>
std::nullptr_t raise(const R& result, PyObject* data_type) {
  return raise_error(result.error_value(), data_type);
}

// A failure to open the DRUX file at `path`, naming it ("PATH: corrupt
// DRUX trailer ...") unless its message already does.
inline Error opening_failure(const std::string& path, const Error& error) {
  if (error.message.find(path) != std::string::npos) return error;
  return Error{path + ": " + error.message, error.kind};
}

// Raises MemoryError "out of memory <what>". A text that cannot be built
// itself leaves the guard to raise a bare MemoryError.
std::nullptr_t raise_no_memory(const std::string& what);

// The level of a name, or none with ValueError set.
std::optional<CompressionLevel> level_named(const char* name);

// A 32-byte key from a bytes object, or false with an exception set.
bool key_from(PyObject* obj, AesKey& key);

// The Python callbacks of one write, called on the writing thread with
// the interpreter lock taken back for the call alone (when `unlocked` is
// set; else the lock is held throughout). The first exception stops the
// write and is raised once it has ended.
struct Callbacks {
  PyObject* progress = Py_None;
  PyObject* on_chunk = Py_None;
  InterpreterUnlocked* unlocked = nullptr;

  bool call(PyObject* callable, const char* format, auto... args) {
    auto call_it = [&] {
      PyObject* result = PyObject_CallFunction(callable, format, args...);
      Py_XDECREF(result);
      return result != nullptr;
    };
    return unlocked ? unlocked->with_lock(call_it) : call_it();
  }

  // on_chunk(csv_bytes, read_ms, file_bytes, write_ms, rows) for each report.
  std::function<bool(const ChunkReport&)> chunk_reporter() {
    return [this](const ChunkReport& r) {
      return call(on_chunk, "KdKdK", static_cast<unsigned long long>(r.csv_bytes), r.read_ms,
                  static_cast<unsigned long long>(r.file_bytes), r.write_ms, static_cast<unsigned long long>(r.rows));
    };
  }
};

}  // namespace drux::native
