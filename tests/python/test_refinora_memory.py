"""What a refinement call takes and leaves behind: the sweeps' care sets and candidates take
several times X while they run, the heap's freed pages go back to the system between the
candidate trainings of a large node and by the time the call returns, and a care set that could
not fit is refused before its walks. Each runs in a fresh process, where the resident figures
are the call's alone."""

import os

import pytest

from isolated import run_for_json

pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="the address sanitizer's heap keeps freed pages on purpose")

# The scripts' data, and the resident sizes of their own process; the heap's freed pages are
# handed back before a baseline is taken, so that what the call frees and keeps shows in the
# figures after it.
_PROLOGUE = """
import ctypes, gc, json
import numpy as np
import FlexformTrees, Refinora

def regression_data(n, d):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, d)).astype(np.float32)
    y = (X[:, 0] + np.sin(X[:, 1]) + 0.3 * rng.normal(size=n)).astype(np.float32)
    return X, y

def trim_heap():
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)

def status_bytes(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(field)

def start_peak():
    trim_heap()
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")
    return status_bytes("VmRSS")
"""


def test_a_refinement_gives_back_the_memory_its_sweeps_used():
    result = run_for_json(_PROLOGUE + """
X, y = regression_data(200_000, 10)
tree = FlexformTrees.RegressionFlexformTree(max_tree_depth=4).fit(X, y)
# A first, small call, so that what the first call of a process sets up is not counted.
Refinora.Refinora(tree, X[:2000], y[:2000], n_runs=1)
trim_heap()
before = status_bytes("VmRSS")
Refinora.Refinora(tree, X, y, n_runs=1)
gc.collect()
print(json.dumps(dict(held=(status_bytes("VmRSS") - before) / X.nbytes)))
""", timeout=300)
    # The sweep's peak is above 4 x X; what stays is the refined tree's new routers (0.12 x X).
    # Pages freed after the last node visit and kept by the heap showed as 0.32 x X; a baseline
    # taken before the heap was trimmed read -3 x X either way.
    assert -0.1 < result["held"] < 0.2, result


def test_a_sweeps_peak_is_that_of_the_blocks_in_use():
    # Four features and up to four children a node: at the root every sample cares with up to
    # three columns, and each candidate's buffers come to several times X. The pages that one
    # training frees go back before the next, which measured 17.3 x X against 22.1 x X when
    # they stay with the heap.
    result = run_for_json(_PROLOGUE + """
X, y = regression_data(200_000, 4)
tree = FlexformTrees.RegressionFlexformTree(max_tree_depth=3, max_leaf_nodes=4).fit(X, y)
before = start_peak()
Refinora.Refinora(tree, X, y, n_runs=1)
print(json.dumps(dict(peak=(status_bytes("VmHWM") - before) / X.nbytes)))
""", timeout=300)
    assert result["peak"] < 19.5, result


def test_a_care_set_whose_columns_cannot_fit_fails_before_its_walks():
    # A root of 1,000 children over 10^5 samples of 10 features: the rewards of every sample
    # (0.8 GB) fit in the script's 4 GB of address space, but the care columns could take
    # 999 copies of each sample's X column (5 GB). Asked of the system first, the room is
    # refused before the walks and their reward rows fill gigabytes.
    result = run_for_json(_PROLOGUE + """
X, y = regression_data(100_000, 10)
tree = FlexformTrees.RegressionFlexformTree(max_leaf_nodes=1000, max_tree_depth=1).fit(X, y)
leaves = tree.apply(X).tolist()
before = start_peak()
try:
    Refinora.Refinora(tree, X, y, n_runs=1)
    raised = None
except MemoryError:
    raised = "MemoryError"
print(json.dumps(dict(children=len(tree.children(tree.root)), raised=raised,
                      grown_mb=(status_bytes("VmHWM") - before) / 2**20,
                      same_leaves=tree.apply(X).tolist() == leaves)))
""", timeout=300)
    assert result["children"] == 1000
    assert result["raised"] == "MemoryError"
    assert result["grown_mb"] < 256, result
    assert result["same_leaves"]
