"""Pair routers on tied features: a sweep that tries pair candidates, and one pair router's
training, each beside a scikit-learn fit.

Rows (--shape, default all):
- sweep: 10^5 samples x 6 integer features 0..8 (independent, uniform), the label the sign of
  (x0 - 4)(x1 - 4) + (x2 - x3) + (x4 - x5) / 2 plus noise. A FlexformTrees tree of depth 6 with
  binary routers, fitted with the pair candidates (0, 1), (2, 3) and (4, 5), and one sweep
  (`n_runs=1`) on it, against a scikit-learn decision tree of depth 6 fitted on the same data.
  The pairs' share is the sweep less that of the same tree fitted without pair candidates.
- pair: 10^5 and 10^6 samples x 2 integer features 0..8, the label the quantile, among as
  many classes as the leaf budget, of (x0 - 4)(x1 - 4) plus noise, so that the root's
  children predict different classes and a care sample has about one care column. A tree of
  depth 1 whose root router has a budget of --leaves leaves (8) is fitted twice, with the
  pair candidate (0, 1) and without; a sweep of the first trains the two single-feature
  routers and the pair router, one of the second only the single-feature ones, on the same
  care set. The pair router's share (its training and its scoring) is the difference of the
  two, against a scikit-learn decision tree on the two features with the same leaf budget.

The timed calls alternate, --repeats times (5), each sweep on a freshly fitted tree; a row prints
the medians and the ratio ours / scikit-learn. The peak memory of one sweep with pairs, against
the size of X, is measured in a fresh process that does nothing else.

--record FILE stores every row's refined routers and predictions; --against FILE compares them
with those another build recorded and prints whether they are identical.

Usage, after scripts/setup.sh: .venv/bin/python bench/pair_bench.py [--shape sweep|pair|all]
"""

import argparse
import subprocess
import sys

import numpy as np
from sklearn.tree import DecisionTreeClassifier

import FlexformTrees
import Refinora
from deep_trees_bench import record_or_compare, seconds
from refinora_bench import first_sweep_peak_mib, router_state

SWEEP_SAMPLES = 100_000
PAIR_SAMPLES = (100_000, 1_000_000)
SWEEP_PAIRS = [(0, 1), (2, 3), (4, 5)]
DEPTH = 6
VALUES = 9


def tied_data(n_samples, n_features, seed, n_classes=2):
    """Integer features 0..8 and a label of their interactions plus noise: its sign for two
    classes, else its quantile."""
    rng = np.random.default_rng(seed)
    X = rng.integers(0, VALUES, size=(n_samples, n_features)).astype(np.float32)
    centred = X - (VALUES - 1) / 2
    signal = centred[:, 0] * centred[:, 1] + rng.normal(scale=2.0, size=n_samples)
    if n_features >= 6:
        signal += (centred[:, 2] - centred[:, 3]) + (centred[:, 4] - centred[:, 5]) / 2
    if n_classes == 2:
        return np.ascontiguousarray(X), (signal > 0).astype(np.uint64)
    edges = np.quantile(signal, np.arange(1, n_classes) / n_classes)
    return np.ascontiguousarray(X), np.digitize(signal, edges).astype(np.uint64)


def sweep_tree(X, y, pairs):
    return FlexformTrees.ClassificationFlexformTree(
        "gini", max_tree_depth=DEPTH, max_leaf_nodes=2).fit(X, y, pair_candidates=pairs)


def pair_tree(X, y, pairs, leaves):
    return FlexformTrees.ClassificationFlexformTree(
        "gini", max_tree_depth=1, max_leaf_nodes=leaves).fit(X, y, pair_candidates=pairs)


def swept(tree, X, y):
    """The seconds of one sweep on the tree, which it refines."""
    return seconds(lambda: Refinora.Refinora(tree, X, y, n_runs=1))


def time_sweep_row(X, y, repeats):
    """Medians of the sweep, of the pairs' share of it (the same sweep of a tree fitted without
    pair candidates taken off) and of the scikit-learn fit."""
    sweeps, pair_shares, fits = [], [], []
    for _ in range(repeats):
        tree = sweep_tree(X, y, SWEEP_PAIRS)
        alone = sweep_tree(X, y, None)
        sweeps.append(swept(tree, X, y))
        pair_shares.append(sweeps[-1] - swept(alone, X, y))
        fits.append(seconds(lambda: DecisionTreeClassifier(max_depth=DEPTH,
                                                           random_state=0).fit(X, y)))
    return (float(np.median(sweeps)), float(np.median(pair_shares)), float(np.median(fits)),
            tree)


