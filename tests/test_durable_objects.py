"""The objects around the durable engine: the workflow status with its
properties, predicates and printed form, the in-memory backend object, the
engine's construction, and the argument errors of every engine method."""

import datetime
import re
import sys
import tracemalloc

import pytest

import velmor._velmor as v
from support import chain


@pytest.fixture
def engine():
    return v.PyDurableEngine(v.PyInMemoryBackend())


def pausing(engine, instance_id, reason=None, by=None):
    """A task that asks for its own run to be paused and passes its input on."""

    def task(x):
        engine.pause(instance_id, reason, by)
        return x

    return task


def cancelling(engine, instance_id, reason=None, by=None):
    def task(x):
        engine.cancel(instance_id, reason, by)
        return x

    return task


FIELDS = [
    "error",
    "reason",
    "cancelled_by",
    "paused_by",
    "output",
    "wake_at",
    "delay_id",
    "signal_id",
    "signal_name",
]
PREDICATES = {
    "completed": "is_completed",
    "failed": "is_failed",
    "cancelled": "is_cancelled",
    "in_progress": "is_in_progress",
    "paused": "is_paused",
    "waiting": "is_waiting",
    "awaiting_signal": "is_awaiting_signal",
}
RFC3339_UTC = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")


def status_of_every_kind(engine):
    """(status, expected status text, expected present fields) for each outcome
    a run can report."""

    def ident(x):
        return x

    def boom(x):
        raise ValueError('bad "x"\nline')

    out = []
    st = engine.run(chain("a"), "completed", {"k": [1, 2]}, {"a": ident})
    out.append((st, "completed", {"output": {"k": [1, 2]}}))
    st = engine.run(chain("a"), "failed", None, {"a": boom})
    out.append((st, "failed", {"error": 'ValueError: bad "x"\nline'}))
    st = engine.run(
        chain("a", "b"), "cancelled", 1, {"a": cancelling(engine, "cancelled", "why", "ops")}
    )
    out.append((st, "cancelled", {"reason": "why", "cancelled_by": "ops"}))
    st = engine.run(chain("a", "b"), "paused", 1, {"a": pausing(engine, "paused")})
    out.append((st, "paused", {}))
    st = engine.run(chain("a", ("delay", "nap", 60.0)), "waiting", 1, {"a": ident})
    out.append((st, "waiting", {"delay_id": "nap", "wake_at": st.wake_at}))
    st = engine.run(chain("a", ("wait_for_signal", "s", "go")), "awaiting", 1, {"a": ident})
    out.append((st, "awaiting_signal", {"signal_id": "s", "signal_name": "go"}))
    return out


