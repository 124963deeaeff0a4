"""The module's public surface: names and their order, classes and exception types."""

import ctypes
import shutil
import subprocess
import sys
import textwrap

import pytest

import velmor._velmor as v

# Every public name in registration order. Classes that are still to be built
# are absent for now; those present must keep this order.
REGISTRATION_ORDER = [
    "PyRetryPolicy",
    "PyTaskMetadata",
    "PyFlowBuilder",
    "PyWorkflow",
    "PyWorkflowEngine",
    "PyWorkflowStatus",
    "PyInMemoryBackend",
    "PyPostgresBackend",
    "PyDurableEngine",
    "PyWorker",
    "PyWorkerHandle",
    "WorkflowError",
    "TaskError",
    "BackendError",
]

# (class, __text_signature__ or None, __doc__)
CLASSES = [
    (
        "PyRetryPolicy",
        "(max_retries=2, initial_delay_secs=1.0, backoff_multiplier=2.0)",
        "Python-exposed retry policy.",
    ),
    (
        "PyTaskMetadata",
        "(display_name=None, description=None, timeout_secs=None, retries=None, tags=None)",
        "Python-exposed task metadata.",
    ),
    ("PyFlowBuilder", "(name)", "Python-exposed workflow builder."),
    ("PyWorkflow", None, "A Python-exposed workflow."),
    (
        "PyWorkflowEngine",
        "()",
        "Python-exposed workflow engine.\n\nThe compiled engine drives all execution. "
        "Python provides task implementations via `run()`.",
    ),
]

EXCEPTIONS = [
    ("WorkflowError", RuntimeError, "Base exception for Velmor workflow errors."),
    ("TaskError", "WorkflowError", "A task failed during execution."),
    ("BackendError", "WorkflowError", "A persistence backend operation failed."),
]


def run_python(code):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60
    )


def test_module_doc_and_public_names():
    assert v.__doc__ == "Python module for Velmor workflow library."
    assert v.__all__ == [n for n in REGISTRATION_ORDER if n in v.__all__]
    for name, _, _ in CLASSES + EXCEPTIONS:
        assert name in v.__all__
    public = [n for n in dir(v) if not n.startswith("_")]
    assert sorted(public) == sorted(v.__all__)


