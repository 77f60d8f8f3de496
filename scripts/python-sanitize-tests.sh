#!/usr/bin/env bash
# Runs the Python test suite against the three modules built with AddressSanitizer and
# UndefinedBehaviorSanitizer, so that a memory fault or undefined behaviour inside a module
# (a use-after-free, a misaligned load) fails the run. Needs .venv (scripts/setup.sh).
# The interpreter itself is not instrumented, so the sanitizer runtimes are preloaded; leak
# detection is off because the interpreter keeps memory until it exits, and an allocation
# that cannot be served returns null, so that the module reports MemoryError as it would
# without the sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build/python-sanitize
PATH="$PWD/.venv/bin:$PATH"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DREFINORA_BUILD_PYTHON=ON -DREFINORA_SANITIZE=ON -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
  -Dpybind11_DIR="$(.venv/bin/python -m pybind11 --cmakedir)" >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target Discretizers Refinora FlexformTrees

compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
runtimes="$("$compiler" -print-file-name=libasan.so):$("$compiler" -print-file-name=libubsan.so)"
# --capture=sys: a sanitizer's report, written to the process's own stderr as the sanitizer
# ends it, reaches the log instead of a capture file that nothing reads any more.
LD_PRELOAD="$runtimes" \
  ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  PYTHONPATH="$build_dir" \
  .venv/bin/python -m pytest -q --capture=sys tests/python
