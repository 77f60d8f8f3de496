"""An instance of a bound class keeps its class: assigning `__class__` (through attribute
assignment or object's own descriptor) raises TypeError, since the instance's C++ object would
otherwise be read as that of the other class (garbage predictions, crashes, and a tree being
refined that no longer looks marked). Tried in a fresh interpreter, as a failure would read
foreign memory."""

import itertools

from isolated import run_for_json

CLASSES = {
    "Discretizers": ["UnivariateClassificationDiscretizer", "CategoricalClassificationDiscretizer",
                     "UnivariateRegressionDiscretizer", "CategoricalRegressionDiscretizer"],
    "FlexformTrees": ["ClassificationFlexformTree", "RegressionFlexformTree"],
}
PAIRS = [(module, old, new) for module, names in CLASSES.items()
         for old, new in itertools.permutations(names, 2)]


def test_class_of_an_instance_cannot_be_replaced():
    # One interpreter tries every pair, each on an instance of its own; an assignment that
    # went through still shows in the report, or ends the interpreter, failing the test.
    outcome = run_for_json(f"""
import json
import Discretizers, FlexformTrees

outcomes = {{}}
for module, old, new in {PAIRS!r}:
    instance = getattr(globals()[module], old)()
    target = getattr(globals()[module], new)
    refusals = []
    for assign in (lambda: setattr(instance, "__class__", target),
                   lambda: object.__dict__["__class__"].__set__(instance, target)):
        try:
            assign()
            refusals.append(None)
        except TypeError:
            refusals.append("TypeError")
    outcomes[f"{{old}} to {{new}}"] = [refusals, type(instance).__name__]
print(json.dumps(outcomes))
""")
    assert outcome == {f"{old} to {new}": [["TypeError", "TypeError"], old]
                       for _, old, new in PAIRS}


def test_a_tree_being_refined_cannot_change_class_to_escape_the_refusal():
    outcome = run_for_json("""
import json, os, signal, threading, time
import numpy as np
import FlexformTrees, Refinora

rng = np.random.default_rng(0)
X = rng.normal(size=(2000, 3)).astype(np.float32)
labels = (X[:, 0] > 0).astype(np.uint64)
tree = FlexformTrees.ClassificationFlexformTree(max_tree_depth=2, max_leaf_nodes=2).fit(X, labels)
result = {}

def probe():
    try:
        while True:
            try:
                tree.node_count
            except RuntimeError:
                break
            time.sleep(0.001)
        try:
            tree.__class__ = FlexformTrees.RegressionFlexformTree
            result["swap"] = "accepted"
        except TypeError:
            result["swap"] = "TypeError"
    finally:
        os.kill(os.getpid(), signal.SIGINT)

prober = threading.Thread(target=probe)
prober.start()
try:
    # Every sweep commits a dummy router, so only the interrupt ends the call.
    Refinora.Refinora(tree, X, np.ones(2000, np.uint64), n_runs=10**12, lambda_=1e6)
except KeyboardInterrupt:
    pass
prober.join()
result["class"] = type(tree).__name__
result["predicted"] = int(len(tree.predict(X)))
print(json.dumps(result))
""")
    assert outcome == {"swap": "TypeError", "class": "ClassificationFlexformTree",
                       "predicted": 2000}
