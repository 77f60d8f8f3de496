"""Train: argument conversion, the order of its checks, and what a refused call leaves behind."""

import os

import numpy as np
import pytest

import Discretizers as D
from discretizer_classes import (ALL_CLASSES, CLASSIFIERS, REGRESSORS, UNIVARIATE, is_classifier,
                                 tables)
from isolated import run_for_json


def example(cls, n=6, outputs=None):
    """A small training set for cls: X (n, 3), the three feature rows, and y."""
    rng = np.random.default_rng(7)
    if cls in UNIVARIATE:
        X = rng.permutation(np.arange(n * 3, dtype=np.float32)).reshape(n, 3)
    else:
        X = np.eye(3, dtype=np.float32)[np.arange(n) % 3]
    shape = (n,) if outputs is None else (n, outputs)
    y = rng.integers(0, 2, size=shape).astype(np.uint64)
    if not is_classifier(cls):
        y = y.astype(np.float32) * 3 + 1
    return X, np.array([0, 1, 2], dtype=np.uint64), y


def train(cls, X, features, y, numClasses=2, **limits):
    discretizer = cls()
    if is_classifier(cls):
        discretizer.Train(X, features, y, numClasses, **limits)
    else:
        discretizer.Train(X, features, y, **limits)
    return discretizer


# --- shapes and outputs ----------------------------------------------------------------------


@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_one_and_two_outputs(cls):
    X, features, y = example(cls, n=5)
    single = train(cls, X, features, y)
    assert np.asarray(single.getBinPredictions()).ndim == 1
    _, _, y2 = example(cls, n=5, outputs=2)
    double = train(cls, X, features, y2, numClasses=3)
    predictions = double.getBinPredictions()
    assert predictions.ndim == 2 and predictions.shape[1] == 2


@pytest.mark.parametrize("cls", CLASSIFIERS)
def test_each_output_is_one_column_of_y(cls):
    X, features, _ = example(cls, n=6)
    y = np.array([[1, 0, 2], [1, 0, 2], [1, 1, 0], [0, 0, 2], [1, 2, 2], [0, 0, 1]], np.uint64)
    discretizer = train(cls, X, features, y, numClasses=3, maxLeafNodes=1)
    majority = [int(np.bincount(column.astype(int)).argmax()) for column in y.T]
    assert discretizer.getBinPredictions()[0].tolist() == majority == [1, 0, 2]


@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_a_single_output_column_equals_a_flat_y(cls):
    X, features, y = example(cls)
    flat = train(cls, X, features, y)
    column = train(cls, X, features, y.reshape(-1, 1))
    assert tables(flat, X) == tables(column, X)


@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_python_lists_are_accepted(cls):
    X, features, y = example(cls)
    from_arrays = train(cls, X, features, y)
    from_lists = train(cls, X.tolist(), [0, 1, 2], y.tolist())
    assert tables(from_arrays, X) == tables(from_lists, X)


def backwards(a):
    """The same values in memory laid out back to front (negative strides)."""
    flipped = np.flip(np.flip(a).copy())
    assert all(stride < 0 for stride in flipped.strides)
    return flipped


@pytest.mark.parametrize("cls", ALL_CLASSES)
@pytest.mark.parametrize("outputs", [None, 2])
def test_memory_layout_and_byte_order_do_not_matter(cls, outputs):
    X, features, y = example(cls, n=8, outputs=outputs)
    weights = np.linspace(0.5, 2.0, 8).astype(np.float32)
    reference = tables(train(cls, X, features, y, sample_weight=weights), X)

    wide = np.zeros((16, 6), dtype=np.float32)
    wide[::2, ::2] = X  # strided view: neither C- nor F-contiguous
    strided_weights = np.repeat(weights, 3)[::3]
    variants = [
        (np.asfortranarray(X), features, np.asfortranarray(y), weights),
        (wide[::2, ::2], features, y, strided_weights),
        (backwards(X), backwards(features), backwards(y), backwards(weights)),
        (X.astype(">f4"), features.astype(">u8"), y.astype(y.dtype.newbyteorder(">")),
         weights.astype(">f4")),
        (X.astype(np.float64), features.astype(np.int32), y.astype(np.float64),
         weights.astype(np.float64)),
    ]
    for Xv, fv, yv, wv in variants:
        assert tables(train(cls, Xv, fv, yv, sample_weight=wv), X) == reference


