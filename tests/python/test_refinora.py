"""The Refinora entry: its argument checks and their order, tree recognition, the guards
against inconsistent trees and labels, and what refinement does to fitted trees."""

import gc
import math
import os

import numpy as np
import pytest

import FlexformTrees
import Refinora
from isolated import run_for_json

NOT_SUPPORTED = (
    "Refinora: tree type is not supported; expected a ClassificationFlexformTree or "
    "RegressionFlexformTree from FlexformTrees"
)
NOT_FITTED = "Refinora: model is not fitted"
Y_NDIM = "y must be 1-D (n_samples,) or 2-D (n_samples, n_outputs); got ndim="


def blobs(seed, n_samples=120, n_features=3, n_classes=2):
    """Labels that depend on the first two features, with some label noise."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n_samples, n_features)).astype(np.float32)
    score = X[:, 0] + 0.7 * X[:, 1] * X[:, min(2, n_features - 1)]
    edges = np.quantile(score, np.linspace(0, 1, n_classes + 1)[1:-1])
    y = np.searchsorted(edges, score).astype(np.uint64)
    flip = rng.random(n_samples) < 0.1
    y[flip] = rng.integers(0, n_classes, flip.sum()).astype(np.uint64)
    return X, y


def fitted_classifier(seed=0, **options):
    X, y = blobs(seed)
    params = dict(max_tree_depth=3, max_leaf_nodes=2)
    params.update(options)
    tree = FlexformTrees.ClassificationFlexformTree("gini", **params)
    tree.fit(X, y)
    return tree, X, y


def fitted_regressor(seed=0, criterion="squared_error", **options):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(120, 3)).astype(np.float32)
    y = (np.sin(2 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.1 * rng.normal(size=120)).astype(np.float32)
    params = dict(max_tree_depth=3, max_leaf_nodes=2)
    params.update(options)
    tree = FlexformTrees.RegressionFlexformTree(criterion, **params)
    tree.fit(X, y)
    return tree, X, y


def snapshot(tree):
    """Everything about the nodes that refinement may change."""
    nodes = []
    for node in range(tree.node_count):
        nodes.append((
            tree.is_leaf(node), tree.children(node), tree.routing_features(node),
            tree.logical_features(node), tree.bin_to_partition(node), tree.router_kind(node),
            tree.thresholds(node), tree.bin_sample_counts(node),
        ))
    return nodes


def message(excinfo):
    return str(excinfo.value)


# --- module ---------------------------------------------------------------------------


def test_module_and_function_docstrings():
    assert Refinora.__doc__ == (
        "Tree-Alternating Optimization (TAO) refinement for fitted flexform trees.")
    doc = Refinora.Refinora.__doc__
    assert doc.startswith(
        "Refinora(tree: object, X: numpy.ndarray, y: numpy.ndarray, sample_weight: object = "
        "None, n_runs: int = 10, lambda_: float = 0.0, tao_pair_scale: float = 1.1) -> None")
    assert doc.rstrip().endswith(
        "Refine a fitted ClassificationFlexformTree or RegressionFlexformTree in place. X is "
        "(n_samples, n_features) float32; y is 1-D class labels (uint) or float targets "
        "matching the tree type. Runs up to n_runs bottom-up sweeps. In weighted reward "
        "units, lambda_ penalizes single-feature routers by lambda_ * nodeSampleCount and "
        "pair routers by tao_pair_scale * lambda_ * nodeSampleCount; dummy routers are "
        "unpenalized.")


def test_import_without_numpy_array_interface_fails_with_its_own_message():
    import subprocess
    import sys

    # A fresh interpreter in which every module of NumPy's array interface is blocked.
    blocked = ("numpy", "numpy._core._multiarray_umath", "numpy.core._multiarray_umath")
    script = f"import sys; sys.modules.update(dict.fromkeys({blocked!r})); import Refinora"
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert done.returncode != 0
    assert done.stderr.strip().splitlines()[-1] == (
        "ImportError: Refinora: numpy.core.multiarray failed to import; ensure numpy is "
        "installed and importable before importing this module")


# --- argument checks, in order ----------------------------------------------------------


@pytest.mark.parametrize("scale", [math.nan, math.inf, -math.inf, -1.0])
def test_pair_scale_is_checked_before_everything(scale):
    with pytest.raises(ValueError) as excinfo:
        Refinora.Refinora(object(), np.zeros(5, np.float32), np.zeros(5), tao_pair_scale=scale)
    assert message(excinfo) == "tao_pair_scale must be finite and non-negative"


@pytest.mark.parametrize("scale", [0.0, -0.0])
def test_zero_pair_scale_is_accepted(scale):
    tree, X, y = fitted_classifier()
    assert Refinora.Refinora(tree, X, y, n_runs=1, tao_pair_scale=scale) is None


def test_feature_matrix_checks():
    tree, X, y = fitted_classifier()
    with pytest.raises(ValueError) as excinfo:
        Refinora.Refinora(tree, np.zeros(5, np.float32), y)
    assert message(excinfo) == "X must be 2-D (n_samples, n_features); got ndim=1"
    read_only = X.copy()
    read_only.flags.writeable = False
    with pytest.raises(ValueError) as excinfo:
        Refinora.Refinora(tree, read_only, y)
    assert message(excinfo) == "array is not writeable"
    # A float64 array, even a read-only one, is converted to a fresh float32 copy.
    as_double = X.astype(np.float64)
    as_double.flags.writeable = False
    assert Refinora.Refinora(tree, as_double, y, n_runs=1) is None
    with pytest.raises(TypeError):
        Refinora.Refinora(tree, X.tolist(), y)


def test_sample_weight_checks():
    tree = FlexformTrees.ClassificationFlexformTree("gini")
    X = np.array([[0.0], [1.0], [2.0]], np.float32)
    y = np.array([0, 1, 1], np.uint64)
    tree.fit(X, y)
    assert Refinora.Refinora(tree, X, y, sample_weight=[1, 2, 3]) is None
    cases = [
        (np.ones((3, 1), np.float32), "sample_weight must be 1-D; got ndim=2"),
        (np.ones(4, np.float32), "sample_weight length must equal X.shape[0]"),
    ]
    for weights, expected in cases:
        with pytest.raises(ValueError) as excinfo:
            Refinora.Refinora(tree, X, y, sample_weight=weights)
        assert message(excinfo) == expected
    # The weights are copied, so read-only float32 ones serve as well as writeable ones.
    twin = FlexformTrees.ClassificationFlexformTree("gini").fit(X, y)
    weights = np.array([3, 1, 2], np.float32)
    read_only = weights.copy()
    read_only.flags.writeable = False
    assert Refinora.Refinora(tree, X, y, sample_weight=read_only, lambda_=0.1) is None
    Refinora.Refinora(twin, X, y, sample_weight=weights, lambda_=0.1)
    assert [tree.bin_to_partition(0), tree.node_class_weights(1)] == [
        twin.bin_to_partition(0), twin.node_class_weights(1)]
    # A failed conversion raises NumPy's own error.
    with pytest.raises(ValueError, match="could not convert string to float"):
        Refinora.Refinora(tree, X, y, sample_weight=["a", "b", "c"])


def test_tree_type_is_checked_after_X_and_weights():
    X = np.zeros((3, 2), np.float32)
    y = np.zeros(3, np.uint64)
    with pytest.raises(ValueError) as excinfo:
        Refinora.Refinora(object(), X, y, sample_weight=np.ones(4, np.float32))
    assert message(excinfo) == "sample_weight length must equal X.shape[0]"
    for not_a_tree in (object(), None, FlexformTrees):
        with pytest.raises(RuntimeError) as excinfo:
            Refinora.Refinora(not_a_tree, X, y)
        assert message(excinfo) == NOT_SUPPORTED


@pytest.mark.parametrize("bad", [-1.0, -1e-30, math.nan, math.inf, -math.inf])
def test_weights_that_fitting_refuses_are_refused_before_anything_changes(bad):
    for tree, X, y in (fitted_classifier(), fitted_regressor()):
        before = snapshot(tree)
        weights = np.ones(len(y), np.float32)
        weights[7] = bad
        for weight_argument in (weights, weights.astype(np.float64), weights.tolist()):
            with pytest.raises(ValueError) as excinfo:
                Refinora.Refinora(tree, X, y, sample_weight=weight_argument)
            assert message(excinfo) == "Refinora: sample_weight must be finite and non-negative"
        assert snapshot(tree) == before
    # The values are checked with the other weight checks, before the tree is looked at; a
    # wrong length is reported first, and zero weights (also -0.0) pass.
    tree, X, y = fitted_classifier()
    with pytest.raises(ValueError) as excinfo:
        Refinora.Refinora(object(), X, y, sample_weight=np.full(len(y), np.nan, np.float32))
    assert message(excinfo) == "Refinora: sample_weight must be finite and non-negative"
    with pytest.raises(ValueError) as excinfo:
        Refinora.Refinora(tree, X, y, sample_weight=np.full(len(y) + 1, bad, np.float32))
    assert message(excinfo) == "sample_weight length must equal X.shape[0]"
    zeros = np.zeros(len(y), np.float32)
    zeros[::2] = -0.0
    zeros[:5] = 1.0
    assert Refinora.Refinora(tree, X, y, sample_weight=zeros, n_runs=1) is None


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_regression_targets_must_be_finite(bad):
    tree, X, y = fitted_regressor()
    two_outputs = np.stack([y, y], axis=1)
    two_outputs[3, 1] = bad
    tree.fit(X, np.stack([y, y], axis=1))
    before = snapshot(tree)
    for targets in (two_outputs, two_outputs.astype(np.float64)):
        with pytest.raises(ValueError) as excinfo:
            Refinora.Refinora(tree, X, targets)
        assert message(excinfo) == "Refinora: y must be finite"
    assert snapshot(tree) == before
    # After the checks the Part lists for y: its shape, then its writeability.
    with pytest.raises(ValueError) as excinfo:
        Refinora.Refinora(tree, X, two_outputs[:-1])
    assert message(excinfo) == "y.shape[0] must equal X.shape[0] (number of samples)"
    two_outputs.flags.writeable = False
    with pytest.raises(ValueError) as excinfo:
        Refinora.Refinora(tree, X, two_outputs)
    assert message(excinfo) == "array is not writeable"


def test_label_and_target_checks():
    classifier, X, y = fitted_classifier()
    regressor, Xr, yr = fitted_regressor()
    for tree, X_, y_ in ((classifier, X, y), (regressor, Xr, yr)):
        with pytest.raises(ValueError) as excinfo:
            Refinora.Refinora(tree, X_, y_.reshape(-1, 1, 1))
        assert message(excinfo) == Y_NDIM + "3"
        with pytest.raises(ValueError) as excinfo:
            Refinora.Refinora(tree, X_, y_[:-1])
        assert message(excinfo) == "y.shape[0] must equal X.shape[0] (number of samples)"
    # Labels are copied, so a read-only label array passes; regression targets are viewed.
    labels = y.copy()
    labels.flags.writeable = False
    assert Refinora.Refinora(classifier, X, labels, n_runs=1) is None
    targets = yr.copy()
    targets.flags.writeable = False
    with pytest.raises(ValueError) as excinfo:
        Refinora.Refinora(regressor, Xr, targets)
    assert message(excinfo) == "array is not writeable"


def test_unfitted_trees():
    X = np.zeros((4, 2), np.float32)
    labels = np.zeros(4, np.uint64)
    # The adapter's output check comes before the fitted check.
    two_outputs = FlexformTrees.ClassificationFlexformTree("gini", n_classes=[2, 2])
    with pytest.raises(ValueError) as excinfo:
        Refinora.Refinora(two_outputs, X, labels)
    assert message(excinfo) == "ClassificationTaoAdapter: y.n_rows must match tree nOutputs"
    one_output = FlexformTrees.ClassificationFlexformTree("gini", n_classes=2)
    with pytest.raises(RuntimeError) as excinfo:
        Refinora.Refinora(one_output, X, labels)
    assert message(excinfo) == NOT_FITTED
    # An unfitted regression tree has no outputs yet, whatever the outputs of y.
    for targets in (np.zeros((4, 0), np.float32), np.zeros(4, np.float32),
                    np.zeros((4, 3), np.float32)):
        with pytest.raises(RuntimeError) as excinfo:
            Refinora.Refinora(FlexformTrees.RegressionFlexformTree(), X, targets)
        assert message(excinfo) == NOT_FITTED


def test_run_count():
    tree, X, y = fitted_classifier()
    before = snapshot(tree)
    assert Refinora.Refinora(tree, X, 1 - y, n_runs=0) is None
    assert snapshot(tree) == before
    for bad in (-1, 2.5, "3"):
        with pytest.raises(TypeError):
            Refinora.Refinora(tree, X, y, n_runs=bad)


@pytest.mark.parametrize("fitted, seed, depth", [(fitted_classifier, 0, 5),
                                                 (fitted_regressor, 6, 6)])
def test_runs_of_one_call_equal_as_many_calls_of_one_run(fitted, seed, depth):
    # A call starts from nothing kept; later runs of one call reuse what earlier runs left.
    # (These trees still change after their first run.)
    together, X, y = fitted(seed=seed, max_tree_depth=depth)
    apart, _, _ = fitted(seed=seed, max_tree_depth=depth)
    Refinora.Refinora(together, X, y, n_runs=4)
    for _ in range(4):
        Refinora.Refinora(apart, X, y, n_runs=1)
    assert snapshot(together) == snapshot(apart)
    np.testing.assert_array_equal(together.predict(X), apart.predict(X))


def test_errors_of_the_optimization_reach_python_unchanged():
    # Raised while the interpreter lock is released, and rethrown once it is held again.
    tree, X, y = fitted_classifier()
    before = snapshot(tree)
    with pytest.raises(ValueError) as excinfo:
        Refinora.Refinora(tree, np.ascontiguousarray(X[:, :1]), y)
    assert message(excinfo) == (
        "gatherRoutingFeatureValues: routing feature index out of range for X")
    assert snapshot(tree) == before


# --- guards against inconsistent input ---------------------------------------------------


@pytest.mark.parametrize("bad_label", [-1, 2, 7])
def test_labels_at_or_above_the_class_count_are_refused(bad_label):
    tree, X, y = fitted_classifier()
    before = snapshot(tree)
    labels = y.astype(np.int64)
    labels[5] = bad_label
    with pytest.raises(ValueError) as excinfo:
        Refinora.Refinora(tree, X, labels)
    text = message(excinfo)
    assert "y" in text and "class count 2" in text and str(bad_label % 2**64) in text
    assert snapshot(tree) == before


def test_wrapper_without_model_is_an_unfitted_tree():
    for tree, X, y in (fitted_classifier(), fitted_regressor()):
        tree._drop_model()
        with pytest.raises(RuntimeError) as excinfo:
            Refinora.Refinora(tree, X, y)
        assert message(excinfo) == NOT_FITTED


def test_inconsistent_tree_indices_are_refused():
    def broken_root(tree):
        tree._set_root_index(tree.node_count)

    def broken_child(tree):
        tree._set_child_indices(tree.root, [1, tree.node_count + 5])

    def short_leaf_tables(tree):
        tree._truncate_leaf_tables(tree.node_count - 1)

    cases = [
        (broken_root, "rootIndex"),
        (broken_child, "childIndices[0]"),
        (short_leaf_tables, None),
    ]
    for make_tree in (fitted_classifier, fitted_regressor):
        table = "nodeClassWeights" if make_tree is fitted_classifier else "leafValues"
        for breaks, expected in cases:
            tree, X, y = make_tree()
            breaks(tree)
            with pytest.raises(ValueError) as excinfo:
                Refinora.Refinora(tree, X, y)
            assert "Refinora: inconsistent tree" in message(excinfo)
            assert (expected or table) in message(excinfo)


def test_dummy_commits_over_a_non_finite_first_feature_keep_the_tree_routable():
    # Feature 0 holds no finite value, so every dummy router, which reads it, learns nothing
    # from its care columns; a large lambda_ makes the dummy router win at every node.
    X, y = blobs(3, n_features=4)
    X[:, 0] = np.nan
    tree = FlexformTrees.ClassificationFlexformTree("gini", max_tree_depth=3, max_leaf_nodes=2)
    tree.fit(X, y)
    assert Refinora.Refinora(tree, X, y, lambda_=100.0) is None
    internal = [n for n in range(tree.node_count) if not tree.is_leaf(n)]
    assert any(tree.logical_features(n) == [] for n in internal)
    predicted = tree.predict(X)
    assert predicted.shape == y.shape


# --- what refinement does ------------------------------------------------------------------


def weighted_accuracy(tree, X, y, w):
    return float(np.sum(w * (tree.predict(X) == y)) / np.sum(w))


def weighted_squared_error(tree, X, y, w):
    return float(np.sum(w * (tree.predict(X) - y) ** 2) / np.sum(w))


def assert_routers_route(tree, X):
    """Every committed router answers predict and apply, also after its inputs are gone."""
    leaves = tree.apply(X)
    assert np.all([tree.is_leaf(int(leaf)) for leaf in np.unique(leaves)])
    for node in range(tree.node_count):
        if not tree.is_leaf(node):
            assert tree.router_kind(node) in ("univariate", "pair")
    return tree.predict(X)


@pytest.mark.parametrize("seed", range(6))
def test_classification_refinement_never_lowers_weighted_training_accuracy(seed):
    rng = np.random.default_rng(100 + seed)
    X, y = blobs(seed, n_samples=150, n_features=4, n_classes=2 + seed % 2)
    w = rng.uniform(0.2, 2.0, size=len(y)).astype(np.float32)
    tree = FlexformTrees.ClassificationFlexformTree(
        "gini" if seed % 2 else "entropy", max_tree_depth=2 + seed % 3, max_leaf_nodes=2,
        max_depth=1 + seed % 2)
    tree.fit(X, y, sample_weight=w)
    before = weighted_accuracy(tree, X, y, w)
    Refinora.Refinora(tree, X.copy(), y.copy(), sample_weight=w.copy(), n_runs=4)
    gc.collect()
    after = weighted_accuracy(tree, X, y, w)
    assert after >= before - 1e-12
    first = assert_routers_route(tree, X)
    gc.collect()
    np.testing.assert_array_equal(tree.predict(X), first)


@pytest.mark.parametrize("seed", range(4))
def test_regression_refinement_never_raises_weighted_training_error(seed):
    tree, X, y = fitted_regressor(seed, max_tree_depth=2 + seed % 2)
    w = np.random.default_rng(seed).uniform(0.5, 1.5, size=len(y)).astype(np.float32)
    tree.fit(X, y, sample_weight=w)
    before = weighted_squared_error(tree, X, y, w)
    Refinora.Refinora(tree, X.copy(), y.copy(), sample_weight=w.copy(), n_runs=4)
    gc.collect()
    after = weighted_squared_error(tree, X, y, w)
    assert after <= before * (1 + 1e-5) + 1e-9
    assert_routers_route(tree, X)


def test_pair_candidates_can_win():
    # The label is an exclusive or of two features, with quadrants of 60, 20, 60 and 20
    # samples: a split on feature 0 predicts 3 of 4, only a pair router predicts all. The
    # router leaf budget is the tree's, so it must allow the pair router four leaves.
    quadrants = [((0, 0), 0, 60), ((0, 1), 1, 20), ((1, 0), 1, 60), ((1, 1), 0, 20)]
    X = np.array([point for point, _, count in quadrants for _ in range(count)], np.float32)
    y = np.array([label for _, label, count in quadrants for _ in range(count)], np.uint64)
    tree = FlexformTrees.ClassificationFlexformTree("gini", max_tree_depth=1, max_leaf_nodes=4)
    tree.fit(X, y, pair_candidates=[(0, 1)])
    assert tree.routing_features(tree.root) == [0]
    assert weighted_accuracy(tree, X, y, np.ones(len(y))) == 0.75
    Refinora.Refinora(tree, X, y)
    assert tree.router_kind(tree.root) == "pair"
    assert tree.logical_features(tree.root) == [0, 1]
    assert tree.routing_features(tree.root) == [0, 1]
    assert weighted_accuracy(tree, X, y, np.ones(len(y))) == 1.0


def test_a_pair_listed_many_times_at_a_node_is_trained_once_with_unchanged_results():
    # 10^5 copies of the winning pair would cost a training each (about 40 s at this size);
    # trained once, the call ends well within the time limit and refines as the plain list.
    outcome = run_for_json("""
