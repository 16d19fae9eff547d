// The shared argument and error helpers of drux._native; see native_common.h.
#include "python_bindings/drux_native/native_common.h"

#include <cstring>

namespace drux::native {

// Null until assigned; raise_error passes them to py::raise_error as the data and limit exception
// types.
PyObject* g_drux_error = nullptr;
PyObject* g_limit_error = nullptr;

std::nullptr_t raise_no_memory(const std::string& what) { return raise_error(memory_error(what)); }

std::optional<CompressionLevel> level_named(const char* name) {
  std::optional<CompressionLevel> level = compression_level_named(name);
  if (!level) PyErr_Format(PyExc_ValueError, "unknown compression level '%s'; expected exact, fast or max", name);
  return level;
}

// A non-bytes object, which PyBytes_AsStringAndSize rejects with TypeError, or one of the wrong
// size leaves the key untouched; only an exact-size bytes value is copied in.
bool key_from(PyObject* obj, AesKey& key) {
  char* data;
  Py_ssize_t size;
  if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) return false;
  if (size != static_cast<Py_ssize_t>(key.size())) {
    PyErr_Format(PyExc_ValueError, "a key must be %d bytes, not %zd", static_cast<int>(key.size()), size);
    return false;
  }
  std::memcpy(key.data(), data, key.size());
  return true;
}

}  // namespace drux::native
