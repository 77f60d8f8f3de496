"""Runs a test's script in a fresh interpreter with a time limit, for behaviour whose failure
would be a crash, a hang, unbounded memory, or that needs threads or signals: the test then
fails instead of taking the test run down with it."""

import json
import os
import subprocess
import sys
import textwrap

# The script's address space is capped, so a fault that allocates without bound ends it
# quickly; not under AddressSanitizer, which reserves far more address space than it uses.
_MEMORY_CAP = (
    "import resource\n"
    "resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))\n"
)

# A test run started in the background (`&` from a script without job control) inherits an
# ignored SIGINT, and an interpreter that starts with SIGINT ignored never turns Ctrl-C into
# KeyboardInterrupt: the script puts back the handler an interactive start installs.
_INTERRUPTIBLE = (
    "import signal\n"
    "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
)


def _command(script):
    """The command and environment that run `script` (dedented) with this interpreter, able to
    import the test modules beside this one."""
    prologue = _INTERRUPTIBLE
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        prologue += _MEMORY_CAP
    environment = dict(os.environ)
    paths = [os.path.dirname(os.path.abspath(__file__))]
    if environment.get("PYTHONPATH"):
        paths.append(environment["PYTHONPATH"])
    environment["PYTHONPATH"] = os.pathsep.join(paths)
    return [sys.executable, "-c", prologue + textwrap.dedent(script)], environment


def run_script(script, timeout=120):
    """Runs `script`; returns the completed process, whose exit status and output the test
    inspects."""
    command, environment = _command(script)
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout,
                          env=environment)


def start_script(script):
    """Starts `script` with its output piped, for a test that talks to it while it runs (sends
    it a signal, say); the test waits for it with a time limit."""
    command, environment = _command(script)
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=environment)


def run_for_json(script, timeout=120):
    """Runs `script`, which prints one JSON document as its last line of output, and returns
    that document; a script that does not end normally fails the test with its output."""
    done = run_script(script, timeout)
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr)
    return json.loads(done.stdout.strip().splitlines()[-1])
