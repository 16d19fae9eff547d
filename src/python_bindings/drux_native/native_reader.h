// drux._native.Reader: the Python face of one open DRUX file (read/drux_reader.h):
// its metadata, one block at a time, and the whole-file checks of verify/.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace drux::native {

// Adds the Reader type and READER_LIMIT_DEFAULTS (the reader limits' defaults,
// by field name) to the module; -1 with an exception set on failure.
int add_reader_type(PyObject* module);

}  // namespace drux::native
