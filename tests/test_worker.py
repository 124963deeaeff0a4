"""The worker: construction and its argument errors, start, the tasks it
serves from a shared in-memory store, its thread, the handle's stop, join and
control operations, and how a program ends while a worker still runs."""

import os
import subprocess
import sys
import textwrap
import threading
import time
import tracemalloc

import pytest

import velmor._velmor as v
from support import chain, wait_for, state_of, unpause_once_paused

SHUT_DOWN = "Backend error: Worker runtime shut down before operation completed"


def thread_names():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except FileNotFoundError:
            pass
    return names


def worker_threads():
    return [n for n in thread_names() if n.startswith("velmor-worker-")]


@pytest.fixture
def backend():
    return v.PyInMemoryBackend()


def settled(engine, instance_id, state="Completed"):
    return wait_for(lambda: state_of(engine, instance_id) == state)


def parked(engine, wf, instance_id, value, registry):
    """Runs `wf` up to its delay; the worker carries it on from there."""
    st = engine.run(wf, instance_id, value, registry)
    assert st.status == "waiting"
    return st


class TestConstruction:
    def test_repr_and_accepted_arguments(self, backend):
        assert repr(v.PyWorker("w1", backend)) == "Worker(id='w1')"
        assert repr(v.PyWorker("a'b", backend)) == "Worker(id='a'b')"
        assert repr(v.PyWorker("", backend)) == "Worker(id='')"
        kw = v.PyWorker(worker_id="k", backend=backend, poll_interval_secs=5, claim_ttl_secs=1.5)
        assert repr(kw) == "Worker(id='k')"

        class Seconds:
            def __float__(self):
                return 0.5

        v.PyWorker("f", backend, Seconds(), Seconds())

    @pytest.mark.parametrize(
        "args, kwargs, text",
        [
            ((1, None), {}, "argument 'worker_id': 'int' object is not an instance of 'str'"),
            (("w", None), {}, "backend must be InMemoryBackend or PostgresBackend"),
            (("w", "memory"), {}, "backend must be InMemoryBackend or PostgresBackend"),
            (("w", "B", "5"), {}, "argument 'poll_interval_secs': must be real number, not str"),
            (("w", "B"), {"claim_ttl_secs": None}, "argument 'claim_ttl_secs': must be real number, not NoneType"),
        ],
    )
    def test_type_errors(self, backend, args, kwargs, text):
        args = tuple(backend if a == "B" else a for a in args)
        with pytest.raises(TypeError) as e:
            v.PyWorker(*args, **kwargs)
        assert str(e.value) == text

    def test_bad_calls(self, backend):
        for call in [
            lambda: v.PyWorker(),
            lambda: v.PyWorker("w"),
            lambda: v.PyWorker("w", backend, 1.0, 1.0, 1.0),
            lambda: v.PyWorker("w", backend, poll=1.0),
            lambda: v.PyWorker("w", backend, worker_id="again"),
        ]:
            with pytest.raises(TypeError):
                call()

    @pytest.mark.parametrize("name", ["poll_interval_secs", "claim_ttl_secs"])
    @pytest.mark.parametrize("value", [-1.0, float("nan"), float("inf"), 2.0**64, 0.0, -0.0, 1e-10])
    def test_intervals_that_cannot_drive_the_worker_are_refused(self, backend, name, value):
        with pytest.raises(ValueError, match=name):
            v.PyWorker("w", backend, **{name: value})

    def test_handle_cannot_be_made_from_python(self):
        with pytest.raises(TypeError):
            v.PyWorkerHandle()


