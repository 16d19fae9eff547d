// Library error values to Python exceptions; see py_errors.h. Deliberately
// not here: any error of its own making.
#include "python_bindings/interpreter/py_errors.h"

namespace drux::py {

PyObject* error_type(ErrorKind kind, const ErrorTypes& types) {
  switch (kind) {
    case ErrorKind::Io:
      return PyExc_OSError;
    case ErrorKind::Data:
      return types.data;
    case ErrorKind::Memory:
      return PyExc_MemoryError;
    case ErrorKind::Limit:
      return types.limit;
    case ErrorKind::Usage:
      return PyExc_ValueError;
  }
  // A kind outside the cases above is raised as OSError rather than falling off the end of the
  // function.
  return PyExc_OSError;
}

PyObject* raise_error(const Error& error, const ErrorTypes& types) {
  PyObject* type = error_type(error.kind, types);
  PyObject* message = PyUnicode_DecodeUTF8(error.message.data(),
                                           static_cast<Py_ssize_t>(error.message.size()), "replace");
  // If decoding fails, its own exception stays set and is the one the caller sees.
  if (message == nullptr) return nullptr;
  PyObject* exc = PyObject_CallOneArg(type, message);
  Py_DECREF(message);
  // If constructing the instance fails, that failure's exception stays set in place of the library
  // error.
  if (exc == nullptr) return nullptr;
  PyErr_SetObject(type, exc);
  Py_DECREF(exc);
  return nullptr;
}

PyObject* panic_exception_type() {
  // Lives for the rest of the process, like the module's type objects.
  static PyObject* type = nullptr;
  // Creation is tried on each call until it succeeds; a failure leaves the type null and its
  // exception set.
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "drux_fileformat.PanicException",
        "An internal failure of the performance monitor; not a subclass of Exception.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

PyObject* raise_panic(const std::string& message) {
  PyObject* type = panic_exception_type();
  // The exception from the failed creation is left set and propagates instead of the panic.
  if (type == nullptr) return nullptr;
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                        "replace");
  if (text == nullptr) return nullptr;
  PyErr_SetObject(type, text);
  Py_DECREF(text);
  return nullptr;
}

}  // namespace drux::py
