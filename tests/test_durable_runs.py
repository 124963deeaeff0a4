"""Durable runs and resumes on the in-memory store: completion, failures and
their texts, retries with their waits, task timeouts, forks and joins,
delays, signal waits, resume of every stored state, and the runtime errors."""

import datetime
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import velmor._velmor as v

from support import chain


def retrying(max_retries, initial_delay_secs=0.0, backoff_multiplier=2.0, timeout_secs=None):
    return v.PyTaskMetadata(
        timeout_secs=timeout_secs,
        retries=v.PyRetryPolicy(max_retries, initial_delay_secs, backoff_multiplier),
    )


class Recorder:
    """Task callables that record their calls: `rec.task(name, fn)`."""

    def __init__(self):
        self.calls = []

    def task(self, name, fn=lambda x: x):
        def call(x):
            self.calls.append((name, x))
            return fn(x)

        return call

    def registry(self, **fns):
        return {name: self.task(name, fn) for name, fn in fns.items()}

    def names(self):
        return [name for name, _ in self.calls]


@pytest.fixture
def engine():
    return v.PyDurableEngine(v.PyInMemoryBackend())


def wake_time(status):
    return datetime.datetime.fromisoformat(status.wake_at)


def sleep_past(status):
    remaining = (wake_time(status) - datetime.datetime.now(datetime.timezone.utc)).total_seconds()
    time.sleep(max(0.0, remaining) + 0.02)


class TestCompletionAndFailure:
    def test_chain_passes_each_output_on(self, engine):
        rec = Recorder()
        wf = chain("a", "b", "c")
        reg = rec.registry(a=lambda x: x + 1, b=lambda x: {"n": x}, c=lambda x: [x["n"], None])
        st = engine.run(wf, "i", 1, reg)
        assert (st.status, st.output) == ("completed", [2, None])
        assert rec.calls == [("a", 1), ("b", 2), ("c", {"n": 2})]

    @pytest.mark.parametrize(
        "value",
        [None, 0, -1.5, "text ✓", [1, [2]], {"k": {"n": None}}, True, "", [["x", "1"]]],
    )
    def test_values_round_trip(self, engine, value):
        st = engine.run(chain("a"), "i", value, {"a": lambda x: x})
        assert st.status == "completed" and st.output == value

    def test_fork_branches_meet_in_the_join(self, engine):
        rec = Recorder()
        builder = v.PyFlowBuilder("fork")
        builder.then("start")
        builder.add_fork([[("a1", None), ("a2", None)], [("b1", None)]], "join")
        builder.then("end")
        reg = rec.registry(
            start=lambda x: x * 10,
            a1=lambda x: x + 1,
            a2=lambda x: [x],
            b1=lambda x: {"b": x},
            join=lambda branches: branches,
            end=lambda x: sorted(x),
        )
        st = engine.run(builder.build(), "f", 2, reg)
        assert st.status == "completed" and st.output == ["a1", "b1"]
        # Each branch is named by its first task and brings its last output.
        join_input = dict(rec.calls)["join"]
        assert join_input == {"a1": [21], "b1": {"b": 20}}
        assert list(join_input) == ["a1", "b1"]
        assert rec.names() == ["start", "a1", "a2", "b1", "join", "end"]

    def test_workflow_starting_with_a_fork(self, engine):
        builder = v.PyFlowBuilder("fork-first")
        builder.add_fork([[("a", None)], [("b", None)]], "join")
        reg = {"a": lambda x: x + 1, "b": lambda x: x + 2, "join": lambda d: d}
        st = engine.run(builder.build(), "f", 1, reg)
        assert st.output == {"a": 2, "b": 3}

    def test_task_failure_ends_the_run_with_its_text(self, engine):
        class Odd(Exception):
            def __str__(self):
                raise RuntimeError("no text")

        def raises(exc):
            def task(x):
                raise exc

            return task

        cases = [
            ({"a": raises(ValueError("bad value"))}, "ValueError: bad value"),
            ({"a": raises(Odd())}, f"{Odd.__qualname__}: <exception str() failed>"),
            # A lone surrogate has no UTF-8 form: each of its bytes reads as U+FFFD.
            ({"a": raises(ValueError("lone \ud800!"))}, "ValueError: lone \ufffd\ufffd\ufffd!"),
            ({}, "KeyError: \"Task 'a' not found\""),
            ({"a": 42}, "TypeError: 'int' object is not callable"),
            ({"a": lambda x: {1, 2}}, "TypeError: Object of type set is not JSON serializable"),
        ]
        for registry, text in cases:
            rec = Recorder()
            registry = dict(registry, b=rec.task("b"))
            st = engine.run(chain("a", "b"), "i", None, registry)
            assert (st.status, st.error, st.output) == ("failed", text, None)
            assert rec.calls == []
            # A failed run stays failed.
            again = engine.resume(chain("a", "b"), "i", registry)
            assert (again.status, again.error) == ("failed", text)

    def test_task_timeout_fails_after_the_call_returns(self, engine):
        rec = Recorder()
        meta = v.PyTaskMetadata(timeout_secs=0.01)
        builder = v.PyFlowBuilder("slow")
        builder.then("slow", meta)
        st = engine.run(builder.build(), "t", None, rec.registry(slow=lambda x: time.sleep(0.05)))
        assert st.status == "failed"
        assert st.error == "Task 'slow' timed out after 10ms"
        assert rec.names() == ["slow"]


