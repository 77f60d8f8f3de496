"""Train: argument conversion, the order of its checks, and what a refused call leaves behind."""

import numpy as np
import pytest

import Discretizers as D
from discretizer_classes import (ALL_CLASSES, CLASSIFIERS, REGRESSORS, UNIVARIATE, is_classifier,
                                 tables)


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


@pytest.mark.parametrize("cls", CLASSIFIERS)
def test_a_huge_class_count_fails_cleanly(cls):
    X, features, y = example(cls)
    with pytest.raises((ValueError, MemoryError)):
        cls().Train(X, features, y, 2**63)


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
        (["a"] * 6, ValueError, "sample_weight"),
        ([object()] * 6, TypeError, "sample_weight"),
        ([[1.0], [1.0, 2.0]], ValueError, "sample_weight"),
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


@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_huge_broadcast_input_fails_cleanly(cls):
    X = np.broadcast_to(np.float32(1.0), (2**40, 2**10))
    with pytest.raises((MemoryError, RuntimeError, ValueError)):
        train(cls, X, [0], np.zeros(3))


@pytest.mark.parametrize("cls", CLASSIFIERS)
def test_labels_above_their_class_count_are_refused(cls):
    X, features, y = example(cls)
    y[0] = 5
    with pytest.raises((ValueError, IndexError, RuntimeError)):
        cls().Train(X, features, y, 2)


@pytest.mark.parametrize("cls", ALL_CLASSES)
@pytest.mark.parametrize(
    "values", [np.nan, np.inf, -np.inf, 3e38, -3e38, 1e-45, 0.0]
)
def test_extreme_feature_values_train_or_fail_cleanly(cls, values):
    X, features, y = example(cls)
    X = X.copy()
    X[::2] = values
    try:
        discretizer = train(cls, X, features, y)
    except (ValueError, RuntimeError, IndexError):
        return
    if discretizer.numLeaves:
        bins = discretizer.transform(X)
        assert bins.max() <= discretizer.numLeaves


@pytest.mark.parametrize("cls", REGRESSORS)
@pytest.mark.parametrize("target", [np.nan, np.inf, 3e38])
def test_extreme_targets_train_or_fail_cleanly(cls, target):
    X, features, y = example(cls)
    y = y.copy()
    y[1] = target
    try:
        train(cls, X, features, y)
    except (ValueError, RuntimeError):
        pass


@pytest.mark.parametrize("cls", ALL_CLASSES)
@pytest.mark.parametrize("weight", [np.nan, -1.0, 0.0, np.inf])
def test_odd_weights_train_or_fail_cleanly(cls, weight):
    X, features, y = example(cls)
    weights = np.ones(len(X), dtype=np.float32)
    weights[:3] = weight
    try:
        train(cls, X, features, y, sample_weight=weights)
    except (ValueError, RuntimeError):
        pass


# --- a refused call keeps the earlier training -------------------------------------------------


@pytest.mark.parametrize("cls", ALL_CLASSES)
@pytest.mark.parametrize(
    "faults",
    [
        {"X": np.zeros(6)},
        {"features": [[0]]},
        {"y": np.zeros(5)},
        {"numClasses": True},
        {"numClasses": [2, 2, 2]},
        {"sample_weight": [1.0] * 5},
        {"sample_weight": ["a"] * 6},
        {"X": [["a"] * 3] * 6},
        {"features": [7]},  # refused by the library's own checks, before it changes anything
    ],
)
def test_refused_call_leaves_the_earlier_training_intact(cls, faults):
    if set(faults) == {"numClasses"} and not is_classifier(cls):
        pytest.skip("regression classes take no class count")
    X, features, y = example(cls)
    discretizer = train(cls, X, features, y)
    before = tables(discretizer, X)
    with pytest.raises((ValueError, TypeError)):
        discretizer.Train(**faulty_call(cls, **faults))
    assert tables(discretizer, X) == before
