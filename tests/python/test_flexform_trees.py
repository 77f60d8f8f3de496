"""The FlexformTrees companion module: fitting, the model's invariants, prediction through
the routers stored in the nodes, bad input and the test hooks.

Every expectation comes from a reference written here: a walk that routes a sample by the
node's thresholds (the first threshold not below the value; non-finite values to the last
bin) and brute-force statistics over the samples each node receives on that walk.
"""

import math
import os

import numpy as np
import pytest
from sklearn.datasets import load_breast_cancer, load_diabetes

import FlexformTrees as F
from isolated import run_for_json


# ---------------------------------------------------------------- reference walk and stats


def assert_close(got, expected, rel=1e-9):
    """Nested lists (or tuples) of numbers equal in shape and close in value."""
    if isinstance(expected, (list, tuple)):
        assert isinstance(got, (list, tuple)) and len(got) == len(expected), (got, expected)
        for g, e in zip(got, expected):
            assert_close(g, e, rel)
    else:
        assert got == pytest.approx(expected, rel=rel, abs=1e-9), (got, expected)


def reference_bin(thresholds, value):
    if not math.isfinite(value):
        return len(thresholds)
    for i, threshold in enumerate(thresholds):
        if threshold >= value:
            return i
    raise AssertionError("thresholds must end with +inf")


def node_bin(tree, node, x):
    assert tree.router_kind(node) == "univariate"
    (row,) = tree.routing_features(node)
    return reference_bin(tree.thresholds(node), float(np.float32(x[row])))


def reference_path(tree, x):
    node, path = tree.root, [tree.root]
    while not tree.is_leaf(node):
        partition = tree.bin_to_partition(node)[node_bin(tree, node, x)]
        node = tree.children(node)[partition]
        path.append(node)
    return path


def node_samples(tree, X):
    samples = [[] for _ in range(tree.node_count)]
    for s in range(X.shape[0]):
        for node in reference_path(tree, X[s]):
            samples[node].append(s)
    return samples


def weighted_median(values, weights):
    order = np.argsort(values, kind="stable")
    v, w = np.asarray(values, float)[order], np.asarray(weights, float)[order]
    half, before = 0.5 * w.sum(), 0.0
    for k in range(len(v)):
        if before + w[k] > half:
            if k > 0 and abs(before - half) <= 1e-12:
                return 0.5 * (v[k - 1] + v[k])
            return v[k]
        before += w[k]
    return v[-1]


def check_structure(tree, fitted_here=True):
    """Indices in range, a proper tree from the root, routers and tables of internal nodes.
    `fitted_here`: also the rules of the companion's own growth, which refinement may change."""
    n = tree.node_count
    assert 0 <= tree.root < n
    parents = {}
    for node in range(n):
        children = tree.children(node)
        assert all(0 <= c < n for c in children)
        for c in children:
            assert c not in parents, "a node with two parents"
            parents[c] = node
        if tree.is_leaf(node):
            assert children == [] and tree.router_kind(node) == "none"
            assert tree.pair_candidates(node) == []
            continue
        table = tree.bin_to_partition(node)
        assert len(children) >= 2 and tree.num_partitions(node) == len(children)
        assert table and all(p < len(children) for p in table)
        assert tree.routing_features(node)
        if not fitted_here:
            continue
        assert set(table) == set(range(len(children)))
        assert len(table) == tree.router_num_leaves(node) + 1  # leaves + non-finite bin
        row = tree.primary_feature(node)
        assert tree.routing_features(node) == [row] == tree.logical_features(node)
        assert tree.node_scalar(node) > 0
    assert tree.root not in parents and len(parents) == n - 1
    max_depth = tree.inner_params["max_tree_depth"]
    for node in range(n):
        depth = tree.depth(node)
        assert depth == (0 if node == tree.root else tree.depth(parents[node]) + 1)
        if max_depth:
            assert depth <= max_depth and (depth < max_depth or tree.is_leaf(node))


