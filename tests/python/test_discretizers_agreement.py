"""Agreement with an independent tree learner: on continuous data without ties, a univariate
discretizer of depth d and a decision tree of depth d on the same column put the training
samples into the same groups."""

import numpy as np
import pytest
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

import Discretizers as D


def groups(labels):
    """The partition of sample positions that a labelling induces."""
    members = {}
    for position, label in enumerate(np.asarray(labels).tolist()):
        members.setdefault(label, []).append(position)
    return sorted(members.values())


def continuous_data(seed, n, classes):
    rng = np.random.default_rng(seed)
    x = rng.permutation(np.linspace(-3.0, 3.0, n)).astype(np.float32)
    assert len(np.unique(x)) == n
    signal = np.sin(2.0 * x) + 0.5 * x
    if classes:
        noisy = signal + rng.normal(scale=0.6, size=n)
        y = np.digitize(noisy, np.quantile(noisy, np.linspace(0, 1, classes + 1)[1:-1]))
        return x, y.astype(np.uint64)
    return x, (signal + rng.normal(scale=0.3, size=n)).astype(np.float32)


CASES = [
    ("gini", DecisionTreeClassifier, 2),
    ("entropy", DecisionTreeClassifier, 3),
    ("squared_error", DecisionTreeRegressor, 0),
    ("absolute_error", DecisionTreeRegressor, 0),
]


@pytest.mark.parametrize("criterion, reference, classes", CASES)
@pytest.mark.parametrize("depth", [1, 2, 4])
@pytest.mark.parametrize("seed", [0, 1])
def test_same_groups_as_a_reference_tree(criterion, reference, classes, depth, seed):
    n = 120 if criterion == "absolute_error" else 300
    x, y = continuous_data(seed, n, classes)
    X = x.reshape(-1, 1)
    if classes:
        discretizer = D.UnivariateClassificationDiscretizer(criterion)
        discretizer.Train(X, [0], y, classes, minGainSplit=0.0, maxDepth=depth)
    else:
        discretizer = D.UnivariateRegressionDiscretizer(criterion)
        discretizer.Train(X, [0], y, minGainSplit=0.0, maxDepth=depth)
    tree = reference(criterion=criterion, max_depth=depth, random_state=0).fit(X, y)

    assert groups(discretizer.transform(X)) == groups(tree.apply(X))
    assert discretizer.numLeaves == tree.get_n_leaves()


@pytest.mark.parametrize("leaves", [2, 5, 16])
def test_best_first_growth_matches_a_leaf_budget(leaves):
    x, y = continuous_data(3, 400, 0)
    X = x.reshape(-1, 1)
    discretizer = D.UnivariateRegressionDiscretizer()
    discretizer.Train(X, [0], y, minGainSplit=0.0, maxLeafNodes=leaves)
    tree = DecisionTreeRegressor(max_leaf_nodes=leaves, random_state=0).fit(X, y)
    assert groups(discretizer.transform(X)) == groups(tree.apply(X))
