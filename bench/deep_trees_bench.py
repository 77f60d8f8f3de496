"""Refinora sweeps on deep trees and on small data, beside scikit-learn's fit of the same depth.

Shapes (--shape, default all):
- deep: 10^5 samples of independent standard normal features, 30 for classification (5
  classes: the quintile of a signal) and 20 for regression (the signal itself); the signal is
  x0 * x1 + x2 + sin(3 * x3) / 2 plus noise. Depths 10, 12 and 14.
- growth: the deep data at the even depths 2 to 14, for the log-log slope of a sweep's time
  against the depth, beside that of scikit-learn's fit.
- digits: the digits data bundled with scikit-learn (1,797 samples x 64 features, 10 classes),
  classification at depths 3, 6 and 10.

Every row fits a FlexformTrees tree of the depth with binary routers and times one sweep
(`n_runs=1`) on it, against the fit of a scikit-learn decision tree of the same depth on the same
data; the two alternate, --repeats times, each sweep on a freshly fitted tree, and a row prints
the medians and their ratio (ours / scikit-learn). The peak memory of one sweep, against the size
of X, is measured in a fresh process that does nothing else (not for growth rows).

--record FILE stores every row's refined routers and predictions; --against FILE compares them
with those another build recorded and prints whether they are identical.

Usage, after scripts/setup.sh: .venv/bin/python bench/deep_trees_bench.py [--shape S]
"""

import argparse
import pickle
import subprocess
import sys
import time

import numpy as np
from sklearn.datasets import load_digits
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

import FlexformTrees
import Refinora
from refinora_bench import first_sweep_peak_mib, router_state

DEEP_SAMPLES = 100_000
DEPTHS = {"deep": (10, 12, 14), "growth": (2, 4, 6, 8, 10, 12, 14), "digits": (3, 6, 10)}
SHAPES = tuple(DEPTHS)


def deep_data(task):
    rng = np.random.default_rng(11)
    n_features = 30 if task == "classification" else 20
    X = rng.normal(size=(DEEP_SAMPLES, n_features))
    signal = (X[:, 0] * X[:, 1] + X[:, 2] + np.sin(3 * X[:, 3]) / 2
              + rng.normal(scale=0.3, size=DEEP_SAMPLES))
    X = np.ascontiguousarray(X, np.float32)
    if task == "regression":
        return X, signal.astype(np.float32)
    quintiles = np.quantile(signal, [0.2, 0.4, 0.6, 0.8])
    return X, np.digitize(signal, quintiles).astype(np.uint64)


def digits_data():
    X, y = load_digits(return_X_y=True)
    return np.ascontiguousarray(X, np.float32), y.astype(np.uint64)


def rows(shape, task_choice):
    """(shape, task, depth) of every row of one shape."""
    tasks = ("classification",) if shape == "digits" else ("classification", "regression")
    return [(shape, task, depth) for task in tasks if task_choice in (task, "both")
            for depth in DEPTHS[shape]]


def data_of(shape, task):
    return digits_data() if shape == "digits" else deep_data(task)


def flexform_tree(task, depth):
    if task == "classification":
        return FlexformTrees.ClassificationFlexformTree("gini", max_tree_depth=depth,
                                                        max_leaf_nodes=2)
    return FlexformTrees.RegressionFlexformTree("squared_error", max_tree_depth=depth,
                                                max_leaf_nodes=2)


def sklearn_tree(task, depth):
    if task == "classification":
        return DecisionTreeClassifier(max_depth=depth, random_state=0)
    return DecisionTreeRegressor(max_depth=depth, random_state=0)


def seconds(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def time_row(task, depth, X, y, repeats):
    """Medians of one sweep and of one scikit-learn fit, alternated; the last refined tree."""
    sweeps, fits = [], []
    for _ in range(repeats):
        tree = flexform_tree(task, depth).fit(X, y)
        sweeps.append(seconds(lambda: Refinora.Refinora(tree, X, y, n_runs=1)))
        fits.append(seconds(lambda: sklearn_tree(task, depth).fit(X, y)))
    return float(np.median(sweeps)), float(np.median(fits)), tree


def peak_per_x(shape, task, depth):
    """The peak memory of one sweep / X, in a fresh process."""
    output = subprocess.run(
        [sys.executable, __file__, "--memory-of", shape, task, str(depth)],
        check=True, capture_output=True, text=True).stdout
    return float(output.split()[-1])


def measure_memory(shape, task, depth):
    X, y = data_of(shape, task)
    tree = flexform_tree(task, depth).fit(X, y)
    print(first_sweep_peak_mib(tree, X, y) / (X.nbytes / 2**20))


def slope(depths, times):
    """The slope of log(time) against log(depth), by least squares."""
    return float(np.polyfit(np.log(depths), np.log(times), 1)[0])


def run_shape(shape, args, recorded):
    results = []
    data = {}
    for _, task, depth in rows(shape, args.task):
        if task not in data:
            data[task] = data_of(shape, task)
        X, y = data[task]
        sweep, fit, tree = time_row(task, depth, X, y, args.repeats)
        peak = peak_per_x(shape, task, depth) if shape != "growth" else None
        results.append((task, depth, tree.node_count, sweep, fit, peak))
        recorded[(shape, task, depth)] = (router_state(tree), tree.predict(X).tolist())
    X_shape = {task: values[0].shape for task, values in data.items()}
    print(f"## {shape}")
    print()
    print("| task | samples x features | depth | nodes | s per sweep | scikit-learn fit s | "
          "sweep / fit | sweep's peak / X |")
    print("|---|---|---|---|---|---|---|---|")
    for task, depth, nodes, sweep, fit, peak in results:
        n, m = X_shape[task]
        peak_text = f"{peak:.2f}" if peak is not None else ""
        print(f"| {task} | {n} x {m} | {depth} | {nodes} | {sweep:.3f} | {fit:.3f} | "
              f"{sweep / fit:.2f} | {peak_text} |")
    print()
    if shape == "growth":
        for task in data:
            of_task = [r for r in results if r[0] == task]
            depths = [r[1] for r in of_task]
            print(f"{task}: log-log slope over depths {depths[0]}-{depths[-1]}: sweep "
                  f"{slope(depths, [r[3] for r in of_task]):.2f}, scikit-learn fit "
                  f"{slope(depths, [r[4] for r in of_task]):.2f}")
        print()


def record_or_compare(recorded, args):
    """Stores this run's routers and predictions with --record, checks them with --against."""
    if args.record:
        with open(args.record, "wb") as file:
            pickle.dump(recorded, file)
    if args.against:
        compare(recorded, args.against)


def compare(recorded, path):
    with open(path, "rb") as file:
        other = pickle.load(file)
    shared = sorted(set(recorded) & set(other))
    differing = [key for key in shared if recorded[key] != other[key]]
    print(f"against {path}: {len(shared)} rows compared, "
          + ("routers and predictions identical" if not differing
             else f"differing: {differing}"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shape", choices=(*SHAPES, "all"), default="all")
    parser.add_argument("--task", choices=("classification", "regression", "both"),
                        default="both")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--record", help="store the refined routers and predictions here")
    parser.add_argument("--against", help="compare them with those stored in this file")
    parser.add_argument("--memory-of", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_of:
        shape, task, depth = args.memory_of
        measure_memory(shape, task, int(depth))
        return
    recorded = {}
    for shape in SHAPES:
        if args.shape in (shape, "all"):
            run_shape(shape, args, recorded)
    record_or_compare(recorded, args)


if __name__ == "__main__":
    main()
