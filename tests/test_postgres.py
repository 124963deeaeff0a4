"""The PostgreSQL backend object, and durable runs and workers on it. The
runs need the throwaway server of scripts/pg-test-server.sh (its URL in
VELMOR_TEST_DATABASE_URL); without one they are skipped. Each test gets an
empty database of its own."""

import gc
import shutil
import sys
import textwrap
import threading
import subprocess
import time
import urllib.parse
import uuid

import pytest

import velmor._velmor as v
from support import SERVER_URL, chain, needs_server, psql, wait_for, state_of


class TestBackendObject:
    def test_argument_errors(self):
        with pytest.raises(TypeError):
            v.PyPostgresBackend()
        with pytest.raises(TypeError):
            v.PyPostgresBackend("postgresql://x", "y")
        with pytest.raises(TypeError) as e:
            v.PyPostgresBackend(5)
        assert str(e.value) == "argument 'url': 'int' object is not an instance of 'str'"
        with pytest.raises(UnicodeEncodeError):
            v.PyPostgresBackend("postgresql://\udc80")

    def test_url_encoding_error_does_not_carry_the_password(self):
        url = "postgresql://velmor:s3cr3t\udc80pw@127.0.0.1:1/db"
        with pytest.raises(UnicodeEncodeError) as e:
            v.PyPostgresBackend(url)
        error = e.value
        assert "s3cr3t" not in repr(error) and "s3cr3t" not in error.object
        assert error.__context__ is None and error.__cause__ is None
        # Everything but the text is what Python itself reports.
        with pytest.raises(UnicodeEncodeError) as python:
            url.encode("utf-8")
        expected = python.value
        assert (error.encoding, error.start, error.end, error.reason, str(error)) == (
            expected.encoding,
            expected.start,
            expected.end,
            expected.reason,
            str(expected),
        )
        assert len(error.object) == len(url)

    @pytest.mark.parametrize(
        "bad_url",
        [
            # Nothing listens on port 1.
            "postgresql://velmor:s3cr3t-pw@127.0.0.1:1/db?connect_timeout=5",
            "postgresql://velmor@127.0.0.1:1/db?password=s3cr3t-pw&connect_timeout=5",
            "host=127.0.0.1 port=1 user=velmor password=s3cr3t-pw connect_timeout=5",
            "postgresql://velmor:s3cr3t-pw@127.0.0.1:notaport/db",
            "postgresql://velmor:s3cr3t%2Dpw@127.0.0.1:1/db?sslmode=bogus",
            # The client quotes a value it refuses: here it is the password.
            "postgresql://velmor:s3cr3t-pw@127.0.0.1:1/db?sslmode=s3cr3t-pw",
            # Forms the client cannot parse would be quoted whole.
            "postgresql:/velmor:s3cr3t-pw@127.0.0.1:1/db",
            " postgresql://velmor:s3cr3t-pw@127.0.0.1:1/db",
            "postgressql://velmor:s3cr3t-pw@127.0.0.1:1/db",
            "POSTGRESQL://velmor:s3cr3t-pw@127.0.0.1:1/db",
            "postgresql://velmor:s3cr3t%pw@127.0.0.1:1/db",
            "postgresql://velmor:s3cr3t%00pw@127.0.0.1:1/db",
            "postgresql://127.0.0.1:1/db?pasword=s3cr3t-pw",
            "postgresql://127.0.0.1:1/db?password=s3cr3t=pw",
            "postgresql://velmor:s3cr3t-pw@[::1/db",
            "host=127.0.0.1 port=1 password=s3cr3t pw",
            "host=127.0.0.1 port=1 password='s3cr3t-pw",
            # Forms the client would misread, taking pieces of the password
            # for a port, a database or a host name to resolve.
            "postgresql://velmor:s3cr3t/pw@127.0.0.1:1/db",
            "postgresql://velmor:s3cr3t@pw@127.0.0.1:1/db",
            "postgresql://velmor:s3cr3t-pw",
        ],
    )
    def test_connect_failure_is_a_runtime_error_without_the_password(self, bad_url):
        for make in [
            lambda: v.PyPostgresBackend(bad_url),
            lambda: v.PyPostgresBackend(url=bad_url),
        ]:
            with pytest.raises(RuntimeError) as e:
                make()
            assert type(e.value) is RuntimeError  # not _velmor.BackendError
            assert str(e.value).startswith("Backend error: ")
            assert_no_password(e.value)

    @pytest.mark.parametrize(
        "bad_url",
        [
            "postgresql://velmor:s3cr3t\x00pw@127.0.0.1:1/db",
            "postgresql://velmor:s3cr3t-pw@127.0.0.1:1/db\x00?sslmode=require",
        ],
    )
    def test_url_holding_nul_is_a_value_error(self, bad_url):
        with pytest.raises(ValueError) as e:
            v.PyPostgresBackend(bad_url)
        assert e.value.args == ("url holds a NUL character",)
        assert_no_password(e.value)