class TestWorkflowStatus:
    def test_fields_and_predicates_of_every_outcome(self, engine):
        for status, text, present in status_of_every_kind(engine):
            assert status.status == text
            for field in FIELDS:
                assert getattr(status, field) == present.get(field), (text, field)
            for other, predicate in PREDICATES.items():
                assert getattr(status, predicate)() is (other == text), (text, predicate)

    def test_repr_of_every_outcome(self, engine):
        reprs = [repr(st) for st, _, _ in status_of_every_kind(engine)]
        assert reprs[0] == "WorkflowStatus::Completed"
        # The failure text is printed as it stands: no quotes, no escapes.
        assert reprs[1] == 'WorkflowStatus::Failed(ValueError: bad "x"\nline)'
        assert reprs[2] == 'WorkflowStatus::Cancelled(reason=Some("why"), by=Some("ops"))'
        assert reprs[3] == "WorkflowStatus::Paused(reason=None, by=None)"
        assert re.fullmatch(
            r'WorkflowStatus::Waiting\(delay_id=Some\("nap"\), wake_at=Some\("[^"]+\+00:00"\)\)',
            reprs[4],
        )
        # The signal name comes before the signal id.
        assert reprs[5] == (
            'WorkflowStatus::AwaitingSignal(signal_name=Some("go"), signal_id=Some("s"), '
            "wake_at=None)"
        )
        assert str(status_of_every_kind(engine)[0][0]) == "WorkflowStatus::Completed"

    @pytest.mark.parametrize(
        "reason, printed",
        [
            ("", '""'),
            ('say "hi"', r'"say \"hi\""'),
            ("back\\slash\ttab\r\n\0", r'"back\\slash\ttab\r\n\0"'),
            ("e\u0301\x07\u200b", r'"e\u{301}\u{7}\u{200b}"'),
            ("Grüße ✓ 日本", '"Grüße ✓ 日本"'),
        ],
    )
    def test_repr_escapes_texts_in_debug_form(self, engine, reason, printed):
        st = engine.run(chain("a", "b"), "i", 1, {"a": pausing(engine, "i", reason, None)})
        assert st.reason == reason
        assert repr(st) == f"WorkflowStatus::Paused(reason=Some({printed}), by=None)"

    def test_wake_at_is_rfc3339_in_utc_with_an_offset(self, engine):
        before = datetime.datetime.now(datetime.timezone.utc)
        waiting = engine.run(chain(("delay", "d", 30.0), "a"), "w", 1, {})
        awaiting = engine.run(chain(("wait_for_signal", "s", "go", 45.0), "a"), "s", 1, {})
        after = datetime.datetime.now(datetime.timezone.utc)
        for status, secs in [(waiting, 30), (awaiting, 45)]:
            assert RFC3339_UTC.match(status.wake_at), status.wake_at
            fraction = status.wake_at[19:-6]
            # The shortest of 3, 6 or 9 digits that shows the instant exactly.
            if len(fraction) > 4:
                assert not fraction.endswith("000")
            wake = datetime.datetime.fromisoformat(status.wake_at)
            delta = datetime.timedelta(seconds=secs)
            assert before + delta - datetime.timedelta(seconds=1) <= wake <= after + delta

    def test_read_only_and_not_constructible(self, engine):
        st = engine.run(chain("a"), "i", [1], {"a": lambda x: x})
        for field in ["status", *FIELDS]:
            with pytest.raises(AttributeError):
                setattr(st, field, "x")
            with pytest.raises(AttributeError):
                delattr(st, field)
        assert st.status == "completed" and st.output == [1]
        assert st.output is st.output
        with pytest.raises(TypeError):
            v.PyWorkflowStatus()
        with pytest.raises(TypeError):
            v.PyWorkflowStatus.is_completed(object())
        with pytest.raises(TypeError):

            class Sub(v.PyWorkflowStatus):  # noqa: F841
                pass

    def test_class_surface(self):
        cls = v.PyWorkflowStatus
        assert cls.__module__ == "builtins"
        assert cls.__doc__ == "Python-exposed workflow status."
        assert cls.__text_signature__ is None
        assert cls.wake_at.__doc__ == (
            "ISO-8601 wake-up timestamp for `waiting` and `awaiting_signal` statuses."
        )
        assert cls.delay_id.__doc__ == "Delay step identifier (present when status is `waiting`)."
        assert cls.signal_id.__doc__ == (
            "Signal step identifier (present when status is `awaiting_signal`)."
        )
        assert cls.signal_name.__doc__ == "Signal name (present when status is `awaiting_signal`)."
        for name in ["status", "error", "reason", "cancelled_by", "paused_by", "output"]:
            assert getattr(cls, name).__doc__ is None
        for predicate in PREDICATES.values():
            method = getattr(cls, predicate)
            assert method.__text_signature__ == "($self)" and method.__doc__ is None

    def test_every_call_returns_a_new_status(self, engine):
        wf = chain("a")
        first = engine.run(wf, "i", 1, {"a": lambda x: x})
        second = engine.resume(wf, "i", {"a": lambda x: x})
        assert first is not second and first != second


