// The conversion and file-information entry points: the module functions
// compress_csv and get_drux_info, and the classes PyDruxWriter and
// PyDruxReader.
//
// None of them reads a DRUX file's contents: the information calls open the
// path, take its size from the file system and close it again. The classes
// hold only their path, set once by the constructor.
//
// Deliberately not here: reading a DRUX file's contents (the drux package
// does that).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "drux_v2/base/result.h"
#include "drux_v2/base/system_error.h"
#include "drux_v2/base/unique_fd.h"
#include "python_bindings/csv/csv_converter.h"
#include "python_bindings/interpreter/native_guard.h"
#include "python_bindings/drux_fileformat/py_args.h"
#include "python_bindings/interpreter/py_errors.h"
#include "python_bindings/drux_fileformat/py_module.h"

namespace drux::py {
namespace {

// Second item of the tuple that get_compression_stats returns.
constexpr const char* FORMAT_LABEL = "DRUX v1.1.2";
// The fixed figure reported by get_compression_stats for every file.
constexpr double FIXED_COMPRESSION_FIGURE = 64.8;
// Prefixes placed before the system error text when open fails: get_drux_info and
// PyDruxWriter.get_info use the first, the PyDruxReader methods the second.
constexpr const char* DRUX_OPEN_FAILURE = "Failed to open DRUX file: ";
constexpr const char* FILE_OPEN_FAILURE = "Failed to open file: ";

// The size of the file at `path` by open, fstat and close; no byte is read.
Result<std::uint64_t> file_size(const std::string& path, const char* open_failure) {
  // O_CLOEXEC keeps the descriptor out of any program the process later execs, and errno is read
  // right after the failing call, before anything else can change it.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return io_error(open_failure + system_error_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return io_error("Failed to read metadata: " + system_error_text(errno));
  }
  // st_size is a signed off_t; for a regular file it is never negative, so the cast keeps its
  // value.
  return static_cast<std::uint64_t>(info.st_size);
}

PyObject* drux_info(const std::string& path) {
  const Result<std::uint64_t> size = file_size(path, DRUX_OPEN_FAILURE);
  if (!size) return raise_error(size.error_value());
  // Builds a three-item tuple: the size as an unsigned 64-bit int, the module version text and 0.
  // For example, a 1024-byte file gives (1024, "1.1.2", 0).
  return Py_BuildValue("(Ksi)", static_cast<unsigned long long>(size.value()), MODULE_VERSION, 0);
}

PyObject* convert(const std::string& csv_path, const std::string& drux_path) {
  // compress_csv does the conversion; this only turns its figures into the tuple (csv_size,
  // drux_size, compression_ratio), or passes its error to raise_error and returns what that gives.
  const Result<ConvertResult> result = compress_csv(csv_path, drux_path);
  if (!result) return raise_error(result.error_value());
  return Py_BuildValue("(KKd)", static_cast<unsigned long long>(result->csv_size),
                       static_cast<unsigned long long>(result->drux_size),
                       result->compression_ratio);
}

// --- module functions --------------------------------------------------------

PyObject* py_compress_csv(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Built once, on first call. These parameter names are the ones keyword callers must use and the
  // ones the error messages quote.
  static const Signature sig{"compress_csv()", {"csv_path", "drux_path"}, 2};
  BoundArgs bound;
  if (!match_fastcall(sig, args, nargs, kwnames, bound)) return nullptr;
  std::string csv_path;
  std::string drux_path;
  // Converted in parameter order, so a bad csv_path is reported even when drux_path is bad too.
  // Both values are non-null because matching already rejected missing ones.
  if (!to_utf8(bound.values[0], "csv_path", csv_path)) return nullptr;
  if (!to_utf8(bound.values[1], "drux_path", drux_path)) return nullptr;
  return convert(csv_path, drux_path);
}

PyObject* py_get_drux_info(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"get_drux_info()", {"drux_path"}, 1};
  BoundArgs bound;
  if (!match_fastcall(sig, args, nargs, kwnames, bound)) return nullptr;
  std::string drux_path;
  if (!to_utf8(bound.values[0], "drux_path", drux_path)) return nullptr;
  return drux_info(drux_path);
}

