// The CSV entry points of drux._native; see native_convert.h.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include "python_bindings/drux_native/native_convert.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "python_bindings/csv/csv_converter.h"
#include "python_bindings/csv/csv_sniff.h"
#include "python_bindings/csv/parallel_convert.h"
#include "python_bindings/csv/text_transcode.h"
#include "python_bindings/drux_native/native_common.h"
#include "python_bindings/interpreter/interpreter_lock.h"
#include "python_bindings/interpreter/native_guard.h"
#include "python_bindings/drux_native/native_format.h"

namespace drux::native {
namespace {

// pull_from's read, with the interpreter lock held.
Result<std::size_t> pull_locked(PyObject* file, const std::string& name, char* buffer, std::size_t size) {
  // -1 means no count yet; problem collects a message for failures that set no Python exception.
  Py_ssize_t got = -1;
  std::string problem;
  // readinto is preferred because it writes straight into buffer through a memoryview, avoiding
  // the bytes copy that read needs.
  if (PyObject_HasAttrString(file, "readinto")) {
    PyObject* view = PyMemoryView_FromMemory(buffer, static_cast<Py_ssize_t>(size), PyBUF_WRITE);
    // If the memoryview could not be made, its exception is set and no call is made.
    PyObject* result = view ? PyObject_CallMethod(file, "readinto", "O", view) : nullptr;
    // readinto returning None is not a count, so got stays -1 and the message explains why.
    if (result == Py_None) {
      problem = "readinto() returned None (a non-blocking stream with no data); pass a blocking stream";
    } else if (result) {
      // PyLong_AsSsize_t gives -1 with an exception set for a non-integer or an overflow.
      got = PyLong_AsSsize_t(result);
    }
    Py_XDECREF(result);
    if (view) {
      // The buffer is ours again; readinto's own exception waits meanwhile.
      PyObject* pending = PyErr_GetRaisedException();
      PyObject* released = PyObject_CallMethod(view, "release", nullptr);
      if (!released) got = -1;  // something kept the view: the buffer may not be reused (BufferError)
      Py_XDECREF(released);
      if (pending) {
        PyErr_Clear();
        PyErr_SetRaisedException(pending);
      }
      Py_DECREF(view);
    }
  } else {
    // Without readinto, read(size) returns a new bytes object whose contents are copied into
    // buffer.
    PyObject* result = PyObject_CallMethod(file, "read", "n", static_cast<Py_ssize_t>(size));
    if (result) {
      char* data;
      Py_ssize_t length;
      // A non-bytes result, such as str from a text-mode file, fails here with TypeError and
      // leaves got at -1.
      if (PyBytes_AsStringAndSize(result, &data, &length) == 0) {
        // A stream returning more than asked is refused, since copying it would run past buffer:
        // read(4096) giving 5000 bytes becomes an error.
        if (static_cast<std::size_t>(length) > size) {
          problem = "read(" + std::to_string(size) + ") returned " + std::to_string(length) + " bytes";
        } else {
          std::memcpy(buffer, data, static_cast<std::size_t>(length));
          got = length;
        }
      }
      Py_DECREF(result);
    }
  }
  // A negative count with no exception, such as readinto returning -1, gets its own message so the
  // error is never blank.
  if (got < 0 && problem.empty() && !PyErr_Occurred()) problem = "the stream returned a negative count";
  // A readinto claim beyond the buffer, say 5000 for a size of 4096, is turned into an error so
  // the conversion never counts bytes that were not written.
  if (got > static_cast<Py_ssize_t>(size)) {
    got = -1;
    problem = "readinto() reported more bytes than it was given room for";
  }
  // Checked after all steps, since any of them may have left an exception set.
  const bool raised = PyErr_Occurred() != nullptr;
  // Zero is passed on like any other count; what it means is left to the ByteSource.
  if (got >= 0) return static_cast<std::size_t>(got);
  // When Python raised, the message names only the stream, and the exception stays set for
  // convert_csv to raise after the conversion.
  return io_error(name + ": " + (raised ? std::string("reading it raised an exception") : problem));
}

// Reads up to `size` bytes of a Python binary file object into `buffer`,
// with readinto when it has one, else read; the interpreter lock is taken
// for the call alone. An exception stays set and is raised after the
// conversion; the conversion sees an error.
Result<std::size_t> pull_from(Callbacks& callbacks, PyObject* file, const std::string& name, char* buffer,
                              std::size_t size) {
  auto pull = [&] { return pull_locked(file, name, buffer, size); };
  // Without an unlocked guard the caller already holds the lock, so the read runs directly.
  return callbacks.unlocked ? callbacks.unlocked->with_lock(pull) : pull();
}

// convert_csv(csv, drux_path, jobs, infer_types, level, encoding, progress=None, on_chunk=None,
//             csv_format=None, chunk_rows=65536, max_record_bytes=64 MiB)
// `csv` is a path; or (fd, head, name): a descriptor to read after the bytes
// `head` already taken from it, without the interpreter lock; or a binary
// file object, read through the lock.

}  // namespace

// This conversion runs with the interpreter lock held throughout, so the progress hook calls
// Python directly.
PyObject* compress_csv(PyObject*, PyObject* args) {
  const char* csv_path;
  const char* drux_path;
  PyObject* progress = Py_None;
  if (!PyArg_ParseTuple(args, "ss|O:compress_csv", &csv_path, &drux_path, &progress)) return nullptr;
  ConvertHooks hooks;
  bool callback_failed = false;
  if (progress != Py_None) {
    // The first exception from the callback stops further calls and is
    // raised once the conversion has ended.
    hooks.progress = [progress, &callback_failed](std::uint64_t done, std::uint64_t total) {
      if (callback_failed) return;
      PyObject* result = PyObject_CallFunction(progress, "KK", static_cast<unsigned long long>(done),
                                               static_cast<unsigned long long>(total));
      if (!result) {
        callback_failed = true;
        return;
      }
      Py_DECREF(result);
    };
  }
  auto converted = drux::compress_csv(csv_path, drux_path, hooks);
  // The progress hook returns nothing, so the conversion runs on after a failed callback; that
  // failure then takes precedence over the conversion's own result.
  if (callback_failed) return nullptr;  // the callback's exception is still set
  // CSV input is not a DRUX file, so bad data is raised as ValueError rather than DruxError.
  if (!converted.ok()) return raise(converted, PyExc_ValueError);
  const ConvertResult& r = converted.value();
  return Py_BuildValue("(KKd)", static_cast<unsigned long long>(r.csv_size),
                       static_cast<unsigned long long>(r.drux_size), r.compression_ratio);
}

PyObject* convert_csv(PyObject*, PyObject* args) {
  PyObject* csv;
  const char* drux_path;
  unsigned int jobs;
  int infer_types;
  const char* level_name;
  const char* encoding_name;
  Callbacks callbacks;
  PyObject* dialect_spec = Py_None;
  unsigned long long chunk_rows = CHUNK_SIZE;
  unsigned long long max_record_bytes = CsvDialect{}.max_record_bytes;
  // progress and on_chunk are written straight into callbacks as borrowed references, defaulting
  // to None; the trailing csv_format, chunk_rows and max_record_bytes are optional too.
  if (!PyArg_ParseTuple(args, "OsIpss|OOOKK:convert_csv", &csv, &drux_path, &jobs, &infer_types, &level_name,
                        &encoding_name, &callbacks.progress, &callbacks.on_chunk, &dialect_spec, &chunk_rows,
                        &max_record_bytes))
    return nullptr;
  std::optional<CsvDialect> dialect;
  // csv_format="auto" asks for sniffing. A default dialect is made only to carry max_record_bytes,
  // None leaves no dialect at all, and a tuple is parsed by parse_csv_format.
  const bool sniff = PyUnicode_Check(dialect_spec) && PyUnicode_CompareWithASCIIString(dialect_spec, "auto") == 0;
  if (sniff) {
    dialect.emplace();
  } else if (dialect_spec != Py_None && parse_csv_format(dialect_spec, dialect.emplace()) < 0) {
    return nullptr;
  }
  // The separate argument always overwrites the tuple's own limit: a tuple giving 1048576 with
  // max_record_bytes omitted ends up with the default from CsvDialect{}.
  if (dialect) dialect->max_record_bytes = max_record_bytes;
  if (chunk_rows < 1) {
    PyErr_SetString(PyExc_ValueError, "chunk_rows must be at least 1");
    return nullptr;
  }
  // Arguments are checked in this order: dialect, chunk_rows, level, encoding, jobs. The first
  // failure raises, and nothing is opened before all pass.
  const std::optional<CompressionLevel> level = level_named(level_name);
  if (!level) return nullptr;
  TextEncoding encoding;
  if (parse_text_encoding(encoding_name, encoding) < 0) return nullptr;
  if (jobs < 1) {
    PyErr_SetString(PyExc_ValueError, "jobs must be at least 1");
    return nullptr;
  }
  std::string csv_path;
  std::optional<ByteSource> stream;
  if (PyUnicode_Check(csv)) {
    const char* path = PyUnicode_AsUTF8(csv);
    if (!path) return nullptr;
    csv_path = path;
  } else if (PyTuple_Check(csv)) {
    int fd;
    const char* head;
    Py_ssize_t head_size;
    const char* name;
    // y# takes head as a bytes-like object with its length, so it may contain NULs.
    if (!PyArg_ParseTuple(csv, "iy#s:convert_csv", &fd, &head, &head_size, &name)) return nullptr;
    stream.emplace(ByteSource::borrow_fd(fd, name));
    stream->put_back(std::string(head, static_cast<std::size_t>(head_size)));
    stream->set_errors(ByteSource::Errors::Named);
  } else {
    // Any other object is read as a binary file; its name attribute, when a str, names it in
    // messages.
    PyObject* name_obj = PyObject_GetAttrString(csv, "name");
    std::string name = "<stream>";
    if (name_obj && PyUnicode_Check(name_obj)) {
      if (const char* text = PyUnicode_AsUTF8(name_obj)) name = text;
    }
    Py_XDECREF(name_obj);
    // Clears an AttributeError or a failed UTF-8 conversion from the name lookup, so the fallback
    // name is used and no exception is left set.
    PyErr_Clear();
    stream.emplace(ByteSource::from_pull(
        [&callbacks, csv, name](char* buffer, std::size_t size) {
          return pull_from(callbacks, csv, name, buffer, size);
        },
        name));
  }
  ParallelConvertOptions options;
  options.jobs = jobs;
  options.types = infer_types ? CsvTypes::Infer : CsvTypes::Text;
  options.level = *level;
  options.dialect = dialect;
  options.sniff_dialect = sniff;
  options.chunk_rows = chunk_rows;
  options.max_record_bytes = max_record_bytes;
  options.encoding = encoding;
  if (callbacks.progress != Py_None) {
    // Returns the call's success, so a raising progress callback can stop the conversion.
    options.progress = [&callbacks](std::uint64_t done, std::uint64_t total) {
      return callbacks.call(callbacks.progress, "KK", static_cast<unsigned long long>(done),
                            static_cast<unsigned long long>(total));
    };
  }
  if (callbacks.on_chunk != Py_None) options.on_chunk = callbacks.chunk_reporter();
  // Optional so the result can be built inside the unlocked block below and read after the lock is
  // back.
  std::optional<Result<ParallelConvertResult>> outcome;
  {
    // Releases the interpreter lock for this block; with callbacks.unlocked set, every callback
    // and each stream read takes it back for its own call only.
    InterpreterUnlocked unlocked;
    callbacks.unlocked = &unlocked;
    outcome.emplace(stream ? drux::convert_csv_stream(std::move(*stream), drux_path, options)
                           : drux::convert_csv(csv_path, drux_path, options));
    // Cleared before the guard is destroyed, so nothing holds a pointer to it afterwards.
    callbacks.unlocked = nullptr;
  }
  Result<ParallelConvertResult>& converted = *outcome;
  // An exception raised by a callback or the stream takes precedence over the conversion's own
  // error.
  if (PyErr_Occurred()) return nullptr;  // a callback's or the stream's exception
  if (!converted.ok()) return raise(converted, PyExc_ValueError);
  const ParallelConvertResult& r = converted.value();
  PyObject* read_with = Py_None;  // the delimiter and quoting read with, for csv_format="auto"
  // A one-character C string for the "s" format; the comma only fills the case where no dialect is
  // returned.
  const char delimiter[2] = {r.dialect ? r.dialect->delimiter : ',', '\0'};
  // Either branch leaves read_with holding one owned reference, which the "N" below consumes.
  if (r.dialect) read_with = Py_BuildValue("(sO)", delimiter, r.dialect->quoting ? Py_True : Py_False);
  else Py_INCREF(read_with);
  if (!read_with) return nullptr;
  // The tuple is (csv_size, drux_size, saved_percent, rows, chunks, seconds, columns, text_bytes,
  // read_with).
  return Py_BuildValue("(KKdKIdKKN)", static_cast<unsigned long long>(r.csv_size),
                       static_cast<unsigned long long>(r.drux_size), r.saved_percent,
                       static_cast<unsigned long long>(r.rows), static_cast<unsigned>(r.chunks), r.seconds,
                       static_cast<unsigned long long>(r.columns), static_cast<unsigned long long>(r.text_bytes),
                       read_with);
}

PyObject* sniff_csv(PyObject*, PyObject* args) {
  const char* csv_path;
  const char* encoding_name = "utf-8";
  if (!PyArg_ParseTuple(args, "s|s:sniff_csv", &csv_path, &encoding_name)) return nullptr;
  TextEncoding encoding;
  if (parse_text_encoding(encoding_name, encoding) < 0) return nullptr;
  auto sniffed = sniff_file(csv_path, encoding);
  if (!sniffed.ok()) return raise(sniffed, PyExc_ValueError);
  const char delimiter[2] = {sniffed->delimiter, '\0'};
  // Returns (delimiter, quoting, sniff_doubt), with the delimiter as a one-character str.
  return Py_BuildValue("(sOs)", delimiter, sniffed->quoting ? Py_True : Py_False, sniffed->sniff_doubt.c_str());
}

}  // namespace drux::native