import json
import numpy as np
import FlexformTrees, Refinora

quadrants = [((0, 0), 0, 1500), ((0, 1), 1, 500), ((1, 0), 1, 1500), ((1, 1), 0, 500)]
X = np.array([point for point, _, count in quadrants for _ in range(count)], np.float32)
y = np.array([label for _, label, count in quadrants for _ in range(count)], np.uint64)
X = np.hstack([X, np.random.default_rng(0).normal(size=(len(X), 1)).astype(np.float32)])

def refined(pairs):
    tree = FlexformTrees.ClassificationFlexformTree("gini", max_tree_depth=1, max_leaf_nodes=4)
    tree.fit(X, y, pair_candidates=pairs)
    Refinora.Refinora(tree, X, y, n_runs=2)
    nodes = range(tree.node_count)
    return [[tree.router_kind(n), tree.logical_features(n), tree.bin_to_partition(n),
             tree.thresholds(n)] for n in nodes if not tree.is_leaf(n)] + [
        tree.predict(X).tolist()]

plain = refined([(0, 2), (0, 1)])
repeated = refined([(0, 2)] + [(0, 1)] * 100_000 + [(0, 2), (0, 1)])
print(json.dumps({"same": plain == repeated, "kinds": [node[:2] for node in plain[:-1]]}))
""", timeout=30)
    assert outcome["same"]
    assert ["pair", [0, 1]] in outcome["kinds"]


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves more address space than any cap")
def test_a_care_set_that_cannot_fit_fails_at_once():
    # Without a leaf limit the root has 18,532 children; its care set could take a reward per
    # child for each of the 20,000 samples, far beyond the 4 GB address space the script has.
    outcome = run_for_json("""