@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_caller_arrays_are_never_written(cls):
    X, features, y = example(cls)
    weights = np.full(len(X), 2.0, dtype=np.float32)
    originals = [a.copy() for a in (X, features, y, weights)]
    for a in (X, features, y, weights):
        a.flags.writeable = False  # read-only arrays are accepted as well
    discretizer = train(cls, X, features, y, sample_weight=weights)
    discretizer.transform(X)
    for a, original in zip((X, features, y, weights), originals):
        np.testing.assert_array_equal(a, original)


@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_empty_training_data_passes_every_argument_check(cls):
    X = np.zeros((0, 3), dtype=np.float32)
    y = np.zeros((0,), dtype=np.uint64 if is_classifier(cls) else np.float32)
    train(cls, X, [0, 1, 2], y)


@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_integer_gain_and_numpy_integer_limits(cls):
    X, features, y = example(cls)
    plain = train(cls, X, features, y, minGainSplit=0.0, maxDepth=2)
    converted = train(cls, X, features, y, minGainSplit=0, maxDepth=np.uint8(2), minLeafSize=True)
    assert tables(plain, X) == tables(converted, X)


# --- numClasses --------------------------------------------------------------------------------


class FailingIterable:
    def __iter__(self):
        yield 2
        raise ZeroDivisionError("iteration failed")


@pytest.mark.parametrize("cls", CLASSIFIERS)
@pytest.mark.parametrize(
    "numClasses, outputs, error, message",
    [
        (True, None, ValueError, "numClasses cannot be bool"),
        (False, 2, ValueError, "numClasses cannot be bool"),
        (3.0, None, ValueError, "numClasses must be an int or a sequence of ints"),
        (None, None, ValueError, "numClasses must be an int or a sequence of ints"),
        (object(), None, ValueError, "numClasses must be an int or a sequence of ints"),
        ([3.0], None, RuntimeError, "Unable to cast Python instance of type "),
        (-2, None, RuntimeError, "Unable to cast Python instance of type "),
        (2**64, None, RuntimeError, "Unable to cast Python instance of type "),
        ([2, -1], 2, RuntimeError, "Unable to cast Python instance of type "),
        ("3", None, RuntimeError, "Unable to cast Python instance of type "),
        ([2, 2], None, ValueError,
         "numClasses sequence length must match the number of outputs (y.shape[1])"),
        ([2], 2, ValueError,
         "numClasses sequence length must match the number of outputs (y.shape[1])"),
        ([], None, ValueError,
         "numClasses sequence length must match the number of outputs (y.shape[1])"),
        (FailingIterable(), 2, ZeroDivisionError, "iteration failed"),
    ],
)
def test_refused_class_counts(cls, numClasses, outputs, error, message):
    X, features, y = example(cls, outputs=outputs)
    with pytest.raises(error) as raised:
        cls().Train(X, features, y, numClasses)
    assert str(raised.value).startswith(message)


@pytest.mark.parametrize("cls", CLASSIFIERS)
@pytest.mark.parametrize(
    "numClasses",
    [2, np.int64(2), np.uint8(2), [2, 2], (2, 2), np.array([2, 2]), lambda: iter([2, 2]),
     [np.int32(2), 2], {2: "a", 3: "b"}],
)
def test_accepted_class_counts(cls, numClasses):
    X, features, y = example(cls, outputs=2)
    cls().Train(X, features, y, numClasses() if callable(numClasses) else numClasses)


def test_boolean_counts_in_a_sequence_pass_as_integers():
    # [True, 3] is [1, 3]: the univariate discretizer accepts a count of 1, the categorical
    # one refuses it itself.
    X, features, y = example(D.UnivariateClassificationDiscretizer, outputs=2)
    y[:, 0] = 0
    D.UnivariateClassificationDiscretizer().Train(X, features, y, [True, 3])
    with pytest.raises(ValueError, match="numClasses must be >= 2"):
        D.CategoricalClassificationDiscretizer().Train(X, features, y, [True, 3])


