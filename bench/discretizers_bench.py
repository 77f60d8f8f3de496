"""Speed and memory of the univariate discretizers against what a user would reach for instead.

Train is timed against a scikit-learn decision tree fitted on the same single feature with the
same limits (Gini, squared error, absolute error; best-first with 32 leaves, depth-first with
depth 8), and transform against numpy.searchsorted over the learned thresholds.

Memory: each figure is the peak resident set of one call, measured in a fresh subprocess per
configuration: the kernel's peak-RSS mark (VmHWM) is reset just before the call and read just
after it, and the RSS before the call is subtracted. Inputs are X (n x 1 float32) and y (uint64
labels or float32 targets); "x inputs" is that peak over their size.

Run: PYTHONPATH=build/h5 .venv/bin/python bench/discretizers_bench.py [--sizes 10000 100000]
"""

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

SIZES = (10**4, 10**5, 10**6)
GROWTHS = {
    "best-first 32 leaves": ({"maxLeafNodes": 32}, {"max_leaf_nodes": 32}),
    "depth-first depth 8": ({"maxDepth": 8}, {"max_depth": 8}),
}
CRITERIA = ("gini", "squared_error", "absolute_error")
# scikit-learn's absolute-error tree grows roughly quadratically with the node size; above this
# many samples one fit takes minutes, so it is not run.
SKLEARN_ABSOLUTE_ERROR_LIMIT = 10**5
SKLEARN_TIME_LIMIT = 120.0  # seconds for one scikit-learn absolute-error fit in a subprocess


def make_data(n, criterion, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-3.0, 3.0, size=n).astype(np.float32)
    signal = np.sin(2.0 * x) + 0.4 * x
    if criterion == "gini":
        y = (signal + rng.normal(scale=0.7, size=n) > 0).astype(np.uint64)
    else:
        y = (signal + rng.normal(scale=0.5, size=n)).astype(np.float32)
    return x.reshape(-1, 1), y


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
    return tree_class(criterion=criterion, random_state=0, **limits).fit(X, y)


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


# --- memory probe: runs in its own process -----------------------------------------------------


def rss_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/self/status")


def probe(library, criterion, n, growth):
    X, y = make_data(n, criterion)
    ours_limits, sklearn_limits = GROWTHS[growth]
    if library == "ours":
        import Discretizers  # noqa: F401  (imported before the measurement)

        call = lambda: train_ours(criterion, X, y, ours_limits)  # noqa: E731
    else:
        import sklearn.tree  # noqa: F401

        call = lambda: train_sklearn(criterion, X, y, sklearn_limits)  # noqa: E731
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # resets the peak-RSS mark to the current RSS
    before = rss_kib("VmRSS")
    start = time.perf_counter()
    call()
    seconds = time.perf_counter() - start
    peak = rss_kib("VmHWM")
    print(json.dumps({"peak_bytes": (peak - before) * 1024, "input_bytes": X.nbytes + y.nbytes,
                      "seconds": seconds}))


def measure_peak(library, criterion, n, growth, timeout=None):
    command = [sys.executable, os.path.abspath(__file__), "--probe", library, criterion, str(n),
               growth]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=timeout,
                              check=True)
    except subprocess.TimeoutExpired:
        return None
    return json.loads(done.stdout.strip().splitlines()[-1])


# --- the table ---------------------------------------------------------------------------------


def megabytes(value):
    return value / 2**20


def run(sizes):
    header = ("n", "growth", "criterion", "leaves", "Train ours s", "sklearn s", "ratio",
              "transform ours ms", "searchsorted ms", "ratio", "peak Train ours MB", "x inputs",
              "peak sklearn MB")
    rows = []
    notes = []
    for n in sizes:
        repeats = 3 if n <= 10**5 else 2
        for growth, (ours_limits, sklearn_limits) in GROWTHS.items():
            for criterion in CRITERIA:
                X, y = make_data(n, criterion)
                ours_time, discretizer = best_time(
                    lambda: train_ours(criterion, X, y, ours_limits), repeats)

                # scikit-learn's absolute-error fit is slow: it runs once, in the memory probe.
                sklearn_time = None
                if criterion != "absolute_error":
                    sklearn_time, tree = best_time(
                        lambda: train_sklearn(criterion, X, y, sklearn_limits), repeats)
                    if tree.get_n_leaves() != discretizer.numLeaves:
                        notes.append(f"n={n} {growth} {criterion}: {discretizer.numLeaves} leaves "
                                     f"here, {tree.get_n_leaves()} in scikit-learn")

                thresholds = learned_thresholds(discretizer, X[:, 0])
                x = X[:, 0]
                transform_time, bins = best_time(lambda: discretizer.transform(X), 5)
                search_time, searched = best_time(lambda: np.searchsorted(thresholds, x), 5)
                if not np.array_equal(bins, searched):
                    notes.append(f"n={n} {growth} {criterion}: transform and searchsorted differ")

                peak_ours = measure_peak("ours", criterion, n, growth)
                peak_sklearn = None
                if criterion != "absolute_error" or n <= SKLEARN_ABSOLUTE_ERROR_LIMIT:
                    peak_sklearn = measure_peak("sklearn", criterion, n, growth,
                                                timeout=SKLEARN_TIME_LIMIT)
                    if peak_sklearn is None:
                        notes.append(f"n={n} {growth} {criterion}: scikit-learn fit stopped "
                                     f"after {SKLEARN_TIME_LIMIT:.0f} s")
                    elif criterion == "absolute_error":
                        sklearn_time = peak_sklearn["seconds"]

                rows.append((
                    f"{n:.0e}", growth, criterion, str(discretizer.numLeaves),
                    f"{ours_time:.4f}",
                    "-" if sklearn_time is None else f"{sklearn_time:.4f}",
                    "-" if sklearn_time is None else f"{ours_time / sklearn_time:.2f}",
                    f"{1e3 * transform_time:.2f}", f"{1e3 * search_time:.2f}",
                    f"{transform_time / search_time:.2f}",
                    f"{megabytes(peak_ours['peak_bytes']):.1f}",
                    f"{peak_ours['peak_bytes'] / peak_ours['input_bytes']:.2f}",
                    "-" if peak_sklearn is None else f"{megabytes(peak_sklearn['peak_bytes']):.1f}",
                ))
                print("  ".join(rows[-1]), file=sys.stderr, flush=True)
    widths = [max(len(row[i]) for row in rows + [header]) for i in range(len(header))]
    for row in [header, tuple("-" * w for w in widths)] + rows:
        print("  ".join(cell.rjust(w) for cell, w in zip(row, widths)))
    print(f"\nscikit-learn's absolute-error tree is not run above {SKLEARN_ABSOLUTE_ERROR_LIMIT:.0e} "
          "samples: its fit grows roughly quadratically with the node size (minutes per fit).")
    print("Ratios are ours / theirs; times are the best of 3 runs (2 at 1e6, 5 for transform), "
          "except scikit-learn's absolute error: one run.")
    print("Peak memory: peak RSS growth during one Train or fit, in a fresh subprocess per "
          "configuration (VmHWM reset before the call, minus VmRSS before it).")
    for note in notes:
        print("note:", note)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=list(SIZES))
    parser.add_argument("--probe", nargs=4, metavar=("LIBRARY", "CRITERION", "N", "GROWTH"))
    arguments = parser.parse_args()
    if arguments.probe:
        library, criterion, n, growth = arguments.probe
        probe(library, criterion, int(n), growth)
    else:
        run(arguments.sizes)


if __name__ == "__main__":
    main()
