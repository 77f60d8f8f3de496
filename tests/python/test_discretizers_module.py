"""The Discretizers module: its classes, their members and signatures, and the criterion strings."""

import numpy as np
import pytest

import Discretizers as D
from discretizer_classes import CLASSIFIERS, REGRESSORS

CLASS_NAMES = [
    "UnivariateClassificationDiscretizer",
    "UnivariateRegressionDiscretizer",
    "CategoricalClassificationDiscretizer",
    "CategoricalRegressionDiscretizer",
]
MEMBERS = [
    "_pybind11_conduit_v1_",
    "__init__",
    "Train",
    "getLeafNodeWeights",
    "transform",
    "getInSampleDiscretizations",
    "getBinPredictions",
    "numLeaves",
]

CLASSIFICATION_MESSAGE = "criterion must be 'gini', 'entropy', or 'log_loss' (got '{}')"
REGRESSION_MESSAGE = "criterion must be 'squared_error' or 'absolute_error' (got '{}')"


def test_module_holds_exactly_the_four_classes_in_order():
    public = [name for name in vars(D) if not name.startswith("__")]
    assert public == CLASS_NAMES


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_members_are_registered_in_order(name):
    cls = getattr(D, name)
    # The type's own __init__ slot keeps the first place in the class dictionary.
    registered = [member for member in vars(cls) if member in MEMBERS and member != "__init__"]
    assert registered == [member for member in MEMBERS if member != "__init__"]
    assert "__init__" in vars(cls)
    assert isinstance(vars(cls)["numLeaves"], property)
    assert vars(cls)["numLeaves"].fset is not None


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_signatures_and_defaults(name):
    cls = getattr(D, name)
    classification = "Classification" in name
    label = "numpy.uint64" if classification else "numpy.float32"
    count = "numClasses: object, " if classification else ""
    default = "gini" if classification else "squared_error"
    assert f"__init__(self: Discretizers.{name}, criterion: str = '{default}') -> None" in (
        cls.__init__.__doc__
    )
    assert (
        f"Train(self: Discretizers.{name}, X: numpy.ndarray[numpy.float32], "
        f"features: numpy.ndarray[numpy.uint64], y: numpy.ndarray[{label}], {count}"
        "minLeafSize: int = 1, minGainSplit: float = 1e-07, maxDepth: int = 0, "
        "maxLeafNodes: int = 0, sample_weight: object = None) -> None"
    ) in cls.Train.__doc__
    assert (
        f"transform(self: Discretizers.{name}, X: numpy.ndarray[numpy.float32]) "
        "-> numpy.ndarray[numpy.uint64]"
    ) in cls.transform.__doc__
    assert "-> list" in cls.getLeafNodeWeights.__doc__
    assert "-> list" in cls.getInSampleDiscretizations.__doc__
    assert "-> numpy.ndarray" in cls.getBinPredictions.__doc__


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_instances_have_no_attribute_dictionary(name):
    instance = getattr(D, name)()
    with pytest.raises(AttributeError):
        instance.somethingElse = 1
    assert not hasattr(instance, "__dict__")


def test_no_pickling():
    import pickle

    with pytest.raises(TypeError):
        pickle.dumps(D.UnivariateClassificationDiscretizer())


def test_fresh_objects_report_no_leaves():
    for name in CLASS_NAMES:
        assert getattr(D, name)().numLeaves == 0


# --- criterion selection ---------------------------------------------------------------------
# Gini and entropy pick different cuts on these data, so the fitted bins show which criterion a
# string selected. The expected cut comes from a brute-force search written here.

ORDERED_LABELS = [2, 2, 0, 0, 2, 1, 1, 0]  # labels of x = 0, 1, ..., 7
CATEGORY_LABELS = [1, 1, 1, 2, 0, 1, 0, 1]
CATEGORIES = [2, 1, 1, 2, 1, 2, 0, 1]


def impurity(labels, kind):
    if not labels:
        return 0.0
    p = np.bincount(labels, minlength=3) / len(labels)
    if kind == "gini":
        return 1.0 - float((p * p).sum())
    p = p[p > 0]
    return float(-(p * np.log(p)).sum())


def weighted_impurity(left, right, kind):
    n = len(left) + len(right)
    return (len(left) * impurity(left, kind) + len(right) * impurity(right, kind)) / n


def best_cut(labels, kind):
    """Number of samples on the left of the best threshold split."""
    scores = [weighted_impurity(labels[:i], labels[i:], kind) for i in range(1, len(labels))]
    return 1 + int(np.argmin(scores))


def best_category(labels, categories, kind):
    """The category whose indicator best separates its samples from the rest."""

    def score(c):
        present = [l for l, cat in zip(labels, categories) if cat == c]
        absent = [l for l, cat in zip(labels, categories) if cat != c]
        return weighted_impurity(present, absent, kind)

    return min(sorted(set(categories)), key=score)


def fitted_classification_split(cls, *criterion):
    """What a one-split training reveals: the left bin size, or the category of the first leaf."""
    discretizer = cls(*criterion)
    if cls is D.UnivariateClassificationDiscretizer:
        X = np.arange(8, dtype=np.float32).reshape(-1, 1)
        discretizer.Train(X, [0], ORDERED_LABELS, 3, maxDepth=1)
        return ("cut", len(discretizer.getInSampleDiscretizations()[0]))
    X = np.eye(3, dtype=np.float32)[CATEGORIES]
    discretizer.Train(X, [0, 1, 2], CATEGORY_LABELS, 3, maxDepth=1)
    first_leaf = discretizer.getInSampleDiscretizations()[0]
    return ("category", CATEGORIES[int(first_leaf[0])])


