// InterpreterUnlocked: the interpreter lock released for the life of one
// object, so other Python threads run while the library reads, compresses
// or decodes. The constructor releases the lock and the destructor takes it
// back, on every path out, an exception's included: the guard of every
// entry point (native_guard.h) needs the lock when it raises. with_lock()
// runs a call (a Python callback, a read from a Python file) with the lock
// taken back for that call alone.
//
// The rule that goes with it: while the lock is released no Python object
// is touched, not even a reference count, except inside with_lock().
// Deliberately not here: PyGILState (the lock is always released and taken
// back on the thread that entered), and releasing from library threads.
#pragma once

#include <Python.h>

namespace drux {

class InterpreterUnlocked {
 public:
  InterpreterUnlocked() noexcept : saved_(PyEval_SaveThread()) {}
  ~InterpreterUnlocked() { PyEval_RestoreThread(saved_); }
  InterpreterUnlocked(const InterpreterUnlocked&) = delete;
  InterpreterUnlocked& operator=(const InterpreterUnlocked&) = delete;

  // call() with the lock held; released again when it returns or throws.
  template <class Call>
  decltype(auto) with_lock(Call&& call) {
    PyEval_RestoreThread(saved_);
    struct ReleaseAgain {
      InterpreterUnlocked& self;
      ~ReleaseAgain() { self.saved_ = PyEval_SaveThread(); }
    } release_again{*this};
    return call();
  }

 private:
  PyThreadState* saved_;
};

}  // namespace drux
