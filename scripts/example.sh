#!/usr/bin/env bash
# Sets everything up, then runs the example workflow on the in-memory store.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python examples/quickstart.py