class TestBackendAndEngineObjects:
    def test_in_memory_backend(self):
        backend = v.PyInMemoryBackend()
        assert repr(backend) == "InMemoryBackend()"
        assert type(backend).__module__ == "builtins"
        assert v.PyInMemoryBackend.__text_signature__ == "()"
        assert v.PyInMemoryBackend.__doc__ == (
            "Python-exposed in-memory persistence backend.\n\n"
            "Stores workflow snapshots in memory. Suitable for testing and development."
        )
        for args, kwargs in [((1,), {}), ((), {"url": "x"})]:
            with pytest.raises(TypeError):
                v.PyInMemoryBackend(*args, **kwargs)

    def test_engine_construction(self):
        backend = v.PyInMemoryBackend()
        assert repr(v.PyDurableEngine(backend)) == "DurableEngine(...)"
        assert repr(v.PyDurableEngine(backend=backend)) == "DurableEngine(...)"
        assert v.PyDurableEngine.__text_signature__ == "(backend)"
        assert v.PyDurableEngine.__doc__.startswith(
            "Durable workflow engine with checkpointing, cancellation, and resume.\n\n"
        )
        assert v.PyDurableEngine.__doc__.endswith(
            "Python provides task implementations via a callback dictionary.\n\n"
            "Accepts either `InMemoryBackend` or `PostgresBackend`."
        )
        # Read through the class: CPython 3.12 shows no __doc__ on the bound
        # methods of a class defined in C.
        methods = {
            "run": ("($self, workflow, instance_id, input, task_registry)",
                    "Run a workflow to completion with checkpointing."),
            "resume": ("($self, workflow, instance_id, task_registry)",
                       "Resume a workflow from a saved checkpoint."),
            "pause": ("($self, instance_id, reason=None, paused_by=None)",
                      "Request pausing of a running workflow."),
            "cancel": ("($self, instance_id, reason=None, cancelled_by=None)",
                       "Request cancellation of a running workflow."),
            "unpause": ("($self, instance_id)", "Unpause a paused workflow so it can be resumed."),
            "send_signal": (
                "($self, instance_id, signal_name, payload)",
                "Send an external signal (event) to a workflow instance.\n\n"
                "The payload is buffered per (`instance_id`, `signal_name`) in FIFO order.\n"
                "The next time the workflow resumes and reaches the matching\n"
                "`wait_for_signal` node, it will consume the oldest buffered event.",
            ),
        }
        for name, (signature, doc) in methods.items():
            method = getattr(v.PyDurableEngine, name)
            assert (method.__text_signature__, method.__doc__) == (signature, doc), name
        for bad in [None, v.PyWorkflowEngine(), "memory", v.PyInMemoryBackend]:
            with pytest.raises(TypeError) as info:
                v.PyDurableEngine(bad)
            assert info.value.args == ("backend must be InMemoryBackend or PostgresBackend",)
        for args, kwargs in [((), {}), ((backend, backend), {}), ((), {"store": backend})]:
            with pytest.raises(TypeError):
                v.PyDurableEngine(*args, **kwargs)

    def test_engines_on_one_backend_share_its_store_and_others_do_not(self):
        backend = v.PyInMemoryBackend()
        first, second = v.PyDurableEngine(backend), v.PyDurableEngine(backend)
        stranger = v.PyDurableEngine(v.PyInMemoryBackend())
        wf = chain("a", "b")
        calls = []
        registry = {"a": pausing(first, "i"), "b": lambda x: calls.append(x) or x + 1}
        assert first.run(wf, "i", 1, registry).status == "paused"
        with pytest.raises(v.BackendError, match="^Snapshot not found: i$"):
            stranger.unpause("i")
        second.unpause("i")
        st = second.resume(wf, "i", registry)
        assert (st.status, st.output, calls) == ("completed", 2, [1])
        # The store lives on with the engines that hold it.
        del backend, first
        assert second.resume(wf, "i", registry).output == 2


WF = chain("a")
REG = {"a": lambda x: x}


