"""Speed and memory of the univariate discretizers against what a user would use instead.

Each figure is measured on five data shapes at 10^6 samples: a uniform column with a noisy
signal; random normal features with an interaction signal; a heavily tied column (12 distinct
values); a skewed column (lognormal); and a wide X of 100 normal features with the interaction
signal. Train cuts column 0 of each. Every figure is a ratio measured in the same run (timings
are the best of a few calls):

- Train with Gini and squared error over np.argsort(kind="stable") of the same column (the
  least a user pays to order one feature), and over scikit-learn's decision tree with the same
  limits (best-first with 32 leaves, depth-first with depth 8);
- Train with absolute error over scikit-learn's absolute-error tree with the same limits
  (scikit-learn is fitted once, in a subprocess with a time limit);
- on the uniform column, transform of an X of 50 features over transform of its one used
  column, and transform over numpy.searchsorted on the learned thresholds;
- peak memory of one Train over its inputs (the X column and y), on every shape. Each peak is
  measured in a fresh subprocess: the kernel's peak-RSS mark (VmHWM) is reset just before the
  call and read just after it, less the RSS before the call.

Run, after scripts/setup.sh: .venv/bin/python bench/discretizers_bench.py
[--sizes 100000 1000000] [--shapes uniform lognormal ...] [--criteria gini ...]
"""

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

SIZES = (10**6,)
GROWTHS = {
    "best-first 32 leaves": ({"maxLeafNodes": 32}, {"max_leaf_nodes": 32}),
    "depth-first depth 8": ({"maxDepth": 8}, {"max_depth": 8}),
}
CRITERIA = ("gini", "squared_error", "absolute_error")
WIDE = 50  # features of the wide X; the discretizer reads its first column
SKLEARN_TIME_LIMIT = 300.0  # seconds for one scikit-learn absolute-error fit in a subprocess


# Data shapes. Each gives X (float32, samples by features) whose column 0 is the feature that
# Train cuts, and a signal over X from which the labels or targets are drawn.
WIDE_FEATURES = 100


def _uniform(rng, n):
    x = rng.uniform(-3.0, 3.0, size=n).astype(np.float32)
    return x.reshape(-1, 1), np.sin(2.0 * x) + 0.4 * x


def _normal_interaction(rng, n, features=10):
    X = rng.normal(size=(n, features)).astype(np.float32)
    return X, X[:, 0] + 0.8 * X[:, 1] * X[:, 2] + 0.5 * np.sin(X[:, 3])


def _tied(rng, n):
    x = rng.integers(0, 12, size=n).astype(np.float32)  # 12 distinct values
    return x.reshape(-1, 1), np.sin(0.6 * x) + 0.1 * x


def _lognormal(rng, n):
    x = rng.lognormal(mean=0.0, sigma=1.5, size=n).astype(np.float32)
    return x.reshape(-1, 1), np.log1p(x) - 0.05 * x


def _wide(rng, n):
    return _normal_interaction(rng, n, WIDE_FEATURES)


SHAPES = {
    "uniform": _uniform,
    "normal+interaction": _normal_interaction,
    "tied (12 values)": _tied,
    "lognormal": _lognormal,
    f"wide ({WIDE_FEATURES} features)": _wide,
}


def make_data(n, criterion, shape="uniform", width=1, seed=0):
    rng = np.random.default_rng(seed)
    X, signal = SHAPES[shape](rng, n)
    if criterion == "gini":
        y = (signal + rng.normal(scale=0.7, size=n) > np.median(signal)).astype(np.uint64)
    else:
        y = (signal + rng.normal(scale=0.5, size=n)).astype(np.float32)
    if width > X.shape[1]:
        X = np.column_stack([X, rng.normal(size=(n, width - X.shape[1])).astype(np.float32)])
    return np.ascontiguousarray(X), y


def ours(criterion):
    import Discretizers

    if criterion == "gini":
        return Discretizers.UnivariateClassificationDiscretizer(criterion)
    return Discretizers.UnivariateRegressionDiscretizer(criterion)


