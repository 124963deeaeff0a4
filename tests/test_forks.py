"""Forked processes: a child of a process that holds engines, backends and
workers uses sessions and claims of its own, and neither its work nor its
exit touches its parent's. Each case is a program of forking.py, run in an
interpreter of its own on each store; a program that hangs fails its test."""

import json
import os
import signal
import subprocess
from types import SimpleNamespace

import pytest

import forking
from support import psql, wait_for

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


# How a child ends -> its exit status: as Python ends a program.
CHILD_ENDS = {"exit": 3, "return": 0, "raise": 1}


@pytest.mark.parametrize("where", ["worker", "helper"])
@pytest.mark.parametrize("mode", sorted(CHILD_ENDS))
def test_a_child_forked_on_a_thread_the_module_runs_ends_as_python_ends_it(store, where, mode):
    # A worker's thread, or the engine's helper thread for a coroutine task:
    # in the child, nothing of Python's own waits there for the task.
    seen, err = forking.run("task-child-ends", store, mode, where)
    # The task's output is the child's exit status: its own code, no abort.
    assert seen == {"status": "completed", "output": CHILD_ENDS[mode], "calls": 1}
    assert "Fatal Python error" not in err
    # Control: the child ended where its task did, as a program would.
    if mode == "raise":
        assert "ValueError: raised in the forked child" in err


def test_a_hundred_forks_while_threads_run_their_first_coroutine_tasks():
    seen, _ = forking.run("hundred", forking.MEMORY)
    # Each child imported asyncio and ran a coroutine task, within the limit.
    assert seen["children"] == [0] * 100
    # Control: the threads ran coroutine tasks while the children were forked.
    assert seen["went_on"]


# Runs a command as pid 1 of a pid namespace of its own, which ends with it,
# with a /proc of that namespace (where a holder id names its process fully).
PID_NAMESPACE = ["unshare", "--pid", "--fork", "--kill-child", "--mount-proc"]


def can_make_pid_namespaces():
    if os.geteuid() != 0:
        return False
    try:
        return subprocess.run([*PID_NAMESPACE, "true"], timeout=30).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


@pytest.mark.skipif(not can_make_pid_namespaces(),
                    reason="needs root and unshare: the next pid is set in a pid namespace")
def test_a_descendant_given_a_dead_ancestors_pid_takes_nothing_of_its(store):
    seen, _ = forking.run("pid-reuse", store, prefix=PID_NAMESPACE)
    # It ran on sessions of its own, its claims named it (by its own start,
    # not the ancestor's), and its exit waited for no worker of the
    # ancestor's.
    assert seen["reused"] == {"pid_was_ancestors": True, "exit": 0}
    # Control: a descendant with a pid of its own does the same.
    assert seen["fresh"] == {"pid_was_ancestors": False, "exit": 0}


def sessions(pg):
    """The backend pids of every other session on the test's database."""
    return set(pg.sql("SELECT pid FROM pg_stat_activity WHERE datname = current_database() "
                      "AND pid <> pg_backend_pid()").split())


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in "ZX"
    except OSError:
        return False


@pytest.mark.parametrize("child_does", ["calls", "silent"])
def test_a_killed_parents_sessions_end_while_its_child_lives_on(pg, tmp_path, child_does):
    outcome = tmp_path / "outcome"
    others = sessions(pg)  # this process's own
    parent = forking.start("killed-parent", pg, child_does, outcome)
    child = None
    try:
        child = json.loads(parent.stdout.readline())["child"]
        # The child has not called yet: every session is the parent's.
        parents = sessions(pg) - others
        # Control: the parent's sessions are open while it lives.
        assert len(parents) >= 2
        parent.kill()
        parent.wait()
        # The child holds no copy of their sockets: the server ends them.
        assert wait_for(lambda: not sessions(pg) & parents, timeout=3)
        assert running(child)
        if child_does == "calls":
            # Its own runs, on sessions of its own, went on after the death.
            assert wait_for(outcome.exists, timeout=60)
            assert wait_for(lambda: outcome.read_text() == "true", timeout=5)
            assert running(child)
    finally:
        parent.kill()
        parent.wait()
        if child is not None and running(child):
            os.kill(child, signal.SIGKILL)


def sessions_of(url):
    """The backend pids of every other session on the database of `url`."""
    return set(psql("SELECT pid FROM pg_stat_activity WHERE datname = current_database() "
                    "AND pid <> pg_backend_pid()", url).split())


# The program's sessions end while it waits: not at all (the control), ended
# by the server one by one, or all with the server's restart.
@pytest.mark.parametrize("ending", ["none", "terminated", "restarted"])
def test_files_that_take_ended_sessions_numbers_are_the_same_in_forked_children(request,
                                                                                ending):
    server = request.getfixturevalue("private_server") if ending == "restarted" else None
    url = server.url if server else request.getfixturevalue("url")
    store = SimpleNamespace(kind="postgres", postgres=True, url=url)
    program = forking.start("freed-numbers", store, stdin=subprocess.PIPE)
    try:
        assert json.loads(program.stdout.readline())["sockets"]
        if ending == "terminated":
            ended = sessions_of(url)
            psql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                 "WHERE datname = current_database() AND pid <> pg_backend_pid()", url)
            assert wait_for(lambda: not sessions_of(url) & ended)
        elif ending == "restarted":
            server.stop()
            server.start()
        out, _ = program.communicate("go\n", timeout=180)
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
    assert program.returncode == 0
    seen = json.loads(out.strip().splitlines()[-1])
    # The engine and the worker served runs before and after, reconnecting.
    assert seen["runs"] == [True, True]
    # Files and pipes took numbers of ended sessions' sockets (control: with
    # every session alive, none could).
    assert bool(seen["reused"]) == (ending != "none")
    # The child found each of the program's files under its number, and
    # what it wrote through each arrived; so did a child process's output
    # and a pool's results.
    whole = {"child": 0, "arrived": [True] * 24, "echoes": [[0, "hello\n"]],
             "pool": [x * x for x in range(20)]}
    assert {key: seen[key] for key in whole} == whole
