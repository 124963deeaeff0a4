"""The durable engine's control operations on the in-memory store: pause,
cancel, unpause and send_signal at every point of a run, their refusals, the
same calls made from another thread while a run is under way, and calls made
from inside a running task."""

import subprocess
import sys
import textwrap
import threading
import time

import pytest

import velmor._velmor as v
from support import chain


class Recorder:
    def __init__(self):
        self.calls = []

    def task(self, name, fn=lambda x: x):
        def call(x):
            self.calls.append(name)
            return fn(x)

        return call

    def registry(self, *names, **fns):
        reg = {name: self.task(name) for name in names}
        reg.update({name: self.task(name, fn) for name, fn in fns.items()})
        return reg


@pytest.fixture
def engine():
    return v.PyDurableEngine(v.PyInMemoryBackend())


def backend_error(call):
    with pytest.raises(v.BackendError) as info:
        call()
    assert len(info.value.args) == 1
    return info.value.args[0]


def not_paused(state):
    return f'Cannot pause workflow in state: Workflow is not paused (current state: "{state}")'


WF = chain("a", "b", "c")


def stopped_in_a(engine, instance_id, kind, *request):
    """Runs WF with task "a" asking for its own run to stop; returns the
    status and the recorder."""
    rec = Recorder()

    def a(x):
        getattr(engine, kind)(instance_id, *request)
        return x + 1

    status = engine.run(WF, instance_id, 1, rec.registry("b", "c", a=a))
    return status, rec


class TestPause:
    @pytest.mark.parametrize(
        "args, kwargs, reason, by",
        [
            ((), {}, None, None),
            ((None, None), {}, None, None),
            ((), {"paused_by": "ops"}, None, "ops"),
            (("maintenance", "ops"), {}, "maintenance", "ops"),
            (("",), {}, "", None),
        ],
    )
    def test_pause_during_a_task_stops_after_its_checkpoint(self, engine, args, kwargs, reason, by):
        rec = Recorder()

        def a(x):
            assert engine.pause("p", *args, **kwargs) is None
            return x + 1

        st = engine.run(WF, "p", 1, rec.registry("b", "c", a=a))
        assert (st.status, st.reason, st.paused_by, st.output) == ("paused", reason, by, None)
        assert rec.calls == ["a"]
        # A paused instance reports its pause however often it is resumed.
        again = engine.resume(WF, "p", rec.registry("a", "b", "c"))
        assert (again.status, again.reason, again.paused_by) == ("paused", reason, by)
        assert rec.calls == ["a"]

    def test_unpause_then_resume_carries_on_where_it_paused(self, engine):
        st, rec = stopped_in_a(engine, "u", "pause", "r", "me")
        assert st.status == "paused"
        assert engine.unpause("u") is None
        # Unpaused but not resumed: in progress, so a second unpause is refused.
        assert backend_error(lambda: engine.unpause("u")) == not_paused("InProgress")
        done = engine.resume(WF, "u", rec.registry("a", "b", "c"))
        assert (done.status, done.output) == ("completed", 2)
        assert rec.calls == ["a", "b", "c"]

    def test_pause_while_parked_at_a_delay_or_signal(self, engine):
        for instance_id, wf, parked, after_unpause in [
            ("d", chain("a", ("delay", "d", 60.0), "b"), "waiting", ["a"]),
            ("s", chain("a", ("wait_for_signal", "s", "go"), "b"), "awaiting_signal", ["a", "b"]),
        ]:
            rec = Recorder()
            assert engine.run(wf, instance_id, 1, rec.registry("a", "b")).status == parked
            engine.pause(instance_id, "hold", None)
            # A queued event does not beat the pending pause; it stays queued.
            engine.send_signal(instance_id, "go", 5)
            st = engine.resume(wf, instance_id, rec.registry("a", "b"))
            assert (st.status, st.reason, st.paused_by) == ("paused", "hold", None)
            assert rec.calls == ["a"]
            engine.unpause(instance_id)
            st = engine.resume(wf, instance_id, rec.registry("a", "b"))
            assert st.status == (parked if parked == "waiting" else "completed")
            assert rec.calls == after_unpause

    def test_pause_of_a_paused_instance_is_accepted_and_not_kept(self, engine):
        st, rec = stopped_in_a(engine, "pp", "pause")
        assert engine.pause("pp", "again", "twice") is None
        engine.unpause("pp")
        done = engine.resume(WF, "pp", rec.registry("b", "c"))
        assert done.status == "completed"

    def test_pause_refusals(self, engine):
        assert backend_error(lambda: engine.pause("none")) == "Snapshot not found: none"
        engine.run(chain("a"), "done", 1, {"a": lambda x: x})
        assert backend_error(lambda: engine.pause("done")) == (
            "Cannot pause workflow in state: Completed"
        )
        engine.run(chain("a"), "failed", 1, {})
        assert backend_error(lambda: engine.pause("failed")) == (
            "Cannot pause workflow in state: Failed"
        )
        stopped_in_a(engine, "cancelled", "cancel")
        assert backend_error(lambda: engine.pause("cancelled")) == (
            "Cannot pause workflow in state: Cancelled"
        )


