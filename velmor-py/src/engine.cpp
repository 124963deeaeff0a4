#include "engine.h"

#include <memory>

#include "convert.h"
#include "entry_guard.h"
#include "forked_child.h"
#include "gil.h"
#include "interned.h"
#include "messages.h"
#include "py_ref.h"
#include "velmor/core/process.h"

namespace velmor::py::engine {
namespace {

// Runs an awaitable on a thread of its own with a fresh event loop, for a task
// called while a loop already runs on the calling thread: that loop cannot
// run it, and blocking inside it is all a synchronous caller can do. The
// join releases the interpreter lock so the new thread can run.
//
// The caller may be interrupted (Ctrl-C) while it waits in the join, and the
// thread cannot be: `begin` and `end` tell the caller's TaskEnd
// (velmor/runtime/task_end.h) when the task starts and when it has returned,
// so that the run stays held until then. A thread that gets going only after
// its caller gave up runs nothing. In a child forked on this thread, `end`
// ends the child with the task's exit code (forked_child.h).
constexpr const char* kRunCoroInThreadSource = R"PY(
def _run_coro_in_thread(coro, begin, end):
    import asyncio
    import threading

    result = [None]
    exc = [None]

    def target():
        try:
            if begin():
                loop = asyncio.new_event_loop()
                try:
                    result[0] = loop.run_until_complete(coro)
                finally:
                    loop.close()
            else:
                close = getattr(coro, "close", None)
                if close is not None:
                    close()
        except BaseException as e:
            exc[0] = e
        finally:
            end(exc[0])

