"""Errors raised while an argument is converted to a NumPy array. In every entry point that
converts with NumPy, such an exception reaches the caller as it was raised, nothing of the call
runs and a trained object keeps its training; an argument whose contents NumPy refuses to cast
still matches no signature."""

import errno
import os

import numpy as np
import pytest

import Discretizers as D
import FlexformTrees
import Refinora
from discretizer_classes import ALL_CLASSES, is_classifier, tables
from isolated import run_for_json


class FailingArray:
    """An array-like whose conversion raises `error` from its own __array__."""

    def __init__(self, error):
        self.error = error

    def __array__(self, dtype=None, copy=None):
        raise self.error


UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
ERRORS = {
    "KeyboardInterrupt": lambda: KeyboardInterrupt("interrupted while converting"),
    "MemoryError": lambda: MemoryError("no room for the converted copy"),
    "OSError": lambda: OSError(errno.EIO, "the mapped file cannot be read"),
}


def discretizer_arguments(cls):
    """Train's arguments: indicator rows of X serve every class (the univariate ones read row
    0), labels 0, 0, 0, 1, 1, 1 (targets 1 and 4)."""
    labels = np.array([0, 0, 0, 1, 1, 1], np.uint64)
    arguments = dict(X=np.eye(3, dtype=np.float32)[[0, 0, 1, 1, 2, 2]],
                     features=np.arange(3, dtype=np.uint64),
                     y=labels if is_classifier(cls) else labels.astype(np.float32) * 3 + 1,
                     sample_weight=np.ones(6, np.float32))
    if is_classifier(cls):
        arguments["numClasses"] = 2
    return arguments


def discretizer_entry(cls, member, argument):
    """(make a trained object, call the member with `value` as `argument`, the object's state)."""
    arguments = discretizer_arguments(cls)

    def make():
        discretizer = cls()
        discretizer.Train(**arguments)
        return discretizer

    def call(discretizer, value):
        if member == "transform":
            return discretizer.transform(value)
        return discretizer.Train(**{**arguments, argument: value})

    return pytest.param(make, call, lambda discretizer: tables(discretizer, arguments["X"]),
                        id=f"{cls.__name__}.{member}({argument})")


def tree_data(cls):
    rng = np.random.default_rng(3)
    X = rng.normal(size=(40, 3)).astype(np.float32)
    labels = (X[:, 0] + X[:, 1] > 0).astype(np.uint64)
    y = labels if cls is FlexformTrees.ClassificationFlexformTree else labels.astype(np.float32)
    return X, y


def tree_entry(cls, member, argument):
    """The same for a tree's members and for Refinora's refinement of a tree."""
    X, y = tree_data(cls)

    def call(tree, value):
        if member == "Refinora":
            return Refinora.Refinora(tree, X, y, **{argument: value})
        if member == "fit":
            arguments = dict(X=X, y=y, sample_weight=np.ones(len(X), np.float32))
            return tree.fit(**{**arguments, argument: value})
        return getattr(tree, member)(value)

    return pytest.param(lambda: cls(max_tree_depth=2).fit(X, y), call,
                        lambda tree: (tree.apply(X).tolist(), tree.predict(X).tolist()),
                        id=f"{cls.__name__}.{member}({argument})")


MEMBERS = [("Train", "X"), ("Train", "features"), ("Train", "y"), ("Train", "sample_weight"),
           ("transform", "X")]
TREE_MEMBERS = [("fit", "X"), ("fit", "y"), ("fit", "sample_weight"), ("predict", "X"),
                ("apply", "X"), ("Refinora", "sample_weight")]
TREES = [FlexformTrees.ClassificationFlexformTree, FlexformTrees.RegressionFlexformTree]
ENTRY_POINTS = ([discretizer_entry(cls, *member) for cls in ALL_CLASSES for member in MEMBERS] +
                [tree_entry(cls, *member) for cls in TREES for member in TREE_MEMBERS])


def innermost_function(error):
    traceback = error.__traceback__
    while traceback.tb_next is not None:
        traceback = traceback.tb_next
    return traceback.tb_frame.f_code.co_name


@pytest.mark.parametrize("kind", ERRORS)
@pytest.mark.parametrize("make, call, state", ENTRY_POINTS)
def test_an_error_of_the_conversion_reaches_the_caller_as_raised(make, call, state, kind):
    trained = make()
    before = state(trained)
    error = ERRORS[kind]()
    with pytest.raises(type(error)) as raised:
        call(trained, FailingArray(error))
    assert raised.value is error
    assert innermost_function(raised.value) == "__array__"
    assert state(trained) == before


