"""Refinora beside other threads and signals: a tree being refined refuses every other use
from Python, trees refined in parallel threads give the results they give one after another,
and Ctrl-C ends a long refinement with a consistent tree. Each case runs in a fresh
interpreter with a time limit and reports what happened as JSON."""

import os
import signal
import subprocess
import sys

import pytest

from isolated import run_for_json, run_script

PRELUDE = """
import json, os, signal, threading, time
import numpy as np
import FlexformTrees, Refinora

def endless(kind, n=2000, seed=0):
    # A fitted tree and data to refine it on with ENDLESS: the targets (all above every leaf
    # a dummy commit leaves empty) or labels (all 1, which an empty leaf never predicts) make
    # every sample prefer the child its node sends it to now; the unpenalized dummy router
    # then wins at every node that has samples, and committing it again counts as a change.
    # Every sweep commits, so the refinement runs until something stops it.
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3)).astype(np.float32)
    if kind == "regression":
        y = (5 + X[:, 0] + 0.1 * rng.normal(size=n)).astype(np.float32)
        tree = FlexformTrees.RegressionFlexformTree(max_tree_depth=2, max_leaf_nodes=2)
        return tree.fit(X, y), X, y
    labels = (X[:, 0] + 0.3 * rng.normal(size=n) > 0).astype(np.uint64)
    tree = FlexformTrees.ClassificationFlexformTree(max_tree_depth=2, max_leaf_nodes=2)
    return tree.fit(X, labels), X, np.ones(n, np.uint64)

ENDLESS = dict(n_runs=10**12, lambda_=1e6)

def being_refined(tree):
    try:
        tree.node_count
    except RuntimeError as error:
        if "being refined" in str(error):
            return True
        raise
    return False

def wait_for_refinement(tree, limit=60.0):
    deadline = time.monotonic() + limit
    while not being_refined(tree):
        if time.monotonic() > deadline:
            raise AssertionError("the tree was never marked as being refined")
        time.sleep(0.001)

def interrupt_once_refining(tree, settle=0.0):
    # Sends Ctrl-C to the process once the refinement has marked the tree.
    wait_for_refinement(tree)
    time.sleep(settle)
    os.kill(os.getpid(), signal.SIGINT)

def refine_until_interrupted(tree, X, y):
    try:
        Refinora.Refinora(tree, X, y, **ENDLESS)
    except KeyboardInterrupt:
        return True
    return False
"""


@pytest.mark.parametrize("kind", ["classification", "regression"])
def test_every_use_of_a_tree_being_refined_is_refused(kind):
    outcome = run_for_json(PRELUDE + f"""
from member_uses import member_uses, outcomes, tree_arguments

tree, X, y = endless({kind!r})
refusals = {{}}

def probe():
    try:
        wait_for_refinement(tree)
        # The tree is refused before any argument is looked at.
        uses = member_uses(tree, tree_arguments(X, y))
        uses["Refinora"] = lambda: Refinora.Refinora(tree, X, y, n_runs=1)
        refusals.update(outcomes(uses))
    finally:
        os.kill(os.getpid(), signal.SIGINT)

prober = threading.Thread(target=probe)
prober.start()
interrupted = refine_until_interrupted(tree, X, y)
prober.join()
# Once the call has ended, the tree serves every use again.
predicted = tree.predict(X)
Refinora.Refinora(tree, X, y, n_runs=1)
print(json.dumps({{"interrupted": interrupted, "refusals": refusals,
                  "predicted": len(predicted), "node_count": tree.node_count}}))
""")
    assert outcome["interrupted"]
    refusals = outcome["refusals"]
    assert {"fit", "predict", "apply", "node_count", "children", "thresholds", "_drop_model",
            "_set_root_index", "_truncate_leaf_tables", "Refinora"} <= set(refusals)
    for name, refusal in refusals.items():
        assert refusal is not None, name
        error, text = refusal
        assert error == "RuntimeError" and "being refined" in text, (name, refusal)
    assert outcome["predicted"] == 2000 and outcome["node_count"] > 1


def test_trees_refined_in_parallel_threads_match_those_refined_one_after_another():
    outcome = run_for_json(PRELUDE + """
def fitted(index):
    rng = np.random.default_rng(index)
    X = rng.normal(size=(400, 4)).astype(np.float32)
    if index % 2:
        y = (np.sin(2 * X[:, 0]) + X[:, 1] * X[:, 2]).astype(np.float32)
        tree = FlexformTrees.RegressionFlexformTree(max_tree_depth=3, max_leaf_nodes=2)
    else:
        y = (X[:, 0] + 0.7 * X[:, 1] * X[:, 2] > 0).astype(np.uint64)
        tree = FlexformTrees.ClassificationFlexformTree(max_tree_depth=3, max_leaf_nodes=2)
    return tree.fit(X, y), X, y

def state(tree, X):
    return [tree.predict(X).tolist(), tree.apply(X).tolist()] + [
        (tree.routing_features(n), tree.bin_to_partition(n), tree.thresholds(n))
        for n in range(tree.node_count)]

runs = range(6)
as_fitted = [state(*fitted(index)[:2]) for index in runs]
one_after_another = []
for index in runs:
    tree, X, y = fitted(index)
    Refinora.Refinora(tree, X, y, n_runs=4)
    one_after_another.append(state(tree, X))

jobs = [fitted(index) for index in runs]
errors = []
start = threading.Barrier(len(jobs))

def refine(tree, X, y):
    try:
        start.wait()
        Refinora.Refinora(tree, X, y, n_runs=4)
    except Exception as error:
        errors.append(repr(error))

threads = [threading.Thread(target=refine, args=job) for job in jobs]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
in_parallel = [state(tree, X) for tree, X, _ in jobs]
print(json.dumps({"errors": errors, "same": in_parallel == one_after_another,
                  "changed": [s != f for s, f in zip(in_parallel, as_fitted)]}))
""")
    assert outcome["errors"] == []
    assert outcome["same"]
    assert any(outcome["changed"])