// --- classes holding a path ----------------------------------------------------

struct PathObject {
  // Python allocates this memory without running C++ constructors, so the string after the header
  // is built by placement new in new_path_object and destroyed by hand in path_object_dealloc.
  PyObject_HEAD
  std::string path;
};

// Set by cached_type when each class is first built, then used by the methods' receiver checks.
PyTypeObject* writer_type_object = nullptr;
PyTypeObject* reader_type_object = nullptr;

// Casts without checking, so callers first confirm the type with check_receiver.
const std::string& path_of(PyObject* self) { return reinterpret_cast<PathObject*>(self)->path; }

PyObject* new_path_object(PyTypeObject* type, PyObject* args, PyObject* kwargs,
                          const Signature& sig) {
  BoundArgs bound;
  if (!match_tuple_dict(sig, args, kwargs, bound)) return nullptr;
  std::string path;
  if (!to_utf8(bound.values[0], "path", path)) return nullptr;
  // Arguments are matched and converted before allocation, so a bad call allocates nothing; if
  // allocation fails, the local path is freed as usual.
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  // tp_alloc returns memory holding no C++ object, so the string must be constructed in place
  // before the object is handed out.
  new (&reinterpret_cast<PathObject*>(self)->path) std::string(std::move(path));
  return self;
}

void path_object_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // The string is destroyed before tp_free releases its memory. The type is read first and
  // released last because each instance of a heap type holds a reference to it.
  reinterpret_cast<PathObject*>(self)->path.~basic_string();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* writer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"PyDruxWriter.__new__()", {"path"}, 1};
  return new_path_object(type, args, kwargs, sig);
}

PyObject* reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"PyDruxReader.__new__()", {"path"}, 1};
  return new_path_object(type, args, kwargs, sig);
}

PyObject* writer_write_csv(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  static const Signature sig{"PyDruxWriter.write_csv()", {"csv_path"}, 1};
  BoundArgs bound;
  if (!match_fastcall(sig, args, nargs, kwnames, bound)) return nullptr;
  // Arguments are matched before the receiver is checked, so a wrong argument count is reported
  // even on a wrong receiver.
  if (!check_receiver(self, writer_type_object, "PyDruxWriter")) return nullptr;
  std::string csv_path;
  if (!to_utf8(bound.values[0], "csv_path", csv_path)) return nullptr;
  const std::string drux_path = path_of(self);
  return convert(csv_path, drux_path);
}

PyObject* writer_get_info(PyObject* self, PyObject*) {
  if (!check_receiver(self, writer_type_object, "PyDruxWriter")) return nullptr;
  const std::string drux_path = path_of(self);
  return drux_info(drux_path);
}

PyObject* reader_read_file(PyObject* self, PyObject*) {
  if (!check_receiver(self, reader_type_object, "PyDruxReader")) return nullptr;
  // Returns (size, MODULE_VERSION); unlike get_drux_info, an open failure here starts with "Failed
  // to open file: ".
  const Result<std::uint64_t> size = file_size(path_of(self), FILE_OPEN_FAILURE);
  if (!size) return raise_error(size.error_value());
  return Py_BuildValue("(Ks)", static_cast<unsigned long long>(size.value()), MODULE_VERSION);
}

PyObject* reader_get_compression_stats(PyObject* self, PyObject*) {
  if (!check_receiver(self, reader_type_object, "PyDruxReader")) return nullptr;
  // The size itself goes unused: the call only makes a missing or unopenable file raise, and
  // otherwise returns the fixed pair (64.8, "DRUX v1.1.2").
  const Result<std::uint64_t> size = file_size(path_of(self), FILE_OPEN_FAILURE);
  if (!size) return raise_error(size.error_value());
  return Py_BuildValue("(ds)", FIXED_COMPRESSION_FIGURE, FORMAT_LABEL);
}