class TestRetries:
    def test_retries_wait_with_back_off_then_succeed(self, engine):
        times = []

        def flaky(x):
            times.append(time.monotonic())
            if len(times) < 3:
                raise RuntimeError(f"attempt {len(times)}")
            return x + len(times)

        builder = v.PyFlowBuilder("retry")
        builder.then("flaky", retrying(3, 0.05, 3.0))
        st = engine.run(builder.build(), "r", 1, {"flaky": flaky})
        assert (st.status, st.output) == ("completed", 4)
        assert len(times) == 3
        assert times[1] - times[0] >= 0.05
        assert times[2] - times[1] >= 0.15

    def test_retries_run_out_and_the_last_error_fails_the_run(self, engine):
        attempts = []

        def always(x):
            attempts.append(x)
            raise ValueError(f"no {len(attempts)}")

        for max_retries, expected in [(1, 2), (2, 3)]:
            attempts.clear()
            builder = v.PyFlowBuilder("exhaust")
            builder.then("t", retrying(max_retries))
            st = engine.run(builder.build(), "x", "in", {"t": always})
            assert (st.status, st.error) == ("failed", f"ValueError: no {expected}")
            assert attempts == ["in"] * expected

    def test_the_registry_is_read_at_each_attempt(self, engine):
        registry = {}

        def first(x):
            # The retry finds the replacement, and "b" exists once "a" ran.
            registry["a"] = lambda y: y + 1
            registry["b"] = lambda y: y * 2
            raise RuntimeError("try again")

        registry["a"] = first
        builder = v.PyFlowBuilder("late")
        builder.then("a", retrying(1))
        builder.then("b")
        st = engine.run(builder.build(), "late", 5, registry)
        assert (st.status, st.output) == ("completed", 12)

    def test_retry_wait_releases_the_interpreter_lock(self, engine):
        ticks = []
        stop = threading.Event()

        def ticker():
            while not stop.is_set():
                ticks.append(1)
                time.sleep(0.005)

        attempts = []

        def flaky(x):
            attempts.append(len(ticks))
            if len(attempts) == 1:
                raise RuntimeError("once")
            return x

        builder = v.PyFlowBuilder("gil")
        builder.then("flaky", retrying(1, 0.3))
        thread = threading.Thread(target=ticker)
        thread.start()
        try:
            st = engine.run(builder.build(), "g", 1, {"flaky": flaky})
        finally:
            stop.set()
            thread.join()
        assert st.status == "completed"
        # The other thread kept running while the run waited for its retry.
        assert attempts[1] - attempts[0] >= 5


    def test_ctrl_c_stops_a_retry_wait_and_the_run_resumes_later(self):
        # In a child process: the signal handlers, and a run that could wait
        # a minute if the interruption were missed.
        script = textwrap.dedent(
            """
            import _thread, os, signal, sys, threading, time
            import velmor._velmor as v

            engine = v.PyDurableEngine(v.PyInMemoryBackend())

            def workflow(delay):
                builder = v.PyFlowBuilder("retry")
                builder.then("t", v.PyTaskMetadata(retries=v.PyRetryPolicy(1, delay, 1.0)))
                return builder.build()

            def flaky(first_failure):
                attempts = []

                def task(x):
                    attempts.append(time.monotonic())
                    if len(attempts) == 1:
                        first_failure()
                        raise RuntimeError("once")
                    return x + 1

                return task, attempts

            # A handler that returns lets the wait go on to its end.
            handled = []
            signal.signal(signal.SIGUSR1, lambda *_: handled.append(time.monotonic()))
            kill = lambda: os.kill(os.getpid(), signal.SIGUSR1)
            task, attempts = flaky(lambda: threading.Timer(0.1, kill).start())
            st = engine.run(workflow(0.6), "quiet", 1, {"t": task})
            assert (st.status, st.output) == ("completed", 2), st
            assert attempts[0] < handled[0] < attempts[1], (attempts, handled)
            assert attempts[1] - attempts[0] >= 0.6

            # Ctrl-C ends the run during its wait; the stored run resumes.
            # Interrupts keep coming until one lands in the wait: on a loaded
            # machine the first may arrive while the task still runs, where
            # it is let pass (the frame running then is the task's, not this
            # one, which is calling the engine). Only the first to land in
            # the wait raises, so that none still on its way lands in the
            # handling of it.
            stop = threading.Event()
            calling_the_engine = sys._getframe()
            armed = [True]

            def on_interrupt(signum, frame):
                if frame is calling_the_engine and armed:
                    armed.clear()
                    raise KeyboardInterrupt

            signal.signal(signal.SIGINT, on_interrupt)

            def keep_interrupting():
                while not stop.wait(0.1):
                    _thread.interrupt_main()

            interrupter = threading.Thread(target=keep_interrupting)
            first_failure = interrupter.start
            task, attempts = flaky(first_failure)
            try:
                engine.run(workflow(60.0), "ctrl-c", 1, {"t": task})
            except KeyboardInterrupt:
                pass
            else:
                raise AssertionError("not interrupted")
            stop.set()
            interrupter.join()
            assert len(attempts) == 1
            st = engine.resume(workflow(60.0), "ctrl-c", {"t": task})
            assert (st.status, st.output, len(attempts)) == ("completed", 2, 2), st
            print("ok")
            """
        )
        done = subprocess.run(
            [sys.executable, "-c", script], capture_output=True, text=True, timeout=30
        )
        assert (done.returncode, done.stdout, done.stderr) == (0, "ok\n", "")


