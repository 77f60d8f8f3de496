"""The scikit-learn example: its transformer bins every column of small hand-made data as
expected, refuses what it cannot bin, its bin tables hold the hand-counted figures, and the
script runs end to end on a few rows."""

import pathlib
import subprocess
import sys

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
sys.path.insert(0, str(EXAMPLES))
from sklearn_pipeline import SupervisedBinner, bin_table  # noqa: E402

import Discretizers  # noqa: E402


def mixed_columns():
    """Column 0 decides the label (cut between 4 and 5); column 1 is a one-hot group of three
    categories, of which only the third holds the "yes" rows of column 0 above 7; column 2
    is constant."""
    x = np.arange(10, dtype=float)
    category = np.array([0, 1, 0, 1, 0, 1, 0, 1, 2, 2])
    X = np.column_stack([x, np.eye(3)[category], np.full(10, 3.0)])
    labels = np.where(x >= 5, "yes", "no")
    return X, labels


def test_binner_bins_numeric_columns_and_one_hot_groups():
    X, labels = mixed_columns()
    binner = SupervisedBinner("gini", max_leaf_nodes=2, groups=[[1, 2, 3]]).fit(X, labels)
    assert list(binner.classes_) == ["no", "yes"]
    assert [type(d).__name__ for d in binner.discretizers_] == [
        "UnivariateClassificationDiscretizer", "CategoricalClassificationDiscretizer",
        "UnivariateClassificationDiscretizer"]
    bins = binner.transform(X)
    assert bins.dtype == np.int64 and bins.shape == (10, 3)
    assert bins[:, 0].tolist() == [0] * 5 + [1] * 5
    # The third category (rows 8, 9) is all "yes": it gets a bin of its own.
    assert len(set(bins[8:, 1])) == 1 and bins[8, 1] not in set(bins[:8, 1])
    assert set(bins[:, 2]) == {0}                      # a constant column: one bin
    # NaN goes to the extra last bin of its column; no active indicator to that of the group.
    new = np.array([[np.nan, 0, 0, 0, 3.0]])
    assert binner.transform(new).tolist() == [[2, 2, 0]]


@pytest.mark.parametrize("criterion, classes", [
    ("squared_error", ("UnivariateRegressionDiscretizer", "CategoricalRegressionDiscretizer")),
    ("absolute_error", ("UnivariateRegressionDiscretizer", "CategoricalRegressionDiscretizer")),
    ("entropy", ("UnivariateClassificationDiscretizer", "CategoricalClassificationDiscretizer")),
])
def test_criterion_picks_the_discretizer_family(criterion, classes):
    X, labels = mixed_columns()
    y = (X[:, 0] >= 5).astype(float) * 10.0
    binner = SupervisedBinner(criterion, max_leaf_nodes=2, groups=[[1, 2, 3]]).fit(X, y)
    assert tuple(type(d).__name__ for d in binner.discretizers_[:2]) == classes
    assert binner.transform(X)[:, 0].tolist() == [0] * 5 + [1] * 5


def test_binner_clones_and_refits_in_a_pipeline():
    from sklearn.linear_model import LogisticRegression
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import OneHotEncoder

    X, labels = mixed_columns()
    pipeline = make_pipeline(SupervisedBinner(max_leaf_nodes=2, groups=[[1, 2, 3]]),
                             OneHotEncoder(handle_unknown="ignore"), LogisticRegression())
    fitted = clone(pipeline).fit(X, labels)
    assert fitted.predict(X).tolist() == labels.tolist()
    assert clone(pipeline).get_params()["supervisedbinner__groups"] == [[1, 2, 3]]


@pytest.mark.parametrize("make, error, text", [
    (lambda b, X, y: b.transform(X), NotFittedError, "not fitted"),
    (lambda b, X, y: b.fit(X, y).transform(X[:, :4]), ValueError, "X has 4 columns"),
    (lambda b, X, y: b.fit(X[:, 0], y), ValueError, "X must be 2-D"),
    (lambda b, X, y: b.set_params(groups=[[0, 1], [1, 2]]).fit(X, y), ValueError, "disjoint"),
    (lambda b, X, y: b.set_params(groups=[[4, 5]]).fit(X, y), ValueError, "disjoint"),
    (lambda b, X, y: b.fit(np.column_stack([X, np.full(10, np.nan)]), y), ValueError,
     "column 5 has no finite value"),
])
def test_binner_refuses_what_it_cannot_bin(make, error, text):
    X, labels = mixed_columns()
    with pytest.raises(error, match=text):
        make(SupervisedBinner(max_leaf_nodes=2), X, labels)


