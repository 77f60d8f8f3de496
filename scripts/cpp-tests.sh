#!/usr/bin/env bash
# Builds and runs the C++ tests. With --sanitize the build uses AddressSanitizer and
# UndefinedBehaviorSanitizer, so any memory fault or undefined behaviour fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build/cpp
flags=(-DCMAKE_BUILD_TYPE=Release)
if [ "${1:-}" = "--sanitize" ]; then
  build_dir=build/cpp-sanitize
  flags=(-DCMAKE_BUILD_TYPE=Debug -DREFINORA_SANITIZE=ON)
fi
jobs=$(nproc)
PATH="$PWD/.venv/bin:$PATH"
cmake -S . -B "$build_dir" -G Ninja -DBUILD_TESTING=ON -DREFINORA_BUILD_PYTHON=OFF "${flags[@]}" >/dev/null
cmake --build "$build_dir" -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs"
