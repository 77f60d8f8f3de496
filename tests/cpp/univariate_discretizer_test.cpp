/*
 * Tests univariate discretizers that grow a tree over one feature row: classification by Gini or
 * entropy, regression by squared or absolute error. A trained discretizer exposes thresholds that
 * rise to +infinity, one bin per leaf plus a final bin for non-finite values, and per-bin
 * statistics, weights, sample lists and predictions. Worked examples pin exact tables, while
 * argument-check tests pin the order of messages and show whether a failed training keeps or
 * clears the earlier state. Routing tests cover routeToBin and transform. Property tests on random
 * data compare the tables with recounts, a brute-force cut and a reference Gini tree that must
 * agree bit for bit.
 */
#include "discretizers/univariate_discretizer.h"

#include <gtest/gtest.h>

#include "tests/cpp/expect_throw.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <queue>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using GiniDiscretizer = UnivariateClassificationDiscretizer<GiniSplitter>;
using EntropyDiscretizer = UnivariateClassificationDiscretizer<EntropySplitter>;
using SquaredErrorDiscretizer = UnivariateRegressionDiscretizer<SquaredErrorSplitter>;
using AbsoluteErrorDiscretizer = UnivariateRegressionDiscretizer<AbsoluteErrorSplitter>;
using Samples = std::vector<std::vector<unsigned long long>>;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
// The last threshold of every trained discretizer, so the final leaf bin takes every finite value
// above the previous cut.
const double kInfD = std::numeric_limits<double>::infinity();

// The tests read 0 for maxDepth and maxLeafNodes as no limit; the budget case {1, 1e-7, 0, 3}
// still gets three leaves.
struct TrainSettings {
  unsigned long minLeafSize = 1;
  double minGainSplit = 1e-7;
  unsigned long maxDepth = 0;
  unsigned long maxLeafNodes = 0;
};

// Only the first entry of features is read (see OnlyTheFirstFeatureRowIsUsed), and an empty
// weights row trains as if every weight were 1.
void trainGini(ClassificationDiscretizer& d, const arma::Mat<float>& X,
               const arma::Mat<unsigned long>& y, std::vector<unsigned long> numClasses,
               arma::Row<float> weights = {}, arma::Col<unsigned long long> features = {0},
               TrainSettings s = {}) {
  d.Train(X, features, y, numClasses, s.minLeafSize, s.minGainSplit, s.maxDepth, s.maxLeafNodes,
          weights);
}

// Thrown by the output accessors and routing calls until a training succeeds.
const std::string kUntrained = "Cannot use discretizer outputs without first training it";
// The text of the std::out_of_range that an Armadillo bounds-checked element access throws,
// expected where features(0) or a weight is read past the end.
const std::string kBounds = "Mat::operator(): index out of bounds";

// ---------------------------------------------------------------------------------------
// Training: the worked examples

TEST(UnivariateTraining, GiniTwoClassesSplitBetweenTwoAndThree) {
  // Columns hold the values 3, 1, 4, 2 so that bins list column indices, not positions.
  GiniDiscretizer d;
  // Sorted by value, the columns are 1, 3, 0, 2 with labels 0, 0, 1, 1. The one pure cut therefore
  // lies between 2 and 3 at the midpoint 2.5: bin 0 takes columns {1, 3}, bin 1 takes {0, 2}, and
  // the non-finite bin is empty with zero statistics.
  trainGini(d, arma::Mat<float>{{3, 1, 4, 2}}, arma::Mat<unsigned long>{{1, 0, 1, 0}}, {2});

  ASSERT_TRUE(d.isTrained());
  EXPECT_EQ(d.numLeaves(), 2u);
  EXPECT_EQ(d.thresholds(), (std::vector<double>{2.5, kInfD}));
  EXPECT_EQ(d.binPredictions(), (std::vector<std::vector<unsigned long>>{{0}, {1}}));
  EXPECT_EQ(d.inSampleDiscretizations(), (Samples{{1, 3}, {0, 2}, {}}));
  EXPECT_EQ(d.leafNumSamples(), (std::vector<size_t>{2, 2, 0}));
  EXPECT_EQ(d.leafNodeWeights(), (std::vector<double>{2.0, 2.0, 0.0}));
  // leafStats is indexed by bin, then output, then class, and holds class weights: bin 0 has
  // weight 2 on class 0.
  EXPECT_EQ(d.leafStats, (std::vector<std::vector<std::vector<double>>>{
                             {{2, 0}}, {{0, 2}}, {{0, 0}}}));
}

// One finite value leaves nothing to cut, so the single leaf ends at +infinity. The NaN columns 0
// and 2, both labelled 1, fill the non-finite bin with weight 0.5 + 0.25 = 0.75, which is also its
// class-1 weight.
TEST(UnivariateTraining, SingleFiniteValueAndTwoNaNs) {
  GiniDiscretizer d;
  trainGini(d, arma::Mat<float>{{kNaN, 5, kNaN}}, arma::Mat<unsigned long>{{1, 0, 1}}, {2},
            arma::Row<float>{0.5f, 2.0f, 0.25f});

  EXPECT_EQ(d.numLeaves(), 1u);
  EXPECT_EQ(d.thresholds(), (std::vector<double>{kInfD}));
  EXPECT_EQ(d.inSampleDiscretizations(), (Samples{{1}, {0, 2}}));
  EXPECT_EQ(d.leafNumSamples(), (std::vector<size_t>{1, 2}));
  EXPECT_EQ(d.leafNodeWeights(), (std::vector<double>{2.0, 0.75}));
  EXPECT_EQ(d.leafStats.back(), (std::vector<std::vector<double>>{{0, 0.75}}));
  EXPECT_EQ(d.nanCount, 2u);
}

// Like NaN, both infinities go to the last bin rather than to the edge leaves: it holds columns 0
// and 3 with labels 0 and 1, so one unit of weight per class.
TEST(UnivariateTraining, InfinitiesJoinTheNonFiniteBin) {
  GiniDiscretizer d;
  trainGini(d, arma::Mat<float>{{-kInf, 1, 2, kInf}}, arma::Mat<unsigned long>{{0, 0, 1, 1}},
            {2});
  EXPECT_EQ(d.inSampleDiscretizations(), (Samples{{1}, {2}, {0, 3}}));
  EXPECT_EQ(d.leafStats.back(), (std::vector<std::vector<double>>{{1, 1}}));
}

TEST(UnivariateTraining, LeafBudgetAndDepthLimits) {
  const arma::Mat<float> X{{1, 2, 3, 4, 5, 6}};
  const arma::Mat<unsigned long> y{{0, 1, 0, 1, 0, 1}};
  struct Case {
    TrainSettings settings;
    size_t leaves;
  } cases[] = {
      {{1, 1e-7, 0, 1}, 1},  // the root is the only leaf whatever the data
      {{1, 1e-7, 1, 0}, 2},  // only the root splits
      {{1, 1e-7, 0, 3}, 3},
      {{4, 1e-7, 0, 0}, 1},  // six samples cannot give two sides of four
      {{1, 0.9, 0, 0}, 1},   // no gain reaches 0.9
  };
  for (const Case& c : cases) {
    GiniDiscretizer d;
    trainGini(d, X, y, {2}, {}, {0}, c.settings);
    EXPECT_EQ(d.numLeaves(), c.leaves);
    EXPECT_EQ(d.inSampleDiscretizations().size(), c.leaves + 1);
    EXPECT_EQ(d.thresholds().back(), kInfD);
  }
}

