"""transform, the per-bin tables and numLeaves of trained and untrained objects."""

import numpy as np
import pytest

import Discretizers as D
from discretizer_classes import ALL_CLASSES, bin_tables

UNTRAINED = "Cannot use discretizer outputs without first training it"
X_DIM = "X must be a 2D numpy array with shape (N_samples, N_features)"


def univariate_three_leaves():
    """x = 1..6 with labels 0 0 1 1 0 0: bins {1, 2}, {3, 4}, {5, 6}, then the non-finite bin."""
    X = np.array([[3.0], [1.0], [5.0], [2.0], [6.0], [4.0]], dtype=np.float32)
    y = np.array([1, 0, 0, 0, 0, 1], dtype=np.uint64)
    discretizer = D.UnivariateClassificationDiscretizer()
    discretizer.Train(X, [0], y, 2)
    return discretizer, X


def categorical_three_leaves():
    """Three categories, each of its own class: a chain of two splits, three leaves."""
    categories = np.array([0, 1, 2, 0, 1, 2, 2])
    X = np.eye(3, dtype=np.float32)[categories]
    discretizer = D.CategoricalClassificationDiscretizer()
    discretizer.Train(X, [0, 1, 2], categories.astype(np.uint64), 3)
    return discretizer, X


def two_output_regression(cls):
    categories = np.array([0, 1, 2, 0, 1, 2])
    X = np.eye(3, dtype=np.float32)[categories]
    if cls is D.UnivariateRegressionDiscretizer:
        X = categories.astype(np.float32).reshape(-1, 1)
    y = np.stack([categories * 2.0, -categories * 1.0], axis=1).astype(np.float32)
    discretizer = cls()
    discretizer.Train(X, [0, 1, 2][: X.shape[1]], y)
    return discretizer, X, y, categories


def trained(cls):
    if cls is D.UnivariateClassificationDiscretizer:
        return univariate_three_leaves()
    if cls is D.CategoricalClassificationDiscretizer:
        return categorical_three_leaves()
    discretizer, X, _, _ = two_output_regression(cls)
    return discretizer, X


@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_untrained_objects_refuse_every_output(cls):
    discretizer = cls()
    assert discretizer.numLeaves == 0
    for call in (
        lambda: discretizer.transform(np.zeros((2, 3), dtype=np.float32)),
        discretizer.getLeafNodeWeights,
        discretizer.getInSampleDiscretizations,
        discretizer.getBinPredictions,
    ):
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == UNTRAINED
    with pytest.raises(ValueError) as raised:  # the shape of X is tested first
        discretizer.transform(np.zeros(3, dtype=np.float32))
    assert str(raised.value) == X_DIM


@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_transform_refuses_other_than_two_dimensions(cls):
    discretizer, _ = trained(cls)
    for X in (np.float32(1.0), np.zeros(3), np.zeros((2, 3, 1))):
        with pytest.raises(ValueError) as raised:
            discretizer.transform(X)
        assert str(raised.value) == X_DIM
    for X in (np.array([["a"]]), [[1.0], [2.0, 3.0]], np.array([[object()]], dtype=object)):
        with pytest.raises(TypeError):
            discretizer.transform(X)


def test_univariate_tables_have_one_more_bin_than_predictions():
    discretizer, X = univariate_three_leaves()
    assert discretizer.numLeaves == 3
    predictions = discretizer.getBinPredictions()
    assert predictions.dtype == np.uint64 and predictions.tolist() == [0, 1, 0]
    assert discretizer.getLeafNodeWeights() == [2.0, 2.0, 2.0, 0.0]
    samples = discretizer.getInSampleDiscretizations()
    assert [a.dtype for a in samples] == [np.uint64] * 4
    assert [sorted(a.tolist()) for a in samples] == [[1, 3], [0, 5], [2, 4], []]
    values = np.array(
        [[0.5], [2.0], [2.5], [2.6], [4.5], [4.6], [99.0], [np.nan], [np.inf], [-np.inf]],
        dtype=np.float32,
    )
    bins = discretizer.transform(values)  # thresholds 2.5 and 4.5: a tie goes to the lower bin
    assert bins.dtype == np.uint64
    assert bins.tolist() == [0, 0, 0, 1, 1, 2, 2, 3, 3, 3]


