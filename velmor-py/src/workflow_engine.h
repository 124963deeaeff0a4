#pragma once
// PyWorkflowEngine: the Python class that runs a built workflow to its end on
// the calling thread, with no store and no checkpoint, and hands back the
// final output. A failure that ends the run is raised as _velmor.TaskError;
// a task's KeyboardInterrupt or SystemExit is no failure and passes through
// unchanged, never retried.
//
// The engine holds nothing; one engine serves any number of runs, also at
// the same time from several Python threads.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velmor::py {

extern PyType_Spec workflow_engine_spec;

}  // namespace velmor::py