import json, resource
import numpy as np
import FlexformTrees, Refinora

rng = np.random.default_rng(0)
X = rng.normal(size=(20_000, 2)).astype(np.float32)
y = (X[:, 0] + 0.5 * rng.normal(size=len(X))).astype(np.float32)
tree = FlexformTrees.RegressionFlexformTree(max_leaf_nodes=0, max_tree_depth=1).fit(X, y)
leaves = tree.apply(X).tolist()
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    Refinora.Refinora(tree, X, y, n_runs=1)
    raised = None
except MemoryError:
    raised = "MemoryError"
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print(json.dumps({"children": len(tree.children(tree.root)), "raised": raised,
                  "grown_mb": grown / 1024, "same_leaves": tree.apply(X).tolist() == leaves}))
""", timeout=120)
    assert outcome["children"] == 18_532
    assert outcome["raised"] == "MemoryError"
    # Refused before building anything: the old growth reached 2.9 GB before the error.
    assert outcome["grown_mb"] < 256
    assert outcome["same_leaves"]


def test_child_lists_that_do_not_form_a_tree_are_refused():
    # Run apart: before this check a node listed as its own child overran a buffer, and a
    # list pointing back to an ancestor grew memory without bound.
    outcome = run_for_json("""
import json
import numpy as np
import FlexformTrees, Refinora
from test_refinora import fitted_classifier, snapshot

