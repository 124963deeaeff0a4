"""Fixtures shared by the test modules: a throwaway PostgreSQL database, a
store of either kind, and workers that are stopped when the test ends."""

import pytest

import velmor._velmor as v
from support import SERVER_URL, drop_database, new_database, psql, state_of, stored_state


@pytest.fixture
def url():
    """An empty database of its own on the test server; skips without one."""
    if not SERVER_URL:
        pytest.skip("VELMOR_TEST_DATABASE_URL is not set: no PostgreSQL server")
    database_url, name = new_database()
    yield database_url
    drop_database(name)


class Store:
    """One store as a test sees it. In memory: one backend object that every
    engine and worker of the test shares. PostgreSQL: a throwaway database;
    every engine and started worker opens a pool of its own on it."""

    def __init__(self, kind, url=None):
        self.kind = kind
        self.url = url
        self._backend = v.PyInMemoryBackend() if url is None else v.PyPostgresBackend(url)
        self._reader = None

    def __repr__(self):
        return self.kind

    @property
    def postgres(self):
        return self.url is not None

    def backend(self):
        return self._backend

    def engine(self):
        return v.PyDurableEngine(self._backend)

    def worker(self, worker_id, poll=0.01, claim_ttl=None):
        if claim_ttl is None:
            return v.PyWorker(worker_id, self._backend, poll)
        return v.PyWorker(worker_id, self._backend, poll, claim_ttl)

    def state(self, instance_id):
        """The run's stored state name, read without changing anything (see
        support.state_of for the in-memory store's one blind spot)."""
        if self.postgres:
            return stored_state(self.url, instance_id)
        if self._reader is None:
            self._reader = self.engine()
        return state_of(self._reader, instance_id)

    def sql(self, query):
        assert self.postgres, "SQL needs the PostgreSQL store"
        return psql(query, self.url)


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