class TestUnpause:
    def test_unpause_refusals_name_the_state(self, engine):
        assert backend_error(lambda: engine.unpause("none")) == "Snapshot not found: none"
        engine.run(chain("a", ("delay", "d", 60.0)), "waiting", 1, {"a": lambda x: x})
        engine.run(chain("a"), "done", 1, {"a": lambda x: x})
        engine.run(chain("a"), "failed", 1, {})
        stopped_in_a(engine, "cancelled", "cancel")
        for instance_id, state in [
            ("waiting", "InProgress"),
            ("done", "Completed"),
            ("failed", "Failed"),
            ("cancelled", "Cancelled"),
        ]:
            assert backend_error(lambda: engine.unpause(instance_id)) == not_paused(state)
        # Nothing changed: the completed run still reports its output.
        assert engine.resume(chain("a"), "done", {}).output == 1

    def test_backend_error_is_caught_as_workflow_and_runtime_error(self, engine):
        for handler in (v.BackendError, v.WorkflowError, RuntimeError):
            with pytest.raises(handler):
                engine.unpause("none")


class TestCancel:
    def test_cancel_during_a_task(self, engine):
        st, rec = stopped_in_a(engine, "c", "cancel", "stop", "ops")
        assert (st.status, st.reason, st.cancelled_by, st.output) == (
            "cancelled", "stop", "ops", None,
        )
        assert rec.calls == ["a"]
        again = engine.resume(WF, "c", rec.registry("a", "b", "c"))
        assert (again.status, again.reason, again.cancelled_by) == ("cancelled", "stop", "ops")
        assert rec.calls == ["a"]
        # Cancelling a cancelled instance is accepted; it stays as it was.
        assert engine.cancel("c", "other") is None
        assert engine.resume(WF, "c", {}).reason == "stop"

    def test_cancel_wins_over_pause(self, engine):
        rec = Recorder()

        def a(x):
            engine.pause("cp", "p")
            engine.cancel("cp", "c")
            return x

        st = engine.run(WF, "cp", 1, rec.registry("b", "c", a=a))
        assert (st.status, st.reason) == ("cancelled", "c")

    def test_cancel_while_parked(self, engine):
        for instance_id, wf in [
            ("d", chain("a", ("delay", "d", 60.0), "b")),
            ("s", chain("a", ("wait_for_signal", "s", "go"), "b")),
            ("t", chain("a", ("wait_for_signal", "s", "go", 60.0), "b")),
        ]:
            rec = Recorder()
            engine.run(wf, instance_id, 1, rec.registry("a", "b"))
            engine.send_signal(instance_id, "go", 1)
            engine.cancel(instance_id, None, "ops")
            st = engine.resume(wf, instance_id, rec.registry("a", "b"))
            assert (st.status, st.reason, st.cancelled_by) == ("cancelled", None, "ops")
            assert rec.calls == ["a"]

    def test_cancel_of_a_paused_instance_waits_for_the_unpause(self, engine):
        st, rec = stopped_in_a(engine, "pc", "pause", "first")
        assert engine.cancel("pc", "later") is None
        st = engine.resume(WF, "pc", rec.registry("b", "c"))
        assert (st.status, st.reason) == ("paused", "first")
        engine.unpause("pc")
        st = engine.resume(WF, "pc", rec.registry("b", "c"))
        assert (st.status, st.reason) == ("cancelled", "later")
        assert rec.calls == ["a"]

    def test_request_left_pending_never_reaches_the_next_run(self, engine):
        # A cancel made for the paused run goes with it when a run starts
        # the instance afresh.
        stopped_in_a(engine, "left", "pause")
        engine.cancel("left", "leftover")
        rec = Recorder()
        st = engine.run(WF, "left", 1, rec.registry("a", "b", "c"))
        assert st.status == "completed"
        assert rec.calls == ["a", "b", "c"]

    def test_cancel_refusals(self, engine):
        assert backend_error(lambda: engine.cancel("none")) == "Snapshot not found: none"
        engine.run(chain("a"), "done", 1, {"a": lambda x: x})
        assert backend_error(lambda: engine.cancel("done", "r", "b")) == (
            "Cannot cancel workflow in state: Completed"
        )
        engine.run(chain("a"), "failed", 1, {})
        assert backend_error(lambda: engine.cancel("failed")) == (
            "Cannot cancel workflow in state: Failed"
        )


