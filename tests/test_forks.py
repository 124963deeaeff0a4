"""Forked processes: a child of a process that holds engines, backends and
workers uses sessions and claims of its own, and neither its work nor its
exit touches its parent's. Each case is a program of forking.py, run in an
interpreter of its own on each store; a program that hangs fails its test."""

import pytest

import forking

HELD_BY_PARENT = ("the run is held by the process this one was forked from: a forked process "
                  "cannot carry on its parent's walk")


def stored(store, ids):
    """The ids among `ids` that are not stored completed (PostgreSQL)."""
    states = store.states(ids)
    return sorted(i for i in ids if states[i] != "Completed")


def test_children_and_a_pool_share_the_parents_engine_with_its_threads(store):
    seen, _ = forking.run("share", store)
    # Each child checked every run of its own: completed with its output,
    # and stored so. So did every call in the pool's processes.
    assert seen["children"] == [0, 0, 0, 0]
    assert seen["pool"] == [True] * 16
    assert seen["parent_errors"] == []
    assert seen["threads_alive"] == 0
    # Control: the forks came while the parent's threads were inside runs,
    # and those threads went on meanwhile.
    assert seen["went_on"]
    if store.postgres:
        assert stored(store, seen["parent_ids"] + seen["child_ids"]) == []


def test_a_child_that_calls_first_leaves_the_parents_sessions_working(pg):
    seen, _ = forking.run("child-first", pg)
    assert seen["child"] == 0
    assert seen["runs"] == [True] * 5
    events = dict(
        line.split("|") for line in pg.sql(
            "SELECT instance_id, count(*) FROM velmor_workflow_events GROUP BY instance_id"
        ).splitlines() if line)
    assert events["parent-events"] == "200"
    # Control: the child's own calls were stored too, on sessions of its own.
    assert events["child-run"] == "2"
    assert stored(pg, ["child-run"]) == []


@pytest.mark.parametrize("mode, child_exit", [("exit", 0), ("raise", 3)])
def test_a_child_forked_in_a_task_leaves_the_parents_run_alone(store, mode, child_exit):
    seen, err = forking.run("task-forks", store, mode)
    # The child ended its copy of the walk, by sys.exit(0) or by a failing
    # task; the copy wrote nothing and released nothing of the parent's.
    assert seen["child"] == child_exit
    if mode == "raise":
        assert HELD_BY_PARENT in err
    assert seen["meanwhile"] == "in_progress"
    assert (seen["status"], seen["output"], seen["calls"]) == ("completed", 20, 1)
    # Control: once the parent's run is over, the other runner sees it.
    assert seen["after"] == "completed"


def test_a_child_with_an_engine_of_its_own_exits_cleanly(store):
    seen, _ = forking.run("own-engine", store)
    # 0 only when the child's run completed and was stored.
    assert seen["child"] == 0


def test_a_child_of_a_process_whose_worker_runs_exits_at_once(store):
    seen, _ = forking.run("worker-exit", store)
    # The child's join returned at once and its exit waited for no worker.
    assert seen["child"] == 0
    # The parked run got its signal (on PostgreSQL the child's, sent on its
    # own sessions) and the parent's worker carried it on; the parent's
    # worker and handle go on working after the child.
    assert seen["parked"]
    assert seen["after"] == ["awaiting_signal", True]


def test_thirty_forks_in_a_row_while_a_worker_and_engine_threads_are_busy(store):
    seen, _ = forking.run("thirty", store)
    assert seen["children"] == [0] * 30
    assert seen["parent_errors"] == []
    assert seen["threads_alive"] == 0
    # Control: the worker, renewing its short claims, served every parked run.
    assert seen["served"] and seen["parked"] > 0
    if store.postgres:
        assert stored(store, seen["child_ids"]) == []
