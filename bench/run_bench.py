"""Rough throughput figures for Velmor's engines on the in-memory store.

Run after `bash scripts/setup.sh`:  .venv/bin/python bench/run_bench.py
Prints one line per case: how many operations ran and how long they took.
"""

import time

from velmor import _velmor as velmor


def chain(length, name="bench"):
    flow = velmor.PyFlowBuilder(name)
    for i in range(length):
        flow.then(f"t{i}")
    return flow.build()


def timed(label, count, fn):
    start = time.perf_counter()
    fn()
    elapsed = time.perf_counter() - start
    print(f"{label:<44} {count:>8} in {elapsed:8.3f} s  ({count / elapsed:12.0f}/s)")


def main():
    tasks = {f"t{i}": (lambda x: x + 1) for i in range(1000)}

    timed("build + hash a 10,000-task workflow", 10_000, lambda: chain(10_000))

    small = chain(10)
    in_process = velmor.PyWorkflowEngine()
    timed("in-process runs of 10 tasks", 2_000 * 10,
          lambda: [in_process.run(small, 0, tasks) for _ in range(2_000)])

    engine = velmor.PyDurableEngine(velmor.PyInMemoryBackend())
    timed("durable runs of 10 tasks (checkpointed)", 1_000 * 10,
          lambda: [engine.run(small, f"i{n}", 0, tasks) for n in range(1_000)])

    long = chain(1_000, name="long")
    timed("one durable run of 1,000 tasks", 1_000,
          lambda: engine.run(long, "long-1", 0, tasks))

    flow = velmor.PyFlowBuilder("fork")
    flow.then("t0")
    flow.add_fork([[(f"t{i}", None)] for i in range(1, 51)], "t51")
    forked = flow.build()
    timed("durable runs of a 50-branch fork", 200 * 52,
          lambda: [engine.run(forked, f"f{n}", 0, tasks) for n in range(200)])


if __name__ == "__main__":
    main()
