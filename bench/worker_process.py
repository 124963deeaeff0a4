"""One worker process of the bench (see throughput.py): connects, says
"ready", starts a PyWorker serving the bench's delayed chain at "go", and at
"stop" shuts it down, joins it and says how many tasks it ran.

Usage: worker_process.py URL WORKER_ID POLL_SECS STEPS OUTPUT_SIZE [--serve-stored]

With --serve-stored it also serves the workflows of the rows that
tests/stored_runs.py stores, which a search must pass over.
"""

import json
import os
import sys

from velmor import _velmor as velmor

from workloads import chain_workflow, payloads

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))


def main():
    url, worker_id, poll, steps, size = sys.argv[1:6]
    serve_stored = sys.argv[6:] == ["--serve-stored"]
    steps, size = int(steps), int(size)
    ran = [0]

    def task(output):
        def call(_):
            ran[0] += 1
            return output

        return call

    tasks = {f"s{k}": task(p) for k, p in enumerate(payloads(size, steps))}
    workflow = chain_workflow("served", steps, first=lambda f: f.delay("start", 0.001))
    worker = velmor.PyWorker(worker_id, velmor.PyPostgresBackend(url), float(poll), 60.0)
    print("ready", flush=True)
    if sys.stdin.readline().strip() != "go":
        return
    served = [(workflow, tasks)]
    if serve_stored:
        import stored_runs

        served += stored_runs.SERVED
    handle = worker.start(served)
    sys.stdin.readline()  # "stop", or the end of input
    handle.shutdown()
    handle.join()
    print("served", json.dumps(ran[0]), flush=True)


if __name__ == "__main__":
    main()
