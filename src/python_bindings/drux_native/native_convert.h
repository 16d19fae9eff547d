// The CSV conversions of drux._native: compress_csv with a progress hook,
// the threaded convert_csv of any dialect and input, and the sniffer
// behind csv="auto".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace drux::native {

// compress_csv(csv_path, drux_path, progress): the sequential conversion.
PyObject* compress_csv(PyObject* module, PyObject* args);

// convert_csv(csv, drux_path, jobs, ...): the threaded conversion; see its docstring.
PyObject* convert_csv(PyObject* module, PyObject* args);

// sniff_csv(csv_path, encoding): the (delimiter, quoting) csv="auto" reads with.
PyObject* sniff_csv(PyObject* module, PyObject* args);

}  // namespace drux::native
