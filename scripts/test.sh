#!/usr/bin/env bash
# Sets everything up, then runs every test: the C++ suites (plain, and again
# under AddressSanitizer/UndefinedBehaviorSanitizer and ThreadSanitizer) and the
# Python suite, against a throwaway PostgreSQL server of their own.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

export PATH="$PWD/.venv/bin:$PATH"

# The PostgreSQL tests read VELMOR_TEST_DATABASE_URL (and the PG* variables).
source scripts/pg-test-server.sh
pg_test_server_start
trap pg_test_server_stop EXIT
jobs=$(nproc)

build_and_test() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMOR_BUILD_TESTS=ON -DVELMOR_BUILD_PYTHON=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
}

build_and_test build/cpp
build_and_test build/asan -DVELMOR_SANITIZE=address,undefined
TSAN_OPTIONS=halt_on_error=1 build_and_test build/tsan -DVELMOR_SANITIZE=thread

python -m pytest -q tests
