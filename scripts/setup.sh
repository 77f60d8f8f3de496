#!/usr/bin/env bash
# Sets up a fresh machine and builds everything; safe to run again.
#   1. Debian packages (Armadillo headers, GoogleTest, a C++ compiler, CMake) if missing
#   2. a virtual environment in .venv with the pinned Python packages
#   3. the Python extension modules, installed into .venv
set -euo pipefail
cd "$(dirname "$0")/.."

apt_packages=(libarmadillo-dev libgtest-dev g++)
missing=()
for package in "${apt_packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

python_bin=${PYTHON:-python3.11}
command -v "$python_bin" >/dev/null 2>&1 || python_bin=python3
if [ ! -x .venv/bin/python ]; then
  "$python_bin" -m venv .venv
fi
.venv/bin/python -m pip install -q --disable-pip-version-check -r requirements.txt

# The pinned build tools are already in .venv, so no isolated build environment is needed.
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps .
echo "setup: done"
