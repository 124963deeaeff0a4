#pragma once
// The end of a child forked on a thread the module runs Python on while
// nothing of Python's own waits there: a worker's thread, or the helper
// thread that runs a coroutine task. The child has that thread alone, inside
// its copy of the task, and no program of its own to return to: when the
// task's call is over, the child ends the way Python ends a program, with
// the exit code the task gave it.
//
// Not thread-safe: call with the interpreter lock held.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velmor::py {

// Ends the process as Python ends a program: after the interpreter's own
// finalization (atexit hooks, flushed streams), with 0 when no error is set;
// with the code of a pending SystemExit (sys.exit); with 1 after the
// traceback of any other pending error. Never returns.
[[noreturn]] void end_forked_child();

}  // namespace velmor::py
