"""Workers carry every workflow to its end, on the in-memory store and on
PostgreSQL, with engines only starting runs: each run ends as a resume would
end it and each task of a completed run runs once; runs that cannot go on
(unserved, failing, waiting for a retry, held by someone else) never keep
the others waiting; a claim lasts as long as its holder; pause and cancel
requests reach runs that no one is running; and a worker lives through
whatever its runs and its store do, a database restart included."""

import os
import threading
import time
from collections import Counter

import pytest

import velmor._velmor as v
import catalogue
from catalogue import (
    START, Record, all_ended, check_ends, send_signals, start_runs, step, unended,
)
from stores import Store
from support import chain, needs_server, unpause_once_paused, wait_for


class TestEveryWorkflow:
    def test_workers_carry_every_kind_of_run_to_the_end_resume_would_reach(self, store, serve):
        record = Record()
        cases = catalogue.cases(record)
        engine = store.engine()
        runs = start_runs(engine, cases, copies=2)
        for worker_id in ("one", "two"):
            serve(store.worker(worker_id), catalogue.served(cases))
        send_signals(engine, record, runs)
        assert all_ended(store, runs), unended(store, runs)
        check_ends(engine, record, runs)

        if store.postgres:
            # Every ended run gave its claim up.
            assert store.sql("SELECT count(*) FROM velmor_task_claims").strip() == "0"

        # Whatever those runs did, the workers go on serving.
        later = start_runs(engine, cases[:1], copies=1, prefix="later-")
        assert all_ended(store, later), unended(store, later)
        check_ends(engine, record, later)


class TestForks:
    @pytest.mark.parametrize("pausing", ["p2", "q3"], ids=["between-branches", "before-the-join"])
    def test_a_fork_stopped_midway_is_carried_through_the_join(self, store, serve, pausing):
        # The run is paused at the checkpoint after `pausing`: inside the
        # fork, or with every branch done and the join still to run. Once
        # unpaused, a worker's search must offer it again from there.
        record = Record()
        engine = store.engine()
        case = next(c for c in catalogue.cases(record) if c.name == "fork")
        registry = dict(case.registry)

        def pause_own_run(x):
            engine.pause(x[0], "midway")
            return x + [pausing]

        registry[pausing] = step(record, pausing, pause_own_run)
        runs = start_runs(engine, [case], copies=1)
        (instance_id,) = runs
        handle = serve(store.worker("w"), [(case.workflow, registry)])
        assert wait_for(lambda: unpause_once_paused(handle.unpause_workflow, instance_id))
        assert all_ended(store, runs), unended(store, runs)
        check_ends(engine, record, runs)


class TestNothingHidesAReadyRun:
    def test_unserved_failing_retrying_and_held_runs_leave_the_rest_served(self, store, serve):
        record = Record()
        engine = store.engine()
        # Started first, so that every search meets them before the others.
        unserved = chain(START, "u", name="unserved")
        for n in range(20):
            engine.run(unserved, f"unserved-{n}", [f"unserved-{n}"], {})

        def always_fails(x):
            record.add(x[0], "r")
            raise RuntimeError("not yet")

        builder = v.PyFlowBuilder("later")
        builder.delay(*START[1:])
        builder.then("r", v.PyTaskMetadata(retries=v.PyRetryPolicy(1, 60.0, 1.0)))
        retrying = builder.build()
        retrying_ids = [f"retrying-{n}" for n in range(20)]
        for i in retrying_ids:
            engine.run(retrying, i, [i], {})

        # Runs that engines hold, blocked in their first task.
        release, entered = threading.Event(), threading.Semaphore(0)

        def blocked(x):
            record.add(x[0], "h")
            entered.release()
            assert release.wait(30)
            return x + ["h"]

        held_wf = chain("h", "h2", name="held")
        held_reg = {"h": blocked, "h2": step(record, "h2")}
        held_results = {}
        threads = [
            threading.Thread(
                target=lambda i=i: held_results.setdefault(
                    i, engine.run(held_wf, i, [i], held_reg)
                )
            )
            for i in ("held-0", "held-1", "held-2")
        ]
        for t in threads:
            t.start()
        for _ in threads:
            assert entered.acquire(timeout=10)

        cases = catalogue.cases(record)
        failing = [c for c in cases if c.name in ("fail", "missing", "timeout")]
        chains = [c for c in cases if c.name == "chain"]
        runs = start_runs(engine, failing, copies=3)
        runs.update(start_runs(engine, chains, copies=10))
        try:
            serve(
                store.worker("only"),
                catalogue.served(failing + chains)
                + [(retrying, {"r": always_fails}), (held_wf, held_reg)],
            )
            assert all_ended(store, runs), unended(store, runs)
            check_ends(engine, record, runs)
            # The held runs stayed with their engines, the retries wait for
            # their time, and nothing of the unserved workflow ran.
            calls = Counter(record.calls())
            assert all(calls[(i, "r")] == 1 for i in retrying_ids)
            assert all(calls[(f"held-{n}", "h")] == 1 for n in range(3))
            assert not any(task in ("u", "h2") for _, task in calls)
        finally:
            release.set()
            for t in threads:
                t.join(30)
        assert [held_results[f"held-{n}"].output for n in range(3)] == [
            [f"held-{n}", "h", "h2"] for n in range(3)
        ]


