"""What a refinement call leaves behind: the sweeps' care sets and candidates take several
times X while they run, and the pages of every freed block go back to the system by the time
the call returns."""

import os

import pytest

from isolated import run_for_json


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer's heap keeps freed pages on purpose")
def test_a_refinement_gives_back_the_memory_its_sweeps_used():
    result = run_for_json("""
        import gc, json
        import numpy as np
        import FlexformTrees, Refinora

        def resident():
            with open("/proc/self/statm") as statm:
                return int(statm.read().split()[1]) * 4096

        rng = np.random.default_rng(0)
        n, d = 200_000, 10
        X = rng.normal(size=(n, d)).astype(np.float32)
        y = (X[:, 0] + np.sin(X[:, 1]) + 0.3 * rng.normal(size=n)).astype(np.float32)
        tree = FlexformTrees.RegressionFlexformTree(max_tree_depth=4).fit(X, y)
        # A first, small call, so that what the first call of a process sets up is not counted.
        Refinora.Refinora(tree, X[:2000], y[:2000], n_runs=1)
        gc.collect()
        before = resident()
        Refinora.Refinora(tree, X, y, n_runs=1)
        gc.collect()
        print(json.dumps(dict(held=(resident() - before) / X.nbytes)))
    """, timeout=300)
    # The sweep's peak is above 4 x X; what stays is the refined tree's new routers.
    assert result["held"] < 0.25, result