class TestDelays:
    def test_delay_parks_then_resume_carries_on_after_the_wake_time(self, engine):
        rec = Recorder()
        wf = chain("a", ("delay", "nap", 0.2), "b")
        reg = rec.registry(a=lambda x: x + 1, b=lambda x: x * 10)
        before = datetime.datetime.now(datetime.timezone.utc)
        st = engine.run(wf, "d", 1, reg)
        assert (st.status, st.delay_id, st.output) == ("waiting", "nap", None)
        assert rec.names() == ["a"]
        assert wake_time(st) >= before + datetime.timedelta(seconds=0.2)

        early = engine.resume(wf, "d", reg)
        assert (early.status, early.delay_id, early.wake_at) == ("waiting", "nap", st.wake_at)
        assert rec.names() == ["a"]

        sleep_past(st)
        done = engine.resume(wf, "d", reg)
        assert (done.status, done.output) == ("completed", 20)
        assert rec.calls == [("a", 1), ("b", 2)]

    def test_delay_as_last_node_completes_on_resume(self, engine):
        # A delay passes its input on: that is the run's final output.
        wf = chain("a", ("delay", "end", 0.05))
        st = engine.run(wf, "d", 7, {"a": lambda x: [x]})
        assert st.status == "waiting"
        sleep_past(st)
        for _ in range(2):
            done = engine.resume(wf, "d", {})
            assert (done.status, done.output) == ("completed", [7])

    def test_first_node_delay_uses_the_initial_input(self, engine):
        wf = chain(("delay", "first", 0.05), "a")
        st = engine.run(wf, "d", {"start": 1}, {})
        assert st.status == "waiting"
        sleep_past(st)
        assert engine.resume(wf, "d", {"a": lambda x: x}).output == {"start": 1}