// Row 0 is constant. features(0) = 1 picks row 1, and the later entries are not checked, including
// 7, which lies beyond X's two rows.
TEST(UnivariateTraining, OnlyTheFirstFeatureRowIsUsed) {
  GiniDiscretizer d;
  trainGini(d, arma::Mat<float>{{9, 9, 9, 9}, {1, 2, 3, 4}}, arma::Mat<unsigned long>{{0, 0, 1, 1}},
            {2}, {}, {1, 0, 7});
  EXPECT_EQ(d.featureIndex, 1u);
  EXPECT_EQ(d.thresholds(), (std::vector<double>{2.5, kInfD}));
}

TEST(UnivariateTraining, WeightsEmptyOrLongerThanX) {
  const arma::Mat<float> X{{1, 2, 3, 4}};
  const arma::Mat<unsigned long> y{{0, 0, 1, 1}};
  GiniDiscretizer unweighted;
  trainGini(unweighted, X, y, {2});
  EXPECT_EQ(unweighted.leafNodeWeights(), (std::vector<double>{2, 2, 0}));

  GiniDiscretizer longer;
  // Weights beyond X's four columns are ignored: bin 0 takes columns 0 and 1 with weights 1 + 3 =
  // 4, and bin 1 takes 1 + 1 = 2.
  trainGini(longer, X, y, {2}, arma::Row<float>{1, 3, 1, 1, 100, 100});
  EXPECT_EQ(longer.leafNodeWeights(), (std::vector<double>{4, 2, 0}));
}

TEST(UnivariateTraining, SquaredErrorTables) {
  SquaredErrorDiscretizer d;
  arma::Col<unsigned long long> features{0};
  d.Train(arma::Mat<float>{{1, 2, 3, 4, kNaN}}, features, arma::Mat<float>{{0, 0, 10, 10, 3}}, 1,
          1e-7, 0, 0, arma::Row<float>{1, 1, 1, 1, 2});
  EXPECT_EQ(d.thresholds(), (std::vector<double>{2.5, kInfD}));
  EXPECT_EQ(d.binPredictions(), (std::vector<std::vector<float>>{{0}, {10}}));
  // Regression statistics are {sum w*y, sum w*y^2}: bin 1 holds 10 + 10 and 100 + 100, and the NaN
  // column with target 3 and weight 2 gives 6 and 18. The predictions are the side means 0 and 10.
  EXPECT_EQ(d.leafStats, (std::vector<std::vector<std::vector<double>>>{
                             {{0, 0}}, {{20, 200}}, {{6, 18}}}));
  EXPECT_EQ(d.leafNodeWeights(), (std::vector<double>{2, 2, 2}));
}

TEST(UnivariateTraining, AbsoluteErrorTables) {
  // Sides {1, 2, 3} | {10} give the least summed absolute deviation (2, against 8 and 8).
  AbsoluteErrorDiscretizer d;
  arma::Col<unsigned long long> features{0};
  // maxDepth 1 allows one cut. The left side predicts 2, the median of {1, 2, 3}, and the NaN
  // column's target 5 at weight 2 gives 2 * 5 = 10 and 2 * 25 = 50.
  d.Train(arma::Mat<float>{{1, 2, 3, 4, kNaN}}, features, arma::Mat<float>{{1, 2, 3, 10, 5}}, 1,
          1e-7, 1, 0, arma::Row<float>{1, 1, 1, 1, 2});
  EXPECT_EQ(d.thresholds(), (std::vector<double>{3.5, kInfD}));
  EXPECT_EQ(d.binPredictions(), (std::vector<std::vector<float>>{{2}, {10}}));
  // Leaf bins keep no statistics; the non-finite bin keeps {sum w*y, sum w*y^2}.
  EXPECT_EQ(d.leafStats, (std::vector<std::vector<std::vector<double>>>{
                             {{}}, {{}}, {{10, 50}}}));
  EXPECT_EQ(d.inSampleDiscretizations(), (Samples{{0, 1, 2}, {3}, {4}}));
}

// The node {-0.5, 1e-30} (x = 5, 6) has the midpoint median -0.25 and a mean absolute
// deviation of 0.25 beside targets of +-3e38 that cancel in the sums over wider ranges: its
// split still gains, so every sample ends in a leaf of its own.
TEST(UnivariateTraining, AbsoluteErrorSplitsANodeBesideHugeTargetsOfOppositeSign) {
  AbsoluteErrorDiscretizer d;
  arma::Col<unsigned long long> features{0};
  d.Train(arma::Mat<float>{{0, 1, 2, 3, 4, 5, 6}}, features,
          arma::Mat<float>{{-1e-30f, -100, -3e38f, 0.25f, 3e38f, -0.5f, 1e-30f}}, 1, 0.0, 0, 0,
          arma::Row<float>());
  // With minGainSplit 0 and no limits, seven single-sample leaves are expected, with a threshold
  // at every midpoint.
  EXPECT_EQ(d.numLeaves(), 7u);
  EXPECT_EQ(d.thresholds(), (std::vector<double>{0.5, 1.5, 2.5, 3.5, 4.5, 5.5, kInfD}));
}

TEST(UnivariateTraining, SecondTrainingReplacesTheFirst) {
  GiniDiscretizer d;
  const arma::Mat<float> X{{1, 2, 3, 4, 5, 6}, {kNaN, 10, 20, 10, 20, 10}};
  trainGini(d, X, arma::Mat<unsigned long>{{0, 1, 0, 1, 0, 1}}, {2});
  ASSERT_GT(d.numLeaves(), 2u);

  // The second run reads row 1 with flipped labels: columns 1, 3 and 5 hold 10 with label 0, and
  // columns 2 and 4 hold 20 with label 1. The cut is the midpoint 15, the NaN column 0 fills the
  // last bin, and nothing of the first run's deeper tree remains.
  trainGini(d, X, arma::Mat<unsigned long>{{1, 0, 1, 0, 1, 0}}, {2}, {}, {1});
  EXPECT_EQ(d.featureIndex, 1u);
  EXPECT_EQ(d.numLeaves(), 2u);
  EXPECT_EQ(d.thresholds(), (std::vector<double>{15, kInfD}));
  EXPECT_EQ(d.inSampleDiscretizations(), (Samples{{1, 3, 5}, {2, 4}, {0}}));
  EXPECT_EQ(d.binPredictions(), (std::vector<std::vector<unsigned long>>{{0}, {1}}));
}

// ---------------------------------------------------------------------------------------
// Training: argument checks, in their order

