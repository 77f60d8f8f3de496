"""What refinement optimizes, seen from the training error: over a table of small random
problems a sweep never lowers the training accuracy of a tree with binary routers nor raises
the training error of a regression tree, while with three or four children per node a
sample's reward is shared among the children that predict it right and accuracy can fall.
Also that fitting again with the same arguments gives back the tree a refinement changed."""

import numpy as np
import pytest

import FlexformTrees
import Refinora

PROBLEMS = 200          # the count the README states
SWEEPS = 3


def problem(seed, task):
    """30 to 70 samples of 1 to 3 features on a grid of quarters (so values tie), labels of 2
    or 3 classes or targets from a noisy function of the features, and a tree depth 1 to 3."""
    rng = np.random.default_rng(seed)
    n, d = int(rng.integers(30, 71)), int(rng.integers(1, 4))
    X = (np.round(rng.normal(size=(n, d)) * 4) / 4).astype(np.float32)
    signal = X @ rng.normal(size=d) + 0.7 * rng.normal(size=n)
    if task == "classification":
        edges = np.quantile(signal, [0.5] if seed % 2 else [1 / 3, 2 / 3])
        y = np.searchsorted(edges, signal).astype(np.uint64)
    else:
        y = (signal + np.sin(2 * X[:, 0])).astype(np.float32)
    return X, y, 1 + seed % 3


def right_predictions(tree, X, y):
    return int(np.sum(tree.predict(X) == y))


def training_error(criterion):
    def error(tree, X, y):
        residual = tree.predict(X).astype(np.float64) - y.astype(np.float64)
        return float(np.sum(residual ** 2 if criterion == "squared_error" else np.abs(residual)))
    return error


def sweeps_that_worsen(make_tree, task, worse):
    """Problems (of the table) in which some sweep made the training figure worse."""
    fell = []
    for seed in range(PROBLEMS):
        X, y, depth = problem(seed, task)
        tree = make_tree(depth).fit(X, y)
        for _ in range(SWEEPS):
            before = worse.figure(tree, X, y)
            Refinora.Refinora(tree, X, y, n_runs=1)
            if worse.test(before, worse.figure(tree, X, y)):
                fell.append(seed)
                break
    return fell


class FewerRight:
    figure = staticmethod(right_predictions)

    @staticmethod
    def test(before, after):
        return after < before


class LargerError:
    def __init__(self, criterion):
        self.figure = training_error(criterion)

    @staticmethod
    def test(before, after):
        # Leaf values are stored in float32: allow their rounding, nothing more.
        return after > before * (1 + 1e-6) + 1e-6


@pytest.mark.parametrize("criterion", ["gini", "entropy"])
def test_binary_classification_trees_never_lose_training_accuracy(criterion):
    def make(depth):
        return FlexformTrees.ClassificationFlexformTree(criterion, max_tree_depth=depth,
                                                        max_leaf_nodes=2)
    assert sweeps_that_worsen(make, "classification", FewerRight) == []


@pytest.mark.parametrize("criterion", ["squared_error", "absolute_error"])
@pytest.mark.parametrize("children", [2, 3, 4])
def test_regression_trees_never_gain_training_error(criterion, children):
    def make(depth):
        return FlexformTrees.RegressionFlexformTree(criterion, max_tree_depth=depth,
                                                    max_leaf_nodes=children)
    assert sweeps_that_worsen(make, "regression", LargerError(criterion)) == []


@pytest.mark.parametrize("criterion, children", [("gini", 3), ("entropy", 4)])
def test_multiway_classification_trees_can_lose_training_accuracy(criterion, children):
    def make(depth):
        return FlexformTrees.ClassificationFlexformTree(criterion, max_tree_depth=depth,
                                                        max_leaf_nodes=children)
    assert sweeps_that_worsen(make, "classification", FewerRight) != []


def shared_reward_problem():
    rng = np.random.default_rng(48)
    X = np.round(rng.normal(size=(40, 2)).astype(np.float32) * 4) / 4
    y = (X[:, 0] + 0.7 * rng.normal(size=40) > 0).astype(np.uint64)
    return X, y


def test_a_sweep_trades_right_predictions_for_the_shared_reward():
    # The root's three leaves predict 0, 0 and 1. A sample of label 0 earns 1/2 in either of
    # the first two, one of label 1 earns 1 in the third: sending every sample to the third
    # earns more reward than the fitted router, though it predicts fewer samples right.
    X, y = shared_reward_problem()
    tree = FlexformTrees.ClassificationFlexformTree(max_tree_depth=1, max_leaf_nodes=3).fit(X, y)
    leaves = tree.children(tree.root)
    predicted = [int(tree.predict(X)[tree.apply(X) == leaf][0]) for leaf in leaves]
    assert predicted == [0, 0, 1]
    reached = tree.apply(X)

    def shared_reward(leaf_of_sample):
        hits = {0: 2, 1: 1}                    # children whose leaf predicts each label
        return sum(1.0 / hits[int(label)] for leaf, label in zip(leaf_of_sample, y)
                   if predicted[leaves.index(leaf)] == label)

    fitted_reward = shared_reward(reached)
    all_to_third = shared_reward([leaves[2]] * len(y))
    assert right_predictions(tree, X, y) == 30
    Refinora.Refinora(tree, X, y, n_runs=1)
    assert right_predictions(tree, X, y) == 21 == int(np.sum(y == 1))
    assert tree.bin_to_partition(tree.root) == [2, 2]        # a dummy router to the third
    assert all_to_third > fitted_reward


def tree_state(tree, X):
    """Everything a user sees of a fitted tree."""
    nodes = []
    for node in range(tree.node_count):
        if tree.is_leaf(node):
            nodes.append(("leaf", tree.node_class_weights(node)
                          if hasattr(tree, "n_classes") else None))
        else:
            nodes.append((tree.children(node), tree.routing_features(node),
                          tree.thresholds(node), tree.bin_to_partition(node)))
    return nodes, tree.predict(X).tolist(), tree.apply(X).tolist()


@pytest.mark.parametrize("make, task", [
    (lambda: FlexformTrees.ClassificationFlexformTree("entropy", max_tree_depth=3,
                                                      max_leaf_nodes=3), "classification"),
    (lambda: FlexformTrees.RegressionFlexformTree("absolute_error", max_tree_depth=3,
                                                  max_leaf_nodes=2), "regression"),
])
def test_fitting_again_with_the_same_arguments_gives_the_fitted_tree_back(make, task):
    X, y, _ = problem(7, task)
    X = np.vstack([X, X[::-1] * 0.5])          # more samples, for a tree with some depth
    y = np.concatenate([y, y[::-1]])
    weights = np.linspace(0.5, 1.5, len(y), dtype=np.float32)
    original = tree_state(make().fit(X, y, sample_weight=weights), X)
    tree = make().fit(X, y, sample_weight=weights)
    Refinora.Refinora(tree, X, y, sample_weight=weights, n_runs=5)
    assert tree_state(tree, X) != original
    assert tree_state(tree.fit(X, y, sample_weight=weights), X) == original
    assert tree_state(make().fit(X, y, sample_weight=weights), X) == original
