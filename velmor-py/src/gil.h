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

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

namespace velmor::py {

// Releases the interpreter lock for its lifetime.
// Requires: the calling thread holds the lock.
class GilReleased {
 public:
  GilReleased() : main_thread_(_PyOS_IsMainThread() != 0), saved_(PyEval_SaveThread()) {}

  // Once the interpreter shuts down, CPython ends any thread but the main
  // one that takes the lock back, unwinding it with pthread_exit (a daemon
  // thread whose work outlived the program). That unwinding may already be
  // passing through here, started inside a task; a second one would end the
  // process. Such a thread therefore stays here, parked, until the process
  // ends. When the shutdown begins while this thread waits for the lock,
  // the unwinding is allowed to leave this destructor.
  ~GilReleased() noexcept(false) {
    if (!main_thread_ && _Py_IsFinalizing()) {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    PyEval_RestoreThread(saved_);
  }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  bool main_thread_;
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
  // The lock is not held here only when CPython is ending this thread at
  // shutdown (a daemon thread that waited for the lock inside a task is
  // unwound with pthread_exit); releasing it then would be a fatal error.
  ~GilTaken() {
    if (PyGILState_Check()) PyGILState_Release(state_);
  }
  GilTaken(const GilTaken&) = delete;
  GilTaken& operator=(const GilTaken&) = delete;

 private:
  PyGILState_STATE state_;
};

}  // namespace velmor::py
