"""The modules can be imported only in the main interpreter: in a sub-interpreter the import
fails at once with ImportError, whether or not the main interpreter imported the module before,
and the main interpreter goes on using the module afterwards."""

import pytest

from isolated import run_for_json

# What the main interpreter does with each module once a sub-interpreter was refused it.
USES = {
    "Discretizers": """
d = Discretizers.UnivariateClassificationDiscretizer()
d.Train([[0.0], [1.0], [2.0], [3.0]], [0], [0, 0, 1, 1], 2)
used = d.transform([[0.5], [2.5]]).tolist() == [0, 1]
""",
    "FlexformTrees": """
tree = FlexformTrees.RegressionFlexformTree().fit([[0.0], [1.0], [2.0], [3.0]], [1, 1, 5, 5])
used = tree.predict([[0.5], [2.5]]).tolist() == [1.0, 5.0]
""",
    "Refinora": """
import numpy as np, FlexformTrees
X = np.array([[0.0], [1.0], [2.0], [3.0]], np.float32)
y = np.array([1, 1, 5, 5], np.float32)
tree = FlexformTrees.RegressionFlexformTree().fit(X, y)
Refinora.Refinora(tree, X, y)
used = tree.predict(X).tolist() == [1.0, 1.0, 5.0, 5.0]
""",
}


@pytest.mark.parametrize("first_in_main", [False, True], ids=["sub first", "main first"])
@pytest.mark.parametrize("name", USES)
def test_a_sub_interpreter_is_refused_the_module_at_once(name, first_in_main):
    outcome = run_for_json(f"""
import json, time
import _xxsubinterpreters as interpreters
if {first_in_main}:
    import {name}
interpreter = interpreters.create()
started = time.monotonic()
try:
    interpreters.run_string(interpreter, "import {name}")
    refusal = None
except interpreters.RunFailedError as error:
    refusal = str(error)
seconds = time.monotonic() - started
interpreters.destroy(interpreter)
import {name}
{USES[name]}
print(json.dumps([refusal, seconds, used]))
""", timeout=20)
    refusal, seconds, used = outcome
    assert refusal == (
        f"<class 'ImportError'>: {name}: this module can be imported only in the main interpreter")
    assert seconds < 1.0
    assert used
