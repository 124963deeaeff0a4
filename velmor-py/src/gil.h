#pragma once
// The interpreter lock around blocking work.
//
// How to use: a method that waits (on a walk, a store, a thread) copies what
// it needs out of Python objects first, then calls
//   auto result = without_gil([&] { return store.load_snapshot(id); });
// and builds Python results after it returns. Code that may run on a thread
// without the lock and must touch Python takes it with GilTaken, which nests
// (a thread that holds the lock already keeps it).
//
// Python is never called, and no Python object touched, while the lock is
// released; a C++ mutex is never held while the lock is taken back.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <utility>

namespace velmor::py {

// Releases the interpreter lock for its lifetime.
// Requires: the calling thread holds the lock.
class GilReleased {
 public:
  GilReleased() : saved_(PyEval_SaveThread()) {}
  ~GilReleased() { PyEval_RestoreThread(saved_); }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  PyThreadState* saved_;
};

// Runs `work` with the interpreter lock released, and gives back its result
// with the lock held again, also when `work` throws.
template <class Work>
auto without_gil(Work&& work) {
  GilReleased released;
  return std::forward<Work>(work)();
}

// Holds the interpreter lock for its lifetime, taking it when this thread
// does not hold it yet.
class GilTaken {
 public:
  // Nothing when the lock cannot be taken: the interpreter is not running,
  // or it is shutting down (taking the lock then would end the thread).
  static std::optional<GilTaken> take() {
    if (!Py_IsInitialized() || _Py_IsFinalizing()) return std::nullopt;
    return std::optional<GilTaken>(std::in_place, PyGILState_Ensure());
  }

  explicit GilTaken(PyGILState_STATE state) : state_(state) {}
  ~GilTaken() { PyGILState_Release(state_); }
  GilTaken(const GilTaken&) = delete;
  GilTaken& operator=(const GilTaken&) = delete;

 private:
  PyGILState_STATE state_;
};

}  // namespace velmor::py
