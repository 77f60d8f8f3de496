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
from member_uses import member_uses, outcomes, tree_arguments

cls = {module}.{name}
X = np.array([[0.0], [1.0], [2.0], [3.0]], np.float32)
labels = np.array([0, 0, 1, 1], np.uint64)
classification = "Classification" in cls.__name__
y = labels if classification else labels.astype(np.float32)
features = np.array([0], np.uint64)
# The instance is refused before any argument is looked at.
arguments = dict(tree_arguments(X, y), transform=(X,), getLeafNodeWeights=(),
                 getInSampleDiscretizations=(), getBinPredictions=(),
                 Train=(X, features, y, [2]) if classification else (X, features, y))
instance = cls.__new__(cls)
uses = member_uses(instance, arguments)
tree = "FlexformTree" in cls.__name__
if tree:
    uses["Refinora"] = lambda: Refinora.Refinora(instance, X, y)
refusals = outcomes(uses)

# The constructor, run late, makes it an ordinary instance.
instance.__init__()
if tree:
    instance.fit(X, y)
    used = len(instance.predict(X))
else:
    instance.Train(*arguments["Train"])
    used = len(instance.transform(X))
print(json.dumps({{"outcomes": refusals, "used": used}}))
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


@pytest.mark.parametrize("module,name", CLASSES, ids=[name for _, name in CLASSES])
def test_pickling_and_the_base_type_raise_type_error_instead_of_aborting(module, name):
    # Protocols 0 and 1 build an instance of the bound classes' common base type; so do
    # direct calls of that type and of Python classes derived only from it.
    outcome = run_for_json(f"""
import copy, json, pickle
import {module}
from member_uses import outcomes

instance = {module}.{name}()
base = type(instance).__mro__[1]
uses = {{f"protocol {{protocol}}": (lambda protocol=protocol: pickle.dumps(instance, protocol))
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1)}}
uses.update(copy=lambda: copy.copy(instance), deepcopy=lambda: copy.deepcopy(instance),
            base=lambda: base(), base_new=lambda: base.__new__(base),
            derived=lambda: type("Derived", (base,), {{}})())
print(json.dumps(outcomes(uses)))
""", timeout=60)
    refusal = ["TypeError", f"cannot pickle '{module}.{name}' object"]
    for protocol in range(6):
        assert outcome[f"protocol {protocol}"] == refusal
    assert outcome["copy"] == outcome["deepcopy"] == refusal
    assert outcome["base"] == outcome["base_new"] == [
        "TypeError", "cannot create 'pybind11_object' instances"]
    assert outcome["derived"] == ["TypeError", "cannot create 'Derived' instances"]
