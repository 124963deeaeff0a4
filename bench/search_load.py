"""Worker tasks per second next to the rows a search cannot act on: the
bench's worker measurement (throughput.py) in a small database and in a
large one that holds what a production database collects (tests/
stored_runs.py: ended runs with late events and cancels, parked runs with
early events, signal waits with another signal's event, runs waiting an hour
for a retry, and runs of workflows the workers do not serve, ready, parked
and due), all made through the module and analysed, as autovacuum would,
before the workers start. The workers serve the stored runs' workflows too,
so that only the runs of the other workflows are theirs to pass over for not
being served. A search on the large database should cost about what it
costs on the small one: the report gives the ratio of the two figures.

Each worker's sessions search hundreds of times, so all but their first
five searches use the plans PostgreSQL keeps for old sessions.

Not thread-safe: one measurement at a time.
"""

import os
import sys
import time

import throughput

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import stored_runs  # noqa: E402


def worker_tasks_next_to_stored_rows(server, processes, runs, each, log):
    """Worker tasks per second in a database with 4 rows of each kind and in
    one with `each` of each kind (twice as many ended runs)."""
    out = {"each": each, "processes": processes}
    for label, counts in (("small", stored_runs.counts(4)),
                          ("large", stored_runs.counts(each, ended=2 * each))):
        name, url = server.create_database()
        started = time.perf_counter()
        try:
            # The rows are the setting, not what is measured: they are written
            # without waiting for each commit's flush, and the workers' own
            # sessions wait again.
            server.sql(f"ALTER DATABASE {name} SET synchronous_commit = off")
            stored_runs.build(url, counts)
            server.sql(f"ALTER DATABASE {name} RESET synchronous_commit")
            server.sql("VACUUM ANALYZE", database=name)
        except BaseException:
            server.drop_database(name)
            raise
        log(f"search load: {label} database built in {time.perf_counter() - started:.0f} s")
        out[label] = throughput.worker_tasks_per_second(server, processes, runs,
                                                         database=(name, url), serve_stored=True)
    out["ratio"] = out["large"]["tasks_per_sec"] / out["small"]["tasks_per_sec"]
    return out
