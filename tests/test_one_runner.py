"""One runner per run, on the in-memory store and on PostgreSQL: engines and
workers sharing a store never run a task twice or mix runs' results; an
engine that finds a run held runs nothing; a pause or cancel sent during a
run stops it at its next checkpoint whoever runs it; an event outlives a
failed checkpoint; a repeated node id is refused before anything is stored;
max_retries 0 means one attempt in every engine; and each checkpoint marks
the task it completed as completed in the task rows."""

import threading
import time
from collections import Counter

import pytest

import velmor._velmor as v
import catalogue
from catalogue import START, Record, all_ended, check_ends, start_runs, step, unended
from stores import Store
from support import chain, needs_server, unpause_once_paused, wait_for


class TestEnginesAndWorkersTogether:
    def test_every_task_runs_once_whoever_carries_the_runs(self, store, serve):
        record = Record()
        # A task missing from the registry fails a run with the worker's text
        # or the engine's, whoever met it: left out here.
        cases = [c for c in catalogue.cases(record) if c.name != "missing"]
        engine = store.engine()
        runs = start_runs(engine, cases, copies=3)
        for instance_id, case in runs.items():
            if case.signal:  # queued before the wait: taken when the run gets there
                engine.send_signal(instance_id, case.signal, [instance_id, case.signal])
        for worker_id in ("w1", "w2"):
            serve(store.worker(worker_id), catalogue.served(cases))

        # Engines resume every run over and over meanwhile, each with the
        # run's own tasks: whoever holds a run carries it on, the others
        # find it held (or ended) and run nothing.
        stop = threading.Event()
        errors = []

        def resumer():
            mine = store.engine()
            while not stop.is_set():
                for instance_id, case in runs.items():
                    try:
                        mine.resume(case.workflow, instance_id, case.registry)
                    except Exception as e:  # pragma: no cover - reported below
                        errors.append(repr(e))

        threads = [threading.Thread(target=resumer) for _ in range(3)]
        for t in threads:
            t.start()
        try:
            assert all_ended(store, runs), unended(store, runs)
        finally:
            stop.set()
            for t in threads:
                t.join(60)
        assert errors == []
        check_ends(engine, record, runs)

    def test_an_engine_finding_the_run_held_runs_and_replaces_nothing(self, store):
        record = Record()
        entered, release = threading.Event(), threading.Event()

        def a(x):
            record.add(x[0], "a")
            entered.set()
            assert release.wait(30)
            return x + ["a"]

        wf = chain("a", "b", name="held")
        reg = {"a": a, "b": step(record, "b")}
        first = {}
        thread = threading.Thread(
            target=lambda: first.setdefault("status", store.engine().run(wf, "i", ["i"], reg))
        )
        thread.start()
        try:
            assert entered.wait(10)
            other = chain("x", name="other")
            for call in [
                lambda e: e.run(wf, "i", ["replaced"], reg),
                lambda e: e.run(other, "i", ["other"], {"x": step(record, "x")}),
                lambda e: e.resume(wf, "i", reg),
            ]:
                status = call(store.engine())
                assert (status.status, status.output) == ("in_progress", None)
        finally:
            release.set()
            thread.join(30)
        assert (first["status"].status, first["status"].output) == ("completed", ["i", "a", "b"])
        assert record.calls() == [("i", "a"), ("i", "b")]
        assert store.engine().resume(wf, "i", {}).output == ["i", "a", "b"]


def blocking_workflow(record, started, release):
    def a(x):
        record.add(x[0], "a")
        started.set()
        assert release.wait(30)
        return x + ["a"]

    wf = chain(START, "a", "b", "c", name="stoppable")
    return wf, {"a": a, "b": step(record, "b"), "c": step(record, "c")}