class TestStartArguments:
    @pytest.mark.parametrize(
        "workflows, error, text",
        [
            ("abc", TypeError, "argument 'workflows': a str is not accepted where a list is expected"),
            (5, TypeError, "argument 'workflows': 'int' object is not an instance of 'Sequence'"),
            (None, TypeError, "argument 'workflows': 'None' is not an instance of 'Sequence'"),
            ([["WF", {}]], TypeError, "argument 'workflows': 'list' object is not an instance of 'tuple'"),
            ([({}, "WF")], TypeError, "argument 'workflows': 'dict' object is not an instance of 'PyWorkflow'"),
            ([("WF", "WF")], TypeError, "argument 'workflows': 'PyWorkflow' object is not an instance of 'dict'"),
            ([("WF", {}), ("WF",)], ValueError, "expected tuple of length 2, but got tuple of length 1"),
            ([("WF", {}, 1)], ValueError, "expected tuple of length 2, but got tuple of length 3"),
        ],
    )
    def test_bad_workflows_start_no_thread(self, backend, workflows, error, text):
        wf = chain("a")

        def fill(x):
            if x == "WF":
                return wf
            if isinstance(x, list):
                return [fill(i) for i in x]
            if isinstance(x, tuple):
                return tuple(fill(i) for i in x)
            return x

        before = len(worker_threads())
        with pytest.raises(error) as e:
            v.PyWorker("bad", backend).start(fill(workflows))
        assert str(e.value) == text
        assert len(worker_threads()) == before

    def test_start_takes_the_list_by_keyword_and_accepts_an_empty_one(self, backend, serve):
        handle = serve(v.PyWorker("e", backend, 0.01), workflows=[])
        assert repr(handle) == "WorkerHandle(...)"


class TestServing:
    def test_worker_carries_a_parked_run_to_completion(self, backend, serve):
        engine = v.PyDurableEngine(backend)
        wf = chain("a", ("delay", "nap", 0.05), "b", "c")
        calls = []
        reg = {
            "a": lambda x: x + 1,
            "b": lambda x: calls.append(("b", x)) or x * 10,
            "c": lambda x: calls.append(("c", x)) or x - 1,
        }
        parked(engine, wf, "i1", 1, reg)
        serve(v.PyWorker("srv", backend, 0.01), [(wf, reg)])
        assert settled(engine, "i1")
        assert engine.resume(wf, "i1", {}).output == 19
        assert calls == [("b", 2), ("c", 20)]

    def test_signal_sent_through_the_handle_carries_a_parked_wait_on(self, backend, serve):
        engine = v.PyDurableEngine(backend)
        wf = chain("a", ("wait_for_signal", "s", "go"), "b")
        reg = {"a": lambda x: x, "b": lambda x: {"got": x}}
        assert engine.run(wf, "sig", 1, reg).status == "awaiting_signal"
        handle = serve(v.PyWorker("sig", backend, 0.01), [(wf, reg)])
        time.sleep(0.1)
        assert state_of(engine, "sig") == "InProgress"  # still waiting
        handle.send_signal("sig", "go", [1, 2])
        assert settled(engine, "sig")
        assert engine.resume(wf, "sig", {}).output == {"got": [1, 2]}

    def test_two_workers_run_every_task_once(self, backend, serve):
        engine = v.PyDurableEngine(backend)
        wf = chain("a", ("delay", "nap", 0.02), "b", "c", "d")
        lock = threading.Lock()
        seen = []

        def record(name):
            def task(x):
                with lock:
                    seen.append((name, x["id"], threading.get_native_id()))
                return x

            return task

        reg = {n: record(n) for n in "abcd"}
        ids = [f"inst-{i}" for i in range(12)]
        for i in ids:
            parked(engine, wf, i, {"id": i}, reg)
        serve(v.PyWorker("one", backend, 0.005), [(wf, reg)])
        serve(v.PyWorker("two", backend, 0.005), [(wf, reg)])

        assert all(settled(engine, i) for i in ids)
        served = sorted((n, i) for n, i, _ in seen if n != "a")
        assert served == sorted((n, i) for i in ids for n in "bcd")

    def test_each_workflow_runs_its_own_registry_read_live(self, backend, serve):
        engine = v.PyDurableEngine(backend)
        # Two workflows give the task id "b" different callables.
        one = chain("a", ("delay", "nap", 0.02), "b", name="one")
        two = chain("a", ("delay", "nap", 0.02), "b", "late", name="two")
        first = {"b": lambda x: x + ["one"]}
        second = {"b": lambda x: x + ["two"]}
        parked(engine, one, "r1", [], {"a": lambda x: x})
        parked(engine, two, "r2", [], {"a": lambda x: x})
        second["late"] = lambda x: x + ["late"]  # added after the workflow was given
        serve(v.PyWorker("reg", backend, 0.01), [(one, first), (two, second)])
        assert settled(engine, "r1") and settled(engine, "r2")
        assert engine.resume(one, "r1", {}).output == ["one"]
        assert engine.resume(two, "r2", {}).output == ["two", "late"]

    def test_a_task_missing_from_its_registry_fails_the_run(self, backend, serve):
        engine = v.PyDurableEngine(backend)
        wf = chain("a", ("delay", "nap", 0.02), "b")
        parked(engine, wf, "m", 0, {"a": lambda x: x})
        serve(v.PyWorker("miss", backend, 0.01), [(wf, {})])
        assert settled(engine, "m", "Failed")
        status = engine.resume(wf, "m", {})
        assert status.status == "failed" and "'b'" in status.error

    def test_thread_name_and_a_failing_task_tried_again(self, backend, serve):
        engine = v.PyDurableEngine(backend)
        builder = v.PyFlowBuilder("wf")
        builder.then("a")
        builder.delay("nap", 0.02)
        builder.then("b", v.PyTaskMetadata(retries=v.PyRetryPolicy(2, 0.01, 1.0)))
        wf = builder.build()
        names, attempts = [], []

        def b(x):
            with open(f"/proc/self/task/{threading.get_native_id()}/comm") as f:
                names.append(f.read().strip())
            attempts.append(x)
            if len(attempts) < 3:
                raise KeyError("missing")
            return x + 1

        parked(engine, wf, "f", 0, {"a": lambda x: x})
        serve(v.PyWorker("nm", backend, 0.01), [(wf, {"b": b})])
        assert settled(engine, "f")
        assert engine.resume(wf, "f", {}).output == 1
        assert attempts == [0, 0, 0]
        # Linux keeps 15 bytes of a thread name.
        assert set(names) == {"velmor-worker-n"}

    def test_dropped_handle_keeps_the_worker_serving(self, backend):
        engine = v.PyDurableEngine(backend)
        wf = chain("a", ("delay", "nap", 0.02), "b")
        reg = {"a": lambda x: x, "b": lambda x: x * 2}
        parked(engine, wf, "d", 21, reg)
        v.PyWorker("dropped", backend, 0.01).start([(wf, reg)])  # handle dropped at once
        assert settled(engine, "d")
        assert engine.resume(wf, "d", {}).output == 42
        assert "velmor-worker-d" in worker_threads()


