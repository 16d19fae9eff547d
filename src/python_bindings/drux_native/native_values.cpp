// Python <-> KVal. Nested values recurse at most kMaxNestingDepth levels,
// the bound the nested encoding itself enforces.
#include "python_bindings/drux_native/native_values.h"

#include <string_view>
#include <utility>

#include "drux_v2/format/nested_codec.h"

namespace drux::native {
namespace {

// A strong reference released on every path.
struct Ref {
  // Holds one reference, possibly null. Copying is deleted so that a single reference is never
  // decremented twice. release() hands the reference to the caller and leaves null behind.
  PyObject* p;
  explicit Ref(PyObject* object) : p(object) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p); }
  PyObject* release() { return std::exchange(p, nullptr); }
};

// A cell's text becomes str even when it is not valid UTF-8; any such bytes come back as lone
// surrogates.
PyObject* str_to_python(const std::string& text) {
  // surrogateescape keeps bytes that are not UTF-8 instead of failing the read.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
}

// Builds a list of (key, value) tuples. PyTuple_Pack takes its own references, so the Ref holders
// still drop theirs. PyList_SET_ITEM steals the tuple. On failure, slots still null are tolerated
// when the list is freed.
PyObject* pairs_to_list(const auto& pairs, auto&& key_to_python) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(pairs.size())));
  if (!list.p) return nullptr;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    Ref key(key_to_python(pairs[i].first));
    if (!key.p) return nullptr;
    Ref value(to_python(pairs[i].second));
    if (!value.p) return nullptr;
    PyObject* pair = PyTuple_Pack(2, key.p, value.p);
    if (!pair) return nullptr;
    PyList_SET_ITEM(list.p, static_cast<Py_ssize_t>(i), pair);
  }
  return list.release();
}

// Later fields with the same name overwrite earlier ones, so the dict shrinks. For example, fields
// a=1, a=2 give a dict of size 1, which differs from 2, so the result becomes [("a", 1), ("a", 2)]
// and the dict is dropped.
PyObject* object_to_python(const KObject& fields) {
  Ref dict(PyDict_New());
  if (!dict.p) return nullptr;
  for (const auto& [name, field] : fields) {
    Ref key(str_to_python(name));
    if (!key.p) return nullptr;
    Ref value(to_python(field));
    if (!value.p || PyDict_SetItem(dict.p, key.p, value.p) < 0) return nullptr;
  }
  if (static_cast<std::size_t>(PyDict_GET_SIZE(dict.p)) == fields.size()) return dict.release();
  return pairs_to_list(fields, str_to_python);  // names repeat: keep every field
}

// ---- Python to KVal -------------------------------------------------------------

struct Converter {
  // `column` and `row` serve only the error messages. `column` is a reference, so the caller's
  // string must outlive the Converter.
  const std::string& column;
  std::uint64_t row;

  // Always returns false, so callers can write `return fail(...)`.
  bool fail(PyObject* type, const std::string& what) {
    PyErr_Format(type, "column '%s', row %llu: %s", column.c_str(), static_cast<unsigned long long>(row),
                 what.c_str());
    return false;
  }

  bool wrong_type(const char* expected, PyObject* obj) {
    return fail(PyExc_TypeError, std::string("expected ") + expected + ", got " + Py_TYPE(obj)->tp_name);
  }