@pytest.mark.parametrize("cls", CLASSIFIERS)
def test_missing_class_count_matches_no_signature(cls):
    X, features, y = example(cls)
    with pytest.raises(TypeError):
        cls().Train(X, features, y)


def test_regression_classes_take_no_class_count():
    X, features, y = example(D.UnivariateRegressionDiscretizer)
    with pytest.raises(TypeError):
        D.UnivariateRegressionDiscretizer().Train(X, features, y, numClasses=2)


# --- sample weights ----------------------------------------------------------------------------


@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_no_weights_mean_unit_weights(cls):
    X, features, y = example(cls)
    unweighted = train(cls, X, features, y)
    ones = train(cls, X, features, y, sample_weight=[1] * len(X))
    assert tables(unweighted, X) == tables(ones, X)
    assert unweighted.getLeafNodeWeights() == [
        float(len(a)) for a in unweighted.getInSampleDiscretizations()
    ]


@pytest.mark.parametrize("cls", ALL_CLASSES)
@pytest.mark.parametrize(
    "weights, error, message",
    [
        (1.0, ValueError, "sample_weights must be a 1D numpy array"),
        ([[1.0] * 6], ValueError, "sample_weights must be a 1D numpy array"),
        ([1.0] * 5, ValueError, "sample_weights length must match X.shape[0]"),
        ([], ValueError, "sample_weights length must match X.shape[0]"),
        (["a"] * 6, TypeError, "sample_weight"),
        ([object()] * 6, TypeError, "sample_weight"),
        ([[1.0], [1.0, 2.0]], TypeError, "sample_weight"),
        ({"a": 1}, TypeError, "sample_weight"),
    ],
)
def test_refused_weights(cls, weights, error, message):
    X, features, y = example(cls)
    with pytest.raises(error) as raised:
        train(cls, X, features, y, sample_weight=weights)
    assert message in str(raised.value)


# --- argument checks and their order -----------------------------------------------------------

X_DIM = "X must be a 2D numpy array with shape (N_samples, N_features)"
FEATURES_DIM = "features must be a 1D numpy array"
Y_DIM = "y must be a 1D (n_samples,) or 2D (n_samples, n_outputs) numpy array"
Y_LENGTH = "y length must match X.shape[0]"
BOOL_COUNT = "numClasses cannot be bool"
WEIGHT_DIM = "sample_weights must be a 1D numpy array"


def faulty_call(cls, **faults):
    """Train arguments of cls with some replaced by faulty ones."""
    X, features, y = example(cls)
    arguments = {"X": X, "features": features, "y": y, "sample_weight": None}
    if is_classifier(cls):
        arguments["numClasses"] = 2
    for name, value in faults.items():
        if name != "numClasses" or is_classifier(cls):
            arguments[name] = value
    return arguments


@pytest.mark.parametrize("cls", ALL_CLASSES)
@pytest.mark.parametrize(
    "faults, message",
    [
        ({"X": np.zeros(6), "features": [[0]], "y": np.zeros((6, 1, 1))}, X_DIM),
        ({"X": np.zeros((2, 3, 1))}, X_DIM),
        ({"X": 5.0}, X_DIM),
        ({"features": [[0]], "y": np.zeros((6, 1, 1)), "numClasses": True}, FEATURES_DIM),
        ({"features": 0}, FEATURES_DIM),
        ({"y": np.zeros((6, 2, 1)), "numClasses": True, "sample_weight": 1.0}, Y_DIM),
        ({"y": np.float32(1.0)}, Y_DIM),
        ({"y": np.zeros(5), "numClasses": True, "sample_weight": 1.0}, Y_LENGTH),
        ({"y": np.zeros((6, 2)).T}, Y_LENGTH),
        ({"numClasses": True, "sample_weight": [[1.0]]}, BOOL_COUNT),
        ({"sample_weight": np.ones((6, 1))}, WEIGHT_DIM),
    ],
)
def test_checks_run_in_order(cls, faults, message):
    if message == BOOL_COUNT and not is_classifier(cls):
        message = WEIGHT_DIM
    with pytest.raises(ValueError) as raised:
        cls().Train(**faulty_call(cls, **faults))
    assert str(raised.value) == message


