#!/usr/bin/env bash
# A throwaway PostgreSQL server for the tests: a fresh data directory in a
# temporary folder, listening on 127.0.0.1 only, on a free port, with trust
# login for the local user "postgres". It loads pg_stat_statements, through
# which the search's cost test reads the buffers each statement touches, but
# counts statements only in databases that ask for it (the cost tests' own):
# a statement's first count takes the extension's lock, which waits while
# another session reads the counts, so every test's first statements on its
# fresh database would wait on the cost tests' reads (for seconds at a time
# on a busy machine, past the short claim lifetimes some tests use).
#
#   source scripts/pg-test-server.sh
#   pg_test_server_start    # exports VELMOR_TEST_DATABASE_URL and PGHOST/PGPORT/PGUSER/PGDATABASE
#   ...
#   pg_test_server_stop
#
# Run directly, it starts a server, prints its URL and stops it on Ctrl-C.
# initdb refuses to run as root: as root the server runs as the "postgres"
# user. The packages come from scripts/setup.sh; this script installs nothing.

pg_test_server_bindir() {
  local dir
  dir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  if [ -z "$dir" ] || [ ! -x "$dir/initdb" ]; then
    echo "pg-test-server: PostgreSQL server binaries not found (apt-get install postgresql)" >&2
    return 1
  fi
  echo "$dir"
}

# Runs a command as the server's owner.
_pg_test_as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

pg_test_server_start() {
  local bindir port
  bindir=$(pg_test_server_bindir) || return 1
  PG_TEST_SERVER_DIR=$(mktemp -d /tmp/velmor-pg.XXXXXX)
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres: "$PG_TEST_SERVER_DIR"
  fi
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
  _pg_test_as_owner "$bindir/initdb" -D "$PG_TEST_SERVER_DIR/data" -U postgres -A trust \
    -E UTF8 --no-locale >"$PG_TEST_SERVER_DIR/initdb.log" 2>&1 || {
    cat "$PG_TEST_SERVER_DIR/initdb.log" >&2
    return 1
  }
  _pg_test_as_owner "$bindir/pg_ctl" -D "$PG_TEST_SERVER_DIR/data" -w -t 60 \
    -l "$PG_TEST_SERVER_DIR/server.log" \
    -o "-c listen_addresses=127.0.0.1 -p $port -k $PG_TEST_SERVER_DIR -c max_connections=200 -c fsync=off \
-c shared_preload_libraries=pg_stat_statements -c pg_stat_statements.max=10000 \
-c pg_stat_statements.track=none" \
    start >/dev/null || {
    cat "$PG_TEST_SERVER_DIR/server.log" >&2
    return 1
  }
  PG_TEST_SERVER_BINDIR=$bindir
  export PGHOST=127.0.0.1 PGPORT=$port PGUSER=postgres PGDATABASE=postgres
  export VELMOR_TEST_DATABASE_URL="postgresql://postgres@127.0.0.1:$port/postgres"
  export PG_TEST_SERVER_DIR PG_TEST_SERVER_BINDIR
}

pg_test_server_stop() {
  if [ -n "${PG_TEST_SERVER_DIR:-}" ] && [ -d "$PG_TEST_SERVER_DIR/data" ]; then
    _pg_test_as_owner "$PG_TEST_SERVER_BINDIR/pg_ctl" -D "$PG_TEST_SERVER_DIR/data" -m immediate \
      stop >/dev/null 2>&1 || true
    rm -rf "$PG_TEST_SERVER_DIR"
  fi
  unset PG_TEST_SERVER_DIR VELMOR_TEST_DATABASE_URL
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  pg_test_server_start
  trap pg_test_server_stop EXIT
  echo "$VELMOR_TEST_DATABASE_URL"
  echo "server running; Ctrl-C stops it" >&2
  while true; do sleep 3600; done
fi
