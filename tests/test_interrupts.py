"""KeyboardInterrupt and SystemExit raised inside a task: the engines that run
on their caller's thread stop the call with that exception, neither counting
nor retrying the attempt (a durable run stays at its last checkpoint, free
for a resume that runs the task again); a worker's task fails with it like
with any other exception."""

import os
import subprocess
import sys
import textwrap

import pytest

from support import chain, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))

# A child process, so that Ctrl-C (a real SIGINT, handled by Python's default
# handler) never reaches the test runner. Arguments: the engine ("durable" or
# "in-process"), the store ("memory" or a PostgreSQL URL) and how the task
# stops. Task "b" has one retry left: it stops at its first attempt, fails
# at its second (the retry that remains only if the first was not counted)
# and succeeds at its third.
SCRIPT = textwrap.dedent(
    """
    import os, signal, sys
    import velmor._velmor as v
    from support import state_of

    engine_kind, where, how = sys.argv[1:]

    class Interrupt(KeyboardInterrupt):
        pass

    thrown = []
    takers = []

    def takes_sigint(tid):
        with open(f"/proc/self/task/{tid}/status") as f:
            fields = dict(line.split(":", 1) for line in f)
        return not int(fields["SigBlk"], 16) >> (signal.SIGINT - 1) & 1

    def stop():
        if how == "SIGINT":
            # The kernel hands a signal sent to the process to any thread
            # that does not block it: only this one may take it, or Python's
            # handler would run later than the check right after kill().
            others = [int(t) for t in os.listdir("/proc/self/task") if int(t) != os.getpid()]
            takers.extend(t for t in others if takes_sigint(t))
            os.kill(os.getpid(), signal.SIGINT)
            raise AssertionError("the SIGINT did not stop the task")
        thrown.append({"KeyboardInterrupt subclass": Interrupt("stop"),
                       "SystemExit": SystemExit(3)}[how])
        raise thrown[-1]

    calls = []

    def b(x):
        calls.append("b")
        attempt = calls.count("b")
        if attempt == 1:
            stop()
        if attempt == 2:
            raise ValueError("once")
        return x + 1

    registry = {
        "a": lambda x: calls.append("a") or x + 1,
        "b": b,
        "c": lambda x: calls.append("c") or x * 10,
    }
    builder = v.PyFlowBuilder("wf")
    builder.then("a")
    builder.then("b", v.PyTaskMetadata(retries=v.PyRetryPolicy(1, 0.01, 1.0)))
    builder.then("c")
    wf = builder.build()

    if engine_kind == "in-process":
        engine = v.PyWorkflowEngine()
        call = lambda: engine.run(wf, 1, registry)
    else:
        backend = v.PyInMemoryBackend() if where == "memory" else v.PyPostgresBackend(where)
        engine = v.PyDurableEngine(backend)
        call = lambda: engine.run(wf, "i", 1, registry)
    try:
        call()
    except (KeyboardInterrupt, SystemExit) as e:
        caught = e
    else:
        caught = None
    assert not takers, f"other threads take SIGINT: {takers}"
    assert caught is not None, "the run was not stopped"
    assert caught is (thrown[0] if thrown else caught)
    print(type(caught).__name__, calls)
    if engine_kind == "durable":
        print(state_of(engine, "i"))
        # Another engine's resume: the stopped call let go of the run.
        st = v.PyDurableEngine(backend).resume(wf, "i", registry)
        print(st.status, st.output, calls)
    """
)

HOW = [
    ("SIGINT", "KeyboardInterrupt"),
    ("KeyboardInterrupt subclass", "Interrupt"),
    ("SystemExit", "SystemExit"),
]


def child(engine_kind, where, how):
    done = subprocess.run(
        [sys.executable, "-c", SCRIPT, engine_kind, where, how],
        capture_output=True,
        text=True,
        timeout=60,
        cwd=HERE,
    )
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
    return done.stdout.splitlines()


@pytest.mark.parametrize("how, raised", HOW)
def test_durable_run_stops_uncounted_and_resume_runs_the_task_again(store, how, raised):
    lines = child("durable", store.url or "memory", how)
    assert lines == [
        f"{raised} ['a', 'b']",
        "InProgress",
        # The interrupted attempt left the retry: b fails once more and
        # succeeds; a is not run again.
        "completed 30 ['a', 'b', 'b', 'b', 'c']",
    ]


@pytest.mark.parametrize("how, raised", HOW)
def test_in_process_run_lets_it_through_without_a_retry(how, raised):
    assert child("in-process", "-", how) == [f"{raised} ['a', 'b']"]


@pytest.mark.parametrize("exception", [KeyboardInterrupt, SystemExit])
def test_a_workers_task_fails_with_it_and_the_worker_goes_on(store, serve, exception):
    engine = store.engine()
    wf = chain("a", ("delay", "nap", 0.01), "b")
    calls = []

    def b(x):
        calls.append(x)
        if x == "stop":
            raise exception("stop")
        return x

    reg = {"a": lambda x: x, "b": b}
    for instance in ["stop", "after"]:
        assert engine.run(wf, instance, instance, reg).status == "waiting"
    serve(store.worker("w"), [(wf, reg)])
    ended = {"stop": "Failed", "after": "Completed"}
    assert wait_for(lambda: store.states(list(ended)) == ended)
    st = engine.resume(wf, "stop", reg)
    assert (st.status, st.error) == ("failed", f"{exception.__name__}: stop")
    assert sorted(calls) == ["after", "stop"]
