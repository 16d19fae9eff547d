// Argument binding and conversion for the drux_fileformat entry points; see
// py_args.h. Deliberately not here: building a library call.
#include "python_bindings/drux_fileformat/py_args.h"

#include <cstring>

namespace drux::py {
namespace {

// Gives the index of the parameter whose name equals `name`, or -1. A key that is not a str, which
// a keyword dict can hold, also gives -1, so it is reported as an unexpected keyword argument.
Py_ssize_t find_param(const Signature& sig, PyObject* name) {
  if (!PyUnicode_Check(name)) return -1;
  for (Py_ssize_t i = 0; i < sig.param_count; ++i) {
    if (PyUnicode_CompareWithASCIIString(name, sig.params[i]) == 0) return i;
  }
  return -1;
}

// Places one keyword argument; false with TypeError set when the name is
// unknown or its parameter is already bound.
bool bind_keyword(const Signature& sig, PyObject* name, PyObject* value, BoundArgs& out) {
  const Py_ssize_t index = find_param(sig, name);
  if (index < 0) {
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", sig.call_name, name);
    return false;
  }
  // Positional arguments are bound before any keyword, so a keyword naming a parameter already
  // filled by position fails here.
  if (out.values[index] != nullptr) {
    PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.call_name,
                 sig.params[index]);
    return false;
  }
  out.values[index] = value;
  return true;
}

// Rejects too many arguments before copying any, which keeps writes inside the MAX_PARAMS-long
// values array; e.g. three arguments to compress_csv() give "compress_csv() takes 2 positional
// arguments but 3 were given".
bool bind_positional(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                     BoundArgs& out) {
  if (nargs > sig.param_count) {
    PyErr_Format(PyExc_TypeError, "%s takes %zd positional arguments but %zd %s given",
                 sig.call_name, sig.param_count, nargs, nargs == 1 ? "was" : "were");
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out.values[i] = args[i];
  return true;
}

// Names joined as 'a', 'a' and 'b', or 'a', 'b', and 'c'.
std::string join_names(const char* const* names, Py_ssize_t count) {
  std::string text;
  for (Py_ssize_t i = 0; i < count; ++i) {
    // Separators by position: with three names, i=1 adds ", " and i=2 adds ", and "; with two
    // names only " and " is used.
    if (i > 0) text += count == 2 ? " and " : (i + 1 == count ? ", and " : ", ");
    text += '\'';
    text += names[i];
    text += '\'';
  }
  return text;
}

// Collects the still unbound parameters in parameter order. The count can't exceed param_count,
// itself at most MAX_PARAMS, so the fixed array suffices; since every parameter is required, one
// gap fails the call.
bool check_missing(const Signature& sig, const BoundArgs& out) {
  const char* missing[MAX_PARAMS];
  Py_ssize_t count = 0;
  for (Py_ssize_t i = 0; i < sig.param_count; ++i) {
    if (out.values[i] == nullptr) missing[count++] = sig.params[i];
  }
  if (count == 0) return true;
  const std::string names = join_names(missing, count);
  PyErr_Format(PyExc_TypeError, "%s missing %zd required positional %s: %s", sig.call_name, count,
               count == 1 ? "argument" : "arguments", names.c_str());
  return false;
}

// Replaces a pending TypeError by a new one whose message names the
// parameter and which keeps the original's cause; any other pending error is
// left as it is.
void prefix_type_error(const char* param) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  // This takes the pending exception out, leaving none set. Below it is either replaced or, if
  // building the replacement fails, dropped while the error from that failure stays pending.
  PyObject* original = PyErr_GetRaisedException();
  PyObject* prefixed = PyUnicode_FromFormat("argument '%s': %S", param, original);
  PyObject* replacement = prefixed ? PyObject_CallOneArg(PyExc_TypeError, prefixed) : nullptr;
  Py_XDECREF(prefixed);
  if (replacement == nullptr) {
    Py_DECREF(original);
    return;
  }
  // PyException_GetCause hands over a new reference (or null) and PyException_SetCause takes it,
  // so the cause moves across with no extra reference.
  PyException_SetCause(replacement, PyException_GetCause(original));
  Py_DECREF(original);
  PyErr_SetRaisedException(replacement);
}

}  // namespace

bool match_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, BoundArgs& out) {
  // Strips the offset flag vectorcall may set in nargs, leaving the true count of positional
  // arguments; keyword values follow them in args, in kwnames order.
  nargs = PyVectorcall_NARGS(nargs);
  if (!bind_positional(sig, args, nargs, out)) return false;
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    if (!bind_keyword(sig, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], out)) return false;
  }
  return check_missing(sig, out);
}

bool match_tuple_dict(const Signature& sig, PyObject* args, PyObject* kwargs, BoundArgs& out) {
  // Points into the tuple's item array; with an empty tuple nargs is 0, so nothing is read through
  // it.
  if (!bind_positional(sig, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), out)) return false;
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* name;
    PyObject* value;
    while (PyDict_Next(kwargs, &pos, &name, &value)) {
      if (!bind_keyword(sig, name, value, out)) return false;
    }
  }
  return check_missing(sig, out);
}

bool to_utf8(PyObject* obj, const char* param, std::string& out) {
  if (!PyUnicode_Check(obj)) {
    PyObject* type_name = PyType_GetName(Py_TYPE(obj));
    if (type_name == nullptr) return false;
    PyErr_Format(PyExc_TypeError, "argument '%s': '%U' object cannot be converted to 'PyString'",
                 param, type_name);
    Py_DECREF(type_name);
    return false;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
  if (text == nullptr) return false;
  // The UTF-8 text holds a NUL wherever the str does, e.g. "a\0b", and size counts every byte, so
  // the search covers the whole text.
  if (std::memchr(text, '\0', static_cast<std::size_t>(size)) != nullptr) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return false;
  }
  out.assign(text, static_cast<std::size_t>(size));
  return true;
}

bool to_u64(PyObject* obj, const char* param, std::uint64_t& out) {
  // Accepts int and any object with __index__. A float such as 1.5 fails here with a TypeError,
  // which then gets the parameter name prepended.
  PyObject* index = PyNumber_Index(obj);
  if (index == nullptr) {
    prefix_type_error(param);
    return false;
  }
  // A negative value or one above 2^64-1 raises OverflowError with no parameter prefix. Because
  // 2^64-1 itself comes back equal to -1 cast to unsigned, PyErr_Occurred is what tells it apart
  // from a failure.
  const unsigned long long value = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool to_f64(PyObject* obj, const char* param, double& out) {
  // Takes floats and objects with __float__ or __index__. Since -1.0 is a valid result, only -1.0
  // with an exception pending counts as failure.
  const double value = PyFloat_AsDouble(obj);
  if (value == -1.0 && PyErr_Occurred()) {
    prefix_type_error(param);
    return false;
  }
  out = value;
  return true;
}

bool check_receiver(PyObject* self, PyTypeObject* type, const char* class_name) {
  if (PyObject_TypeCheck(self, type)) return true;
  // PyType_GetName gives a new reference to the type's name, released once the message is
  // formatted.
  PyObject* type_name = PyType_GetName(Py_TYPE(self));
  if (type_name == nullptr) return false;
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", type_name, class_name);
  Py_DECREF(type_name);
  return false;
}

}  // namespace drux::py