class TestHandle:
    def test_shutdown_and_join(self, backend):
        handle = v.PyWorker("j", backend, 60.0).start([])
        handle.shutdown()
        handle.shutdown()
        assert handle.join() is None
        assert handle.join() is None
        handle.shutdown()
        assert repr(handle) == "WorkerHandle(...)"
        # The kernel unlists a thread just after its join has returned.
        assert wait_for(lambda: "velmor-worker-j" not in worker_threads())

    def test_join_releases_the_interpreter_lock(self, backend):
        handle = v.PyWorker("jl", backend, 60.0).start([])
        stopper = threading.Timer(0.1, handle.shutdown)
        stopper.start()
        handle.join()  # returns only because the timer thread could run
        stopper.join()

    def test_control_operations(self, backend, serve):
        engine = v.PyDurableEngine(backend)
        handle = serve(v.PyWorker("ctl", backend, 60.0), [])
        with pytest.raises(v.BackendError, match="^Snapshot not found: nope$"):
            handle.pause_workflow("nope")
        handle.send_signal("nope", "sig", {"any": 1})  # events need no instance

        done = chain("a", name="done")
        engine.run(done, "c", 1, {"a": lambda x: x})
        with pytest.raises(v.BackendError) as e:
            handle.pause_workflow("c", "r", "me")
        assert str(e.value) == "Cannot pause workflow in state: Completed"
        with pytest.raises(v.BackendError) as e:
            handle.cancel_workflow(instance_id="c")
        assert str(e.value) == "Cannot cancel workflow in state: Completed"

        wf = chain("a", ("wait_for_signal", "s", "go"), "b")
        reg = {"a": lambda x: x, "b": lambda x: x + 1}
        assert engine.run(wf, "p", 1, reg).status == "awaiting_signal"
        with pytest.raises(v.BackendError) as e:
            handle.unpause_workflow("p")
        assert str(e.value) == (
            'Cannot pause workflow in state: Workflow is not paused (current state: "InProgress")'
        )
        handle.pause_workflow("p", reason=None, paused_by="ops")
        st = engine.resume(wf, "p", reg)
        assert (st.status, st.reason, st.paused_by) == ("paused", None, "ops")
        handle.unpause_workflow("p")
        handle.send_signal("p", "go", 41)
        assert engine.resume(wf, "p", reg).output == 42

        assert engine.run(wf, "x", 1, reg).status == "awaiting_signal"
        handle.cancel_workflow("x", "stop", cancelled_by="me")
        st = engine.resume(wf, "x", reg)
        assert (st.status, st.reason, st.cancelled_by) == ("cancelled", "stop", "me")

    def test_control_argument_errors_send_nothing(self, backend, serve):
        handle = serve(v.PyWorker("args", backend, 60.0), [])
        with pytest.raises(TypeError) as e:
            handle.pause_workflow(5)
        assert str(e.value) == "argument 'instance_id': 'int' object is not an instance of 'str'"
        with pytest.raises(TypeError) as e:
            handle.send_signal("i", None, 1)
        assert str(e.value) == "argument 'signal_name': 'None' is not an instance of 'str'"
        with pytest.raises(TypeError) as e:
            handle.cancel_workflow("i", cancelled_by=3)
        assert str(e.value) == "argument 'cancelled_by': 'int' object is not an instance of 'str'"
        with pytest.raises(TypeError, match="not JSON serializable"):
            handle.send_signal("i", "s", {1, 2})
        for call in [
            lambda: handle.unpause_workflow(),
            lambda: handle.unpause_workflow("a", "b"),
            lambda: handle.pause_workflow("a", who="me"),
            lambda: handle.shutdown(1),
            lambda: handle.join(1),
        ]:
            with pytest.raises(TypeError):
                call()

    def test_control_after_the_worker_ended(self, backend):
        engine = v.PyDurableEngine(backend)
        wf = chain("a", ("wait_for_signal", "s", "go"), "b")
        reg = {"a": lambda x: x, "b": lambda x: x + 1}
        assert engine.run(wf, "i", 1, reg).status == "awaiting_signal"
        handle = v.PyWorker("gone", backend, 60.0).start([])
        handle.shutdown()
        handle.join()
        for call in [
            lambda: handle.cancel_workflow("i"),
            lambda: handle.pause_workflow("i"),
            lambda: handle.unpause_workflow("i"),
            lambda: handle.send_signal("i", "go", 1),
        ]:
            with pytest.raises(v.BackendError) as e:
                call()
            assert str(e.value) == SHUT_DOWN
            assert isinstance(e.value, v.WorkflowError) and isinstance(e.value, RuntimeError)
        # Nothing was stored: no request stops the run, no event carries it on.
        assert engine.resume(wf, "i", reg).status == "awaiting_signal"

    def test_control_from_inside_a_task_of_the_same_worker(self, backend, serve):
        engine = v.PyDurableEngine(backend)
        wf = chain("a", ("delay", "nap", 0.02), "b", "c")
        box, c_calls = {}, []

        def b(x):
            box["handle"].pause_workflow("self", "from inside")
            box["handle"].join()  # cannot wait for itself: returns at once
            return x

        reg = {"a": lambda x: x, "b": b, "c": lambda x: c_calls.append(x) or x}
        parked(engine, wf, "self", 0, reg)
        box["handle"] = serve(v.PyWorker("in", backend, 0.01), [(wf, reg)])
        # The pause stops the run after b's checkpoint: c has not run then,
        # and once unpaused the worker carries the run on.
        seen = []

        def look():
            seen[:] = c_calls

        assert wait_for(lambda: unpause_once_paused(engine.unpause, "self", look))
        assert seen == []
        assert settled(engine, "self")
        assert c_calls == [0]

    def test_a_control_call_does_not_wait_for_the_running_task(self, backend, serve):
        engine = v.PyDurableEngine(backend)
        wf = chain("a", ("delay", "nap", 0.02), "slow", ("wait_for_signal", "s", "ping"), "b")
        started, release, released = threading.Event(), threading.Event(), []

        def slow(x):
            started.set()
            released.append(release.wait(10))
            return x

        parked(engine, wf, "s", 0, {"a": lambda x: x})
        reg = {"slow": slow, "b": lambda x: x + 1}
        handle = serve(v.PyWorker("slow", backend, 0.01), [(wf, reg)])
        assert started.wait(10)
        handle.send_signal("s", "ping", 1)  # stored at once, while the task runs on
        release.set()
        assert settled(engine, "s")
        assert released == [True]
        assert engine.resume(wf, "s", {}).output == 2