def check_bins(tree, X, samples, node, extra_check):
    """Per-bin counts and weights over the node's samples; empty bins to the largest child."""
    table = tree.bin_to_partition(node)
    per_bin = [[] for _ in table]
    for s in samples[node]:
        per_bin[node_bin(tree, node, X[s])].append(s)
    assert tree.bin_sample_counts(node) == [len(b) for b in per_bin]
    child_sizes = [len(samples[c]) for c in tree.children(node)]
    for b, members in enumerate(per_bin):
        if not members:
            assert table[b] == int(np.argmax(child_sizes))
        extra_check(b, members)
    return per_bin


def check_classification(tree, X, y, w, fitted_here=True):
    y = y.reshape(len(y), -1)
    check_structure(tree, fitted_here)
    samples = node_samples(tree, X)
    counts = tree.n_classes

    def class_weights(members):
        table = [[0.0] * count for count in counts]
        for s in members:
            for o in range(y.shape[1]):
                table[o][y[s, o]] += float(w[s])
        return table

    for node in range(tree.node_count):
        assert_close(tree.node_class_weights(node), class_weights(samples[node]))
        if tree.is_leaf(node) or not fitted_here:
            continue
        weights = tree.bin_weights(node)
        bin_tables = tree.bin_class_weights(node)
        assert tree.bin_regression_stats(node) == []

        def per_bin(b, members):
            assert weights[b] == pytest.approx(sum(float(w[s]) for s in members))
            assert_close(bin_tables[b], class_weights(members))

        check_bins(tree, X, samples, node, per_bin)
    return samples


def check_regression(tree, X, y, w):
    y = y.reshape(len(y), -1).astype(np.float32).astype(float)
    check_structure(tree)
    samples = node_samples(tree, X)
    squared = tree.criterion == "squared_error"

    def sums(members):
        return [[sum(float(w[s]) * y[s, o] for s in members),
                 sum(float(w[s]) * y[s, o] * y[s, o] for s in members)] for o in range(y.shape[1])]

    for node in range(tree.node_count):
        members = samples[node]
        assert tree.node_sample_counts(node) == len(members)
        if squared:
            total = sum(float(w[s]) for s in members)
            expected = [s1 / total for s1, _ in sums(members)]
            # Stored as float pairs.
            assert_close(tree.node_target_sums(node), sums(members), rel=1e-5)
        else:
            expected = [weighted_median(y[members, o], w[members]) for o in range(y.shape[1])]
            assert tree.node_target_sums(node) == []
        assert_close(tree.leaf_values(node), expected, rel=1e-6)
        if tree.is_leaf(node):
            continue
        weights, stats = tree.bin_weights(node), tree.bin_regression_stats(node)
        assert tree.bin_class_weights(node) == []

        def per_bin(b, members):
            assert weights[b] == pytest.approx(sum(float(w[s]) for s in members))
            if squared:
                assert_close(stats[b], sums(members), rel=1e-6)
            else:
                assert stats == []

        check_bins(tree, X, samples, node, per_bin)
    return samples


def reference_predict_classes(tree, X):
    leaves = [reference_path(tree, x)[-1] for x in X]
    # The first class of largest weight, per output.
    return np.array([[int(np.argmax(table)) for table in tree.node_class_weights(leaf)]
                     for leaf in leaves]), leaves


def check_predictions(tree, X):
    leaves = [reference_path(tree, x)[-1] for x in X]
    assert tree.apply(X).tolist() == leaves
    if isinstance(tree, F.ClassificationFlexformTree):
        expected, _ = reference_predict_classes(tree, X)
        got = tree.predict(X)
        assert got.dtype == np.uint64
        assert got.reshape(len(X), -1).tolist() == expected.tolist()
    else:
        expected = np.array([tree.leaf_values(leaf) for leaf in leaves])
        np.testing.assert_allclose(tree.predict(X).reshape(len(X), -1), expected)


# ---------------------------------------------------------------- data


def random_classification(seed=0, n=160, features=5, outputs=1):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, features)).astype(np.float32)
    X[rng.random(size=X.shape) < 0.05] = np.nan
    score = np.nan_to_num(X[:, 0]) + 0.5 * np.nan_to_num(X[:, 1])
    y = np.stack([(score > 0).astype(int) + (score > 1).astype(int),
                  (np.nan_to_num(X[:, 2]) > 0).astype(int)], axis=1)[:, :outputs]
    w = rng.uniform(0.5, 2.0, size=n).astype(np.float32)
    return X, (y[:, 0] if outputs == 1 else y), w


