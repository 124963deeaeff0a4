"""A run stays with its live holder and only with it, on PostgreSQL: a claim
is renewed on a path of its own while the holder's pool is used up by calls
that wait on a row lock; a holder process is taken over at once only when it
is provably gone (not while its main thread has ended and another runs on,
nor while its /proc entry cannot be read); claim rows with times no client
writes ('infinity', '-infinity') neither fail a call nor free their run
early; and a run whose coroutine task goes on on a helper thread after Ctrl-C
stays held until that task returns."""

import contextlib
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time
from collections import Counter

import pytest

from catalogue import START, Record
from roles import HERE, finish, gated, killable
from support import chain, wait_for


@contextlib.contextmanager
def snapshot_row_locked(url, instance_id):
    """Holds the snapshot row of `instance_id` locked (FOR UPDATE) by a
    session of its own until the block ends; yields a function that lets it
    go earlier (commits that session's transaction)."""
    locker = subprocess.Popen(
        [shutil.which("psql") or "psql", url, "-v", "ON_ERROR_STOP=1", "-Atq"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    committed = []

    def commit():
        if not committed:
            committed.append(True)
            locker.stdin.write("COMMIT;\n")
            locker.stdin.flush()

    try:
        locker.stdin.write("BEGIN;\nSELECT 1 FROM velmor_workflow_snapshots "
                           f"WHERE instance_id = '{instance_id}' FOR UPDATE;\n\\echo locked\n")
        locker.stdin.flush()
        assert locker.stdout.readline().strip() == "1"
        assert locker.stdout.readline().strip() == "locked"
        yield commit
    finally:
        commit()
        locker.stdin.close()
        locker.wait(30)


def waiting_on_locks(pg):
    return int(pg.sql("SELECT count(*) FROM pg_stat_activity "
                      "WHERE datname = current_database() AND wait_event_type = 'Lock'"))


def test_a_claim_outlives_a_pool_used_up_by_calls_that_wait_on_a_lock(pg, serve):
    # The first worker's claim lives 2 s. While its task runs, and then while
    # its result waits for a connection, every connection of its pool is
    # taken by pause calls that wait on a row lock of the test's, and more
    # calls wait for the pool; the second worker searches the same database
    # all the while and would run the task again the moment the claim lapsed.
    # (Renewed every second, the claim has a second's room for a renewal
    # that a busy machine holds up.)
    lifetime = 2.0
    engine = pg.engine()
    calls = []  # appended to by both workers' threads
    started, finish_task = threading.Event(), threading.Event()

    def long(x):
        calls.append("long")
        started.set()
        assert finish_task.wait(30)
        return x + ["long"]

    def step(name):
        return lambda x: calls.append(name) or x + [name]

    wf = chain(START, "a", "long", "c")
    registry = {"a": step("a"), "long": long, "c": step("c")}
    probe_wf = chain(START, "p", name="probe")
    probe_registry = {"p": step("p")}
    far = chain(("delay", "far", 3600.0), "x", name="far")
    for instance_id in ["locked", "free"]:
        assert engine.run(far, instance_id, [0], {}).status == "waiting"
    assert engine.run(wf, "job", [0], {}).status == "waiting"

    first = serve(pg.worker("first", 0.01, lifetime), [(wf, registry)])
    assert started.wait(20)
    returned = []  # (instance id, whether the lock was let go by then, error)
    released = threading.Event()

    def pause(instance_id):
        try:
            first.pause_workflow(instance_id, "stop", "ops")
            returned.append((instance_id, released.is_set(), None))
        except Exception as e:  # noqa: BLE001 - handed back to the test
            returned.append((instance_id, released.is_set(), e))

    threads = []
    try:
        with snapshot_row_locked(pg.url, "locked") as let_go:
            for _ in range(16):
                threads.append(threading.Thread(target=pause, args=("locked",)))
                threads[-1].start()
            # Ten calls hold the ten connections of the worker's pool, each
            # waiting on the lock; the rest wait for the pool, and so does a
            # call on a run that nothing locks.
            assert wait_for(lambda: waiting_on_locks(pg) == 10)
            threads.append(threading.Thread(target=pause, args=("free",)))
            threads[-1].start()
            serve(pg.worker("second", 0.01, lifetime),
                  [(wf, registry), (probe_wf, probe_registry)])
            # The second worker searches: it serves a run that is ready.
            assert engine.run(probe_wf, "probe", [0], {}).status == "waiting"
            assert wait_for(lambda: pg.state("probe") == "Completed")
            time.sleep(2 * lifetime)  # the task still running
            finish_task.set()
            time.sleep(1.5 * lifetime)  # the task has returned; its result waits for the pool
            assert returned == []
            assert waiting_on_locks(pg) == 10
            holder = pg.sql("SELECT worker_id, expires_at > now() FROM velmor_task_claims "
                            "WHERE instance_id = 'job'").strip()
            assert holder == "first|t"
            released.set()
            let_go()
    finally:
        finish_task.set()
        for t in threads:
            t.join(60)

    assert wait_for(lambda: pg.state("job") == "Completed")
    assert sorted(returned, key=lambda r: r[0]) == [("free", True, None)] + [
        ("locked", True, None)] * 16
    assert Counter(calls) == {"a": 1, "long": 1, "c": 1, "p": 1}
    assert engine.resume(wf, "job", {}).output == [0, "a", "long", "c"]


def thread_states(pid):
    """The state letter of each thread of process `pid`, the leader's first
    (a thread that ends while they are read is left out)."""
    states = []
    tids = sorted(os.listdir(f"/proc/{pid}/task"), key=lambda t: t != str(pid))
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                states.append(f.read().rsplit(")", 1)[1].split()[0])
        except (FileNotFoundError, ProcessLookupError):
            continue
    return states


def claim_holder(pg, instance_id):
    return pg.sql(
        f"SELECT worker_id FROM velmor_task_claims WHERE instance_id = '{instance_id}'").strip()


@pytest.mark.parametrize("fate", ["lives-on", "killed"])
def test_a_holder_whose_main_thread_ended_is_alive_while_a_thread_runs_on(pg, children, fate):
    record = Record(pg.record_path)
    wf, reg = killable(record, opening_delay=False)
    engine = pg.engine()
    holder = children("run-on-thread", pg.url, pg.record_path, "i")
    assert wait_for(lambda: record.ran("i", "long"))
    # The leader has ended (a zombie); the run's thread runs on.
    assert wait_for(lambda: thread_states(holder.pid)[0] == "Z")
    others = thread_states(holder.pid)[1:]
    assert others and "Z" not in others, others
    assert claim_holder(pg, "i").split(":")[3] == str(holder.pid)

    if fate == "killed":
        # The control: once every thread has ended (the process not yet
        # reaped), it is gone, and its run is taken over at once.
        os.kill(holder.pid, signal.SIGKILL)
        assert wait_for(lambda: thread_states(holder.pid) == ["Z"])
    else:
        status = engine.resume(wf, "i", reg)
        assert (status.status, status.output) == ("in_progress", None)
        assert record.count("i", "long") == 1
        # Judged by its lifetime alone: once that is over, the run is taken.
        # (Stopped, the holder renews nothing meanwhile, and still runs.)
        os.kill(holder.pid, signal.SIGSTOP)
        assert wait_for(lambda: "T" in thread_states(holder.pid))
        pg.sql("UPDATE velmor_task_claims SET expires_at = now() - interval '1 second'")
    status = engine.resume(wf, "i", reg)
    assert (status.status, status.output) == ("completed", ["i", "a", "long", "c"])
    assert record.calls() == [("i", "a"), ("i", "long"), ("i", "long"), ("i", "c")]


# Runs in a mount namespace of its own (unshare), where it hides the
# holder's /proc entry under an empty directory; once told to on stdin, it
# resumes the killable run "i". Prints "hidden" and whether the holder's stat
# can be read, then whether the kernel knows the pid, whether the stat can be
# read, and the status.
JUDGE = textwrap.dedent(
    """
    import os, subprocess, sys
    import velmor._velmor as v
    from catalogue import Record
    from roles import killable

    url, path, pid, empty = sys.argv[1:]
    mounted = subprocess.run(["mount", "--bind", empty, f"/proc/{pid}"],
                             capture_output=True, text=True)
    if mounted.returncode:
        print("cannot mount:", mounted.stderr.strip(), flush=True)
        sys.exit(0)
    stat = f"/proc/{pid}/stat"
    print("hidden", os.path.exists(stat), flush=True)
    sys.stdin.readline()
    try:
        os.kill(int(pid), 0)
        known = True
    except ProcessLookupError:
        known = False
    wf, reg = killable(Record(path), False)
    status = v.PyDurableEngine(v.PyPostgresBackend(url)).resume(wf, "i", reg)
    print(known, os.path.exists(stat), status.status, flush=True)
    """
)


@pytest.mark.parametrize("fate, judged", [("lives", "in_progress"), ("killed", "completed")])
def test_a_holder_hidden_from_the_judge_is_waited_for_unless_its_pid_is_free(
    pg, children, tmp_path, fate, judged
):
    if shutil.which("unshare") is None:
        pytest.skip("no unshare: cannot give the judge a /proc of its own")
    record = Record(pg.record_path)
    wf, reg = killable(record, opening_delay=False)
    holder = children("run", pg.url, pg.record_path, "i")
    assert wait_for(lambda: record.ran("i", "long"))
    empty = tmp_path / "empty"
    empty.mkdir()
    judge = subprocess.Popen(
        ["unshare", "--mount", "--propagation", "private", sys.executable, "-c", JUDGE,
         pg.url, pg.record_path, str(holder.pid), str(empty)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=HERE,
        env=dict(os.environ, PYTHONPATH=HERE + os.pathsep + os.environ.get("PYTHONPATH", "")))
    try:
        first = judge.stdout.readline()
        if first != "hidden False\n":
            judge.kill()
            _, err = judge.communicate()
            pytest.skip(f"cannot hide a /proc entry here: {first.strip() or err.strip()}")
        if fate == "killed":
            holder.kill()
            holder.wait()
        judge.stdin.write("go\n")
        judge.stdin.flush()
        out, err = judge.communicate(timeout=60)
    finally:
        if judge.poll() is None:
            judge.kill()
            judge.communicate()
    assert (judge.returncode, err) == (0, "")
    # The kernel knows a live holder's pid, and /proc shows the judge nothing
    # of it: it is left alone. A killed holder's pid is free, and its run is
    # taken over at once.
    assert out == f"{fate == 'lives'} False {judged}\n"
    if fate == "lives":
        assert record.calls() == [("i", "a"), ("i", "long")]
        assert holder.poll() is None
    else:
        assert record.calls() == [("i", "a"), ("i", "long"), ("i", "long"), ("i", "c")]
        status = pg.engine().resume(wf, "i", reg)
        assert (status.status, status.output) == ("completed", ["i", "a", "long", "c"])


def engine_holder_id(pg):
    """The holder id of an engine of this process, read from the claim it
    holds while its task runs."""
    seen = []

    def task(x):
        seen.append(claim_holder(pg, "holder-id"))
        return x

    assert pg.engine().run(chain("t"), "holder-id", 0, {"t": task}).status == "completed"
    assert seen[0].startswith("durable-engine:")
    return seen[0]


def gone_engine_holder_id(pg):
    """An engine holder id of this machine whose process has ended and been
    reaped: the kernel says its pid is free."""
    fields = engine_holder_id(pg).split(":")
    ended = subprocess.Popen(["true"])
    ended.wait()
    fields[3] = str(ended.pid)
    return ":".join(fields)


@pytest.mark.parametrize(
    "column, value, holder, at_once",
    [
        ("expires_at", "infinity", "worker", False),
        ("expires_at", "-infinity", "worker", True),
        ("claimed_at", "infinity", "worker", False),
        ("claimed_at", "-infinity", "worker", False),
        # Never lapsing, but its process is gone.
        ("expires_at", "infinity", "gone engine", True),
    ],
)
def test_a_claim_time_out_of_range_is_read_and_judged_like_any_other(
    pg, column, value, holder, at_once
):
    engine = pg.engine()
    calls = []
    wf = chain(START, "a")
    reg = {"a": lambda x: calls.append(x) or x + ["a"]}
    assert engine.run(wf, "i", [0], {}).status == "waiting"
    holder_id = "elsewhere" if holder == "worker" else gone_engine_holder_id(pg)
    times = {"claimed_at": "now()", "expires_at": "now() + interval '1 hour'"}
    times[column] = f"'{value}'"
    pg.sql("INSERT INTO velmor_task_claims VALUES "
           f"('i', 'start', '{holder_id}', {times['claimed_at']}, {times['expires_at']})")

    status = engine.resume(wf, "i", reg)
    if not at_once:
        assert (status.status, calls) == ("in_progress", [])
        # The control: once it has lapsed, the run is resumed.
        pg.sql("UPDATE velmor_task_claims SET expires_at = now() - interval '1 second'")
        status = engine.resume(wf, "i", reg)
    assert (status.status, status.output, calls) == ("completed", [0, "a"], [[0]])


def test_engine_claims_with_odd_times_stop_no_search(pg, serve):
    # Claims in an engine's name (one of this machine, whose process lives)
    # claimed at 'infinity' and '-infinity', on two runs of those a worker
    # serves: the worker's searches read the engines' claims of this machine.
    engine = pg.engine()
    holder_id = engine_holder_id(pg)
    calls = []
    wf = chain(START, "a")
    reg = {"a": lambda x: calls.append(x[0]) or x + ["a"]}
    odd = {"odd-late": "infinity", "odd-early": "-infinity"}
    plain = [f"plain-{n}" for n in range(4)]
    for instance_id in list(odd) + plain:
        assert engine.run(wf, instance_id, [instance_id], {}).status == "waiting"
    for instance_id, claimed_at in odd.items():
        pg.sql("INSERT INTO velmor_task_claims VALUES ("
               f"'{instance_id}', 'start', '{holder_id}', '{claimed_at}', "
               "now() + interval '1 hour')")

    serve(pg.worker("w", 0.01, 30.0), [(wf, reg)])
    ended = {i: "Completed" for i in plain}
    assert wait_for(lambda: pg.states(plain) == ended)
    # The odd claims hold their runs all the same.
    assert pg.states(list(odd)) == {i: "InProgress" for i in odd}
    assert sorted(calls) == plain
    # The control: once they are gone, their runs are served too.
    pg.sql("DELETE FROM velmor_task_claims WHERE instance_id LIKE 'odd-%'")
    assert wait_for(lambda: pg.states(list(odd)) == {i: "Completed" for i in odd})
    assert sorted(calls) == sorted(plain + list(odd))


def tasks_run(record):
    return [task for _, task in record.calls()]


@pytest.mark.parametrize("kind", ["coroutine", "plain"])
def test_ctrl_c_leaves_a_coroutine_task_its_run_until_it_returns(pg, children, kind):
    record = Record(pg.record_path)
    gate = pg.record_path + ".gate"
    wf, reg = gated(record, kind, gate)
    engine = pg.engine()
    child = children("run-in-loop", pg.url, pg.record_path, "i", kind)
    assert wait_for(lambda: record.ran("i", "long"))
    child.send_signal(signal.SIGINT)
    # The call ends with KeyboardInterrupt; a coroutine task goes on on its
    # helper thread, which Ctrl-C cannot stop.
    helpers = 1 if kind == "coroutine" else 0
    assert child.stdout.readline() == f"KeyboardInterrupt {helpers}\n"

    if kind == "coroutine":
        # Held while the task runs: a resume runs nothing.
        for _ in range(5):
            status = engine.resume(wf, "i", reg)
            assert (status.status, status.output) == ("in_progress", None)
            time.sleep(0.1)
        assert tasks_run(record) == ["a", "long"]
        assert claim_holder(pg, "i").split(":")[3] == str(child.pid)
        with open(gate, "w"):
            pass
        # Its end lets the run go, its result not kept: the run still stands
        # at "long".
        assert wait_for(lambda: record.ran("i", "long:end"))
        assert wait_for(lambda: claim_holder(pg, "i") == "")
        assert pg.sql("SELECT current_task_id FROM velmor_workflow_snapshots "
                      "WHERE instance_id = 'i'").strip() == "long"
    else:
        # The control: a task on the calling thread was stopped, and the run
        # let go of at once.
        assert claim_holder(pg, "i") == ""

    status = engine.resume(wf, "i", reg)
    assert (status.status, status.output) == ("completed", ["i", "a", f"long@{os.getpid()}", "c"])
    first = ["long", "long:end"] if kind == "coroutine" else ["long"]
    assert tasks_run(record) == ["a"] + first + ["long", "long:end", "c"]
    assert finish(child) == (0, "")
