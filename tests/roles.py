"""What the tests' child processes do, on a PostgreSQL store, their tasks
recording into a shared file (catalogue.Record):

    worker  URL RECORD WORKER_ID CLAIM_TTL [CASE...]  serve the catalogue's cases
            (all when none is named; "-" names none), the killable workflows
            and the stalling fork, until stdin closes
    resume  URL RECORD COPIES [CASE...]  resume every run of those cases over and
            over, each with its own tasks, until stdin closes
    run     URL RECORD INSTANCE_ID  run the killable workflow (it stalls in "long")
    run-on-thread URL RECORD INSTANCE_ID  the same on a thread of its own, the main
            thread ending itself (pthread_exit) once that thread started
    run-in-loop URL RECORD INSTANCE_ID KIND  run the gated workflow from a
            coroutine on an event loop, its "long" a coroutine function or a
            plain one (KIND); on KeyboardInterrupt print it with the number of
            helper threads still running, then wait until stdin closes

Each prints "ready" once it is serving. Run as
    python -c "import roles; roles.main()" ROLE ARGS...
with this folder on the import path (see `spawn`)."""

import asyncio
import ctypes
import os
import subprocess
import sys
import threading
import time

import velmor._velmor as v
import catalogue
from catalogue import START, Record, step

HERE = os.path.dirname(os.path.abspath(__file__))


def killable(record, opening_delay):
    """a, long, c: "long" stalls for a minute at its first attempt in a run
    (so the test can kill whoever runs it) and returns at once later."""

    def long(x):
        record.add(x[0], "long")
        if record.count(x[0], "long") == 1:
            time.sleep(60)
        return x + ["long"]

    steps = ([START] if opening_delay else []) + ["a", "long", "c"]
    builder = v.PyFlowBuilder("killable-parked" if opening_delay else "killable")
    for s in steps:
        if isinstance(s, tuple):
            getattr(builder, s[0])(*s[1:])
        else:
            builder.then(s)
    return builder.build(), {"a": step(record, "a"), "long": long, "c": step(record, "c")}


def stalling_fork(record, stall=3.0):
    """start, a, a fork of f1 and f2, and a join that returns the branches'
    outputs: each branch task stalls for `stall` seconds at its first call in
    a run, and names the process that ran it in its output."""

    def stalling(name):
        def task(x):
            record.add(x[0], name)
            if record.count(x[0], name) == 1:
                time.sleep(stall)
            return x + [f"{name}@{os.getpid()}"]

        return task

    def join(branches):
        record.add(branches["f1"][0], "join")
        return branches

    builder = v.PyFlowBuilder("stalling-fork")
    builder.delay(*START[1:])
    builder.then("a")
    builder.add_fork([[("f1", None)], [("f2", None)]], "join")
    tasks = {"a": step(record, "a"), "f1": stalling("f1"), "f2": stalling("f2"), "join": join}
    return builder.build(), tasks


def gated(record, kind, gate):
    """a, long, c: "long" (a coroutine function when `kind` is "coroutine",
    else a plain one) records its start as "long" and, at its first call in a
    run, waits until the file `gate` exists (a minute at most) before it
    records its end as "long:end"; later calls return at once. Its output
    names the process that ran it."""

    def opening(x):
        record.add(x[0], "long")
        return record.count(x[0], "long") == 1

    def closing(x):
        record.add(x[0], "long:end")
        return x + [f"long@{os.getpid()}"]

    async def long_coroutine(x):
        if opening(x):
            for _ in range(1200):
                if os.path.exists(gate):
                    break
                await asyncio.sleep(0.05)
        return closing(x)

    def long_plain(x):
        if opening(x):
            for _ in range(1200):
                if os.path.exists(gate):
                    break
                time.sleep(0.05)
        return closing(x)

    builder = v.PyFlowBuilder("gated")
    for name in ["a", "long", "c"]:
        builder.then(name)
    long = long_coroutine if kind == "coroutine" else long_plain
    return builder.build(), {"a": step(record, "a"), "long": long, "c": step(record, "c")}


def selected(record, names):
    cases = catalogue.cases(record)
    return [c for c in cases if c.name in names] if names else cases


def until_stdin_closes():
    closed = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), closed.set()), daemon=True).start()
    return closed


def main():
    role, url, path, *rest = sys.argv[1:]
    record = Record(path)
    backend = v.PyPostgresBackend(url)
    if role == "worker":
        worker_id, ttl, *names = rest
        served = catalogue.served(selected(record, names))
        served += [killable(record, True), killable(record, False), stalling_fork(record)]
        handle = v.PyWorker(worker_id, backend, 0.01, float(ttl)).start(served)
        print("ready", flush=True)
        until_stdin_closes().wait()
        handle.shutdown()
        handle.join()
    elif role == "resume":
        copies, *names = rest
        engine = v.PyDurableEngine(backend)
        runs = [(f"{c.name}-{n}", c) for c in selected(record, names) for n in range(int(copies))]
        closed = until_stdin_closes()
        print("ready", flush=True)
        while not closed.is_set():
            for instance_id, case in runs:
                engine.resume(case.workflow, instance_id, case.registry)
    elif role == "run":
        (instance_id,) = rest
        wf, reg = killable(record, False)
        print("ready", flush=True)
        v.PyDurableEngine(backend).run(wf, instance_id, [instance_id], reg)
    elif role == "run-on-thread":
        (instance_id,) = rest
        wf, reg = killable(record, False)
        engine = v.PyDurableEngine(backend)
        threading.Thread(target=engine.run, args=(wf, instance_id, [instance_id], reg)).start()
        print("ready", flush=True)
        # Only the main thread ends: the process lives on in the run's thread.
        ctypes.CDLL(None).pthread_exit(None)
    elif role == "run-in-loop":
        instance_id, kind = rest
        wf, reg = gated(record, kind, path + ".gate")
        engine = v.PyDurableEngine(backend)

        async def main():
            # A synchronous call from the loop's thread: the engine runs a
            # coroutine task on a helper thread, the loop being busy.
            try:
                engine.run(wf, instance_id, [instance_id], reg)
            except KeyboardInterrupt:
                print("KeyboardInterrupt", threading.active_count() - 1, flush=True)

        print("ready", flush=True)
        # Not asyncio.run: its Ctrl-C handler would only cancel main() (at
        # its next await, after the run), where Python's own raises at once.
        loop = asyncio.new_event_loop()
        try:
            loop.run_until_complete(main())
        finally:
            loop.close()
        until_stdin_closes().wait()
    else:
        raise SystemExit(f"unknown role {role!r}")


def spawn(role, *args):
    """Starts a child process in `role`; returns it once it printed "ready"."""
    child = subprocess.Popen(
        [sys.executable, "-c", "import roles; roles.main()", role, *map(str, args)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        cwd=HERE,
        env=dict(os.environ, PYTHONPATH=HERE + os.pathsep + os.environ.get("PYTHONPATH", "")),
    )
    line = child.stdout.readline()
    if line != "ready\n":
        child.kill()
        raise AssertionError(f"{role} did not start: {line!r} {child.communicate()[1]}")
    return child


def finish(child, timeout=60):
    """Closes the child's stdin and returns (exit code, stderr)."""
    _, err = child.communicate(timeout=timeout)
    return child.returncode, err