@pytest.fixture(scope="module")
def cancer():
    data = load_breast_cancer()
    return data.data.astype(np.float32), data.target


@pytest.fixture(scope="module")
def diabetes():
    data = load_diabetes()
    return data.data.astype(np.float32), data.target.astype(np.float32)


# ---------------------------------------------------------------- fitted trees


@pytest.mark.parametrize("criterion,outputs,weighted", [
    ("gini", 1, False), ("entropy", 1, True), ("gini", 2, True)])
def test_classification_tree_on_random_data(criterion, outputs, weighted):
    X, y, w = random_classification(outputs=outputs)
    weights = w if weighted else np.ones(len(y), np.float32)
    tree = F.ClassificationFlexformTree(criterion, max_leaf_nodes=3, max_tree_depth=3)
    tree.fit(X, y, sample_weight=w if weighted else None)
    assert tree.fitted and tree.criterion == criterion and tree.n_outputs == outputs
    assert tree.node_count > 1
    check_classification(tree, X, y, weights)
    check_predictions(tree, X)
    check_predictions(tree, random_classification(seed=1, outputs=outputs)[0])


def test_classification_tree_on_breast_cancer(cancer):
    X, y = cancer
    tree = F.ClassificationFlexformTree(max_leaf_nodes=3, max_tree_depth=3, min_leaf_size=5)
    tree.fit(X, y)
    samples = check_classification(tree, X, y, np.ones(len(y)))
    check_predictions(tree, X)
    assert np.mean(tree.predict(X) == y) > 0.9
    # No node below the minimum size that still split.
    for node in range(tree.node_count):
        if not tree.is_leaf(node):
            assert len(samples[node]) >= 10


@pytest.mark.parametrize("criterion", ["squared_error", "absolute_error"])
def test_regression_tree_on_diabetes(diabetes, criterion):
    X, y = diabetes
    tree = F.RegressionFlexformTree(criterion, max_leaf_nodes=3, max_tree_depth=2, min_leaf_size=5)
    tree.fit(X, y)
    assert tree.n_outputs == 1 and tree.criterion == criterion
    check_regression(tree, X, y, np.ones(len(y)))
    check_predictions(tree, X)


def test_regression_tree_with_weights_nan_and_two_outputs():
    X, _, w = random_classification(seed=3)
    y = np.stack([np.nan_to_num(X[:, 0]) * 3.0, np.nan_to_num(X[:, 1]) - 1.0], axis=1)
    tree = F.RegressionFlexformTree("mse", max_leaf_nodes=4, max_tree_depth=2)
    tree.fit(X, y, sample_weight=w)
    assert tree.n_outputs == 2 and tree.predict(X).shape == (len(X), 2)
    check_regression(tree, X, y, w)
    check_predictions(tree, X)


def test_root_splits_on_the_informative_feature_and_nan_gets_its_own_child():
    # Row 1 separates the classes; row 0 is noise. NaN samples of row 1 all carry class 2.
    rng = np.random.default_rng(5)
    X = rng.normal(size=(60, 2)).astype(np.float32)
    y = (X[:, 1] > 0).astype(int)
    X[:6, 1] = np.nan
    y[:6] = 2
    tree = F.ClassificationFlexformTree(max_leaf_nodes=2, max_tree_depth=1).fit(X, y)
    root = tree.root
    assert tree.primary_feature(root) == 1
    assert tree.thresholds(root)[-1] == math.inf
    nan_bin = len(tree.thresholds(root))
    nan_child = tree.children(root)[tree.bin_to_partition(root)[nan_bin]]
    assert tree.node_class_weights(nan_child) == [[0.0, 0.0, 6.0]]
    assert tree.predict(X[:6]).tolist() == [2] * 6
    check_classification(tree, X, y, np.ones(len(y)))