# NumPy refuses these contents with ValueError, OverflowError and TypeError in turn.
REFUSED_CONTENTS = [("X", [["a"] * 3] * 6), ("features", [-1]), ("y", [{}] * 6)]


@pytest.mark.parametrize("cls", ALL_CLASSES, ids=lambda cls: cls.__name__)
@pytest.mark.parametrize("argument, value", REFUSED_CONTENTS)
def test_contents_that_do_not_convert_match_no_signature(cls, argument, value):
    arguments = discretizer_arguments(cls)
    discretizer = cls()
    discretizer.Train(**arguments)
    before = tables(discretizer, arguments["X"])
    calls = [("Train", lambda: discretizer.Train(**{**arguments, argument: value}))]
    if argument == "X":
        calls.append(("transform", lambda: discretizer.transform(value)))
    for member, call in calls:
        with pytest.raises(TypeError) as raised:
            call()
        assert str(raised.value).startswith(
            f"{member}(): incompatible function arguments. The following argument types are "
            f"supported:\n    1. (self: Discretizers.{cls.__name__}, "
            "X: numpy.ndarray[numpy.float32]")
        assert raised.value.__context__ is None  # NumPy's refusal was not left behind
    assert tables(discretizer, arguments["X"]) == before


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer reserves more address space than any cap")
def test_running_out_of_memory_while_converting_x_raises_numpys_memory_error():
    # A float64 X that takes no memory of its own, whose float32 copy (37 GiB) cannot be made
    # under the script's 4 GiB address-space cap.
    outcome = run_for_json("""
import json
import numpy as np
import Discretizers as D, FlexformTrees, Refinora

X = np.broadcast_to(np.float64(1.0), (10**9, 10))
small = np.eye(2, dtype=np.float32)
labels = np.array([0, 1], np.uint64)
d = D.CategoricalClassificationDiscretizer()
d.Train(small, [0, 1], labels, 2)
tree = FlexformTrees.ClassificationFlexformTree().fit(small, labels)
calls = {
    "Train": lambda: d.Train(X, [0, 1], labels, 2),
    "transform": lambda: d.transform(X),
    "fit": lambda: tree.fit(X, labels),
    "predict": lambda: tree.predict(X),
    "Refinora": lambda: Refinora.Refinora(tree, X, labels),
}
outcomes = {}
for name, call in calls.items():
    try:
        call()
        outcomes[name] = None
    except BaseException as error:
        outcomes[name] = [isinstance(error, MemoryError), str(error)]
outcomes["kept"] = [d.transform(small).tolist(), tree.predict(small).tolist()]
print(json.dumps(outcomes))
""", timeout=60)
    assert outcome.pop("kept") == [[0, 1], [0, 1]]
    for name, (memory_error, message) in outcome.items():
        assert memory_error and message.startswith("Unable to allocate 37.3 GiB"), (name, message)


def test_ctrl_c_during_the_float32_copy_of_a_large_x_raises_keyboard_interrupt():
    # NumPy's copy of 4 * 10^6 x 30 float64 values into float32 takes some tenths of a second;
    # the Ctrl-C comes from another process 50 ms into it.
    outcome = run_for_json("""
import json, os, subprocess
import numpy as np
import Discretizers as D

X = np.broadcast_to(np.arange(30.0), (4 * 10**6, 30))
zeros = np.zeros(len(X), np.uint64)
small = np.eye(2, dtype=np.float32)
labels = np.array([0, 1], np.uint64)
d = D.UnivariateClassificationDiscretizer()
d.Train(small, [0], labels, 2)
before = [d.numLeaves, d.transform(small).tolist()]
calls = {"Train": lambda: d.Train(X, [0], zeros, 2), "transform": lambda: d.transform(X)}
outcomes = {}
for name, call in calls.items():
    ctrl_c = subprocess.Popen(["sh", "-c", f"sleep 0.05; kill -INT {os.getpid()}"])
    try:
        call()
        outcomes[name] = None
    except BaseException as error:
        outcomes[name] = type(error).__name__
    ctrl_c.wait()
outcomes["kept"] = [d.numLeaves, d.transform(small).tolist()] == before
print(json.dumps(outcomes))
""", timeout=60)
    assert outcome == {"Train": "KeyboardInterrupt", "transform": "KeyboardInterrupt",
                       "kept": True}
