"""Discretizers on real data: each of the four classes learns bins for real features of two
data sets that ship with scikit-learn, and the bins are printed as tables.

Run: .venv/bin/python examples/discretizers_demo.py
"""

import numpy as np
from sklearn.datasets import load_breast_cancer, load_diabetes

import Discretizers
from sklearn_pipeline import bin_value_ranges


def print_table(title, header, rows):
    print(f"\n{title}")
    widths = [max(len(str(cell)) for cell in column) for column in zip(header, *rows)]
    for row in [header, ["-" * w for w in widths]] + rows:
        print("  " + "  ".join(str(cell).rjust(w) for cell, w in zip(row, widths)))


def format_range(low, high):
    left = "-inf" if np.isinf(low) else f"{low:.4g}"
    right = "+inf" if np.isinf(high) else f"{high:.4g}"
    return f"({left}, {right}]"


def format_prediction(value, class_names=None):
    if class_names is not None:
        return class_names[int(value)]
    return f"{float(value):.1f}"


def univariate_rows(discretizer, x, class_names=None):
    samples = discretizer.getInSampleDiscretizations()
    weights = discretizer.getLeafNodeWeights()
    predictions = discretizer.getBinPredictions()
    rows = []
    for index, (low, high) in enumerate(bin_value_ranges(x, samples)):
        rows.append([index, format_range(low, high), len(samples[index]),
                     f"{weights[index]:.1f}", format_prediction(predictions[index], class_names)])
    rows.append([len(samples) - 1, "NaN / +-inf", len(samples[-1]), f"{weights[-1]:.1f}", "-"])
    return rows


def categorical_rows(discretizer, category_names, class_names=None):
    samples = discretizer.getInSampleDiscretizations()
    weights = discretizer.getLeafNodeWeights()
    predictions = discretizer.getBinPredictions()
    # Route one sample of each category (its indicator alone) to find the bin it belongs to.
    category_bins = discretizer.transform(np.eye(len(category_names), dtype=np.float32))
    rows = []
    for index in range(len(samples)):
        members = [name for name, b in zip(category_names, category_bins) if b == index]
        last = index == len(samples) - 1
        rows.append([index, "none active" if last else ", ".join(members) or "-", len(samples[index]),
                     f"{weights[index]:.1f}", "-" if last else format_prediction(predictions[index], class_names)])
    return rows


def print_routing(discretizer, X, column):
    """transform on new samples: the training median, the extremes, and a missing value."""
    values = np.array([np.median(X[:, column]), X[:, column].min() - 1, X[:, column].max() + 1,
                       np.nan], dtype=np.float32)
    samples = np.zeros((len(values), X.shape[1]), dtype=np.float32)
    samples[:, column] = values
    shown = ", ".join(f"{v:.4g}" for v in values)
    print(f"  transform of the values [{shown}] -> bins {discretizer.transform(samples).tolist()}")


def one_hot(codes, count):
    return np.eye(count, dtype=np.float32)[codes]


def breast_cancer_demo():
    data = load_breast_cancer()
    X = data.data.astype(np.float32)
    y = data.target.astype(np.uint64)
    classes = [str(name) for name in data.target_names]
    print(f"Breast cancer: {X.shape[0]} tumours, classes {classes}")

    for feature_name, criterion, limits in [
        ("worst radius", "gini", {"maxLeafNodes": 4}),
        ("mean concave points", "entropy", {"maxDepth": 2, "minLeafSize": 10}),
    ]:
        column = list(data.feature_names).index(feature_name)
        discretizer = Discretizers.UnivariateClassificationDiscretizer(criterion)
        discretizer.Train(X, np.array([column], dtype=np.uint64), y, len(classes), **limits)
        print_table(
            f"UnivariateClassificationDiscretizer({criterion!r}) on '{feature_name}', {limits}: "
            f"{discretizer.numLeaves} leaves",
            ["bin", "values", "samples", "weight", "predicts"],
            univariate_rows(discretizer, X[:, column], classes),
        )
        print_routing(discretizer, X, column)

    # A categorical feature: 'mean texture' grouped into quintiles, one indicator row each.
    texture = X[:, list(data.feature_names).index("mean texture")]
    edges = np.quantile(texture, [0.2, 0.4, 0.6, 0.8])
    codes = np.digitize(texture, edges)
    bounds = [texture.min()] + list(edges) + [texture.max()]
    names = [f"mean texture {bounds[q]:.1f}-{bounds[q + 1]:.1f}" for q in range(5)]
    indicators = one_hot(codes, 5)
    discretizer = Discretizers.CategoricalClassificationDiscretizer("gini")
    discretizer.Train(indicators, np.arange(5, dtype=np.uint64), y, len(classes), maxLeafNodes=3)
    print_table(
        f"CategoricalClassificationDiscretizer('gini') on 'mean texture' quintiles, "
        f"{{'maxLeafNodes': 3}}: "
        f"{discretizer.numLeaves} leaves",
        ["bin", "categories", "samples", "weight", "predicts"],
        categorical_rows(discretizer, names, classes),
    )


def diabetes_demo():
    data = load_diabetes(scaled=False)
    X = data.data.astype(np.float32)
    y = data.target.astype(np.float32)
    names = list(data.feature_names)
    print(f"\nDiabetes: {X.shape[0]} patients, target = disease progression after one year")

    for feature_name, criterion, limits in [
        ("bmi", "squared_error", {"maxLeafNodes": 5, "minLeafSize": 20}),
        ("s5", "absolute_error", {"maxDepth": 2, "minLeafSize": 20}),
    ]:
        column = names.index(feature_name)
        discretizer = Discretizers.UnivariateRegressionDiscretizer(criterion)
        discretizer.Train(X, np.array([column], dtype=np.uint64), y, **limits)
        print_table(
            f"UnivariateRegressionDiscretizer({criterion!r}) on '{feature_name}', {limits}: "
            f"{discretizer.numLeaves} leaves",
            ["bin", "values", "samples", "weight", "predicts"],
            univariate_rows(discretizer, X[:, column]),
        )
        print_routing(discretizer, X, column)

    # A categorical feature: age grouped by decade, weighted towards the older patients.
    age = X[:, names.index("age")]
    decades = np.clip((age // 10).astype(int) - 1, 0, 6)
    decade_names = [f"age {10 * (d + 1)}s" if d > 0 else "age <20" for d in range(7)]
    decade_names[-1] = "age 70+"
    weights = (1.0 + age / 100.0).astype(np.float32)
    discretizer = Discretizers.CategoricalRegressionDiscretizer("squared_error")
    discretizer.Train(one_hot(decades, 7), np.arange(7, dtype=np.uint64), y, minLeafSize=15,
                      maxLeafNodes=4, sample_weight=weights)
    print_table(
        f"CategoricalRegressionDiscretizer('squared_error') on age decades, weights 1 + age/100: "
        f"{discretizer.numLeaves} leaves",
        ["bin", "categories", "samples", "weight", "predicts"],
        categorical_rows(discretizer, decade_names),
    )


def main():
    breast_cancer_demo()
    diabetes_demo()


if __name__ == "__main__":
    main()
