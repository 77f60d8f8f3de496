#!/usr/bin/env bash
# Developer build of everything (modules and C++ tests) into one folder, without
# installing: scripts/dev-build.sh build/mine [targets...]
# Then: PYTHONPATH=build/mine .venv/bin/python -m pytest tests/python
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:?usage: scripts/dev-build.sh BUILD_DIR [targets...]}
shift
export PATH="$PWD/.venv/bin:$PATH"
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON \
    -DREFINORA_BUILD_PYTHON=ON -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
    -Dpybind11_DIR="$(.venv/bin/python -m pybind11 --cmakedir)" >/dev/null
fi
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "$build_dir" -j "$(nproc)" "${targets[@]}"