    t = threading.Thread(target=target)
    t.start()
    t.join()
    if exc[0] is not None:
        raise exc[0]
    return result[0]
)PY";

// What the capsule of `begin` and `end` carries: the caller's TaskEnd, and
// the process the helper thread was started in.
struct HelperCall {
  std::shared_ptr<runtime::TaskEnd> end;
  core::process::Origin origin;
};

constexpr const char* kHelperCallCapsule = "velmor.helper_call";

PyResult<HelperCall*> helper_call_of(PyObject* capsule) {
  auto* call = static_cast<HelperCall*>(PyCapsule_GetPointer(capsule, kHelperCallCapsule));
  if (call == nullptr) return error_already_set();
  return call;
}

PyObject* helper_begin(PyObject* capsule, PyObject* /*unused*/) {
  return guard([&]() -> PyResult<PyRef> {
    auto call = helper_call_of(capsule);
    if (!call) return Unexpected(call.error());
    return PyRef::borrow((*call)->end->begin() ? Py_True : Py_False);
  });
}

// `exception`: what the task raised, or None.
PyObject* helper_end(PyObject* capsule, PyObject* exception) {
  return guard([&]() -> PyResult<PyRef> {
    auto call = helper_call_of(capsule);
    if (!call) return Unexpected(call.error());
    if (!(*call)->origin.is_this_process()) {
      if (exception != Py_None) PyErr_SetRaisedException(Py_NewRef(exception));
      end_forked_child();
    }
    // What waits for the end may release a run's claim: a store call.
    without_gil([&] { (*call)->end->end(); });
    return py_none();
  });
}

PyMethodDef g_helper_begin_def{"begin", helper_begin, METH_NOARGS, nullptr};
PyMethodDef g_helper_end_def{"end", helper_end, METH_O, nullptr};

PyObject* g_await_name = nullptr;
PyObject* g_asyncio_name = nullptr;
PyObject* g_get_running_loop_name = nullptr;
PyObject* g_run_name = nullptr;
PyObject* g_io_name = nullptr;
PyObject* g_string_io_name = nullptr;
PyObject* g_getvalue_name = nullptr;

// The runner function, made once per process in a namespace of the module's
// own and called through this reference: a name looked up in a namespace
// that user code shares (such as __main__) could be rebound by another thread
// between its definition and its use.
PyObject* g_run_coro_in_thread = nullptr;

PyResult<PyObject*> run_coro_in_thread_function() {
  if (g_run_coro_in_thread != nullptr) return g_run_coro_in_thread;
  auto code = PyRef::checked(
      Py_CompileStringExFlags(kRunCoroInThreadSource, "<string>", Py_file_input, nullptr, -1));
  if (!code) return Unexpected(code.error());
  auto globals = PyRef::checked(PyDict_New());
  if (!globals) return Unexpected(globals.error());
  auto module_name = PyRef::checked(PyUnicode_FromString("velmor._velmor"));
  if (!module_name) return Unexpected(module_name.error());
  // The interpreter's own builtins, not those of whatever frame called first.
  auto builtins = PyRef::checked(PyImport_ImportModule("builtins"));
  if (!builtins) return Unexpected(builtins.error());
  if (PyDict_SetItemString(globals->get(), "__builtins__", builtins->get()) < 0 ||
      PyDict_SetItemString(globals->get(), "__name__", module_name->get()) < 0) {
    return error_already_set();
  }
  auto done = PyRef::checked(PyEval_EvalCode(code->get(), globals->get(), globals->get()));
  if (!done) return Unexpected(done.error());
  PyObject* function = PyDict_GetItemString(globals->get(), "_run_coro_in_thread");
  if (function == nullptr) return error_already_set();
  // Running the definition can let another thread in, which may have stored
  // its own copy meanwhile; the first one stored is kept.
  if (g_run_coro_in_thread == nullptr) g_run_coro_in_thread = Py_NewRef(function);
  return g_run_coro_in_thread;
}

PyResult<PyRef> drive_awaitable(PyObject* awaitable,
                                const std::shared_ptr<runtime::TaskEnd>& helper_end) {
  auto asyncio_name = interned(g_asyncio_name, "asyncio");
  if (!asyncio_name) return Unexpected(asyncio_name.error());
  auto asyncio = PyRef::checked(PyImport_Import(*asyncio_name));
  if (!asyncio) return Unexpected(asyncio.error());

  auto get_running_loop = interned(g_get_running_loop_name, "get_running_loop");
  if (!get_running_loop) return Unexpected(get_running_loop.error());
  PyRef loop = PyRef::steal(PyObject_CallMethodNoArgs(asyncio->get(), *get_running_loop));
  if (!loop) {
    // No loop runs on this thread (asyncio says so with RuntimeError; any
    // error counts the same): run the awaitable on a new one here.
    PyErr_Clear();
    auto run = interned(g_run_name, "run");
    if (!run) return Unexpected(run.error());
    return PyRef::checked(PyObject_CallMethodOneArg(asyncio->get(), *run, awaitable));
  }
  loop = PyRef();
  auto runner = run_coro_in_thread_function();
  if (!runner) return Unexpected(runner.error());
  auto* owned = new HelperCall{helper_end ? helper_end : std::make_shared<runtime::TaskEnd>(), {}};
  auto capsule = PyRef::checked(PyCapsule_New(owned, kHelperCallCapsule, [](PyObject* c) {
    delete static_cast<HelperCall*>(PyCapsule_GetPointer(c, kHelperCallCapsule));
  }));
  if (!capsule) {
    delete owned;
    return Unexpected(capsule.error());
  }
  auto begin = PyRef::checked(PyCFunction_New(&g_helper_begin_def, capsule->get()));
  if (!begin) return Unexpected(begin.error());
  auto end = PyRef::checked(PyCFunction_New(&g_helper_end_def, capsule->get()));
  if (!end) return Unexpected(end.error());
  // The reference is process-wide and never dropped, but hold one for the
  // call anyway: the call releases the interpreter lock.
  PyRef function = PyRef::borrow(*runner);
  return PyRef::checked(PyObject_CallFunctionObjArgs(function.get(), awaitable, begin->get(),
                                                     end->get(), nullptr));
}

bool is_awaitable(PyObject* value) {
  auto name = interned(g_await_name, "__await__");
  if (!name) {
    PyErr_Clear();
    return false;
  }
  // Any failure of the lookup, not only AttributeError, means a plain value.
  PyRef attribute = PyRef::steal(PyObject_GetAttr(value, *name));
  if (!attribute) {
    PyErr_Clear();
    return false;
  }
  return true;
}

PyResult<std::string> utf8_of(PyObject* text) {
  if (!PyUnicode_Check(text)) return set_not_instance(text, "str");
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  if (utf8 == nullptr) return error_already_set();
  return std::string(utf8, static_cast<std::size_t>(size));
}

// The traceback printed into an io.StringIO, or the error of trying.
PyResult<std::string> traceback_text(PyObject* traceback) {
  auto io_name = interned(g_io_name, "io");
  if (!io_name) return Unexpected(io_name.error());
  auto io = PyRef::checked(PyImport_Import(*io_name));
  if (!io) return Unexpected(io.error());
  auto string_io_name = interned(g_string_io_name, "StringIO");
  if (!string_io_name) return Unexpected(string_io_name.error());
  auto buffer = PyRef::checked(PyObject_CallMethodNoArgs(io->get(), *string_io_name));
  if (!buffer) return Unexpected(buffer.error());
  if (PyTraceBack_Print(traceback, buffer->get()) < 0) return error_already_set();
  auto getvalue = interned(g_getvalue_name, "getvalue");
  if (!getvalue) return Unexpected(getvalue.error());
  auto text = PyRef::checked(PyObject_CallMethodNoArgs(buffer->get(), *getvalue));
  if (!text) return Unexpected(text.error());
  return utf8_of(text->get());
}

std::string qualified_type_name(PyObject* exc) {
  PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(exc)));
  if (name) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size)) {
      return std::string(utf8, static_cast<std::size_t>(size));
    }
  }
  PyErr_Clear();
  return Py_TYPE(exc)->tp_name;
}

}  // namespace