@pytest.mark.parametrize("kwargs,data", [
    ({"max_tree_depth": 2}, "pure"),
    ({"min_leaf_size": 40}, "small"),
])
def test_growth_stops_at_pure_and_small_nodes(kwargs, data):
    X = np.arange(50, dtype=np.float32).reshape(-1, 1)
    y = np.zeros(50, int) if data == "pure" else (X[:, 0] > 24).astype(int)
    tree = F.ClassificationFlexformTree(**kwargs).fit(X, y)
    assert tree.node_count == 1 and tree.is_leaf(tree.root)
    assert tree.apply(X).tolist() == [0] * 50
    expected = [[50.0, 0.0]] if data == "pure" else [[25.0, 25.0]]
    assert tree.node_class_weights(0) == expected


def test_pair_candidates_are_attached_to_every_internal_node():
    X, y, _ = random_classification()
    given = [(0, 1), [2, 3, ("categorical", [3, 4]), (0, 2)]]
    tree = F.ClassificationFlexformTree(max_leaf_nodes=3).fit(X, y, pair_candidates=given)
    expected = [(0, 1, ("numeric", [0]), ("numeric", [1])),
                (2, 3, ("categorical", [3, 4]), ("numeric", [2]))]
    internal = [n for n in range(tree.node_count) if not tree.is_leaf(n)]
    assert internal
    for node in internal:
        assert tree.pair_candidates(node) == expected


def test_class_counts_and_criteria():
    X, y, _ = random_classification()
    tree = F.ClassificationFlexformTree("  LOG_LOSS\n", n_classes=[4])
    assert tree.criterion == "entropy" and not tree.fitted and tree.node_count == 0
    assert tree.n_classes == [4]
    tree.fit(X, y, np.ones(len(y)))
    assert tree.n_classes == [4]
    assert all(len(t[0]) == 4 for t in map(tree.node_class_weights, range(tree.node_count)))
    assert F.ClassificationFlexformTree().fit(X, y).n_classes == [3]
    assert F.RegressionFlexformTree(b"MAE").criterion == "absolute_error"
    params = F.RegressionFlexformTree(min_leaf_size=2, max_depth=3, max_tree_depth=5).inner_params
    assert params == {"min_leaf_size": 2, "min_gain_split": 1e-7, "max_depth": 3,
                      "max_leaf_nodes": 4, "max_tree_depth": 5}


@pytest.mark.parametrize("n_classes,expected", [
    (np.int64(3), [3]),  # what y.max() + 1 gives
    (np.uint8(3), [3]),
    ([np.int32(3), 4], [3, 4]),
    ((np.int64(4),), [4]),
    (65536, [65536]),
])
def test_numpy_integers_are_class_counts(n_classes, expected):
    assert F.ClassificationFlexformTree(n_classes=n_classes).n_classes == expected


@pytest.mark.parametrize("n_classes,message", [
    (True, "n_classes cannot be bool"),
    ([2, False], "n_classes cannot be bool"),
    (np.True_, "n_classes must be a positive int or a list of them"),
    (2.0, "n_classes must be a positive int or a list of them"),
    ("2", "n_classes must be a positive int or a list of them"),
    (-1, "n_classes must be a positive int or a list of them"),
    (0, "n_classes entries must be at least 1"),
    ([], "n_classes must not be empty"),
    # The cap of an inferred count holds for a given one too.
    (65537, "n_classes entries must be at most 65536"),
    ([2, 10**7], "n_classes entries must be at most 65536"),
    (np.int64(2**62), "n_classes entries must be at most 65536"),
    (2**80, "n_classes entries must be at most 65536"),
])
def test_refused_class_counts(n_classes, message):
    with pytest.raises(ValueError) as raised:
        F.ClassificationFlexformTree(n_classes=n_classes)
    assert str(raised.value) == message


