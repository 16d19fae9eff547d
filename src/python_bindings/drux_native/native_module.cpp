// drux._native: the library's reader, writers, CSV conversion and scan for
// the drux package. The drux_fileformat module keeps its own fixed surface;
// this one is ours to shape.
//
// This file only assembles the module: its function table and its types.
// Each entry lives with what it serves (native_reader, native_write,
// native_convert, native_scan, native_format), converts its arguments, makes
// one library call and converts the result.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python_bindings/drux_native/native_common.h"
#include "python_bindings/drux_native/native_convert.h"
#include "python_bindings/drux_native/native_format.h"
#include "python_bindings/drux_native/native_reader.h"
#include "python_bindings/drux_native/native_scan.h"
#include "python_bindings/drux_native/native_write.h"
#include "python_bindings/interpreter/native_guard.h"

namespace drux::native {
namespace {


// Each entry is wrapped in guarded<>, and each doc string opens with its signature followed by a
// line of two dashes and a blank line, the form from which CPython takes a builtin's
// __text_signature__; the all-null entry ends the table.
PyMethodDef module_methods[] = {
    {"write_table", guarded<write_table>, METH_VARARGS,
     "write_table(path, columns, chunk_rows, level='exact', on_chunk=None)\n--\n\nWrite (name, type code, key or None, values) "
     "columns, compressing at level exact, fast or max; returns the summary line."},
    {"compress_csv", guarded<compress_csv>, METH_VARARGS,
     "compress_csv(csv_path, drux_path, progress=None)\n--\n\nConvert CSV to DRUX; progress(done, total) "
     "is called as the CSV is read."},
    {"write_arrow", guarded<write_arrow>, METH_VARARGS,
     "write_arrow(path, source, chunk_rows, keys, lossy, jobs, level, on_chunk=None)\n--\n\nWrite Arrow data (a stream capsule, or a "
     "(schema, array) capsule pair) as a DRUX file; returns the summary line."},
    {"convert_csv", guarded<convert_csv>, METH_VARARGS,
     "convert_csv(csv, drux_path, jobs, infer_types, level, encoding, progress=None, on_chunk=None, csv_format=None, "
     "chunk_rows=65536, max_record_bytes=67108864)\n--\n\nConvert CSV (a path, an (fd, head, name) triple or a binary "
     "file object) to DRUX on `jobs` threads without the interpreter lock; on_chunk(csv_bytes, read_ms, file_bytes, "
     "write_ms, rows) follows each chunk written; csv_format (delimiter, quoting, header, skip_rows, trim, "
     "truncate_long_rows), 'auto' (the delimiter and quoting sniffed from the text's first MiB) or None for "
     "compress_csv's rules. Returns (csv_size, drux_size, saved_percent, rows, chunks, seconds, columns, text_bytes, "
     "(delimiter, quoting) read with or None)."},
    {"sniff_csv", guarded<sniff_csv>, METH_VARARGS,
     "sniff_csv(csv_path, encoding='utf-8')\n--\n\nThe (delimiter, quoting) that the first MiB of a CSV file's "
     "text (decompressed, transcoded) fits, and the doubt a long row's message adds when its rows differ in field "
     "count under every delimiter and another than the guess splits each of them (else '')."},
    {nullptr, nullptr, 0, nullptr},
};

// Runs through the Py_mod_exec slot once the module object exists; returning -1 with an exception
// set makes the import fail. DruxError must be created before LimitError, because it is
// LimitError's base.
int module_exec(PyObject* module) {
  g_drux_error = PyErr_NewExceptionWithDoc("drux.DruxError", "A DRUX file is malformed, truncated or unfinished.",
                                           PyExc_ValueError, nullptr);
  // A null g_drux_error means creation failed; PyModule_AddObjectRef adds its own reference, so
  // the global keeps the one creation returned.
  if (!g_drux_error || PyModule_AddObjectRef(module, "DruxError", g_drux_error) < 0) return -1;
  // LimitError subclasses DruxError, and through it ValueError, so `except DruxError` also catches
  // a limit failure.
  g_limit_error = PyErr_NewExceptionWithDoc(
      "drux.LimitError",
      "A file passes a ReaderLimits field (or a writer would write one the default limits refuse); the message "
      "names the field to raise.",
      g_drux_error, nullptr);
  if (!g_limit_error || PyModule_AddObjectRef(module, "LimitError", g_limit_error) < 0) return -1;
  // add_reader_type also publishes READER_LIMIT_DEFAULTS; the first failing step stops the chain
  // with its exception left set.
  if (add_reader_type(module) < 0) return -1;
  if (add_scan_surface(module) < 0) return -1;
  return add_format_surface(module);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// m_size 0 means no per-module state, so the exception classes live only in the globals
// module_exec assigns; the slots select multi-phase initialisation.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "drux._native", "Native core of the drux package.", 0,
                          module_methods, module_slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace drux::native

// The name must be PyInit_ plus the module's last name component, _native; PyModuleDef_Init
// returns the definition, and the interpreter then creates the module and runs its exec slot.
PyMODINIT_FUNC PyInit__native() { return PyModuleDef_Init(&drux::native::module_def); }
