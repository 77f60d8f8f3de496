"""scripts/setup.sh on a stand-in tree whose .venv/bin/python and dpkg only record what they
are asked: the stage lines, and which stages a second run repeats after each kind of change."""

import os
import pathlib
import shutil
import stat
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

# pip calls are logged in $STATE; "--no-deps ." installs the modules (a marker file there),
# unless the marker fail-build exists; "-c" (the import check) succeeds while they are installed.
FAKE_PYTHON = """#!/usr/bin/env bash
if [ "$1" = "-c" ]; then [ -f "$STATE/installed" ]; exit; fi
echo "$*" >> "$STATE/pip.log"
case "$*" in
  *"--no-deps ."*) [ -f "$STATE/fail-build" ] && exit 1; touch "$STATE/installed" ;;
esac
"""

DEBIAN = "setup: Debian packages present"
PACKAGES = "setup: installing the pinned Python packages (requirements.txt)"
PACKAGES_KEPT = "setup: Python packages up to date"
BUILD = "setup: building the modules (a few minutes the first time)"
BUILD_KEPT = "setup: modules up to date"
DONE = "setup: done"


def executable(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)


@pytest.fixture
def tree(tmp_path):
    """The source tree; the stand-ins keep their state beside it, in tmp_path."""
    source = tmp_path / "source"
    (source / "scripts").mkdir(parents=True)
    shutil.copy(ROOT / "scripts" / "setup.sh", source / "scripts" / "setup.sh")
    for name, text in [("requirements.txt", "numpy==2.3.5\n"), ("split/a.cpp", "int a;\n"),
                       ("README.md", "text\n"), ("tests/t.py", "x = 1\n")]:
        (source / name).parent.mkdir(parents=True, exist_ok=True)
        (source / name).write_text(text)
    executable(source / ".venv" / "bin" / "python", FAKE_PYTHON)
    executable(tmp_path / "fakebin" / "dpkg", "#!/bin/sh\nexit 0\n")
    return source


def run(tree):
    """(exit status, stage lines, pip calls) of one run of setup.sh."""
    state = tree.parent
    log = state / "pip.log"
    log.unlink(missing_ok=True)
    environment = dict(os.environ, STATE=str(state),
                       PATH=f"{state / 'fakebin'}{os.pathsep}{os.environ['PATH']}")
    done = subprocess.run(["bash", str(tree / "scripts" / "setup.sh")], capture_output=True,
                          text=True, env=environment, timeout=60)
    calls = log.read_text().splitlines() if log.exists() else []
    return done.returncode, done.stdout.splitlines(), calls


def write(relative, text):
    def change(tree):
        (tree / relative).parent.mkdir(parents=True, exist_ok=True)
        (tree / relative).write_text(text)
    return change


KEPT = [DEBIAN, PACKAGES_KEPT, BUILD_KEPT, DONE]
REBUILT = [DEBIAN, PACKAGES_KEPT, BUILD, DONE]


@pytest.mark.parametrize("change, lines, pip_calls", [
    pytest.param(lambda tree: None, KEPT, 0, id="nothing"),
    pytest.param(write("split/a.cpp", "int b;\n"), REBUILT, 1, id="a source file"),
    pytest.param(write("shared/new.h", "int c;\n"), REBUILT, 1, id="a new source folder"),
    pytest.param(write("README.md", "more\n"), KEPT, 0, id="the README"),
    pytest.param(write("tests/t.py", "x = 2\n"), KEPT, 0, id="a test"),
    pytest.param(write(".pytest_cache/v", "1"), KEPT, 0, id="a cache"),
    pytest.param(write("requirements.txt", "numpy==2.3.4\n"), [DEBIAN, PACKAGES, BUILD, DONE], 2,
                 id="requirements.txt"),
    pytest.param(lambda tree: (tree.parent / "installed").unlink(), REBUILT, 1,
                 id="modules gone"),
])
def test_a_second_run_repeats_only_what_a_change_needs(tree, change, lines, pip_calls):
    status, first, calls = run(tree)
    assert (status, first) == (0, [DEBIAN, PACKAGES, BUILD, DONE])
    assert [call.split()[-1] for call in calls] == ["requirements.txt", "."]
    change(tree)
    status, second, calls = run(tree)
    assert (status, second, len(calls)) == (0, lines, pip_calls)


def test_a_failed_build_is_tried_again_on_the_next_run(tree):
    assert run(tree)[0] == 0
    (tree / "split" / "a.cpp").write_text("int broken;\n")
    (tree.parent / "fail-build").touch()
    status, lines, _ = run(tree)
    assert status != 0 and lines[-1] == BUILD
    (tree.parent / "fail-build").unlink()
    status, lines, calls = run(tree)
    assert (status, lines, len(calls)) == (0, REBUILT, 1)
