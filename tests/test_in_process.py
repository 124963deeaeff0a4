"""The in-process engine and the call of Python tasks: arguments, chains,
retries, forks and joins, delays, the refused signal wait, coroutine tasks
with and without a running event loop, and the failure texts."""

import asyncio
import collections
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import velmor._velmor as v

from support import chain


def retrying(max_retries, initial_delay_secs=0.0, backoff_multiplier=2.0):
    return v.PyTaskMetadata(
        retries=v.PyRetryPolicy(max_retries, initial_delay_secs, backoff_multiplier)
    )


def run(workflow, value, registry):
    return v.PyWorkflowEngine().run(workflow, value, registry)


def failure_text(workflow, registry, value=None):
    with pytest.raises(v.TaskError) as info:
        run(workflow, value, registry)
    assert len(info.value.args) == 1
    return info.value.args[0]


class TestEngineObject:
    def test_construction_and_repr(self):
        engine = v.PyWorkflowEngine()
        assert repr(engine) == "WorkflowEngine()"
        assert type(engine).__module__ == "builtins"
        for args, kwargs in [((1,), {}), ((), {"x": 1})]:
            with pytest.raises(TypeError):
                v.PyWorkflowEngine(*args, **kwargs)

    def test_docstrings(self):
        assert v.PyWorkflowEngine.__text_signature__ == "()"
        doc = v.PyWorkflowEngine.__doc__
        assert doc.startswith("Python-exposed workflow engine.\n\n")
        assert doc.endswith("Python provides task implementations via `run()`.")
        run_method = v.PyWorkflowEngine.run
        assert run_method.__text_signature__ == "($self, workflow, input, task_registry)"
        assert run_method.__doc__.startswith("Run a workflow to completion.\n\nArgs:\n")
        assert run_method.__doc__.endswith("Python tasks are called directly.")

    def test_arguments_by_keyword(self):
        engine = v.PyWorkflowEngine()
        out = engine.run(task_registry={"t": lambda x: x + 1}, input=1, workflow=chain("t"))
        assert out == 2

    @pytest.mark.parametrize(
        "args, message",
        [
            ((1, None, {}), "argument 'workflow': 'int' object is not an instance of 'PyWorkflow'"),
            ((None, None, {}), "argument 'workflow': 'None' is not an instance of 'PyWorkflow'"),
            # The workflow is checked first, the registry next, both before the
            # (unencodable) input is encoded.
            (("wf", {1}, []),
             "argument 'workflow': 'str' object is not an instance of 'PyWorkflow'"),
            (
                (chain("t"), {1}, []),
                "argument 'task_registry': 'list' object is not an instance of 'dict'",
            ),
        ],
    )
    def test_argument_errors(self, args, message):
        with pytest.raises(TypeError) as info:
            v.PyWorkflowEngine().run(*args)
        assert str(info.value) == message

    def test_call_errors(self):
        engine = v.PyWorkflowEngine()
        missing = "missing 1 required positional argument: 'task_registry'"
        with pytest.raises(TypeError, match=missing):
            engine.run(chain("t"), None)
        with pytest.raises(TypeError, match="unexpected keyword argument 'extra'"):
            engine.run(chain("t"), None, {}, extra=1)

    def test_task_error_is_a_workflow_error(self):
        with pytest.raises(v.WorkflowError):
            run(chain("missing"), None, {})
        with pytest.raises(RuntimeError):
            run(chain("missing"), None, {})