@pytest.mark.parametrize("cls", ALL_CLASSES)
@pytest.mark.parametrize(
    "limits",
    [{"minLeafSize": -1}, {"minLeafSize": 2.0}, {"maxDepth": "3"}, {"maxLeafNodes": 2**64},
     {"maxLeafNodes": None}, {"minGainSplit": "0.1"}],
)
def test_limits_that_do_not_convert_match_no_signature(cls, limits):
    with pytest.raises(TypeError):
        cls().Train(**faulty_call(cls), **limits)


@pytest.mark.parametrize("cls", ALL_CLASSES)
@pytest.mark.parametrize(
    "faults",
    [
        {"X": np.array([["a", "b", "c"]] * 6)},
        {"X": [[1.0, 2.0], [3.0]]},
        {"X": np.array([[object()] * 3] * 6, dtype=object)},
        {"features": [2**70]},
        {"features": [-1]},  # NumPy refuses a Python int outside uint64
        {"features": ["zero"]},
        {"y": ["x"] * 6},
    ],
)
def test_arrays_numpy_cannot_cast_match_no_signature(cls, faults):
    with pytest.raises(TypeError):
        cls().Train(**faulty_call(cls, **faults))


@pytest.mark.parametrize("cls", ALL_CLASSES)
@pytest.mark.parametrize(  # the forced cast wraps the int64 -1 to 2**64 - 1
    "rows", [[3], np.array([-1]), np.array([2**64 - 1], dtype=np.uint64)]
)
def test_feature_rows_outside_x_are_refused_by_the_library(cls, rows):
    rows = np.asarray(rows)
    if cls not in UNIVARIATE:
        rows = np.concatenate([np.zeros(1, dtype=rows.dtype), rows])
    with pytest.raises(ValueError):
        cls().Train(**faulty_call(cls, features=rows))


@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_empty_feature_list(cls):
    arguments = faulty_call(cls, features=np.zeros(0, dtype=np.uint64))
    if cls in UNIVARIATE:
        with pytest.raises(IndexError, match="Mat::operator\\(\\): index out of bounds"):
            cls().Train(**arguments)
    else:  # no indicator rows: a single leaf with every sample
        discretizer = cls()
        discretizer.Train(**arguments)
        assert discretizer.numLeaves == 1


# --- what degenerate inputs give, pinned -------------------------------------------------------

HUGE_X = np.broadcast_to(np.float32(1.0), (2**40, 2**10))  # 4 PiB once copied


def huge_labels(cls):
    return np.broadcast_to(np.uint64(0) if is_classifier(cls) else np.float32(0), (2**40,))


def label_above_its_count(cls):
    X, features, y = example(cls)
    y[0] = 5
    return dict(X=X, features=features, y=y, numClasses=2)


def a_huge_class_count(cls):
    X, features, y = example(cls)
    return dict(X=X, features=features, y=y, numClasses=2**63)


def a_huge_x_and_three_labels(cls):
    return dict(X=HUGE_X, features=[0], y=np.zeros(3))


def a_huge_x_and_as_many_labels(cls):
    return dict(X=HUGE_X, features=[0], y=huge_labels(cls))


def cancelling_weights(cls):
    X, features, y = weight_fixture(cls)
    return dict(X=X, features=features, y=y, sample_weight=ZERO_TOTAL_WEIGHT)


UNIVARIATE_REGRESSOR = [D.UnivariateRegressionDiscretizer]
UNIVARIATE_CLASSES = [cls for cls in ALL_CLASSES if cls in UNIVARIATE]
CATEGORICAL_CLASSES = [cls for cls in ALL_CLASSES if cls not in UNIVARIATE]
ZERO_TOTAL_WEIGHT = [-1.0, -1.0, -1.0, 1.0, 1.0, 1.0]