@pytest.mark.parametrize("kind", ["classification", "regression"])
def test_ctrl_c_ends_a_long_refinement_with_a_consistent_tree(kind):
    outcome = run_for_json(PRELUDE + f"""
tree, X, y = endless({kind!r})
def routers():
    return [(tree.logical_features(n), tree.bin_to_partition(n)) for n in range(tree.node_count)]

fitted_routers = routers()
sender = threading.Thread(target=interrupt_once_refining, args=(tree, 0.2))
sender.start()
interrupted = refine_until_interrupted(tree, X, y)
sender.join()

# Brute-force leaf statistics over the leaves the samples reach now.
leaves = tree.apply(X)
stale = []
for node in range(tree.node_count):
    if not tree.is_leaf(node):
        continue
    members = leaves == node
    if {kind!r} == "regression":
        expected = [float(np.mean(y[members].astype(np.float64)))] if members.any() else [0.0]
        got = tree.leaf_values(node)
        close = np.allclose(got, expected, rtol=1e-6, atol=1e-6)
        if tree.node_sample_counts(node) != int(members.sum()) or not close:
            stale.append(node)
    else:
        expected = [[float(np.sum(members & (y == c))) for c in range(2)]]
        if tree.node_class_weights(node) != expected:
            stale.append(node)
print(json.dumps({{"interrupted": interrupted, "stale": stale,
                  "routers_changed": fitted_routers != routers(),
                  "predicted": len(tree.predict(X))}}))
""")
    assert outcome["interrupted"]
    assert outcome["stale"] == []
    assert outcome["routers_changed"]
    assert outcome["predicted"] == 2000


def test_ctrl_c_during_a_long_node_visit_stops_it_before_it_commits():
    # One internal node over 500,000 samples of 50 features: its visit trains 50 candidates
    # for seconds and, lambda_ being huge, would then commit the unpenalized dummy router.
    # Ctrl-C arrives among those trainings; the visit stops there and the root keeps its router.
    outcome = run_for_json(PRELUDE + """
rng = np.random.default_rng(0)
X = rng.normal(size=(500_000, 50)).astype(np.float32)
y = (X[:, 0] + 0.1 * rng.normal(size=len(X))).astype(np.float32)
tree = FlexformTrees.RegressionFlexformTree(max_tree_depth=1, max_leaf_nodes=2).fit(X, y)
def router():
    return [tree.router_kind(tree.root), tree.routing_features(tree.root),
            tree.thresholds(tree.root), tree.bin_to_partition(tree.root)]
fitted_router = router()
sender = threading.Thread(target=interrupt_once_refining, args=(tree, 0.3))
sender.start()
interrupted = refine_until_interrupted(tree, X, y)
sender.join()
print(json.dumps({"interrupted": interrupted, "kept": router() == fitted_router,
                  "routed": len(tree.apply(X))}))
""", timeout=120)
    assert outcome == {"interrupted": True, "kept": True, "routed": 500_000}


def test_a_signal_handler_that_does_not_raise_lets_the_refinement_go_on():
    outcome = run_for_json(PRELUDE + """
tree, X, y = endless("regression")
seen = []
signal.signal(signal.SIGINT, lambda number, frame: seen.append(number))
sender = threading.Thread(target=interrupt_once_refining, args=(tree,))
sender.start()
Refinora.Refinora(tree, X, y, n_runs=1000, lambda_=1e6)
sender.join()
print(json.dumps({"seen": seen}))
""")
    assert outcome["seen"] == [2]


@pytest.mark.parametrize("kind", ["classification", "regression"])
def test_a_daemon_thread_inside_a_refinement_at_exit_lets_the_process_exit_cleanly(kind):
    # The daemon thread keeps making short refinement calls, so one of them ends, and asks for
    # the interpreter lock back, while module teardown is still running (2,000 objects whose
    # __del__ sleeps 1 ms); CPython then ends that thread.
    done = run_script(PRELUDE + f"""
import sys, types
tree, X, y = endless({kind!r})
def refine_forever():
    while True:
        Refinora.Refinora(tree, X, y, n_runs=3, lambda_=1e6)
threading.Thread(target=refine_forever, daemon=True).start()
wait_for_refinement(tree)

class SlowToDelete:
    def __del__(self, sleep=time.sleep):
        sleep(0.001)
teardown = types.ModuleType("slow_teardown")
teardown.objects = [SlowToDelete() for _ in range(2000)]
sys.modules["slow_teardown"] = teardown
del teardown
print("main thread returns", flush=True)
""", timeout=60)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.strip() == "main thread returns"


