"""Workflows that take a run through each way it is carried on (chains,
retries, timeouts, delays and signal waits after tasks, forks with
multi-task branches, failing and missing tasks, and two workflows that give
one task id different callables), each with its task registry and the end a
run of it must reach.

Every workflow opens with a delay of no length, so an engine's `run` only
starts the run: whoever serves it carries it on from there. A run's input is
[instance id]; each task appends its name and records its call in a Record,
which several processes can share through a file."""

import json
import os
import threading
import time
from collections import Counter
from dataclasses import dataclass

import velmor._velmor as v
from support import wait_for

START = ("delay", "start", 0.0)
COMPLETED = "completed"
FAILED = "failed"
ENDED = ("Completed", "Failed", "Cancelled")


class Record:
    """The calls that tasks made, as (instance id, task id) pairs: kept in a
    list, or appended to the file at `path` (one short line per call, written
    at once with O_APPEND, so that several processes can share it)."""

    def __init__(self, path=None):
        self.path = path
        self._lock = threading.Lock()
        self._calls = []

    def add(self, instance_id, task_id):
        if self.path is None:
            with self._lock:
                self._calls.append((instance_id, task_id))
            return
        line = (json.dumps([instance_id, task_id]) + "\n").encode()
        fd = os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            os.write(fd, line)
        finally:
            os.close(fd)

    def calls(self):
        if self.path is None:
            with self._lock:
                return list(self._calls)
        try:
            with open(self.path) as f:
                return [tuple(json.loads(line)) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def count(self, instance_id, task_id):
        return self.calls().count((instance_id, task_id))

    def ran(self, instance_id, task_id):
        return (instance_id, task_id) in self.calls()


def run_id(value):
    """The instance id a task's input carries (a join's input: its branches')."""
    if isinstance(value, dict):
        value = next(iter(value.values()))
    return value[0]


def step(record, name, fn=None):
    """A task that records its call and appends its name (or returns fn(x))."""

    def task(x):
        record.add(run_id(x), name)
        return fn(x) if fn else x + [name]

    return task


@dataclass
class Case:
    name: str
    workflow: object
    registry: dict
    # The status a run ends with, and its output (completed) or error (failed),
    # as functions of the instance id.
    status: str
    end: object
    # How often each task runs in one run.
    calls: dict
    # A signal the run waits for after its first task: the test sends it, with
    # [instance id, name] as its payload.
    signal: str = None

    def expected_calls(self, instance_id):
        return Counter({(instance_id, task): n for task, n in self.calls.items()})


def _build(name, *steps, meta=None):
    builder = v.PyFlowBuilder(name)
    for s in steps:
        if isinstance(s, tuple):
            getattr(builder, s[0])(*s[1:])
        elif meta and s in meta:
            builder.then(s, meta[s])
        else:
            builder.then(s)
    return builder.build()


def cases(record):
    """The catalogue, its tasks recording into `record`."""

    def steps(*names):
        return {n: step(record, n) for n in names}

    def flaky(x):
        # Fails its first two attempts in each run, wherever they ran.
        record.add(run_id(x), "flaky")
        if record.count(run_id(x), "flaky") < 3:
            raise RuntimeError(f"attempt {record.count(run_id(x), 'flaky')}")
        return x + ["flaky"]

    def slow(x):
        record.add(run_id(x), "slow")
        time.sleep(0.25)
        return x + ["slow"]

    def bad(x):
        record.add(run_id(x), "bad")
        raise ValueError(f"bad {run_id(x)}")

    def join(branches):
        return [run_id(branches), branches["p1"][1:], branches["q1"][1:]]

    retry = {"flaky": v.PyTaskMetadata(retries=v.PyRetryPolicy(2, 0.02, 1.0))}
    timeout = {"slow": v.PyTaskMetadata(timeout_secs=0.05)}
    branches = [[("p1", None), ("p2", None)], [("q1", None), ("q2", None), ("q3", None)]]
    return [
        Case("chain", _build("chain", START, "a", "b", "c"), steps("a", "b", "c"),
             COMPLETED, lambda i: [i, "a", "b", "c"], {"a": 1, "b": 1, "c": 1}),
        Case("retry", _build("retry", START, "a", "flaky", "b", meta=retry),
             dict(steps("a", "b"), flaky=flaky),
             COMPLETED, lambda i: [i, "a", "flaky", "b"], {"a": 1, "flaky": 3, "b": 1}),
        Case("timeout", _build("timeout", START, "a", "slow", "b", meta=timeout),
             dict(steps("a", "b"), slow=slow),
             FAILED, lambda i: "Task 'slow' timed out after 50ms", {"a": 1, "slow": 1}),
        Case("delay", _build("delay", START, "a", ("delay", "nap", 0.05), "b"), steps("a", "b"),
             COMPLETED, lambda i: [i, "a", "b"], {"a": 1, "b": 1}),
        Case("signal", _build("signal", START, "a", ("wait_for_signal", "w", "go"), "b"),
             steps("a", "b"), COMPLETED, lambda i: [i, "go", "b"], {"a": 1, "b": 1}, signal="go"),
        Case("timed-wait", _build("timed-wait", START, "a", ("wait_for_signal", "w", "no", 0.05)),
             steps("a"), COMPLETED, lambda i: None, {"a": 1}),
        Case("fork", _build("fork", START, "a", ("add_fork", branches, "join"), "end"),
             dict(steps("a", "p1", "p2", "q1", "q2", "q3", "end"), join=step(record, "join", join)),
             COMPLETED,
             lambda i: [i, ["a", "p1", "p2"], ["a", "q1", "q2", "q3"], "end"],
             {t: 1 for t in ("a", "p1", "p2", "q1", "q2", "q3", "join", "end")}),
        Case("fail", _build("fail", START, "a", "bad", "b"), dict(steps("a", "b"), bad=bad),
             FAILED, lambda i: f"ValueError: bad {i}", {"a": 1, "bad": 1}),
        Case("missing", _build("missing", START, "a", "gone", "b"), steps("a", "b"),
             FAILED, lambda i: "Task 'gone' not found in any workflow registry", {"a": 1}),
        # Two workflows, one task id, two callables.
        Case("one", _build("one", START, "x"), {"x": step(record, "x", lambda x: x + ["one"])},
             COMPLETED, lambda i: [i, "one"], {"x": 1}),
        Case("two", _build("two", START, "y", "x"),
             dict(steps("y"), x=step(record, "x", lambda x: x + ["two"])),
             COMPLETED, lambda i: [i, "y", "two"], {"y": 1, "x": 1}),
    ]


def served(all_cases):
    """What PyWorker.start takes to serve every case."""
    return [(case.workflow, case.registry) for case in all_cases]


def start_runs(engine, cases, copies, prefix=""):
    """Starts `copies` runs of each case; returns the case of each instance id."""
    runs = {}
    for case in cases:
        for n in range(copies):
            instance_id = f"{prefix}{case.name}-{n}"
            status = engine.run(case.workflow, instance_id, [instance_id], {})
            assert status.status == "waiting", (instance_id, status)
            runs[instance_id] = case
    return runs


def send_signals(engine, record, runs):
    """Sends each run that waits for a signal its event once a worker has
    parked it there: after its first task ran, the worker holds the run (a
    resume reports it in progress) until it is parked (a resume, finding no
    event, reports the wait and changes nothing)."""
    for instance_id, case in runs.items():
        if case.signal:
            assert wait_for(lambda: record.ran(instance_id, "a"))
            assert wait_for(
                lambda: engine.resume(case.workflow, instance_id, {}).status == "awaiting_signal"
            )
            engine.send_signal(instance_id, case.signal, [instance_id, case.signal])


def all_ended(store, runs, timeout=30.0):
    return wait_for(lambda: not unended(store, runs), timeout)


def unended(store, runs):
    """The runs not yet ended, with their states."""
    return {i: s for i, s in store.states(list(runs)).items() if s not in ENDED}


def check_ends(engine, record, runs):
    """Each run ended as its case says, and ran each task as often as it says."""
    for instance_id, case in runs.items():
        status = engine.resume(case.workflow, instance_id, {})
        if case.status == COMPLETED:
            assert (status.status, status.output) == (COMPLETED, case.end(instance_id)), instance_id
        else:
            assert (status.status, status.error) == (case.status, case.end(instance_id)), instance_id
    expected = Counter()
    for instance_id, case in runs.items():
        expected += case.expected_calls(instance_id)
    ran = Counter(call for call in record.calls() if call[0] in runs)
    assert ran == expected
