#pragma once
// The call of a registered Python task: every task attempt of every engine
// (in-process, durable, worker) runs through execute_python_task, and every
// failed attempt becomes text through take_failure_text. The engines that
// run on their caller's thread first set a KeyboardInterrupt or SystemExit
// apart (interrupted.h): their caller is asked to stop, the task did not
// fail. A worker's tasks run on the worker's own thread, where nobody waits
// for such an exception, so there it is the task's failure like any other
// (except in a child the task forked there: forked_child.h).
//
// Not thread-safe: call with the interpreter lock held. Python code run by a
// task may release the lock and take it again before the call returns.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <string>
#include <string_view>

#include "codec.h"
#include "py_error.h"
#include "velmor/core/bytes.h"
#include "velmor/runtime/task_end.h"

namespace velmor::py::engine {

// Runs one attempt of task `task_id`: looks its callable up in
// `task_registry` (a dict, read with the dict's own lookup so a subclass's
// hooks are never called, and never changed), decodes `input` as
// `input_kind` (codec.h), calls the callable with that one value, drives an
// awaitable result to completion and encodes the result.
//
// A coroutine result runs through `asyncio.run`, or, when an event loop is
// already running on this thread, on a new thread with a fresh loop while
// this thread waits (the running loop does not advance meanwhile). That
// thread tells `helper_end` (when given) when the task begins and when it
// has returned: an interrupt of the wait leaves the thread running. A child
// forked on that thread ends when the task does (forked_child.h).
//
// Failure: the Python error is left set: KeyError "Task '{}' not found" for
// an id the registry lacks; otherwise whatever the decoding, the call, the
// awaitable or the encoding raised, unchanged.
// Requires: `task_registry` is a dict or an instance of a subclass of dict.
[[nodiscard]] PyResult<core::Bytes> execute_python_task(std::string_view task_id,
                                                        const core::Bytes& input,
                                                        runtime::TaskInputKind input_kind,
                                                        PyObject* task_registry,
                                                        const std::shared_ptr<runtime::TaskEnd>&
                                                            helper_end = nullptr);

enum class WithTraceback { No, Yes };

// Takes the pending Python error (clearing it) and returns a task's failure
// text: the exception type's qualified name, ": " and the exception's str()
// (": <exception str() failed>" when that fails). With a traceback asked for
// and one that prints to a non-empty text, two line feeds and that text
// follow.
// Requires: a Python error is set.
std::string take_failure_text(WithTraceback with_traceback);

}  // namespace velmor::py::engine
