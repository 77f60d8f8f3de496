#!/usr/bin/env bash
# Sets everything up, then runs the demonstration on real data.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
if [ -f examples/demo.py ]; then
  .venv/bin/python examples/demo.py
fi
