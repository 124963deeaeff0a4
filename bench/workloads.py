"""The workflows that the bench runs, and the clock that times their steps.

A chain is a workflow of n tasks in a row. Every task returns a payload of a
fixed size, distinct per task and made of random base64 text, so that
neither the store's compression nor repeated values make a large output
cheaper than it is. The size counts the output's JSON text, the bytes that
cross into the engine: a 10-byte output is a string of 8 characters.

Not thread-safe: a Chain's step clock serves one run at a time.
"""

import base64
import os
import time

from velmor import _velmor as velmor


def payloads(size, count):
    """`count` distinct strings whose JSON texts are `size` bytes long."""
    chars = max(size - 2, 0)
    return [base64.b64encode(os.urandom(chars)).decode()[:chars] for _ in range(count)]


def chain_workflow(name, n, first=None):
    """A chain of tasks s0 .. s{n-1}, after the node that `first` adds."""
    flow = velmor.PyFlowBuilder(name)
    if first:
        first(flow)
    for k in range(n):
        flow.then(f"s{k}")
    return flow.build()


def constant_tasks(n, size):
    """Tasks s0 .. s{n-1} that return their payloads, untimed."""
    return {f"s{k}": (lambda _, p=p: p) for k, p in enumerate(payloads(size, n))}


class ChainCut(Exception):
    """Raised by a chain's task to end a run that has used up its budget."""


class Chain:
    """A chain of n tasks whose outputs are `size` bytes each; it notes when
    each task is called, so that a run yields the time of every step.

    A run may be cut short: with `deadline` (a time.perf_counter value) set,
    the first task called after it raises ChainCut; with `limit` set, the
    task after the limit's number of steps does. The engine then ends the
    run as failed, having checkpointed every step before the cut."""

    def __init__(self, name, n, size):
        self.n = n
        self.size = size
        self.workflow = chain_workflow(name, n)
        self.marks = []
        self.deadline = None
        self.limit = None
        self.cut = False
        clock = time.perf_counter

        def task(output):
            def call(_):
                now = clock()
                self.marks.append(now)
                if (self.deadline is not None and now > self.deadline) or (
                    self.limit is not None and len(self.marks) > self.limit
                ):
                    self.cut = True
                    raise ChainCut()
                return output

            return call

        self.tasks = {f"s{k}": task(p) for k, p in enumerate(payloads(size, n))}

    def timed(self, run):
        """Calls `run()` once; answers its wall time, the time of each step
        and whether the run was cut. A step is a task's call, the checkpoint
        of its result and the store's checks before the next task: from one
        task's call to the next one's, and from the last task's call to the
        end of the run. What comes before the first task (the run's start) is
        counted in the wall time only. The wall time of a cut run ends at the call
        that cut it."""
        self.marks.clear()
        self.cut = False
        start = time.perf_counter()
        run()
        end = time.perf_counter()
        if self.cut:
            # The last call raised: the steps before it are whole.
            steps = [b - a for a, b in zip(self.marks, self.marks[1:])]
            return self.marks[-1] - start, steps, True
        ends = self.marks[1:] + [end]
        return end - start, [b - a for a, b in zip(self.marks, ends)], False


def percentile(samples, q):
    """The q-th percentile (0..100) of the samples, nearest rank."""
    ordered = sorted(samples)
    if not ordered:
        return float("nan")
    rank = max(1, -(-len(ordered) * q // 100))
    return ordered[int(rank) - 1]


def check_completed(status, what, cut=False):
    """Raises unless the run completed, or failed at a cut when `cut`."""
    if cut and status.is_failed() and "ChainCut" in (status.error or ""):
        return
    if not status.is_completed():
        raise RuntimeError(f"{what} did not complete: {status!r}")
