"""Durable runs per second on PostgreSQL with several threads, and worker
tasks per second with several worker processes.

Threads: every thread has its own engine (and so its own connection pool)
on one database and runs short chains on instance ids of its own, back to
back, for a fixed time; all threads start together after a warm-up run.

Workers: a durable engine's `run` carries a run as far as it can on its own,
so the workers would find nothing to do behind it. The bench therefore runs
a workflow whose first node is a 1 ms delay: `run` parks every run there at
once. With all runs parked, the worker processes, already connected, are told
to start together; each serves the workflow with one `PyWorker` that polls
every millisecond, so a worker never idles while work is ready. Their task
search takes each run past its elapsed delay and carries it on task by task.
The figure is the runs' tasks (the delay not counted) divided by the time
from the start signal until the database shows every run completed.

Not thread-safe: one measurement at a time.
"""

import gc
import json
import os
import subprocess
import sys
import threading
import time

from velmor import _velmor as velmor

from workloads import check_completed, chain_workflow, constant_tasks

CHAIN_STEPS = 5
OUTPUT_SIZE = 10
WORKER_POLL_SECS = 0.001
WORKER_PROCESS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "worker_process.py")


def runs_per_second(server, threads, seconds):
    name, url = server.create_database()
    try:
        backend = velmor.PyPostgresBackend(url)
        workflow = chain_workflow("short", CHAIN_STEPS)
        tasks = constant_tasks(CHAIN_STEPS, OUTPUT_SIZE)
        engines = [velmor.PyDurableEngine(backend) for _ in range(threads)]
        begin = [0.0]
        # The last thread to arrive starts the clock as it releases them all.
        start = threading.Barrier(threads, action=lambda: begin.__setitem__(0, time.perf_counter()))
        counts = [0] * threads
        finished = [0.0] * threads
        errors = []

        def serve(t):
            engine = engines[t]
            try:
                check_completed(engine.run(workflow, f"warm-{t}", 0, tasks), "warm-up run")
            except BaseException as e:  # reported after the barrier
                errors.append(e)
            start.wait()
            deadline = begin[0] + seconds
            k = 0
            try:
                while not errors and time.perf_counter() < deadline:
                    check_completed(engine.run(workflow, f"t{t}-{k}", 0, tasks), "a short chain")
                    k += 1
            except BaseException as e:
                errors.append(e)
            counts[t] = k
            finished[t] = time.perf_counter()

        workers = [threading.Thread(target=serve, args=(t,)) for t in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        if errors:
            raise errors[0]
        elapsed = max(finished) - begin[0]
        del engines, backend
        gc.collect()
        runs = sum(counts)
        return {"runs": runs, "secs": elapsed, "runs_per_sec": runs / elapsed,
                "steps_per_sec": runs * CHAIN_STEPS / elapsed}
    finally:
        server.drop_database(name)


class _WorkerProcess:
    """A child process with one worker, driven by lines on its stdin."""

    def __init__(self, url, worker_id, serve_stored):
        self.proc = subprocess.Popen(
            [sys.executable, WORKER_PROCESS, url, worker_id, str(WORKER_POLL_SECS),
             str(CHAIN_STEPS), str(OUTPUT_SIZE)] + (["--serve-stored"] if serve_stored else []),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )

    def expect(self, word):
        line = self.proc.stdout.readline().strip()
        if not line.startswith(word):
            self.proc.kill()
            raise RuntimeError(f"worker process said {line!r}: {self.proc.stderr.read()}")
        return line[len(word):].strip()

    def tell(self, word):
        self.proc.stdin.write(word + "\n")
        self.proc.stdin.flush()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def worker_tasks_per_second(server, processes, runs, timeout_secs=600.0, database=None,
                            serve_stored=False):
    """`database`: the (name, URL) of a database to run in, which this drops
    at the end; without it, a new empty one. `serve_stored`: the workers
    serve the workflows of stored_runs.py's rows too."""
    name, url = database or server.create_database()
    children = []
    try:
        engine = velmor.PyDurableEngine(velmor.PyPostgresBackend(url))
        children = [_WorkerProcess(url, f"w{p}", serve_stored) for p in range(processes)]
        for child in children:
            child.expect("ready")
        workflow = chain_workflow("served", CHAIN_STEPS, first=lambda f: f.delay("start", 0.001))
        tasks = constant_tasks(CHAIN_STEPS, OUTPUT_SIZE)
        for r in range(runs):
            status = engine.run(workflow, f"r{r}", 0, tasks)
            if status.status != "waiting":
                raise RuntimeError(f"a run did not park at its delay: {status!r}")
        del engine
        gc.collect()

        begin = time.perf_counter()
        for child in children:
            child.tell("go")
        completed = 0
        while completed < runs:
            if time.perf_counter() - begin > timeout_secs:
                raise RuntimeError(f"workers completed {completed} of {runs} runs in {timeout_secs} s")
            time.sleep(0.02)
            # The runs' ids, "r" and a number, are one range of the primary
            # key (the bench's server sorts bytewise): a database that holds
            # other runs costs this look no more.
            completed = int(server.sql(
                "SELECT count(*) FROM velmor_workflow_snapshots WHERE instance_id >= 'r0' "
                "AND instance_id < 'r:' AND status = 'Completed'",
                database=name)[0][0])
        elapsed = time.perf_counter() - begin
        served = []
        for child in children:
            child.tell("stop")
            served.append(json.loads(child.expect("served")))
        tasks_run = runs * CHAIN_STEPS
        return {"runs": runs, "tasks": tasks_run, "secs": elapsed,
                "tasks_per_sec": tasks_run / elapsed, "per_worker": served}
    finally:
        for child in children:
            child.close()
        server.drop_database(name)
