#!/usr/bin/env bash
# Sets everything up, then runs every test: the C++ tests and the Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/cpp-tests.sh
if compgen -G "tests/python/test_*.py" >/dev/null; then
  .venv/bin/python -m pytest -q tests/python
fi
