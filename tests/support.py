"""Helpers shared by the Python tests: workflows from steps, waiting, reading
a run's stored state, and the PostgreSQL test server with its throwaway
databases."""

import os
import re
import shutil
import subprocess
import time
import uuid

import pytest

import velmor._velmor as v

# The throwaway server of scripts/pg-test-server.sh; without one the tests
# that need it are skipped.
SERVER_URL = os.environ.get("VELMOR_TEST_DATABASE_URL", "")
needs_server = pytest.mark.skipif(
    not SERVER_URL, reason="VELMOR_TEST_DATABASE_URL is not set: no PostgreSQL server"
)


def chain(*steps, name="wf"):
    """A workflow from steps: a task id, or a tuple naming a builder method and its arguments."""
    builder = v.PyFlowBuilder(name)
    for step in steps:
        if isinstance(step, tuple):
            getattr(builder, step[0])(*step[1:])
        else:
            builder.then(step)
    return builder.build()


def wait_for(predicate, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()


NOT_PAUSED = re.compile(r'current state: "(\w+)"')


def state_of(engine, instance_id):
    """The stored state's name ("InProgress", "Completed", "Failed" or
    "Cancelled"), or the store's text for an instance it does not hold.

    unpause refuses every instance that is not paused, names its state and
    changes nothing. A paused instance is the one it would change, and no
    other call reads a paused run of the in-memory store without changing
    some other state (a resume with no tasks would fail a run that is ready
    to run, a pause request would be kept for a running one). So a paused
    instance is never reported: meeting one fails the test, and tests that
    expect one watch for it with `unpause_once_paused` instead."""
    try:
        engine.unpause(instance_id)
    except v.BackendError as e:
        found = NOT_PAUSED.search(str(e))
        return found.group(1) if found else str(e)
    raise AssertionError(f"state_of found {instance_id!r} paused (and so unpaused it)")


def unpause_once_paused(unpause, instance_id, before=None):
    """True once `unpause` (an engine's or a worker handle's) has unpaused
    the instance; False while the instance is still in progress, its pause not
    yet applied. Any other refusal is raised. `before` is called just before
    each try: what it sees before the one that succeeds, it saw while the run
    was stopped (a runner may carry the run on as soon as it is unpaused)."""
    if before:
        before()
    try:
        unpause(instance_id)
    except v.BackendError as e:
        if NOT_PAUSED.search(str(e)) and '"InProgress"' in str(e):
            return False
        raise
    return True


def with_database(url, name):
    head, sep, query = url.partition("?")
    scheme, _, rest = head.partition("://")
    authority = rest.split("/", 1)[0]
    return f"{scheme}://{authority}/{name}{sep}{query}"


def psql(sql, url=None):
    """Runs SQL on the test server (or on the database of `url`) and returns
    its unaligned output."""
    done = subprocess.run(
        [shutil.which("psql") or "psql", url or SERVER_URL, "-v", "ON_ERROR_STOP=1", "-Atqc", sql],
        check=True,
        capture_output=True,
        text=True,
    )
    return done.stdout


def new_database():
    """The URL of a new, empty database on the test server, and its name."""
    name = "velmor_py_" + uuid.uuid4().hex[:16]
    psql(f"CREATE DATABASE {name}")
    return with_database(SERVER_URL, name), name


def drop_database(name):
    psql(f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


def stored_state(url, instance_id):
    """The state column of an instance's row in a PostgreSQL store, or None."""
    quoted = instance_id.replace("'", "''")
    out = psql(
        f"SELECT status FROM velmor_workflow_snapshots WHERE instance_id = '{quoted}'", url
    ).strip()
    return out or None