class TestClaimLifetime:
    def test_a_task_longer_than_the_claim_lifetime_keeps_its_claim(self, store, serve):
        # Two workers with claims of two seconds, and a task of five: if the
        # claim lapsed while its holder lives, the other would run it again.
        # (Renewed every second, the claim has a second's room for a renewal
        # that a busy machine holds up.)
        lifetime = 2.0
        record = Record()
        started, finished = threading.Event(), threading.Event()

        def long(x):
            record.add(x[0], "long")
            started.set()
            time.sleep(2.5 * lifetime)
            finished.set()
            return x + ["long"]

        wf = chain(START, "long", name="long")
        reg = {"long": long}
        engine = store.engine()
        engine.run(wf, "long", ["long"], {})
        for worker_id in ("first", "second"):
            serve(store.worker(worker_id, claim_ttl=lifetime), [(wf, reg)])
        assert started.wait(10)
        if store.postgres:
            # Renewed every half lifetime: always ahead of now, never much
            # more than one lifetime ahead.
            ahead = []
            while not finished.wait(0.1):
                seconds = store.sql(
                    "SELECT EXTRACT(EPOCH FROM expires_at - now()) FROM velmor_task_claims"
                    " WHERE instance_id = 'long' AND task_id = 'long'"
                ).strip()
                if not seconds:
                    break
                ahead.append(float(seconds))
            assert ahead and all(0.0 < s <= 1.5 * lifetime for s in ahead), ahead
        assert wait_for(lambda: store.state("long") == "Completed")
        assert record.calls() == [("long", "long")]
        assert engine.resume(wf, "long", {}).output == ["long", "long"]


# Runs that stand where no one runs them, started by an engine, or (retry_run)
# by the worker, whose first attempt fails and leaves a retry a minute away;
# each gives its workflow, its tasks, and the task the worker runs first.


def retry_run(record):
    builder = v.PyFlowBuilder("retry-later")
    builder.delay(*START[1:])
    builder.then("r", v.PyTaskMetadata(retries=v.PyRetryPolicy(1, 60.0, 1.0)))
    builder.then("b")

    def r(x):
        record.add(x[0], "r")
        raise RuntimeError("later")

    return builder.build(), {"r": r, "b": step(record, "b")}, "r"


def parked_at_signal(record):
    wf = chain("a", ("wait_for_signal", "w", "go"), "b", name="at-signal")
    return wf, {"a": step(record, "a"), "b": step(record, "b")}, None


def parked_at_delay(record):
    wf = chain("a", ("delay", "nap", 60.0), "b", name="at-delay")
    return wf, {"a": step(record, "a"), "b": step(record, "b")}, None


