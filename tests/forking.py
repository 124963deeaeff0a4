"""Programs that fork while they hold engines, backends and workers, run by
test_forks.py each in an interpreter of its own:

    python -c "import forking; forking.main()" PROGRAM STORE [URL] [ARG]

STORE is "memory" or "postgres" (with the database's URL). Each program
prints one line of JSON with what it saw; a program that hangs is killed by
the test. Forked children report by their exit status (wait_child): 0 when
all they checked held.

    share        four os.fork() children and a fork multiprocessing.Pool run
                 workflows on the parent's engine while the parent's threads do
    child-first  a child uses the parent's engine and worker handle before the
                 parent does; then the parent does (postgres)
    task-forks   a task forks a child that ends its copy of the walk (ARG:
                 "exit" by sys.exit(0), "raise" by raising in the task)
    resume       resume run ARG with a registry that records a rerun (postgres)
    own-engine   a child makes an engine of its own, runs, and sys.exit(0)s
    worker-exit  a child of a process whose worker runs uses the handle and
                 sys.exit(0)s
    thirty       thirty forks in a row while a worker with a short claim
                 lifetime and three engine threads are busy
    task-child-ends  a task forks a child that ends by ARG ("exit" by
                 sys.exit(3), "return" by returning, "raise" by raising) on
                 the thread ARG2: "worker" (a worker's), "helper" (the
                 engine's helper thread for a coroutine task)
    hundred      a hundred forks while other threads run their first
                 coroutine tasks; each child imports asyncio and runs one
    pid-reuse    (as pid 1 of a pid namespace of its own) a descendant given
                 its dead ancestor's pid uses that ancestor's engine and
                 worker handle, and exits
    killed-parent  a process with sessions open forks a long-lived child,
                 prints its pid and waits to be killed; the child (ARG)
                 "calls" after the death, writing its outcome to file ARG2, or
                 is "silent"
    freed-numbers  an engine and a worker run; the program prints the
                 numbers of its sockets and waits for a line on its stdin
                 (meanwhile the test may end its sessions); the same objects
                 run again, and the files and pipes opened next, which may
                 take the ended sessions' numbers, are checked in children
                 forked by os.fork, subprocess and a multiprocessing.Pool
"""

import json
import multiprocessing
import os
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import warnings

import velmor._velmor as v
from support import chain, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))

# Forking a process that runs threads is what these programs are about.
warnings.filterwarnings("ignore", "This process", DeprecationWarning)


# Two steps whose output tells the input: (x + 1) * 2.
DOUBLE = chain("add", "times", name="double")
DOUBLE_TASKS = {"add": lambda x: x + 1, "times": lambda x: x * 2}

# Tasks that a worker carries on, recording in this process the runs it
# finished (each run's input, or signal payload, is its instance id).
FINISHED = set()


def finish(x):
    FINISHED.add(x)
    return x


def slow(x):
    time.sleep(0.7)  # longer than half the short claim lifetime: renewed meanwhile
    return x


PARKED = chain("start", ("delay", "nap", 0.01), "slow", "finish", name="parked")
SIGNALLED = chain("start", ("wait_for_signal", "approval", "go"), "finish", name="signalled")
WORKER_TASKS = {"start": lambda x: x, "slow": slow, "finish": finish}

# Its middle task forks (task_forks).
FORKING = chain("a", "forks", "c", name="forking-task")


def backend_of(store, url):
    return v.PyInMemoryBackend() if store == "memory" else v.PyPostgresBackend(url)


def run_checked(engine, instance_id, x):
    """Runs DOUBLE; True when it completed with its own output and is stored so."""
    status = engine.run(DOUBLE, instance_id, x, DOUBLE_TASKS)
    if (status.status, status.output) != ("completed", (x + 1) * 2):
        print(f"{instance_id}: {status.status} {status.output!r}", file=sys.stderr)
        return False
    stored = engine.resume(DOUBLE, instance_id, DOUBLE_TASKS)
    return (stored.status, stored.output) == ("completed", (x + 1) * 2)


def in_child(body):
    """Forks a child that runs body() and leaves by os._exit: 0 when body()
    returned true. Returns the child's pid."""
    pid = os.fork()
    if pid == 0:  # the child
        code = 1
        try:
            code = 0 if body() else 1
        except BaseException:
            traceback.print_exc()
        finally:
            os._exit(code)
    return pid


