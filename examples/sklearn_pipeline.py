"""Every feature of a data set binned by Discretizers, inside a scikit-learn pipeline.

`SupervisedBinner` is a scikit-learn transformer over the four Discretizers classes: one
discretizer per numeric column and one per group of one-hot columns (a categorical feature),
each trained on the labels or targets given to `fit`. `transform` gives one integer bin per
numeric column and per group, for `OneHotEncoder` to expand; it follows scikit-learn's
estimator conventions (`get_feature_names_out`, `set_output`, `feature_names_in_`), and
`EXPECTED_FAILED_CHECKS` lists the checks of `check_estimator` it cannot pass. `bin_table` reads the bins of
one trained discretizer back as one row per bin.

The script cross-validates the binner against scikit-learn's `KBinsDiscretizer` in the same
pipeline: `OneHotEncoder` and `LogisticRegression` on the breast-cancer data, `OneHotEncoder`
and `Ridge` on the diabetes data (whose `sex` column becomes a one-hot group), and prints a
bin table of each.

Run: .venv/bin/python examples/sklearn_pipeline.py [--folds 5] [--max-leaf-nodes 4] [--rows N]
"""

import argparse
import numbers
import os
import sys
import warnings

import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.compose import ColumnTransformer
from sklearn.datasets import load_breast_cancer, load_diabetes
from sklearn.linear_model import LogisticRegression, Ridge
from sklearn.model_selection import KFold, StratifiedKFold, cross_val_score
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import KBinsDiscretizer, OneHotEncoder
from sklearn.utils.validation import check_is_fitted, validate_data

import Discretizers

CLASSIFICATION_CRITERIA = ("gini", "entropy", "log_loss")