def assert_no_password(error, pieces=("s3cr3t", "pw")):
    """No piece of the password in the exception's text, repr or arguments,
    nor in any exception chained to it."""
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        texts = [str(error), repr(error), *map(repr, error.args)]
        for piece in pieces:
            assert not any(piece in text for text in texts), (piece, texts)
        error = error.__cause__ or error.__context__


@needs_server
class TestOnServer:
    def test_repr_hides_the_url(self, url):
        backend = v.PyPostgresBackend(url)
        assert repr(backend) == "PostgresBackend(...)"
        assert repr(v.PyDurableEngine(backend)) == "DurableEngine(...)"

    def test_durable_run_pause_unpause_resume(self, url):
        engine = v.PyDurableEngine(v.PyPostgresBackend(url))
        wf = chain("a", ("wait_for_signal", "s", "go"), "b")
        reg = {"a": lambda x: x + 1, "b": lambda x: {"got": x}}
        st = engine.run(wf, "p1", 1, reg)
        assert (st.status, st.signal_name) == ("awaiting_signal", "go")
        engine.pause("p1", "hold", "ops")
        st = engine.resume(wf, "p1", reg)
        assert (st.status, st.reason, st.paused_by) == ("paused", "hold", "ops")
        engine.unpause("p1")
        engine.send_signal("p1", "go", 41)
        st = engine.resume(wf, "p1", reg)
        assert (st.status, st.output) == ("completed", {"got": 41})
        with pytest.raises(v.BackendError) as e:
            engine.pause("p1")
        assert str(e.value) == "Cannot pause workflow in state: Completed"

    def test_two_backend_objects_share_the_database(self, url):
        first = v.PyDurableEngine(v.PyPostgresBackend(url))
        second = v.PyDurableEngine(v.PyPostgresBackend(url))
        wf = chain("a", ("delay", "nap", 0.05), "b")
        reg = {"a": lambda x: x * 2, "b": lambda x: x + 1}
        assert first.run(wf, "shared", 5, reg).status == "waiting"
        time.sleep(0.1)
        assert second.resume(wf, "shared", reg).output == 11

    def test_task_failure_and_retry_state_survive_a_new_engine(self, url):
        backend = v.PyPostgresBackend(url)
        wf = chain("a")

        def boom(x):
            raise ValueError("no")

        st = v.PyDurableEngine(backend).run(wf, "f", 0, {"a": boom})
        assert (st.status, st.error) == ("failed", "ValueError: no")
        again = v.PyDurableEngine(backend).resume(wf, "f", {"a": boom})
        assert again.status == "failed"

    def test_engine_and_worker_open_their_own_pools_when_made_or_started(self, url):
        backend = v.PyPostgresBackend(url)
        worker = v.PyWorker("w", backend, 0.05)
        name = url.rsplit("/", 1)[1]
        psql(f"DROP DATABASE {name} WITH (FORCE)")
        try:
            for make in [lambda: v.PyDurableEngine(backend), lambda: worker.start([])]:
                with pytest.raises(RuntimeError) as e:
                    make()
                assert type(e.value) is RuntimeError
                assert str(e.value).startswith("Backend error: ")
                assert name in str(e.value)
        finally:
            psql(f"CREATE DATABASE {name}")

    def test_engine_and_worker_failures_hide_the_password(self, url):
        # The password is the database's name: once the database is gone, the
        # server's refusal quotes it.
        parts = urllib.parse.urlsplit(url)
        name = parts.path[1:]
        secret_url = parts._replace(
            netloc=f"{parts.username}:{name}@{parts.hostname}:{parts.port}"
        ).geturl()
        backend = v.PyPostgresBackend(secret_url)
        worker = v.PyWorker("w", backend, 0.05)
        psql(f"DROP DATABASE {name} WITH (FORCE)")
        try:
            for make in [lambda: v.PyDurableEngine(backend), lambda: worker.start([])]:
                with pytest.raises(RuntimeError) as e:
                    make()
                assert 'database "***" does not exist' in str(e.value)
                assert_no_password(e.value, pieces=(name,))
        finally:
            psql(f"CREATE DATABASE {name}")

    def test_url_forms_the_client_reads_rightly_still_connect(self, url):
        parts = urllib.parse.urlsplit(url)
        host, port, name = parts.hostname, parts.port, parts.path[1:]
        # Trust login ignores the passwords, but they must reach the client whole.
        for good in [
            f"postgresql://postgres:p%40ss%2Fw%3Ard@{host}:{port}/{name}",
            f"postgres://postgres:p?a#b:c&d@{host}:{port}/{name}",
            f"postgresql://postgres:pw@{host}:1,{host}:{port}/{name}",
            f"postgresql:///{name}?host={host}&port={port}&user=postgres&password=a@b/c",
            f"host={host} port={port} dbname={name} user=postgres password='a b@c/d'",
        ]:
            assert repr(v.PyPostgresBackend(good)) == "PostgresBackend(...)", good

    def test_nul_is_refused_where_the_client_would_cut_the_url_short(self, url):
        # Read up to the NUL, both would connect: to another database, and
        # without the TLS asked for.
        for cut in [url + "\x00_other", url + "\x00?sslmode=require"]:
            with pytest.raises(ValueError):
                v.PyPostgresBackend(cut)

    @pytest.mark.parametrize("end", ["joined, its handle kept", "dropped without a join"])
    def test_stopped_worker_closes_its_sessions(self, url, end):
        # Its pool's sessions, more than one after control calls from
        # several threads, and the one its claim is renewed on while a task
        # runs past half the claim's lifetime.
        name = url.rsplit("/", 1)[1]

        def connections():
            query = f"SELECT count(*) FROM pg_stat_activity WHERE datname = '{name}'"
            done = subprocess.run(
                [shutil.which("psql") or "psql", SERVER_URL, "-Atc", query],
                check=True,
                capture_output=True,
                text=True,
            )
            return int(done.stdout)

        backend = v.PyPostgresBackend(url)
        wf = chain(("delay", "start", 0.001), "a")
        running, finish = threading.Event(), threading.Event()
        reg = {"a": lambda x: running.set() or finish.wait(30) and x}
        assert v.PyDurableEngine(backend).run(wf, "i", 1, reg).status == "waiting"
        gc.collect()
        before = connections()
        handle = v.PyWorker("w", backend, 0.01, 2.0).start([(wf, reg)])
        try:
            assert running.wait(20)
            calls = [threading.Thread(target=lambda k=k: [
                handle.send_signal(f"other-{k}", "s", j) for j in range(20)]) for k in range(4)]
            for call in calls:
                call.start()
            for call in calls:
                call.join()
            renewed = ("SELECT count(*) FROM velmor_task_claims "
                       "WHERE expires_at > claimed_at + interval '2 seconds'")
            assert wait_for(lambda: psql(renewed, url).strip() == "1")
            assert connections() >= before + 2  # the pool's and the renewal's
        finally:
            finish.set()
            handle.shutdown()
        if end == "dropped without a join":
            del handle
        else:
            handle.join()
        assert wait_for(lambda: connections() == before)

    def test_workers_serve_parked_runs(self, url):
        backend = v.PyPostgresBackend(url)
        engine = v.PyDurableEngine(backend)
        wf = chain("a", ("delay", "nap", 0.05), "b", "c")
        reg = {"a": lambda x: x, "b": lambda x: x + ["b"], "c": lambda x: x + ["c"]}
        ids = [f"w{i}" for i in range(6)]
        for i in ids:
            assert engine.run(wf, i, [i], reg).status == "waiting"
        # Each worker opens a pool of its own from the backend object's URL.
        handles = [v.PyWorker(n, backend, 0.02).start([(wf, reg)]) for n in ("one", "two")]
        try:
            assert all(wait_for(lambda i=i: state_of(engine, i) == "Completed") for i in ids)
            assert [engine.resume(wf, i, {}).output for i in ids] == [[i, "b", "c"] for i in ids]
            with pytest.raises(v.BackendError) as e:
                handles[0].pause_workflow("w0")
            assert str(e.value) == "Cannot pause workflow in state: Completed"
            with pytest.raises(v.BackendError) as e:
                handles[1].unpause_workflow("w1")
            assert str(e.value) == (
                'Cannot pause workflow in state: Workflow is not paused (current state: "Completed")'
            )
        finally:
            for h in handles:
                h.shutdown()
            for h in handles:
                h.join()
        with pytest.raises(v.BackendError) as e:
            handles[0].send_signal("w0", "s", 1)
        assert str(e.value) == "Backend error: Worker runtime shut down before operation completed"

    @pytest.mark.parametrize("join_inside", [False, True])
    def test_program_exit_lets_a_running_task_finish_and_checkpoint(self, url, join_inside):
        # The exit hook stops and joins the worker before the interpreter
        # finalizes, so the task running at exit returns and its result is
        # stored; a join from inside the task must not take the worker off
        # the hook's list.
        script = textwrap.dedent(
            f"""
            import threading, time
            import velmor._velmor as v
            backend = v.PyPostgresBackend({url!r})
            engine = v.PyDurableEngine(backend)
            builder = v.PyFlowBuilder("wf")
            builder.then("a"); builder.delay("nap", 0.01); builder.then("b")
            wf = builder.build()
            started = threading.Event()
            box = {{}}
            def slow(x):
                if {join_inside}:
                    box["handle"].join()
                started.set()
                time.sleep(0.5)
                return x + 1
            engine.run(wf, "exit", 1, {{"a": lambda x: x}})
            box["handle"] = v.PyWorker("exit", backend, 0.01).start([(wf, {{"b": slow}})])
            assert started.wait(10)
            """
        )
        done = subprocess.run(
            [sys.executable, "-c", script], capture_output=True, text=True, timeout=60
        )
        assert done.returncode == 0, done.stderr
        engine = v.PyDurableEngine(v.PyPostgresBackend(url))
        assert state_of(engine, "exit") == "Completed"
        assert engine.resume(chain("a", ("delay", "nap", 0.01), "b"), "exit", {}).output == 2