def test_univariate_transform_reads_only_its_feature_row():
    discretizer = D.UnivariateRegressionDiscretizer()
    X = np.array([[9.0, 1.0], [9.0, 2.0], [9.0, 10.0], [9.0, 11.0]], dtype=np.float32)
    discretizer.Train(X, [1, 0], [0.0, 0.0, 5.0, 5.0])
    assert discretizer.transform(np.array([[np.nan, 1.5], [np.nan, 10.5]])).tolist() == [0, 1]
    with pytest.raises(ValueError, match="Trained feature must be an index < X.n_rows"):
        discretizer.transform(np.zeros((0, 1), dtype=np.float32))


def learned_cuts(discretizer, column):
    """The cut between neighbouring bins, as training places it: halfway between the largest
    value of a bin and the smallest of the next, in double precision."""
    bins = discretizer.getInSampleDiscretizations()[:-1]
    cuts = []
    for lower, upper in zip(bins[:-1], bins[1:]):
        a, b = float(column[lower].max()), float(column[upper].min())
        cut = 0.5 * a + 0.5 * b
        cuts.append(a if cut == b else cut)
    return np.array(cuts)


def reference_bins(cuts, values):
    """The first cut not below each value; NaN and infinities go to the last bin."""
    values = np.asarray(values, dtype=np.float64)
    bins = np.searchsorted(cuts, values, side="left")
    return np.where(np.isfinite(values), bins, len(cuts) + 1).tolist()


@pytest.mark.parametrize("cls, criterion", [
    (D.UnivariateClassificationDiscretizer, "gini"),
    (D.UnivariateClassificationDiscretizer, "entropy"),
    (D.UnivariateRegressionDiscretizer, "squared_error"),
    (D.UnivariateRegressionDiscretizer, "absolute_error"),
])
def test_one_column_of_a_wide_x_trains_and_routes_as_that_column_alone(cls, criterion):
    rng = np.random.default_rng(3)
    n, width, used = 300, 7, 4
    X = rng.normal(size=(n, width)).astype(np.float32)
    X[:, used] = np.round(X[:, used], 1)  # ties
    X[rng.random(n) < 0.05, used] = np.nan
    X[rng.random(n) < 0.03, used] = np.inf
    X[rng.random((n, width)) < 0.1] = np.nan  # other columns may hold anything
    signal = np.nan_to_num(X[:, used], nan=0.0, posinf=2.0)
    weights = rng.uniform(0.2, 2.0, n).astype(np.float32)
    if cls is D.UnivariateClassificationDiscretizer:
        y = (signal + 0.5 * rng.normal(size=n) > 0).astype(np.uint64)
        extra = (2,)
    else:
        y = (signal + 0.3 * rng.normal(size=n)).astype(np.float32)
        extra = ()

    def trained_on(Xv, feature):
        discretizer = cls(criterion)
        discretizer.Train(Xv, np.array([feature], np.uint64), y, *extra, sample_weight=weights,
                          maxLeafNodes=6)
        return discretizer

    alone = trained_on(np.ascontiguousarray(X[:, [used]]), 0)
    cuts = learned_cuts(alone, X[:, used])
    probe = X.copy()
    probe[::5, used] = np.array([np.nan, -np.inf, 0.0, cuts[0], 1e30] * 60)[: len(probe[::5])]
    holder = np.zeros((2 * n, 2 * width), np.float32)
    holder[::2, ::2] = X
    layouts = {
        "C order": X,
        "Fortran order": np.asfortranarray(X),
        "strided view": holder[::2, ::2],
        "big-endian": X.astype(">f4"),
        "float64": X.astype(np.float64),
    }
    for name, Xv in layouts.items():
        wide = trained_on(Xv, used)
        assert bin_tables(wide, X) == bin_tables(alone, X[:, [used]]), name
        assert wide.transform(probe).tolist() == reference_bins(cuts, probe[:, used]), name
        assert alone.transform(probe[:, [used]]).tolist() == reference_bins(cuts, probe[:, used])