class TestCallsFromWhatATaskWaitsFor:
    """A task that waits for a control call of a worker handle: made by a
    helper thread it joins, by a coroutine through run_in_executor, or by
    two workers' tasks, each calling the other's worker. Each call completes
    and takes effect (an event for the run's signal wait, and a pause at the
    checkpoint after the task), and the program exits with the workers still
    running. In a child process, so that a hang fails the test."""

    SCRIPT = textwrap.dedent(
        """
        import asyncio, sys, threading
        import velmor._velmor as v
        from support import chain, state_of, unpause_once_paused, wait_for

        case, where = sys.argv[1:]
        backend = v.PyInMemoryBackend() if where == "memory" else v.PyPostgresBackend(where)
        engine = v.PyDurableEngine(backend)
        # Each run's task "b" calls for a target run (its own, or the other
        # worker's), through the handle of the worker that serves it.
        targets = {"r1": "r2", "r2": "r1"} if case == "two workers" else {"r1": "r1"}
        handles, c_calls = {}, []
        both_in_b = threading.Barrier(len(targets), timeout=30)

        def calls_for(target):
            handles[target].send_signal(target, "go", target + " signalled")
            handles[target].pause_workflow(target, case)

        def b_calling_for(target):
            if case == "helper thread":
                def b(x):
                    helper = threading.Thread(target=calls_for, args=(target,))
                    helper.start()
                    helper.join()
                    return x
            elif case == "coroutine":
                async def b(x):
                    await asyncio.get_running_loop().run_in_executor(None, calls_for, target)
                    return x
            else:
                def b(x):
                    both_in_b.wait()
                    calls_for(target)
                    both_in_b.wait()  # neither run moves on before both calls are made
                    return x
            return b

        workflows = {}
        for run, target in targets.items():
            # Each run's own shape, so that only its own worker serves it.
            wf = chain("a", ("delay", "nap-" + run, 0.01), "b", ("wait_for_signal", "s", "go"),
                       "c")
            reg = {"a": lambda x: x, "b": b_calling_for(target),
                   "c": lambda x, run=run: c_calls.append(run) or x}
            handles[run] = v.PyWorker("w-" + run, backend, 0.01).start([(wf, reg)])
            workflows[run] = wf
        for run, wf in workflows.items():
            assert engine.run(wf, run, 0, {"a": lambda x: x}).status == "waiting"
        for run, wf in workflows.items():
            seen = []
            assert wait_for(lambda: unpause_once_paused(
                engine.unpause, run, lambda: seen.__setitem__(slice(None), c_calls)))
            assert wait_for(lambda: state_of(engine, run) == "Completed")
            print(run, run in seen, engine.resume(wf, run, {}).output)
        """
    )

    @pytest.mark.parametrize("case", ["helper thread", "coroutine", "two workers"])
    def test_calls_complete_take_effect_and_the_program_exits(self, store, case):
        done = subprocess.run(
            [sys.executable, "-c", self.SCRIPT, case, store.url or "memory"],
            capture_output=True,
            text=True,
            timeout=60,
            cwd=os.path.dirname(os.path.abspath(__file__)),
        )
        runs = ["r1", "r2"] if case == "two workers" else ["r1"]
        expected = "".join(f"{run} False {run} signalled\n" for run in runs)
        assert (done.returncode, done.stdout, done.stderr) == (0, expected, "")


