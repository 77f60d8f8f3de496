"""Errors raised while an argument is converted to a NumPy array. When NumPy refuses the
contents of an argument of Train or transform (TypeError, ValueError, OverflowError), the call
raises TypeError, the binding library's report for an array parameter, whose __cause__ is
NumPy's exception and whose last line is NumPy's message; the trees' members and Refinora let
NumPy's exception through as raised. Any other exception of a conversion reaches the caller as
raised everywhere. Nothing of the call runs, and a trained object keeps its training."""

import errno
import os

import numpy as np
import pandas as pd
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
# What NumPy raises when it refuses an object's contents; an __array__ may raise them too.
REFUSALS = {
    "ValueError": lambda: ValueError("could not convert string to float: 'abc'"),
    "TypeError": lambda: TypeError("float() argument must be a string or a real number"),
    "OverflowError": lambda: OverflowError("int too large to convert to float"),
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
            return Refinora.Refinora(**{**dict(tree=tree, X=X, y=y), argument: value})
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
DISCRETIZER_ENTRY_POINTS = [discretizer_entry(cls, *member) for cls in ALL_CLASSES
                            for member in MEMBERS]
TREE_ENTRY_POINTS = [tree_entry(cls, *member) for cls in TREES for member in TREE_MEMBERS]


def innermost_function(error):
    traceback = error.__traceback__
    while traceback.tb_next is not None:
        traceback = traceback.tb_next
    return traceback.tb_frame.f_code.co_name


def assert_raised_as_is(make, call, state, error):
    trained = make()
    before = state(trained)
    with pytest.raises(type(error)) as raised:
        call(trained, FailingArray(error))
    assert raised.value is error
    assert innermost_function(raised.value) == "__array__"
    assert state(trained) == before


@pytest.mark.parametrize("kind", ERRORS)
@pytest.mark.parametrize("make, call, state", DISCRETIZER_ENTRY_POINTS + TREE_ENTRY_POINTS)
def test_an_error_of_the_conversion_reaches_the_caller_as_raised(make, call, state, kind):
    assert_raised_as_is(make, call, state, ERRORS[kind]())


@pytest.mark.parametrize("kind", REFUSALS)
@pytest.mark.parametrize("make, call, state", TREE_ENTRY_POINTS)
def test_trees_and_refinora_let_a_refusal_through_as_raised(make, call, state, kind):
    assert_raised_as_is(make, call, state, REFUSALS[kind]())


@pytest.mark.parametrize("kind", REFUSALS)
@pytest.mark.parametrize("make, call, state", DISCRETIZER_ENTRY_POINTS)
def test_a_refusal_is_a_type_error_caused_by_it(make, call, state, kind):
    trained = make()
    before = state(trained)
    error = REFUSALS[kind]()
    with pytest.raises(TypeError) as raised:
        call(trained, FailingArray(error))
    assert raised.value.__cause__ is error
    assert innermost_function(raised.value.__cause__) == "__array__"
    assert str(raised.value).splitlines()[-1] == str(error)
    assert state(trained) == before


def element_type(cls, argument):
    if argument == "features" or (argument == "y" and is_classifier(cls)):
        return np.uint64
    return np.float32


def numpys_refusal(value, dtype):
    """What NumPy itself raises when it casts `value` to `dtype`."""
    with pytest.raises((TypeError, ValueError, OverflowError)) as raised:
        np.asarray(value, dtype=dtype)
    return raised.value


OBJECT_X = np.array([[1.0], ["abc"]], dtype=object)
REFUSED_CONTENTS = {
    "X holding a string": ("X", OBJECT_X),
    "X holding pd.NA": ("X", np.array([[1.0], [pd.NA]], dtype=object)),
    "a data frame holding pd.NA": ("X", pd.DataFrame({"a": [1.0, pd.NA, 2.0]}, dtype=object)),
    "X of text": ("X", [["a"] * 3] * 6),
    "a negative feature": ("features", [-1]),
    "y of dicts": ("y", [{}] * 6),
    "y of text labels": ("y", ["no", "no", "no", "yes", "yes", "yes"]),
    "an overflowing weight": ("sample_weight", [10**400] * 6),
    "text weights": ("sample_weight", ["a"] * 6),
    "ragged weights": ("sample_weight", [[1.0], [1.0, 2.0]]),
}


@pytest.mark.parametrize("cls", ALL_CLASSES, ids=lambda cls: cls.__name__)
@pytest.mark.parametrize("argument, value", REFUSED_CONTENTS.values(), ids=REFUSED_CONTENTS)
def test_contents_numpy_refuses_raise_type_error_with_numpys_reason(cls, argument, value):
    arguments = discretizer_arguments(cls)
    discretizer = cls()
    discretizer.Train(**arguments)
    before = tables(discretizer, arguments["X"])
    dtype = element_type(cls, argument)
    refusal = numpys_refusal(value, dtype)
    calls = [("Train", lambda: discretizer.Train(**{**arguments, argument: value}))]
    if argument == "X":
        calls.append(("transform", lambda: discretizer.transform(value)))
    for member, call in calls:
        with pytest.raises(TypeError) as raised:
            call()
        cause = raised.value.__cause__
        assert (type(cause), str(cause)) == (type(refusal), str(refusal))
        lines = str(raised.value).splitlines()
        assert lines[-2:] == [f"{argument} cannot be converted to a {np.dtype(dtype)} numpy "
                              "array:", str(refusal)]
        if argument != "sample_weight":  # an array parameter: the binding's report comes first
            assert lines[0] == (f"{member}(): incompatible function arguments. The following "
                                "argument types are supported:")
            assert lines[1].startswith(f"    1. (self: Discretizers.{cls.__name__}, "
                                       "X: numpy.ndarray[numpy.float32]")
    assert tables(discretizer, arguments["X"]) == before


def test_a_string_in_an_object_x_is_named_in_the_last_line():
    discretizer = D.UnivariateClassificationDiscretizer()
    for call in [lambda: discretizer.Train(OBJECT_X, [0], [0, 1], 2),
                 lambda: discretizer.transform(X=OBJECT_X)]:
        with pytest.raises(TypeError) as raised:
            call()
        assert str(raised.value).endswith(
            "\n\nX cannot be converted to a float32 numpy array:\n"
            "could not convert string to float: 'abc'")
        assert isinstance(raised.value.__cause__, ValueError)


def test_a_refusal_inside_a_conversion_stays_with_its_own_call():
    """An __array__ that calls another member, which refuses its own X, then converts well:
    the outer call's refusal (of features) is reported with its own reason, and a later
    mismatch that involves no conversion carries no cause."""
    inner = D.UnivariateClassificationDiscretizer()
    inner.Train([[0.0], [1.0]], [0], [0, 1], 2)
    inner_errors = []

    class CallsInside:
        def __array__(self, dtype=None, copy=None):
            try:
                inner.transform([["inner"]])
            except TypeError as error:
                inner_errors.append(error)
            return np.zeros((2, 1), dtype or np.float32)

    outer = D.UnivariateClassificationDiscretizer()
    with pytest.raises(TypeError) as raised:
        outer.Train(CallsInside(), [-1], [0, 1], 2)
    assert str(raised.value.__cause__) == "Python integer -1 out of bounds for uint64"
    assert str(raised.value).splitlines()[-2] == (
        "features cannot be converted to a uint64 numpy array:")
    assert [str(error).splitlines()[-1] for error in inner_errors] == [
        "could not convert string to float: 'inner'"]
    with pytest.raises(TypeError) as raised:
        outer.Train([[0.0], [1.0]], [0], [0, 1], 2, minLeafSize=-1)
    assert raised.value.__cause__ is None
    assert str(raised.value).splitlines()[-1].startswith("Invoked with: ")


def test_refusals_in_two_threads_stay_with_their_own_calls():
    # The first thread's conversion of X waits inside the call until the second thread's call
    # has begun, and the second's until the first's call has ended: each refusal still goes
    # to its own call.
    outcome = run_for_json("""
import json, threading
import numpy as np
import Discretizers as D

first_inside, second_inside, first_done = (threading.Event() for _ in range(3))


class Waits:
    def __init__(self, announce, until):
        self.announce, self.until = announce, until

    def __array__(self, dtype=None, copy=None):
        self.announce.set()
        assert self.until.wait(20)
        return np.zeros((2, 1), dtype or np.float32)


outcomes = {}


def train(name, X, features, y, after=None):
    try:
        D.UnivariateClassificationDiscretizer().Train(X, features, y, 2)
    except TypeError as error:
        outcomes[name] = str(error).splitlines()[-2:] + [type(error.__cause__).__name__]
    if after is not None:
        after.set()


first = threading.Thread(target=train, args=(
    "first", Waits(first_inside, second_inside), [-1], [0, 1], first_done))
second = threading.Thread(target=train, args=(
    "second", Waits(second_inside, first_done), [0], ["a", "b"]))
first.start()
assert first_inside.wait(20)
second.start()
first.join(30)
second.join(30)
print(json.dumps(outcomes))
""", timeout=60)
    assert outcome == {
        "first": ["features cannot be converted to a uint64 numpy array:",
                  "Python integer -1 out of bounds for uint64", "OverflowError"],
        "second": ["y cannot be converted to a uint64 numpy array:",
                   "invalid literal for int() with base 10: 'a'", "ValueError"],
    }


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