def test_non_finite_training_samples_fill_the_last_bin():
    discretizer = D.UnivariateRegressionDiscretizer()
    X = np.array([[1.0], [np.nan], [2.0], [np.inf]], dtype=np.float32)
    discretizer.Train(X, [0], [1.0, 7.0, 1.0, 7.0], sample_weight=[1.0, 0.5, 1.0, 0.25])
    assert discretizer.numLeaves == 1
    assert [a.tolist() for a in discretizer.getInSampleDiscretizations()] == [[0, 2], [1, 3]]
    assert discretizer.getLeafNodeWeights() == [2.0, 0.75]
    assert discretizer.getBinPredictions().tolist() == [1.0]


def test_categorical_transform_is_the_same_for_every_layout_of_x():
    discretizer, X = categorical_three_leaves()
    # A column beyond the indicator rows, and rows with none or two indicators set.
    X = np.hstack([np.vstack([X, [[0, 0, 0], [0, 1, 1], [np.nan, 0.5, 0]]]),
                   np.full((10, 1), 7.0, np.float32)]).astype(np.float32)
    # Leaves are made in chain order, so a sample lands in the lowest bin among its set rows'
    # categories, and in the last bin (3) with none set.
    training_categories = [0, 1, 2, 0, 1, 2, 2]
    bin_of = {training_categories[s]: b
              for b, samples in enumerate(discretizer.getInSampleDiscretizations())
              for s in samples}
    expected = [min([bin_of[r] for r in range(3) if row[r] >= 0.5], default=3) for row in X]
    holder = np.zeros((20, 8), np.float32)
    holder[::2, ::2] = X
    unaligned = np.frombuffer(b"\0" + X.tobytes(), np.float32, offset=1).reshape(X.shape)
    assert not unaligned.flags.aligned
    layouts = {"C order": X, "Fortran order": np.asfortranarray(X),
               "strided view": holder[::2, ::2], "big-endian": X.astype(">f4"),
               "float64": X.astype(np.float64), "unaligned": unaligned}
    for name, Xv in layouts.items():
        bins = discretizer.transform(Xv)
        assert bins.tolist() == expected, name
        assert not np.shares_memory(bins, Xv), name
    assert X[:, 3].tolist() == [7.0] * 10  # only read
    # Long enough to be copied and routed in several blocks, the last one short.
    repeats = 20_001
    tiled = np.tile(X, (repeats, 1))
    for name, Xv in {"C order": tiled, "Fortran order": np.asfortranarray(tiled)}.items():
        assert discretizer.transform(Xv).tolist() == expected * repeats, name


def test_categorical_tables_end_with_an_empty_bin():
    discretizer, X = categorical_three_leaves()
    assert discretizer.numLeaves == 3
    predictions = discretizer.getBinPredictions()
    assert predictions.dtype == np.uint64 and len(predictions) == 4 and predictions[-1] == 0
    samples = discretizer.getInSampleDiscretizations()
    assert len(samples) == 4 and samples[-1].size == 0
    assert discretizer.getLeafNodeWeights()[-1] == 0.0
    # Each category lands in its own leaf; a sample without any indicator in the last bin.
    bins = discretizer.transform(np.vstack([X, np.zeros((1, 3), dtype=np.float32)]))
    categories = np.argmax(X, axis=1)
    assert len({b for b, c in zip(bins[:-1], categories) if c == 0}) == 1
    assert len(set(bins[:-1].tolist())) == 3 and bins[-1] == 3
    for b, c in zip(bins[:-1], categories):
        assert predictions[b] == c


