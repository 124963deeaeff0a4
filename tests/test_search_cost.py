"""What a worker's search costs, as users meet it: two databases made
through the module (stored_runs.py), a small one with a handful of each kind
of row the search cannot act on (see SMALL) and a large one with at least
10,000 of each
(20,000 ended runs with an event each), analysed as autovacuum would. For
each plan mode a session may use (left to PostgreSQL, after enough searches
that it picks generic plans; forced generic; forced custom), a worker polls
both, and each statement of its search reads at most twice the buffers per
call on the large database as on the small one (plus a few buffers per
descent into an index: see FLOOR). In the same databases a ready run, a due
delay, a due retry, an arrived event and a passed signal timeout are each
carried on by the first search that reaches them.

The buffers come from pg_stat_statements (shared blocks hit or read per
call), never from a clock. How the search's statements are told apart: while
the counts are taken the worker is the only client of its database, and it
has nothing it could act on, so every statement the database records then
is one of its searches. The counts are kept per database, so the test's own
reads of them (from the server's "postgres" database) are not among them.
The live runs are made and carried on after the counts are taken.

On a search that reads every stored row, a window of searches takes
minutes: the counts are then taken over MEASURED_SECS, and the worker's
sessions are ended to stop it.
"""

import json
import threading
import time

import pytest

import stored_runs
import velmor._velmor as v
from support import SERVER_URL, drop_database, new_database, psql, stored_state, wait_for

LARGE = stored_runs.counts(10_000, ended=20_000)
# A handful of each kind; and, as a database in use holds, 1,000 runs
# parked for a day, so that the index of runs that can go on some time is
# a level deeper than a single page. The search descends into it once per
# served workflow, and each level more costs every descent a buffer: the
# bound is about rows read, not about the levels a hundredfold more rows
# add to an index.
SMALL = dict(stored_runs.counts(4), elsewhere_parked=1_000)

# From a session's sixth run of a prepared statement on, PostgreSQL may use
# a generic plan: the counts are taken after the worker's session has
# searched more often than that (an idle worker searches on the session it
# used last: its pool hands out the most recently returned one).
WARM_SEARCHES = 8
MEASURED_SEARCHES = 50
MEASURED_SECS = 20
POLL_SECS = 0.005
# The worker that carries the live runs on polls more slowly, so that the
# searches it makes while the test reads their count are few.
FINDING_POLL_SECS = 0.1
RETRY_SECS = 0.5

PLAN_MODES = {"left to the server": None, "generic": "force_generic_plan",
              "custom": "force_custom_plan"}


# The runs the search can act on, one workflow each; the last task of each
# notes the searches made so far.
flow = stored_runs.flow
LIVE = {
    "ready": flow("live-ready", ("then", "live-pause"), ("then", "live-ready")),
    "due delay": flow("live-delay", ("delay", "nap", 0.001), ("then", "live-delay")),
    "due retry": flow("live-retry", ("delay", "nap", 0.001), (
        "then", "live-retry", v.PyTaskMetadata(retries=v.PyRetryPolicy(1, RETRY_SECS, 1.0)))),
    "arrived event": flow("live-event", ("wait_for_signal", "wait", "go"), ("then", "live-event")),
    "passed timeout": flow("live-timeout", ("wait_for_signal", "wait", "go", 0.001),
                           ("then", "live-timeout")),
}

# What a statement may read beyond twice its reads on the small database: a
# few buffers for each descent into an index, one per served workflow at
# most, since an index a hundredfold larger is a level or two deeper.
FLOOR = 3 * (len(stored_runs.SERVED) + len(LIVE))


def statements(database):
    """Calls and buffers per statement text recorded on `database` since the
    last reset."""
    out = psql(
        "SELECT COALESCE(json_object_agg(query, json_build_array(calls, buffers)), '{}') FROM "
        "(SELECT s.query, sum(s.calls) AS calls, "
        "sum(s.shared_blks_hit + s.shared_blks_read) AS buffers "
        "FROM pg_stat_statements s JOIN pg_database d ON d.oid = s.dbid "
        f"WHERE d.datname = '{database}' GROUP BY s.query) q")
    return {query: (int(c), int(b)) for query, (c, b) in json.loads(out).items()}


