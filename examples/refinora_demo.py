"""Refine fitted flexform trees in place on real data, and compare them before and after.

A classification tree on the handwritten digits data and a regression tree on the diabetes data
(both bundled with scikit-learn) are fitted by FlexformTrees on a training split, refined by
Refinora on the same split, and scored on the training and held-out samples. The diabetes tree
is then refined again under growing lambda_, which trades training error against tree size.

Run: .venv/bin/python examples/refinora_demo.py
"""

import numpy as np
from sklearn.datasets import load_diabetes, load_digits
from sklearn.model_selection import train_test_split

import FlexformTrees
import Refinora

LAMBDAS = (0.0, 300.0, 1000.0, 1500.0, 3000.0)


def split(X, y, seed=0):
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=seed)
    return np.ascontiguousarray(X_train, np.float32), np.ascontiguousarray(X_test, np.float32), \
        y_train, y_test


def accuracy(tree, X, y):
    return float(np.mean(tree.predict(X) == y))


def mean_squared_error(tree, X, y):
    return float(np.mean((tree.predict(X) - y) ** 2))


def splits_samples(tree, node):
    """Whether the node's router sends its bins to more than one child (a dummy router does not)."""
    finite_bins = tree.bin_to_partition(node)[:-1]
    return tree.router_num_leaves(node) > 1 and len(set(finite_bins)) > 1


def router_label(tree, node, feature_names):
    if not splits_samples(tree, node):
        return "(sends all to one child)"
    return " & ".join(feature_names[row] for row in tree.routing_features(node))


def splitting_routers(tree):
    internal = [node for node in range(tree.node_count) if not tree.is_leaf(node)]
    return f"{sum(splits_samples(tree, node) for node in internal)}/{len(internal)}"


def report(title, measure, tree, data, feature_names):
    X_train, X_test, y_train, y_test = data
    return (f"{title:<8} {measure(tree, X_train, y_train):>10.4f} "
            f"{measure(tree, X_test, y_test):>10.4f}  {router_label(tree, tree.root, feature_names)}")


def refine_and_report(title, tree, data, measure, measure_name, feature_names):
    """Fits the tree on the training part, then prints the measure before and after Refinora."""
    X_train, _, y_train, _ = data
    tree.fit(X_train, y_train)
    print(title)
    print(f"{'':<8} {'train ' + measure_name:>10} {'test ' + measure_name:>10}  root routes on")
    print(report("fitted", measure, tree, data, feature_names))
    Refinora.Refinora(tree, X_train, y_train, n_runs=10)
    print(report("refined", measure, tree, data, feature_names))


def classification_demo():
    digits = load_digits()
    X, y = digits.data, digits.target
    tree = FlexformTrees.ClassificationFlexformTree("gini", max_tree_depth=5, max_leaf_nodes=2)
    refine_and_report(
        f"Classification tree, digits data ({X.shape[0]} samples, {X.shape[1]} features)",
        tree, split(X, y.astype(np.uint64)), accuracy, "acc", list(digits.feature_names))


def diabetes_tree():
    return FlexformTrees.RegressionFlexformTree("squared_error", max_tree_depth=5,
                                                max_leaf_nodes=2, min_leaf_size=5)


def lambda_demo(data):
    """The same fitted tree refined under each lambda_: every router that splits costs lambda_
    per sample reaching it (in squared-error units), so larger values keep fewer routers."""
    X_train, X_test, y_train, y_test = data
    print("\nThe same diabetes tree refined under growing lambda_ (price of a splitting router):")
    print(f"{'lambda_':>8} {'routers that split':>19} {'train MSE':>10} {'test MSE':>10}")
    for lambda_ in LAMBDAS:
        tree = diabetes_tree().fit(X_train, y_train)
        Refinora.Refinora(tree, X_train, y_train, n_runs=10, lambda_=lambda_)
        print(f"{lambda_:>8g} {splitting_routers(tree):>19} "
              f"{mean_squared_error(tree, X_train, y_train):>10.1f} "
              f"{mean_squared_error(tree, X_test, y_test):>10.1f}")


def regression_demo():
    diabetes = load_diabetes()
    X, y = diabetes.data, diabetes.target
    data = split(X, y.astype(np.float32))
    refine_and_report(
        f"Regression tree, diabetes data ({X.shape[0]} samples, {X.shape[1]} features)",
        diabetes_tree(), data, mean_squared_error, "MSE", list(diabetes.feature_names))
    lambda_demo(data)


def main():
    classification_demo()
    print()
    regression_demo()


if __name__ == "__main__":
    main()