def test_categorical_transform_reads_missing_rows_as_a_bounds_error():
    discretizer, _ = categorical_three_leaves()
    with pytest.raises(IndexError, match="index out of bounds"):
        discretizer.transform(np.zeros((1, 1), dtype=np.float32))


@pytest.mark.parametrize(
    "cls", [D.UnivariateRegressionDiscretizer, D.CategoricalRegressionDiscretizer]
)
def test_two_output_regression_predictions(cls):
    discretizer, X, y, categories = two_output_regression(cls)
    leaves = discretizer.numLeaves
    predictions = discretizer.getBinPredictions()
    assert predictions.dtype == np.float32
    if cls is D.UnivariateRegressionDiscretizer:
        assert predictions.shape == (leaves, 2)
    else:
        assert predictions.shape == (leaves + 1, 2)
        assert predictions[-1].tolist() == [0.0, 0.0]
    # Each bin predicts the mean of its training targets, per output.
    for bin_index, samples in enumerate(discretizer.getInSampleDiscretizations()[:leaves]):
        np.testing.assert_allclose(predictions[bin_index], y[samples].mean(axis=0), rtol=1e-6)


@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_bins_partition_the_training_samples(cls):
    discretizer, X = trained(cls)
    samples = discretizer.getInSampleDiscretizations()
    assert len(samples) == discretizer.numLeaves + 1
    assert sorted(np.concatenate(samples).tolist()) == list(range(len(X)))
    assert discretizer.getLeafNodeWeights() == [float(len(a)) for a in samples]
    bins = discretizer.transform(X)
    for bin_index, members in enumerate(samples):
        assert (bins[members] == bin_index).all() or cls not in (
            D.UnivariateClassificationDiscretizer,
            D.UnivariateRegressionDiscretizer,
        )


@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_transform_of_no_samples(cls):
    discretizer, X = trained(cls)
    bins = discretizer.transform(np.zeros((0, X.shape[1]), dtype=np.float32))
    assert bins.dtype == np.uint64 and bins.shape == (0,)


@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_results_do_not_alias_the_discretizer(cls):
    discretizer, X = trained(cls)
    before = bin_tables(discretizer, X)
    discretizer.getLeafNodeWeights()[0] = -1.0
    discretizer.getLeafNodeWeights().append(5.0)
    discretizer.getInSampleDiscretizations()[0][:] = 77
    discretizer.getInSampleDiscretizations().pop()
    discretizer.getBinPredictions()[...] = 9
    discretizer.transform(X)[:] = 5
    assert bin_tables(discretizer, X) == before
    first, second = discretizer.getBinPredictions(), discretizer.getBinPredictions()
    assert first is not second and not np.shares_memory(first, second)


@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_writing_num_leaves_changes_nothing_else(cls):
    discretizer, X = trained(cls)
    leaves = discretizer.numLeaves
    before = bin_tables(discretizer, X)
    discretizer.numLeaves = 7
    assert discretizer.numLeaves == 7
    assert bin_tables(discretizer, X) == before
    discretizer.numLeaves = np.uint16(0)
    assert bin_tables(discretizer, X) == before
    for refused in (-1, 2.0, "3", None, 2**64):
        with pytest.raises(TypeError):
            discretizer.numLeaves = refused
        assert discretizer.numLeaves == 0
    retrained, _ = trained(cls)
    assert retrained.numLeaves == leaves


def test_training_again_resets_the_written_count():
    discretizer, X = univariate_three_leaves()
    discretizer.numLeaves = 7
    discretizer.Train(X, [0], np.array([1, 0, 0, 0, 0, 1], dtype=np.uint64), 2)
    assert discretizer.numLeaves == 3


def test_num_leaves_can_be_written_before_training():
    discretizer = D.CategoricalRegressionDiscretizer()
    discretizer.numLeaves = 2**64 - 1
    assert discretizer.numLeaves == 2**64 - 1
    with pytest.raises(RuntimeError, match=UNTRAINED):
        discretizer.getBinPredictions()