def method_calls(engine):
    """(call, exception type, exact text or None) for bad arguments."""
    run, resume = engine.run, engine.resume
    return [
        (lambda: run(None, "i", 1, REG), TypeError,
         "argument 'workflow': 'None' is not an instance of 'PyWorkflow'"),
        (lambda: run(REG, 42, 1, REG), TypeError,
         "argument 'workflow': 'dict' object is not an instance of 'PyWorkflow'"),
        (lambda: run(WF, 42, 1, REG), TypeError,
         "argument 'instance_id': 'int' object is not an instance of 'str'"),
        (lambda: run(WF, "i", 1, []), TypeError,
         "argument 'task_registry': 'list' object is not an instance of 'dict'"),
        (lambda: run(WF, "i", {1, 2}, REG), TypeError, None),
        (lambda: run(WF, "\ud800", 1, REG), UnicodeEncodeError, None),
        (lambda: run(WF, "i", 1), TypeError, None),
        (lambda: run(WF, "i", 1, REG, 5), TypeError, None),
        (lambda: run(WF, "i", 1, task_registry=REG, tasks=REG), TypeError, None),
        (lambda: run(WF, "i", 1, REG, workflow=WF), TypeError, None),
        (lambda: resume(None, "i", REG), TypeError,
         "argument 'workflow': 'None' is not an instance of 'PyWorkflow'"),
        (lambda: resume(WF, None, REG), TypeError,
         "argument 'instance_id': 'None' is not an instance of 'str'"),
        (lambda: resume(WF, "i", None), TypeError,
         "argument 'task_registry': 'None' is not an instance of 'dict'"),
        (lambda: resume(WF, "i"), TypeError, None),
        (lambda: engine.pause(None), TypeError,
         "argument 'instance_id': 'None' is not an instance of 'str'"),
        (lambda: engine.pause("i", 1), TypeError,
         "argument 'reason': 'int' object is not an instance of 'str'"),
        (lambda: engine.pause("i", paused_by=b"x"), TypeError,
         "argument 'paused_by': 'bytes' object is not an instance of 'str'"),
        (lambda: engine.pause("i", cancelled_by="x"), TypeError, None),
        (lambda: engine.cancel("i", None, 3.5), TypeError,
         "argument 'cancelled_by': 'float' object is not an instance of 'str'"),
        (lambda: engine.cancel("i", "r", "b", "extra"), TypeError, None),
        (lambda: engine.cancel(), TypeError, None),
        (lambda: engine.unpause(7), TypeError,
         "argument 'instance_id': 'int' object is not an instance of 'str'"),
        (lambda: engine.unpause("i", "j"), TypeError, None),
        (lambda: engine.send_signal("i", None, 1), TypeError,
         "argument 'signal_name': 'None' is not an instance of 'str'"),
        (lambda: engine.send_signal("i", "go", {1}), TypeError, None),
        (lambda: engine.send_signal("i", "go"), TypeError, None),
        (lambda: engine.send_signal("i", "\udfff", 1), UnicodeEncodeError, None),
    ]


class TestArgumentErrors:
    def test_bad_arguments_raise_and_store_nothing(self, engine):
        for call, error, text in method_calls(engine):
            with pytest.raises(error) as info:
                call()
            if text is not None:
                assert info.value.args == (text,)
        # Nothing reached the store: no snapshot, no request, no event.
        with pytest.raises(v.WorkflowError, match="^Snapshot not found: i$"):
            engine.resume(WF, "i", REG)
        wf = chain(("wait_for_signal", "s", "go"), "a")
        assert engine.run(wf, "i", 1, REG).status == "awaiting_signal"

    def test_call_errors_name_the_method(self, engine):
        with pytest.raises(TypeError, match=r"PyDurableEngine\.run\(\)"):
            engine.run(WF)
        with pytest.raises(TypeError, match=r"PyDurableEngine\.resume\(\)"):
            engine.resume(WF, "i", REG, None)

    def test_every_parameter_by_keyword(self, engine):
        st = engine.run(workflow=WF, instance_id="k", input=3, task_registry=REG)
        assert st.output == 3
        st = engine.resume(task_registry=REG, instance_id="k", workflow=WF)
        assert st.output == 3
        engine.send_signal(payload=1, signal_name="go", instance_id="k")
        with pytest.raises(v.BackendError):
            engine.pause(instance_id="k", reason="r", paused_by="p")
        with pytest.raises(v.BackendError):
            engine.cancel(cancelled_by="c", instance_id="k")
        with pytest.raises(v.BackendError):
            engine.unpause(instance_id="k")


class TestReferences:
    def test_runs_keep_no_reference_to_their_arguments(self, engine):
        registry = {"a": lambda x: x}
        value = ["input"]
        before = (sys.getrefcount(registry), sys.getrefcount(value), sys.getrefcount(WF))
        for i in range(20):
            engine.run(WF, f"r{i}", value, registry)
            engine.resume(WF, f"r{i}", registry)
            engine.send_signal(f"r{i}", "go", value)
        assert (sys.getrefcount(registry), sys.getrefcount(value), sys.getrefcount(WF)) == before

    def test_repeated_runs_do_not_grow_memory(self, engine):
        wf = chain("a", ("delay", "d", 0.0), "b")
        registry = {"a": lambda x: {"v": x}, "b": lambda x: [x]}

        def cycle(n):
            for i in range(n):
                st = engine.run(wf, "same", i, registry)
                st = engine.resume(wf, "same", registry)
                assert st.output == [{"v": i}]
                try:
                    engine.unpause("same")
                except v.BackendError:
                    pass

        cycle(50)
        tracemalloc.start()
        try:
            cycle(50)
            first, _ = tracemalloc.get_traced_memory()
            cycle(300)
            second, _ = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        assert second - first < 64 * 1024
