"""The long benchmarks show where they are: a line on stderr as each shape, row or measurement
starts or ends, with the seconds since the start, while stdout keeps only the figures. Run on
tiny data, each in its own process with a time limit, started with SIGINT ignored as a
background job starts it: the scripts that interrupt a call must answer it all the same."""

import pathlib
import re
import signal
import subprocess
import sys

import pytest

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench"
PROGRESS = re.compile(r"\[ *(\d+\.\d) s\] (.+)")


@pytest.mark.parametrize("arguments, steps", [
    (["refinora_bench.py", "--samples", "2000", "--shape", "normal", "--task", "regression",
      "--max-sweeps", "2", "--memory-runs", "1"],
     ["regression, normal: started", "flexform tree fitted", "scikit-learn tree fitted",
      "sweep 1:", "memory, fresh process 1 of 1", "regression, normal: done"]),
    (["refinora_interrupt_bench.py", "--samples", "2000"],
     ["shape default: making the data", "one sweep, 1 of 3", "one sweep, 3 of 3",
      "SIGINT", "answered after", "8 of 8", "two sweeps on the main thread",
      "two sweeps on another thread"]),
    (["flexform_fit_bench.py", "--samples", "2000", "--repeats", "1", "--task", "regression"],
     ["regression: started", "depth 2:", "depth 14:", "memory, fresh process",
      "regression: done"]),
    (["interrupt_bench.py", "--samples-scale", "0.002"],
     ["UnivariateClassificationDiscretizer gini: started", "uninterrupted call",
      "answered after", "CategoricalRegressionDiscretizer absolute_error: SIGINT",
      "RegressionFlexformTree fit depth 14: SIGINT"]),
])
def test_benchmark_prints_a_timed_line_as_each_step_starts_or_ends(arguments, steps):
    done = subprocess.run([sys.executable, str(BENCH / arguments[0]), *arguments[1:]],
                          capture_output=True, text=True, timeout=300,
                          preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    assert done.returncode == 0, done.stderr
    lines = done.stderr.splitlines()
    matches = [PROGRESS.fullmatch(line) for line in lines]
    assert lines and all(matches), done.stderr
    seconds = [float(m.group(1)) for m in matches]
    assert seconds == sorted(seconds)
    # Each step in the order the script takes them.
    text = "\n".join(m.group(2) for m in matches)
    positions = [text.find(step) for step in steps]
    assert -1 not in positions and positions == sorted(positions), done.stderr
    assert not PROGRESS.search(done.stdout)