class TestReferences:
    def test_registries_and_workflows_are_released_when_the_worker_ends(self, backend):
        wf = chain("a")
        reg = {"a": lambda x: x}
        base = (sys.getrefcount(reg), sys.getrefcount(wf))
        for _ in range(5):
            handle = v.PyWorker("ref", backend, 60.0).start([(wf, reg), (wf, reg)])
            handle.shutdown()
            handle.join()
            del handle
        assert (sys.getrefcount(reg), sys.getrefcount(wf)) == base

    def test_refused_start_keeps_nothing(self, backend):
        wf = chain("a")
        reg = {"a": lambda x: x}
        base = (sys.getrefcount(reg), sys.getrefcount(wf))
        for _ in range(5):
            with pytest.raises(TypeError):
                v.PyWorker("ref", backend).start([(wf, reg), (reg, wf)])
        assert (sys.getrefcount(reg), sys.getrefcount(wf)) == base

    def test_repeated_control_calls_and_starts_do_not_grow_memory(self, backend):
        handle = v.PyWorker("mem", backend, 60.0).start([])
        wf = chain("a")
        reg = {"a": lambda x: x}

        def cycle(n):
            for i in range(n):
                with pytest.raises(TypeError):
                    handle.send_signal("i", "s", {i})  # not encodable: nothing queued
                for call in (handle.pause_workflow, handle.unpause_workflow):
                    try:
                        call("missing")
                    except v.BackendError:
                        pass
                if i % 10 == 0:
                    other = v.PyWorker("m2", backend, 60.0).start([(wf, reg)])
                    other.shutdown()
                    other.join()

        try:
            cycle(50)
            tracemalloc.start()
            try:
                cycle(50)
                first, _ = tracemalloc.get_traced_memory()
                cycle(300)
                second, _ = tracemalloc.get_traced_memory()
            finally:
                tracemalloc.stop()
        finally:
            handle.shutdown()
            handle.join()
        assert second - first < 64 * 1024