class SupervisedBinner(TransformerMixin, BaseEstimator):
    """Learns bins for every feature of X from y.

    criterion: "gini", "entropy" or "log_loss" bins for classification (any labels but NaN:
        they are mapped to 0 .. K-1), "squared_error" or "absolute_error" for regression.
    max_leaf_nodes: the most bins learned per feature, besides the one for non-finite values
        (or no active indicator); 0 is no limit, which on a real column means a bin for almost
        every few samples.
    min_samples_leaf: the least number of training samples in a bin.
    sample_weight (of fit): samples of weight 0 are left out, as if removed.
    groups: lists of column indices, each the one-hot indicator columns of one categorical
        feature; every other column is numeric.

    transform(X) needs X with the columns of fit, in the same order (by name when both are
    data frames), and returns an int64 array with one column per numeric column and per
    group, in order of their first column, named by get_feature_names_out: the column's name
    (x0, x1, ... when fit had no column names), and for a group the prefix its columns' names
    share before a separator (island for island_Biscoe, island_Dream), else their names
    joined by "|" (x1|x2|x3).
    set_output(transform="pandas") makes it return a data frame of those columns.
    """

    def __init__(self, criterion="gini", max_leaf_nodes=4, min_samples_leaf=1, groups=()):
        self.criterion = criterion
        self.max_leaf_nodes = max_leaf_nodes
        self.min_samples_leaf = min_samples_leaf
        self.groups = groups

    def fit(self, X, y, sample_weight=None):
        classification = checked_criterion(self.criterion) in CLASSIFICATION_CRITERIA
        check_count("max_leaf_nodes", self.max_leaf_nodes, 0)
        check_count("min_samples_leaf", self.min_samples_leaf, 1)
        if classification and y is not None:
            refuse_missing_labels(y)
        X, y = self._validated(X, y, y_numeric=not classification)
        if sample_weight is not None:
            sample_weight = checked_weights(sample_weight, X.shape[0])
            # A sample of weight 0 is left out, as if it were not there: a discretizer would
            # still place a cut halfway to its value.
            kept = sample_weight > 0
            X, y, sample_weight = X[kept], y[kept], sample_weight[kept]
        self.features_ = feature_columns(X.shape[1], self.groups)
        if classification:
            self.classes_, codes = np.unique(y, return_inverse=True)
            target = (codes.astype(np.uint64), len(self.classes_))
        else:
            target = (np.asarray(y, dtype=np.float32),)
        self.discretizers_ = []
        for columns, categorical in self.features_:
            if not categorical and not np.isfinite(X[:, columns[0]]).any():
                # Such a column would leave its discretizer untrained.
                raise ValueError(f"column {columns[0]} has no finite value to learn bins from: "
                                 "drop it or fill it")
            discretizer = discretizer_class(classification, categorical)(self.criterion)
            discretizer.Train(X, columns, *target, minLeafSize=self.min_samples_leaf,
                              maxLeafNodes=self.max_leaf_nodes, sample_weight=sample_weight)
            self.discretizers_.append(discretizer)
        return self

    def transform(self, X):
        check_is_fitted(self, "discretizers_")
        # A discretizer reads its column by index in whatever X it is given, so X must have
        # the columns of fit in their order.
        X = self._validated(X, reset=False)
        return np.column_stack([d.transform(X) for d in self.discretizers_]).astype(np.int64)

    def get_feature_names_out(self, input_features=None):
        """One name per output column: that of its column, or that of its group (group_name)."""
        check_is_fitted(self, "discretizers_")
        names = getattr(self, "feature_names_in_", None)
        if input_features is not None:
            input_features = np.asarray(input_features, dtype=object)
            if len(input_features) != self.n_features_in_:
                raise ValueError(f"input_features should have length equal to number of "
                                 f"features ({self.n_features_in_}), got {len(input_features)}")
            if names is not None and not np.array_equal(input_features, names):
                raise ValueError("input_features is not equal to feature_names_in_")
            names = input_features
        if names is None:
            names = [f"x{c}" for c in range(self.n_features_in_)]
        names = [str(name) for name in names]
        out = [group_name([names[c] for c in columns], taken=names) if categorical
               else names[columns[0]] for columns, categorical in self.features_]
        return np.asarray(out, dtype=object)

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.target_tags.required = True
        tags.input_tags.allow_nan = True        # NaN and +-inf have a bin of their own
        tags.transformer_tags.preserves_dtype = []   # bins are integers whatever X is
        return tags

    def _validated(self, X, *y, **checks):
        """X as float32 (with y, as scikit-learn checks it, in fit), its width and column names
        kept by fit and checked against fit's by transform; a refusal says what to do."""
        try:
            return validate_data(self, X, *y, dtype=np.float32, ensure_all_finite=False,
                                 **checks)
        except ValueError as refusal:
            advice = next((text for cause, text in INPUT_ADVICE.items() if cause in str(refusal)),
                          None)
            if advice is None:
                raise
            raise ValueError(f"{str(refusal).rstrip()}\n{advice}") from None
        except TypeError as refusal:
            # NumPy reads no number from pandas' NA in an object column (nullable numeric
            # columns give NaN for it).
            advice = na_advice(X)
            if advice is None:
                raise
            raise ValueError(advice) from refusal


# The checks of scikit-learn's check_estimator that SupervisedBinner fails, with the reason:
# check_estimator(SupervisedBinner(), expected_failed_checks=EXPECTED_FAILED_CHECKS) runs
# every other one.
EXPECTED_FAILED_CHECKS = {
    "check_estimators_pickle": "a fitted binner holds discretizers of the Discretizers "
                               "module, which cannot be pickled (nor copied)",
}


# What to do, added to scikit-learn's own message about X.
INPUT_ADVICE = {
    "0 feature(s)": "Give X at least one column to bin.",
    "The feature names should match": "Give transform the columns of fit, in the same order: "
                                      "X[binner.feature_names_in_].",
}
ALL_CRITERIA = CLASSIFICATION_CRITERIA + ("squared_error", "absolute_error")


def checked_criterion(criterion):
    if not isinstance(criterion, str) or criterion.strip().lower() not in ALL_CRITERIA:
        raise ValueError(f"criterion must be one of {', '.join(map(repr, ALL_CRITERIA))}; "
                         f"got {criterion!r}")
    return criterion.strip().lower()


def check_count(name, value, least):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < least:
        raise ValueError(f"{name} must be an int >= {least}; got {value!r}")


