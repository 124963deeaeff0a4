"""What a step costs on the engines that keep nothing in a database: the
durable engine on the in-memory store (it checkpoints every step into the
store's map) and the in-process engine (no checkpoints at all). Also the two
rough figures of the earlier script: building and hashing a long workflow,
and a durable fork of many branches.

Not thread-safe: one case at a time.
"""

import time

from velmor import _velmor as velmor

from workloads import Chain, check_completed, constant_tasks, percentile


def _summary(samples, wall, runs):
    return {
        "runs": runs,
        "steps": len(samples),
        "p50_us": percentile(samples, 50) * 1e6,
        "p99_us": percentile(samples, 99) * 1e6,
        "mean_us": wall / len(samples) * 1e6,
    }


def _repeat(chain, run_once, min_steps, budget_secs):
    samples, wall, runs = [], 0.0, 0
    while runs == 0 or (len(samples) < min_steps and wall < budget_secs):
        secs, steps, _ = chain.timed(lambda: run_once(runs))
        samples += steps
        wall += secs
        runs += 1
    return _summary(samples, wall, runs)


def durable_in_memory(n, size, min_steps, budget_secs):
    engine = velmor.PyDurableEngine(velmor.PyInMemoryBackend())
    chain = Chain(f"chain{n}", n, size)

    def once(r):
        check_completed(engine.run(chain.workflow, f"r{r}", 0, chain.tasks), f"a chain of {n}")

    return _repeat(chain, once, min_steps, budget_secs)


def in_process(n, size, min_steps, budget_secs):
    engine = velmor.PyWorkflowEngine()
    chain = Chain(f"chain{n}", n, size)
    return _repeat(chain, lambda r: engine.run(chain.workflow, 0, chain.tasks), min_steps,
                   budget_secs)


def build_and_hash(tasks):
    """Microseconds per task to build (and hash) a chain of `tasks` tasks."""
    start = time.perf_counter()
    flow = velmor.PyFlowBuilder("long")
    for k in range(tasks):
        flow.then(f"s{k}")
    flow.build()
    return (time.perf_counter() - start) / tasks * 1e6


def durable_fork(branches, runs):
    """Microseconds per task of durable runs, in memory, of a task, a fork of
    `branches` one-task branches and their join."""
    flow = velmor.PyFlowBuilder("fork")
    flow.then("s0")
    flow.add_fork([[(f"s{k}", None)] for k in range(1, branches + 1)], f"s{branches + 1}")
    workflow = flow.build()
    tasks = constant_tasks(branches + 2, 10)
    engine = velmor.PyDurableEngine(velmor.PyInMemoryBackend())
    start = time.perf_counter()
    for r in range(runs):
        check_completed(engine.run(workflow, f"f{r}", 0, tasks), "a fork")
    return (time.perf_counter() - start) / (runs * (branches + 2)) * 1e6
