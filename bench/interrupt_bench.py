"""How soon a long Train or fit answers Ctrl-C, and what asking costs a Train that runs to its end.

Latency. Each case runs in a fresh interpreter: it trains (or fits) its object once on small
data, then starts the long call; another process (this script) sends it SIGINT at a chosen
moment into the call, and the case reports the time from the signal to its KeyboardInterrupt and
whether the object still holds its small training. The alternative a user has is the call with
Ctrl-C answered only when it returns, so the script also times one uninterrupted call of the case
and prints the worst latency over the time of that call (cases marked slow are not timed whole
unless --whole-slow is given: their whole call takes one to two minutes).

Cases, on the shapes that answered late before: every class of Discretizers (univariate Gini
and absolute error over 10^6 samples, unlimited growth; categorical Gini over 10^6 samples and
50 indicator rows; categorical absolute error over 10^5 and, with --shape large, 10^6 samples
and 50 indicator rows) and both flexform trees fitted at depth 14 over 10^5 samples and 30
features (five classes for the classification tree).

Cost, with --base DIR (a build of the modules without the stop check, e.g. from a detached
checkout of the previous commit): Train at 10^6 samples and the classification fit, each
timed (fastest of three calls) in a fresh interpreter, alternating between this build and the
base build --rounds times; the script prints the medians, their ratio and the range of the
ratios of each round.

Usage, after scripts/setup.sh:
PYTHONPATH=build/dev .venv/bin/python bench/interrupt_bench.py [--shape default|large]
    [--samples-scale S] [--base build/base] [--rounds 5] [--whole-slow]
"""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import time

STARTED = time.perf_counter()
CASE_TIME_LIMIT = 600.0  # seconds for one child
COST_REPEATS = 3  # calls per interpreter in the cost comparison; the fastest counts

# name: (data builder, samples, features, criterion, slow, delays in seconds into the call)
CASES = {
    "UnivariateClassificationDiscretizer gini": (
        "univariate_labels", 10**6, 1, "gini", False, (0.05, 0.3, 1.0, 2.5)),
    "UnivariateRegressionDiscretizer absolute_error": (
        "univariate_targets", 10**6, 1, "absolute_error", True, (0.05, 0.3, 0.7, 1.2, 3.0)),
    "CategoricalClassificationDiscretizer gini": (
        "indicator_labels", 10**6, 50, "gini", False, (0.05, 0.3, 1.0, 2.0)),
    "CategoricalRegressionDiscretizer absolute_error": (
        "indicator_targets", 10**5, 50, "absolute_error", False, (0.05, 0.5, 2.0, 5.0)),
    "ClassificationFlexformTree fit depth 14": (
        "numeric_labels", 10**5, 30, "gini", False, (0.05, 0.3, 1.0, 2.0)),
    "RegressionFlexformTree fit depth 14": (
        "numeric_targets", 10**5, 30, "squared_error", False, (0.05, 0.3, 1.0, 2.0)),
}
LARGE_CASES = {
    "CategoricalRegressionDiscretizer absolute_error, 10^6": (
        "indicator_targets", 10**6, 50, "absolute_error", True, (0.2, 2.0, 10.0)),
    # One absolute-error router over every sample of the root takes seconds by itself.
    "RegressionFlexformTree fit, absolute_error, 10^6": (
        "numeric_targets", 10**6, 2, "absolute_error", True, (0.2, 0.8)),
}
# The timings of the cost comparison: name, data builder, samples, features, criterion, limits.
COST_CASES = (
    ("univariate gini, unlimited", "univariate_labels", 10**6, 1, "gini", {}),
    ("univariate absolute_error, depth 8", "univariate_targets", 10**6, 1, "absolute_error",
     {"maxDepth": 8}),
    ("categorical gini, 50 rows", "indicator_labels", 10**6, 50, "gini", {}),
    ("categorical squared_error, 50 rows", "indicator_targets", 10**6, 50, "squared_error", {}),
    ("classification fit, depth 14", "numeric_labels", 10**5, 30, "gini", {}),
)

