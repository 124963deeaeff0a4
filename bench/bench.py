"""Velmor's benchmark: what a durable step costs on PostgreSQL and in memory,
and how many runs and worker tasks per second PostgreSQL carries.

Run it with `bash bench/run.sh [--quick]`, which sets up `.venv`, adds
matplotlib to it, and runs this file; this file starts a PostgreSQL server of
its own (pg_server.py) and stops it at the end. It prints the table and
leaves the table (bench.txt), the figures (bench.json) and the plot
(bench.png) in bench/results/, or in the folder given with --out.

What it measures (each module's docstring says how):
- steps_pg.py: chains of 10, 100 and 1,000 steps with outputs of 10 B and
  10 KB: ms per step (p50, p99, mean) and, per step, the statements, client
  round trips, commits and WAL bytes that the server and a counting proxy
  (round_trips.py) see;
- throughput.py: durable runs per second with 1, 4 and 16 threads, and
  worker tasks per second with 1, 2 and 4 worker processes
  (worker_process.py);
- search_load.py: worker tasks per second with 1 worker process in a small
  database and in one that holds 10,000 of each kind of row a search cannot
  act on, and the ratio of the two;
- steps_memory.py: the durable engine on the in-memory store and the
  in-process engine, per step.

A run that is still going when its time is up is cut (the table marks it):
on a store that writes the whole snapshot at every step, the last steps of
a long chain with large outputs take seconds each.
"""

import argparse
import datetime
import json
import os
import signal
import subprocess
import sys
import time

import report
import search_load
import steps_memory
import steps_pg
import throughput
from pg_server import BenchServer

HERE = os.path.dirname(os.path.abspath(__file__))

CHAINS = [10, 100, 1000]
SIZES = [10, 10 * 1024]
THREADS = [1, 4, 16]
PROCESSES = [1, 2, 4]

# Per mode: the timing pass's wanted steps and runs, its time budget per
# case, the time after which one run is cut, the counting pass's steps,
# seconds per thread count, runs per worker measurement, the rows of each
# kind next to which the workers are measured again, and the in-memory
# cases' wanted steps and budget.
MODES = {
    "full": dict(min_steps=2000, min_runs=3, budget=20.0, cut=150.0, count_steps=50,
                 thread_secs=10.0, worker_runs=400, search_each=10_000, memory_steps=20000, memory_budget=3.0),
    "quick": dict(min_steps=200, min_runs=1, budget=2.0, cut=5.0, count_steps=20,
                  thread_secs=2.0, worker_runs=40, search_each=500, memory_steps=2000, memory_budget=0.3),
}


def log(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", file=sys.stderr, flush=True)


def revision():
    try:
        head = subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", HERE, "status", "--porcelain", "--", ".."],
                               capture_output=True, text=True).stdout.strip()
        return head + (" with local changes" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown revision"


def measure_memory(results, m):
    for engine, run in [("PyDurableEngine(PyInMemoryBackend)", steps_memory.durable_in_memory),
                        ("PyWorkflowEngine", steps_memory.in_process)]:
        for size in SIZES:
            for n in CHAINS:
                log(f"in memory: {engine}, N = {n}, {size} B")
                row = run(n, size, m["memory_steps"], m["memory_budget"])
                results["memory_steps"].append(dict(row, engine=engine, n=n, size=size))
    results["memory_other"] = {
        "build and hash a chain of 10,000 tasks": steps_memory.build_and_hash(10_000),
        "durable runs in memory of a 50-branch fork": steps_memory.durable_fork(50, 200),
    }


def measure_pg(results, server, m):
    for size in SIZES:
        for n in CHAINS:
            log(f"PostgreSQL steps: N = {n}, {size} B: timing")
            timing = steps_pg.timing_pass(server, n, size, m["min_steps"], m["min_runs"],
                                          m["budget"], m["cut"])
            log(f"PostgreSQL steps: N = {n}, {size} B: counting"
                + (f" (cut at step {timing['cut_at']})" if timing["cut_at"] else ""))
            runs = max(1, m["count_steps"] // n)
            counts = steps_pg.counting_pass(server, n, size, runs, limit=timing["cut_at"])
            results["pg_steps"].append({"n": n, "size": size, "timing": timing, "counts": counts})
    for threads in THREADS:
        log(f"PostgreSQL runs per second: {threads} threads")
        row = throughput.runs_per_second(server, threads, m["thread_secs"])
        results["pg_threads"].append(dict(row, threads=threads, steps=throughput.CHAIN_STEPS,
                                          size=throughput.OUTPUT_SIZE))
    for processes in PROCESSES:
        log(f"PostgreSQL worker tasks per second: {processes} processes")
        row = throughput.worker_tasks_per_second(server, processes, m["worker_runs"])
        results["pg_workers"].append(dict(row, processes=processes, steps=throughput.CHAIN_STEPS,
                                          poll_ms=throughput.WORKER_POLL_SECS * 1e3))
    log(f"PostgreSQL worker tasks per second next to {m['search_each']:,} stored rows of each kind")
    results["search_load"] = search_load.worker_tasks_next_to_stored_rows(
        server, 1, m["worker_runs"], m["search_each"], log)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="a smoke run of about a minute: every case, few repetitions")
    parser.add_argument("--out", default=os.path.join(HERE, "results"),
                        help="folder for bench.txt, bench.json and bench.png")
    parser.add_argument("--server-dir", default=None,
                        help="parent folder of the server's throwaway data directory "
                             "(default: the system's temporary folder)")
    args = parser.parse_args()
    mode = "quick" if args.quick else "full"
    m = MODES[mode]

    # A terminated bench still stops its server: SystemExit unwinds the
    # server's context like Ctrl-C does.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    started = time.perf_counter()
    results = {
        "mode": mode,
        "title": f"Velmor bench ({mode}), {datetime.datetime.now():%Y-%m-%d %H:%M}, "
                 f"revision {revision()}, {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f} at start",
        "pg_steps": [], "pg_threads": [], "pg_workers": [], "memory_steps": [],
    }
    measure_memory(results, m)
    with BenchServer(args.server_dir) as server:
        results["setting"] = server.describe() + " (the bench's own server, 127.0.0.1)"
        log(results["setting"])
        measure_pg(results, server, m)
    results["secs"] = time.perf_counter() - started
    results["title"] += f", {os.getloadavg()[0]:.1f} at end"

    os.makedirs(args.out, exist_ok=True)
    text = report.table(results) + f"\n(took {results['secs']:.0f} s)\n"
    with open(os.path.join(args.out, "bench.txt"), "w") as f:
        f.write(text)
    with open(os.path.join(args.out, "bench.json"), "w") as f:
        json.dump(results, f, indent=1)
    png = os.path.join(args.out, "bench.png")
    report.plot(results, png)
    print(text)
    print(f"Written: {os.path.join(args.out, 'bench.txt')}, bench.json, bench.png")


if __name__ == "__main__":
    main()
