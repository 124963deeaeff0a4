"""Claims under the faults real machines see: a database that is gone for a
second around a renewal or as a run ends (also once the program has let go
of the engine or worker that could not give its claim back, and also when
its sessions open slowly once it is back), two processes
that use one worker id, a worker killed while its search works on a run, and
calls on one instance that overlap (two runs, a run and a resume, a cancel
and a run's last step).
Every task runs once, no result is mixed in from a runner that lost the run,
and no request outlives the run it was made for."""

import gc
import os
import shutil
import signal
import subprocess
import threading
import time
from collections import Counter

import pytest

import velmor._velmor as v
from catalogue import START, Record
from roles import finish, stalling_fork
from stores import SlowSessions, Store
from support import chain, wait_for


class Counted:
    """Tasks that count their calls (thread-safe) and append their name."""

    def __init__(self, pause=0.0):
        self.calls = Counter()
        self._lock = threading.Lock()
        self._pause = pause

    def task(self, name, hook=None):
        def run(x):
            with self._lock:
                self.calls[name] += 1
            if hook:
                hook()
            time.sleep(self._pause)
            return x + [name]

        return run

    def registry(self, *names):
        return {n: self.task(n) for n in names}


def together(*calls):
    """Runs the calls on threads of their own, released at once; each one's
    result, or the exception it raised."""
    gate = threading.Barrier(len(calls))
    results = [None] * len(calls)

    def call(i, fn):
        gate.wait()
        try:
            results[i] = fn()
        except Exception as e:  # noqa: BLE001 - handed back to the test
            results[i] = e

    threads = [threading.Thread(target=call, args=(i, fn)) for i, fn in enumerate(calls)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    return results


class TestOverlappingCalls:
    def test_overlapping_runs_of_a_new_instance_run_each_task_once(self, store):
        wf = chain("a", "b")
        engines = [store.engine() for _ in range(3)]
        for round_ in range(15):
            tasks = Counted(pause=0.002)
            registry = tasks.registry("a", "b")
            instance_id = f"new-{round_}"
            results = together(*(lambda e=e: e.run(wf, instance_id, [0], registry)
                                  for e in engines))
            statuses = [r.status for r in results]
            assert tasks.calls == {"a": 1, "b": 1}, (round_, statuses)
            assert set(statuses) <= {"completed", "in_progress"}, statuses
            assert "completed" in statuses
            for r in results:
                if r.status == "completed":
                    assert r.output == [0, "a", "b"]
        # The control: one run after another starts afresh each time.
        tasks = Counted()
        for _ in range(2):
            assert engines[0].run(wf, "again", [0], tasks.registry("a", "b")).status == "completed"
        assert tasks.calls == {"a": 2, "b": 2}

    def test_a_resume_racing_the_first_run_never_reports_a_failure(self, store):
        wf = chain("a", "b")
        runner, resumer = store.engine(), store.engine()
        for round_ in range(30):
            tasks = Counted(pause=0.002)
            registry = tasks.registry("a", "b")
            instance_id = f"raced-{round_}"
            ran, resumed = together(lambda: runner.run(wf, instance_id, [0], registry),
                                    lambda: resumer.resume(wf, instance_id, registry))
            assert ran.status in ("completed", "in_progress"), ran.status
            if isinstance(resumed, Exception):
                # It found nothing stored: the run had not started yet.
                assert isinstance(resumed, v.WorkflowError), repr(resumed)
                assert "not found" in str(resumed), str(resumed)
            else:
                assert resumed.status in ("completed", "in_progress"), (
                    resumed.status, resumed.error)
            assert tasks.calls == {"a": 1, "b": 1}
            assert store.state(instance_id) == "Completed"

    def test_a_cancel_sent_during_the_last_step_never_reaches_the_next_run(self, store):
        wf = chain("a", "last")
        engine, canceller = store.engine(), store.engine()
        for round_ in range(25):
            instance_id = f"late-{round_}"
            in_last = threading.Barrier(2)
            tasks = Counted()
            registry = {"a": tasks.task("a"), "last": tasks.task("last", in_last.wait)}

            def cancel():
                in_last.wait()  # the run is in its last step, about to finish
                try:
                    canceller.cancel(instance_id, "late")
                except v.BackendError as e:
                    assert "Cannot cancel workflow in state: Completed" in str(e)

            first, _ = together(lambda: engine.run(wf, instance_id, [0], registry), cancel)
            assert first.status in ("completed", "cancelled"), first.status
            # Whatever became of the cancel, it was made for that run.
            again = engine.run(wf, instance_id, [1], Counted().registry("a", "last"))
            assert (again.status, again.output) == ("completed", [1, "a", "last"]), round_
        # The control: a cancel sent before the last step stops the run there.
        in_a = threading.Event()

        def a(x):
            in_a.set()
            time.sleep(0.2)
            return x + ["a"]

        def cancel_early():
            assert in_a.wait(10)
            canceller.cancel("early", "early")

        early, _ = together(lambda: engine.run(wf, "early", [0], {"a": a, "last": a}), cancel_early)
        assert early.status == "cancelled"


@pytest.mark.parametrize("outage", [0.0, 1.3], ids=["control", "outage"])
def test_a_short_outage_around_a_renewal_costs_no_claim(private_server, serve, outage):
    # Lifetime 6 s, renewed every 3 s; the database is gone for longer than
    # a second around the first renewal of the claim on "long".
    store = Store("postgres", private_server.url)
    tasks = Counted()
    started = threading.Event()

    def long(x):
        tasks.calls["long"] += 1
        started.set()
        time.sleep(8)
        return x + ["long"]

    wf = chain(START, "a", "long", "c")
    registry = {"a": tasks.task("a"), "long": long, "c": tasks.task("c")}
    assert store.engine().run(wf, "i", [0], registry).status == "waiting"
    serve(store.worker("first", 0.05, 6.0), [(wf, registry)])
    assert started.wait(20)
    serve(store.worker("second", 0.05, 6.0), [(wf, registry)])
    time.sleep(2.2)
    if outage:
        private_server.stop("immediate")
        time.sleep(outage)
        private_server.start()
    assert wait_for(lambda: store.state("i") == "Completed", timeout=60)
    assert tasks.calls == {"a": 1, "long": 1, "c": 1}


def test_two_worker_processes_with_one_id_never_mix_results(pg, children):
    # The first worker stops inside the fork's first branch task for longer
    # than its claim lives; the second, under the same id, takes the run
    # over. The first wakes while the second is still inside the fork: its
    # branch result must not land in the run the second carries on.
    record = Record(pg.record_path)
    wf, _ = stalling_fork(record)
    engine = pg.engine()
    assert engine.run(wf, "i", ["i"], {}).status == "waiting"
    first = children("worker", pg.url, pg.record_path, "w", 1.0, "-")
    assert wait_for(lambda: record.ran("i", "f1"))
    os.kill(first.pid, signal.SIGSTOP)
    time.sleep(2.0)  # past the lifetime of its claim
    second = children("worker", pg.url, pg.record_path, "w", 1.0, "-")
    assert wait_for(lambda: record.ran("i", "f2"))
    os.kill(first.pid, signal.SIGCONT)  # its stall is over: it goes on at once

    assert wait_for(lambda: pg.state("i") == "Completed", timeout=60)
    out = engine.resume(wf, "i", {}).output
    assert out == {"f1": ["i", "a", f"f1@{second.pid}"], "f2": ["i", "a", f"f2@{second.pid}"]}
    assert Counter(task for _, task in record.calls()) == {"a": 1, "f1": 2, "f2": 1, "join": 1}
    for child in (first, second):
        assert finish(child) == (0, "")


def test_a_worker_killed_inside_its_search_holds_the_run_no_longer(pg, children, serve):
    # A run parked far ahead, with a pause request for the search to apply.
    # While the first worker's search applies it, a lock of the test's keeps
    # it waiting; the worker is killed there.
    wf = chain(("delay", "far", 3600.0), "a")
    engine = pg.engine()
    assert engine.run(wf, "p", [0], {}).status == "waiting"
    engine.pause("p", "stop", "ops")
    locker = subprocess.Popen(
        [shutil.which("psql") or "psql", pg.url, "-v", "ON_ERROR_STOP=1", "-Atq"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        locker.stdin.write("BEGIN;\nSELECT 1 FROM velmor_workflow_signals "
                           "WHERE instance_id = 'p' FOR UPDATE;\n\\echo locked\n")
        locker.stdin.flush()
        assert locker.stdout.readline().strip() == "1"
        assert locker.stdout.readline().strip() == "locked"
        first = children("worker", pg.url, pg.record_path, "first", 30.0, "-")
        waiting = ("SELECT count(*) FROM pg_stat_activity "
                   "WHERE datname = current_database() AND wait_event_type = 'Lock'")
        assert wait_for(lambda: pg.sql(waiting).strip() != "0")
        first.kill()
        first.wait()
        locker.stdin.write("COMMIT;\n")
        locker.stdin.flush()
    finally:
        locker.stdin.close()
        locker.wait(30)

    # Nothing of the dead worker's search holds the run: the next worker
    # applies the pause at once, not a lifetime (or a minute) later.
    serve(pg.worker("second", 0.05, 30.0), [(wf, {})])
    assert wait_for(lambda: pg.state("p") == "Paused", timeout=10)
    assert pg.sql("SELECT count(*) FROM velmor_task_claims").strip() == "0"


NOT_ENDED = ("the store failed and the run was not ended: it stays at its last checkpoint, "
             "and a later resume or a worker carries it on (")


class StopsServerOnce:
    """Called from a task: stops the server at the first call, at once
    (immediate), and tells `done` once it has."""

    def __init__(self, server):
        self.server = server
        self.done = threading.Event()

    def __call__(self):
        if not self.done.is_set():
            self.server.stop("immediate")
            self.done.set()


class TestAStoreGoneAsARunEnds:
    """The server stops while a task runs and is started again once the run
    could not be ended. What the caller was told agrees with the store, and
    the claim the runner could not give back is given back as soon as the
    server is there again, not a claim lifetime later."""

    @pytest.fixture(params=["at-once", "slowly"], ids=lambda p: f"sessions-open-{p}")
    def sessions(self, request, private_server):
        """The URL through which the program opens its sessions: the
        server's own, or a relay that holds back the first answer on each new
        session by 1.5 s, longer than a release's retry period (a second)."""
        if request.param == "at-once":
            yield private_server.url
            return
        relay = SlowSessions(private_server.port, 1.5)
        yield relay.url(private_server.url)
        relay.close()

    @staticmethod
    def claims(store):
        return store.sql("SELECT worker_id FROM velmor_task_claims").split()

    @staticmethod
    def live_claims(store):
        return store.sql("SELECT worker_id FROM velmor_task_claims "
                         "WHERE expires_at IS NULL OR expires_at > now()").split()

    def test_an_engine_raises_and_the_next_resume_carries_the_run_on(self, private_server):
        store = Store("postgres", private_server.url)
        engine = store.engine()
        tasks = Counted()
        wf = chain("a", "b", "c")
        stop_once = StopsServerOnce(private_server)
        registry = {"a": tasks.task("a"), "b": tasks.task("b", stop_once), "c": tasks.task("c")}
        with pytest.raises(v.WorkflowError) as raised:
            engine.run(wf, "i", [0], registry)
        assert type(raised.value) is v.WorkflowError
        assert str(raised.value).startswith(NOT_ENDED)
        private_server.start()
        assert store.state("i") == "InProgress"

        # Right away: the engine's process is alive, so its claim would
        # otherwise hold the run for the engine's claim lifetime (30 s).
        done = engine.resume(wf, "i", registry)
        assert (done.status, done.output) == ("completed", [0, "a", "b", "c"])
        assert tasks.calls == {"a": 1, "b": 2, "c": 1}
        assert store.state("i") == "Completed"
        assert self.claims(store) == []

        # Control: a task that fails for good fails the run, as stored.
        def broken(x):
            raise ValueError("broken")

        failed = engine.run(chain("x"), "j", [0], {"x": broken})
        assert failed.status == "failed"
        assert store.state("j") == "Failed"

    def test_a_worker_leaves_the_run_and_gives_its_claim_back(self, private_server, serve):
        store = Store("postgres", private_server.url)
        engine = store.engine()
        tasks = Counted()
        wf = chain(START, "a", "b")
        stop_once = StopsServerOnce(private_server)
        registry = {"a": tasks.task("a", stop_once), "b": tasks.task("b")}
        assert engine.run(wf, "i", [0], registry).status == "waiting"
        # Its first search comes at once, its next one only after the test:
        # the run is left to the resume below.
        serve(store.worker("w", 60.0), [(wf, registry)])
        assert stop_once.done.wait(30)
        # The worker tries to save, to end the run and to give its claim back,
        # each refused at once by the stopped server.
        time.sleep(2.0)
        private_server.start()

        # The worker's claim lives 300 s; it is given back within a few.
        assert wait_for(lambda: self.claims(store) == [], timeout=10)
        assert store.state("i") == "InProgress"
        done = engine.resume(wf, "i", registry)
        assert (done.status, done.output) == ("completed", [0, "a", "b"])
        assert tasks.calls == {"a": 2, "b": 1}

    @pytest.mark.parametrize("dropped", [False, True], ids=["kept", "dropped"])
    def test_the_claim_of_an_engine_dropped_meanwhile_is_given_back(self, private_server,
                                                                    sessions, dropped):
        # The program lets go of the engine and of its backend once `run`
        # raised, and lives on. The claim the engine could not give back is
        # given back once the server is there again, not a claim lifetime
        # (30 s) later, also when each session the engine opens takes longer
        # than a try's first deadline to answer, and a new engine carries
        # the run on. Control: the engine kept; sessions that open at once.
        store = Store("postgres", private_server.url)
        tasks = Counted()
        wf = chain("a", "b", "c")
        stop_once = StopsServerOnce(private_server)
        registry = {"a": tasks.task("a"), "b": tasks.task("b", stop_once), "c": tasks.task("c")}
        backend = v.PyPostgresBackend(sessions)
        engine = v.PyDurableEngine(backend)
        with pytest.raises(v.WorkflowError, match="the run was not ended"):
            engine.run(wf, "i", [0], registry)
        if dropped:
            del engine, backend
            gc.collect()
        time.sleep(1.0)
        private_server.start()

        assert wait_for(lambda: self.live_claims(store) == [], timeout=10)
        fresh = v.PyDurableEngine(v.PyPostgresBackend(private_server.url))
        done = fresh.resume(wf, "i", registry)
        assert (done.status, done.output) == ("completed", [0, "a", "b", "c"])
        assert tasks.calls == {"a": 1, "b": 2, "c": 1}

    def test_the_claim_of_a_worker_joined_meanwhile_is_given_back(self, private_server,
                                                                  sessions):
        # The worker (claims living 60 s) is shut down and joined while the
        # server is away, and the program lets go of it and of its backend.
        # The join does not wait for the server; the claim the worker could
        # not give back is given back once the server is there again, also
        # when its sessions open slowly.
        # (test_a_worker_leaves_the_run_and_gives_its_claim_back: a worker
        # that runs on.)
        store = Store("postgres", private_server.url)
        tasks = Counted()
        wf = chain(START, "a", "b")
        stop_once = StopsServerOnce(private_server)
        registry = {"a": tasks.task("a", stop_once), "b": tasks.task("b")}
        assert store.engine().run(wf, "i", [0], registry).status == "waiting"
        backend = v.PyPostgresBackend(sessions)
        handle = v.PyWorker("w", backend, 60.0, 60.0).start([(wf, registry)])
        assert stop_once.done.wait(30)
        handle.shutdown()
        joining = threading.Thread(target=handle.join, daemon=True)
        joining.start()
        joining.join(30)
        assert not joining.is_alive()
        del handle, backend
        gc.collect()
        time.sleep(1.0)
        private_server.start()

        assert wait_for(lambda: self.live_claims(store) == [], timeout=10)
        fresh = v.PyDurableEngine(v.PyPostgresBackend(private_server.url))
        done = fresh.resume(wf, "i", registry)
        assert (done.status, done.output) == ("completed", [0, "a", "b"])
        assert tasks.calls == {"a": 2, "b": 1}