class TestChains:
    def test_input_reaches_first_task_and_output_returns(self):
        seen = []
        registry = {
            "a": lambda x: seen.append(("a", x)) or (x, "a"),
            "b": lambda x: seen.append(("b", x)) or {"from_b": x},
        }
        assert run(chain("a", "b"), {"k": 1}, registry) == {"from_b": [{"k": 1}, "a"]}
        # The second task sees the first task's result after a JSON round trip.
        assert seen == [("a", {"k": 1}), ("b", [{"k": 1}, "a"])]

    def test_task_returning_none(self):
        assert run(chain("t"), 5, {"t": lambda x: None}) is None

    def test_registry_is_read_at_every_attempt(self):
        registry = {}

        def first(x):
            registry["second"] = lambda y: y * 10
            return x + 1

        registry["first"] = first
        assert run(chain("first", "second"), 1, registry) == 20

    def test_registry_subclass_hooks_are_not_called(self):
        registry = collections.defaultdict(lambda: (lambda x: "from default"))
        text = failure_text(chain("missing"), registry)
        assert text == "KeyError: \"Task 'missing' not found\""
        assert dict(registry) == {}

    def test_task_that_removes_itself_from_the_registry(self):
        registry = {}

        def once(x):
            del registry["once"]
            return x

        registry["once"] = once
        assert run(chain("once"), "kept", registry) == "kept"

    def test_plain_result_whose_attribute_lookup_raises(self):
        class Stubborn(int):
            def __getattr__(self, name):
                raise ValueError("no attribute " + name)

        assert run(chain("t"), None, {"t": lambda _: Stubborn(5)}) == 5

    def test_runs_overlap_from_threads(self):
        engine = v.PyWorkflowEngine()
        workflow = chain("sleepy")
        results = {}

        def sleepy(x):
            time.sleep(0.05)  # lets the other thread in
            return x * 2

        def worker(n):
            results[n] = engine.run(workflow, n, {"sleepy": sleepy})

        threads = [threading.Thread(target=worker, args=(n,)) for n in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert results == {n: n * 2 for n in range(4)}


class TestFailures:
    def test_traceback_follows_the_display_text(self):
        def raising_task(x):
            raise ValueError("bad input " + str(x))

        text = failure_text(chain("t"), {"t": raising_task}, 3)
        head, _, traceback = text.partition("\n\n")
        assert head == "ValueError: bad input 3"
        assert traceback.startswith("Traceback (most recent call last):\n")
        assert 'raise ValueError("bad input " + str(x))' in traceback
        assert "in raising_task" in traceback.splitlines()[-2]

    def test_qualified_type_name(self):
        class Inner(Exception):
            pass

        def raising(_):
            raise Inner("boom")

        text = failure_text(chain("t"), {"t": raising})
        assert text.startswith("TestFailures.test_qualified_type_name.<locals>.Inner: boom\n\n")

    def test_str_that_fails(self):
        class Unprintable(Exception):
            def __str__(self):
                raise RuntimeError("no")

        def raising(_):
            raise Unprintable()

        text = failure_text(chain("t"), {"t": raising})
        assert text.startswith(
            "TestFailures.test_str_that_fails.<locals>.Unprintable: <exception str() failed>\n\n"
        )

    def test_lone_surrogate_in_message_is_replaced(self):
        def raising(_):
            raise ValueError("bad \ud800 char")

        text = failure_text(chain("t"), {"t": raising})
        # Each byte of the surrogate's code unit becomes U+FFFD.
        assert text.startswith("ValueError: bad \ufffd\ufffd\ufffd char\n\n")

    def test_missing_task_has_no_traceback(self):
        text = failure_text(chain("nope"), {})
        assert text == "KeyError: \"Task 'nope' not found\""

    def test_value_that_is_not_callable(self):
        text = failure_text(chain("t"), {"t": 42})
        assert text == "TypeError: 'int' object is not callable"

    def test_later_tasks_do_not_run_after_a_failure(self):
        calls = []
        registry = {"a": lambda x: 1 / 0, "b": calls.append}
        assert failure_text(chain("a", "b"), registry).startswith("ZeroDivisionError: ")
        assert calls == []


class TestRetries:
    def make_flaky(self, failures):
        calls = []

        def task(x):
            calls.append(time.monotonic())
            if len(calls) <= failures:
                raise ValueError(f"attempt {len(calls)}")
            return x

        return task, calls

    def test_without_policy_a_task_runs_once(self):
        task, calls = self.make_flaky(5)
        assert failure_text(chain("t"), {"t": task}).startswith("ValueError: attempt 1\n\n")
        assert len(calls) == 1

    def test_policy_retries_then_fails_with_last_message(self):
        builder = v.PyFlowBuilder("retry")
        builder.then("t", retrying(2, 0.05, 2.0))
        task, calls = self.make_flaky(5)
        text = failure_text(builder.build(), {"t": task})
        assert text.startswith("ValueError: attempt 3\n\n")
        assert len(calls) == 3
        # Back-off: about 0.05 s, then about 0.1 s.
        assert calls[1] - calls[0] >= 0.05 - 0.005
        assert calls[2] - calls[1] >= 0.1 - 0.005

    def test_retry_succeeds(self):
        builder = v.PyFlowBuilder("retry")
        builder.then("t", retrying(2))
        task, calls = self.make_flaky(2)
        assert run(builder.build(), "ok", {"t": task}) == "ok"
        assert len(calls) == 3

    def test_every_exception_type_is_retried(self):
        builder = v.PyFlowBuilder("retry")
        builder.then("t", retrying(1))
        calls = []

        def task(_):
            calls.append(1)
            raise KeyError("k") if len(calls) == 1 else LookupError("l")

        assert failure_text(builder.build(), {"t": task}).startswith("LookupError: l")
        assert len(calls) == 2

    def test_missing_task_is_retried_like_any_failure(self):
        lookups = []

        class Probe(str):
            """A key that hashes like the task id but never matches it, and
            keeps the looked-up keys (one new str per attempt; a lookup may
            compare with the same entry more than once)."""

            __hash__ = str.__hash__

            def __eq__(self, other):
                lookups.append(other)
                return False

        builder = v.PyFlowBuilder("retry")
        builder.then("first", retrying(2))
        text = failure_text(builder.build(), {Probe("first"): None})
        assert text == "KeyError: \"Task 'first' not found\""
        assert set(lookups) == {"first"}
        assert len({id(key) for key in lookups}) == 3

    def test_error_during_registry_lookup_is_the_failure(self):
        class Exploding(str):
            __hash__ = str.__hash__

            def __eq__(self, other):
                raise RuntimeError("compare failed")

        text = failure_text(chain("t"), {Exploding("t"): None})
        assert text.startswith("RuntimeError: compare failed\n\n")

    @pytest.mark.parametrize("multiplier", [-1.0, -1e30, 0.0])
    def test_odd_multipliers_do_not_hang(self, multiplier):
        builder = v.PyFlowBuilder("retry")
        builder.then("t", retrying(3, 0.01, multiplier))
        task, calls = self.make_flaky(10)
        text = failure_text(builder.build(), {"t": task})
        assert text.startswith("ValueError: attempt ")
        assert 1 <= len(calls) <= 4


class TestDelaysAndSignals:
    def test_delay_passes_input_on(self):
        builder = v.PyFlowBuilder("delay")
        builder.then("a")
        builder.delay("pause", 0.05)
        builder.then("b")
        seen = []
        registry = {"a": lambda x: [x, "a"], "b": lambda x: seen.append(x) or "done"}
        start = time.monotonic()
        assert run(builder.build(), 1, registry) == "done"
        assert time.monotonic() - start >= 0.05 - 0.005
        assert seen == [[1, "a"]]

    def test_workflow_ending_in_delay_returns_the_previous_output(self):
        builder = v.PyFlowBuilder("delay")
        builder.then("a")
        builder.delay("pause", 0)
        assert run(builder.build(), 2, {"a": lambda x: x * 3}) == 6

    def test_task_timeout_is_not_applied(self):
        builder = v.PyFlowBuilder("timeout")
        builder.then("slow", v.PyTaskMetadata(timeout_secs=0.001))
        assert run(builder.build(), 1, {"slow": lambda x: time.sleep(0.02) or x}) == 1

    def test_signal_wait_is_refused_after_earlier_tasks(self):
        builder = v.PyFlowBuilder("signal")
        builder.then("a")
        builder.wait_for_signal("wait_here", "approval", 5.0)
        builder.then("b")
        calls = []
        registry = {"a": lambda x: calls.append("a"), "b": lambda x: calls.append("b")}
        text = failure_text(builder.build(), registry)
        assert text == (
            "Cannot resume workflow: AwaitSignal 'wait_here' not supported in sync executor"
        )
        assert calls == ["a"]


class TestCtrlC:
    """Ctrl-C stops a run's waits however far they reach. The parent keeps
    sending SIGINT until the child says it was interrupted; the child's
    handler raises KeyboardInterrupt only while the run waits (the signal is
    then handled with the caller of run as the current frame), not before
    the run or inside a task, and once only. An interrupt still on its way
    when the child has said so is ignored: at exit the interpreter gives
    SIGINT its default action back, which would end the child."""

    SCRIPT = textwrap.dedent(
        """
        import signal, sys
        import velmor._velmor as v

        calls = []
        armed = False

        def on_interrupt(signum, frame):
            global armed
            if armed and frame.f_code.co_name == "<module>":
                armed = False
                raise KeyboardInterrupt

        def arm(x):
            global armed
            calls.append("arm")
            armed = True
            if sys.argv[1] == "retry wait":
                raise ValueError("once")
            return x

        signal.signal(signal.SIGINT, on_interrupt)
        builder = v.PyFlowBuilder("wf")
        if sys.argv[1] == "delay":
            builder.then("arm")
            builder.delay("far", 1e19)  # past the end of time: waits for ever
        else:
            policy = v.PyRetryPolicy(2, 1e19, 2.0)
            builder.then("arm", v.PyTaskMetadata(retries=policy))
        builder.then("after")
        print("ready", flush=True)
        try:
            v.PyWorkflowEngine().run(
                builder.build(), 1, {"arm": arm, "after": lambda x: calls.append("after")}
            )
        except KeyboardInterrupt:
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            print("interrupted", calls, flush=True)
        """
    )

    @pytest.mark.parametrize("wait", ["delay", "retry wait"])
    def test_ctrl_c_ends_the_wait_with_keyboard_interrupt(self, wait):
        child = subprocess.Popen(
            [sys.executable, "-c", self.SCRIPT, wait],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        try:
            assert child.stdout.readline() == "ready\n"
            deadline = time.monotonic() + 30
            said = []
            while not said and child.poll() is None and time.monotonic() < deadline:
                child.send_signal(signal.SIGINT)
                said, _, _ = select.select([child.stdout], [], [], 0.1)
            out, err = child.communicate(timeout=30)
        finally:
            child.kill()
            child.wait()
        assert (child.returncode, out, err) == (0, "interrupted ['arm']\n", "")


class TestForks:
    def test_branches_run_in_order_from_the_fork_input(self):
        calls = []

        def task(name):
            return lambda x: calls.append((name, x)) or f"{name}:{x}"

        builder = v.PyFlowBuilder("fork")
        builder.then("start")
        builder.add_fork([[("a1", None), ("a2", None)], [("b1", None)]], "join")
        builder.then("after")
        registry = {name: task(name) for name in ["a1", "a2", "b1"]}
        registry["start"] = lambda x: x + 1
        registry["join"] = lambda x: calls.append(("join", x)) or sorted(x)
        registry["after"] = lambda x: ["after", x]
        assert run(builder.build(), 1, registry) == ["after", ["a1", "b1"]]
        assert calls == [
            ("a1", 2),
            ("a2", "a1:2"),
            ("b1", 2),
            ("join", {"a1": "a2:a1:2", "b1": "b1:2"}),
        ]

    def test_failing_branch_stops_the_fork(self):
        calls = []
        builder = v.PyFlowBuilder("fork")
        builder.add_fork([[("a", None)], [("b", None)]], "join")
        registry = {"a": lambda x: 1 / 0, "b": calls.append, "join": calls.append}
        assert failure_text(builder.build(), registry).startswith("ZeroDivisionError: ")
        assert calls == []

    def test_retries_inside_a_branch(self):
        builder = v.PyFlowBuilder("fork")
        builder.add_fork([[("a", retrying(1))]], "join")
        attempts = []

        def flaky(x):
            attempts.append(x)
            if len(attempts) < 2:
                raise ValueError("once")
            return x

        assert run(builder.build(), 7, {"a": flaky, "join": lambda x: x}) == {"a": 7}
        assert attempts == [7, 7]


class TestCoroutineTasks:
    def test_coroutine_without_running_loop(self):
        async def task(x):
            await asyncio.sleep(0)
            return x + 1

        assert run(chain("t"), 1, {"t": task}) == 2

    def test_coroutine_under_a_running_loop(self):
        threads = []

        async def task(x):
            threads.append(threading.current_thread())
            await asyncio.sleep(0)
            return [x, "async"]

        async def main():
            return run(chain("t"), 1, {"t": task}), threading.current_thread()

        output, loop_thread = asyncio.run(main())
        assert output == [1, "async"]
        assert threads[0] is not loop_thread

    def test_exceptions_keep_type_and_value(self):
        class Stop(BaseException):
            pass

        async def task(_):
            raise Stop("halt")

        async def main():
            return failure_text(chain("t"), {"t": task})

        for text in [failure_text(chain("t"), {"t": task}), asyncio.run(main())]:
            assert text.startswith(
                "TestCoroutineTasks.test_exceptions_keep_type_and_value.<locals>.Stop: halt\n\n"
            )

    def test_awaitable_that_is_not_a_coroutine(self):
        class Awaitable:
            def __await__(self):
                yield
                return 1

        text = failure_text(chain("t"), {"t": lambda _: Awaitable()})
        assert text.startswith("ValueError: a coroutine was expected")

    def test_main_namespace_is_left_alone(self):
        # The runner is the module's own; a name in __main__ neither replaces
        # it nor is replaced by it.
        script = textwrap.dedent(
            """
            import asyncio
            import velmor._velmor as v

            def _run_coro_in_thread(coro):
                raise AssertionError("user function called")

            async def task(x):
                return x * 2

            async def main():
                builder = v.PyFlowBuilder("wf")
                builder.then("t")
                return v.PyWorkflowEngine().run(builder.build(), 21, {"t": task})

            original = _run_coro_in_thread
            assert asyncio.run(main()) == 42
            assert _run_coro_in_thread is original
            del _run_coro_in_thread
            assert asyncio.run(main()) == 42
            assert "_run_coro_in_thread" not in globals()
            print("ok")
            """
        )
        result = subprocess.run(
            [sys.executable, "-c", script], capture_output=True, text=True, timeout=60
        )
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == "ok"


def test_no_references_leak():
    workflow = chain("t")
    value = object.__new__(type("Marker", (), {}))
    registry = {"t": lambda x: x}
    failing = {"t": lambda x: 1 / 0}
    payload = ["payload"]
    before = [sys.getrefcount(o) for o in (workflow, registry, failing, payload)]
    engine = v.PyWorkflowEngine()
    for _ in range(50):
        engine.run(workflow, payload, registry)
        with pytest.raises(v.TaskError):
            engine.run(workflow, payload, failing)
        with pytest.raises(TypeError):
            engine.run(workflow, value, registry)
    after = [sys.getrefcount(o) for o in (workflow, registry, failing, payload)]
    assert after == before


def test_repeated_runs_do_not_grow_memory():
    import gc
    import tracemalloc

    builder = v.PyFlowBuilder("leak")
    builder.then("start")
    builder.add_fork([[("a", None)], [("b", None)]], "join")
    workflow = builder.build()

    async def coro(x):
        return {"coro": x}

    registry = {
        "start": coro,
        "a": lambda x: [x, "a" * 50],
        "b": lambda x: {"b": x},
        "join": lambda x: x,
    }
    failing = {"start": lambda x: 1 / 0}
    engine = v.PyWorkflowEngine()

    def batch(n):
        for _ in range(n):
            engine.run(workflow, {"payload": list(range(20))}, registry)
            for bad in (failing, {}):
                try:
                    engine.run(workflow, None, bad)
                except v.TaskError:
                    pass
        gc.collect()

    batch(50)  # warm caches and interned names
    tracemalloc.start()
    try:
        batch(100)
        before, _ = tracemalloc.get_traced_memory()
        batch(1000)
        after, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # A leak of even one small object per run would add well over this.
    assert after - before < 64 * 1024
