#!/usr/bin/env bash
# Sets up a fresh machine and builds everything; safe to run again, and quick when nothing
# changed. One line per stage, before the stage starts:
#   1. Debian packages (Armadillo headers, GoogleTest, a C++ compiler) if missing
#   2. a virtual environment in .venv with the pinned Python packages
#   3. the Python extension modules, installed into .venv
# Stamps in .venv remember what stages 2 and 3 installed, so that an unchanged
# requirements.txt or an unchanged source tree is not installed again.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

apt_packages=(libarmadillo-dev libgtest-dev g++)
missing=()
for package in "${apt_packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "setup: Debian packages present"
fi

python_bin=${PYTHON:-python3.11}
command -v "$python_bin" >/dev/null 2>&1 || python_bin=python3
if [ ! -x .venv/bin/python ]; then
  echo "setup: creating the virtual environment .venv"
  "$python_bin" -m venv .venv
fi

pip=(.venv/bin/python -m pip install -qq --disable-pip-version-check)
requirements_stamp=.venv/.setup-requirements
requirements_hash=$(sha256sum requirements.txt | cut -d' ' -f1)
if [ "$(cat "$requirements_stamp" 2>/dev/null)" != "$requirements_hash" ]; then
  echo "setup: installing the pinned Python packages (requirements.txt)"
  "${pip[@]}" -r requirements.txt
  echo "$requirements_hash" > "$requirements_stamp"
else
  echo "setup: Python packages up to date"
fi

# Everything that may go into the modules: all but the hidden entries at the top (.git, .venv,
# caches), the build, tests, benchmarks, examples and text; with the packages built against.
source_hash=$( (find . \( -path './.*' -o -path ./build -o -path ./tests -o -path ./bench \
                  -o -path ./examples -o -name __pycache__ \) -prune \
                  -o -type f ! -name '*.md' ! -name '*.pyc' -print0 | sort -z | xargs -0 sha256sum
                echo "$requirements_hash") | sha256sum | cut -d' ' -f1)
modules_stamp=.venv/.setup-modules
if [ "$(cat "$modules_stamp" 2>/dev/null)" != "$source_hash" ] ||
   ! (cd / && "$root/.venv/bin/python" -c "import Discretizers, Refinora, FlexformTrees") 2>/dev/null; then
  echo "setup: building the modules (a few minutes the first time)"
  rm -f "$modules_stamp"
  # The pinned build tools are already in .venv, so no isolated build environment is needed.
  "${pip[@]}" --no-build-isolation --no-deps .
  echo "$source_hash" > "$modules_stamp"
else
  echo "setup: modules up to date"
fi
echo "setup: done"