TEST(UnivariateTraining, ArgumentChecksInOrder) {
  const arma::Mat<float> X{{1, 2, 3}};
  const arma::Mat<unsigned long> y{{0, 1, 0}};
  const arma::Mat<unsigned long> shortY{{0, 1}};
  // Each case lets one more check pass than the case before it: y's column count comes first, then
  // the read of features(0) under Armadillo's bounds check, the feature row, the length of
  // numClasses, and last the labels, where a count of 0 rejects even label 0.
  struct Case {
    const char* name;
    const arma::Mat<unsigned long>& labels;
    arma::Col<unsigned long long> features;
    std::vector<unsigned long> numClasses;
    bool outOfRange;  // else invalid_argument
    std::string message;
  } cases[] = {
      {"y columns first", shortY, {}, {}, false, "y columns must equal X.n_cols"},
      {"empty features", y, {}, {}, true, kBounds},
      {"feature row", y, {1}, {}, false, "features(0) must be < X.n_rows"},
      {"class count length", y, {0}, {2, 2}, false, "nClassesPerOutput length must equal y.n_rows"},
      {"label too large", y, {0}, {1}, false, "y label must be below numClasses for its output"},
      {"class count zero", y, {0}, {0}, false, "y label must be below numClasses for its output"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    GiniDiscretizer d;
    auto call = [&] { trainGini(d, X, c.labels, c.numClasses, {}, c.features); };
    // Only the empty-features case expects out_of_range.
    if (c.outOfRange) {
      expectThrowsWithMessage<std::out_of_range>(call, c.message);
    } else {
      expectThrowsWithMessage<std::invalid_argument>(call, c.message);
    }
    // A failed check leaves a new discretizer untrained.
    EXPECT_FALSE(d.isTrained());
  }
}

// Regression runs the same checks in the same order without the class checks: y's columns, then
// the read of the empty features, then the feature row.
TEST(UnivariateTraining, RegressionArgumentChecks) {
  SquaredErrorDiscretizer d;
  const arma::Mat<float> X{{1, 2, 3}};
  arma::Col<unsigned long long> none;
  arma::Col<unsigned long long> beyond{1};
  expectThrowsWithMessage<std::invalid_argument>(
      [&] { d.Train(X, none, arma::Mat<float>(1, 2), 1, 1e-7, 0, 0, {}); },
      "y columns must equal X.n_cols");
  expectThrowsWithMessage<std::out_of_range>(
      [&] { d.Train(X, none, arma::Mat<float>(1, 3), 1, 1e-7, 0, 0, {}); }, kBounds);
  expectThrowsWithMessage<std::invalid_argument>(
      [&] { d.Train(X, beyond, arma::Mat<float>(1, 3), 1, 1e-7, 0, 0, {}); },
      "features(0) must be < X.n_rows");
  EXPECT_FALSE(d.isTrained());
}

TEST(UnivariateTraining, WeightChecks) {
  GiniDiscretizer d;
  const arma::Mat<unsigned long> y{{0, 1, 0}};
  // Column 2 is finite and lies beyond the weights.
  expectThrowsWithMessage<std::invalid_argument>(
      [&] { trainGini(d, arma::Mat<float>{{1, 2, 3}}, y, {2}, arma::Row<float>{1, 1}); },
      "sample_weights index out of range for training sample order");
  // Column 2 is non-finite: its weight is read first, with the bounds check.
  expectThrowsWithMessage<std::out_of_range>(
      [&] { trainGini(d, arma::Mat<float>{{1, 2, kNaN}}, y, {2}, arma::Row<float>{1, 1}); },
      kBounds);
  // Weight checks come before the label check.
  expectThrowsWithMessage<std::invalid_argument>(
      [&] { trainGini(d, arma::Mat<float>{{1, 2, 3}}, y, {1}, arma::Row<float>{1, 1}); },
      "sample_weights index out of range for training sample order");
}

// A label at or above its output's class count used to index past the class-weight vector.
TEST(UnivariateTraining, LabelAtOrAboveClassCountIsRejectedBeforeAnyWrite) {
  const arma::Mat<float> X{{1, 2, 3, 4}, {kNaN, kNaN, 7, 8}};
  struct Case {
    const char* name;
    arma::Mat<unsigned long> y;
    std::vector<unsigned long> numClasses;
    arma::Col<unsigned long long> features;
  } cases[] = {
      {"label equals count", {{0, 2, 1, 0}}, {2}, {0}},
      {"label far above count", {{0, 1, 99, 0}}, {2}, {0}},
      {"second output", {{0, 1, 1, 0}, {0, 0, 3, 0}}, {2, 3}, {0}},
      {"label of a non-finite sample", {{5, 1, 1, 0}}, {2}, {1}},
      {"class count one", {{0, 1, 0, 0}}, {1}, {0}},
  };
  // In "label of a non-finite sample", features {1} sends column 0, a NaN, to the non-finite bin,
  // yet its label 5 is still rejected; "class count one" rejects label 1.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    GiniDiscretizer d;
    // Each case first trains successfully with as many outputs as its y has rows, so the failed
    // call starts from a trained state.
    const arma::Mat<unsigned long> validY = arma::repmat(arma::Mat<unsigned long>{{0, 0, 1, 1}}, c.y.n_rows, 1);
    trainGini(d, X, validY, std::vector<unsigned long>(c.y.n_rows, 2));
    const std::vector<double> before = d.thresholds();
    expectThrowsWithMessage<std::invalid_argument>(
        [&] { trainGini(d, X, c.y, c.numClasses, {}, c.features); },
        "y label must be below numClasses for its output");
    EXPECT_TRUE(d.isTrained());
    EXPECT_EQ(d.featureIndex, 0u);
    EXPECT_EQ(d.thresholds(), before);
    // nanCount keeps the 0 of the first training on row 0, though row 1 holds two NaNs.
    EXPECT_EQ(d.nanCount, 0u);
  }
}

// A failed weight check used to rewrite featureIndex and the non-finite record beside the
// tables of the earlier training.
TEST(UnivariateTraining, FailedWeightCheckKeepsTheEarlierTrainingWhole) {
  const arma::Mat<float> X{{1, 2, 3, 4}, {kNaN, 5, 6, kNaN}};
  const arma::Mat<unsigned long> y{{0, 0, 1, 1}};
  const arma::Row<float> shortWeights{1, 1, 1};
  for (bool nonFiniteBeyond : {true, false}) {
    SCOPED_TRACE(nonFiniteBeyond);
    GiniDiscretizer d;
    trainGini(d, X, y, {2});
    arma::Mat<float> row1 = X;
    // With column 3 set to 7, row 1 is {NaN, 5, 6, 7}, and column 3 is finite and beyond the three
    // weights, so the gather check throws. Otherwise column 3 is NaN and the bounds-checked weight
    // read throws, so EXPECT_ANY_THROW accepts either type.
    if (!nonFiniteBeyond) row1(1, 3) = 7;  // column 3 finite: the gather check fails instead
    EXPECT_ANY_THROW(trainGini(d, row1, y, {2}, shortWeights, {1}));
    EXPECT_TRUE(d.isTrained());
    EXPECT_EQ(d.featureIndex, 0u);
    EXPECT_EQ(d.nanCount, 0u);
    EXPECT_EQ(d.leafStats.back(), (std::vector<std::vector<double>>{{0, 0}}));
    arma::Row<unsigned long> bins;
    // The first run's cut at 2.5 on row 0 still routes 2 to bin 0 and 3 to bin 1.
    d.transform(arma::Mat<float>{{2, 3}}, bins);
    EXPECT_EQ(std::vector<unsigned long>(bins.begin(), bins.end()),
              (std::vector<unsigned long>{0, 1}));
  }
}

// A training run that fails while it rebuilds must not report itself trained.
TEST(UnivariateTraining, FailureWhileRebuildingLeavesItUntrained) {
  SquaredErrorDiscretizer d;
  arma::Col<unsigned long long> features{0};
  const arma::Mat<float> X{{1, 2, 3, 4}};
  const arma::Mat<float> y{{0, 0, 10, 10}};
  d.Train(X, features, y, 1, 1e-7, 0, 0, {});
  ASSERT_TRUE(d.isTrained());
  // All-zero weights make the rebuild throw after an earlier successful run, and the discretizer
  // must then report itself untrained rather than keep the first tables.
  expectThrowsWithMessage<std::runtime_error>(
      [&] { d.Train(X, features, y, 1, 1e-7, 0, 0, arma::Row<float>(4, arma::fill::zeros)); },
      "Not possible to have a partition of weight 0 for a decision tree");
  EXPECT_FALSE(d.isTrained());
  arma::Row<unsigned long> bins;
  expectThrowsWithMessage<std::runtime_error>([&] { d.transform(X, bins); }, kUntrained);
}