REFUSED = [
    # (classes, arguments, exception, message)
    (CLASSIFIERS, a_huge_class_count, ValueError,
     "cannot create std::vector larger than max_size()"),
    (CLASSIFIERS, label_above_its_count, ValueError,
     "y label must be below numClasses for its output"),
    # The univariate classes copy only their feature row before they compare the label count;
    # the categorical ones copy all of X first.
    (UNIVARIATE_CLASSES, a_huge_x_and_three_labels, ValueError, "y length must match X.shape[0]"),
    (CATEGORICAL_CLASSES, a_huge_x_and_three_labels, MemoryError, "std::bad_alloc"),
    (ALL_CLASSES, a_huge_x_and_as_many_labels, MemoryError, "std::bad_alloc"),
    # The root weighs 0, and the squared-error leaf of the univariate class refuses to predict
    # (the categorical one predicts 0, test_zero_non_finite_and_cancelling_weights).
    (UNIVARIATE_REGRESSOR, cancelling_weights, RuntimeError,
     "Not possible to have a partition of weight 0 for a decision tree"),
]


@pytest.mark.parametrize(
    "cls, arguments, error, message",
    [(cls, arguments, error, message) for classes, arguments, error, message in REFUSED
     for cls in classes],
    ids=lambda value: getattr(value, "__name__", "-"))
def test_refused_training_data(cls, arguments, error, message):
    arguments = arguments(cls)
    if not is_classifier(cls):
        arguments.pop("numClasses", None)
    elif "numClasses" not in arguments:
        arguments["numClasses"] = 2
    with pytest.raises(error) as raised:
        cls().Train(**arguments)
    assert str(raised.value) == message


def extreme_value_fixture(cls, value):
    """Samples 0, 2 and 4 have `value` in every row, label 1 (target 4); samples 1, 3 and 5 have
    the values 1, 2 and 3 (the categorical classes: indicators of rows 0, 1 and 2), label 0
    (target 1)."""
    if cls in UNIVARIATE:
        X = np.array([[value], [1], [value], [2], [value], [3]], np.float32)
    else:
        X = np.array([[value] * 3, [1, 0, 0], [value] * 3, [0, 1, 0], [value] * 3, [0, 0, 1]],
                     np.float32)
    labels = np.array([1, 0, 1, 0, 1, 0], np.uint64)
    y = labels if is_classifier(cls) else (labels * 3 + 1).astype(np.float32)
    return X, np.arange(X.shape[1], dtype=np.uint64), y


def weight_fixture(cls):
    """x = 1 to 6 (the categorical classes: indicators of rows 0, 0, 1, 1, 2, 2), labels
    0, 0, 0, 1, 1, 1 (targets 1, 1, 1, 4, 4, 4)."""
    if cls in UNIVARIATE:
        X = np.arange(1, 7, dtype=np.float32).reshape(-1, 1)
    else:
        X = np.eye(3, dtype=np.float32)[[0, 0, 1, 1, 2, 2]]
    labels = np.array([0, 0, 0, 1, 1, 1], np.uint64)
    y = labels if is_classifier(cls) else (labels * 3 + 1).astype(np.float32)
    return X, np.arange(X.shape[1], dtype=np.uint64), y


def outcome(cls, fixture, weights=None):
    X, features, y = fixture
    discretizer = train(cls, X, features, y, sample_weight=weights)
    numLeaves, bins, weights, samples, predictions = tables(discretizer, X)
    return dict(numLeaves=numLeaves, bins=bins, weights=weights, samples=samples,
                predictions=predictions)


def expected(numLeaves, bins, weights, samples, labels, targets):
    return dict(numLeaves=numLeaves, bins=bins, weights=weights, samples=samples,
                predictions={"labels": labels, "targets": targets})