def checked_weights(sample_weight, n_samples):
    weights = np.asarray(sample_weight, dtype=np.float32)
    if weights.shape != (n_samples,):
        raise ValueError(f"sample_weight must hold one weight per sample ({n_samples}); got "
                         f"shape {weights.shape}")
    if not (np.isfinite(weights).all() and (weights >= 0).all()):
        # The discretizers use weights as they are: one NaN weight makes every gain NaN.
        raise ValueError("sample_weight must be finite and non-negative")
    if not weights.any():
        raise ValueError("every sample_weight is zero: give some samples a positive weight")
    return weights


def refuse_missing_labels(y):
    """NaN, None or pandas' NA is no class: binning it as one would hide missing labels."""
    labels = np.asarray(y)
    if labels.dtype.kind == "f":
        missing = np.isnan(labels)
    elif labels.dtype.kind == "O":
        missing = np.array([is_missing(label) for label in labels.ravel()], dtype=bool)
    else:
        return
    if missing.any():
        raise ValueError(f"y holds {int(missing.sum())} missing (NaN) labels: drop those "
                         "samples, or give them a label of their own to bin them as a class")


def is_missing(value):
    # pandas' NA refuses to be a bool (NA != NA is NA), so it is told by identity; no NA can
    # exist unless pandas was imported.
    pandas = sys.modules.get("pandas")
    if pandas is not None and value is pandas.NA:
        return True
    return value is None or bool(value != value)


def columns_holding_na(X):
    """The names (or positions) of the columns of an object X that hold pandas' NA."""
    if hasattr(X, "columns"):
        return [name for name in X.columns
                if X[name].dtype == object and any(map(is_missing, X[name]))]
    X = np.asarray(X, dtype=object)
    if X.ndim != 2:
        return []
    return [c for c in range(X.shape[1]) if any(map(is_missing, X[:, c]))]


def na_advice(X):
    """What to do with an object X that NumPy cannot read as numbers because of pandas' NA."""
    columns = columns_holding_na(X)
    if not columns:
        return None
    if hasattr(X, "columns"):
        dtypes = ", ".join(f"{c!r}: 'Float64'" for c in columns)
        convert = f"X.astype({{{dtypes}}})"
    else:
        convert = "np.where(pd.isna(X), np.nan, X).astype(float)"
    which = (f"column {columns[0]!r} of X holds" if len(columns) == 1 else
             f"columns {', '.join(map(repr, columns))} of X hold")
    return (f"{which} pandas' NA among objects, which is no number: convert "
            f"with {convert}, and NA is binned as NaN, in the bin of non-finite values; "
            "or fill it")


def feature_columns(n_columns, groups):
    """([column], False) for every numeric column and (its columns, True) for every group, in
    order of their first column."""
    groups = [sorted(int(c) for c in group) for group in groups]
    grouped = {c for group in groups for c in group}
    if len(grouped) != sum(len(group) for group in groups) or any(
            c < 0 or c >= n_columns for c in grouped):
        raise ValueError("groups must be disjoint lists of column indices of X")
    numeric = [([c], False) for c in range(n_columns) if c not in grouped]
    return sorted(numeric + [(group, True) for group in groups], key=lambda item: item[0][0])


NAME_SEPARATORS = "_-.:= "


def group_name(names, taken=()):
    """The name of a group of indicator columns: the longest prefix that all its columns'
    names share and that each continues with a separator ("island" for island_Biscoe,
    island_Dream and island_Torgersen, as OneHotEncoder names them); without one, or when
    the prefix is in taken (another column's name), the names joined by "|" ("red|green")."""
    shared = len(os.path.commonprefix(names))
    for length in range(shared, 0, -1):
        if all(len(name) > length and name[length] in NAME_SEPARATORS for name in names):
            prefix = names[0][:length].rstrip(NAME_SEPARATORS)
            if len(names) > 1 and prefix and prefix not in taken:
                return prefix
            break
    return "|".join(names)


def discretizer_class(classification, categorical):
    return {
        (True, False): Discretizers.UnivariateClassificationDiscretizer,
        (True, True): Discretizers.CategoricalClassificationDiscretizer,
        (False, False): Discretizers.UnivariateRegressionDiscretizer,
        (False, True): Discretizers.CategoricalRegressionDiscretizer,
    }[classification, categorical]