// A training on a row without a finite value used to keep the earlier thresholds beside the
// new featureIndex, so transform cut the new row with the old thresholds.
TEST(UnivariateTraining, NoFiniteValueLeavesItUntrained) {
  const arma::Mat<float> X{{1, 2, 3, 4}, {kNaN, kInf, -kInf, kNaN}};
  const arma::Mat<unsigned long> y{{0, 0, 1, 1}};
  GiniDiscretizer fresh;
  GiniDiscretizer retrained;
  trainGini(retrained, X, y, {2});
  ASSERT_TRUE(retrained.isTrained());

  // A new discretizer and one already trained on row 0 must both end in the same state after
  // training on row 1, which has no finite value: untrained, with empty tables and state 0, while
  // the non-finite record lists all four columns.
  for (GiniDiscretizer* d : {&fresh, &retrained}) {
    trainGini(*d, X, y, {2}, {}, {1});
    EXPECT_FALSE(d->isTrained());
    EXPECT_EQ(d->numLeaves(), 0u);
    EXPECT_TRUE(d->thresholds().empty());
    EXPECT_TRUE(d->leafStats.empty());
    EXPECT_TRUE(d->leaves.empty());
    EXPECT_EQ(d->state, 0);
    EXPECT_EQ(d->nanCount, 4u);
    EXPECT_EQ(d->nanSampleIndices, (std::vector<unsigned long long>{0, 1, 2, 3}));
    arma::Row<unsigned long> bins;
    expectThrowsWithMessage<std::runtime_error>([&] { d->transform(X, bins); }, kUntrained);
    expectThrowsWithMessage<std::runtime_error>([&] { d->inSampleDiscretizations(); }, kUntrained);
    expectThrowsWithMessage<std::runtime_error>([&] { d->binPredictions(); }, kUntrained);
  }

  // A row of zero columns also leaves it untrained, without throwing.
  GiniDiscretizer noColumns;
  trainGini(noColumns, arma::Mat<float>(1, 0), arma::Mat<unsigned long>(1, 0), {2});
  EXPECT_FALSE(noColumns.isTrained());
}

TEST(UnivariateTraining, ProcessLeavesNeedsAFreshTree) {
  GiniDiscretizer d;
  arma::Row<float> feature{1, 2};
  arma::Row<float> weights{1, 1};
  arma::Mat<unsigned long> labels{{0, 1}};
  // processLeaves needs a tree fitted in this discretizer, so calling it on a new one throws even
  // with a valid order and splitter.
  GiniSplitter splitter(feature, weights, labels, {2});
  expectThrowsWithMessage<std::runtime_error>(
      [&] { d.processLeaves(CompactFiniteOrder(arma::Col<unsigned long long>{0, 1}, 2), splitter); },
      "tree must be fit before leaves are processed");
}

TEST(UnivariateTraining, ACompactOrderListsTheColumnsOfAnyRange) {
  // columns(first, last) returns an inclusive range of the stored columns. A columnsOfX of 2^33
  // does not fit 32 bits, so both storage widths are tried, and a range that ends past the last
  // entry throws out_of_range.
  for (const arma::uword columnsOfX : {arma::uword{8}, arma::uword{1} << 33}) {
    SCOPED_TRACE(columnsOfX);
    const CompactFiniteOrder order(arma::Col<unsigned long long>{7, 0, 3, 5}, columnsOfX);
    EXPECT_EQ(order.columns(0, 3), (std::vector<unsigned long long>{7, 0, 3, 5}));
    EXPECT_EQ(order.columns(1, 2), (std::vector<unsigned long long>{0, 3}));
    EXPECT_THROW(order.columns(3, 4), std::out_of_range);
  }
  // Long enough to be held in 32 bits when the columns fit them.
  const size_t n = 5000;
  std::vector<unsigned long long> columns(n);
  // 7919 and 5000 share no factor, so i * 7919 mod 5000 visits every column once, in a scrambled
  // order.
  for (size_t i = 0; i < n; ++i) columns[i] = (i * 7919) % n;
  for (const arma::uword columnsOfX : {arma::uword{n}, arma::uword{1} << 33}) {
    SCOPED_TRACE(columnsOfX);
    const CompactFiniteOrder order(arma::Col<unsigned long long>(columns), columnsOfX);
    EXPECT_EQ(order.columns(0, n - 1), columns);
    EXPECT_EQ(order.columns(4990, 4992),
              (std::vector<unsigned long long>(columns.begin() + 4990, columns.begin() + 4993)));
    EXPECT_THROW(order.columns(4999, 5000), std::out_of_range);
  }
}

// ---------------------------------------------------------------------------------------
// Routing

// Trained to thresholds {2.5, +infinity}: bins 0 and 1 are leaves, bin 2 the non-finite bin.
class UnivariateRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    trainGini(d, arma::Mat<float>{{1, 2, 3, 4}}, arma::Mat<unsigned long>{{0, 0, 1, 1}}, {2});
    // The labels 0, 0, 1, 1 over the values 1 to 4 give the single cut 2.5; the assertion stops
    // the test if the fixture trains otherwise.
    ASSERT_EQ(d.thresholds(), (std::vector<double>{2.5, kInfD}));
  }
  GiniDiscretizer d;
};

TEST_F(UnivariateRouting, RouteToBinTable) {
  struct Case {
    std::vector<float> values;
    size_t bin;
  } cases[] = {
      {{2.5f}, 0}, {{2.6f}, 1}, {{-1e30f}, 0}, {{1e30f}, 1}, {{kNaN}, 2}, {{kInf}, 2},
      {{-kInf}, 2}, {{2.6f, kNaN, 7}, 1}, {{std::numeric_limits<float>::max()}, 1},
      {{std::nextafter(2.5f, 0.0f)}, 0},
  };
  // A value equal to a threshold stays in that bin, so 2.5 and the float just below it both go to
  // bin 0. Values beyond the training range fall into the edge leaves, with the largest float in
  // bin 1 under +infinity. Only the first element of values is read, so {2.6, NaN, 7} goes to bin
  // 1.
  for (const Case& c : cases) {
    EXPECT_EQ(d.routeToBin(c.values), c.bin) << c.values[0];
    // A call through an InnerDiscretizerBase reference must route the same way.
    EXPECT_EQ(static_cast<const InnerDiscretizerBase&>(d).routeToBin(c.values), c.bin);
  }
}

TEST_F(UnivariateRouting, Transform) {
  arma::Row<unsigned long> bins;
  d.transform(arma::Mat<float>{{2.5f, kNaN, 3}}, bins);
  EXPECT_EQ(std::vector<unsigned long>(bins.begin(), bins.end()),
            (std::vector<unsigned long>{0, 2, 1}));
  // An empty X yields an empty bins row.
  d.transform(arma::Mat<float>(1, 0), bins);
  EXPECT_EQ(bins.n_elem, 0u);
}

TEST_F(UnivariateRouting, Errors) {
  // A trained discretizer rejects an empty value list; the untrained case below shows that the
  // training check comes first.
  expectThrowsWithMessage<std::runtime_error>([&] { d.routeToBin({}); }, "featureValues is empty");
  arma::Row<unsigned long> bins{7, 7};
  // Pointing featureIndex at row 1 of one-row inputs makes transform reject X, even one with no
  // columns, and bins keeps its earlier {7, 7}.
  d.featureIndex = 1;
  for (const arma::Mat<float>& X : {arma::Mat<float>(1, 3), arma::Mat<float>(1, 0)}) {
    expectThrowsWithMessage<std::invalid_argument>([&] { d.transform(X, bins); },
                                                  "Trained feature must be an index < X.n_rows");
  }
  EXPECT_EQ(std::vector<unsigned long>(bins.begin(), bins.end()),
            (std::vector<unsigned long>{7, 7}));

  GiniDiscretizer untrained;
  expectThrowsWithMessage<std::runtime_error>([&] { untrained.routeToBin({}); }, kUntrained);
  expectThrowsWithMessage<std::runtime_error>(
      [&] { untrained.transform(arma::Mat<float>(0, 0), bins); }, kUntrained);
}