def reset_statements():
    psql("SELECT pg_stat_statements_reset()")


# The statement every search runs once, first, whatever it finds (it drops
# the claims that expired): its calls count the searches.
SEARCH_STARTS = "DELETE FROM velmor_task_claims WHERE expires_at"


def searches_made(database):
    """Searches made on `database` since the last reset."""
    return sum(calls for query, (calls, _) in statements(database).items()
               if query.startswith(SEARCH_STARTS))


class Database:
    def __init__(self, label, how_many):
        self.label = label
        self.url, self.name = new_database()
        # The test server counts statements only in the databases that ask
        # for it (scripts/pg-test-server.sh); every session opened here from
        # now on counts its own.
        psql(f"ALTER DATABASE {self.name} SET pg_stat_statements.track = 'top'")
        self.how_many = how_many

    def build(self):
        stored_runs.build(self.url, self.how_many)
        # As autovacuum would once that many rows were written.
        psql("VACUUM ANALYZE", self.url)


@pytest.fixture(scope="module")
def databases():
    if not SERVER_URL:
        pytest.skip("VELMOR_TEST_DATABASE_URL is not set: no PostgreSQL server")
    if "pg_stat_statements" not in psql("SHOW shared_preload_libraries"):
        pytest.skip("the server does not load pg_stat_statements "
                    "(scripts/pg-test-server.sh starts one that does)")
    psql("CREATE EXTENSION IF NOT EXISTS pg_stat_statements")
    made = [Database("small", SMALL), Database("large", LARGE)]
    try:
        started = time.monotonic()
        for db in made:
            db.build()
        print(f"\nbuilt both databases in {time.monotonic() - started:.0f} s")
        yield {db.label: db for db in made}
    finally:
        for db in made:
            drop_database(db.name)


class Searcher:
    """A worker polling one database in one plan mode, serving the stored
    runs' workflows and the live ones."""

    def __init__(self, db, poll):
        self.db = db
        self.backend = v.PyPostgresBackend(db.url)
        self.reached = {}
        self.failed_once = threading.Event()
        self.failed_at = None

        def note(kind):
            def task(x):
                self.reached[kind] = searches_made(db.name)
                return x
            return task

        def flaky(x):
            if not self.failed_once.is_set():
                self.failed_at = time.monotonic()
                self.failed_once.set()
                raise RuntimeError("once")
            return note("due retry")(x)

        live_tasks = {"live-ready": note("ready"), "live-delay": note("due delay"),
                      "live-retry": flaky, "live-event": note("arrived event"),
                      "live-timeout": note("passed timeout")}
        served = stored_runs.SERVED + [(wf, live_tasks) for wf in LIVE.values()]
        self.handle = v.PyWorker(f"searcher-{time.monotonic_ns()}", self.backend, poll,
                                 60.0).start(served)

    def stop(self):
        self.handle.shutdown()
        joined = threading.Thread(target=self.handle.join)
        joined.start()
        joined.join(10)
        if joined.is_alive():
            # A search that reads every stored row may take minutes; ending
            # its sessions ends it with an error, after which the worker stops.
            psql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                 f"WHERE datname = '{self.db.name}' AND pid <> pg_backend_pid()")
            joined.join()

    def wait_searches(self, n, timeout=120):
        if not wait_for(lambda: searches_made(self.db.name) >= n, timeout):
            sessions = psql("SELECT state, wait_event_type, wait_event, left(query, 80) "
                            f"FROM pg_stat_activity WHERE datname = '{self.db.name}'")
            pytest.fail(f"the worker made fewer than {n} searches on the {self.db.label} "
                        f"database; its sessions:\n{sessions}")

    def warm_up(self):
        self.wait_searches(searches_made(self.db.name) + WARM_SEARCHES)

    def idle_reads(self, all_searches):
        """Per statement, calls and buffers of a fixed number of searches
        that find nothing, on sessions old enough for generic plans.
        `all_searches`: the worker must make them all in the time given; a
        search that reads every stored row takes seconds, and then a few of
        them show it."""
        self.warm_up()
        reset_statements()
        made = wait_for(lambda: searches_made(self.db.name) >= MEASURED_SEARCHES, MEASURED_SECS)
        if all_searches and not made:
            self.wait_searches(MEASURED_SEARCHES, timeout=0)
        reads = statements(self.db.name)
        # The statements of the searches, not those a session the worker's
        # pool opens meanwhile runs once or twice.
        most = max(calls for calls, _ in reads.values())
        return {q: r for q, r in reads.items() if 2 * r[0] >= most}

    def searches_to_reach(self):
        """For each live kind, made ready while the worker polls and has
        nothing else to do: how many searches were counted after it could go
        on, up to the one that took it. The search under way when it became
        ready may miss it and be counted after, so 2 is the most for a run
        that the first search reaching it takes."""
        engine = v.PyDurableEngine(self.backend)
        pause = {"live-pause": lambda x: engine.pause(x) or x}

        def retry_due(_):
            assert self.failed_once.wait(30), "the retried task was never called"
            time.sleep(max(0.0, self.failed_at + RETRY_SECS + 0.01 - time.monotonic()))

        # Per kind: the tasks its run starts with, where run() leaves it, and
        # what makes it ready to go on from there.
        steps = [
            ("ready", pause, "is_paused", engine.unpause),
            ("due delay", {}, "is_waiting", lambda _: time.sleep(0.01)),
            ("arrived event", {}, "is_awaiting_signal", lambda i: engine.send_signal(i, "go", 1)),
            ("passed timeout", {}, "is_awaiting_signal", lambda _: time.sleep(0.01)),
            # The worker fails its task once; the retry is due soon after.
            ("due retry", {}, "is_waiting", retry_due),
        ]
        since = {}
        for kind, tasks, stopped, make_ready in steps:
            instance_id = f"{kind}-{time.monotonic_ns()}"
            status = engine.run(LIVE[kind], instance_id, instance_id, tasks)
            assert getattr(status, stopped)(), f"{kind}: {status!r}"
            make_ready(instance_id)
            since[kind] = searches_made(self.db.name)
            # One at a time: the worker takes one run per search.
            assert wait_for(lambda: stored_state(self.db.url, instance_id) == "Completed",
                            timeout=30), f"{kind}: not carried on"
        return {kind: self.reached[kind] - since[kind] for kind in LIVE}


