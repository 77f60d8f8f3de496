"""Speed and memory of the categorical discretizers against what a user would use instead.

The data: one categorical feature given as a one-hot group of 10 or 50 indicator columns
(float32, exactly one set per sample), the categories drawn with unequal frequencies; a binary
label (Gini) or a real target (squared error) whose distribution depends on the category.
Every figure is a ratio measured in the same run, from the medians of repeats in which ours and
theirs alternate:

- Train over scikit-learn's decision tree fitted on the same indicator columns with the same
  leaf limit (max_leaf_nodes = the number of categories, which lets both grow the whole
  one-vs-rest chain);
- transform of the indicator columns over the obvious NumPy mapping of one-hot rows to bins:
  the argmax of each row, looked up in a table of each category's bin, and the last bin where
  the row's largest value is not set;
- peak memory of one Train over its inputs (the indicator columns and y), each peak measured
  in a fresh subprocess as bench/discretizers_bench.py measures it.

--outputs FILE writes a digest of every result (bins, weights, predictions, per-bin statistics,
transform) per shape as JSON, so that two builds can be compared over the same shapes.

Run, after scripts/setup.sh: .venv/bin/python bench/categorical_bench.py
[--shapes 1e5x10 1e6x10 1e7x10 1e5x50] [--criteria gini squared_error] [--repeats 7]
"""

import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

from discretizers_bench import peak_of, print_table, ratio

# n samples x categories
SHAPES = {"1e5x10": (10**5, 10), "1e6x10": (10**6, 10), "1e7x10": (10**7, 10),
          "1e5x50": (10**5, 50)}
CRITERIA = ("gini", "squared_error")
TRANSFORM_SHAPE = "1e7x10"


def make_data(shape, criterion, seed=0):
    """X: (n, categories) one-hot float32; y: labels (uint64) or targets (float32)."""
    n, categories = SHAPES[shape]
    rng = np.random.default_rng(seed)
    frequencies = rng.permutation(1.0 / np.arange(1, categories + 1))
    category = rng.choice(categories, size=n, p=frequencies / frequencies.sum())
    X = np.zeros((n, categories), dtype=np.float32)
    X[np.arange(n), category] = 1.0
    if criterion == "gini":
        y = (rng.random(n) < rng.uniform(0.1, 0.9, categories)[category]).astype(np.uint64)
    else:
        y = (rng.normal(size=categories)[category] + rng.normal(size=n)).astype(np.float32)
    return X, y


def train_ours(criterion, X, y):
    import Discretizers

    features = np.arange(X.shape[1], dtype=np.uint64)
    if criterion == "gini":
        discretizer = Discretizers.CategoricalClassificationDiscretizer(criterion)
        discretizer.Train(X, features, y, 2, minGainSplit=0.0, maxLeafNodes=X.shape[1])
    else:
        discretizer = Discretizers.CategoricalRegressionDiscretizer(criterion)
        discretizer.Train(X, features, y, minGainSplit=0.0, maxLeafNodes=X.shape[1])
    return discretizer


def train_sklearn(criterion, X, y):
    from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

    tree_class = DecisionTreeClassifier if criterion == "gini" else DecisionTreeRegressor
    return tree_class(criterion=criterion, max_leaf_nodes=X.shape[1], random_state=0).fit(X, y)


def category_bins(discretizer, X):
    """Each category's bin, read off the training: the bin that holds its samples."""
    table = np.zeros(X.shape[1], dtype=np.uint64)
    categories = X.argmax(axis=1)
    for bin_index, samples in enumerate(discretizer.getInSampleDiscretizations()):
        table[categories[samples]] = bin_index
    return table


def transform_numpy(X, table, last_bin):
    best = X.argmax(axis=1)
    is_set = np.take_along_axis(X, best[:, None], axis=1)[:, 0] >= 0.5
    return np.where(is_set, table[best], np.uint64(last_bin))


def alternated_medians(calls, repeats):
    """Median seconds of each call, the calls run in turn `repeats` times; and their results."""
    times = [[] for _ in calls]
    results = [None] * len(calls)
    for _ in range(repeats):
        for position, call in enumerate(calls):
            start = time.perf_counter()
            results[position] = call()
            times[position].append(time.perf_counter() - start)
    return [statistics.median(t) for t in times], results


def digest(*arrays):
    hashed = hashlib.sha256()
    for array in arrays:
        hashed.update(np.ascontiguousarray(array).tobytes())
    return hashed.hexdigest()