  // Accepts the signed 64-bit range. A larger int raises ValueError naming the cell rather than
  // Python's OverflowError.
  bool integer(PyObject* obj, KVal& out) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow != 0) return fail(PyExc_ValueError, "integer does not fit in 64 bits");
    if (v == -1 && PyErr_Occurred()) return false;
    out = KVal::Int(v);
    return true;
  }

  // Encoding can fail, for example on lone surrogates. That error is cleared and replaced by a
  // ValueError naming the cell.
  bool text(PyObject* obj, KVal& out) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
    if (!utf8) {
      PyErr_Clear();
      return fail(PyExc_ValueError, "text cannot be encoded as UTF-8");
    }
    out = KVal::Str(std::string(utf8, static_cast<std::size_t>(size)));
    return true;
  }

  // Copies the buffer's bytes, so the cell does not depend on the Python object after the call.
  bool bytes(PyObject* obj, KVal& out) {
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_CONTIG_RO) < 0) return false;
    out = KVal::Bytes(std::string(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len)));
    PyBuffer_Release(&view);
    return true;
  }

  static bool is_bytes_like(PyObject* obj) {
    return PyBytes_Check(obj) || PyByteArray_Check(obj) || PyMemoryView_Check(obj);
  }

  // A sequence of (key, value) pairs, or a dict, into Object fields or Map pairs.
  template <class Pairs, class KeyFn>
  bool pairs(PyObject* obj, Pairs& out, int depth, KeyFn&& convert_key) {
    // Dict items are taken in the dict's insertion order. Each value, and for a Map each key, is
    // converted one level deeper than the container.
    if (PyDict_Check(obj)) {
      PyObject* key;
      PyObject* value;
      Py_ssize_t pos = 0;
      while (PyDict_Next(obj, &pos, &key, &value)) {
        if (!add_pair(out, key, value, depth, convert_key)) return false;
      }
      return true;
    }
    // Any other input must turn into a sequence. If it cannot, the generic error is replaced by a
    // TypeError naming the cell. Each item must then be a tuple or list of exactly two.
    Ref items(PySequence_Fast(obj, "expected a dict or a list of (key, value) pairs"));
    if (!items.p) {
      PyErr_Clear();
      return wrong_type("a dict or a list of (key, value) pairs", obj);
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.p);
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(items.p, i);
      if (!PyTuple_Check(item) && !PyList_Check(item)) return wrong_type("a (key, value) pair", item);
      if (PySequence_Size(item) != 2) return fail(PyExc_ValueError, "a (key, value) pair must have two items");
      Ref key(PySequence_GetItem(item, 0));
      Ref value(PySequence_GetItem(item, 1));
      if (!key.p || !value.p || !add_pair(out, key.p, value.p, depth, convert_key)) return false;
    }
    return true;
  }

  template <class Pairs, class KeyFn>
  bool add_pair(Pairs& out, PyObject* key, PyObject* value, int depth, KeyFn&& convert_key) {
    typename Pairs::value_type pair;
    if (!convert_key(key, pair.first) || !nested(value, pair.second, depth + 1)) return false;
    out.push_back(std::move(pair));
    return true;
  }

  // Object field names must be str; they are encoded through text() so that encoding errors name
  // the cell.
  bool field_name(PyObject* key, std::string& name) {
    if (!PyUnicode_Check(key)) return wrong_type("str field names", key);
    KVal text_value;
    if (!text(key, text_value)) return false;
    name = text_value.str_value();
    return true;
  }

  // An Object column fails on a dict with non-str keys at field_name; nested() never routes such a
  // dict here.
  bool object(PyObject* obj, KVal& out, int depth) {
    KObject fields;
    if (!pairs(obj, fields, depth, [this](PyObject* k, std::string& name) { return field_name(k, name); }))
      return false;
    out = KVal::Object(std::move(fields));
    return true;
  }

  // Map keys may be any nested value, including containers, and they count toward the depth like
  // values.
  bool map(PyObject* obj, KVal& out, int depth) {
    KMap entries;
    if (!pairs(obj, entries, depth, [this, depth](PyObject* k, KVal& key) { return nested(k, key, depth + 1); }))
      return false;
    out = KVal::Map(std::move(entries));
    return true;
  }

  // Only list and tuple are accepted, so PySequence_Fast returns the same object. Items are
  // converted in place into a pre-sized KList.
  bool list(PyObject* obj, KVal& out, int depth) {
    if (!PyList_Check(obj) && !PyTuple_Check(obj)) return wrong_type("a list", obj);
    Ref items(PySequence_Fast(obj, "expected a list"));
    if (!items.p) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.p);
    KList values(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!nested(PySequence_Fast_GET_ITEM(items.p, i), values[static_cast<std::size_t>(i)], depth + 1)) return false;
    }
    out = KVal::List(std::move(values));
    return true;
  }

  // Any value inside a nested column: a dict whose keys are all str is an
  // Object, any other dict a Map; lists and tuples are Lists.
  bool nested(PyObject* obj, KVal& out, int depth) {
    // A column's top value is depth 1 and each container's items sit one deeper. For example, in a
    // List column holding [[1]], the outer list is depth 1, the inner list depth 2 and the 1 depth
    // 3.
    if (depth > kMaxNestingDepth) {
      return fail(PyExc_ValueError, "value nested deeper than " + std::to_string(kMaxNestingDepth) + " levels");
    }
    if (obj == Py_None) {
      out = KVal::Null();
      return true;
    }
    // Bool is checked before int because Python's bool is an int subclass; otherwise it would
    // become Int.
    if (PyBool_Check(obj)) {
      out = KVal::Bool(obj == Py_True);
      return true;
    }
    if (PyLong_Check(obj)) return integer(obj, out);
    if (PyFloat_Check(obj)) {
      out = KVal::Float(PyFloat_AS_DOUBLE(obj));
      return true;
    }
    if (PyUnicode_Check(obj)) return text(obj, out);
    if (is_bytes_like(obj)) return bytes(obj, out);
    if (PyDict_Check(obj)) {
      PyObject* key;
      PyObject* value;
      Py_ssize_t pos = 0;
      // The scan stops at the first non-str key. An empty dict has no keys, so it becomes an
      // Object.
      bool all_str = true;
      while (all_str && PyDict_Next(obj, &pos, &key, &value)) all_str = PyUnicode_Check(key);
      return all_str ? object(obj, out, depth) : map(obj, out, depth);
    }
    if (PyList_Check(obj) || PyTuple_Check(obj)) return list(obj, out, depth);
    return wrong_type("None, bool, int, float, str, bytes, dict, list or tuple", obj);
  }

  // None is a null for every column type. An Int column refuses bool. A Float column accepts an
  // int converted to double. A Bool column accepts only True and False, not 0 or 1.
  bool convert(PyObject* obj, ColType type, KVal& out) {
    if (obj == Py_None) {
      out = KVal::Null();
      return true;
    }
    switch (type) {
      case ColType::Int:
        if (!PyLong_Check(obj) || PyBool_Check(obj)) return wrong_type("int", obj);
        return integer(obj, out);
      case ColType::Float:
        if (PyFloat_Check(obj)) {
          out = KVal::Float(PyFloat_AS_DOUBLE(obj));
          return true;
        }
        if (!PyLong_Check(obj) || PyBool_Check(obj)) return wrong_type("float", obj);
        if (double v = PyLong_AsDouble(obj); v != -1.0 || !PyErr_Occurred()) {
          out = KVal::Float(v);
          return true;
        }
        PyErr_Clear();
        return fail(PyExc_ValueError, "integer too large for a float");
      case ColType::Bool:
        if (!PyBool_Check(obj)) return wrong_type("bool", obj);
        out = KVal::Bool(obj == Py_True);
        return true;
      case ColType::Str:
        if (!PyUnicode_Check(obj)) return wrong_type("str", obj);
        return text(obj, out);
      case ColType::Bytes:
        if (!is_bytes_like(obj)) return wrong_type("bytes", obj);
        return bytes(obj, out);
      case ColType::Object:
        return object(obj, out, 1);
      case ColType::List:
        return list(obj, out, 1);
      case ColType::Map:
        return map(obj, out, 1);
    }
    // Reached only for a type value outside the listed enumerators.
    return wrong_type("a known column type", obj);
  }
};

}  // namespace