class TestSendSignal:
    def test_send_signal_returns_none_and_needs_no_instance(self, engine):
        assert engine.send_signal("nobody", "go", {"k": [1, None]}) is None
        wf = chain(("wait_for_signal", "s", "go"), "a")
        st = engine.run(wf, "nobody", None, {"a": lambda x: x})
        assert st.output == {"k": [1, None]}

    def test_payload_that_json_refuses_queues_nothing(self, engine):
        with pytest.raises(TypeError):
            engine.send_signal("i", "go", {1, 2})
        with pytest.raises(ValueError):
            engine.send_signal("i", "go", _circular())
        wf = chain(("wait_for_signal", "s", "go"), "a")
        assert engine.run(wf, "i", None, {}).status == "awaiting_signal"


def _circular():
    value = []
    value.append(value)
    return value


class TestFromAnotherThread:
    """A run blocks in a task until the main thread has sent its request."""

    def run_in_thread(self, engine, instance_id, wf=WF):
        started, go = threading.Event(), threading.Event()
        rec = Recorder()

        def a(x):
            started.set()
            assert go.wait(10)
            return x

        result = {}
        reg = rec.registry("b", "c", a=a)
        thread = threading.Thread(
            target=lambda: result.setdefault("status", engine.run(wf, instance_id, 1, reg))
        )
        thread.start()
        assert started.wait(10)
        return thread, go, result, rec

    @pytest.mark.parametrize("kind", ["pause", "cancel"])
    def test_request_sent_while_a_task_runs(self, engine, kind):
        thread, go, result, rec = self.run_in_thread(engine, "t")
        getattr(engine, kind)("t", "from main", "main")
        go.set()
        thread.join(10)
        st = result["status"]
        assert st.status == ("paused" if kind == "pause" else "cancelled")
        assert st.reason == "from main"
        assert rec.calls == ["a"]

    def test_every_control_operation_while_a_run_waits_for_a_retry(self, engine):
        # The run sits in its back-off with the interpreter lock released;
        # each control call returns without waiting for it.
        attempts = []
        retried = threading.Event()

        def flaky(x):
            attempts.append(time.monotonic())
            if len(attempts) == 1:
                retried.set()
                raise RuntimeError("again")
            return x

        builder = v.PyFlowBuilder("slow-retry")
        builder.then("flaky", v.PyTaskMetadata(retries=v.PyRetryPolicy(1, 1.0, 1.0)))
        builder.then("after")
        wf = builder.build()
        stopped_in_a(engine, "other", "pause")

        result = {}
        thread = threading.Thread(
            target=lambda: result.setdefault(
                "status", engine.run(wf, "r", 1, {"flaky": flaky, "after": lambda x: x})
            )
        )
        thread.start()
        assert retried.wait(10)
        engine.send_signal("r", "go", 1)
        engine.unpause("other")
        engine.pause("r", "during back-off")
        done_at = time.monotonic()
        thread.join(10)
        assert done_at < attempts[0] + 1.0 <= attempts[1]
        assert (result["status"].status, result["status"].reason) == ("paused", "during back-off")
        rest = {"b": lambda x: x, "c": lambda x: x}
        assert engine.resume(WF, "other", rest).status == "completed"

    def test_runs_on_many_threads_share_one_engine(self, engine):
        wf = chain("a", ("delay", "d", 0.0), "b")
        results = {}

        def worker(n):
            reg = {"a": lambda x: x * 2, "b": lambda x: x + 1}
            st = engine.run(wf, f"m{n}", n, reg)
            if st.status == "waiting":
                time.sleep(0.01)
                st = engine.resume(wf, f"m{n}", reg)
            results[n] = st.output

        threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        assert results == {n: n * 2 + 1 for n in range(8)}


    def test_daemon_threads_still_in_a_run_when_the_interpreter_exits(self):
        # During the exit (held open by a slow finaliser) one daemon thread
        # returns from a task and another ends its retry wait; both must
        # stop quietly, not abort the process.
        script = textwrap.dedent(
            """
            import builtins, threading, time
            import velmor._velmor as v

            engine = v.PyDurableEngine(v.PyInMemoryBackend())

            def workflow(meta=None):
                builder = v.PyFlowBuilder("daemon")
                builder.then("t", meta)
                return builder.build()

            def sleeper(x):
                time.sleep(0.5)
                return x

            def failing(x):
                raise RuntimeError("again")

            retry = v.PyTaskMetadata(retries=v.PyRetryPolicy(1, 0.5, 1.0))
            for wf, task in [(workflow(), sleeper), (workflow(retry), failing)]:
                threading.Thread(
                    target=engine.run, args=(wf, task.__name__, 1, {"t": task}), daemon=True
                ).start()

            class SlowFinaliser:
                def __del__(self):
                    time.sleep(1.0)

            builtins.slow_finaliser = SlowFinaliser()
            time.sleep(0.2)
            """
        )
        done = subprocess.run(
            [sys.executable, "-c", script], capture_output=True, text=True, timeout=30
        )
        assert (done.returncode, done.stderr) == (0, "")

    def test_a_daemon_thread_ended_at_exit_leaves_the_task_it_held_alone(self):
        # The run holds the last reference to a task that sleeps on past the
        # start of the exit. The thread is ended without the interpreter
        # lock, so the task must be left as it is: releasing it would run
        # the weak reference's callback without the lock.
        script = textwrap.dedent(
            """
            import builtins, functools, sys, threading, time, weakref
            import velmor._velmor as v

            engine = v.PyDurableEngine(v.PyInMemoryBackend())
            builder = v.PyFlowBuilder("daemon")
            builder.then("t")
            task = functools.partial(time.sleep)
            registry = {"t": task}
            # The run takes its own reference just before calling the task.
            base = sys.getrefcount(task)
            threading.Thread(
                target=engine.run, args=(builder.build(), "i", 1.0, registry), daemon=True
            ).start()
            deadline = time.monotonic() + 10
            while sys.getrefcount(task) == base and time.monotonic() < deadline:
                time.sleep(0.001)
            builtins.watch = weakref.ref(task, lambda _: print("released"))
            registry.clear()
            del task

            class SlowFinaliser:
                def __del__(self):
                    time.sleep(2.0)

            builtins.slow_finaliser = SlowFinaliser()
            """
        )
        done = subprocess.run(
            [sys.executable, "-c", script], capture_output=True, text=True, timeout=30
        )
        assert (done.returncode, done.stdout, done.stderr) == (0, "", "")