class TestRequestsDuringARun:
    @pytest.mark.parametrize("runner", ["run", "resume", "worker"])
    @pytest.mark.parametrize("kind", ["pause", "cancel"])
    def test_a_request_stops_the_run_at_its_next_checkpoint(self, store, serve, runner, kind):
        record = Record()
        started, release = threading.Event(), threading.Event()
        wf, reg = blocking_workflow(record, started, release)
        engine = store.engine()
        outcome = {}

        def carry(call):
            thread = threading.Thread(target=lambda: outcome.setdefault("status", call()))
            thread.start()
            return thread

        thread = None
        if runner == "run":
            # Without the opening delay run carries the run on itself.
            wf = chain("a", "b", "c", name="stoppable-run")
            thread = carry(lambda: engine.run(wf, "i", ["i"], reg))
        else:
            assert engine.run(wf, "i", ["i"], {}).status == "waiting"
            if runner == "resume":
                thread = carry(lambda: store.engine().resume(wf, "i", reg))
            else:
                handle = serve(store.worker("w"), [(wf, reg)])
        assert started.wait(10)
        # Sent through an engine: a worker handle serves its calls on the
        # worker's thread, which is busy with the task.
        getattr(engine, kind)("i", "why", "ops")
        release.set()
        if thread:
            thread.join(30)
            status = outcome["status"]
            assert status.status == ("paused" if kind == "pause" else "cancelled")
            assert (status.reason, status.output) == ("why", None)

        if kind == "pause":
            unpause = handle.unpause_workflow if runner == "worker" else engine.unpause
            seen = []

            def look():
                seen[:] = record.calls()

            assert wait_for(lambda: unpause_once_paused(unpause, "i", look))
            assert seen == [("i", "a")]
            if runner != "worker":
                engine.resume(wf, "i", reg)
            assert wait_for(lambda: store.state("i") == "Completed")
            assert engine.resume(wf, "i", {}).output == ["i", "a", "b", "c"]
            assert record.calls() == [("i", "a"), ("i", "b"), ("i", "c")]
        else:
            assert wait_for(lambda: store.state("i") == "Cancelled")
            status = engine.resume(wf, "i", reg)
            assert (status.status, status.reason, status.cancelled_by) == (
                "cancelled", "why", "ops",
            )
            assert record.calls() == [("i", "a")]


class TestRepeatedIds:
    @pytest.mark.parametrize(
        "steps, repeated",
        [
            (("a", "b", "a"), "a"),
            (("a", ("delay", "a", 0.0)), "a"),
            (("s", ("wait_for_signal", "w", "go"), "w"), "w"),
            (("a", ("add_fork", [[("b", None)], [("a", None)]], "j")), "a"),
            (("a", ("add_fork", [[("b", None)], [("c", None)]], "b")), "b"),
        ],
    )
    def test_a_repeated_id_is_refused_before_anything_is_stored(self, store, steps, repeated):
        wf = chain(*steps, name="repeats")
        text = f"Duplicate task id: '{repeated}'"
        engine = store.engine()
        ran = []
        reg = {n: (lambda x, n=n: ran.append(n) or x) for n in "abcjsw"}
        with pytest.raises(v.WorkflowError) as e:
            engine.run(wf, "i", 1, reg)
        assert str(e.value) == text
        with pytest.raises(v.WorkflowError) as e:
            v.PyWorker("w", store.backend()).start([(chain("ok"), {}), (wf, reg)])
        assert str(e.value) == text
        assert ran == []
        # Nothing was stored: no run, no claim.
        with pytest.raises(v.BackendError) as e:
            engine.unpause("i")
        assert str(e.value) == "Snapshot not found: i"
        if store.postgres:
            assert store.sql(
                "SELECT (SELECT count(*) FROM velmor_workflow_snapshots)"
                " + (SELECT count(*) FROM velmor_task_claims)"
            ).strip() == "0"

        # A stored run is refused the same way, and stays as it was.
        ok = chain(START, "a", name="ok")
        assert engine.run(ok, "s", 1, {}).status == "waiting"
        with pytest.raises(v.WorkflowError) as e:
            engine.resume(wf, "s", reg)
        assert str(e.value) == text
        assert engine.resume(ok, "s", {"a": lambda x: x + 1}).output == 2
        assert ran == []


