"""The scikit-learn example: its transformer bins every column of small hand-made data as
expected, follows scikit-learn's estimator conventions (its own checks included), refuses what
it cannot bin, its bin tables hold the hand-counted figures, and the script, copied alone into
an empty folder, runs end to end on a few rows."""

import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.utils.estimator_checks import parametrize_with_checks

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
sys.path.insert(0, str(EXAMPLES))
from sklearn_pipeline import EXPECTED_FAILED_CHECKS, SupervisedBinner, bin_table  # noqa: E402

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


def frame(X, names="abcde"):
    return pd.DataFrame(X, columns=list(names))


@pytest.mark.parametrize("make, error, text", [
    (lambda b, X, y: b.transform(X), NotFittedError, "not fitted"),
    (lambda b, X, y: b.fit(X, y).transform(X[:, :4]), ValueError,
     "X has 4 features, but SupervisedBinner is expecting 5"),
    (lambda b, X, y: b.fit(X[:, 0], y), ValueError, "Expected 2D array, got 1D array instead"),
    (lambda b, X, y: b.fit(X[:, :0], y), ValueError,
     r"(?s)0 feature\(s\) \(shape=\(10, 0\)\) .*\nGive X at least one column to bin\.$"),
    (lambda b, X, y: b.set_params(groups=[[0, 1], [1, 2]]).fit(X, y), ValueError, "disjoint"),
    (lambda b, X, y: b.set_params(groups=[[4, 5]]).fit(X, y), ValueError, "disjoint"),
    (lambda b, X, y: b.fit(np.column_stack([X, np.full(10, np.nan)]), y), ValueError,
     "column 5 has no finite value to learn bins from: drop it or fill it"),
    # NaN is no class, whether y is float or holds objects.
    (lambda b, X, y: b.fit(X, np.where(y == "yes", 1.0, np.nan)), ValueError,
     "y holds 5 missing .NaN. labels: drop those samples, or give them a label of their own"),
    (lambda b, X, y: b.fit(X, np.where(y == "yes", "yes", None)), ValueError,
     "y holds 5 missing"),
    (lambda b, X, y: b.fit(X, [0.0] * 9 + [np.nan]), ValueError, "y holds 1 missing"),
    # pandas' NA, which refuses to be a bool, in objects, nullable booleans and strings.
    (lambda b, X, y: b.fit(X, np.array([0] * 8 + [pd.NA, 1], dtype=object)), ValueError,
     "y holds 1 missing .NaN. labels: drop those samples"),
    (lambda b, X, y: b.fit(X, pd.Series([True] * 5 + [pd.NA] * 2 + [False] * 3,
                                        dtype="boolean")), ValueError, "y holds 2 missing"),
    (lambda b, X, y: b.fit(X, pd.Series(y, dtype="string").mask(y == "no")), ValueError,
     "y holds 5 missing"),
    # A data frame is read by name: columns of another order or name are refused, not binned
    # by position.
    (lambda b, X, y: b.fit(frame(X), y).transform(frame(X)[list("edcba")]), ValueError,
     "(?s)Feature names must be in the same order as they were in fit.*"
     r"Give transform the columns of fit, in the same order: X\[binner.feature_names_in_\]"),
    (lambda b, X, y: b.fit(frame(X), y).transform(frame(X, "abcdz")), ValueError,
     "(?s)Feature names unseen at fit time:\n- z\n.*\nGive transform the columns of fit"),
    (lambda b, X, y: b.fit(frame(X), y).transform(frame(X)[list("abcd")]), ValueError,
     "Feature names seen at fit time, yet now missing:\n- e\n"),
    (lambda b, X, y: b.fit(X, y, sample_weight=np.ones(9)), ValueError,
     r"sample_weight must hold one weight per sample \(10\)"),
    (lambda b, X, y: b.fit(X, y, sample_weight=[1.0] * 9 + [np.nan]), ValueError,
     "sample_weight must be finite and non-negative"),
])
def test_binner_refuses_what_it_cannot_bin(make, error, text):
    X, labels = mixed_columns()
    with pytest.raises(error, match=text):
        make(SupervisedBinner(max_leaf_nodes=2), X, labels)