# By hand. Univariate: a non-finite value leaves the three finite samples, one label, as the
# single leaf and fills the non-finite bin; a finite one, however large or small, is a value
# like any other and the cut falls between the two groups. Categorical: a value of at least 0.5
# sets every indicator of its samples (two leaves: the rows tie, row 0 comes first, and its
# present side takes the three samples); any other value sets none, so the chain peels rows
# 0, 1 and 2 off one sample each, and routing sends the samples without an indicator to the
# last bin while training counted them in the chain's end.
NON_FINITE_LEAF = expected(1, [1, 0, 1, 0, 1, 0], [3.0, 3.0], [[1, 3, 5], [0, 2, 4]],
                           [0], [1.0])
LARGEST_LAST = expected(2, [1, 0, 1, 0, 1, 0], [3.0, 3.0, 0.0], [[1, 3, 5], [0, 2, 4], []],
                        [0, 1], [1.0, 4.0])
SMALLEST_FIRST = expected(2, [0, 1, 0, 1, 0, 1], [3.0, 3.0, 0.0], [[0, 2, 4], [1, 3, 5], []],
                          [1, 0], [4.0, 1.0])
NO_INDICATOR = expected(4, [4, 0, 4, 1, 4, 2], [1.0, 1.0, 1.0, 3.0, 0.0],
                        [[1], [3], [5], [0, 2, 4], []], [0, 0, 0, 1, 0], [1.0, 1.0, 1.0, 4.0, 0.0])
ALL_INDICATORS = expected(2, [0, 0, 0, 1, 0, 1], [4.0, 2.0, 0.0], [[0, 1, 2, 4], [3, 5], []],
                          [1, 0, 0], [3.25, 1.0, 0.0])
EXTREME_VALUES = [
    # (value, univariate outcome, categorical outcome)
    (np.nan, NON_FINITE_LEAF, NO_INDICATOR),
    (np.inf, NON_FINITE_LEAF, ALL_INDICATORS),
    (-np.inf, NON_FINITE_LEAF, NO_INDICATOR),
    (3e38, LARGEST_LAST, ALL_INDICATORS),
    (-3e38, SMALLEST_FIRST, NO_INDICATOR),
    (1e-45, SMALLEST_FIRST, NO_INDICATOR),  # the smallest subnormal float
    (0.0, SMALLEST_FIRST, NO_INDICATOR),
]


def pinned(cls, expectation):
    kind = "labels" if is_classifier(cls) else "targets"
    return dict(expectation, predictions=expectation["predictions"][kind])


@pytest.mark.parametrize("cls", ALL_CLASSES)
@pytest.mark.parametrize("value, univariate, categorical", EXTREME_VALUES,
                         ids=[repr(value) for value, _, _ in EXTREME_VALUES])
def test_extreme_feature_values(cls, value, univariate, categorical):
    got = outcome(cls, extreme_value_fixture(cls, value))
    assert got == pinned(cls, univariate if cls in UNIVARIATE else categorical)


ONE_LEAF = dict(numLeaves=1, bins=[0] * 6, samples=[[0, 1, 2, 3, 4, 5], []])
WEIGHT_CASES = [
    # (weights of samples 0 to 2, class, leaf weights, predictions); samples 3 to 5 weigh 1.
    # Zero weights: by weight the root holds one label only, and a pure root is not split.
    (0.0, ALL_CLASSES, [3.0, 0.0], {"labels": [1], "targets": [4.0]}),
    # NaN and infinite weights: every impurity is NaN, so no split passes the gain test. The
    # search for the largest class weight starts at class 0 and no weight is above its NaN or
    # infinity; a NaN leaf weight passes the univariate squared-error test of a positive
    # weight (a NaN mean), while the categorical one predicts 0 for a weight not above 0.
    (np.nan, CLASSIFIERS, [np.nan, 0.0], {"labels": [0]}),
    (np.nan, UNIVARIATE_REGRESSOR, [np.nan, 0.0], {"targets": [np.nan]}),
    (np.nan, [D.CategoricalRegressionDiscretizer], [np.nan, 0.0], {"targets": [0.0]}),
    (np.inf, CLASSIFIERS, [np.inf, 0.0], {"labels": [0]}),
    (np.inf, REGRESSORS, [np.inf, 0.0], {"targets": [np.nan]}),  # inf / inf
    # Weights that cancel out: a total weight of 0 adds no impurity, so the root stays whole;
    # the class weights -3 and 3 still elect label 1, and the categorical squared-error leaf
    # of weight 0 predicts 0 (the univariate one refuses, see test_refused_training_data).
    (-1.0, CLASSIFIERS, [0.0, 0.0], {"labels": [1]}),
    (-1.0, [D.CategoricalRegressionDiscretizer], [0.0, 0.0], {"targets": [0.0]}),
]