TEST_F(UnivariateRouting, LastBinComesFromTheTablesNotTheLeafCount) {
  // Overwriting the leaf count leaves routing unchanged: the non-finite bin is still 2, the last
  // index of the bin tables, not 7.
  d.numLeaves_ = 7;
  EXPECT_EQ(d.numLeaves(), 7u);
  EXPECT_EQ(d.routeToBin({kNaN}), 2u);
  arma::Row<unsigned long> bins;
  d.transform(arma::Mat<float>{{kInf, 1}}, bins);
  EXPECT_EQ(bins(0), 2u);
}

// ---------------------------------------------------------------------------------------
// Properties on random data

// A feature row with duplicates, NaN and infinities, labels and weights.
struct RandomData {
  arma::Mat<float> X;
  arma::Mat<unsigned long> labels;
  arma::Mat<float> targets;
  arma::Row<float> weights;
};

// Values come in steps of 0.5 from 0 to 15, so ties are common, and kinds 0, 1 and 2 out of 20
// replace the value with NaN, +infinity or -infinity. Labels take three classes, targets run from
// 0 to 30 and weights from 0.1 to 3.
RandomData makeRandomData(unsigned seed, size_t n) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> value(0, 30);
  std::uniform_int_distribution<int> label(0, 2);
  std::uniform_real_distribution<float> weight(0.1f, 3.0f);
  std::uniform_int_distribution<int> special(0, 19);
  RandomData data{arma::Mat<float>(2, n), arma::Mat<unsigned long>(1, n), arma::Mat<float>(1, n),
                  arma::Row<float>(n)};
  for (size_t i = 0; i < n; ++i) {
    const int kind = special(rng);
    float v = static_cast<float>(value(rng)) * 0.5f;
    if (kind == 0) v = kNaN;
    if (kind == 1) v = kInf;
    if (kind == 2) v = -kInf;
    data.X(0, i) = 99;  // a row the discretizer must not read
    data.X(1, i) = v;
    data.labels(0, i) = label(rng);
    data.targets(0, i) = static_cast<float>(value(rng));
    data.weights(i) = weight(rng);
  }
  return data;
}

template <class Discretizer>
void expectBinsConsistent(const Discretizer& d, const RandomData& data) {
  const size_t n = data.X.n_cols;
  const auto& samples = d.inSampleDiscretizations();
  const size_t lastBin = samples.size() - 1;
  ASSERT_EQ(lastBin, d.numLeaves());
  ASSERT_EQ(d.thresholds().size(), d.numLeaves());
  for (size_t i = 1; i < d.thresholds().size(); ++i) {
    EXPECT_LT(d.thresholds()[i - 1], d.thresholds()[i]);
  }
  EXPECT_EQ(d.thresholds().back(), kInfD);

  std::vector<int> seen(n, 0);
  for (size_t bin = 0; bin < samples.size(); ++bin) {
    double weight = 0.0;
    for (unsigned long long column : samples[bin]) {
      ++seen[column];
      weight += data.weights(column);
      const float v = data.X(1, column);
      // Routing a training value gives its own bin; only non-finite values sit in the last.
      EXPECT_EQ(d.routeToBin({v}), bin);
      EXPECT_EQ(bin == lastBin, !std::isfinite(v));
    }
    EXPECT_EQ(d.leafNumSamples()[bin], samples[bin].size());
    // The tolerance grows with the weight, because the discretizer may add the weights in another
    // order.
    EXPECT_NEAR(d.leafNodeWeights()[bin], weight, 1e-9 * (1 + weight));
  }
  // Each of the n columns must have been seen exactly once.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(n));
}

// The bin of a value by a linear scan: the first threshold not below it.
size_t referenceBin(const std::vector<double>& thresholds, size_t lastBin, float v) {
  if (!std::isfinite(v)) return lastBin;
  for (size_t i = 0; i < thresholds.size(); ++i) {
    if (thresholds[i] >= v) return i;
  }
  return thresholds.size();
}

template <class Discretizer>
void expectTransformMatchesRouting(const Discretizer& d, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-2.0f, 17.0f);
  arma::Mat<float> X(3, 400);
  X.fill(kNaN);
  // Every third column takes a threshold itself, cycling through them, to probe the boundaries;
  // the +infinity one lands in the non-finite bin. Columns divisible by 17 or 19 become NaN or
  // -infinity, and the range -2 to 17 reaches past the training values 0 to 15. Rows 0 and 2 stay
  // NaN.
  for (size_t i = 0; i < X.n_cols; ++i) {
    X(1, i) = (i % 3 == 0) ? static_cast<float>(d.thresholds()[i % d.thresholds().size()])
                           : value(rng);
    if (i % 17 == 0) X(1, i) = kNaN;
    if (i % 19 == 0) X(1, i) = -kInf;
  }
  arma::Row<unsigned long> bins;
  d.transform(X, bins);
  ASSERT_EQ(bins.n_elem, X.n_cols);
  // Takes the non-finite bin from the tables, as routing does.
  const size_t lastBin = d.leafStats.size() - 1;
  for (size_t i = 0; i < X.n_cols; ++i) {
    EXPECT_EQ(bins(i), d.routeToBin({X(1, i)}));
    EXPECT_EQ(bins(i), referenceBin(d.thresholds(), lastBin, X(1, i)));
  }
}

TEST(UnivariateProperties, RandomDataAllCriteria) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    const RandomData data = makeRandomData(seed, 40 + 13 * seed);
    arma::Col<unsigned long long> features{1};
    // Seeds vary the limits: minLeafSize runs from 1 to 3 and maxDepth from 0 to 3, and the budget
    // runs from 2 to 8 leaves except on multiples of 5, which have none. n grows from 53 to 196.
    const TrainSettings s{1 + seed % 3, 1e-7, seed % 4, seed % 5 == 0 ? 0 : seed % 7 + 2};

    GiniDiscretizer gini;
    gini.Train(data.X, features, data.labels, {3}, s.minLeafSize, s.minGainSplit, s.maxDepth,
               s.maxLeafNodes, data.weights);
    expectBinsConsistent(gini, data);
    expectTransformMatchesRouting(gini, seed);

    EntropyDiscretizer entropy;
    entropy.Train(data.X, features, data.labels, {3}, s.minLeafSize, s.minGainSplit, s.maxDepth,
                  s.maxLeafNodes, data.weights);
    expectBinsConsistent(entropy, data);
    expectTransformMatchesRouting(entropy, seed);

    SquaredErrorDiscretizer squared;
    squared.Train(data.X, features, data.targets, s.minLeafSize, s.minGainSplit, s.maxDepth,
                  s.maxLeafNodes, data.weights);
    expectBinsConsistent(squared, data);
    expectTransformMatchesRouting(squared, seed);

    AbsoluteErrorDiscretizer absolute;
    absolute.Train(data.X, features, data.targets, s.minLeafSize, s.minGainSplit, s.maxDepth,
                   s.maxLeafNodes, data.weights);
    expectBinsConsistent(absolute, data);
    expectTransformMatchesRouting(absolute, seed);
  }
}

// Each bin lists its samples by value, equal values (signed zeros too) in ascending column
// order; the non-finite bin in ascending column order.
void expectBinsInStableOrder(const Samples& bins, const arma::Mat<float>& X) {
  for (size_t bin = 0; bin < bins.size(); ++bin) {
    SCOPED_TRACE("bin " + std::to_string(bin));
    const bool finiteBin = bin + 1 < bins.size();
    for (size_t i = 1; i < bins[bin].size(); ++i) {
      const float previous = X(1, bins[bin][i - 1]);
      const float current = X(1, bins[bin][i]);
      const bool columnsAscend = bins[bin][i - 1] < bins[bin][i];
      if (finiteBin) {
        ASSERT_TRUE(previous < current || (previous == current && columnsAscend));
      } else {
        ASSERT_TRUE(columnsAscend);
      }
    }
  }
}