def train_ours(criterion, X, y, limits):
    discretizer = ours(criterion)
    features = np.zeros(1, dtype=np.uint64)
    if criterion == "gini":
        discretizer.Train(X, features, y, 2, minGainSplit=0.0, **limits)
    else:
        discretizer.Train(X, features, y, minGainSplit=0.0, **limits)
    return discretizer


def train_sklearn(criterion, X, y, limits):
    from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

    tree_class = DecisionTreeClassifier if criterion == "gini" else DecisionTreeRegressor
    return tree_class(criterion=criterion, random_state=0, **limits).fit(X[:, :1], y)


def learned_thresholds(discretizer, x):
    """The cuts between neighbouring bins: halfway between the largest training value of a bin
    and the smallest of the next, as training computes them."""
    bins = discretizer.getInSampleDiscretizations()[:-1]
    return np.array([0.5 * float(x[a].max()) + 0.5 * float(x[b].min())
                     for a, b in zip(bins[:-1], bins[1:])])


def best_time(function, repeats):
    best = float("inf")
    result = None
    for _ in range(repeats):
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return best, result


# --- probes: each runs in its own process ------------------------------------------------------


def rss_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/self/status")


def peak_of(call):
    """Bytes by which one call raised the peak resident size over the size before it, and the
    call's seconds."""
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # resets the peak-RSS mark to the current RSS
    before = rss_kib("VmRSS")
    start = time.perf_counter()
    call()
    seconds = time.perf_counter() - start
    return (rss_kib("VmHWM") - before) * 1024, seconds


def probe(library, criterion, n, growth, shape, width):
    """Peak memory and time of one Train (or one scikit-learn fit), printed as JSON."""
    X, y = make_data(n, criterion, shape, width)
    ours_limits, sklearn_limits = GROWTHS[growth]
    if library == "ours":
        import Discretizers  # noqa: F401  (imported before the measurement)

        call = lambda: train_ours(criterion, X, y, ours_limits)  # noqa: E731
    else:
        import sklearn.tree  # noqa: F401

        call = lambda: train_sklearn(criterion, X, y, sklearn_limits)  # noqa: E731
    peak, seconds = peak_of(call)
    print(json.dumps({"peak_bytes": peak, "input_bytes": X[:, 0].nbytes + y.nbytes,
                      "seconds": seconds}))


def run_probe(library, criterion, n, growth, shape, width=1, timeout=None):
    command = [sys.executable, os.path.abspath(__file__), "--probe", library, criterion, str(n),
               growth, shape, str(width)]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=timeout,
                              check=True)
    except subprocess.TimeoutExpired:
        return None
    return json.loads(done.stdout.strip().splitlines()[-1])


# --- the tables --------------------------------------------------------------------------------


def ratio(a, b):
    return "-" if a is None or b is None else f"{a / b:.2f}"


def seconds(value):
    return "-" if value is None else f"{value:.4f}"


def print_table(title, header, rows):
    widths = [max(len(row[i]) for row in rows + [header]) for i in range(len(header))]
    print(f"\n{title}")
    for row in [header, tuple("-" * w for w in widths)] + rows:
        print("  ".join(cell.rjust(w) for cell, w in zip(row, widths)))