def wait_child(pid, timeout=60.0):
    """The child's exit status (its exit code, or minus the signal that
    ended it), or None when it had not ended by the timeout (it is killed)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None


class Busy:
    """Threads that run DOUBLE on an engine over and over until stopped,
    counting their runs and keeping what went wrong."""

    def __init__(self, engine, name, count=4, also=None):
        self.engine = engine
        self.runs = [0] * count
        self.errors = []
        self.ids = []
        self._also = also
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._loop, args=(name, t)) for t in range(count)]
        for t in self._threads:
            t.start()
        wait_for(lambda: all(self.runs))

    def _loop(self, name, t):
        while not self._stop.is_set():
            instance_id = f"{name}-{t}-{self.runs[t]}"
            try:
                if not run_checked(self.engine, instance_id, self.runs[t]):
                    self.errors.append(f"{instance_id} went wrong")
                if self._also:
                    self._also(instance_id)
            except BaseException as e:
                self.errors.append(f"{instance_id}: {e!r}")
            self.ids.append(instance_id)
            self.runs[t] += 1

    def stop(self, timeout=60.0):
        """Stops the threads; the number still running after the timeout."""
        self._stop.set()
        for t in self._threads:
            t.join(timeout)
        return sum(t.is_alive() for t in self._threads)


# The engine that multiprocessing's forked pool processes inherit.
_ENGINE = None


def _pool_run(i):
    return run_checked(_ENGINE, f"pool-{os.getpid()}-{i}", i)


def share(store, url):
    global _ENGINE
    engine = _ENGINE = v.PyDurableEngine(backend_of(store, url))
    # The engine has sessions open, and its renewal thread started, before
    # the forks.
    assert run_checked(engine, "before", 0)
    busy = Busy(engine, "parent")
    before = list(busy.runs)
    children = [
        in_child(lambda k=k: all(run_checked(engine, f"child-{k}-{i}", i) for i in range(20)))
        for k in range(4)
    ]
    with multiprocessing.get_context("fork").Pool(4) as pool:
        pool_ok = pool.map(_pool_run, range(16))
        pool.close()
        pool.join()
    codes = [wait_child(pid) for pid in children]
    # Every parent thread went on running while the children ran.
    went_on = all(after > runs for runs, after in zip(before, busy.runs))
    alive = busy.stop()
    return {"children": codes, "pool": pool_ok, "parent_errors": busy.errors,
            "threads_alive": alive, "went_on": went_on,
            "parent_ids": busy.ids + ["before"],
            "child_ids": [f"child-{k}-{i}" for k in range(4) for i in range(20)]}


def child_first(store, url):
    backend = backend_of(store, url)
    engine = v.PyDurableEngine(backend)
    handle = v.PyWorker("w", backend, 0.01).start([(SIGNALLED, WORKER_TASKS)])
    # Neither the engine nor the handle has made a call: the child's are the
    # first on the sessions they hold (making the backend opened one).
    pid = in_child(lambda: run_checked(engine, "child-run", 1)
                   and engine.send_signal("child-run", "go", 1) is None
                   and handle.send_signal("child-run", "go", 2) is None)
    code = wait_child(pid)
    runs = [run_checked(engine, f"parent-run-{i}", i) for i in range(5)]
    for i in range(100):
        engine.send_signal("parent-events", "go", i)
        handle.send_signal("parent-events", "go", i)
    handle.shutdown()
    handle.join()
    return {"child": code, "runs": runs}


def task_forks(store, url, mode):
    backend = backend_of(store, url)
    engine = v.PyDurableEngine(backend)
    parent = os.getpid()
    seen = {"calls": 0}

    def forks(x):
        seen["calls"] += 1
        pid = os.fork()
        if pid == 0:  # the child, inside its copy of the task and the walk
            if mode == "exit":
                sys.exit(0)
            raise ValueError("raised in the forked child")
        seen["child"] = wait_child(pid)
        seen["meanwhile"] = resume_elsewhere(store, url, backend)
        return x + 1

    tasks = {"a": lambda x: x, "forks": forks, "c": lambda x: x * 10}
    wf = FORKING
    try:
        status = engine.run(wf, "i", 1, tasks)
    except v.WorkflowError as e:
        if os.getpid() == parent:
            raise
        # The child's copy of the walk, stopped at its first write.
        print(str(e), file=sys.stderr, flush=True)
        os._exit(3)
    return {"status": status.status, "output": status.output, "calls": seen["calls"],
            "child": seen["child"], "meanwhile": seen["meanwhile"],
            "after": resume_elsewhere(store, url, backend)}


# A registry under which a resume that runs the forking task again says so.
RERUN_TASKS = {"a": lambda x: x, "forks": lambda x: "rerun", "c": lambda x: x}


def resume_elsewhere(store, url, backend):
    """A resume of run "i" by another runner: another process on PostgreSQL,
    another engine on another thread in memory. Its status."""
    if store == "postgres":
        done = subprocess.run(
            [sys.executable, "-c", "import forking; forking.main()", "resume", store, url, "i"],
            capture_output=True, text=True, timeout=60, cwd=HERE,
            env=dict(os.environ, PYTHONPATH=HERE + os.pathsep + os.environ.get("PYTHONPATH", "")))
        return done.stdout.strip() or done.stderr
    found = []
    t = threading.Thread(target=lambda: found.append(resume(backend, "i")))
    t.start()
    t.join(60)
    return found[0] if found else "hung"


def resume(backend, instance_id):
    engine = v.PyDurableEngine(backend)
    return engine.resume(FORKING, instance_id, RERUN_TASKS).status


def own_engine(store, url):
    backend = backend_of(store, url)
    engine = v.PyDurableEngine(backend)
    assert run_checked(engine, "parent", 1)
    pid = os.fork()
    if pid == 0:
        own = v.PyDurableEngine(backend)
        sys.exit(0 if run_checked(own, "child", 2) else 3)
    return {"child": wait_child(pid)}


def worker_exit(store, url):
    backend = backend_of(store, url)
    engine = v.PyDurableEngine(backend)
    handle = v.PyWorker("w", backend, 0.01).start([(SIGNALLED, WORKER_TASKS)])
    assert engine.run(SIGNALLED, "parked", None, WORKER_TASKS).status == "awaiting_signal"
    pid = os.fork()
    if pid == 0:
        handle.join()  # at once: the worker does not run here
        handle.shutdown()
        if store == "postgres":
            handle.send_signal("parked", "go", "parked")
        sys.exit(0)
    code = wait_child(pid, 20)
    if store == "memory":
        handle.send_signal("parked", "go", "parked")
    parked_done = wait_for(lambda: "parked" in FINISHED)
    status = engine.run(SIGNALLED, "after", None, WORKER_TASKS).status
    handle.send_signal("after", "go", "after")
    after_done = wait_for(lambda: "after" in FINISHED)
    handle.shutdown()
    handle.join()
    return {"child": code, "parked": parked_done, "after": (status, after_done)}


def thirty(store, url):
    backend = backend_of(store, url)
    engine = v.PyDurableEngine(backend)
    handle = v.PyWorker("w", backend, 0.01, 1.0).start([(PARKED, WORKER_TASKS)])
    parked = []

    def park(instance_id):
        # A few runs for the worker, each renewing its claim in its slow task.
        if len(parked) < 12 and instance_id.endswith("0"):
            parked.append("parked-" + instance_id)
            engine.run(PARKED, parked[-1], parked[-1], WORKER_TASKS)

    busy = Busy(engine, "parent", count=3, also=park)
    codes = []
    for n in range(30):
        pid = in_child(lambda n=n: run_checked(engine, f"fork-{n}", n)
                       and handle.send_signal(f"fork-{n}", "none", n) is None)
        codes.append(wait_child(pid, 30))
    alive = busy.stop()
    served = wait_for(lambda: all(p in FINISHED for p in parked), timeout=120)
    handle.shutdown()
    handle.join()
    return {"children": codes, "parent_errors": busy.errors, "threads_alive": alive,
            "served": served, "parked": len(parked),
            "child_ids": [f"fork-{n}" for n in range(30)]}


# The task forks; its output is how the child ended (its exit status).
CHILD_ENDS = chain(("delay", "nap", 0.01), "forks", "finish", name="child-ends")


def task_child_ends(store, url, mode, where):
    backend = backend_of(store, url)
    engine = v.PyDurableEngine(backend)
    calls, ended = [], []

    def child_ends():
        if mode == "exit":
            sys.exit(3)
        if mode == "raise":
            raise ValueError("raised in the forked child")
        return "the child's return"

    def forks(x):
        calls.append(x)
        pid = os.fork()
        if pid == 0:
            return child_ends()
        return wait_child(pid, 30)

    async def forks_async(x):
        return forks(x)

    tasks = {"forks": forks if where == "worker" else forks_async,
             "finish": lambda x: ended.append(x) or x}
    if where == "worker":
        assert engine.run(CHILD_ENDS, "i", 1, tasks).status == "waiting"
        handle = v.PyWorker("w", backend, 0.05).start([(CHILD_ENDS, tasks)])
        wait_for(lambda: ended, timeout=60)
        handle.shutdown()
        handle.join()
    else:
        async def loop_running(call, *args):
            # A loop runs on this thread: the coroutine task runs on a helper.
            return call(CHILD_ENDS, "i", *args, tasks)

        import asyncio
        assert asyncio.run(loop_running(engine.run, 1)).status == "waiting"
        time.sleep(0.05)
        asyncio.run(loop_running(engine.resume))
    status = engine.resume(CHILD_ENDS, "i", tasks)
    return {"status": status.status, "output": status.output, "calls": len(calls)}


async def coroutine_task(x):
    return x + 1


COROUTINE = chain("co", name="coroutine")
COROUTINE_TASKS = {"co": coroutine_task}


def hundred(store, url):
    stop = threading.Event()
    runs = [0, 0, 0]

    def loop(t):
        # Engines of their own: each thread's first run is a first coroutine
        # task of the process's.
        engine = v.PyDurableEngine(backend_of(store, url))
        while not stop.is_set():
            engine.run(COROUTINE, f"t{t}-{runs[t]}", runs[t], COROUTINE_TASKS)
            runs[t] += 1

    def child():
        import asyncio
        engine = v.PyDurableEngine(v.PyInMemoryBackend())
        ran = engine.run(COROUTINE, "child", 1, COROUTINE_TASKS).output == 2
        return ran and asyncio.run(coroutine_task(1)) == 2

    threads = [threading.Thread(target=loop, args=(t,)) for t in range(3)]
    for t in threads:
        t.start()
    pids = [in_child(child) for _ in range(100)]
    during = sum(runs)
    deadline = time.monotonic() + 60
    codes = [wait_child(pid, max(0.1, deadline - time.monotonic())) for pid in pids]
    went_on = sum(runs) > during
    stop.set()
    for t in threads:
        t.join(60)
    return {"children": codes, "went_on": went_on and all(runs)}


def claimed_as_itself(url):
    """A task (PostgreSQL): whether the claim it runs under names this
    process by its pid and its start, as a runner judging the holder gone
    reads them."""
    start = open("/proc/self/stat").read().rsplit(")", 1)[1].split()[19]
    holder = subprocess.run(
        ["psql", url, "-Atc", "SELECT worker_id FROM velmor_task_claims"],
        capture_output=True, text=True, check=True).stdout.strip()
    return f":{os.getpid()}:{start}:" in holder


WHOAMI = chain("whoami", name="whoami")
WHOAMI_TASKS = {"whoami": claimed_as_itself}


def pid_reuse(store, url):
    """Pid 1 of a namespace of its own: forks the ancestor, which forks the
    child and dies; the child forks a descendant with a new pid, then one
    with the ancestor's."""
    report_r, report_w = os.pipe()
    go_r, go_w = os.pipe()
    ancestor = os.fork()
    if ancestor == 0:
        ancestor = os.getpid()
        backend = backend_of(store, url)
        engine = v.PyDurableEngine(backend)
        handle = v.PyWorker("w", backend, 0.01).start([(SIGNALLED, WORKER_TASKS)])
        ok = run_checked(engine, "ancestor", 1)
        if os.fork() == 0:  # the child
            seen = {}
            try:  # a descendant's SystemExit passes by, ending it as it asked
                os.read(go_r, 1)  # the ancestor is gone, its pid free
                for name, next_pid in (("fresh", None), ("reused", ancestor)):
                    if next_pid is not None:
                        with open("/proc/sys/kernel/ns_last_pid", "w") as f:
                            f.write(str(next_pid - 1))
                    pid = os.fork()
                    if pid == 0:  # the descendant
                        done = run_checked(engine, f"descendant-{os.getpid()}", 2)
                        named = store == "memory" or engine.run(
                            WHOAMI, f"whoami-{os.getpid()}", url, WHOAMI_TASKS).output
                        handle.join()  # at once: the worker is the ancestor's
                        handle.shutdown()
                        sys.exit(0 if done and named else 1)
                    seen[name] = {"pid_was_ancestors": pid == ancestor,
                                  "exit": wait_child(pid, 60)}
            except Exception:
                traceback.print_exc()
            os.write(report_w, json.dumps(seen).encode() + b"\n")
            os._exit(0)
        os.write(report_w, b"ready\n" if ok else b"failed\n")
        os._exit(0)  # dies with its worker running and its sessions open
    report = os.fdopen(report_r)
    assert report.readline() == "ready\n"
    os.waitpid(ancestor, 0)
    os.write(go_w, b"g")
    return json.loads(report.readline())


