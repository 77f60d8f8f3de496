"""Refine fitted flexform trees in place on real data, and compare them before and after.

A classification tree on the handwritten digits data and a regression tree on the diabetes data
(both bundled with scikit-learn) are fitted by FlexformTrees on a training split, refined by
Refinora on the same split, and scored on the training and held-out samples.
"""

import numpy as np
from sklearn.datasets import load_diabetes, load_digits
from sklearn.model_selection import train_test_split

import FlexformTrees
import Refinora


def split(X, y, seed=0):
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=seed)
    return np.ascontiguousarray(X_train, np.float32), np.ascontiguousarray(X_test, np.float32), \
        y_train, y_test


def accuracy(tree, X, y):
    return float(np.mean(tree.predict(X) == y))


def mean_squared_error(tree, X, y):
    return float(np.mean((tree.predict(X) - y) ** 2))


def report(title, measure, tree, data):
    X_train, X_test, y_train, y_test = data
    return f"{title:<8} {measure(tree, X_train, y_train):>10.4f} {measure(tree, X_test, y_test):>10.4f}"


def refine_and_report(title, tree, data, measure, measure_name):
    """Fits the tree on the training part, then prints the measure before and after Refinora."""
    X_train, _, y_train, _ = data
    tree.fit(X_train, y_train)
    print(title)
    print(f"{'':<8} {'train ' + measure_name:>10} {'test ' + measure_name:>10}")
    print(report("fitted", measure, tree, data))
    Refinora.Refinora(tree, X_train, y_train, n_runs=10)
    print(report("refined", measure, tree, data))


def classification_demo():
    X, y = load_digits(return_X_y=True)
    tree = FlexformTrees.ClassificationFlexformTree("gini", max_tree_depth=5, max_leaf_nodes=2)
    refine_and_report(
        f"Classification tree, digits data ({X.shape[0]} samples, {X.shape[1]} features)",
        tree, split(X, y.astype(np.uint64)), accuracy, "acc")


def regression_demo():
    X, y = load_diabetes(return_X_y=True)
    tree = FlexformTrees.RegressionFlexformTree("squared_error", max_tree_depth=5,
                                                max_leaf_nodes=2, min_leaf_size=5)
    refine_and_report(
        f"Regression tree, diabetes data ({X.shape[0]} samples, {X.shape[1]} features)",
        tree, split(X, y.astype(np.float32)), mean_squared_error, "MSE")


def main():
    classification_demo()
    print()
    regression_demo()


if __name__ == "__main__":
    main()