def time_pair_row(X, y, leaves, repeats):
    """Medians of the sweep with the pair, of the pair's share of it and of the scikit-learn fit."""
    with_pair, pair_shares, fits = [], [], []
    for _ in range(repeats):
        tree = pair_tree(X, y, [(0, 1)], leaves)
        alone = pair_tree(X, y, None, leaves)
        with_pair.append(swept(tree, X, y))
        pair_shares.append(with_pair[-1] - swept(alone, X, y))
        fits.append(seconds(lambda: DecisionTreeClassifier(max_leaf_nodes=leaves,
                                                           random_state=0).fit(X, y)))
    return (float(np.median(with_pair)), float(np.median(pair_shares)),
            float(np.median(fits)), tree)


def peak_per_x(shape, n_samples, leaves):
    """The peak memory of one sweep with pairs / X, in a fresh process."""
    output = subprocess.run(
        [sys.executable, __file__, "--memory-of", shape, str(n_samples), "--leaves", str(leaves)],
        check=True, capture_output=True, text=True).stdout
    return float(output.split()[-1])


def measure_memory(shape, n_samples, leaves):
    if shape == "sweep":
        X, y = tied_data(n_samples, 6, seed=3)
        tree = sweep_tree(X, y, SWEEP_PAIRS)
    else:
        X, y = tied_data(n_samples, 2, seed=5, n_classes=leaves)
        tree = pair_tree(X, y, [(0, 1)], leaves)
    print(first_sweep_peak_mib(tree, X, y) / (X.nbytes / 2**20))


def run_sweep(args, recorded):
    X, y = tied_data(SWEEP_SAMPLES, 6, seed=3)
    sweep, share, fit, tree = time_sweep_row(X, y, args.repeats)
    peak = peak_per_x("sweep", SWEEP_SAMPLES, args.leaves)
    recorded[("sweep", SWEEP_SAMPLES)] = (router_state(tree), tree.predict(X).tolist())
    print("## sweep with pair candidates on tied features")
    print()
    print("| samples x features | depth | pairs | nodes | s per sweep | pairs' share s | "
          "scikit-learn fit s | sweep / fit | without the pairs / fit | sweep's peak / X |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    print(f"| {X.shape[0]} x {X.shape[1]} | {DEPTH} | {len(SWEEP_PAIRS)} | {tree.node_count} | "
          f"{sweep:.3f} | {share:.3f} | {fit:.3f} | {sweep / fit:.2f} | "
          f"{(sweep - share) / fit:.2f} | {peak:.2f} |")
    print()


def run_pair(args, recorded):
    print(f"## pair router training on two tied features ({VALUES} values each), "
          f"{args.leaves} leaves")
    print()
    print("| samples | s per sweep with the pair | pair's share s | scikit-learn fit s | "
          "pair / fit | sweep's peak / X |")
    print("|---|---|---|---|---|---|")
    for n_samples in PAIR_SAMPLES:
        X, y = tied_data(n_samples, 2, seed=5, n_classes=args.leaves)
        sweep, share, fit, tree = time_pair_row(X, y, args.leaves, args.repeats)
        peak = peak_per_x("pair", n_samples, args.leaves)
        recorded[("pair", n_samples, args.leaves)] = (router_state(tree),
                                                      tree.predict(X).tolist())
        print(f"| {n_samples} | {sweep:.3f} | {share:.3f} | {fit:.3f} | {share / fit:.2f} | "
              f"{peak:.2f} |", flush=True)
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shape", choices=("sweep", "pair", "all"), default="all")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--leaves", type=int, default=8,
                        help="leaf budget of the pair row's root router")
    parser.add_argument("--record", help="store the refined routers and predictions here")
    parser.add_argument("--against", help="compare them with those stored in this file")
    parser.add_argument("--memory-of", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_of:
        shape, n_samples = args.memory_of
        measure_memory(shape, int(n_samples), args.leaves)
        return
    recorded = {}
    if args.shape in ("sweep", "all"):
        run_sweep(args, recorded)
    if args.shape in ("pair", "all"):
        run_pair(args, recorded)
    record_or_compare(recorded, args)


if __name__ == "__main__":
    main()