def same(got, want):
    """== that takes NaN as equal to NaN."""
    return np.array_equal(np.asarray(got, float), np.asarray(want, float), equal_nan=True)


@pytest.mark.parametrize(
    "cls, weight, leaf_weights, predictions",
    [(cls, weight, leaf_weights, predictions)
     for weight, classes, leaf_weights, predictions in WEIGHT_CASES for cls in classes],
    ids=lambda value: getattr(value, "__name__", None))
def test_zero_non_finite_and_cancelling_weights(cls, weight, leaf_weights, predictions):
    weights = np.array([weight] * 3 + [1.0] * 3, np.float32)
    got = outcome(cls, weight_fixture(cls), weights)
    want = dict(ONE_LEAF, predictions=predictions["labels" if is_classifier(cls) else "targets"])
    if cls not in UNIVARIATE:
        want["predictions"] = want["predictions"] + [0]  # the last bin of a categorical class
    assert same(got.pop("weights"), leaf_weights)
    assert same(got.pop("predictions"), want.pop("predictions"))
    assert got == want


@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_a_negative_weight_can_make_an_impurity_negative(cls):
    # Sample 2 (label 0, target 1) weighs -1. By hand, univariate Gini: cutting after
    # position 1 leaves {0, 1} pure and {2, 3, 4, 5} with class weights [-1, 3] of total 2,
    # whose impurity 1 - (1/4 + 9/4) = -1.5 makes that cut the best (gain 1.125 against
    # 0.375 for the cuts that separate the labels); the categorical chain splits on row 0
    # alike. Squared error makes the same cut, the variance of {2, 3, 4, 5} being
    # 47 / 2 - 5.5² = -6.75, and predicts its mean (-1 + 12) / 2 = 5.5, above every target.
    weights = np.array([1, 1, -1, 1, 1, 1], np.float32)
    got = outcome(cls, weight_fixture(cls), weights)
    predictions = [0, 1] if is_classifier(cls) else [1.0, 5.5]
    if cls not in UNIVARIATE:
        predictions.append(0)
    assert got == dict(numLeaves=2, bins=[0, 0, 1, 1, 1, 1], weights=[2.0, 2.0, 0.0],
                       samples=[[0, 1], [2, 3, 4, 5], []], predictions=predictions)


@pytest.mark.parametrize("cls", REGRESSORS)
@pytest.mark.parametrize("target, prediction", [(np.nan, np.nan), (np.inf, np.inf)])
def test_a_non_finite_target_leaves_one_leaf_predicting_it(cls, target, prediction):
    X, features, y = weight_fixture(cls)
    y[1] = target
    got = outcome(cls, (X, features, y))
    predictions = [prediction] + ([0.0] if cls not in UNIVARIATE else [])
    assert same(got.pop("predictions"), predictions)
    assert got == dict(ONE_LEAF, weights=[6.0, 0.0])


def leaf_means(discretizer, y):
    """The mean target of every leaf's training samples, the reference of its prediction."""
    samples = discretizer.getInSampleDiscretizations()[: discretizer.numLeaves]
    return [float(np.float32(np.mean(y[members].astype(np.float64)))) for members in samples]


@pytest.mark.parametrize(
    "cls", [pytest.param(D.UnivariateRegressionDiscretizer, marks=pytest.mark.xfail(
        strict=True, reason="running sums lose the small targets beside a huge one: the leaf "
                            "of targets 1, 4, 4, 4 predicts 0")),
            D.CategoricalRegressionDiscretizer])