@pytest.mark.parametrize("kind", ["classification", "regression"])
def test_a_fit_that_runs_out_of_memory_leaves_the_earlier_tree_in_place(kind):
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("AddressSanitizer reserves more address space than any cap")
    # The arguments of the big fit are converted within the cap; growing its root needs more.
    outcome = run_for_json(f"""
import json, resource
import numpy as np
import FlexformTrees as F

rng = np.random.default_rng(0)
small, big = rng.normal(size=(50, 2)).astype(np.float32), rng.normal(size=(3_000_000, 2)).astype(np.float32)
if {kind!r} == "classification":
    tree = F.ClassificationFlexformTree()
    target = lambda X: (X[:, 0] > 0).astype(np.float64)
else:
    tree = F.RegressionFlexformTree()
    target = lambda X: X[:, 0].copy()
tree.fit(small, target(small))
def state():
    nodes = range(tree.node_count)
    return [tree.fitted, tree.node_count, tree.apply(small).tolist(),
            tree.predict(small).tolist(), [tree.children(n) for n in nodes],
            [tree.thresholds(n) for n in nodes if not tree.is_leaf(n)]]
before, y = state(), target(big)
in_use = int(next(line for line in open("/proc/self/status")
                  if line.startswith("VmSize")).split()[1]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (in_use + (160 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
try:
    tree.fit(big, y)
    raised = None
except MemoryError:
    raised = "MemoryError"
print(json.dumps({{"raised": raised, "kept": state() == before}}))
""", timeout=120)
    assert outcome == {"raised": "MemoryError", "kept": True}


# ---------------------------------------------------------------- bad input


def fitted_classifier():
    X, y, _ = random_classification()
    return F.ClassificationFlexformTree(max_leaf_nodes=3, max_tree_depth=2).fit(X, y), X, y


BAD_INPUT = [
    ("X of ndim 1", lambda t, X, y: t.fit(X[:, 0], y), ValueError, "X must be 2-D"),
    ("X of text", lambda t, X, y: t.fit([["a"]], [0]), ValueError, ""),
    ("no samples", lambda t, X, y: t.fit(X[:0], y[:0]), ValueError, "at least one sample"),
    ("y too short", lambda t, X, y: t.fit(X, y[:-1]), ValueError, "y.shape[0] must equal"),
    ("y of ndim 3", lambda t, X, y: t.fit(X, y.reshape(-1, 1, 1)), ValueError, "y must be 1-D"),
    ("fractional label", lambda t, X, y: t.fit(X, y + 0.5), ValueError, "integer class labels"),
    ("negative label", lambda t, X, y: t.fit(X, y - 1), ValueError, "integer class labels"),
    ("huge label", lambda t, X, y: t.fit(X, y * 10**6), ValueError,
     "class labels must be below 65536"),
    ("weights too short", lambda t, X, y: t.fit(X, y, y[:-1]), ValueError,
     "sample_weight length must equal X.shape[0]"),
    ("negative weight", lambda t, X, y: t.fit(X, y, -np.ones(len(y))), ValueError,
     "finite and non-negative"),
    ("weights of ndim 2", lambda t, X, y: t.fit(X, y, np.ones((len(y), 1))), ValueError,
     "sample_weight must be 1-D"),
    ("pair row out of range", lambda t, X, y: t.fit(X, y, pair_candidates=[(0, 9)]), ValueError,
     "out of range"),
    ("pair of three", lambda t, X, y: t.fit(X, y, pair_candidates=[(0, 1, 2)]), ValueError,
     "pair_candidates entries"),
    ("numeric pair of two rows",
     lambda t, X, y: t.fit(X, y, pair_candidates=[(0, 1, ("numeric", [0, 1]), (0, 2))]),
     ValueError, "exactly one row"),
    ("bad pair kind",
     lambda t, X, y: t.fit(X, y, pair_candidates=[(0, 1, ("ordinal", [0]), (0, 2))]),
     ValueError, "kind must be"),
    ("predict with other width", lambda t, X, y: t.predict(X[:, :3]), ValueError,
     "X has 3 features, but the tree was fitted with 5"),
    ("apply of ndim 1", lambda t, X, y: t.apply(X[0]), ValueError, "X must be 2-D"),
    ("node out of range", lambda t, X, y: t.children(t.node_count), IndexError, "out of range"),
]


@pytest.mark.parametrize("case", BAD_INPUT, ids=[c[0] for c in BAD_INPUT])
def test_bad_input_raises(case):
    _, call, error, message = case
    tree, X, y = fitted_classifier()
    with pytest.raises(error, match=None) as raised:
        call(tree, X, y)
    assert message in str(raised.value)