@pytest.mark.parametrize("parameters, text", [
    ({"criterion": "hinge"}, "criterion must be one of 'gini', .*; got 'hinge'"),
    ({"criterion": None}, "criterion must be one of"),
    ({"max_leaf_nodes": -1}, "max_leaf_nodes must be an int >= 0; got -1"),
    ({"max_leaf_nodes": 2.5}, "max_leaf_nodes must be an int >= 0; got 2.5"),
    ({"min_samples_leaf": 0}, "min_samples_leaf must be an int >= 1; got 0"),
    ({"min_samples_leaf": True}, "min_samples_leaf must be an int >= 1; got True"),
])
def test_parameters_are_checked_by_fit_not_by_the_constructor(parameters, text):
    X, labels = mixed_columns()
    binner = SupervisedBinner(**parameters)            # accepted as given, as clone needs
    assert binner.get_params()[next(iter(parameters))] is next(iter(parameters.values()))
    with pytest.raises(ValueError, match=text):
        binner.fit(X, labels)


def test_pandas_na_in_an_object_column_of_X_is_named_with_what_to_do():
    X, labels = mixed_columns()
    names = ["size", "red", "green", "blue", "flat"]
    with_na = frame(X, names).astype({"size": object, "flat": object})
    with_na.loc[3, "size"] = pd.NA
    with pytest.raises(ValueError, match=r"^column 'size' of X holds pandas' NA among objects, "
                       r"which is no number: convert with X.astype\(\{'size': 'Float64'\}\), "
                       "and NA is binned as NaN"):
        SupervisedBinner(max_leaf_nodes=2).fit(with_na, labels)
    # Converted as the message says, NA goes to the bin of non-finite values.
    converted = with_na.astype({"size": "Float64"})
    binner = SupervisedBinner(max_leaf_nodes=2).fit(converted, labels)
    assert binner.transform(converted)[3, 0] == len(binner.discretizers_[0].getLeafNodeWeights()) - 1
    # transform says the same, and an array of objects gets the column's position.
    with pytest.raises(ValueError, match="column 'size' of X holds pandas' NA"):
        binner.transform(with_na)
    both = with_na.to_numpy(dtype=object)
    both[0, 4] = pd.NA
    with pytest.raises(ValueError, match=r"columns 0, 4 of X hold pandas' NA .* convert with "
                       r"np.where\(pd.isna\(X\), np.nan, X\).astype\(float\)"):
        SupervisedBinner(max_leaf_nodes=2).fit(both, labels)


def test_a_sample_of_weight_zero_is_left_out_as_if_removed():
    # Without the sample at 2.0 the cut lies halfway between 1 and 3, so 2.0 is in the lower
    # bin; a discretizer given that sample with weight 0 would cut at 1.5.
    X = np.array([[0.0], [1.0], [2.0], [3.0], [4.0]])
    y = np.array([0, 0, 1, 1, 1])
    weighted = SupervisedBinner(max_leaf_nodes=2).fit(X, y, sample_weight=[1, 1, 0, 1, 1])
    assert weighted.transform([[2.0], [2.01]]).tolist() == [[0], [1]]
    d = Discretizers.UnivariateClassificationDiscretizer()
    d.Train(X, [0], y, 2, maxLeafNodes=2, sample_weight=[1, 1, 0, 1, 1])
    assert d.transform(np.array([[1.6]])).tolist() == [1]


def test_output_names_follow_the_columns_or_their_positions():
    X, labels = mixed_columns()
    binner = SupervisedBinner(max_leaf_nodes=2, groups=[[1, 2, 3]])
    assert binner.fit(X, labels).get_feature_names_out().tolist() == ["x0", "x1|x2|x3", "x4"]
    assert not hasattr(binner, "feature_names_in_")
    assert binner.get_feature_names_out(list("pqrst")).tolist() == ["p", "q|r|s", "t"]
    with pytest.raises(ValueError, match="input_features should have length equal"):
        binner.get_feature_names_out(list("pq"))

    names = ["size", "red", "green", "blue", "flat"]
    binner.fit(frame(X, names), labels)
    assert binner.feature_names_in_.tolist() == names
    assert binner.get_feature_names_out().tolist() == ["size", "red|green|blue", "flat"]
    with pytest.raises(ValueError, match="input_features is not equal to feature_names_in_"):
        binner.get_feature_names_out(list("pqrst"))
    # Fitted on a frame, the bins are those of the same columns as an array; an array given
    # to transform then is read by position, with scikit-learn's warning.
    assert (binner.transform(frame(X, names)) == clone(binner).fit(X, labels).transform(X)).all()
    with pytest.warns(UserWarning, match="X does not have valid feature names"):
        binner.transform(X)


