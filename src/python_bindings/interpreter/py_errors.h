// The one place where library error values become Python exceptions, for
// both extension modules.
//
// An error's kind picks the exception type and its message is raised
// unchanged: Io is OSError, Memory is MemoryError, Usage is ValueError, and
// Data and Limit take the types the raising module names for them
// (drux_fileformat: ValueError for both; drux._native: DruxError and its
// subclass LimitError). Deliberately not here: exception types of its own
// other than the monitor's panic.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "drux_v2/base/result.h"

namespace drux::py {

// What a module raises for bad data and for a passed limit. Both must be
// ValueError or a subclass, so that `except ValueError` catches either.
struct ErrorTypes {
  PyObject* data = PyExc_ValueError;
  PyObject* limit = PyExc_ValueError;
};

// The exception type for an error of `kind`.
PyObject* error_type(ErrorKind kind, const ErrorTypes& types = {});

// Raises the exception for `error` with the message as the single argument
// (errno and strerror stay unset, str() is the message, and a message that
// is not UTF-8 is decoded with replacement); returns null for the caller
// to return.
PyObject* raise_error(const Error& error, const ErrorTypes& types = {});

// Raises the panic exception, a BaseException subclass that ordinary
// `except Exception` handlers do not swallow, used when a monitor part was
// poisoned by a failure part-way through an update. Returns null.
PyObject* raise_panic(const std::string& message);

// The panic exception type, created on first use and kept for the process.
PyObject* panic_exception_type();

}  // namespace drux::py
