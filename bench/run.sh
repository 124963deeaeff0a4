#!/usr/bin/env bash
# Velmor's benchmark in one command, from a fresh clone:
#
#   bash bench/run.sh            # the full run (under a quarter of an hour on 8 cores)
#   bash bench/run.sh --quick    # a smoke run of about a minute
#
# Sets up .venv (scripts/setup.sh), adds matplotlib to it for the plot (the
# package does not depend on it), then runs bench/bench.py, which starts a
# throwaway PostgreSQL server of its own on 127.0.0.1 and stops it at the end.
# Prints the table; leaves bench.txt, bench.json and bench.png in
# bench/results/ (or the folder given with --out).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python -m pip install -q matplotlib
exec .venv/bin/python bench/bench.py "$@"
