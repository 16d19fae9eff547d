// write_table and write_arrow: DRUX files written from Python lists of
// typed cells and from Arrow data (arrow/arrow_import.h).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace drux::native {

// write_table(path, columns, chunk_rows, level, on_chunk): the summary line.
PyObject* write_table(PyObject* module, PyObject* args);

// write_arrow(path, source, chunk_rows, keys, lossy, jobs, level, on_chunk): the summary line.
PyObject* write_arrow(PyObject* module, PyObject* args);

}  // namespace drux::native