def test_a_huge_target_leaves_the_other_leaves_their_own_means(cls):
    X, features, y = weight_fixture(cls)
    y[1] = 3e38
    discretizer = train(cls, X, features, y)
    predictions = discretizer.getBinPredictions().tolist()[: discretizer.numLeaves]
    assert predictions == leaf_means(discretizer, y)


# --- a refused or failed call keeps the earlier training ---------------------------------------


UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
REFUSED_CALLS = [
    ({"X": np.zeros(6)}, ValueError),
    ({"features": [[0]]}, ValueError),
    ({"y": np.zeros(5)}, ValueError),
    ({"numClasses": True}, ValueError),
    ({"numClasses": [2, 2, 2]}, ValueError),
    ({"sample_weight": [1.0] * 5}, ValueError),
    ({"sample_weight": ["a"] * 6}, TypeError),
    ({"X": [["a"] * 3] * 6}, TypeError),  # matches no signature
    # refused by the library's own checks, before it changes anything
    ({"features": [7]}, ValueError),
]
# Trainings that fail inside the library, after it has begun.
FAILED_TRAININGS = [
    # Every partition weighs 0, or +1 and -1 cancel: a leaf of weight 0 has no mean.
    (D.UnivariateRegressionDiscretizer, {"sample_weight": np.zeros(6, np.float32)},
     RuntimeError),
    (D.UnivariateRegressionDiscretizer, {"sample_weight": np.array([1, -1] * 3, np.float32)},
     RuntimeError),
    # The per-class tables of 2**40 classes cannot be allocated.
    *[pytest.param(cls, {"numClasses": 2**40}, MemoryError, marks=pytest.mark.skipif(
        UNDER_ASAN, reason="AddressSanitizer ends the process when operator new fails"))
      for cls in CLASSIFIERS],
]


@pytest.mark.parametrize(
    "cls, faults, error",
    [(cls, faults, error) for cls in ALL_CLASSES for faults, error in REFUSED_CALLS
     if is_classifier(cls) or "numClasses" not in faults] + FAILED_TRAININGS,
)
def test_refused_or_failed_call_leaves_the_earlier_training_intact(cls, faults, error):
    X, features, y = example(cls)
    discretizer = train(cls, X, features, y)
    before = tables(discretizer, X)
    with pytest.raises(error):
        discretizer.Train(**faulty_call(cls, **faults))
    assert tables(discretizer, X) == before


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer reserves more address space than any cap")
@pytest.mark.parametrize("name", ["UnivariateRegressionDiscretizer",
                                  "CategoricalRegressionDiscretizer"])
def test_running_out_of_memory_inside_train_leaves_the_earlier_training_intact(name):
    # The arguments of the big training are converted within the cap; the absolute-error
    # training of three million samples then needs more.
    outcome = run_for_json(f"""
import json, resource
import numpy as np
import Discretizers as D

cls = D.{name}
categorical = "Categorical" in cls.__name__
rng = np.random.default_rng(0)
n = 3_000_000
def features_of(rows):
    return np.eye(3, dtype=np.float32)[rows % 3] if categorical else rows.astype(np.float32)[:, None]
features = np.arange(3 if categorical else 1, dtype=np.uint64)
small = features_of(np.arange(8))
discretizer = cls("absolute_error")
discretizer.Train(small, features, np.arange(8, dtype=np.float32))
def tables():
    return [discretizer.numLeaves, discretizer.transform(small).tolist(),
            discretizer.getLeafNodeWeights(),
            [a.tolist() for a in discretizer.getInSampleDiscretizations()],
            discretizer.getBinPredictions().tolist()]
before = tables()
big, targets = features_of(rng.integers(0, 1000, n)), rng.normal(size=n).astype(np.float32)
in_use = int(next(line for line in open("/proc/self/status")
                  if line.startswith("VmSize")).split()[1]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (in_use + (96 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
try:
    discretizer.Train(big, features, targets)
    raised = None
except MemoryError:
    raised = "MemoryError"
print(json.dumps({{"raised": raised, "kept": tables() == before}}))
""", timeout=120)
    assert outcome == {"raised": "MemoryError", "kept": True}
