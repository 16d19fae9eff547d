// What every Arrow C stream this library exports shares: how it fails and
// how it is handed out.
//
// A failed stream keeps its message for get_last_error and repeats the same
// errno on every later call, as the interface asks; an error value's kind
// picks that errno (EIO, ENOMEM, EINVAL), so a consumer can tell a failing
// disk from a bad file without reading the text. Deliberately not here:
// locking (a stream that may be shared between threads holds its own mutex
// around these).
#pragma once

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "drux_v2/arrow/arrow_c_abi.h"
#include "drux_v2/base/result.h"

namespace drux {

// The errno a stream returns for an error of `kind`.
inline int stream_errno(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Io:
      return EIO;
    case ErrorKind::Memory:
      return ENOMEM;
    case ErrorKind::Data:
    case ErrorKind::Limit:
    case ErrorKind::Usage:
      break;
  }
  return EINVAL;
}

struct StreamFailure {
  std::string last_error;
  int failed = 0;  // the errno of a failure, repeated by every later call

  // Keeps `message` and `code`; returns `code` for the callback to return.
  int fail(std::string message, int code) {
    last_error = std::move(message);
    failed = code;
    return code;
  }
  // get_last_error's answer: null when there is no text to give. The text
  // stays valid until the next call on the stream.
  const char* text() const { return last_error.empty() ? nullptr : last_error.c_str(); }
};

// Writes into `out` a fresh stream with these callbacks that owns `state`;
// `release` must delete it.
template <class State>
void export_stream(std::unique_ptr<State> state, int (*get_schema)(ArrowArrayStream*, ArrowSchema*),
                   int (*get_next)(ArrowArrayStream*, ArrowArray*), const char* (*get_last_error)(ArrowArrayStream*),
                   void (*release)(ArrowArrayStream*), ArrowArrayStream* out) {
  *out = ArrowArrayStream{};
  out->get_schema = get_schema;
  out->get_next = get_next;
  out->get_last_error = get_last_error;
  out->release = release;
  out->private_data = state.release();
}

}  // namespace drux