tree, X, y = fitted_classifier()
root = tree.root
a, b = tree.children(root)
assert not tree.is_leaf(a) and not tree.is_leaf(b)
leaf = next(n for n in range(tree.node_count) if tree.is_leaf(n))
cases = {
    "own child": (root, [root, b], root),
    "back to an ancestor": (a, [root, tree.children(a)[1]], root),
    "listed twice": (root, [a, a], a),
    "two parents": (b, [tree.children(a)[0], tree.children(b)[1]], tree.children(a)[0]),
}
outcomes = {}
for name, (node, children, repeated) in cases.items():
    tree, X, y = fitted_classifier()
    tree._set_child_indices(node, children)
    before = snapshot(tree)
    try:
        Refinora.Refinora(tree, X, y)
        outcomes[name] = None
    except ValueError as error:
        outcomes[name] = [str(error), repeated, snapshot(tree) == before]
# The child list of a leaf is never followed, so it is not part of the tree's shape.
tree, X, y = fitted_classifier()
tree._set_child_indices(leaf, [root])
Refinora.Refinora(tree, X, y, n_runs=1)
print(json.dumps(outcomes))
""")
    assert set(outcome) == {"own child", "back to an ancestor", "listed twice", "two parents"}
    for name, refused in outcome.items():
        assert refused is not None, name
        text, repeated, unchanged = refused
        assert text.startswith(
            f"Refinora: inconsistent tree: node {repeated} is reached from the root more than "
            "once (again through childIndices["), name
        assert unchanged, name


def unaligned(array):
    """A C-ordered, writeable copy of `array` at an odd address."""
    raw = np.zeros(array.nbytes + 1, np.uint8)
    copy = np.ndarray(array.shape, array.dtype, buffer=raw, offset=1)
    copy[...] = array
    assert not copy.flags.aligned and copy.flags.c_contiguous and copy.flags.writeable
    return copy


def test_unaligned_features_and_targets_give_the_results_of_aligned_ones():
    # Unaligned buffers are copied, never read in place (UndefinedBehaviorSanitizer reports
    # every misaligned load).
    for make_tree in (fitted_classifier, fitted_regressor):
        tree, X, y = make_tree()
        twin, _, _ = make_tree()
        targets = unaligned(y) if y.dtype == np.float32 else y
        weights = unaligned(np.ones(len(y), np.float32))
        Refinora.Refinora(tree, unaligned(X), targets, sample_weight=weights)
        Refinora.Refinora(twin, X, y)
        assert snapshot(tree) == snapshot(twin)
        np.testing.assert_array_equal(tree.predict(unaligned(X)), twin.predict(X))


def test_a_tree_refined_on_a_wider_X_predicts_on_that_width():
    rng = np.random.default_rng(7)
    X = rng.normal(size=(300, 5)).astype(np.float32)
    y = (X[:, 4] > 0).astype(np.uint64)  # only the last feature tells the classes apart
    fitted_width = np.ascontiguousarray(X[:, :3])
    tree = FlexformTrees.ClassificationFlexformTree("gini", max_tree_depth=2, max_leaf_nodes=2)
    tree.fit(fitted_width, y)
    # Columns past the fitted width are not read by a tree that does not route on them.
    np.testing.assert_array_equal(tree.predict(X), tree.predict(fitted_width))
    Refinora.Refinora(tree, X, y)
    assert tree.routing_features(tree.root) == [4]
    assert np.mean(tree.predict(X) == y) == 1.0
    assert tree.apply(X).shape == (300,)
    for call in (tree.predict, tree.apply):
        with pytest.raises(ValueError) as excinfo:
            call(fitted_width)
        assert message(excinfo) == "X has 3 features, but the tree routes on feature 4"
        with pytest.raises(ValueError) as excinfo:
            call(X[:, :2])
        assert message(excinfo) == "X has 2 features, but the tree was fitted with 3"