PyResult<core::Bytes> execute_python_task(std::string_view task_id, const core::Bytes& input,
                                          runtime::TaskInputKind input_kind,
                                          PyObject* task_registry,
                                          const std::shared_ptr<runtime::TaskEnd>& helper_end) {
  auto key = PyRef::checked(
      PyUnicode_FromStringAndSize(task_id.data(), static_cast<Py_ssize_t>(task_id.size())));
  if (!key) return Unexpected(key.error());
  // The dict's own lookup: a subclass's __getitem__ or __missing__ is never
  // called, so looking a task up cannot change the registry.
  PyObject* found = PyDict_GetItemWithError(task_registry, key->get());
  if (found == nullptr) {
    if (PyErr_Occurred()) return error_already_set();
    return set_error(PyExc_KeyError, messages::task_not_found(task_id));
  }
  // Held for the call: the task may remove itself from the registry.
  PyRef callable = PyRef::borrow(found);

  auto argument = codec::decode_to_pyobject(input, input_kind);
  if (!argument) return Unexpected(argument.error());
  auto result = PyRef::checked(PyObject_CallOneArg(callable.get(), argument->get()));
  if (!result) return Unexpected(result.error());
  if (is_awaitable(result->get())) {
    result = drive_awaitable(result->get(), helper_end);
    if (!result) return Unexpected(result.error());
  }
  return codec::encode_pyobject(result->get());
}

std::string take_failure_text(WithTraceback with_traceback) {
  PyRef exc = PyRef::steal(PyErr_GetRaisedException());
  if (!exc) return "SystemError: error return without exception set";
  std::string text = qualified_type_name(exc.get()) + ": " + display_text(exc.get());
  if (with_traceback == WithTraceback::No) return text;
  PyRef traceback = PyRef::steal(PyException_GetTraceback(exc.get()));
  if (!traceback) return text;
  auto printed = traceback_text(traceback.get());
  if (!printed) {
    PyErr_Clear();
    return text;
  }
  if (!printed->empty()) text += "\n\n" + *printed;
  return text;
}

}  // namespace velmor::py::engine