def killed_parent(store, url, child_does, outcome_path=None):
    backend = backend_of(store, url)
    engine = v.PyDurableEngine(backend)
    # Sessions of every kind: the engine's, the worker's and (its claims
    # renewed in the slow task) the renewal session.
    handle = v.PyWorker("w", backend, 0.01, 1.0).start([(PARKED, WORKER_TASKS)])
    assert run_checked(engine, "parent", 1)
    engine.run(PARKED, "parked", "parked", WORKER_TASKS)
    assert wait_for(lambda: "parked" in FINISHED)
    parent = os.getpid()
    child = os.fork()
    if child == 0:
        if child_does == "calls":
            while os.getppid() == parent:
                time.sleep(0.01)
            outcome = run_checked(engine, "child", 2) and run_checked(engine, "child-2", 3)
            with open(outcome_path, "w") as f:
                f.write(json.dumps(outcome))
        time.sleep(120)
        os._exit(0)
    print(json.dumps({"child": child}), flush=True)
    time.sleep(120)
    handle.shutdown()


# The engine runs its first step; the worker carries it on past the delay.
NAPPING = chain("start", ("delay", "nap", 0.01), "finish", name="napping")


def served(engine, name):
    """A run of the engine's and one the worker carries on, both completed.
    A call may fail on a session the server has just ended: then both are
    tried again under new ids."""
    for attempt in range(100):
        try:
            napping = f"{name}-napping-{attempt}"
            engine.run(NAPPING, napping, napping, WORKER_TASKS)
            if run_checked(engine, f"{name}-{attempt}", attempt) and wait_for(
                    lambda: napping in FINISHED, timeout=30):
                return True
        except v.BackendError as e:
            print(f"{name}, try {attempt}: {e}", file=sys.stderr)
            time.sleep(0.1)
    return False