// Every criterion, with and without weights, takes equal values in column order: many ties,
// signed zeros and non-finite values, on rows short and long enough for the radix sort.
TEST(UnivariateProperties, BinsListEqualValuesInColumnOrder) {
  const std::vector<TrainSettings> settings = {{1, 1e-7, 0, 0}, {3, 1e-7, 0, 5}, {1, 1e-7, 2, 0}};
  arma::Col<unsigned long long> features{1};
  for (const size_t n : {size_t{300}, size_t{5000}}) {
    RandomData data = makeRandomData(static_cast<unsigned>(n), n);
    // Turning the zeros in even columns into -0.0f mixes signed zeros that compare equal.
    for (size_t i = 0; i < n; i += 2) {
      if (data.X(1, i) == 0.0f) data.X(1, i) = -0.0f;
    }
    // Unweighted and weighted training must both keep this order.
    for (const arma::Row<float>& weights : {arma::Row<float>(), data.weights}) {
      for (const TrainSettings& s : settings) {
        SCOPED_TRACE("n = " + std::to_string(n) + ", weights " + std::to_string(weights.n_elem) +
                     ", maxLeafNodes " + std::to_string(s.maxLeafNodes));
        GiniDiscretizer gini;
        gini.Train(data.X, features, data.labels, {3}, s.minLeafSize, s.minGainSplit, s.maxDepth,
                   s.maxLeafNodes, weights);
        expectBinsInStableOrder(gini.inSampleDiscretizations(), data.X);
        EntropyDiscretizer entropy;
        entropy.Train(data.X, features, data.labels, {3}, s.minLeafSize, s.minGainSplit,
                      s.maxDepth, s.maxLeafNodes, weights);
        expectBinsInStableOrder(entropy.inSampleDiscretizations(), data.X);
        SquaredErrorDiscretizer squared;
        squared.Train(data.X, features, data.targets, s.minLeafSize, s.minGainSplit, s.maxDepth,
                      s.maxLeafNodes, weights);
        expectBinsInStableOrder(squared.inSampleDiscretizations(), data.X);
        AbsoluteErrorDiscretizer absolute;
        absolute.Train(data.X, features, data.targets, s.minLeafSize, s.minGainSplit,
                       s.maxDepth, s.maxLeafNodes, weights);
        expectBinsInStableOrder(absolute.inSampleDiscretizations(), data.X);
      }
    }
  }
}

template <class Discretizer>
void expectSameTables(const Discretizer& got, const Discretizer& want) {
  ASSERT_TRUE(got.isTrained());
  EXPECT_EQ(got.thresholds(), want.thresholds());
  EXPECT_EQ(got.leafStats, want.leafStats);
  EXPECT_EQ(got.leafNodeWeights(), want.leafNodeWeights());
  EXPECT_EQ(got.inSampleDiscretizations(), want.inSampleDiscretizations());
  EXPECT_EQ(got.binPredictions(), want.binPredictions());
}

// Every entry point takes the one training path: the same tables from the same row, labels
// and weights. A row and labels handed over are emptied; those the caller keeps are not.
TEST(UnivariateProperties, EveryEntryPointLearnsTheSameTables) {
  arma::Col<unsigned long long> features{1};
  for (const size_t n : {size_t{300}, size_t{5000}}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    const RandomData data = makeRandomData(static_cast<unsigned>(n) + 1, n);
    const arma::Row<float> row = data.X.row(1);

    GiniDiscretizer viaTrain;
    viaTrain.Train(data.X, features, data.labels, {3}, 1, 1e-7, 0, 6, data.weights);
    GiniDiscretizer viaRow;
    arma::Row<float> handedRow = row;
    arma::Mat<unsigned long> handedLabels = data.labels;
    // TrainOnRow takes the feature row and the labels by rvalue, with feature index 1 given
    // separately, and both moved-from objects are expected to be empty afterwards.
    viaRow.TrainOnRow(std::move(handedRow), 1, std::move(handedLabels), {3}, 1, 1e-7, 0, 6,
                      data.weights);
    expectSameTables(viaRow, viaTrain);
    EXPECT_EQ(handedRow.n_elem, 0u);
    EXPECT_EQ(handedLabels.n_elem, 0u);
    GiniDiscretizer viaHeldRow;
    // TrainOnHeldRow reads a row the caller keeps and takes X's row count; the memcmp below checks
    // that the row is unchanged bit for bit.
    viaHeldRow.TrainOnHeldRow(row, 1, data.X.n_rows, data.labels, {3}, 1, 1e-7, 0, 6,
                              data.weights);
    expectSameTables(viaHeldRow, viaTrain);
    const arma::Row<float> original = data.X.row(1);
    ASSERT_EQ(row.n_elem, n);
    EXPECT_EQ(std::memcmp(row.memptr(), original.memptr(), n * sizeof(float)), 0);

    SquaredErrorDiscretizer regressionViaTrain;
    regressionViaTrain.Train(data.X, features, data.targets, 1, 1e-7, 0, 6, data.weights);
    SquaredErrorDiscretizer regressionViaRow;
    arma::Row<float> handedTargetsRow = row;
    arma::Mat<float> handedTargets = data.targets;
    regressionViaRow.TrainOnRow(std::move(handedTargetsRow), 1, std::move(handedTargets), 1,
                                1e-7, 0, 6, data.weights);
    expectSameTables(regressionViaRow, regressionViaTrain);
    EXPECT_EQ(handedTargets.n_elem, 0u);
  }
}

// With every weight equal a class weight is that weight added once per sample, so the tables
// cannot depend on the order in which equal values are taken: training on the columns in
// another order learns the same thresholds, statistics, weights and predictions, and the same
// bins up to the renaming of the columns. Equal values are listed in column order.
TEST(UnivariateProperties, EqualWeightsLearnTheSameTablesInAnyColumnOrder) {
  const std::vector<TrainSettings> settings = {{1, 1e-7, 0, 0}, {3, 1e-7, 0, 5}, {1, 1e-7, 2, 0}};
  for (const size_t n : {size_t{300}, size_t{5000}}) {
    const RandomData data = makeRandomData(static_cast<unsigned>(n) + 1, n);
    std::vector<size_t> permutation(n);
    for (size_t i = 0; i < n; ++i) permutation[i] = i;
    // A fixed shuffle seed makes the permutation repeatable; column i of the permuted data is
    // column permutation[i] of the original.
    std::shuffle(permutation.begin(), permutation.end(), std::mt19937(5));
    arma::Mat<float> permutedX(data.X.n_rows, n);
    arma::Mat<unsigned long> permutedLabels(1, n);
    for (size_t i = 0; i < n; ++i) {
      permutedX.col(i) = data.X.col(permutation[i]);
      permutedLabels(0, i) = data.labels(0, permutation[i]);
    }
    // No weights, or all weights 0.7: the two cases where every sample weighs the same.
    for (const arma::Row<float>& weights :
         {arma::Row<float>(), arma::Row<float>(n, arma::fill::value(0.7f))}) {
      for (size_t k = 0; k < settings.size(); ++k) {
        SCOPED_TRACE("n = " + std::to_string(n) + ", weights " + std::to_string(weights.n_elem) +
                     ", settings " + std::to_string(k));
        const TrainSettings& s = settings[k];
        GiniDiscretizer original, permuted;
        trainGini(original, data.X, data.labels, {3}, weights, {1}, s);
        trainGini(permuted, permutedX, permutedLabels, {3}, weights, {1}, s);
        EXPECT_EQ(permuted.thresholds(), original.thresholds());
        EXPECT_EQ(permuted.leafStats, original.leafStats);
        EXPECT_EQ(permuted.leafNodeWeights(), original.leafNodeWeights());
        EXPECT_EQ(permuted.binPredictions(), original.binPredictions());
        const Samples& bins = original.inSampleDiscretizations();
        const Samples& permutedBins = permuted.inSampleDiscretizations();
        ASSERT_EQ(permutedBins.size(), bins.size());
        for (size_t bin = 0; bin < bins.size(); ++bin) {
          std::vector<unsigned long long> renamed;
          // permutation maps each permuted column back to its original column, and sorting both
          // lists compares the bins as sets.
          for (unsigned long long column : permutedBins[bin]) renamed.push_back(permutation[column]);
          std::sort(renamed.begin(), renamed.end());
          std::vector<unsigned long long> want = bins[bin];
          std::sort(want.begin(), want.end());
          EXPECT_EQ(renamed, want);
          // Within the original bins, equal values must still appear in ascending column order.
          for (size_t i = 1; i < bins[bin].size(); ++i) {
            const float previous = data.X(1, bins[bin][i - 1]);
            const float current = data.X(1, bins[bin][i]);
            if (previous == current) {
              EXPECT_LT(bins[bin][i - 1], bins[bin][i]);
            }
          }
        }
      }
    }
  }
}