class TestRequestsForRunsNoOneRuns:
    @pytest.mark.parametrize("kind", ["pause", "cancel"])
    @pytest.mark.parametrize("position", [parked_at_signal, parked_at_delay, retry_run])
    def test_a_request_reaches_the_run(self, store, serve, kind, position):
        record = Record()
        wf, reg, first = position(record)
        engine = store.engine()
        status = engine.run(wf, "i", ["i"], {} if first else reg)
        assert status.status in ("waiting", "awaiting_signal")
        handle = serve(store.worker("w"), [(wf, reg)])
        if first:
            # The worker's attempt failed; its retry is a minute away.
            assert wait_for(lambda: record.ran("i", first))
        before = record.calls()

        if kind == "pause":
            handle.pause_workflow("i", "hold", "ops")
            assert wait_for(lambda: unpause_once_paused(handle.unpause_workflow, "i"))
            assert store.state("i") == "InProgress"
            if position is parked_at_signal:
                handle.send_signal("i", "go", ["i", "go"])
                assert wait_for(lambda: store.state("i") == "Completed")
                assert engine.resume(wf, "i", {}).output == ["i", "go", "b"]
                before.append(("i", "b"))
        else:
            handle.cancel_workflow("i", "stop", "ops")
            assert wait_for(lambda: store.state("i") == "Cancelled")
            status = engine.resume(wf, "i", {})
            assert (status.status, status.reason, status.cancelled_by) == (
                "cancelled", "stop", "ops",
            )
        assert record.calls() == before


@needs_server
class TestPostgresWorker:
    def test_an_undecodable_row_hides_no_run_and_ends_no_worker(self, url, serve):
        store = Store("postgres", url)
        record = Record()
        cases = [c for c in catalogue.cases(record) if c.name == "chain"]
        engine = store.engine()
        # Older than every run, standing at a task, in no form the store reads.
        store.sql(
            "INSERT INTO velmor_workflow_snapshots (instance_id, status, definition_hash,"
            " current_task_id, data, position_kind, updated_at) VALUES"
            f" ('garbled', 'InProgress', '{cases[0].workflow.definition_hash}', 'a',"
            " 'not a snapshot', 'AtTask', now() - interval '1 hour')"
        )
        runs = start_runs(engine, cases, copies=3)
        serve(store.worker("w"), catalogue.served(cases))
        assert all_ended(store, runs), unended(store, runs)
        check_ends(engine, record, runs)

    def test_a_worker_id_holding_nul_is_refused_at_start(self, url):
        threads = len(os.listdir("/proc/self/task"))
        with pytest.raises(ValueError) as e:
            v.PyWorker("a\0b", v.PyPostgresBackend(url), 0.01).start([])
        assert str(e.value) == "worker_id holds a NUL character, which PostgreSQL cannot store"
        assert len(os.listdir("/proc/self/task")) == threads


@needs_server
class TestDatabaseRestart:
    def test_a_worker_lives_through_a_restart_and_serves_runs_started_after_it(
        self, private_server, serve
    ):
        record = Record()
        cases = [c for c in catalogue.cases(record) if c.name in ("chain", "delay", "fork")]
        backend = v.PyPostgresBackend(private_server.url)
        engine = v.PyDurableEngine(backend)
        serve(v.PyWorker("survivor", backend, 0.02), catalogue.served(cases))
        before = start_runs(engine, cases, copies=1, prefix="before-")
        store = Store("postgres", private_server.url)
        assert all_ended(store, before), unended(store, before)
        # Parked at a delay when the server goes, due soon after it is back.
        across_wf = chain("a", ("delay", "nap", 1.0), "b", name="across")
        across_reg = {"a": step(record, "a"), "b": step(record, "b")}
        serve(v.PyWorker("across", backend, 0.02), [(across_wf, across_reg)])
        assert engine.run(across_wf, "across", ["across"], across_reg).status == "waiting"

        private_server.stop()
        time.sleep(0.3)  # a dozen searches fail meanwhile
        private_server.start()

        engine = v.PyDurableEngine(v.PyPostgresBackend(private_server.url))
        after = start_runs(engine, cases, copies=2, prefix="after-")
        assert all_ended(store, after), unended(store, after)
        check_ends(engine, record, {**before, **after})
        assert wait_for(lambda: store.states(["across"]) == {"across": "Completed"})
        assert engine.resume(across_wf, "across", {}).output == ["across", "a", "b"]

