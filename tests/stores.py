"""Stores as the tests see them: either kind behind one interface, a
PostgreSQL server of a test's own that it may stop and start, and a relay
through which that server's sessions open slowly."""

import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import velmor._velmor as v
from support import psql, state_of, stored_state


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

    def states(self, instance_ids):
        """state() of each instance, by id (on PostgreSQL in one query)."""
        if not self.postgres:
            return {i: self.state(i) for i in instance_ids}
        rows = self.sql("SELECT instance_id, status FROM velmor_workflow_snapshots")
        found = dict(line.split("|", 1) for line in rows.splitlines() if line)
        return {i: found.get(i) for i in instance_ids}

    def sql(self, query):
        assert self.postgres, "SQL needs the PostgreSQL store"
        return psql(query, self.url)


def server_bindir():
    """Where the PostgreSQL server programs are, or None."""
    given = os.environ.get("PG_TEST_SERVER_BINDIR")
    if given:
        return given
    found = [os.path.join("/usr/lib/postgresql", d, "bin")
             for d in os.listdir("/usr/lib/postgresql")] if os.path.isdir(
        "/usr/lib/postgresql") else []
    found = [d for d in found if os.path.exists(os.path.join(d, "initdb"))]
    return max(found, key=lambda d: int(d.split("/")[-2]), default=None)


class PrivateServer:
    """A throwaway PostgreSQL server of one test's own on 127.0.0.1, which
    the test may stop and start. initdb refuses to run as root: as root the
    server runs as the "postgres" user."""

    def __init__(self):
        bindir = server_bindir()
        self.pg_ctl = os.path.join(bindir, "pg_ctl")
        self.dir = tempfile.mkdtemp(prefix="velmor-pg-own.")
        self.as_owner = []
        if os.getuid() == 0:
            shutil.chown(self.dir, "postgres", "postgres")
            self.as_owner = ["runuser", "-u", "postgres", "--"]
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.data = os.path.join(self.dir, "data")
        self._run(os.path.join(bindir, "initdb"), "-D", self.data, "-U", "postgres", "-A",
                  "trust", "-E", "UTF8", "--no-locale")
        self.start()
        self.url = f"postgresql://postgres@127.0.0.1:{self.port}/postgres"
    def _run(self, *args):
        subprocess.run(self.as_owner + list(args), check=True, capture_output=True, timeout=120)

    def start(self):
        options = (f"-c listen_addresses=127.0.0.1 -p {self.port} -k {self.dir} "
                   "-c fsync=off -c max_connections=50")
        self._run(self.pg_ctl, "-D", self.data, "-w", "-t", "60", "-l",
                  os.path.join(self.dir, "server.log"), "-o", options, "start")

    def stop(self, mode="fast"):
        self._run(self.pg_ctl, "-D", self.data, "-w", "-m", mode, "stop")

    def remove(self):
        try:
            self.stop("immediate")
        except subprocess.CalledProcessError:
            pass
        shutil.rmtree(self.dir, ignore_errors=True)


class SlowSessions:
    """A relay on 127.0.0.1 to a server's port that holds back the server's
    first answer on each new session by `delay` seconds, as TLS and password
    authentication with a distant or busy server, or a server that a whole
    fleet reconnects to at once, do; once open, a session is as fast as
    ever. A session that it cannot open to the server (stopped) it closes at
    once, as the server would refuse it."""

    def __init__(self, port, delay):
        self.target = ("127.0.0.1", port)
        self.delay = delay
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._lock = threading.Lock()
        self._open = set()
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self, url):
        """`url` (the server's) with its sessions going through the relay."""
        return url.replace(f":{self.target[1]}/", f":{self.port}/", 1)

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return  # closed
            try:
                server = socket.create_connection(self.target, timeout=5)
            except OSError:
                client.close()
                continue
            server.settimeout(None)
            pair = (client, server)
            with self._lock:
                self._open.add(pair)
            ends = threading.Semaphore(0)
            threading.Thread(target=self._pump, args=(client, server, 0.0, pair, ends),
                             daemon=True).start()
            threading.Thread(target=self._pump, args=(server, client, self.delay, pair, ends),
                             daemon=True).start()

    def _pump(self, src, dst, hold, pair, ends):
        try:
            while data := src.recv(65536):
                if hold:
                    time.sleep(hold)
                    hold = 0.0
                dst.sendall(data)
        except OSError:
            pass
        # Either side's end ends the session; the last pump closes it.
        for s in pair:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        if ends.acquire(blocking=False):
            for s in pair:
                s.close()
            with self._lock:
                self._open.discard(pair)
        else:
            ends.release()

    def close(self):
        try:
            self._listener.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread
        except OSError:
            pass
        self._listener.close()
        with self._lock:
            pairs = list(self._open)
        for pair in pairs:
            for s in pair:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
