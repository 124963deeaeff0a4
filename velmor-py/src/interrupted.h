#pragma once
// Interrupted: how a walk of either engine stops when the program is asked to
// stop rather than a task failing. Two things ask: a Python signal handler
// that raises during one of the walk's waits (Ctrl-C during a retry back-off,
// see signal_checking_clock.h), and a task that raises KeyboardInterrupt or
// SystemExit itself. Either leaves the Python exception set on the walk's
// thread and throws Interrupted, which unwinds the walk with no attempt
// recorded: a durable walk saves nothing more, and its hold on the run is
// released as it unwinds (with the interpreter lock released, as the whole
// walk runs), so the store keeps the run's last checkpoint for a later resume.
// When the task still runs on a helper thread (a coroutine task, see
// engine.h), the exception names it (still_running), and the hold stays
// until that task has returned. `interruptible` turns it back into that
// Python exception at the entry.
//
// How to use: run the walk inside interruptible():
//   auto output = interruptible([&] { return walk(..., signal_checking_clock()); });
// and let a task executor end the walk with
//   if (stop_requested()) throw Interrupted{};
//
// Thread-safe: all functions may be called concurrently; stop_requested
// needs the interpreter lock.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include "py_error.h"
#include "velmor/runtime/task_end.h"

namespace velmor::py {

// Thrown out of a walk's wait or task executor when the program is asked to
// stop; the Python exception stays set on the walk's thread. Nothing between
// the throw and interruptible stops it: the durable walk only looks at it on
// its way (to keep its hold while a named task still runs) and throws it on,
// and no runtime code catches what it does not know (the worker's own guard
// does, but a worker's tasks never throw this).
struct Interrupted : runtime::WalkInterrupted {};

// True when the pending Python error asks the program to stop: a
// KeyboardInterrupt (Ctrl-C), a SystemExit (sys.exit()), or an instance of a
// subclass of either. A task that raises one is not failing; its caller is
// going away. Requires: the interpreter lock is held and an error is set.
inline bool stop_requested() {
  return PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0 ||
         PyErr_ExceptionMatches(PyExc_SystemExit) != 0;
}

// Runs `walk`; when something ended it with Interrupted, the exception that
// was raised then. Requires: the interpreter lock is held when `walk`
// returns or throws (without_gil inside `walk` gives it back first).
template <class Walk>
auto interruptible(Walk&& walk) -> PyResult<decltype(walk())> {
  try {
    return std::forward<Walk>(walk)();
  } catch (const Interrupted&) {
    return error_already_set();
  }
}

}  // namespace velmor::py
