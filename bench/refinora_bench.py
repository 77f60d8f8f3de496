"""Refinora on a depth-6 flexform tree over 10^5 samples, beside scikit-learn's decision tree.

Data shapes (--shape, default all):
- bundled: the breast cancer data (first 20 of its 30 features, classification) and the
  diabetes data (10 features, regression), both bundled with scikit-learn. The original
  samples are split into a training and a held-out part; the training part is replicated with
  small Gaussian noise (5% of each feature's spread) to reach the sample count. The held-out
  part stays as it is.
- normal: independent standard normal features; the label is the sign (the target the value)
  of x0 * x1 + x2 plus noise, an interaction no single threshold finds.
- tied: the normal shape with every feature rounded to one of 8 values.
- skewed: the normal shape with every feature exponentiated (lognormal).
- wide: the normal shape with 100 features.
Synthetic shapes hold 30% more samples than trained on; that part is held out.

For each task the script fits a FlexformTrees tree of depth 6 with binary routers, then runs
Refinora one sweep at a time until a sweep changes no router (at most --max-sweeps), and
prints the time per sweep against the fit of a scikit-learn decision tree of the same depth on
the same data (both measured in this run), and the training and held-out accuracy
(classification) or mean squared error (regression) before and after. The peak memory of the
first sweep is measured in a fresh process that does nothing else, against the size of X.

Usage, after scripts/setup.sh: .venv/bin/python bench/refinora_bench.py [--samples N] [--shape S]
"""

import argparse
import ctypes
import gc
import subprocess
import sys
import time

import numpy as np
from sklearn.datasets import load_breast_cancer, load_diabetes
from sklearn.model_selection import train_test_split
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

import FlexformTrees
import Refinora

DEPTH = 6
STARTED = time.perf_counter()


def progress(message):
    """One line on stderr, at once, as a step starts or ends, with the seconds since the script
    started: a run takes minutes, and stdout keeps only the figures."""
    print(f"[{time.perf_counter() - STARTED:6.1f} s] {message}", file=sys.stderr, flush=True)


def replicated(X, y, n_samples, seed):
    """n_samples noisy copies of the rows of X (5% of each feature's spread), with labels."""
    rng = np.random.default_rng(seed)
    rows = rng.integers(0, X.shape[0], n_samples)
    noise = rng.normal(scale=0.05, size=(n_samples, X.shape[1])) * X.std(axis=0)
    return np.ascontiguousarray(X[rows] + noise, np.float32), y[rows]


def rss_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field + " not found")


def reset_peak_rss():
    """Returns freed heap memory to the system, so that what the next step allocates shows in
    the resident size, and makes the peak resident size start again from the present one."""
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    gc.collect()
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")


def router_state(tree):
    return [(tree.routing_features(n), tree.bin_to_partition(n), tree.thresholds(n))
            for n in range(tree.node_count)]


def refine_by_sweeps(tree, X, y, max_sweeps):
    """One sweep per call until a sweep leaves every router as it was; returns the sweep
    count and the seconds per sweep."""
    times = []
    state = router_state(tree)
    for _ in range(max_sweeps):
        start = time.perf_counter()
        Refinora.Refinora(tree, X, y, n_runs=1)
        times.append(time.perf_counter() - start)
        progress(f"  sweep {len(times)}: {times[-1]:.3f} s")
        new_state = router_state(tree)
        if new_state == state:
            break
        state = new_state
    return len(times), float(np.mean(times))


def first_sweep_peak_mib(tree, X, y):
    """The peak memory, in MiB, that one sweep adds to what the process already holds."""
    reset_peak_rss()
    baseline = rss_kib("VmRSS")
    Refinora.Refinora(tree, X, y, n_runs=1)
    return (rss_kib("VmHWM") - baseline) / 1024


def timed(call):
    start = time.perf_counter()
    result = call()
    return result, time.perf_counter() - start


def accuracy(model, X, y):
    return float(np.mean(model.predict(X) == y))


def mean_squared_error(model, X, y):
    return float(np.mean((model.predict(X) - y) ** 2))


def synthetic(shape, n_features, label_type, n_samples):
    """Features of one synthetic shape and their labels (classification) or targets."""
    rng = np.random.default_rng(7)
    X = rng.normal(size=(n_samples, n_features))
    signal = X[:, 0] * X[:, 1] + X[:, 2] + rng.normal(scale=0.3, size=n_samples)
    if shape == "tied":
        X = np.clip(np.round(X * 2), -4, 3)
    elif shape == "skewed":
        X = np.exp(X)
    y = (signal > 0).astype(label_type) if label_type == np.uint64 else signal.astype(label_type)
    return np.ascontiguousarray(X, np.float32), y


