"""Speed and memory of univariate classification Train with many classes, against
scikit-learn's decision tree on the same column.

One uniform column of 10^6 float32 values; its labels are a noisy signal of the column cut into
k classes of about equal size (k = 2, 10, 100, 1000 by default). Both libraries grow best-first
to 32 leaves with the same criterion (Gini or entropy). Each repeat times ours and then
scikit-learn, back to back, and takes the ratio of the pair; the table gives the median ratio
and its range over the repeats (the machine is shared, so single figures are noisy), and the
median seconds of each.

Peak memory of one Train is measured in a fresh subprocess: the kernel's peak-RSS mark (VmHWM)
is reset just before the call and read just after it, less the RSS before the call; the table
gives it over the bytes of the X column.

Run: PYTHONPATH=build/dev .venv/bin/python bench/many_classes_bench.py
[--classes 100 1000] [--criteria gini entropy] [--n 1000000] [--repeats 5]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

from discretizers_bench import rss_kib

LEAVES = 32


def make_data(n, classes, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-3.0, 3.0, size=n).astype(np.float32)
    signal = np.sin(2.0 * x) + 0.4 * x + rng.normal(scale=0.7, size=n)
    cuts = np.quantile(signal, np.arange(1, classes) / classes)
    y = np.searchsorted(cuts, signal).astype(np.uint64)
    return np.ascontiguousarray(x.reshape(-1, 1)), y


def train_ours(criterion, X, y, classes):
    import Discretizers

    discretizer = Discretizers.UnivariateClassificationDiscretizer(criterion)
    discretizer.Train(X, np.zeros(1, dtype=np.uint64), y, classes, minGainSplit=0.0,
                      maxLeafNodes=LEAVES)
    return discretizer


def train_sklearn(criterion, X, y):
    from sklearn.tree import DecisionTreeClassifier

    return DecisionTreeClassifier(criterion=criterion, max_leaf_nodes=LEAVES,
                                  random_state=0).fit(X, y)


def timed(function):
    start = time.perf_counter()
    result = function()
    return time.perf_counter() - start, result


def probe(criterion, n, classes):
    """Peak memory of one Train over the X column, printed as JSON (run in a fresh process)."""
    import Discretizers  # noqa: F401  (imported before the measurement)

    X, y = make_data(n, classes)
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # resets the peak-RSS mark to the current RSS
    before = rss_kib("VmRSS")
    train_ours(criterion, X, y, classes)
    peak = (rss_kib("VmHWM") - before) * 1024
    print(json.dumps({"peak_bytes": peak, "x_bytes": X.nbytes}))


def run_probe(criterion, n, classes):
    command = [sys.executable, os.path.abspath(__file__), "--probe", criterion, str(n),
               str(classes)]
    done = subprocess.run(command, capture_output=True, text=True, check=True, timeout=600)
    return json.loads(done.stdout.strip().splitlines()[-1])


def run(n, class_counts, criteria, repeats):
    rows, notes = [], []
    for criterion in criteria:
        for classes in class_counts:
            X, y = make_data(n, classes)
            ratios, ours_times, sklearn_times = [], [], []
            for _ in range(repeats):
                ours_time, discretizer = timed(lambda: train_ours(criterion, X, y, classes))
                sklearn_time, tree = timed(lambda: train_sklearn(criterion, X, y))
                ratios.append(ours_time / sklearn_time)
                ours_times.append(ours_time)
                sklearn_times.append(sklearn_time)
            if tree.get_n_leaves() != discretizer.numLeaves:
                notes.append(f"{criterion} {classes} classes: {discretizer.numLeaves} leaves here, "
                             f"{tree.get_n_leaves()} in scikit-learn")
            peak = run_probe(criterion, n, classes)
            rows.append((criterion, str(classes), str(discretizer.numLeaves),
                         f"{statistics.median(ours_times):.3f}",
                         f"{statistics.median(sklearn_times):.3f}",
                         f"{statistics.median(ratios):.2f}",
                         f"{min(ratios):.2f}-{max(ratios):.2f}",
                         f"{peak['peak_bytes'] / peak['x_bytes']:.2f}"))
            print("  ".join(rows[-1]), file=sys.stderr, flush=True)

    header = ("criterion", "classes", "leaves", "ours s", "sklearn s", "x sklearn", "range",
              "peak / X")
    widths = [max(len(row[i]) for row in rows + [header]) for i in range(len(header))]
    print(f"\nTrain, n={n:.0e}, best-first {LEAVES} leaves: median seconds and ratio (ours / "
          f"scikit-learn) over {repeats} alternated repeats")
    for row in [header, tuple("-" * w for w in widths)] + rows:
        print("  ".join(cell.rjust(w) for cell, w in zip(row, widths)))
    for note in notes:
        print("note:", note)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=10**6)
    parser.add_argument("--classes", type=int, nargs="+", default=[2, 10, 100, 1000])
    parser.add_argument("--criteria", nargs="+", choices=("gini", "entropy"),
                        default=["gini", "entropy"])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--probe", nargs=3, metavar=("CRITERION", "N", "CLASSES"))
    arguments = parser.parse_args()
    if arguments.probe:
        criterion, n, classes = arguments.probe
        probe(criterion, int(n), int(classes))
    else:
        run(arguments.n, arguments.classes, arguments.criteria, arguments.repeats)


if __name__ == "__main__":
    main()