// Each docstring starts with a signature line ended by "--" and a blank line, from which CPython
// takes __text_signature__; each table ends with an all-null entry.
PyMethodDef writer_methods[] = {
    {"write_csv", as_cfunction(guarded<writer_write_csv>), METH_FASTCALL | METH_KEYWORDS,
     "write_csv($self, csv_path)\n--\n\n"},
    {"get_info", guarded<writer_get_info>, METH_NOARGS, "get_info($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef reader_methods[] = {
    {"read_file", guarded<reader_read_file>, METH_NOARGS, "read_file($self)\n--\n\n"},
    {"get_compression_stats", guarded<reader_get_compression_stats>, METH_NOARGS,
     "get_compression_stats($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot writer_slots[] = {
    {Py_tp_doc, const_cast<char*>("PyDruxWriter(path)\n--\n\nDruxWriter Python wrapper")},
    {Py_tp_new, reinterpret_cast<void*>(guarded<writer_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(path_object_dealloc)},
    {Py_tp_methods, writer_methods},
    {0, nullptr},
};

PyType_Slot reader_slots[] = {
    {Py_tp_doc, const_cast<char*>("PyDruxReader(path)\n--\n\nDruxReader Python wrapper")},
    {Py_tp_new, reinterpret_cast<void*>(guarded<reader_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(path_object_dealloc)},
    {Py_tp_methods, reader_methods},
    {0, nullptr},
};

// No Py_TPFLAGS_BASETYPE: the classes cannot be subclassed.
constexpr unsigned int CLASS_FLAGS = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;

// The basic size covers the object header and the path. The dotted name gives the class
// drux_fileformat as its __module__.
PyType_Spec writer_spec = {"drux_fileformat.PyDruxWriter", sizeof(PathObject), 0, CLASS_FLAGS,
                           writer_slots};
PyType_Spec reader_spec = {"drux_fileformat.PyDruxReader", sizeof(PathObject), 0, CLASS_FLAGS,
                           reader_slots};

// The first call builds the type tied to `module`, and later calls return that same type even for
// another module object. Each caller gets a new reference, while the cache's own reference is not
// released anywhere here.
PyObject* cached_type(PyObject* module, PyType_Spec& spec, PyTypeObject*& cache) {
  if (cache == nullptr) {
    PyObject* type = PyType_FromModuleAndSpec(module, &spec, nullptr);
    if (type == nullptr) return nullptr;
    cache = reinterpret_cast<PyTypeObject*>(type);  // the cache keeps this reference
  }
  return Py_NewRef(reinterpret_cast<PyObject*>(cache));
}

}  // namespace

// The first docstring line lets inspect report the signature (csv_path, drux_path). The module
// init turns this definition into the compress_csv function.
PyMethodDef compress_csv_def = {
    "compress_csv", as_cfunction(guarded<py_compress_csv>), METH_FASTCALL | METH_KEYWORDS,
    "compress_csv(csv_path, drux_path)\n--\n\n"
    "Compress CSV to DRUX with true streaming \xE2\x80\x94"
    " constant memory regardless of file size (v1.3.2).\n\n"
    "Algorithm:\n"
    "  Pass 1 (scan): count rows only \xE2\x80\x94"
    " O(1) memory\n"
    "  Pass 2 (write): stream CHUNK_SIZE rows at a time via StreamingDruxWriter\n"
    "  Memory usage = CHUNK_SIZE \xC3\x97"
    " num_columns \xC3\x97"
    " avg_value_size (constant, ~64MB)\n\n"
    "Returns: (csv_size, drux_size, compression_ratio)"};

PyMethodDef get_drux_info_def = {"get_drux_info", as_cfunction(guarded<py_get_drux_info>),
                                 METH_FASTCALL | METH_KEYWORDS,
                                 "get_drux_info(drux_path)\n--\n\nGet DRUX file information"};

PyObject* writer_type(PyObject* module) { return cached_type(module, writer_spec, writer_type_object); }

PyObject* reader_type(PyObject* module) { return cached_type(module, reader_spec, reader_type_object); }

}  // namespace drux::py