// Per bin, the class weights and the majority class recounted from the bin's samples.
TEST(UnivariateProperties, ClassTablesMatchARecount) {
  const RandomData data = makeRandomData(77, 300);
  arma::Col<unsigned long long> features{1};
  GiniDiscretizer d;
  d.Train(data.X, features, data.labels, {3}, 2, 1e-7, 0, 0, data.weights);
  const auto& samples = d.inSampleDiscretizations();
  for (size_t bin = 0; bin < samples.size(); ++bin) {
    std::vector<double> classWeights(3, 0.0);
    for (unsigned long long column : samples[bin]) {
      classWeights[data.labels(0, column)] += data.weights(column);
    }
    for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(d.leafStats[bin][0][c], classWeights[c], 1e-9);
    // Only leaf bins carry predictions, so the non-finite bin's class weights are checked but not
    // its majority. max_element returns the first of equal maxima, so ties go to the lowest class.
    if (bin + 1 < samples.size()) {
      const size_t majority =
          std::max_element(classWeights.begin(), classWeights.end()) - classWeights.begin();
      EXPECT_EQ(d.binPredictions()[bin][0], majority);
    }
  }
}

// With depth 1 the single threshold is the midpoint that minimises the weighted Gini impurity
// of the two sides, found here by trying every cut.
TEST(UnivariateProperties, DepthOneMatchesBruteForceCut) {
  for (unsigned seed = 3; seed < 9; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> value(0, 12);
    std::uniform_int_distribution<int> label(0, 1);
    std::uniform_real_distribution<float> weight(0.1f, 2.0f);
    const size_t n = 60;
    arma::Mat<float> X(1, n);
    arma::Mat<unsigned long> y(1, n);
    arma::Row<float> w(n);
    for (size_t i = 0; i < n; ++i) {
      X(0, i) = static_cast<float>(value(rng));
      y(0, i) = label(rng);
      w(i) = weight(rng);
    }
    // The weighted Gini impurity of the side at or below the cut (lower true) or above it: total
    // weight times 1 - p^2 - (1 - p)^2 for two classes, and zero for an empty side.
    auto sideImpurity = [&](double cut, bool lower) {
      double classWeight[2] = {0, 0};
      for (size_t i = 0; i < n; ++i) {
        if ((X(0, i) <= cut) == lower) classWeight[y(0, i)] += w(i);
      }
      const double total = classWeight[0] + classWeight[1];
      if (total <= 0) return 0.0;
      const double p = classWeight[0] / total;
      return total * (1 - p * p - (1 - p) * (1 - p));
    };
    double bestCut = 0;
    double best = kInfD;
    // Values are the integers 0 to 12, so the candidate cuts run from 0.5 to 11.5. Cuts that leave
    // a side empty are skipped, and an improvement must exceed 1e-9, which keeps the lowest of
    // near-equal cuts.
    for (int v = 0; v < 12; ++v) {
      const double cut = v + 0.5;
      bool bothSides[2] = {false, false};
      for (size_t i = 0; i < n; ++i) bothSides[X(0, i) <= cut] = true;
      if (!bothSides[0] || !bothSides[1]) continue;
      const double impurity = sideImpurity(cut, true) + sideImpurity(cut, false);
      if (impurity < best - 1e-9) {
        best = impurity;
        bestCut = cut;
      }
    }
    GiniDiscretizer d;
    // minGainSplit 0 with maxDepth 1 allows only the root to split.
    trainGini(d, X, y, {2}, w, {0}, {1, 0.0, 1, 0});
    ASSERT_EQ(d.numLeaves(), 2u);
    EXPECT_EQ(d.thresholds()[0], bestCut);
  }
}

// A whole Gini tree grown by a from-scratch reference: every node's class weights are
// recounted from its samples, every admissible cut is scored, and the growth loop keeps
// its own stack or gain-ordered queue. Integer weights keep every sum exact, so the
// reference and the discretizer must agree bit for bit.
struct ReferenceNode {
  // start and end are inclusive positions in the sorted finite samples. upperBound is the
  // threshold that closes the node's bin, +infinity for the root and for the rightmost node, and
  // search fills the split fields.
  size_t depth, start, end;
  double weight, impurity, upperBound;
  double gain = 0.0, threshold = 0.0;
  size_t leftEnd = 0;
  double leftWeight = 0.0, rightWeight = 0.0, leftImpurity = 0.0, rightImpurity = 0.0;
  // Orders by gain, so std::priority_queue pops the greatest gain first.
  bool operator<(const ReferenceNode& other) const { return gain < other.gain; }
};

class ReferenceGiniTree {
 public:
  // Takes the finite samples already sorted by value, with labels and weights aligned by position.
  ReferenceGiniTree(std::vector<float> sortedValues, std::vector<unsigned long> sortedLabels,
                    std::vector<float> sortedWeights, TrainSettings settings)
      : values(std::move(sortedValues)), labels(std::move(sortedLabels)),
        weights(std::move(sortedWeights)), s(settings) {}

  // The leaves in ascending order of value.
  std::vector<ReferenceNode> grow() {
    // Without a budget the frontier is a stack, otherwise a queue by gain. leafCount starts at 1
    // only when the root is pushed, and each split adds one, so a budget of M allows M - 1 splits.
    const size_t n = values.size();
    ReferenceNode root = node(0, 0, n - 1, kInfD);
    totalWeight = root.weight;
    std::vector<ReferenceNode> leaves{root};
    std::vector<ReferenceNode> stack;
    std::priority_queue<ReferenceNode> queue;
    auto push = [&](const ReferenceNode& c) { s.maxLeafNodes ? queue.push(c) : stack.push_back(c); };
    auto size = [&] { return s.maxLeafNodes ? queue.size() : stack.size(); };
    size_t leafCount = 0;
    if (root.impurity > kEps && search(root)) {
      push(root);
      leafCount = 1;
    }
    while (size() != 0 && (s.maxLeafNodes == 0 || leafCount < s.maxLeafNodes)) {
      ReferenceNode c = s.maxLeafNodes ? queue.top() : stack.back();
      s.maxLeafNodes ? queue.pop() : stack.pop_back();
      // Purity and the minimum gain are checked again when a node is popped, and the gain only has
      // to come within kEps of minGainSplit.
      if (c.impurity <= kEps || kEps + c.gain < s.minGainSplit) continue;
      if (s.maxDepth != 0 && c.depth >= s.maxDepth) continue;
      const ReferenceNode lower = node(c.depth + 1, c.start, c.leftEnd, c.threshold);
      const ReferenceNode upper = node(c.depth + 1, c.leftEnd + 1, c.end, c.upperBound);
      // Cross-checks the side weight and impurity found by search against children recounted from
      // scratch.
      EXPECT_EQ(lower.weight, c.leftWeight);
      EXPECT_EQ(upper.impurity, c.rightImpurity);
      // The leaf being split is found by its start, which no two leaves share, and both children
      // replace it.
      leaves.erase(std::find_if(leaves.begin(), leaves.end(),
                                [&](const ReferenceNode& l) { return l.start == c.start; }));
      leaves.push_back(upper);
      leaves.push_back(lower);
      ++leafCount;
      for (ReferenceNode child : {upper, lower}) {
        // A child that is pure or at the depth limit is never searched, so it never enters the
        // frontier.
        if (child.impurity > kEps && (s.maxDepth == 0 || child.depth < s.maxDepth) && search(child)) {
          push(child);
        }
      }
    }
    std::sort(leaves.begin(), leaves.end(),
              [](const ReferenceNode& a, const ReferenceNode& b) { return a.start < b.start; });
    return leaves;
  }