@pytest.mark.parametrize("names, expected", [
    (["island_Biscoe", "island_Dream", "island_Torgersen"], "island"),   # OneHotEncoder's
    (["colour_red", "colour_rose"], "colour"),       # not colour_r: a prefix ends at a separator
    (["sex=1", "sex=2"], "sex"),
    (["a_b_c", "a_b_d"], "a_b"),
    (["x1", "x2", "x3"], "x1|x2|x3"),                # x is no shared word
    (["red", "green"], "red|green"),
    (["area_low", "area_high"], "area_low|area_high"),   # area is the numeric column's name
])
def test_a_group_is_named_by_its_columns_shared_prefix(names, expected):
    X = np.column_stack([np.arange(10.0), np.eye(len(names))[np.arange(10) % len(names)]])
    labels = np.arange(10) >= 5
    binner = SupervisedBinner(max_leaf_nodes=2, groups=[list(range(1, len(names) + 1))])
    binner.fit(frame(X, ["area"] + names), labels)
    assert binner.get_feature_names_out().tolist() == ["area", expected]


def test_set_output_pandas_names_the_bin_columns_and_keeps_the_index():
    X, labels = mixed_columns()
    names = ["size", "red", "green", "blue", "flat"]
    X_frame = pd.DataFrame(X, columns=names, index=range(100, 110))
    binner = SupervisedBinner(max_leaf_nodes=2, groups=[[1, 2, 3]]).set_output(transform="pandas")
    bins = binner.fit(X_frame, labels).transform(X_frame)
    assert isinstance(bins, pd.DataFrame)
    assert bins.columns.tolist() == ["size", "red|green|blue", "flat"] and bins.index.tolist() == list(
        range(100, 110))
    assert bins["size"].tolist() == [0] * 5 + [1] * 5
    assert (bins.to_numpy() == SupervisedBinner(max_leaf_nodes=2, groups=[[1, 2, 3]]).fit(
        X, labels).transform(X)).all()


@parametrize_with_checks([SupervisedBinner(), SupervisedBinner("squared_error")],
                         expected_failed_checks=lambda binner: EXPECTED_FAILED_CHECKS)
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)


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
        {"bin": 0, "count": 2, "count %": 40.0, "weight": 3.0, "class 0": 2, "class 1": 0,
         "event rate": 0.0, "predicts": 0},
        {"bin": 1, "count": 2, "count %": 40.0, "weight": 2.0, "class 0": 0, "class 1": 2,
         "event rate": 1.0, "predicts": 1},
        {"bin": 2, "count": 1, "count %": 20.0, "weight": 3.0, "class 0": 0, "class 1": 1,
         "event rate": 1.0, "predicts": None},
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
    assert (a["count"], a["count %"], a["weight"], a["mean"], a["predicts"]) == (
        2, 40.0, 4.0, 2.5, 2.5)
    assert (b["count"], b["weight"]) == (3, 4.0) and b["mean"] == pytest.approx(22.5)
    assert (none["bin"], none["count"], none["weight"], none["predicts"]) == (2, 0, 0.0, None)
    assert np.isnan(none["mean"])


def test_the_script_copied_alone_into_an_empty_folder_runs_on_a_few_rows(tmp_path):
    # As a user copies it into a project of their own: no other file of examples/ beside it.
    script = shutil.copy(EXAMPLES / "sklearn_pipeline.py", tmp_path)
    done = subprocess.run([sys.executable, script, "--folds", "2", "--rows", "150",
                           "--max-leaf-nodes", "3"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    scores = [line.split()[-3] for line in done.stdout.splitlines()
              if "accuracy " in line or "R^2 " in line]
    assert len(scores) == 4 and all(-1.0 < float(s) <= 1.0 for s in scores), done.stdout
    assert "Bins of 'worst concave points'" in done.stdout and "Bins of 'sex'" in done.stdout
    assert "count %" in done.stdout