# What a child runs: it builds the data and the object of its case, then either times one
# whole call, or trains the object on a small slice and reports the interrupt of the long call.
CHILD = r'''
import json, signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)  # also when started with it ignored
import numpy as np
import Discretizers, FlexformTrees

builder, samples, features, criterion, mode, limits, repeats = json.loads(sys.argv[1])
rng = np.random.default_rng(0)
if builder.startswith("indicator"):
    categories = rng.integers(0, features, size=samples)
    X = np.zeros((samples, features), np.float32)
    X[np.arange(samples), categories] = 1
    signal_part = 0.1 * categories
else:
    X = rng.normal(size=(samples, features)).astype(np.float32)
    signal_part = X[:, 0] + (X[:, 1] * X[:, 2] if features > 2 else 0)
# Noisier for one feature, so that its unlimited tree grows many leaves.
noisy = signal_part + (1.0 if builder.startswith("univariate") else 0.3) * rng.normal(size=samples)
if builder.endswith("labels"):
    cuts = {"numeric_labels": [-1, -0.3, 0.3, 1], "indicator_labels": [0.5]}.get(builder, [0.0])
    y = np.digitize(noisy, cuts).astype(np.uint64)
else:
    y = noisy.astype(np.float32)
indices = np.arange(features, dtype=np.uint64)
classes = int(y.max()) + 1 if y.dtype == np.uint64 else None
name = {"univariate_labels": "UnivariateClassificationDiscretizer",
        "univariate_targets": "UnivariateRegressionDiscretizer",
        "indicator_labels": "CategoricalClassificationDiscretizer",
        "indicator_targets": "CategoricalRegressionDiscretizer"}.get(builder)
if name is None:
    tree_class = (FlexformTrees.ClassificationFlexformTree if builder == "numeric_labels"
                  else FlexformTrees.RegressionFlexformTree)
    target = tree_class(criterion, max_tree_depth=14)
    call = lambda rows: target.fit(X[rows], y[rows])
    state = lambda: target.predict(X[:1000]).tolist()
else:
    target = getattr(Discretizers, name)(criterion)
    def call(rows):
        arguments = (X[rows], indices, y[rows]) + ((classes,) if classes else ())
        target.Train(*arguments, **limits)
    state = lambda: (target.numLeaves, target.transform(X[:1000]).tolist())

if mode == "whole":
    seconds = []
    for _ in range(repeats):
        start = time.perf_counter()
        call(slice(None))
        seconds.append(time.perf_counter() - start)
    print(json.dumps({"seconds": min(seconds)}))
    sys.exit()
call(slice(0, 2000))
before = state()
print("ready", flush=True)
try:
    call(slice(None))
    outcome = {"interrupted": False}
except KeyboardInterrupt:
    outcome = {"interrupted": True, "answered": time.perf_counter()}
if not outcome["interrupted"]:
    try:  # the signal still comes
        time.sleep(600)
    except KeyboardInterrupt:
        pass
outcome["kept"] = state() == before
print(json.dumps(outcome), flush=True)
'''


def progress(message):
    """One line on stderr, at once, with the seconds since the script started: the figures come
    only at the end."""
    print(f"[{time.perf_counter() - STARTED:6.1f} s] {message}", file=sys.stderr, flush=True)


def child(arguments, build=None):
    environment = dict(os.environ)
    if build is not None:
        environment["PYTHONPATH"] = build
    return subprocess.Popen([sys.executable, "-c", CHILD, json.dumps(arguments)],
                            stdout=subprocess.PIPE, text=True, env=environment)


def last_json(process):
    output, _ = process.communicate(timeout=CASE_TIME_LIMIT)
    if process.returncode != 0:
        raise RuntimeError(f"case failed with status {process.returncode}: {output}")
    return json.loads(output.strip().splitlines()[-1])


def timed(builder, samples, features, criterion, limits=None, build=None, repeats=1):
    """Seconds of the fastest of `repeats` whole calls, in a fresh interpreter."""
    arguments = [builder, samples, features, criterion, "whole", limits or {}, repeats]
    return last_json(child(arguments, build))["seconds"]


def interrupted_after(builder, samples, features, criterion, delay):
    """Seconds from SIGINT, sent `delay` seconds into the call, to the KeyboardInterrupt (None
    when the call ended first), and whether the object kept its small training."""
    process = child([builder, samples, features, criterion, "interrupt", {}, 1])
    if process.stdout.readline().strip() != "ready":
        raise RuntimeError("the case did not start its call")
    time.sleep(delay)
    sent = time.perf_counter()
    process.send_signal(signal.SIGINT)
    outcome = last_json(process)
    latency = outcome["answered"] - sent if outcome["interrupted"] else None
    return latency, outcome["kept"]