  // Sums the weight per class over inclusive positions; there are three classes, as in the test
  // data.
  std::vector<double> classWeights(size_t start, size_t end) const {
    std::vector<double> counts(3, 0.0);
    for (size_t p = start; p <= end; ++p) counts[labels[p]] += weights[p];
    return counts;
  }

 private:
  static constexpr double kEps = 2.220446049250313e-16;

  // 1 - sum p^2 over the class shares, and 0 for a node of no weight.
  static double gini(const std::vector<double>& counts) {
    double total = 0.0;
    for (double c : counts) total += c;
    if (total <= 0.0) return 0.0;
    double squares = 0.0;
    for (double c : counts) squares += (c / total) * (c / total);
    return 1.0 - squares;
  }

  double weightOf(size_t start, size_t end) const {
    double w = 0.0;
    for (size_t p = start; p <= end; ++p) w += weights[p];
    return w;
  }

  // Recounts weight and impurity from the samples instead of deriving them from the parent.
  ReferenceNode node(size_t depth, size_t start, size_t end, double upperBound) const {
    return ReferenceNode{depth, start, end, weightOf(start, end), gini(classWeights(start, end)),
                         upperBound};
  }

  // Every cut between two values at least 1e-7 apart that leaves minLeafSize a side; the
  // lowest of the cuts with the least weighted impurity wins.
  bool search(ReferenceNode& c) const {
    const size_t count = c.end - c.start + 1;
    // A node needs minLeafSize samples on each side, some weight and at least two positions.
    if (count < 2 * s.minLeafSize || c.weight <= 0.0 || c.start + 1 > c.end) return false;
    double best = -kInfD;
    bool found = false;
    for (size_t h = c.start; h < c.end; ++h) {
      if (h + 1 - c.start < s.minLeafSize || c.end - h < s.minLeafSize) continue;
      if (!(values[h] + 1e-7f < values[h + 1])) continue;
      const double wL = weightOf(c.start, h), wR = weightOf(h + 1, c.end);
      const double impL = gini(classWeights(c.start, h)), impR = gini(classWeights(h + 1, c.end));
      // The objective is minus the weighted side impurities; the strict comparison keeps the
      // earliest, lowest cut among equal objectives.
      const double objective = -(impR * wR) - impL * wL;
      if (objective <= best) continue;
      best = objective;
      found = true;
      c.leftEnd = h;
      c.leftWeight = wL;
      c.rightWeight = wR;
      c.leftImpurity = impL;
      c.rightImpurity = impR;
      // The midpoint is taken in double from the two float values.
      c.threshold = 0.5 * double(values[h]) + 0.5 * double(values[h + 1]);
      // The gain is the node's share of all weight times its impurity drop: a node holding half
      // the weight with impurity 0.5, cut into two pure sides, gains 0.5 * 0.5 = 0.25.
      c.gain = c.weight / totalWeight *
               (c.impurity - (wL / c.weight * impL + wR / c.weight * impR));
    }
    return found;
  }

  std::vector<float> values;
  std::vector<unsigned long> labels;
  std::vector<float> weights;
  TrainSettings s;
  double totalWeight = 0.0;
};

TEST(UnivariateProperties, WholeGiniTreeMatchesAReferenceGrowth) {
  size_t treesOfThreeLeavesOrMore = 0;
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const size_t n = 20 + rng() % 60;
    arma::Mat<float> X(1, n);
    arma::Mat<unsigned long> y(1, n);
    arma::Row<float> weights(n);
    for (size_t i = 0; i < n; ++i) {
      // Values are multiples of 0.5 from 0 to 12, with about one NaN in twelve, and integer
      // weights from 1 to 3 keep the sums exact. The settings vary minLeafSize and maxDepth, raise
      // minGainSplit to 0.02 on multiples of 5, and drop the budget on multiples of 3.
      X(0, i) = rng() % 12 == 0 ? kNaN : float(rng() % 25) * 0.5f;
      y(0, i) = rng() % 3;
      weights(i) = float(1 + rng() % 3);
    }
    const TrainSettings settings{1 + seed % 3, seed % 5 == 0 ? 0.02 : 1e-7, seed % 4,
                                 seed % 3 == 0 ? 0 : 2 + seed % 6};

    std::vector<size_t> finite, nonFinite;
    for (size_t i = 0; i < n; ++i) (std::isfinite(X(0, i)) ? finite : nonFinite).push_back(i);
    // stable_sort keeps equal values in column order, so position p of the reference is column
    // finite[p].
    std::stable_sort(finite.begin(), finite.end(), [&](size_t a, size_t b) { return X(0, a) < X(0, b); });
    std::vector<float> sortedValues, sortedWeights;
    std::vector<unsigned long> sortedLabels;
    for (size_t column : finite) {
      sortedValues.push_back(X(0, column));
      sortedLabels.push_back(y(0, column));
      sortedWeights.push_back(weights(column));
    }
    ReferenceGiniTree reference(sortedValues, sortedLabels, sortedWeights, settings);
    const std::vector<ReferenceNode> leaves = reference.grow();
    if (leaves.size() >= 3) ++treesOfThreeLeavesOrMore;

    GiniDiscretizer d;
    trainGini(d, X, y, {3}, weights, {0}, settings);
    ASSERT_EQ(d.numLeaves(), leaves.size());
    ASSERT_EQ(d.leafStats.size(), leaves.size() + 1);
    for (size_t bin = 0; bin < leaves.size(); ++bin) {
      const ReferenceNode& leaf = leaves[bin];
      // A leaf's threshold is its upperBound: the midpoint that closed it, or +infinity for the
      // last leaf.
      EXPECT_EQ(d.thresholds()[bin], leaf.upperBound);
      EXPECT_EQ(d.leafNumSamples()[bin], leaf.end - leaf.start + 1);
      EXPECT_EQ(d.leafNodeWeights()[bin], leaf.weight);
      const std::vector<double> counts = reference.classWeights(leaf.start, leaf.end);
      EXPECT_EQ(d.leafStats[bin][0], counts);
      const unsigned long majority = std::max_element(counts.begin(), counts.end()) - counts.begin();
      EXPECT_EQ(d.binPredictions()[bin][0], majority);
      // Equal values may sit in either order; the bin's set of columns is fixed.
      std::vector<unsigned long long> expected(finite.begin() + leaf.start, finite.begin() + leaf.end + 1);
      std::vector<unsigned long long> actual = d.inSampleDiscretizations()[bin];
      std::sort(expected.begin(), expected.end());
      std::sort(actual.begin(), actual.end());
      EXPECT_EQ(actual, expected);
    }
    // The non-finite bin lists the NaN columns in ascending column order.
    EXPECT_EQ(d.inSampleDiscretizations().back(),
              std::vector<unsigned long long>(nonFinite.begin(), nonFinite.end()));
  }
  EXPECT_GT(treesOfThreeLeavesOrMore, 20u);  // the data must grow real trees
}

}  // namespace
