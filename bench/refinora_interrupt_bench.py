"""How soon Refinora answers Ctrl-C, beside how soon a user would be answered without it.

A regression flexform tree is refined with a huge n_runs (every sweep commits, so the call
would run for days); a timer thread sends SIGINT to the process at moments spread over the
first sweeps, and the script prints the time from the signal to the KeyboardInterrupt. The
alternative a user has without it is one sweep per call (n_runs=1) with Ctrl-C answered
between calls: its latency is up to one sweep, so the script prints the ratio of the latency
to the time of one sweep, measured in the same run. After every interruption the tree must
still route every sample. It also prints what asking costs: the same refinement on the main
thread (asked before every node visit and candidate training) and on another thread (where
Python handles no signal, so nothing is asked).

Shapes: `default` is a tree of depth 6 over --samples samples (10^5) and 10 features;
`large` is a tree of depth 2 over 10^6 samples and 50 features, where one node visit trains 50
candidates on up to 10^6 care samples, so asking only between node visits would answer after
seconds (about 5 minutes in all, most of it fitting a fresh tree for every interruption).

Usage, after scripts/setup.sh:
.venv/bin/python bench/refinora_interrupt_bench.py [--shape default|large] [--samples N]
"""

import argparse
import os
import signal
import sys
import threading
import time

import numpy as np

import FlexformTrees
import Refinora


SHAPES = {  # samples (None: --samples), features, tree depth, fractions of a sweep, repeats
    "default": (None, 10, 6, (0.1, 0.35, 0.6, 0.85, 0.95, 1.3, 1.9, 2.5), 3),
    "large": (1_000_000, 50, 2, (0.1, 0.3, 0.5, 0.7, 0.9), 1),
}
TREE_DEPTH = 6
STARTED = time.perf_counter()


def progress(message):
    """One line on stderr, at once, as a measurement starts or ends, with the seconds since the
    script started: the figures come only at the end, after a minute or more."""
    print(f"[{time.perf_counter() - STARTED:6.1f} s] {message}", file=sys.stderr, flush=True)


def data(n_samples, n_features, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n_samples, n_features)).astype(np.float32)
    y = 5 + np.sin(2 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.1 * rng.normal(size=n_samples)
    return X, y.astype(np.float32)


def fitted(X, y):
    tree = FlexformTrees.RegressionFlexformTree("squared_error", max_tree_depth=TREE_DEPTH,
                                                max_leaf_nodes=2)
    return tree.fit(X, y)


def interrupted_after(tree, X, y, delay):
    """Seconds from SIGINT, sent `delay` seconds into the call, to the KeyboardInterrupt."""
    sent = []

    def send():
        time.sleep(delay)
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Thread(target=send)
    try:
        # Started inside the try: on tiny data the signal may come before the call does.
        timer.start()
        Refinora.Refinora(tree, X, y, n_runs=10**12, lambda_=1e6)
    except KeyboardInterrupt:
        answered = time.perf_counter()
    else:
        raise AssertionError("the refinement ended before the signal")
    timer.join()
    return answered - sent[0]


def seconds_on_thread(X, y, main_thread):
    tree = fitted(X, y)
    elapsed = []

    def refine():
        start = time.perf_counter()
        Refinora.Refinora(tree, X, y, n_runs=2, lambda_=1e6)
        elapsed.append(time.perf_counter() - start)

    if main_thread:
        refine()
    else:
        worker = threading.Thread(target=refine)
        worker.start()
        worker.join()
    progress(f"two sweeps on {'the main' if main_thread else 'another'} thread: "
             f"{elapsed[0] * 1e3:.1f} ms")
    return elapsed[0]


def main():
    global TREE_DEPTH
    # Started with SIGINT ignored (a background job, nohup), Python never turns the signals
    # this script sends itself into KeyboardInterrupt: the default handler goes back first.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shape", choices=sorted(SHAPES), default="default")
    parser.add_argument("--samples", type=int, default=100_000)
    args = parser.parse_args()
    samples, features, TREE_DEPTH, fractions, repeats = SHAPES[args.shape]
    args.samples = samples or args.samples
    progress(f"shape {args.shape}: making the data and fitting the tree")
    X, y = data(args.samples, features)

    tree = fitted(X, y)
    sweeps = []
    for _ in range(repeats):
        start = time.perf_counter()
        Refinora.Refinora(tree, X, y, n_runs=1, lambda_=1e6)
        sweeps.append(time.perf_counter() - start)
        progress(f"one sweep, {len(sweeps)} of {repeats}: {sweeps[-1] * 1e3:.1f} ms")
    sweep = float(np.median(sweeps))

    latencies = []
    # Moments spread over the first sweeps, so that some fall in the root's visit (the
    # longest: it comes last in a sweep and sees every sample).
    for delay in (sweep * fraction for fraction in fractions):
        tree = fitted(X, y)
        latencies.append(interrupted_after(tree, X, y, delay))
        progress(f"SIGINT {delay * 1e3:.0f} ms into the call, {len(latencies)} of "
                 f"{len(fractions)}: answered after {latencies[-1] * 1e3:.1f} ms")
        assert tree.apply(X).shape == (args.samples,)
    worst = max(latencies)
    asked = min(seconds_on_thread(X, y, True) for _ in range(repeats))
    unasked = min(seconds_on_thread(X, y, False) for _ in range(repeats))
    print(f"shape {args.shape}: {args.samples} samples x {features} features, tree depth "
          f"{TREE_DEPTH}, {tree.node_count} nodes")
    print(f"one sweep (n_runs=1, answered between calls): {sweep * 1e3:.1f} ms")
    print("SIGINT to KeyboardInterrupt: " +
          ", ".join(f"{latency * 1e3:.1f}" for latency in latencies) + " ms")
    print(f"worst latency: {worst * 1e3:.1f} ms = {worst / sweep:.3f} x one sweep")
    print(f"two sweeps on the main thread (asked): {asked * 1e3:.1f} ms; on another thread "
          f"(not asked): {unasked * 1e3:.1f} ms; asked / not asked = {asked / unasked:.3f}")


if __name__ == "__main__":
    main()