def bin_value_ranges(x, sample_lists):
    """Per leaf bin, the (low, high] cut around its training values: the learned thresholds
    lie halfway between the largest value of a bin and the smallest of the next one."""
    leaf_lists = sample_lists[:-1]
    lows = [float(x[s].min()) for s in leaf_lists]
    highs = [float(x[s].max()) for s in leaf_lists]
    cuts = [0.5 * high + 0.5 * low for high, low in zip(highs[:-1], lows[1:])]
    return list(zip([-np.inf] + cuts, cuts + [np.inf]))


def bin_table(discretizer, X, features, y, sample_weight=None, category_names=None):
    """One dict per bin of a discretizer trained as discretizer.Train(X, features, y, ...):
    its values, count, share of the samples in percent (count %), weight, what the bin
    predicts, and per-class counts and the event rate (share of weight of label 1; two
    classes) or the weighted mean target. Univariate bins
    hold the values v with low < v <= high; the last row is the bin of NaN and +-inf (of no
    active indicator for a categorical discretizer, whose training samples with no indicator
    set are counted in the leaf at the end of its chain). Labels must be 0 .. K-1, as given
    to Train (a SupervisedBinner fitted with sample_weight trains on the samples of positive
    weight only). pandas.DataFrame(rows) makes a data frame of the result."""
    X = np.asarray(X, dtype=np.float32)
    features = [int(f) for f in np.atleast_1d(features)]
    y = np.asarray(y)
    weights = np.ones(len(y)) if sample_weight is None else np.asarray(sample_weight, float)
    samples = discretizer.getInSampleDiscretizations()
    predictions = discretizer.getBinPredictions()
    classification = isinstance(discretizer, (Discretizers.UnivariateClassificationDiscretizer,
                                              Discretizers.CategoricalClassificationDiscretizer))
    last = len(samples) - 1
    if isinstance(discretizer, (Discretizers.UnivariateClassificationDiscretizer,
                                Discretizers.UnivariateRegressionDiscretizer)):
        values = [{"low": low, "high": high}
                  for low, high in bin_value_ranges(X[:, features[0]], samples)]
        values.append({"low": np.nan, "high": np.nan})
    else:
        names = category_names or [f"column {f}" for f in features]
        values = [{"categories": members}
                  for members in bin_categories(discretizer, features, names)]
    rows = []
    for b, rows_of_bin in enumerate(samples):
        row = {"bin": b, **values[b], "count": len(rows_of_bin),
               "count %": 100.0 * len(rows_of_bin) / len(y),
               "weight": float(weights[rows_of_bin].sum())}
        labels, w = y[rows_of_bin], weights[rows_of_bin]
        if classification:
            for k in range(int(y.max()) + 1):
                row[f"class {k}"] = int((labels == k).sum())
            if y.max() <= 1:
                row["event rate"] = float(w[labels == 1].sum() / w.sum()) if w.sum() else np.nan
        else:
            row["mean"] = float(np.average(labels, weights=w)) if w.sum() else np.nan
        has_prediction = b < last and b < len(predictions)
        row["predicts"] = predictions[b].item() if has_prediction else None
        rows.append(row)
    return rows


def bin_categories(discretizer, features, names):
    """The categories of each bin, found by routing each indicator alone through transform."""
    X = np.zeros((len(features), max(features) + 1), dtype=np.float32)
    X[np.arange(len(features)), features] = 1.0
    routed = discretizer.transform(X)
    return [[name for name, b in zip(names, routed) if b == index]
            for index in range(len(discretizer.getLeafNodeWeights()))]


def print_rows(title, rows):
    print(title)
    header = list(rows[0])
    cells = [[format_cell(row[key]) for key in header] for row in rows]
    widths = [max(len(c) for c in column) for column in zip(header, *cells)]
    for line in [header] + cells:
        print("  " + "  ".join(c.rjust(w) for c, w in zip(line, widths)))