def run(sizes, shapes, criteria):
    train_rows, transform_rows, memory_rows, notes = [], [], [], []
    for n in sizes:
        # Absolute error takes seconds a call; the others are repeated more on a shared machine.
        slow_repeats = 3 if n <= 10**5 else 2
        for shape in shapes:
            x_column = make_data(n, "gini", shape)[0][:, 0].copy()
            argsort_time, _ = best_time(lambda: np.argsort(x_column, kind="stable"), 7)
            for growth, (ours_limits, sklearn_limits) in GROWTHS.items():
                for criterion in criteria:
                    X, y = make_data(n, criterion, shape)
                    repeats = slow_repeats if criterion == "absolute_error" else 7
                    ours_time, discretizer = best_time(
                        lambda: train_ours(criterion, X, y, ours_limits), repeats)
                    if criterion == "absolute_error":
                        fitted = run_probe("sklearn", criterion, n, growth, shape,
                                           timeout=SKLEARN_TIME_LIMIT)
                        sklearn_time = None if fitted is None else fitted["seconds"]
                        if fitted is None:
                            notes.append(f"n={n} {shape} {growth}: scikit-learn's absolute-error "
                                         f"fit stopped after {SKLEARN_TIME_LIMIT:.0f} s")
                    else:
                        sklearn_time, tree = best_time(
                            lambda: train_sklearn(criterion, X, y, sklearn_limits), repeats)
                        if tree.get_n_leaves() != discretizer.numLeaves:
                            notes.append(f"n={n} {shape} {growth} {criterion}: "
                                         f"{discretizer.numLeaves} leaves here, "
                                         f"{tree.get_n_leaves()} in scikit-learn")
                    train_rows.append((
                        f"{n:.0e}", shape, growth, criterion, str(discretizer.numLeaves),
                        seconds(ours_time), f"{argsort_time:.4f}", ratio(ours_time, argsort_time),
                        seconds(sklearn_time), ratio(ours_time, sklearn_time)))
                    print("  ".join(train_rows[-1]), file=sys.stderr, flush=True)

                    if criterion == "gini" and shape == "uniform":
                        wide, _ = make_data(n, criterion, shape, WIDE)
                        thresholds = learned_thresholds(discretizer, X[:, 0])
                        one_time, bins = best_time(lambda: discretizer.transform(X), 5)
                        wide_time, wide_bins = best_time(lambda: discretizer.transform(wide), 5)
                        search_time, searched = best_time(
                            lambda: np.searchsorted(thresholds, X[:, 0]), 5)
                        if not (np.array_equal(bins, searched)
                                and np.array_equal(bins, wide_bins)):
                            notes.append(f"n={n} {growth}: transform and searchsorted differ")
                        transform_rows.append((
                            f"{n:.0e}", growth, f"{1e3 * one_time:.2f}", f"{1e3 * wide_time:.2f}",
                            ratio(wide_time, one_time), f"{1e3 * search_time:.2f}",
                            ratio(one_time, search_time)))

                    peak = run_probe("ours", criterion, n, growth, shape)
                    memory_rows.append((
                        f"{n:.0e}", shape, growth, criterion, str(X.shape[1]),
                        f"{peak['input_bytes'] / 2**20:.1f}", f"{peak['peak_bytes'] / 2**20:.1f}",
                        f"{peak['peak_bytes'] / peak['input_bytes']:.2f}"))

    print_table("Train: seconds and ratios (ours / theirs)",
                ("n", "shape", "growth", "criterion", "leaves", "ours s", "argsort s",
                 "x argsort", "sklearn s", "x sklearn"), train_rows)
    if transform_rows:
        print_table(f"transform (Gini bins, uniform): milliseconds, X of 1 and of {WIDE} features",
                    ("n", "growth", "1 column ms", f"{WIDE} columns ms", "x 1 column",
                     "searchsorted ms", "x searchsorted"), transform_rows)
    print_table("Peak memory of one Train over its inputs (the X column and y), fresh process",
                ("n", "shape", "growth", "criterion", "features", "inputs MB", "peak MB",
                 "x inputs"), memory_rows)
    print("\nargsort: np.argsort(kind='stable') of the shape's column 0. Times are the best of 7 "
          "calls (absolute error: 2 at 1e6, 3 below; transform: 5); scikit-learn's absolute-error "
          "tree is fitted once, in a subprocess.")
    for note in notes:
        print("note:", note)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=list(SIZES))
    parser.add_argument("--shapes", nargs="+", choices=list(SHAPES), default=list(SHAPES))
    parser.add_argument("--criteria", nargs="+", choices=CRITERIA, default=list(CRITERIA))
    parser.add_argument("--probe", nargs=6, metavar=("LIBRARY", "CRITERION", "N", "GROWTH",
                                                     "SHAPE", "WIDTH"))
    arguments = parser.parse_args()
    if arguments.probe:
        library, criterion, n, growth, shape, width = arguments.probe
        probe(library, criterion, int(n), growth, shape, int(width))
    else:
        run(arguments.sizes, arguments.shapes, arguments.criteria)


if __name__ == "__main__":
    main()
