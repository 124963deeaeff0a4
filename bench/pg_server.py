"""The benchmark's own PostgreSQL server: a throwaway data directory, 127.0.0.1
only, a free port, fsync and synchronous commit left ON (unlike the tests'
server), and pg_stat_statements loaded so that the bench can read what the
store sends. As root the server runs as the "postgres" user, since initdb
refuses to run as root.

Not thread-safe: one thread at a time.
"""

import glob
import os
import shutil
import socket
import subprocess
import tempfile
import time
import uuid


def _bindir():
    dirs = sorted(glob.glob("/usr/lib/postgresql/*/bin"), key=lambda d: int(d.split("/")[-2]))
    if not dirs or not os.access(os.path.join(dirs[-1], "initdb"), os.X_OK):
        raise RuntimeError("PostgreSQL server binaries not found (apt-get install postgresql)")
    return dirs[-1]


def _filesystem(path):
    """The type of the file system that holds `path` (a tmpfs makes fsync free)."""
    best, kind = "", "?"
    with open("/proc/mounts") as mounts:
        for line in mounts:
            _, point, fstype = line.split()[:3]
            if os.path.realpath(path).startswith(point.rstrip("/") + "/") and len(point) > len(best):
                best, kind = point, fstype
    return kind


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class BenchServer:
    """Started on enter, stopped and deleted on exit."""

    SETTINGS = {
        "listen_addresses": "127.0.0.1",
        "max_connections": "200",
        "fsync": "on",
        "synchronous_commit": "on",
        "shared_preload_libraries": "pg_stat_statements",
        "pg_stat_statements.track_utility": "on",
    }

    def __init__(self, parent_dir=None):
        self.bindir = _bindir()
        self.parent_dir = parent_dir
        self.dir = None
        self.port = None

    # -- lifecycle ---------------------------------------------------------

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="velmor-bench-pg.", dir=self.parent_dir)
        if os.geteuid() == 0:
            shutil.chown(self.dir, "postgres", "postgres")
        self.port = _free_port()
        data = os.path.join(self.dir, "data")
        try:
            self._as_owner(
                [f"{self.bindir}/initdb", "-D", data, "-U", "postgres", "-A", "trust",
                 "-E", "UTF8", "--no-locale"],
                log="initdb.log",
            )
            options = " ".join(f"-c {k}={v}" for k, v in self.SETTINGS.items())
            options += f" -p {self.port} -k {self.dir}"
            self._as_owner(
                [f"{self.bindir}/pg_ctl", "-D", data, "-w", "-t", "60",
                 "-l", os.path.join(self.dir, "server.log"), "-o", options, "start"],
                log="pg_ctl.log",
            )
            self.sql("CREATE EXTENSION IF NOT EXISTS pg_stat_statements")
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        if self.dir is None:
            return
        data = os.path.join(self.dir, "data")
        if os.path.exists(os.path.join(data, "postmaster.pid")):
            subprocess.run(
                self._owner_prefix() + [f"{self.bindir}/pg_ctl", "-D", data, "-m", "immediate", "stop"],
                capture_output=True,
            )
        shutil.rmtree(self.dir, ignore_errors=True)
        self.dir = None

    def _owner_prefix(self):
        return ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []

    def _as_owner(self, argv, log):
        done = subprocess.run(self._owner_prefix() + argv, capture_output=True, text=True)
        if done.returncode != 0:
            server_log = os.path.join(self.dir, "server.log")
            tail = open(server_log).read()[-4000:] if os.path.exists(server_log) else ""
            raise RuntimeError(f"{argv[0]} failed ({log}):\n{done.stdout}{done.stderr}{tail}")

    # -- use ---------------------------------------------------------------

    def url(self, database="postgres", port=None):
        return f"postgresql://postgres@127.0.0.1:{port or self.port}/{database}"

    def sql(self, statement, database="postgres"):
        """Runs one statement through psql and answers its rows as lists of texts."""
        done = subprocess.run(
            [f"{self.bindir}/psql", "-X", "-qAt", "-F", "\t", "-v", "ON_ERROR_STOP=1",
             "-d", self.url(database), "-c", statement],
            capture_output=True, text=True,
        )
        if done.returncode != 0:
            raise RuntimeError(f"psql failed: {statement}\n{done.stderr}")
        return [line.split("\t") for line in done.stdout.splitlines()]

    def create_database(self):
        """Creates an empty database of a new name; answers the name and its URL."""
        name = "bench_" + uuid.uuid4().hex[:12]
        self.sql(f"CREATE DATABASE {name}")
        return name, self.url(name)

    def drop_database(self, name):
        self.sql(f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")

    def connections(self, database):
        # Client sessions only: autovacuum may be working on the database too.
        return int(self.sql("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                            f"'{database}' AND backend_type = 'client backend'")[0][0])

    def counters(self, database):
        """The server's counters for one database: statements run (without
        transaction control, which the commit count covers), committed
        transactions, and the cluster's WAL position in bytes.

        Backends report their transaction counts when they go idle, at most
        once a second: callers let a second pass after the work they measure.
        """
        rows = self.sql(
            "SELECT"
            " (SELECT COALESCE(sum(s.calls), 0) FROM pg_stat_statements s"
            "   JOIN pg_database d ON d.oid = s.dbid WHERE d.datname = "
            f"'{database}' AND s.query !~* "
            r"'^\s*(begin|commit|rollback|start transaction|end|savepoint|release|abort)\y'),"
            " (SELECT xact_commit FROM pg_stat_database WHERE datname = "
            f"'{database}'),"
            " pg_wal_lsn_diff(pg_current_wal_lsn(), '0/0')::bigint"
        )
        statements, commits, wal = rows[0]
        return {"statements": int(statements), "commits": int(commits), "wal_bytes": int(wal)}

    def describe(self):
        """A line naming the server and the settings that govern a commit's cost."""
        names = ["server_version", "fsync", "synchronous_commit", "wal_sync_method",
                 "full_page_writes", "shared_buffers", "max_wal_size"]
        quoted = ",".join(f"'{n}'" for n in names)
        rows = dict(self.sql(f"SELECT name, current_setting(name) FROM pg_settings "
                             f"WHERE name IN ({quoted})"))
        return ("PostgreSQL " + ", ".join(f"{n}={rows.get(n, '?')}" for n in names)
                + f", data directory on {_filesystem(self.dir)}")


def wait_until_idle(server, database, timeout=120.0):
    """Waits until no session is connected to `database`. A session whose
    last statement moved a large document through the counting proxy may take
    a while to see its client's goodbye."""
    deadline = time.monotonic() + timeout
    while server.connections(database) > 0:
        if time.monotonic() > deadline:
            left = server.sql(
                "SELECT state, left(query, 60) FROM pg_stat_activity "
                f"WHERE datname = '{database}' AND backend_type = 'client backend'"
            )
            raise RuntimeError(f"sessions on {database} did not end: {left}")
        time.sleep(0.05)