def test_labels_above_given_class_counts_and_unfitted_trees():
    X, y, _ = random_classification()
    with pytest.raises(ValueError, match="at or above its class count 2"):
        F.ClassificationFlexformTree(n_classes=2).fit(X, y)
    with pytest.raises(ValueError, match="one class count per output"):
        F.ClassificationFlexformTree(n_classes=[3, 3, 3]).fit(X, np.stack([y, y], axis=1))
    with pytest.raises(ValueError, match="criterion must be 'gini', 'entropy', or 'log_loss'"):
        F.ClassificationFlexformTree("log loss")
    with pytest.raises(ValueError, match="y must be finite"):
        F.RegressionFlexformTree().fit(X, np.full(len(y), np.nan))
    for tree in (F.ClassificationFlexformTree(), F.RegressionFlexformTree()):
        for call in (tree.predict, tree.apply):
            with pytest.raises(RuntimeError, match="is not fitted; call fit first"):
                call(X)


# ---------------------------------------------------------------- test hooks and replaced routers


HOOK_FAULTS = [
    ("dropped model", lambda t: t._drop_model(), RuntimeError, "tree has no model"),
    ("root out of range", lambda t: t._set_root_index(t.node_count), RuntimeError,
     "root index out of range"),
    ("cyclic children", lambda t: t._set_child_indices(t.root, [t.root] * len(t.children(t.root))),
     RuntimeError, "cyclic child lists"),
    ("child out of range", lambda t: t._set_child_indices(t.root, [99] * len(t.children(t.root))),
     RuntimeError, "child index out of range"),
    ("missing leaf tables", lambda t: t._truncate_leaf_tables(), RuntimeError,
     "leaf statistics missing"),
    ("no router", lambda t: t._clear_router(t.root), RuntimeError, "innerDiscretizer is not set"),
    ("partition out of range", lambda t: t._set_bin_to_partition(t.root, [7] * 10), RuntimeError,
     "routed partition out of range"),
    ("empty bin table", lambda t: t._set_bin_to_partition(t.root, []), RuntimeError,
     "binToPartition is empty"),
    ("routing row out of range", lambda t: t._set_routing_features(t.root, [5]), ValueError,
     "X has 5 features, but the tree routes on feature 5"),
]


@pytest.mark.parametrize("case", HOOK_FAULTS, ids=[c[0] for c in HOOK_FAULTS])
@pytest.mark.parametrize("kind", ["classification", "regression"])
def test_inconsistent_trees_are_reported_not_followed(case, kind):
    _, hook, error, message = case
    X, y, _ = random_classification()
    tree = (F.ClassificationFlexformTree(max_leaf_nodes=3, max_tree_depth=2) if kind == "classification"
            else F.RegressionFlexformTree(max_leaf_nodes=3, max_tree_depth=2)).fit(X, y)
    hook(tree)
    with pytest.raises(error, match=message):
        tree.predict(X)


def test_replaced_router_is_used_by_the_next_predict():
    tree, X, _ = fitted_classifier()
    root = tree.root
    target = tree.children(root)[1]
    tree._set_dummy_router(root, 1)
    assert tree.logical_features(root) == [] and tree.bin_to_partition(root) == [1, 1]
    assert tree.router_kind(root) == "univariate" and tree.router_num_leaves(root) == 1
    leaves = tree.apply(X)
    assert leaves.tolist() == [reference_path(tree, x)[-1] for x in X]
    assert all(target in reference_path(tree, x) for x in X)
    check_predictions(tree, X)


def test_routers_committed_by_refinement_are_used():
    Refinora = pytest.importorskip("Refinora")
    X, y, _ = random_classification(seed=4)
    tree = F.ClassificationFlexformTree(max_leaf_nodes=3, max_tree_depth=3).fit(X, y)

    def routers():
        return [(tree.routing_features(n), tree.thresholds(n), tree.bin_to_partition(n))
                for n in range(tree.node_count) if not tree.is_leaf(n)]

    before = routers()
    Refinora.Refinora(tree, X, y.astype(np.uint64), n_runs=3)
    assert routers() != before
    # Refinement rewrites every node's class weights but only the bin tables of nodes it changed.
    check_classification(tree, X, y, np.ones(len(y)), fitted_here=False)
    check_predictions(tree, X)
