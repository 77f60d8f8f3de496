"""An integer sample weight w trains as w copies of the sample: the same bins, bin weights,
predictions and routing, with every copy's bin that of its original."""

import numpy as np
import pytest

import Discretizers as D
from discretizer_classes import ALL_CLASSES, UNIVARIATE, is_classifier

CRITERIA = {
    D.UnivariateClassificationDiscretizer: ["gini", "entropy"],
    D.CategoricalClassificationDiscretizer: ["gini", "entropy"],
    D.UnivariateRegressionDiscretizer: ["squared_error", "absolute_error"],
    D.CategoricalRegressionDiscretizer: ["squared_error", "absolute_error"],
}
CASES_PER_CLASS = 80


def random_case(cls, seed):
    """Few samples with many ties, some non-finite values or samples without an indicator,
    targets in quarters (every sum the training forms is exact), weights 1 to 4."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 13))
    if cls in UNIVARIATE:
        values = rng.integers(-3, 4, size=n).astype(np.float32)
        values[rng.random(n) < 0.15] = rng.choice([np.nan, np.inf, -np.inf])
        X = values.reshape(-1, 1)
    else:
        rows = int(rng.integers(1, 5))
        categories = rng.integers(0, rows + 1, size=n)  # `rows`: no indicator set
        X = np.eye(rows + 1, dtype=np.float32)[categories][:, :rows]
    outputs = int(rng.integers(1, 3))
    if is_classifier(cls):
        classes = int(rng.integers(2, 4))
        y = rng.integers(0, classes, size=(n, outputs)).astype(np.uint64)
    else:
        classes = None
        y = (rng.integers(-8, 9, size=(n, outputs)) / 4).astype(np.float32)
    limits = dict(maxDepth=int(rng.integers(0, 4)), maxLeafNodes=int(rng.integers(0, 6)))
    weights = rng.integers(1, 5, size=n)
    return str(rng.choice(CRITERIA[cls])), X, y, classes, limits, weights


def trained(cls, criterion, X, y, classes, limits, weights=None):
    discretizer = cls(criterion)
    features = np.arange(X.shape[1], dtype=np.uint64)
    extra = (classes,) if classes is not None else ()
    discretizer.Train(X, features, y, *extra, sample_weight=weights, **limits)
    return discretizer


def probe(cls, X):
    """Inputs that tell any two sets of learned cuts apart: every training value, the
    midpoints of neighbouring ones and the floats on either side of them (univariate); each
    indicator alone and none (categorical)."""
    if cls in UNIVARIATE:
        values = np.unique(X[np.isfinite(X)])
        middles = (values[:-1] + values[1:]) / 2
        points = [values, middles, np.nextafter(middles, np.float32(np.inf)),
                  np.nextafter(middles, np.float32(-np.inf)), np.float32([np.nan, -np.inf])]
        return np.concatenate(points).astype(np.float32).reshape(-1, 1)
    rows = X.shape[1]
    return np.vstack([np.eye(rows, dtype=np.float32), np.zeros((1, rows), np.float32)])


@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_an_integer_weight_trains_as_that_many_copies(cls):
    for seed in range(CASES_PER_CLASS):
        criterion, X, y, classes, limits, weights = random_case(cls, seed)
        weighted = trained(cls, criterion, X, y, classes, limits, weights.astype(np.float32))
        origin = np.repeat(np.arange(len(X)), weights)
        copies = trained(cls, criterion, X[origin], y[origin], classes, limits)
        case = (seed, criterion, limits, X.ravel().tolist(), weights.tolist())

        assert weighted.numLeaves == copies.numLeaves, case
        if not weighted.numLeaves:  # no finite value: neither is trained
            continue
        assert weighted.getLeafNodeWeights() == copies.getLeafNodeWeights(), case
        np.testing.assert_array_equal(weighted.getBinPredictions(), copies.getBinPredictions(),
                                      err_msg=str(case))
        weighted_bins = [sorted(b.tolist()) for b in weighted.getInSampleDiscretizations()]
        copied_bins = [sorted(set(origin[b].tolist())) for b in copies.getInSampleDiscretizations()]
        assert weighted_bins == copied_bins, case
        assert weighted.transform(X).tolist() == copies.transform(X).tolist(), case
        inputs = probe(cls, X)
        assert weighted.transform(inputs).tolist() == copies.transform(inputs).tolist(), case
