"""Outputs of training, transform and refinement over a table of configurations.

The table covers every criterion, depth-first and best-first growth, weights (zeros
included), non-finite values, tied values, categorical indicator groups, pair routers and
refinement with and without a size penalty. `test_results_unchanged.py` compares what the
current build computes with the outputs recorded before the speed and structure work, so
that work can be shown to leave every bin, weight, prediction and refined router as it was.

    python tests/python/results_table.py --write   # records the outputs of this build
"""

import gzip
import json
import math
import pathlib
import sys
import zlib

import numpy as np

import Discretizers
import FlexformTrees
import Refinora

RECORDED = pathlib.Path(__file__).parent / "data" / "results_before.json.gz"


def plain(value):
    """Nested lists of Python numbers; float32 values widen exactly to float."""
    if isinstance(value, np.ndarray):
        return plain(value.tolist())
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (np.floating, float)):
        return float(value)
    if isinstance(value, (np.integer, int, bool)) and not isinstance(value, bool):
        return int(value)
    return value


# --- data -------------------------------------------------------------------------------


def numeric_column(rng, n, kind):
    if kind == "ties":
        return rng.integers(0, 6, n).astype(np.float32)
    values = rng.normal(size=n).astype(np.float32)
    if kind == "nonfinite":
        values[rng.random(n) < 0.08] = np.nan
        values[rng.random(n) < 0.03] = np.inf
        values[rng.random(n) < 0.03] = -np.inf
    return values


def weights_for(rng, n, kind):
    if kind is None:
        return None
    weights = rng.uniform(0.1, 3.0, n).astype(np.float32)
    if kind == "zeros":
        weights[rng.random(n) < 0.2] = 0.0
    return weights


def one_hot(rng, n, categories):
    """Indicator rows as columns of X; about one sample in ten has no active indicator."""
    codes = rng.integers(0, categories, n)
    X = np.zeros((n, categories), np.float32)
    X[np.arange(n), codes] = 1.0
    X[rng.random(n) < 0.1] = 0.0
    return X, codes


# --- discretizers -----------------------------------------------------------------------

CLASSIFICATION = ["gini", "entropy"]
REGRESSION = ["squared_error", "absolute_error"]
GROWTH = [
    dict(),
    dict(maxDepth=3),
    dict(maxLeafNodes=5),
    dict(maxDepth=4, maxLeafNodes=7, minLeafSize=6),
    dict(minGainSplit=0.01, minLeafSize=3),
]
VALUES = ["plain", "ties", "nonfinite"]
WEIGHTS = [None, "random", "zeros"]


def discretizer_cases():
    for family, criteria in (("Classification", CLASSIFICATION), ("Regression", REGRESSION)):
        for criterion in criteria:
            for growth_index, growth in enumerate(GROWTH):
                for values in VALUES:
                    for weights in WEIGHTS:
                        for layout in ("Univariate", "Categorical"):
                            if layout == "Categorical" and values != "plain":
                                continue
                            yield dict(family=family, criterion=criterion, growth=growth_index,
                                       values=values, weights=weights, layout=layout)
    # Larger columns, where sorting and scanning take other paths than on small ones.
    for family, criterion in (("Classification", "gini"), ("Regression", "squared_error"),
                              ("Regression", "absolute_error")):
        for values in ("ties", "nonfinite"):
            yield dict(family=family, criterion=criterion, growth=3, values=values,
                       weights="zeros", layout="Univariate", n=20000)


def train_discretizer(case):
    seed = zlib.crc32(key(case).encode())
    rng = np.random.default_rng([seed, 7])
    n = case.get("n", 360)
    if case["layout"] == "Univariate":
        column = numeric_column(rng, n, case["values"])
        noise = rng.normal(size=(n, 2)).astype(np.float32)
        X = np.column_stack([noise[:, 0], column, noise[:, 1]])
        features = np.array([1], np.uint64)
        signal = np.nan_to_num(column, nan=0.0, posinf=3.0, neginf=-3.0)
    else:
        X, codes = one_hot(rng, n, 5)
        features = np.arange(5, dtype=np.uint64)
        signal = np.where(X.any(axis=1), codes, 2).astype(np.float64) - 2.0
    weights = weights_for(rng, n, case["weights"])
    cls = getattr(Discretizers, case["layout"] + case["family"] + "Discretizer")
    discretizer = cls(case["criterion"])
    growth = GROWTH[case["growth"]]
    if case["family"] == "Classification":
        first = (signal + 0.8 * rng.normal(size=n) > 0.2).astype(np.uint64)
        second = np.digitize(signal + rng.normal(size=n), [-1.0, 0.0, 1.0]).astype(np.uint64)
        y = np.column_stack([first, second])
        discretizer.Train(X, features, y, [2, 4], sample_weight=weights, **growth)
    else:
        y = (np.sin(signal) + 0.3 * rng.standard_t(3, size=n)).astype(np.float32)
        discretizer.Train(X, features, y, sample_weight=weights, **growth)
    probe = X.copy()
    probe[::7] = np.nan
    return dict(
        numLeaves=discretizer.numLeaves,
        transform=plain(discretizer.transform(X)),
        transform_probe=plain(discretizer.transform(probe)),
        weights=plain(discretizer.getLeafNodeWeights()),
        in_sample=plain(discretizer.getInSampleDiscretizations()),
        predictions=plain(discretizer.getBinPredictions()),
    )


