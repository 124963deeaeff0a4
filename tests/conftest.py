"""Fixtures shared by the test modules: a throwaway PostgreSQL database, a
store of either kind, workers that are stopped when the test ends, a
PostgreSQL server of a test's own, and child processes in the roles of
roles.py."""

import os
import signal

import pytest

from roles import spawn
from stores import PrivateServer, Store, server_bindir
from support import SERVER_URL, drop_database, new_database

# The tests that interrupt a child process need SIGINT to reach Python's own
# handler there. A runner that ignores SIGINT (a background job of a shell
# without job control) would pass that on to every child it starts, and the
# interrupted calls would run on to their end.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture
def url():
    """An empty database of its own on the test server; skips without one."""
    if not SERVER_URL:
        pytest.skip("VELMOR_TEST_DATABASE_URL is not set: no PostgreSQL server")
    database_url, name = new_database()
    yield database_url
    drop_database(name)


@pytest.fixture(params=["memory", "postgres"])
def store(request):
    """Each test that takes it runs once on each store."""
    if request.param == "memory":
        return Store("memory")
    return Store("postgres", request.getfixturevalue("url"))


@pytest.fixture
def serve():
    """Starts workers; each is stopped and joined when the test ends."""
    handles = []

    def start(worker, workflows):
        handle = worker.start(workflows)
        handles.append(handle)
        return handle

    yield start
    for handle in handles:
        handle.shutdown()
    for handle in handles:
        handle.join()


@pytest.fixture
def private_server():
    """A server of the test's own, which it may stop and start; needs the
    server binaries (and, to stay with the server tests, a test server)."""
    if not SERVER_URL or server_bindir() is None:
        pytest.skip("no PostgreSQL test server")
    server = PrivateServer()
    yield server
    server.remove()


@pytest.fixture
def children():
    """Starts child processes (roles.spawn); each ends with the test, also
    one the test left stopped."""
    started = []

    def start(role, *args):
        child = spawn(role, *args)
        started.append(child)
        return child

    yield start
    for child in started:
        if child.poll() is None:
            os.kill(child.pid, signal.SIGCONT)
            child.kill()
        child.communicate()


@pytest.fixture
def pg(url, tmp_path):
    """The PostgreSQL store of a test whose child processes record their
    tasks' calls into one file."""
    store = Store("postgres", url)
    store.record_path = str(tmp_path / "record")
    return store