def expected_classification_split(cls, kind):
    if cls is D.UnivariateClassificationDiscretizer:
        return ("cut", best_cut(ORDERED_LABELS, kind))
    return ("category", best_category(CATEGORY_LABELS, CATEGORIES, kind))


def test_the_fixtures_tell_gini_from_entropy():
    assert best_cut(ORDERED_LABELS, "gini") != best_cut(ORDERED_LABELS, "entropy")
    assert best_category(CATEGORY_LABELS, CATEGORIES, "gini") != best_category(
        CATEGORY_LABELS, CATEGORIES, "entropy"
    )


@pytest.mark.parametrize("cls", CLASSIFIERS)
@pytest.mark.parametrize(
    "criterion, kind",
    [
        (None, "gini"),
        ("gini", "gini"),
        ("entropy", "entropy"),
        ("log_loss", "entropy"),
        ("  LOG_LOSS\n", "entropy"),
        ("\tGiNi \r\x0b\x0c", "gini"),
        (b"Entropy", "entropy"),
        (bytearray(b" GINI "), "gini"),
    ],
)
def test_classification_criteria(cls, criterion, kind):
    selected = fitted_classification_split(cls, *([] if criterion is None else [criterion]))
    assert selected == expected_classification_split(cls, kind)


def fitted_regression_prediction(cls, *criterion):
    """Prediction of a single bin over targets 0, 0, 10: mean 10/3, median 0."""
    discretizer = cls(*criterion)
    X = np.array([[1.0], [2.0], [3.0]], dtype=np.float32)
    discretizer.Train(X, [0], np.array([0.0, 0.0, 10.0]), maxLeafNodes=1)
    return float(discretizer.getBinPredictions()[0])


@pytest.mark.parametrize("cls", REGRESSORS)
@pytest.mark.parametrize(
    "criterion, expected",
    [
        (None, 10.0 / 3.0),
        ("squared_error", 10.0 / 3.0),
        ("mse", 10.0 / 3.0),
        (" MSE ", 10.0 / 3.0),
        ("absolute_error", 0.0),
        ("mae", 0.0),
        (bytearray(b"MAE"), 0.0),
        ("\nAbsolute_Error\t", 0.0),
    ],
)
def test_regression_criteria(cls, criterion, expected):
    prediction = fitted_regression_prediction(cls, *([] if criterion is None else [criterion]))
    assert prediction == pytest.approx(expected, rel=1e-6)


@pytest.mark.parametrize(
    "classes, criterion, message",
    [
        (CLASSIFIERS, "log loss", CLASSIFICATION_MESSAGE.format("log loss")),
        (CLASSIFIERS, "", CLASSIFICATION_MESSAGE.format("")),
        (CLASSIFIERS, "   ", CLASSIFICATION_MESSAGE.format("")),
        (CLASSIFIERS, " Gini Impurity ", CLASSIFICATION_MESSAGE.format("gini impurity")),
        (CLASSIFIERS, "squared_error", CLASSIFICATION_MESSAGE.format("squared_error")),
        (REGRESSORS, "Gini", REGRESSION_MESSAGE.format("gini")),
        (REGRESSORS, "", REGRESSION_MESSAGE.format("")),
        (REGRESSORS, "MSE2", REGRESSION_MESSAGE.format("mse2")),
        # Bytes above 0x7F are neither whitespace nor case-folded.
        (CLASSIFIERS, "\u00a0GİNİ\u00a0", CLASSIFICATION_MESSAGE.format("\u00a0gİnİ\u00a0")),
        (CLASSIFIERS, " ÉNTROPY ", CLASSIFICATION_MESSAGE.format("Éntropy")),
        (REGRESSORS, "MAÉ", REGRESSION_MESSAGE.format("maÉ")),
        (REGRESSORS, "ＭＳＥ", REGRESSION_MESSAGE.format("ＭＳＥ")),
    ],
)
def test_unknown_criteria_are_refused_with_the_normalised_text(classes, criterion, message):
    for cls in classes:
        with pytest.raises(ValueError) as raised:
            cls(criterion)
        assert str(raised.value) == message


@pytest.mark.parametrize("cls", CLASSIFIERS + REGRESSORS)
def test_non_ascii_bytes_are_kept_as_they_are(cls):
    # Every byte from 0x80 to 0xFF, each alone: none is trimmed or changed, none crashes.
    # (A message that is not UTF-8 reaches Python as a UnicodeDecodeError, a ValueError.)
    for byte in range(0x80, 0x100):
        with pytest.raises(ValueError):
            cls(bytes([byte, 0x20]))
    with pytest.raises(ValueError) as raised:
        cls(" gini\xc3\xa9 ".encode("latin-1"))
    assert "gini\u00e9" in str(raised.value)


@pytest.mark.parametrize("cls", CLASSIFIERS + REGRESSORS)
@pytest.mark.parametrize("criterion", [None, 3, 1.5, ["gini"], "\udc80"])
def test_criteria_that_are_not_text_match_no_signature(cls, criterion):
    with pytest.raises(TypeError):
        cls(criterion)


def test_import_fails_cleanly_without_numpy_array_interface():
    import subprocess
    import sys

    script = (
        "import sys\n"
        "for name in ('numpy', 'numpy._core._multiarray_umath', 'numpy.core._multiarray_umath'):\n"
        "    sys.modules[name] = None\n"
        "try:\n"
        "    import Discretizers\n"
        "except ImportError as error:\n"
        "    print(type(error).__name__, error)\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          check=True)
    assert done.stdout.strip() == (
        "ImportError Discretizers: numpy.core.multiarray failed to import; ensure numpy is "
        "installed and importable before importing this module"
    )
