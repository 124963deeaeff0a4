"""Several processes on one PostgreSQL database: workers in processes of
their own carry every kind of run to its end, also while engines in other
processes resume the same runs; and a run whose holder is killed mid-task is
taken over from its last checkpoint: an engine's at once by a runner on the
same machine (which can tell that its process is gone), any other once its
claim lapses, never before."""

import os
import signal
from collections import Counter

import pytest

import velmor._velmor as v
import catalogue
from catalogue import Record, all_ended, check_ends, send_signals, start_runs, unended
from roles import finish, killable
from support import chain, wait_for


class TestWorkerProcesses:
    @pytest.mark.parametrize("resumers", [0, 2], ids=["workers", "workers-and-engines"])
    def test_every_kind_of_run_ends_and_each_task_runs_once(self, pg, children, resumers):
        record = Record(pg.record_path)
        # Who meets a task missing from the registry decides the failure's
        # text: with engines about, that case is left out.
        names = [c.name for c in catalogue.cases(record) if resumers == 0 or c.name != "missing"]
        cases = [c for c in catalogue.cases(record) if c.name in names]
        engine = pg.engine()
        runs = start_runs(engine, cases, copies=2)
        workers = [children("worker", pg.url, pg.record_path, f"w{n}", 300, *names)
                   for n in range(3)]
        engines = [children("resume", pg.url, pg.record_path, 2, *names)
                   for _ in range(resumers)]
        send_signals(engine, record, runs)
        assert all_ended(pg, runs), unended(pg, runs)
        for child in workers + engines:
            assert finish(child) == (0, "")
        check_ends(engine, record, runs)


def killed_mid_task(pg, child):
    """Kills `child` once it stalls in "long"; returns the record."""
    record = Record(pg.record_path)
    assert wait_for(lambda: record.ran("i", "long"))
    os.kill(child.pid, signal.SIGKILL)
    child.wait()
    return record


class TestKilledHolders:
    def test_a_killed_workers_run_is_taken_over_once_its_claim_lapses(self, pg, children):
        record = Record(pg.record_path)
        wf, _ = killable(record, opening_delay=True)
        engine = pg.engine()
        assert engine.run(wf, "i", ["i"], {}).status == "waiting"
        first = children("worker", pg.url, pg.record_path, "first", 1.0, "-")
        killed_mid_task(pg, first)
        # The claim was renewed up to the kill, never far beyond one lifetime.
        ahead = pg.sql(
            "SELECT EXTRACT(EPOCH FROM expires_at - now()) FROM velmor_task_claims"
            " WHERE instance_id = 'i' AND task_id = 'long'"
        ).strip()
        assert ahead == "" or float(ahead) <= 1.5, ahead

        second = children("worker", pg.url, pg.record_path, "second", 1.0, "-")
        assert wait_for(lambda: pg.state("i") == "Completed")
        assert finish(second) == (0, "")
        assert engine.resume(wf, "i", {}).output == ["i", "a", "long", "c"]
        assert Counter(task for _, task in record.calls()) == {"a": 1, "long": 2, "c": 1}

    @pytest.mark.parametrize("successor", ["worker", "resume"])
    def test_a_killed_engines_run_is_carried_on_at_once_from_its_last_checkpoint(
        self, pg, children, serve, successor
    ):
        record = Record(pg.record_path)
        wf, reg = killable(record, opening_delay=False)
        engine = pg.engine()
        killed_mid_task(pg, children("run", pg.url, pg.record_path, "i"))
        # No waiting for the dead engine's claim to lapse: its process is gone.
        if successor == "worker":
            serve(pg.worker("successor"), [(wf, reg)])
        else:
            status = engine.resume(wf, "i", reg)
            assert (status.status, status.output) == ("completed", ["i", "a", "long", "c"])
        assert wait_for(lambda: pg.state("i") == "Completed", timeout=10)
        assert engine.resume(wf, "i", {}).output == ["i", "a", "long", "c"]
        assert record.calls() == [("i", "a"), ("i", "long"), ("i", "long"), ("i", "c")]

    # The fields of an engine's holder id: "durable-engine", boot id, PID
    # namespace, pid, start time, call number, host.
    @pytest.mark.parametrize(
        "field, value, at_once",
        [
            (3, "own pid", True),  # alive, but started later than the claim was taken
            (1, "00000000-0000-0000-0000-000000000000", False),  # another machine
            (2, "1", False),  # another PID namespace
        ],
        ids=["pid-reused", "other-machine", "other-namespace"],
    )
    def test_only_a_holder_known_to_be_gone_loses_its_claim_before_its_lifetime(
        self, pg, children, field, value, at_once
    ):
        record = Record(pg.record_path)
        wf, reg = killable(record, opening_delay=False)
        engine = pg.engine()
        killed_mid_task(pg, children("run", pg.url, pg.record_path, "i"))
        holder = pg.sql("SELECT worker_id FROM velmor_task_claims WHERE instance_id = 'i'").strip()
        fields = holder.split(":")
        fields[field] = str(os.getpid()) if value == "own pid" else value
        pg.sql(f"UPDATE velmor_task_claims SET worker_id = '{':'.join(fields)}'")

        status = engine.resume(wf, "i", reg)
        if not at_once:
            assert (status.status, status.output) == ("in_progress", None)
            assert record.count("i", "long") == 1
            # Judged by its lifetime alone: once that is over, it is taken.
            pg.sql("UPDATE velmor_task_claims SET expires_at = now() - interval '1 second'")
            status = engine.resume(wf, "i", reg)
        assert (status.status, status.output) == ("completed", ["i", "a", "long", "c"])
        assert record.calls() == [("i", "a"), ("i", "long"), ("i", "long"), ("i", "c")]

    def test_a_forked_childs_run_is_resumed_by_its_parent_at_once(self, pg):
        record = Record(pg.record_path)
        wf, reg = killable(record, opening_delay=False)
        engine = pg.engine()
        # The parent held runs before it forked: the child names itself all
        # the same, so its claim is not mistaken for its parent's.
        assert engine.run(chain("x"), "before", 1, {"x": lambda x: x}).status == "completed"
        child = os.fork()
        if child == 0:  # pragma: no cover - the child is killed in the task
            try:
                v.PyDurableEngine(v.PyPostgresBackend(pg.url)).run(wf, "i", ["i"], reg)
            finally:
                os._exit(0)
        try:
            assert wait_for(lambda: record.ran("i", "long"))
        finally:
            os.kill(child, signal.SIGKILL)
            os.waitpid(child, 0)
        status = engine.resume(wf, "i", reg)
        assert (status.status, status.output) == ("completed", ["i", "a", "long", "c"])
        assert [c for c in record.calls() if c[0] == "i"] == [
            ("i", "a"), ("i", "long"), ("i", "long"), ("i", "c")
        ]