def outputs_of(discretizer, X):
    return {
        "bins": digest(*discretizer.getInSampleDiscretizations()),
        "weights": discretizer.getLeafNodeWeights(),
        "predictions": digest(discretizer.getBinPredictions()),
        "transform": digest(discretizer.transform(X)),
    }


# --- the memory probe: runs in its own process -------------------------------------------------


def probe(criterion, shape):
    X, y = make_data(shape, criterion)
    import Discretizers  # noqa: F401  (imported before the measurement)

    peak, seconds = peak_of(lambda: train_ours(criterion, X, y))
    print(json.dumps({"peak_bytes": peak, "input_bytes": X.nbytes + y.nbytes,
                      "seconds": seconds}))


def run_probe(criterion, shape):
    command = [sys.executable, os.path.abspath(__file__), "--probe", criterion, shape]
    done = subprocess.run(command, capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


# --- the tables --------------------------------------------------------------------------------


def run(shapes, criteria, repeats, outputs_file):
    train_rows, transform_rows, memory_rows, notes, outputs = [], [], [], [], {}
    for shape in shapes:
        for criterion in criteria:
            X, y = make_data(shape, criterion)
            (ours_time, sklearn_time), (discretizer, tree) = alternated_medians(
                [lambda: train_ours(criterion, X, y), lambda: train_sklearn(criterion, X, y)],
                repeats)
            if tree.get_n_leaves() != discretizer.numLeaves:
                notes.append(f"{shape} {criterion}: {discretizer.numLeaves} leaves here, "
                             f"{tree.get_n_leaves()} in scikit-learn")
            train_rows.append((shape, criterion, str(discretizer.numLeaves), f"{ours_time:.4f}",
                               f"{sklearn_time:.4f}", ratio(ours_time, sklearn_time)))
            print("  ".join(train_rows[-1]), file=sys.stderr, flush=True)
            outputs[f"{shape} {criterion}"] = outputs_of(discretizer, X)

            if shape == TRANSFORM_SHAPE and criterion == criteria[0]:
                table = category_bins(discretizer, X)
                last_bin = len(discretizer.getLeafNodeWeights()) - 1
                (ours_time, numpy_time), (bins, mapped) = alternated_medians(
                    [lambda: discretizer.transform(X),
                     lambda: transform_numpy(X, table, last_bin)], repeats)
                if not np.array_equal(bins, mapped):
                    notes.append(f"{shape}: transform and the NumPy mapping differ")
                transform_rows.append((shape, f"{1e3 * ours_time:.1f}", f"{1e3 * numpy_time:.1f}",
                                       ratio(ours_time, numpy_time)))

            peak = run_probe(criterion, shape)
            memory_rows.append((shape, criterion, f"{peak['input_bytes'] / 2**20:.1f}",
                                f"{peak['peak_bytes'] / 2**20:.1f}",
                                f"{peak['peak_bytes'] / peak['input_bytes']:.2f}"))

    print_table("Train: median seconds and ratio (ours / scikit-learn)",
                ("shape", "criterion", "leaves", "ours s", "sklearn s", "x sklearn"), train_rows)
    if transform_rows:
        print_table("transform: median milliseconds and ratio (ours / NumPy argmax mapping)",
                    ("shape", "ours ms", "numpy ms", "x numpy"), transform_rows)
    print_table("Peak memory of one Train over its inputs (indicator columns and y), fresh process",
                ("shape", "criterion", "inputs MB", "peak MB", "x inputs"), memory_rows)
    print(f"\nshape: samples x categories. Medians of {repeats} alternated repeats.")
    for note in notes:
        print("note:", note)
    if outputs_file:
        with open(outputs_file, "w") as written:
            json.dump(outputs, written, indent=1, sort_keys=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shapes", nargs="+", choices=list(SHAPES), default=list(SHAPES))
    parser.add_argument("--criteria", nargs="+", choices=CRITERIA, default=list(CRITERIA))
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--outputs", metavar="FILE")
    parser.add_argument("--probe", nargs=2, metavar=("CRITERION", "SHAPE"))
    arguments = parser.parse_args()
    if arguments.probe:
        probe(*arguments.probe)
    else:
        run(arguments.shapes, arguments.criteria, arguments.repeats, arguments.outputs)


if __name__ == "__main__":
    main()