@pytest.mark.parametrize("use", ["predict", "apply", "fit", "children"])
def test_a_refinement_that_starts_while_a_call_converts_its_arguments_is_seen(use):
    # The argument's conversion runs Python code, during which the main thread starts an
    # endless refinement; once converted, the call must not touch the model being edited.
    outcome = run_for_json(PRELUDE + f"""
tree, X, y = endless("regression")
converting = threading.Event()

def wait_for_the_refinement():
    converting.set()
    wait_for_refinement(tree)

class Features:
    def __array__(self, dtype=None, copy=None):
        wait_for_the_refinement()
        return X

class Node:
    def __index__(self):
        wait_for_the_refinement()
        return 0

calls = {{"predict": lambda: tree.predict(Features()), "apply": lambda: tree.apply(Features()),
         "fit": lambda: tree.fit(Features(), y), "children": lambda: tree.children(Node())}}
refusal = []

def use():
    try:
        calls[{use!r}]()
        refusal.append(None)
    except Exception as error:
        refusal.append([type(error).__name__, str(error)])
    finally:
        os.kill(os.getpid(), signal.SIGINT)

user = threading.Thread(target=use)
user.start()
converting.wait(60)
interrupted = refine_until_interrupted(tree, X, y)
user.join()
print(json.dumps({{"interrupted": interrupted, "refusal": refusal[0]}}))
""")
    assert outcome["interrupted"]
    error, text = outcome["refusal"]
    assert error == "RuntimeError" and "being refined" in text


@pytest.mark.parametrize("collections_before", [1, 4])
def test_a_refinement_that_starts_while_a_view_builds_its_result_changes_nothing_it_reads(
        collections_before):
    # The collector runs Python code (its callbacks) while a view makes its Python objects;
    # here that code lets a refinement start on the tree and commit at the node being read.
    outcome = run_for_json(PRELUDE + f"""
import gc

rng = np.random.default_rng(0)
n = 2000
X = rng.normal(size=(n, 6)).astype(np.float32)
labels = (X[:, 0] + 0.3 * rng.normal(size=n) > 0).astype(np.uint64)
pairs = [(a, b) for a in range(6) for b in range(a + 1, 6)]
tree = FlexformTrees.ClassificationFlexformTree(max_tree_depth=2, max_leaf_nodes=2)
tree.fit(X, labels, pair_candidates=pairs)
before = tree.pair_candidates(tree.root)
start = threading.Event()

def refine():
    start.wait()
    Refinora.Refinora(tree, X, np.ones(n, np.uint64), n_runs=30, lambda_=1e6)

refiner = threading.Thread(target=refine)
refiner.start()
skipped = [{collections_before}]

def collecting(phase, info):
    if phase != "start" or start.is_set():
        return
    if skipped[0] > 0:
        skipped[0] -= 1
        return
    start.set()
    wait_for_refinement(tree)
    time.sleep(0.3)

gc.callbacks.append(collecting)
thresholds = gc.get_threshold()
gc.set_threshold(1)
try:
    read = tree.pair_candidates(tree.root)
    refusal = None
except RuntimeError as error:
    read, refusal = None, str(error)
finally:
    gc.set_threshold(*thresholds)
    gc.callbacks.remove(collecting)
    start.set()
refiner.join()
print(json.dumps({{"same": read == before, "refusal": refusal, "candidates": len(before)}}))
""")
    assert outcome["candidates"] == 15
    # Either the view saw the mark, or it read the list as it was before the refinement.
    if outcome["refusal"] is None:
        assert outcome["same"]
    else:
        assert "being refined" in outcome["refusal"]


def test_ctrl_c_reaches_the_refinement_when_the_test_run_ignores_sigint():
    # A test run started with `&` from a script inherits SIGINT ignored; the Ctrl-C cases must
    # still see their interrupt rather than wait for their time limit.
    case = f"{os.path.abspath(__file__)}::test_ctrl_c_ends_a_long_refinement_with_a_consistent_tree"
    starter = ("import os, signal, sys\n"
               "signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
               "os.execv(sys.executable, [sys.executable] + sys.argv[1:])\n")
    command = [sys.executable, "-c", starter, "-m", "pytest", "-q", "-p", "no:cacheprovider", case]
    # Its own session, so that a hanging case and the interpreters it started end together.
    run = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           cwd=os.path.dirname(os.path.abspath(__file__)), start_new_session=True)
    try:
        output, _ = run.communicate(timeout=90)
    except subprocess.TimeoutExpired:
        os.killpg(run.pid, signal.SIGKILL)
        output, _ = run.communicate()
        pytest.fail("the Ctrl-C cases hung with SIGINT ignored:\n" + output)
    assert run.returncode == 0, output
    assert "2 passed" in output, output