def open_files():
    """The process's descriptors and what each names, by fstat: (mode,
    device, inode)."""
    found = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            st = os.fstat(int(name))
        except OSError:
            continue  # the listing's own
        found[int(name)] = (st.st_mode, st.st_dev, st.st_ino)
    return found


def square(x):
    return x * x


def freed_numbers(store, url):
    # The first sessions take numbers above these, which are closed once
    # they are open: sessions opened after the first ones ended take these
    # lower numbers, and the ended ones' stay free for the files below.
    padding = [os.open(os.devnull, os.O_RDONLY) for _ in range(4)]
    backend = backend_of(store, url)
    engine = v.PyDurableEngine(backend)
    handle = v.PyWorker("w", backend, 0.02).start([(NAPPING, WORKER_TASKS)])
    first = served(engine, "first")
    sockets = sorted(fd for fd, (mode, _, _) in open_files().items() if stat.S_ISSOCK(mode))
    for fd in padding:
        os.close(fd)
    print(json.dumps({"sockets": sockets}), flush=True)
    sys.stdin.readline()  # the test ends the sessions meanwhile, or not
    second = served(engine, "second")

    # The lowest free numbers, those of ended sessions among them.
    pipes = [os.pipe() for _ in range(20)]
    temps = [tempfile.TemporaryFile() for _ in range(4)]
    mine = [fd for pair in pipes for fd in pair] + [t.fileno() for t in temps]
    for r, w in pipes:
        os.write(w, b"to the child")
    # Every file but the sessions' sockets, as the parent has it.
    files = {fd: what for fd, what in open_files().items() if not stat.S_ISSOCK(what[0])}

    def child():
        seen = open_files()
        differ = sorted(fd for fd, what in files.items() if seen.get(fd) != what)
        got = [os.read(r, 100) for r, _ in pipes]
        for r, w in pipes:
            os.write(w, f"from the child through {w}".encode())
        for t in temps:
            os.pwrite(t.fileno(), f"from the child into {t.fileno()}".encode(), 0)
        if differ or got != [b"to the child"] * len(pipes):
            print(f"other files under {differ}; read {got}", file=sys.stderr)
            return False
        return True

    code = wait_child(in_child(child))
    arrived = []
    for r, w in pipes:
        os.set_blocking(r, False)
        try:
            arrived.append(os.read(r, 100) == f"from the child through {w}".encode())
        except BlockingIOError:
            arrived.append(False)
    arrived += [os.pread(t.fileno(), 100, 0) == f"from the child into {t.fileno()}".encode()
                for t in temps]
    for r, w in pipes:
        os.close(r)
        os.close(w)
    for t in temps:
        t.close()

    # The same numbers, free again, for the pipes that take a child
    # process's output (moved up by one number at a time), then a pool's.
    echoes = []
    for shift in range(max(sockets)):
        fillers = [os.open(os.devnull, os.O_RDONLY) for _ in range(shift)]
        echo = subprocess.run(["echo", "hello"], capture_output=True, preexec_fn=lambda: None,
                              timeout=30)
        echoes.append([echo.returncode, echo.stdout.decode()])
        for fd in fillers:
            os.close(fd)
    with multiprocessing.get_context("fork").Pool(2) as pool:
        try:
            mapped = pool.map_async(square, range(20)).get(timeout=30)
        except multiprocessing.TimeoutError:
            mapped = "timed out"
    handle.shutdown()
    handle.join()
    return {"runs": [first, second], "reused": sorted(set(mine) & set(sockets)),
            "child": code, "arrived": arrived,
            "echoes": sorted(set(map(tuple, echoes))), "pool": mapped}


