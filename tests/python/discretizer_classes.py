"""The four Discretizers classes grouped as the tests use them, and what a trained object
reports, as plain Python values that compare with ==."""

import Discretizers as D

CLASSIFIERS = [D.UnivariateClassificationDiscretizer, D.CategoricalClassificationDiscretizer]
REGRESSORS = [D.UnivariateRegressionDiscretizer, D.CategoricalRegressionDiscretizer]
ALL_CLASSES = CLASSIFIERS + REGRESSORS
UNIVARIATE = {D.UnivariateClassificationDiscretizer, D.UnivariateRegressionDiscretizer}


def is_classifier(cls):
    return cls in CLASSIFIERS


def bin_tables(discretizer, X):
    """The bins of X and the per-bin tables."""
    return (
        discretizer.transform(X).tolist(),
        discretizer.getLeafNodeWeights(),
        [a.tolist() for a in discretizer.getInSampleDiscretizations()],
        discretizer.getBinPredictions().tolist(),
    )


def tables(discretizer, X):
    """Everything a trained object reports: numLeaves, then its bin tables."""
    return (discretizer.numLeaves,) + bin_tables(discretizer, X)