class TestProgramExit:
    def test_ctrl_c_interrupts_a_join(self):
        script = textwrap.dedent(
            """
            import os, signal, threading
            import velmor._velmor as v
            handle = v.PyWorker("c", v.PyInMemoryBackend(), 60.0).start([])
            threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
            try:
                handle.join()
            except KeyboardInterrupt:
                print("interrupted")
            handle.shutdown()
            handle.join()
            print("joined")
            """
        )
        done = subprocess.run(
            [sys.executable, "-c", script], capture_output=True, text=True, timeout=60
        )
        assert (done.returncode, done.stdout, done.stderr) == (0, "interrupted\njoined\n", "")

    @pytest.mark.parametrize("mode", ["idle", "in_task", "joined_from_inside"])
    def test_program_exits_cleanly_with_a_running_worker(self, mode):
        script = textwrap.dedent(
            f"""
            import threading, time
            import velmor._velmor as v
            b = v.PyInMemoryBackend()
            engine = v.PyDurableEngine(b)
            builder = v.PyFlowBuilder("wf")
            builder.then("a"); builder.delay("nap", 0.01); builder.then("b")
            wf = builder.build()
            started = threading.Event()
            box = {{}}
            def slow(x):
                if {mode!r} == "joined_from_inside":
                    box["handle"].join()  # returns at once; the worker runs on
                started.set()
                time.sleep(0.3)
                return [x]
            engine.run(wf, "i", 1, {{"a": lambda x: x}})
            box["handle"] = v.PyWorker("exit", b, 0.01).start([(wf, {{"b": slow}})])
            v.PyWorker("idle", b, 60.0).start([])
            if {mode!r} != "idle":
                assert started.wait(10)
            print("bye")
            """
        )
        done = subprocess.run(
            [sys.executable, "-c", script], capture_output=True, text=True, timeout=60
        )
        assert (done.returncode, done.stdout, done.stderr) == (0, "bye\n", "")

    def test_a_worker_started_by_a_task_during_exit_is_stopped_too(self):
        # An exit hook registered first runs after the module's own, and
        # lists the worker threads still there.
        script = textwrap.dedent(
            """
            import atexit, os, threading, time
            import velmor._velmor as v
            def worker_threads():
                names = []
                for task in os.listdir("/proc/self/task"):
                    try:
                        with open(f"/proc/self/task/{task}/comm") as comm:
                            names.append(comm.read().strip())
                    except FileNotFoundError:
                        pass  # a thread that ended meanwhile
                return sorted(n for n in names if n.startswith("velmor-worker"))
            def worker_threads_left():
                # The kernel unlists a thread just after its join has
                # returned: a joined worker may still show for a moment.
                deadline = time.monotonic() + 5
                while worker_threads() and time.monotonic() < deadline:
                    time.sleep(0.01)
                print("left:", worker_threads())
            atexit.register(worker_threads_left)
            b = v.PyInMemoryBackend()
            engine = v.PyDurableEngine(b)
            builder = v.PyFlowBuilder("wf")
            builder.then("a"); builder.delay("nap", 0.01); builder.then("b")
            wf = builder.build()
            started = threading.Event()
            box = {}
            def slow(x):
                started.set()
                time.sleep(0.3)
                box["late"] = v.PyWorker("late", b, 60.0).start([])
                return [x]
            engine.run(wf, "i", 1, {"a": lambda x: x})
            box["handle"] = v.PyWorker("exit", b, 0.01).start([(wf, {"b": slow})])
            assert started.wait(10)
            print("bye")
            """
        )
        done = subprocess.run(
            [sys.executable, "-c", script], capture_output=True, text=True, timeout=60
        )
        assert (done.returncode, done.stdout, done.stderr) == (0, "bye\nleft: []\n", "")
