"""What one durable step costs on PostgreSQL: its time, and the statements,
client round trips, commits and WAL bytes that the server sees for it.

Two passes per case, each on a database of its own:
- the timing pass runs chains straight against the server and times every
  step (see workloads.Chain.timed);
- the counting pass runs fewer chains through the counting proxy and reads
  the server's counters. Backends report their commit counts only when they
  go idle (at most every ten seconds) or end, so the pass works in cycles
  that end with the engine dropped and its sessions gone: one cycle with no
  measured runs (connect, warm-up run, close) and one with them; the
  difference, divided by the steps run, is the cost of a step. A run's start
  and end are spread over its steps.

Not thread-safe: one case at a time.
"""

import gc
import time

from velmor import _velmor as velmor

from pg_server import wait_until_idle
from round_trips import CountingProxy
from workloads import Chain, check_completed, percentile


def timing_pass(server, n, size, min_steps, min_runs, budget_secs, cut_secs):
    """Runs chains of n steps until min_steps steps and min_runs runs are
    done or the budget is spent (one run at least). A run still going after
    cut_secs is cut there, and no further run is made."""
    name, url = server.create_database()
    try:
        engine = velmor.PyDurableEngine(velmor.PyPostgresBackend(url))
        warm = Chain("warm", 3, size)
        check_completed(engine.run(warm.workflow, "warm", 0, warm.tasks), "warm-up run")
        chain = Chain(f"chain{n}", n, size)
        samples, first_run, wall, runs, cut = [], None, 0.0, 0, False
        while not cut and (
            runs == 0 or ((len(samples) < min_steps or runs < min_runs) and wall < budget_secs)
        ):
            status = []
            chain.deadline = time.perf_counter() + cut_secs
            secs, steps, cut = chain.timed(
                lambda: status.append(engine.run(chain.workflow, f"r{runs}", 0, chain.tasks))
            )
            check_completed(status[0], f"a chain of {n}", cut=cut)
            if first_run is None:
                first_run = steps
            samples += steps
            wall += secs
            runs += 1
        del engine
        gc.collect()
        if not samples:
            raise RuntimeError(f"a chain of {n} was cut before its first step ended")
        return {
            "runs": runs,
            "steps": len(samples),
            "cut_at": len(samples) if cut else None,
            "p50_ms": percentile(samples, 50) * 1e3,
            "p99_ms": percentile(samples, 99) * 1e3,
            "mean_ms": wall / len(samples) * 1e3,
            "first_run_ms": [s * 1e3 for s in first_run],
        }
    finally:
        server.drop_database(name)


def _cycle(server, proxy, name, chain, runs, size):
    """Connects through the proxy, runs a warm-up chain and `runs` chains,
    closes, and answers what the server and the proxy counted meanwhile."""
    before = dict(server.counters(name), round_trips=proxy.round_trips)
    engine = velmor.PyDurableEngine(velmor.PyPostgresBackend(server.url(name, port=proxy.port)))
    warm = Chain("warm", 3, size)
    check_completed(engine.run(warm.workflow, f"warm-{runs}", 0, warm.tasks), "warm-up run")
    for r in range(runs):
        status = engine.run(chain.workflow, f"c{r}", 0, chain.tasks)
        check_completed(status, f"a chain of {chain.n}", cut=chain.limit is not None)
    del engine
    gc.collect()
    wait_until_idle(server, name)
    # The proxy sees a connection's last bytes a moment after its session ends.
    time.sleep(0.2)
    after = dict(server.counters(name), round_trips=proxy.round_trips)
    return {k: after[k] - before[k] for k in before}


def counting_pass(server, n, size, runs, limit=None):
    """Counts per step over `runs` chains of n steps, each cut after `limit`
    steps when given (to match a timing pass that was cut there)."""
    name, _ = server.create_database()
    try:
        with CountingProxy(server.port) as proxy:
            # The first connection creates the schema; that is not a step's cost.
            velmor.PyPostgresBackend(server.url(name, port=proxy.port))
            gc.collect()
            wait_until_idle(server, name)
            chain = Chain(f"chain{n}", n, size)
            chain.limit = limit
            base = _cycle(server, proxy, name, chain, 0, size)
            measured = _cycle(server, proxy, name, chain, runs, size)
        steps = runs * (limit or n)
        return {k: (measured[k] - base[k]) / steps for k in base}
    finally:
        server.drop_database(name)