class TestSignals:
    def test_signal_wait_parks_and_a_sent_payload_carries_on(self, engine):
        rec = Recorder()
        wf = chain("a", ("wait_for_signal", "approval", "approve"), "b")
        reg = rec.registry(a=lambda x: x, b=lambda x: ["got", x])
        st = engine.run(wf, "s", 1, reg)
        assert (st.status, st.signal_id, st.signal_name, st.wake_at) == (
            "awaiting_signal", "approval", "approve", None,
        )
        # Without an event it waits, however often it is resumed; another
        # name does not count.
        engine.send_signal("s", "other", 1)
        engine.send_signal("other-instance", "approve", 1)
        for _ in range(2):
            assert engine.resume(wf, "s", reg).status == "awaiting_signal"
        engine.send_signal("s", "approve", {"ok": True})
        done = engine.resume(wf, "s", reg)
        assert (done.status, done.output) == ("completed", ["got", {"ok": True}])
        assert rec.names() == ["a", "b"]

    def test_events_sent_before_the_wait_are_consumed_oldest_first(self, engine):
        rec = Recorder()
        wf = chain(
            "a",
            ("wait_for_signal", "w1", "go"),
            "b",
            ("wait_for_signal", "w2", "go"),
            "c",
            ("wait_for_signal", "w3", "go"),
            "d",
        )
        reg = rec.registry(a=lambda x: x, b=lambda x: x, c=lambda x: x, d=lambda x: [x])
        # Queued before the instance exists; a run does not clear them.
        engine.send_signal("q", "go", "first")
        engine.send_signal("q", "go", {"second": 2})
        st = engine.run(wf, "q", 0, reg)
        assert (st.status, st.signal_id) == ("awaiting_signal", "w3")
        engine.send_signal("q", "go", None)
        done = engine.resume(wf, "q", reg)
        assert (done.status, done.output) == ("completed", [None])
        assert rec.calls == [("a", 0), ("b", "first"), ("c", {"second": 2}), ("d", None)]

        wf2 = chain("a", ("wait_for_signal", "w", "go"), "b")
        engine.send_signal("q2", "go", 1)
        engine.send_signal("q2", "go", 2)
        engine.send_signal("q2", "go", 3)
        outputs = []
        for i in range(3):
            st = engine.run(wf2, "q2", None, {"a": lambda x: x, "b": lambda x: x})
            outputs.append(st.output)
        assert outputs == [1, 2, 3]
        assert engine.run(wf2, "q2", None, {"a": lambda x: x}).status == "awaiting_signal"

    def test_signal_wait_times_out_with_no_payload(self, engine):
        rec = Recorder()
        wf = chain("a", ("wait_for_signal", "w", "go", 0.1), "b")
        reg = rec.registry(a=lambda x: x, b=lambda x: ["after", x])
        st = engine.run(wf, "t", 1, reg)
        assert st.status == "awaiting_signal"
        wake = wake_time(st)
        assert engine.resume(wf, "t", reg).wake_at == st.wake_at
        sleep_past(st)
        assert datetime.datetime.now(datetime.timezone.utc) > wake
        done = engine.resume(wf, "t", reg)
        assert (done.status, done.output) == ("completed", ["after", None])
        assert rec.calls == [("a", 1), ("b", None)]

    def test_timed_out_wait_as_last_node(self, engine):
        wf = chain("a", ("wait_for_signal", "w", "go", 0.05))
        st = engine.run(wf, "t", 1, {"a": lambda x: x})
        sleep_past(st)
        assert engine.resume(wf, "t", {}).output is None
        assert engine.resume(wf, "t", {}).output is None

    def test_payload_beats_timeout_once_sent(self, engine):
        wf = chain(("wait_for_signal", "w", "go", 0.05), "b")
        st = engine.run(wf, "p", "init", {})
        engine.send_signal("p", "go", "payload")
        sleep_past(st)
        assert engine.resume(wf, "p", {"b": lambda x: x}).output == "payload"