# --- refinement -------------------------------------------------------------------------


def refinement_cases():
    for task, criteria in (("classification", ["gini", "entropy"]),
                           ("regression", ["squared_error", "absolute_error"])):
        for criterion in criteria:
            for weights in (None, "random"):
                for pairs in (False, True):
                    for lambda_, n_runs in ((0.0, 1), (0.0, 4), (0.002, 4)):
                        for values in ("plain", "nonfinite"):
                            yield dict(task=task, criterion=criterion, weights=weights,
                                       pairs=pairs, lambda_=lambda_, n_runs=n_runs,
                                       values=values)


def tree_state(tree, X, task):
    nodes = []
    for node in range(tree.node_count):
        state = dict(
            is_leaf=tree.is_leaf(node), children=tree.children(node),
            routing_features=tree.routing_features(node),
            logical_features=tree.logical_features(node),
            bin_to_partition=tree.bin_to_partition(node), router_kind=tree.router_kind(node),
            thresholds=tree.thresholds(node), bin_sample_counts=tree.bin_sample_counts(node),
            bin_weights=tree.bin_weights(node), node_scalar=tree.node_scalar(node),
            num_partitions=tree.num_partitions(node), primary_feature=tree.primary_feature(node),
        )
        if task == "classification":
            state["bin_class_weights"] = tree.bin_class_weights(node)
            state["node_class_weights"] = tree.node_class_weights(node)
        else:
            state["bin_regression_stats"] = tree.bin_regression_stats(node)
            state["leaf_values"] = tree.leaf_values(node)
            state["node_target_sums"] = tree.node_target_sums(node)
            state["node_sample_counts"] = tree.node_sample_counts(node)
        nodes.append(plain(state))
    return dict(nodes=nodes, predict=plain(tree.predict(X)), apply=plain(tree.apply(X)))


def refine(case):
    seed = zlib.crc32(key(case).encode())
    rng = np.random.default_rng([seed, 11])
    n, n_numeric = 300, 4
    X = rng.normal(size=(n, n_numeric)).astype(np.float32)
    categories, codes = one_hot(rng, n, 3)
    X = np.column_stack([X, categories])
    if case["values"] == "nonfinite":
        X[rng.random(n) < 0.05, 1] = np.nan
        X[rng.random(n) < 0.02, 2] = np.inf
    weights = weights_for(rng, n, case["weights"])
    signal = np.nan_to_num(X[:, 0] + 0.8 * X[:, 1] * X[:, 2], nan=0.0, posinf=2.0) + 0.5 * codes
    pairs = None
    if case["pairs"]:
        pairs = [(0, 1), (2, 3), (0, 9, ("numeric", 0), ("categorical", [4, 5, 6]))]
    params = dict(max_tree_depth=3, max_leaf_nodes=3)
    if case["task"] == "classification":
        y = np.digitize(signal + 0.4 * rng.normal(size=n), [-0.5, 0.7]).astype(np.uint64)
        tree = FlexformTrees.ClassificationFlexformTree(case["criterion"], **params)
    else:
        y = (signal + 0.3 * rng.normal(size=n)).astype(np.float32)
        tree = FlexformTrees.RegressionFlexformTree(case["criterion"], **params)
    tree.fit(X, y, sample_weight=weights, pair_candidates=pairs)
    before = tree_state(tree, X, case["task"])
    Refinora.Refinora(tree, X, y, sample_weight=weights, n_runs=case["n_runs"],
                      lambda_=case["lambda_"])
    return dict(fitted=before, refined=tree_state(tree, X, case["task"]))


# --- the table --------------------------------------------------------------------------


def key(case):
    return json.dumps(case, sort_keys=True)


def table():
    """Every configuration, by name."""
    cases = {"discretizer " + key(case): case for case in discretizer_cases()}
    cases.update({"refinement " + key(case): case for case in refinement_cases()})
    return cases


def outputs(name, case):
    """The outputs of one configuration, in the form they are recorded in."""
    computed = train_discretizer(case) if name.startswith("discretizer ") else refine(case)
    return json.loads(json.dumps(computed))


def compute():
    return {name: outputs(name, case) for name, case in table().items()}


def same(a, b):
    """Equal, with NaN equal to NaN."""
    if isinstance(a, float) and isinstance(b, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    if isinstance(a, float) or isinstance(b, float):
        return False
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


def tie_order_is_free(case):
    """Rows whose training may order equal feature values by column: numeric classification
    with every weight equal, where each class weight is the same weight added once per sample,
    whatever the order. Only the order inside a bin's sample list may then differ."""
    return (case.get("layout") == "Univariate" and case.get("family") == "Classification"
            and case.get("weights") is None)


def same_field(case, field, got, want):
    """`same`, with each bin's samples compared as a set in the rows whose tie order is free."""
    if field == "in_sample" and tie_order_is_free(case):
        return same([sorted(samples) for samples in got], [sorted(samples) for samples in want])
    return same(got, want)


def load_recorded():
    with gzip.open(RECORDED, "rt") as source:
        return json.load(source)


if __name__ == "__main__" and sys.argv[1:] == ["--write"]:
    RECORDED.parent.mkdir(exist_ok=True)
    with gzip.open(RECORDED, "wt") as sink:
        json.dump(compute(), sink, sort_keys=True)
    print(f"wrote {RECORDED}")