class TestCallsFromInsideATask:
    def test_every_method_is_served_from_inside_a_task(self, engine):
        inner = chain("x", ("wait_for_signal", "s", "go"), "y", name="inner")
        inner_reg = {"x": lambda v_: v_, "y": lambda v_: ["inner", v_]}
        seen = {}

        def a(x):
            seen["run"] = engine.run(inner, "inner", x, inner_reg).status
            engine.send_signal("inner", "go", "sig")
            seen["resume"] = engine.resume(inner, "inner", inner_reg).output
            stopped_in_a(engine, "nested-paused", "pause")
            engine.unpause("nested-paused")
            engine.cancel("nested-paused", "from a task")
            seen["cancelled"] = engine.resume(WF, "nested-paused", {}).status
            return x

        outer = chain("a", "b", name="outer")
        st = engine.run(outer, "outer", 5, {"a": a, "b": lambda x: x + 1})
        assert (st.status, st.output) == ("completed", 6)
        assert seen == {
            "run": "awaiting_signal",
            "resume": ["inner", "sig"],
            "cancelled": "cancelled",
        }

    def test_a_failing_control_call_inside_a_task_fails_that_task(self, engine):
        def a(x):
            engine.unpause("no-such-instance")

        st = engine.run(chain("a"), "f", 1, {"a": a})
        assert (st.status, st.error) == (
            "failed", "BackendError: Snapshot not found: no-such-instance",
        )
