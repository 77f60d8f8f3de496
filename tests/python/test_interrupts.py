"""Ctrl-C during a long Train or fit: the call ends with KeyboardInterrupt and the object keeps
its previous training (or stays untrained) and serves every use. The call holds the interpreter
lock, so no thread of its own process could send the signal: each case runs in a fresh
interpreter that says when its long call starts, and the test sends it a real SIGINT."""

import json
import signal
import time

import pytest

from isolated import start_script

PRELUDE = """
import json, time
import numpy as np
import Discretizers, FlexformTrees

def numeric(n, features, noise):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, features)).astype(np.float32)
    signal = X[:, 0] + (X[:, 1] * X[:, 2] if features > 2 else 0) + noise * rng.normal(size=n)
    return X, signal

def indicators(n, rows):
    rng = np.random.default_rng(0)
    categories = rng.integers(0, rows, size=n)
    X = np.zeros((n, rows), np.float32)
    X[np.arange(n), categories] = 1
    return X, 0.1 * categories + 0.3 * rng.normal(size=n)

def labels(signal, cuts):
    return np.digitize(signal, cuts).astype(np.uint64)

def discretizer_case(name, criterion, X, y, classes=None):
    target = getattr(Discretizers, name)(criterion)
    rows = np.arange(X.shape[1], dtype=np.uint64)
    extra = () if classes is None else (classes,)
    def train(columns):
        target.Train(X[columns], rows, y[columns], *extra)
    def state():
        try:
            tables = [target.getLeafNodeWeights(), target.getBinPredictions().tolist(),
                      [list(map(int, b)) for b in target.getInSampleDiscretizations()]]
        except RuntimeError as error:
            tables = str(error)
        return [target.numLeaves, tables]
    return train, state

def tree_case(tree, X, y):
    def train(columns):
        tree.fit(X[columns], y[columns])
    def state():
        try:
            return [tree.node_count, tree.predict(X[:500]).tolist()]
        except RuntimeError as error:
            return str(error)
    return train, state
"""

# name: (the case's set-up, which defines `train` and `state`; whether the object is trained on
# a small slice before the long call)
CASES = {
    "univariate gini": ("""
X, s = numeric(1_000_000, 1, 1.0)
train, state = discretizer_case("UnivariateClassificationDiscretizer", "gini", X, labels(s, [0]), 2)
""", True),
    # Untrained before, and the signal comes while its wavelet trees are built.
    "univariate absolute error": ("""
X, s = numeric(1_000_000, 1, 1.0)
train, state = discretizer_case("UnivariateRegressionDiscretizer", "absolute_error", X,
                                s.astype(np.float32))
""", False),
    "categorical entropy": ("""
X, s = indicators(200_000, 120)
train, state = discretizer_case("CategoricalClassificationDiscretizer", "entropy", X,
                                labels(s, [6.0]), 2)
""", True),
    "categorical absolute error": ("""
X, s = indicators(100_000, 50)
train, state = discretizer_case("CategoricalRegressionDiscretizer", "absolute_error", X,
                                s.astype(np.float32))
""", True),
    "classification tree fit": ("""
X, s = numeric(100_000, 30, 0.3)
tree = FlexformTrees.ClassificationFlexformTree(max_tree_depth=14)
train, state = tree_case(tree, X, labels(s, [-1, -0.3, 0.3, 1]))
""", True),
    "regression tree fit": ("""
X, s = numeric(100_000, 30, 0.3)
tree = FlexformTrees.RegressionFlexformTree(max_tree_depth=14)
train, state = tree_case(tree, X, s.astype(np.float32))
""", True),
}

INTERRUPTED = """
if TRAINED_BEFORE:
    train(slice(0, 3000))
before = state()
print("ready", flush=True)
try:
    train(slice(None))
    outcome = {"interrupted": False}
except KeyboardInterrupt:
    outcome = {"interrupted": True}
outcome["kept"] = state() == before
# Still usable: the small training again gives what it gave before.
train(slice(0, 3000))
outcome["retrained"] = state() == before if TRAINED_BEFORE else state() != before
print(json.dumps(outcome))
"""

# A handler of the script's own that does not raise runs, and the call goes on and keeps its
# new training.
HANDLED = """
handled = []
signal.signal(signal.SIGINT, lambda number, frame: handled.append(time.perf_counter()))
train(slice(0, 3000))
before = state()
print("ready", flush=True)
train(slice(None))
print(json.dumps({"handled": len(handled), "trained": state() != before}))
"""


def signalled(script, delay=0.3, limit=240):
    """Runs `script`, sends it SIGINT `delay` seconds after it prints "ready", and returns the
    JSON document it prints last."""
    child = start_script(script)
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        time.sleep(delay)
        child.send_signal(signal.SIGINT)
        output, errors = child.communicate(timeout=limit)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, errors
    return json.loads(output.strip().splitlines()[-1])


@pytest.mark.parametrize("case", sorted(CASES))
def test_ctrl_c_ends_the_call_and_keeps_the_previous_training(case):
    setup, trained_before = CASES[case]
    outcome = signalled(PRELUDE + setup + f"TRAINED_BEFORE = {trained_before}\n" + INTERRUPTED)
    assert outcome == {"interrupted": True, "kept": True, "retrained": True}


def test_a_handler_that_does_not_raise_lets_the_call_go_on():
    setup, _ = CASES["categorical entropy"]
    setup = setup.replace("200_000, 120", "300_000, 60")  # about 1.5 s uninterrupted
    outcome = signalled(PRELUDE + "import signal\n" + setup + HANDLED)
    assert outcome == {"handled": 1, "trained": True}