def latency_rows(cases, scale, whole_slow):
    rows = []
    for name, (builder, samples, features, criterion, slow, delays) in cases.items():
        samples = max(int(samples * scale), 2000)
        progress(f"{name}: started ({samples} samples x {features})")
        whole = None
        if whole_slow or not slow:
            whole = timed(builder, samples, features, criterion)
            progress(f"{name}: uninterrupted call {whole:.2f} s")
        latencies, tried = [], []
        for delay in (max(delay * min(scale, 1.0), 0.01) for delay in delays):
            latency, kept = interrupted_after(builder, samples, features, criterion, delay)
            if not kept:  # the call had its effect: the signal came as (or after) it returned
                latency = None
            latencies.append(latency)
            tried.append(delay)
            answer = "the call ended first" if latency is None else f"{latency * 1e3:.1f} ms"
            progress(f"{name}: SIGINT {delay:.2f} s into the call: answered after {answer}")
        rows.append((name, samples, features, whole, tried, latencies))
    return rows


def print_latencies(rows):
    print("SIGINT to KeyboardInterrupt, the object keeping its previous training (ended first:"
          " the call ended, with its new training, before the signal came)")
    for name, samples, features, whole, delays, latencies in rows:
        answered = [latency for latency in latencies if latency is not None]
        shown = ", ".join("ended first" if latency is None else f"{latency * 1e3:.1f}"
                          for latency in latencies)
        line = f"  {name}, {samples} x {features}: at " + ", ".join(
            f"{delay:g}" for delay in delays) + f" s into the call: {shown} ms"
        if answered:
            worst = max(answered)
            line += f"; worst {worst * 1e3:.1f} ms"
            if whole is not None:
                line += f" = {worst / whole:.4f} x the uninterrupted call ({whole:.2f} s)"
        print(line)


def cost_rows(base, rounds):
    rows = []
    for name, builder, samples, features, criterion, limits in COST_CASES:
        progress(f"cost of asking, {name}: started")
        ours, theirs = [], []
        for round_ in range(rounds):
            # Alternated, and the order swapped every round, so drift hits both builds alike.
            order = [("ours", None), ("base", base)]
            if round_ % 2:
                order.reverse()
            for which, build in order:
                seconds = timed(builder, samples, features, criterion, limits, build,
                                COST_REPEATS)
                (ours if which == "ours" else theirs).append(seconds)
            progress(f"cost of asking, {name}: round {round_ + 1} of {rounds}: "
                     f"{ours[-1]:.3f} s with the check, {theirs[-1]:.3f} s without")
        rows.append((name, samples, features, ours, theirs))
    return rows


def print_costs(rows, rounds):
    print(f"Train time with the check / without it (base build), medians of {rounds} "
          f"alternated runs, each the fastest of {COST_REPEATS} calls in a fresh interpreter")
    for name, samples, features, ours, theirs in rows:
        ratios = [a / b for a, b in zip(ours, theirs)]
        print(f"  {name}, {samples} x {features}: {statistics.median(ours):.3f} s / "
              f"{statistics.median(theirs):.3f} s = "
              f"{statistics.median(ours) / statistics.median(theirs):.3f} "
              f"(rounds {min(ratios):.3f} to {max(ratios):.3f})")


def main():
    # Started with SIGINT ignored (a background job, nohup), a child inherits it ignored: each
    # child puts the default handler back itself, and so does this script.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shape", choices=("default", "large"), default="default")
    parser.add_argument("--samples-scale", type=float, default=1.0,
                        help="scale every case's samples (at least 2000) and, below 1, the "
                        "moments of the signals, for a quick run")
    parser.add_argument("--whole-slow", action="store_true")
    parser.add_argument("--base", help="PYTHONPATH of a build without the stop check")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    cases = dict(CASES)
    if args.shape == "large":
        cases.update(LARGE_CASES)
    rows = latency_rows(cases, args.samples_scale, args.whole_slow)
    costs = cost_rows(os.path.abspath(args.base), args.rounds) if args.base else None
    print_latencies(rows)
    if costs:
        print_costs(costs, args.rounds)


if __name__ == "__main__":
    main()