class TestResume:
    def test_resume_of_a_missing_instance(self, engine):
        with pytest.raises(v.WorkflowError) as info:
            engine.resume(chain("a"), "never", {})
        assert type(info.value) is v.WorkflowError
        assert info.value.args == ("Snapshot not found: never",)

    def test_resume_with_another_definition_is_refused(self, engine):
        wf = chain("a", ("delay", "d", 60.0), "b")
        st = engine.run(wf, "m", 1, {"a": lambda x: x})
        assert st.status == "waiting"
        other = chain("a", ("delay", "d", 61.0), "b")
        with pytest.raises(v.WorkflowError) as info:
            engine.resume(other, "m", {})
        assert info.value.args == (
            f"Workflow definition mismatch: expected hash '{other.definition_hash}', "
            f"found '{wf.definition_hash}'",
        )
        # The stored run is untouched, and a rebuild of the same definition
        # (another workflow id changes nothing) resumes it.
        same = chain("a", ("delay", "d", 60.0), "b", name="renamed")
        assert same.definition_hash == wf.definition_hash
        assert engine.resume(same, "m", {}).status == "waiting"

    def test_resume_of_a_completed_run_runs_nothing(self, engine):
        rec = Recorder()
        wf = chain("a", "b")
        reg = rec.registry(a=lambda x: x + 1, b=lambda x: x * 2)
        assert engine.run(wf, "c", 1, reg).output == 4
        for _ in range(3):
            st = engine.resume(wf, "c", {})
            assert (st.status, st.output) == ("completed", 4)
        assert rec.names() == ["a", "b"]

    def test_completed_tasks_are_not_run_again(self, engine):
        rec = Recorder()
        wf = chain("a", "b", "c")

        def pause_self(x):
            engine.pause("p")
            return x + 1

        reg = rec.registry(a=pause_self, b=lambda x: x * 10, c=lambda x: x - 1)
        st = engine.run(wf, "p", 1, reg)
        assert st.status == "paused"
        engine.unpause("p")
        # Another registry may serve the rest: only what has not run is looked up.
        reg2 = rec.registry(b=lambda x: x * 100, c=lambda x: x - 1)
        done = engine.resume(wf, "p", reg2)
        assert (done.status, done.output) == ("completed", 199)
        assert rec.names() == ["a", "b", "c"]

    def test_run_again_replaces_the_stored_instance(self, engine):
        rec = Recorder()
        wf = chain("a")
        reg = rec.registry(a=lambda x: x)
        assert engine.run(wf, "same", 1, reg).output == 1
        assert engine.run(wf, "same", 2, reg).output == 2
        failed = engine.run(wf, "same", 3, {"a": lambda x: 1 / 0})
        assert failed.status == "failed"
        assert engine.run(wf, "same", 4, reg).output == 4
        assert engine.resume(wf, "same", {}).output == 4

    def test_empty_instance_id_is_an_instance_like_any_other(self, engine):
        wf = chain("a", ("delay", "d", 60.0))
        assert engine.run(wf, "", 1, {"a": lambda x: x}).status == "waiting"
        engine.pause("")
        engine.cancel("", "", "")
        st = engine.resume(wf, "", {})
        assert (st.status, st.reason, st.cancelled_by) == ("cancelled", "", "")

    def test_errors_are_workflow_errors(self, engine):
        with pytest.raises(RuntimeError):
            engine.resume(chain("a"), "none", {})
        with pytest.raises(v.WorkflowError):
            engine.unpause("none")
        assert issubclass(v.BackendError, v.WorkflowError)
        assert not issubclass(v.WorkflowError, v.BackendError)


class TestFarValues:
    """Waits and timeouts as far as the builder takes them (just below 2^64
    seconds) never fail a run half-way: they reach past the end of time."""

    FAR = 1.8e19

    def test_far_task_timeout_lets_the_task_finish(self, engine):
        builder = v.PyFlowBuilder("far")
        builder.then("a", v.PyTaskMetadata(timeout_secs=self.FAR))
        st = engine.run(builder.build(), "t", 1, {"a": lambda x: x + 1})
        assert (st.status, st.output) == ("completed", 2), st.error

    def test_far_signal_timeout_waits_for_the_signal(self, engine):
        wf = chain("a", ("wait_for_signal", "w", "go", self.FAR), "b")
        reg = {"a": lambda x: x, "b": lambda x: ["after", x]}
        st = engine.run(wf, "s", 1, reg)
        assert st.status == "awaiting_signal", st.error
        assert engine.resume(wf, "s", reg).status == "awaiting_signal"
        engine.send_signal("s", "go", 5)
        done = engine.resume(wf, "s", reg)
        assert (done.status, done.output) == ("completed", ["after", 5])
