"""Instances made with `Cls.__new__(Cls)`, whose constructor never ran: every use raises
TypeError instead of reaching uninitialized memory, and running the constructor afterwards
gives an ordinary instance. Each class is tried in a fresh interpreter with a time limit,
since the fault this guards against is a crash."""

import pytest

from isolated import run_for_json

CLASSES = [
    ("Discretizers", "UnivariateClassificationDiscretizer"),
    ("Discretizers", "CategoricalClassificationDiscretizer"),
    ("Discretizers", "UnivariateRegressionDiscretizer"),
    ("Discretizers", "CategoricalRegressionDiscretizer"),
    ("FlexformTrees", "ClassificationFlexformTree"),
    ("FlexformTrees", "RegressionFlexformTree"),
]


@pytest.mark.parametrize("module,name", CLASSES, ids=[name for _, name in CLASSES])
def test_every_use_of_an_unconstructed_instance_raises_type_error(module, name):
    outcome = run_for_json(f"""
import json
import numpy as np
import {module}
import Refinora

cls = {module}.{name}
X = np.array([[0.0], [1.0], [2.0], [3.0]], np.float32)
labels = np.array([0, 0, 1, 1], np.uint64)
classification = "Classification" in cls.__name__
y = labels if classification else labels.astype(np.float32)
features = np.array([0], np.uint64)
# Arguments of the right count for every member; the instance is refused before any of
# them is looked at.
arguments = {{
    "Train": (X, features, y, [2]) if classification else (X, features, y),
    "transform": (X,), "fit": (X, y), "predict": (X,), "apply": (X,), "_drop_model": (),
    "_set_child_indices": (0, [1, 2]), "_set_bin_to_partition": (0, [0, 1]),
    "_set_routing_features": (0, [0]), "_set_dummy_router": (0, 1),
    "getLeafNodeWeights": (), "getInSampleDiscretizations": (), "getBinPredictions": (),
}}
instance = cls.__new__(cls)
uses = {{}}
for member in dir(cls):
    if member.startswith("__") or member.startswith("_pybind11"):
        continue
    if isinstance(getattr(cls, member), property):
        uses[member] = lambda member=member: getattr(instance, member)
        if getattr(cls, member).fset is not None:
            uses[member + " ="] = lambda member=member: setattr(instance, member, 3)
    else:
        uses[member] = lambda member=member: getattr(instance, member)(*arguments.get(member, (0,)))
tree = "FlexformTree" in cls.__name__
if tree:
    uses["Refinora"] = lambda: Refinora.Refinora(instance, X, y)
outcomes = {{}}
for member, use in uses.items():
    try:
        use()
        outcomes[member] = None
    except Exception as error:
        outcomes[member] = [type(error).__name__, str(error)]

# The constructor, run late, makes it an ordinary instance.
instance.__init__()
if tree:
    instance.fit(X, y)
    used = len(instance.predict(X))
else:
    instance.Train(*arguments["Train"])
    used = len(instance.transform(X))
print(json.dumps({{"outcomes": outcomes, "used": used}}))
""", timeout=60)
    outcomes = outcome["outcomes"]
    if module == "Discretizers":
        expected = {"Train", "transform", "getBinPredictions", "numLeaves", "numLeaves ="}
    else:
        expected = {"fit", "predict", "apply", "node_count", "children", "_drop_model", "Refinora"}
    assert expected <= set(outcomes)
    refusal = ["TypeError",
               f"{module}.{name} object is not initialized; create it by calling the class"]
    for member, raised in outcomes.items():
        assert raised == refusal, member
    assert outcome["used"] == 4