def _table(mode, small, large):
    lines = [f"plan mode {mode}: buffers per call, small -> large (calls)"]
    for query in sorted(set(small) | set(large)):
        s, l = small.get(query), large.get(query)
        per = lambda r: f"{r[1] / r[0]:8.1f}" if r and r[0] else "       -"
        lines.append(f"  {per(s)} -> {per(l)} ({l[0] if l else 0:3d}): {query[:110]}")
    return "\n".join(lines)


@pytest.mark.parametrize("mode", list(PLAN_MODES))
def test_a_search_reads_what_it_can_act_on_not_what_is_stored(databases, mode):
    reads = {}
    for label in ("small", "large"):
        db = databases[label]
        setting = PLAN_MODES[mode]
        # For the sessions the worker opens from here on.
        psql(f"ALTER DATABASE {db.name} " +
             (f"SET plan_cache_mode = {setting}" if setting else "RESET plan_cache_mode"))
        reset_statements()
        searcher = Searcher(db, POLL_SECS)
        try:
            reads[label] = searcher.idle_reads(all_searches=label == "small")
        finally:
            searcher.stop()
    small, large = reads["small"], reads["large"]
    print("\n" + _table(mode, small, large))
    dearer = {q: (small[q][1] / small[q][0], large[q][1] / large[q][0]) for q in large
              if q in small and large[q][1] / large[q][0] > 2 * small[q][1] / small[q][0] + FLOOR}
    assert not dearer, f"statements dearer on the large database: {dearer}"
    assert set(large) == set(small), "the searches ran other statements on the two databases"

    for label in ("small", "large"):
        db = databases[label]
        searcher = Searcher(db, FINDING_POLL_SECS)
        try:
            searcher.warm_up()
            reached = searcher.searches_to_reach()
        finally:
            searcher.stop()
        print(f"  {label} database, searches from ready to taken: {reached}")
        late = {kind: n for kind, n in reached.items() if n > 2}
        assert not late, f"{label} database: runs not taken by the first search to reach them: {late}"