// A Map always becomes a list of tuples, which also holds keys such as lists that a dict could
// not.
PyObject* to_python(const KVal& value) {
  switch (value.tag()) {
    case KTag::Int:
      return PyLong_FromLongLong(value.int_value());
    case KTag::Float:
      return PyFloat_FromDouble(value.float_value());
    case KTag::Bool:
      return PyBool_FromLong(value.bool_value());
    case KTag::Str:
      return str_to_python(value.str_value());
    case KTag::Bytes:
      return PyBytes_FromStringAndSize(value.bytes_value().data(), static_cast<Py_ssize_t>(value.bytes_value().size()));
    case KTag::Null:
      Py_RETURN_NONE;
    case KTag::Object:
      return object_to_python(value.object_value());
    case KTag::List: {
      const KList& items = value.list_value();
      Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
      if (!list.p) return nullptr;
      for (std::size_t i = 0; i < items.size(); ++i) {
        // PyList_SET_ITEM steals the item. A failure midway leaves later slots null, which freeing
        // the list tolerates.
        PyObject* item = to_python(items[i]);
        if (!item) return nullptr;
        PyList_SET_ITEM(list.p, static_cast<Py_ssize_t>(i), item);
      }
      return list.release();
    }
    case KTag::Map:
      return pairs_to_list(value.map_value(), [](const KVal& key) { return to_python(key); });
  }
  // Reached only for a tag outside the listed cases.
  PyErr_SetString(PyExc_SystemError, "unknown cell variant");
  return nullptr;
}

// Each call builds a fresh Converter for one cell, so its column and row appear in any error.
bool from_python(PyObject* obj, ColType type, const std::string& column, std::uint64_t row, KVal& out) {
  Converter converter{column, row};
  return converter.convert(obj, type, out);
}

}  // namespace drux::native