PROGRAMS = {"share": share, "child-first": child_first, "task-forks": task_forks,
            "own-engine": own_engine, "worker-exit": worker_exit, "thirty": thirty,
            "task-child-ends": task_child_ends, "hundred": hundred, "pid-reuse": pid_reuse,
            "killed-parent": killed_parent, "freed-numbers": freed_numbers}


def main():
    name, store, *rest = sys.argv[1:]
    url = rest.pop(0) if store == "postgres" else None
    if name == "resume":
        print(resume(backend_of(store, url), *rest), flush=True)
        return
    print(json.dumps(PROGRAMS[name](store, url, *rest)), flush=True)


class MEMORY:
    """The in-memory store, for a program run on it alone."""
    kind = "memory"
    postgres = False


def command(name, store, *args):
    url = [store.url] if store.postgres else []
    return [sys.executable, "-c", "import forking; forking.main()", name, store.kind, *url,
            *map(str, args)]


ENV = dict(os.environ, PYTHONPATH=HERE + os.pathsep + os.environ.get("PYTHONPATH", ""))


def run(name, store, *args, timeout=180, prefix=()):
    """Runs a program in an interpreter of its own (after `prefix`, a
    command that runs it): (its JSON, its stderr); raises when it fails or
    hangs."""
    done = subprocess.run(
        [*prefix, *command(name, store, *args)],
        capture_output=True, text=True, timeout=timeout, cwd=HERE, env=ENV)
    assert done.returncode == 0, f"{name} failed ({done.returncode}): {done.stderr}"
    return json.loads(done.stdout.strip().splitlines()[-1]), done.stderr


def start(name, store, *args, stdin=None):
    """Starts a program in an interpreter of its own; its output is piped
    (and its input, with stdin=subprocess.PIPE)."""
    return subprocess.Popen(command(name, store, *args), stdin=stdin, stdout=subprocess.PIPE,
                            text=True, cwd=HERE, env=ENV)
