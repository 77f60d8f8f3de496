"""Our modules beside another extension built against the same matrix library: each module
shows the dynamic linker nothing but its init function, so neither binds to the other's copy
of the library, even when every module is loaded with RTLD_GLOBAL."""

import os
import shutil
import subprocess
import sys
import sysconfig

import pytest

from isolated import run_for_json

HERE = os.path.dirname(os.path.abspath(__file__))
OUR_MODULES = ["Discretizers", "Refinora", "FlexformTrees"]


@pytest.fixture(scope="module")
def plain_extension(tmp_path_factory):
    compiler = shutil.which(os.environ.get("CXX", "g++"))
    if compiler is None:
        pytest.skip("no C++ compiler to build the plain extension with")
    folder = tmp_path_factory.mktemp("plain")
    target = folder / ("plain_matrix" + sysconfig.get_config_var("EXT_SUFFIX"))
    subprocess.run(
        [compiler, "-std=c++17", "-O0", "-shared", "-fPIC",
         "-I" + sysconfig.get_paths()["include"],
         "-DARMA_DONT_USE_WRAPPER", "-DARMA_DONT_USE_BLAS", "-DARMA_DONT_USE_LAPACK",
         os.path.join(HERE, "data", "plain_matrix_extension.cpp"), "-o", str(target)],
        check=True, timeout=300,
        # Under the sanitizer run the runtimes are preloaded for the interpreter, not the compiler.
        env={key: value for key, value in os.environ.items() if key != "LD_PRELOAD"})
    return str(folder)


def test_each_module_exports_its_init_function_alone():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("no nm to list the exported symbols with")
    for name in OUR_MODULES:
        module = __import__(name)
        listing = subprocess.run([nm, "-D", "--defined-only", module.__file__],
                                 capture_output=True, text=True, check=True).stdout
        exported = [line.split()[-1] for line in listing.splitlines() if line.strip()]
        assert exported == ["PyInit_" + name], (name, exported)


@pytest.mark.parametrize("plain_first", [False, True], ids=["ours-first", "plain-first"])
def test_a_plain_extension_of_the_same_matrix_library_works_beside_ours_with_rtld_global(
        plain_extension, plain_first):
    result = run_for_json(f"""
        import json, os, sys
        sys.setdlopenflags(os.RTLD_GLOBAL | os.RTLD_NOW)
        sys.path.insert(0, {plain_extension!r})
        if {plain_first!r}:
            import plain_matrix
        import numpy as np
        import Discretizers, FlexformTrees, Refinora
        import plain_matrix

        before = plain_matrix.ones_total(300)
        rng = np.random.default_rng(0)
        X = rng.normal(size=(3000, 4)).astype(np.float32)
        y = (X[:, 0] + X[:, 1] > 0).astype(np.uint64)
        binner = Discretizers.UnivariateClassificationDiscretizer("gini")
        binner.Train(X, np.array([0], np.uint64), y, np.array([2], np.uint64), maxLeafNodes=4)
        bins = binner.transform(X)
        tree = FlexformTrees.ClassificationFlexformTree(max_tree_depth=3).fit(X, y)
        Refinora.Refinora(tree, X, y, n_runs=2)
        accuracy = float(np.mean(tree.predict(X) == y))
        after = plain_matrix.ones_total(300)
        print(json.dumps(dict(before=before, after=after, bins=len(np.unique(bins)),
                              accuracy=accuracy)))
    """, timeout=120)
    assert result["before"] == result["after"] == 300.0 * 300.0
    assert result["bins"] == 4  # the four leaves; no value is non-finite
    assert result["accuracy"] > 0.8