def test_bin_table_of_a_weighted_classification_column():
    X = np.array([[1.0], [2.0], [3.0], [4.0], [np.nan]])
    y = np.array([0, 0, 1, 1, 1])
    weights = np.array([1.0, 2.0, 1.0, 1.0, 3.0])
    d = Discretizers.UnivariateClassificationDiscretizer()
    d.Train(X, [0], y, 2, sample_weight=weights)
    rows = bin_table(d, X, [0], y, weights)
    for row in rows:
        row.pop("low"), row.pop("high")
    assert rows == [
        {"bin": 0, "count": 2, "weight": 3.0, "class 0": 2, "class 1": 0, "event rate": 0.0,
         "predicts": 0},
        {"bin": 1, "count": 2, "weight": 2.0, "class 0": 0, "class 1": 2, "event rate": 1.0,
         "predicts": 1},
        {"bin": 2, "count": 1, "weight": 3.0, "class 0": 0, "class 1": 1, "event rate": 1.0,
         "predicts": None},
    ]
    bounds = [(row["low"], row["high"]) for row in bin_table(d, X, [0], y, weights)]
    assert bounds[:2] == [(-np.inf, 2.5), (2.5, np.inf)] and np.isnan(bounds[2]).all()


def test_bin_table_bounds_are_the_cuts_transform_uses():
    rng = np.random.default_rng(3)
    x = rng.normal(size=400).astype(np.float32)
    y = np.digitize(x, [-0.4, 0.9])
    d = Discretizers.UnivariateClassificationDiscretizer("entropy")
    d.Train(x[:, None], [0], y, 3, maxLeafNodes=5)
    rows = bin_table(d, x[:, None], [0], y)
    probe = rng.normal(size=2000).astype(np.float32)
    by_table = [next(r["bin"] for r in rows if r["low"] < v <= r["high"]) for v in probe]
    assert by_table == d.transform(probe[:, None]).tolist()
    assert [r["class 0"] + r["class 1"] + r["class 2"] for r in rows] == [r["count"] for r in rows]


def test_bin_table_of_a_categorical_regression_group():
    # Indicators in columns 1 and 2 (column 0 is not part of the group); targets 1, 3 for the
    # first category, 10, 20 for the second, and one row with no indicator set.
    X = np.array([[9, 1, 0], [9, 1, 0], [9, 0, 1], [9, 0, 1], [9, 0, 0]], dtype=float)
    y = np.array([1.0, 3.0, 10.0, 20.0, 30.0])
    weights = np.array([1.0, 3.0, 1.0, 1.0, 2.0])
    d = Discretizers.CategoricalRegressionDiscretizer()
    d.Train(X, [1, 2], y, maxLeafNodes=2, sample_weight=weights)
    rows = bin_table(d, X, [1, 2], y, weights, category_names=["a", "b"])
    # The row with no indicator is a training sample of the chain's last leaf.
    by_category = {tuple(row["categories"]): row for row in rows}
    assert set(by_category) == {("a",), ("b",), ()}
    a, b, none = by_category[("a",)], by_category[("b",)], by_category[()]
    assert (a["count"], a["weight"], a["mean"], a["predicts"]) == (2, 4.0, 2.5, 2.5)
    assert (b["count"], b["weight"]) == (3, 4.0) and b["mean"] == pytest.approx(22.5)
    assert (none["bin"], none["count"], none["weight"], none["predicts"]) == (2, 0, 0.0, None)
    assert np.isnan(none["mean"])


def test_the_script_runs_on_a_few_rows():
    done = subprocess.run([sys.executable, str(EXAMPLES / "sklearn_pipeline.py"), "--folds", "2",
                           "--rows", "150", "--max-leaf-nodes", "3"],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    scores = [line.split()[-3] for line in done.stdout.splitlines()
              if "accuracy " in line or "R^2 " in line]
    assert len(scores) == 4 and all(-1.0 < float(s) <= 1.0 for s in scores), done.stdout
    assert "Bins of 'worst concave points'" in done.stdout and "Bins of 'sex'" in done.stdout