@pytest.mark.parametrize("name,signature,doc", CLASSES)
def test_class_shape(name, signature, doc):
    cls = getattr(v, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name and cls.__qualname__ == name
    assert cls.__bases__ == (object,)
    assert cls.__text_signature__ == signature
    assert cls.__doc__ == doc
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    # Bypassing the constructor must not yield an object without its value.
    with pytest.raises(TypeError):
        object.__new__(cls)


def test_classes_without_constructor_cannot_be_called():
    with pytest.raises(TypeError):
        v.PyWorkflow()


def test_method_text_signatures():
    b = v.PyFlowBuilder
    assert b.then.__text_signature__ == "($self, task_id, metadata=None)"
    assert b.then.__doc__ == "Add a sequential task."
    assert b.wait_for_signal.__text_signature__ == (
        "($self, signal_id, signal_name, timeout_secs=None)"
    )
    assert b.delay.__text_signature__ == "($self, delay_id, seconds)"
    assert b.add_fork.__text_signature__ == "($self, branches, join_id, join_metadata=None)"
    assert b.add_fork.__doc__ == (
        "Add a fork with branches (each branch is a chain of tasks) and a join."
    )
    assert b.build.__text_signature__ == "($self)"
    assert b.build.__doc__ == "Build the workflow."


def test_methods_bind_to_an_instance_through_get_with_one_argument():
    # In a child process: a failure here may be a crash of the interpreter.
    # Each method is named before it is bound, so a crash shows which one.
    result = run_python(
        """
        import inspect
        import velmor._velmor as v

        def workflow():
            builder = v.PyFlowBuilder("w")
            builder.then("a")
            return builder.build()

        factories = {
            "PyRetryPolicy": v.PyRetryPolicy,
            "PyTaskMetadata": v.PyTaskMetadata,
            "PyFlowBuilder": lambda: v.PyFlowBuilder("w"),
            "PyWorkflow": workflow,
            "PyWorkflowEngine": v.PyWorkflowEngine,
            "PyWorkflowStatus": lambda: v.PyDurableEngine(v.PyInMemoryBackend()).run(
                workflow(), "i", 1, {"a": lambda x: x}
            ),
            "PyInMemoryBackend": v.PyInMemoryBackend,
            "PyDurableEngine": lambda: v.PyDurableEngine(v.PyInMemoryBackend()),
        }
        for class_name in v.__all__:
            cls = getattr(v, class_name)
            if class_name in factories:
                obj = factories[class_name]()
            elif issubclass(cls, BaseException):
                obj = cls("boom")
            else:
                continue  # not built from Python alone
            assert type(obj) is cls, class_name
            for name in dir(cls):
                attr = getattr(cls, name)
                if name.startswith("_") or not inspect.isroutine(attr):
                    continue
                print(class_name, name, flush=True)
                bound = attr.__get__(obj)
                assert bound.__self__ is obj, (class_name, name)
                assert bound.__doc__ == attr.__doc__, (class_name, name, bound.__doc__)
        """
    )
    assert (result.returncode, result.stderr) == (0, "")
    checked = {tuple(line.split()) for line in result.stdout.splitlines()}
    for cls, method in [
        ("PyFlowBuilder", "then"),
        ("PyFlowBuilder", "build"),
        ("PyWorkflowEngine", "run"),
        ("PyWorkflowStatus", "is_completed"),
        ("PyDurableEngine", "pause"),
        ("PyDurableEngine", "send_signal"),
        ("WorkflowError", "with_traceback"),
    ]:
        assert (cls, method) in checked


@pytest.mark.parametrize("name,base,doc", EXCEPTIONS)
def test_exception_types(name, base, doc):
    exc = getattr(v, name)
    base = getattr(v, base) if isinstance(base, str) else base
    assert exc.__module__ == "_velmor"
    assert exc.__name__ == name
    assert exc.__bases__ == (base,)
    assert exc.__doc__ == doc
    assert str(exc("boom")) == "boom"


def test_task_and_backend_errors_are_siblings():
    assert not issubclass(v.TaskError, v.BackendError)
    assert not issubclass(v.BackendError, v.TaskError)
    assert issubclass(v.TaskError, RuntimeError)
    assert issubclass(v.BackendError, RuntimeError)


def test_init_function_returns_the_same_definition():
    lib = ctypes.PyDLL(v.__file__)
    # The definition is a static record handed out without a new reference.
    lib.PyInit__velmor.restype = ctypes.c_void_p
    first = lib.PyInit__velmor()
    assert first and first == lib.PyInit__velmor()


def test_init_function_is_the_only_exported_symbol():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run(
        [nm, "-D", "--defined-only", v.__file__], capture_output=True, text=True, check=True
    ).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit__velmor"]


def test_second_import_shares_classes_and_exceptions():
    result = run_python(
        """
        import gc, importlib, sys
        import velmor._velmor as first
        del sys.modules["velmor._velmor"]
        second = importlib.import_module("velmor._velmor")
        assert second is not first
        assert second.__all__ == first.__all__ and second.__all__ is not first.__all__
        for name in first.__all__:
            assert getattr(first, name) is getattr(second, name), name
        # Objects made through one import work with the other's classes.
        b = second.PyFlowBuilder("w")
        b.then("a", first.PyTaskMetadata(retries=second.PyRetryPolicy()))
        assert isinstance(b.build(), first.PyWorkflow)
        # The classes keep working once the first module object is gone.
        del first
        gc.collect()
        b.then("b", second.PyTaskMetadata(retries=second.PyRetryPolicy()))
        assert b.build().workflow_id == "w"
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


@pytest.mark.parametrize("isolated", [True, False])
def test_sub_interpreters_are_refused(isolated):
    result = run_python(
        f"""
        import _xxsubinterpreters as interpreters
        interp = interpreters.create(isolated={isolated})
        try:
            interpreters.run_string(interp, "import velmor._velmor")
        except interpreters.RunFailedError as e:
            print(e)
        """
    )
    assert result.returncode == 0, result.stderr
    assert "ImportError" in result.stdout
    assert "does not support loading in subinterpreters" in result.stdout