def format_cell(value):
    if isinstance(value, list):
        return ", ".join(value) or "-"
    if isinstance(value, float):
        return f"{value:.4g}"
    return "-" if value is None else str(value)


def kbins(max_bins):
    # Columns with few distinct values (the diabetes s4) get fewer quantile bins, with a warning
    # each time a fold is fitted.
    warnings.filterwarnings("ignore", message="Bins whose width are too small")
    return KBinsDiscretizer(n_bins=max_bins, encode="ordinal", strategy="quantile",
                            quantile_method="averaged_inverted_cdf")


def compare(title, score_name, binned, kbinned, X, y, folds):
    print(title)
    for name, pipeline in [("Discretizers bins", binned), ("KBinsDiscretizer", kbinned)]:
        scores = cross_val_score(pipeline, X, y, cv=folds)
        print(f"  {name:<17}  {score_name} {scores.mean():.3f} +- {scores.std():.3f}")


def breast_cancer(args):
    data = load_breast_cancer()
    X, y = data.data[:args.rows], data.target[:args.rows]
    folds = StratifiedKFold(args.folds, shuffle=True, random_state=0)

    def pipeline(binner):
        return Pipeline([("bins", binner), ("onehot", OneHotEncoder(handle_unknown="ignore")),
                         ("model", LogisticRegression(max_iter=2000))])

    compare(f"Breast cancer, {X.shape[0]} x {X.shape[1]}, {args.folds}-fold cross-validated "
            f"accuracy, at most {args.max_leaf_nodes} bins per feature:", "accuracy",
            pipeline(SupervisedBinner("gini", max_leaf_nodes=args.max_leaf_nodes)),
            pipeline(kbins(args.max_leaf_nodes)), X, y, folds)

    binner = SupervisedBinner("gini", max_leaf_nodes=args.max_leaf_nodes).fit(X, y)
    column = list(data.feature_names).index("worst concave points")
    print_rows(f"\nBins of 'worst concave points' (0 = {data.target_names[0]}, "
               f"1 = {data.target_names[1]}):",
               bin_table(binner.discretizers_[column], X, [column], y))


def diabetes(args):
    data = load_diabetes(scaled=False)
    names = list(data.feature_names)
    sex = names.index("sex")
    numeric = [c for c in range(len(names)) if c != sex]
    # The sex column (1 or 2) as a group of two one-hot indicator columns, after the others.
    indicators = (data.data[:, [sex]] == [1.0, 2.0]).astype(float)
    X = np.hstack([data.data[:, numeric], indicators])[:args.rows]
    y = data.target[:args.rows]
    group = [len(numeric), len(numeric) + 1]
    folds = KFold(args.folds, shuffle=True, random_state=0)

    def pipeline(binner):
        return Pipeline([("bins", binner), ("onehot", OneHotEncoder(handle_unknown="ignore")),
                         ("model", Ridge(alpha=1.0))])

    kbinned = ColumnTransformer([("numeric", kbins(args.max_leaf_nodes), list(range(len(numeric)))),
                                 ("sex", "passthrough", group)])
    compare(f"\nDiabetes, {X.shape[0]} x {X.shape[1]} ({len(numeric)} numeric, 'sex' as a group "
            f"of 2 indicators), {args.folds}-fold cross-validated R^2:", "R^2",
            pipeline(SupervisedBinner("squared_error", args.max_leaf_nodes, groups=[group])),
            pipeline(kbinned), X, y, folds)

    binner = SupervisedBinner("squared_error", args.max_leaf_nodes, groups=[group]).fit(X, y)
    print_rows("\nBins of 'sex' (disease progression after one year):",
               bin_table(binner.discretizers_[-1], X, group, y, category_names=["sex 1", "sex 2"]))
    bmi = numeric.index(names.index("bmi"))
    print_rows("\nBins of 'bmi':", bin_table(binner.discretizers_[bmi], X, [bmi], y))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--folds", type=int, default=5)
    parser.add_argument("--max-leaf-nodes", type=int, default=4)
    parser.add_argument("--rows", type=int, default=None, help="use only the first N rows")
    args = parser.parse_args(argv)
    breast_cancer(args)
    diabetes(args)


if __name__ == "__main__":
    main()