class TestNoRetryMeansOneAttempt:
    def test_max_retries_zero_runs_a_failing_task_once_in_every_engine(self, store, serve):
        attempts = Counter()

        def fails(x):
            attempts[x[0]] += 1
            raise RuntimeError("no")

        builder = v.PyFlowBuilder("once")
        builder.delay(*START[1:])
        builder.then("t", v.PyTaskMetadata(retries=v.PyRetryPolicy(0, 0.0, 1.0)))
        wf = builder.build()
        reg = {"t": fails}

        with pytest.raises(v.TaskError):
            v.PyWorkflowEngine().run(wf, ["in-process"], reg)
        engine = store.engine()
        assert engine.run(wf, "durable", ["durable"], {}).status == "waiting"
        status = engine.resume(wf, "durable", reg)
        assert (status.status, status.error) == ("failed", "RuntimeError: no")
        assert engine.run(wf, "worker", ["worker"], {}).status == "waiting"
        serve(store.worker("w"), [(wf, reg)])
        assert wait_for(lambda: store.state("worker") == "Failed")
        assert engine.resume(wf, "worker", {}).error == "RuntimeError: no"
        assert attempts == {"in-process": 1, "durable": 1, "worker": 1}


class TestTaskRows:
    @pytest.fixture
    def store(self, url):
        return Store("postgres", url)

    @pytest.mark.parametrize("runner", ["engine", "worker"])
    @pytest.mark.parametrize("end", ["failed", "cancelled"])
    def test_each_checkpoint_marks_its_task_completed(self, store, serve, runner, end):
        engine = store.engine()
        control = {}

        def c(x):
            if end == "cancelled":
                control["cancel"]("i", "enough")
                return x + ["c"]
            raise ValueError("no")

        wf = chain(START, "a", "b", "c", "d", name="rows")
        reg = {"a": lambda x: x + ["a"], "b": lambda x: x + ["b"], "c": c, "d": lambda x: x}
        assert engine.run(wf, "i", ["i"], {}).status == "waiting"
        if runner == "engine":
            control["cancel"] = engine.cancel
            engine.resume(wf, "i", reg)
        else:
            handle = serve(store.worker("w"), [(wf, reg)])
            control["cancel"] = handle.cancel_workflow
        expected = "Failed" if end == "failed" else "Cancelled"
        assert wait_for(lambda: store.state("i") == expected)

        rows = dict(
            line.split("|")
            for line in store.sql(
                "SELECT task_id, status FROM velmor_workflow_tasks WHERE instance_id = 'i'"
            ).splitlines()
        )
        assert rows["a"] == rows["b"] == "completed", rows
        if end == "failed":
            assert rows["c"] == "failed", rows
        else:
            assert rows["c"] == "completed", rows
            assert rows.get("d") in (None, "cancelled"), rows


@needs_server
class TestFailedCheckpoint:
    REFUSE = """
        CREATE FUNCTION refuse_checkpoints() RETURNS trigger LANGUAGE plpgsql
            AS $$ BEGIN RAISE EXCEPTION 'checkpoint refused'; END $$;
        CREATE TRIGGER refuse_checkpoints BEFORE INSERT OR UPDATE ON velmor_workflow_snapshots
            FOR EACH ROW EXECUTE FUNCTION refuse_checkpoints();
    """
    ALLOW = "DROP TRIGGER refuse_checkpoints ON velmor_workflow_snapshots"
    QUEUED = "SELECT count(*) FROM velmor_workflow_events WHERE instance_id = 'i'"

    @pytest.mark.parametrize("runner", ["engine", "worker"])
    def test_an_event_stays_queued_when_the_checkpoint_taking_it_fails(self, url, serve, runner):
        store = Store("postgres", url)
        engine = store.engine()
        wf = chain("a", ("wait_for_signal", "w", "go"), "b", name="evented")
        reg = {"a": lambda x: x, "b": lambda x: ["got", x]}
        assert engine.run(wf, "i", 1, reg).status == "awaiting_signal"
        engine.send_signal("i", "go", "payload")
        store.sql(self.REFUSE)
        if runner == "engine":
            with pytest.raises(v.WorkflowError, match="checkpoint refused"):
                engine.resume(wf, "i", reg)
        else:
            serve(store.worker("w"), [(wf, reg)])
            time.sleep(0.3)  # a dozen searches meet the refusal meanwhile
        assert store.sql(self.QUEUED).strip() == "1"
        assert store.state("i") == "InProgress"

        store.sql(self.ALLOW)
        if runner == "engine":
            engine.resume(wf, "i", reg)
        assert wait_for(lambda: store.state("i") == "Completed")
        assert engine.resume(wf, "i", {}).output == ["got", "payload"]
        assert store.sql(self.QUEUED).strip() == "0"
