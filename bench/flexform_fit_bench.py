"""The companion's fit beside scikit-learn's decision tree fit of the same depth, as trees deepen.

Two tasks over 10^5 samples (--samples) of independent standard normal features:
- classification, 30 features, 5 classes: the label is the quintile of a noisy signal
  (x0 * x1 + sin(2 x2) + x3 - x4 ** 2 / 2 plus noise), so trees keep splitting to any depth;
- regression, 20 features: the target is that signal itself.

Each task fits a FlexformTrees tree with binary routers (max_leaf_nodes=2) and a scikit-learn
DecisionTreeClassifier / DecisionTreeRegressor with the same max depth, at depths 2 to 14. The
two fits alternate --repeats times in this one process; the figures are the medians: seconds of
each, ours / scikit-learn, and the log-log slope of time against depth (a least-squares line
through log seconds over log depth, depths 2 to 14). The peak memory of one fit of depth 14 is
measured in a fresh process, over the size of X.

--fingerprint prints instead, per task and depth, a digest of everything a fitted tree holds
(routers, per-node and per-bin tables) and of its predictions and leaves on the training data,
to compare two builds' fits.

Usage, after scripts/setup.sh: .venv/bin/python bench/flexform_fit_bench.py [--samples N]
[--repeats R] [--task classification|regression|both] [--fingerprint]
"""

import argparse
import hashlib
import subprocess
import sys

import numpy as np
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

import FlexformTrees
from categorical_bench import alternated_medians
from deep_trees_bench import slope
from refinora_bench import progress, reset_peak_rss, rss_kib

DEPTHS = (2, 4, 6, 8, 10, 12, 14)
REPORTED_DEPTHS = (10, 12, 14)
N_CLASSES = 5


def task_data(n_features, classification, n_samples):
    rng = np.random.default_rng(11)
    X = rng.normal(size=(n_samples, n_features))
    signal = (X[:, 0] * X[:, 1] + np.sin(2 * X[:, 2]) + X[:, 3] - X[:, 4] ** 2 / 2
              + rng.normal(scale=0.5, size=n_samples))
    if classification:
        edges = np.quantile(signal, np.linspace(0, 1, N_CLASSES + 1)[1:-1])
        y = np.searchsorted(edges, signal).astype(np.uint64)
    else:
        y = signal.astype(np.float32)
    return np.ascontiguousarray(X, np.float32), y


# name: (features, classification, flexform tree of a depth, scikit-learn tree of a depth)
TASKS = {
    "classification": (
        30, True,
        lambda depth: FlexformTrees.ClassificationFlexformTree(
            "gini", max_tree_depth=depth, max_leaf_nodes=2),
        lambda depth: DecisionTreeClassifier(max_depth=depth, random_state=0)),
    "regression": (
        20, False,
        lambda depth: FlexformTrees.RegressionFlexformTree(
            "squared_error", max_tree_depth=depth, max_leaf_nodes=2),
        lambda depth: DecisionTreeRegressor(max_depth=depth, random_state=0)),
}


def tree_digest(tree, X, classification):
    """A digest of what the fitted tree holds and of what it predicts on X."""
    digest = hashlib.sha256()
    node_tables = ("node_class_weights",) if classification else (
        "leaf_values", "node_target_sums", "node_sample_counts")
    for node in range(tree.node_count):
        parts = [tree.is_leaf(node), tree.depth(node), tree.children(node)]
        parts += [getattr(tree, table)(node) for table in node_tables]
        if not tree.is_leaf(node):
            parts += [tree.routing_features(node), tree.bin_to_partition(node),
                      tree.thresholds(node), tree.node_scalar(node),
                      tree.bin_sample_counts(node), tree.bin_weights(node),
                      tree.bin_class_weights(node), tree.bin_regression_stats(node)]
        digest.update(repr(parts).encode())
    digest.update(tree.predict(X).tobytes())
    digest.update(tree.apply(X).tobytes())
    return digest.hexdigest()


def print_fingerprints(args):
    for name in selected_tasks(args):
        n_features, classification, make_flexform, _ = TASKS[name]
        X, y = task_data(n_features, classification, args.samples)
        for depth in DEPTHS:
            tree = make_flexform(depth).fit(X, y)
            print(f"{name} depth {depth}: {tree.node_count} nodes "
                  f"{tree_digest(tree, X, classification)}")


def fit_peak_per_x(name, samples):
    """The peak memory one fit of the deepest tree adds, over the size of X (fresh process)."""
    n_features, classification, make_flexform, _ = TASKS[name]
    X, y = task_data(n_features, classification, samples)
    tree = make_flexform(DEPTHS[-1])
    reset_peak_rss()
    baseline = rss_kib("VmRSS")
    tree.fit(X, y)
    return (rss_kib("VmHWM") - baseline) * 1024 / X.nbytes


def peak_in_fresh_process(name, samples):
    output = subprocess.run(
        [sys.executable, __file__, "--memory-of", name, "--samples", str(samples)],
        check=True, capture_output=True, text=True).stdout
    return float(output.split()[-1])


def run_task(name, args):
    n_features, classification, make_flexform, make_sklearn = TASKS[name]
    X, y = task_data(n_features, classification, args.samples)
    rows = []
    progress(f"{name}: started")
    for depth in DEPTHS:
        (ours, theirs), _ = alternated_medians(
            [lambda: make_flexform(depth).fit(X, y), lambda: make_sklearn(depth).fit(X, y)],
            args.repeats)
        rows.append((depth, ours, theirs))
        progress(f"  depth {depth}: ours {ours:.3f} s, scikit-learn {theirs:.3f} s")
    depths = [row[0] for row in rows]
    slopes = [slope(depths, [row[column] for row in rows]) for column in (1, 2)]
    progress("  memory, fresh process")
    peak = peak_in_fresh_process(name, args.samples)

    print(f"## {name}: {X.shape[0]} samples x {X.shape[1]} features, binary routers, "
          f"medians of {args.repeats} alternated fits")
    print()
    print("| depth | ours s | scikit-learn s | ours / scikit-learn |")
    print("|---|---|---|---|")
    for depth, ours, theirs in rows:
        marker = "**" if depth in REPORTED_DEPTHS else ""
        print(f"| {marker}{depth}{marker} | {ours:.3f} | {theirs:.3f} | "
              f"{marker}{ours / theirs:.2f}{marker} |")
    print()
    print(f"log-log slope of time against depth {DEPTHS[0]}-{DEPTHS[-1]}: ours {slopes[0]:.2f}, "
          f"scikit-learn {slopes[1]:.2f}; peak memory of one fit at depth {DEPTHS[-1]}: "
          f"{peak:.2f} x X")
    print(flush=True)
    progress(f"{name}: done")


def selected_tasks(args):
    return [name for name in TASKS if args.task in (name, "both")]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=100_000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--task", choices=(*TASKS, "both"), default="both")
    parser.add_argument("--fingerprint", action="store_true")
    parser.add_argument("--memory-of", choices=TASKS, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_of:
        print(fit_peak_per_x(args.memory_of, args.samples))
    elif args.fingerprint:
        print_fingerprints(args)
    else:
        for name in selected_tasks(args):
            run_task(name, args)


if __name__ == "__main__":
    main()