def task_data(load, n_features, label_type, n_samples, shape):
    if shape != "bundled":
        if shape == "wide":
            n_features = 100
        X, y = synthetic(shape, n_features, label_type, n_samples + n_samples * 3 // 10)
        return X[:n_samples], y[:n_samples], X[n_samples:], y[n_samples:]
    X_all, y_all = load(return_X_y=True)
    X_all = X_all[:, :n_features]
    X_train0, X_test, y_train0, y_test = train_test_split(X_all, y_all, test_size=0.3,
                                                          random_state=0)
    X, y = replicated(X_train0, y_train0.astype(label_type), n_samples, seed=1)
    return X, y, np.ascontiguousarray(X_test, np.float32), y_test.astype(label_type)


def memory_in_fresh_processes(name, shape, args):
    """Runs this script for the one task's memory alone, --memory-runs times (the resident
    peak varies with where the allocator places large blocks); returns the peaks / X."""
    peaks = []
    for run in range(args.memory_runs):
        progress(f"  memory, fresh process {run + 1} of {args.memory_runs}")
        output = subprocess.run(
            [sys.executable, __file__, "--memory-of", name, "--shape", shape,
             "--samples", str(args.samples)],
            check=True, capture_output=True, text=True).stdout
        peaks.append(float(output.split()[-1]))
    return sorted(peaks)


def measure_memory(name, load, n_features, make_flexform, make_sklearn, measure, measure_name,
                   label_type, args, shape):
    X, y, _, _ = task_data(load, n_features, label_type, args.samples, shape)
    tree = make_flexform()
    tree.fit(X, y)
    print(first_sweep_peak_mib(tree, X, y) / (X.nbytes / 2**20))


def run_task(name, load, n_features, make_flexform, make_sklearn, measure, measure_name,
             label_type, args, shape):
    X, y, X_test, y_test = task_data(load, n_features, label_type, args.samples, shape)

    tree = make_flexform()
    _, fit_seconds = timed(lambda: tree.fit(X, y))
    progress(f"  flexform tree fitted: {fit_seconds:.3f} s")
    sklearn_tree = make_sklearn()
    _, sklearn_seconds = timed(lambda: sklearn_tree.fit(X, y))
    progress(f"  scikit-learn tree fitted: {sklearn_seconds:.3f} s")
    before = (measure(tree, X, y), measure(tree, X_test, y_test))
    sweeps, sweep_seconds = refine_by_sweeps(tree, X, y, args.max_sweeps)
    after = (measure(tree, X, y), measure(tree, X_test, y_test))
    sklearn_scores = (measure(sklearn_tree, X, y), measure(sklearn_tree, X_test, y_test))
    peaks_per_x = memory_in_fresh_processes(name, shape, args)

    x_mib = X.nbytes / 2**20
    data = load.__name__[5:] if shape == "bundled" else shape
    print(f"## {name} ({data}): {X.shape[0]} samples x {X.shape[1]} features, depth {DEPTH}, "
          f"{tree.node_count} nodes, X = {x_mib:.1f} MiB")
    print()
    print(f"| model | fit s | train {measure_name} | held-out {measure_name} |")
    print("|---|---|---|---|")
    print(f"| scikit-learn tree | {sklearn_seconds:.3f} | {sklearn_scores[0]:.4f} | "
          f"{sklearn_scores[1]:.4f} |")
    print(f"| flexform tree, fitted | {fit_seconds:.3f} | {before[0]:.4f} | {before[1]:.4f} |")
    print(f"| flexform tree, refined | | {after[0]:.4f} | {after[1]:.4f} |")
    print()
    print("| sweeps | s per sweep | sweep / scikit-learn fit | first sweep's peak / X, "
          "median (min-max) |")
    print("|---|---|---|---|")
    print(f"| {sweeps} | {sweep_seconds:.3f} | {sweep_seconds / sklearn_seconds:.2f} | "
          f"{float(np.median(peaks_per_x)):.2f} ({peaks_per_x[0]:.2f}-{peaks_per_x[-1]:.2f}) |")
    print()


# name: (loader, features used, flexform tree, scikit-learn tree, measure, its name, label type)
TASKS = {
    "classification": (
        load_breast_cancer, 20,
        lambda: FlexformTrees.ClassificationFlexformTree(
            "gini", max_tree_depth=DEPTH, max_leaf_nodes=2),
        lambda: DecisionTreeClassifier(max_depth=DEPTH, random_state=0),
        accuracy, "accuracy", np.uint64),
    "regression": (
        load_diabetes, 10,
        lambda: FlexformTrees.RegressionFlexformTree(
            "squared_error", max_tree_depth=DEPTH, max_leaf_nodes=2),
        lambda: DecisionTreeRegressor(max_depth=DEPTH, random_state=0),
        mean_squared_error, "MSE", np.float32),
}

SHAPES = ("bundled", "normal", "tied", "skewed", "wide")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=100_000)
    parser.add_argument("--max-sweeps", type=int, default=10)
    parser.add_argument("--task", choices=(*TASKS, "both"), default="both")
    parser.add_argument("--shape", choices=(*SHAPES, "all"), default="all")
    parser.add_argument("--memory-runs", type=int, default=3,
                        help="fresh processes that measure the peak memory, per task")
    parser.add_argument("--memory-of", choices=TASKS, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_of:
        measure_memory(args.memory_of, *TASKS[args.memory_of], args, args.shape)
        return
    for shape in SHAPES:
        if args.shape not in (shape, "all"):
            continue
        for name, task in TASKS.items():
            if args.task in (name, "both"):
                progress(f"{name}, {shape}: started")
                run_task(name, *task, args, shape)
                progress(f"{name}, {shape}: done")


if __name__ == "__main__":
    main()
