/*
 * Tests the categorical discretizers, which split indicator rows of X into a chain. Each non-leaf
 * node tests one listed row; samples with that row at 0.5 or more go to a leaf, and the rest go to
 * the next node. Bins 0 to L-1 are the leaves, and one extra bin L is where a sample with no
 * listed row set routes. The tests check the chain shape, per-bin samples, weights, stats and
 * predictions. They also check the order of argument checks, that a failed Train keeps the earlier
 * training, routing and transform edge cases, and properties on seeded random one-hot data.
 */
#include "discretizers/categorical_discretizer.h"

#include <gtest/gtest.h>

#include "tests/cpp/expect_throw.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Samples = std::vector<std::vector<unsigned long long>>;
using Stats = std::vector<std::vector<std::vector<double>>>;
using LeafSamples = std::vector<std::vector<size_t>>;

// A NaN feature value must never count as a set row.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const std::string kUntrained = "Cannot use discretizer outputs without first training it";
// Armadillo's bounds-check message, raised when transform reads a row that X lacks.
const std::string kBounds = "Mat::operator(): index out of bounds";

// A zero for maxDepth or maxLeafNodes means no limit, as the "no limit" chain case shows.
struct TrainSettings {
  unsigned long minLeafSize = 1;
  double minGainSplit = 1e-7;
  unsigned long maxDepth = 0;
  unsigned long maxLeafNodes = 0;
};

// Indicator rows 0, 1, 2: samples {0, 1} have row 0, {2, 3} row 1, {4, 5} row 2.
const arma::Mat<float> kSixX{{1, 1, 0, 0, 0, 0}, {0, 0, 1, 1, 0, 0}, {0, 0, 0, 0, 1, 1}};
// Samples 0 and 1 have label 0 and the other four label 1, so row 0 separates the classes exactly.
const arma::Mat<unsigned long> kSixY{{0, 0, 1, 1, 1, 1}};
// The same plus a seventh sample with no row set and label 0.
const arma::Mat<float> kSevenX{{1, 1, 0, 0, 0, 0, 0}, {0, 0, 1, 1, 0, 0, 0}, {0, 0, 0, 0, 1, 1, 0}};
const arma::Mat<unsigned long> kSevenY{{0, 0, 1, 1, 1, 1, 0}};

// Defaults to two classes, feature rows 0 to 2 and an empty weight row, which gives each sample
// weight 1, as the Weights test shows by contrast.
void train(CategoricalClassificationDiscretizer& d, const arma::Mat<float>& X,
           const arma::Mat<unsigned long>& y, std::vector<unsigned long> numClasses = {2},
           arma::Col<unsigned long long> features = {0, 1, 2}, arma::Row<float> weights = {},
           TrainSettings s = {}) {
  d.Train(X, features, y, numClasses, s.minLeafSize, s.minGainSplit, s.maxDepth, s.maxLeafNodes,
          weights);
}

// Copies each leaf's training column indices in leaf order.
LeafSamples leafSamples(const CategoricalClassificationDiscretizer& d) {
  LeafSamples result;
  for (const CategoricalLeaf& leaf : d.leaves) result.push_back(leaf.samples);
  return result;
}

// Calls transform through the base class, so the virtual path is what gets tested.
std::vector<unsigned long> binsOf(const InnerDiscretizerBase& d, const arma::Mat<float>& X) {
  arma::Row<unsigned long> bins;
  d.transform(X, bins);
  return std::vector<unsigned long>(bins.begin(), bins.end());
}

// ---------------------------------------------------------------------------------------
// Construction

TEST(CategoricalConstruction, CriterionFamilies) {
  // Casts raw values, including 3 and -1, to LearningCriterion. Only 0 and 1 pass the
  // classification constructor, and only 2 and 4 pass the regression one.
  for (int value : {0, 1, 2, 3, 4, -1}) {
    SCOPED_TRACE(value);
    const auto criterion = static_cast<LearningCriterion>(value);
    if (value == 0 || value == 1) {
      EXPECT_EQ(CategoricalClassificationDiscretizer(criterion).criterion, criterion);
    } else {
      expectThrowsWithMessage<std::invalid_argument>(
          [&] { CategoricalClassificationDiscretizer d(criterion); },
          "CategoricalClassificationDiscretizer requires Gini or Entropy");
    }
    if (value == 2 || value == 4) {
      CategoricalRegressionDiscretizer d(criterion);
      EXPECT_FALSE(d.isTrained());
      EXPECT_EQ(d.numLeaves(), 0u);
    } else {
      expectThrowsWithMessage<std::invalid_argument>(
          [&] { CategoricalRegressionDiscretizer d(criterion); },
          "CategoricalRegressionDiscretizer requires SquaredError or AbsoluteError");
    }
  }
}

// ---------------------------------------------------------------------------------------
// Training: the worked examples

TEST(CategoricalTraining, SixSamplesGiveTwoLeaves) {
  // Gini picks row 0. The root impurity is 1 - (1/3)^2 - (2/3)^2 = 4/9, and both sides of row 0
  // are pure, a gain of 4/9. Row 1 leaves {0,1,4,5} at impurity 0.5, a weighted 1/3, so its gain
  // is only 1/9.
  CategoricalClassificationDiscretizer d(LearningCriterion::Gini);
  train(d, kSixX, kSixY);
  ASSERT_TRUE(d.isTrained());
  EXPECT_EQ(d.numLeaves(), 2u);
  ASSERT_EQ(d.nodes.size(), 2u);
  EXPECT_FALSE(d.nodes[0].isLeaf);
  EXPECT_EQ(d.nodes[0].splitFeature, 0u);
  // The node's present side is stored directly as a leaf index, and its absent side as a node
  // index.
  EXPECT_EQ(d.nodes[0].presentLeaf, 0u);
  EXPECT_EQ(d.nodes[0].absentChild, 1u);
  EXPECT_TRUE(d.nodes[1].isLeaf);
  EXPECT_EQ(d.nodes[1].leafIndex, 1u);
  EXPECT_EQ(leafSamples(d), (LeafSamples{{0, 1}, {2, 3, 4, 5}}));
  EXPECT_EQ(d.leaves[0].category, 0u);
  // The absent leaf's samples set rows 1 and 2, so no single row is shared and the category is
  // SIZE_MAX.
  EXPECT_EQ(d.leaves[1].category, SIZE_MAX);
  // Every per-bin table has numLeaves + 1 entries, and the extra no-row bin has no training
  // samples.
  EXPECT_EQ(d.inSampleDiscretizations(), (Samples{{0, 1}, {2, 3, 4, 5}, {}}));
  EXPECT_EQ(d.leafNumSamples(), (std::vector<size_t>{2, 4, 0}));
  EXPECT_EQ(d.leafNodeWeights(), (std::vector<double>{2, 4, 0}));
  // Stats are indexed by bin, then output, then class, and hold weight sums: leaf 0 has two
  // label-0 samples and leaf 1 has four label-1 samples.
  EXPECT_EQ(d.leafStats, (Stats{{{2, 0}}, {{0, 4}}, {{0, 0}}}));
  EXPECT_EQ(d.binPredictions(), (std::vector<std::vector<unsigned long>>{{0}, {1}, {}}));
}

TEST(CategoricalTraining, SingleLeafWhenTheRootMayNotSplit) {
  // maxLeafNodes 1 forbids any split. With minGainSplit 0.5, the root's Gini impurity of 4/9 ≈
  // 0.444 stays below the threshold.
  for (TrainSettings s : {TrainSettings{1, 1e-7, 0, 1}, TrainSettings{1, 0.5, 0, 0}}) {
    CategoricalClassificationDiscretizer d(LearningCriterion::Gini);
    train(d, kSixX, kSixY, {2}, {0, 1, 2}, {}, s);
    EXPECT_EQ(d.numLeaves(), 1u);
    EXPECT_EQ(leafSamples(d), (LeafSamples{{0, 1, 2, 3, 4, 5}}));
    EXPECT_EQ(d.leaves[0].category, SIZE_MAX);
    EXPECT_EQ(d.leafStats, (Stats{{{2, 4}}, {{0, 0}}}));
    // The single leaf predicts class 1, which has four samples against two.
    EXPECT_EQ(d.binPredictions(), (std::vector<std::vector<unsigned long>>{{1}, {}}));
    EXPECT_EQ(d.leafNumSamples(), (std::vector<size_t>{6, 0}));
    EXPECT_EQ(d.leafNodeWeights(), (std::vector<double>{6, 0}));
    // Single leaf: a sample with a row set goes to 0, one without to the last bin.
    EXPECT_EQ(binsOf(d, arma::Mat<float>{{0, 1}, {1, 0}, {0, 0}}), (std::vector<unsigned long>{0, 0}));
    // With no row set, a sample routes to bin 1, which equals numLeaves.
    EXPECT_EQ(d.routeToBin({0, 0, 0}), 1u);
  }
}

// The first split takes {0,1} on row 0. Rows 1 and 2 then each isolate two label-1 samples from
// {2,...,6}. Row 2 finally separates {4,5} from sample 6.
TEST(CategoricalTraining, SevenSamplesChainAndItsLimits) {
  struct Case {
    const char* name;
    TrainSettings settings;
    LeafSamples leaves;
  } cases[] = {
      {"no limit", {}, {{0, 1}, {2, 3}, {4, 5}, {6}}},
      {"maxDepth 2", {1, 1e-7, 2, 0}, {{0, 1}, {2, 3}, {4, 5, 6}}},
      {"maxLeafNodes 2", {1, 1e-7, 0, 2}, {{0, 1}, {2, 3, 4, 5, 6}}},
      {"maxLeafNodes 3", {1, 1e-7, 0, 3}, {{0, 1}, {2, 3}, {4, 5, 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CategoricalClassificationDiscretizer d(LearningCriterion::Gini);
    train(d, kSevenX, kSevenY, {2}, {0, 1, 2}, {}, c.settings);
    EXPECT_EQ(leafSamples(d), c.leaves);
    const size_t L = c.leaves.size();
    ASSERT_EQ(d.numLeaves(), L);
    ASSERT_EQ(d.nodes.size(), L);
    // In a chain, node i's present side is leaf i and its absent side is node i + 1, so nodes and
    // leaves have the same count.
    for (size_t i = 0; i + 1 < L; ++i) {
      EXPECT_FALSE(d.nodes[i].isLeaf);
      EXPECT_EQ(d.nodes[i].splitFeature, i);  // rows 1 and 2 tie; the first listed wins
      EXPECT_EQ(d.nodes[i].presentLeaf, i);
      EXPECT_EQ(d.nodes[i].absentChild, i + 1);
    }
    EXPECT_TRUE(d.nodes[L - 1].isLeaf);
    EXPECT_EQ(d.nodes[L - 1].leafIndex, L - 1);
    EXPECT_EQ(d.leaves.back().category, SIZE_MAX);
    // The training sample with no row set sits in the chain-end leaf, yet routes to the last bin.
    EXPECT_EQ(d.routeToBin({0, 0, 0}), L);
    EXPECT_EQ(d.inSampleDiscretizations().back(), (std::vector<unsigned long long>{}));
  }
}

// Entropy splits on row 0. Both absent samples set only row 1, so that leaf takes row 1 as its
// category.
TEST(CategoricalTraining, PureAbsentSideTakesItsSharedRowAsCategory) {
  CategoricalClassificationDiscretizer d(LearningCriterion::Entropy);
  train(d, arma::Mat<float>{{1, 1, 0, 0}, {0, 0, 1, 1}}, arma::Mat<unsigned long>{{0, 0, 1, 1}},
        {2}, {0, 1});
  EXPECT_EQ(leafSamples(d), (LeafSamples{{0, 1}, {2, 3}}));
  EXPECT_EQ(d.leaves[0].category, 0u);
  EXPECT_EQ(d.leaves[1].category, 1u);
}

TEST(CategoricalTraining, Weights) {
  CategoricalClassificationDiscretizer d(LearningCriterion::Gini);
  // Sample 0 has weight 2, so leaf 0 weighs 2 + 1 = 3 and its class-0 stat is 3, while its sample
  // count stays 2.
  train(d, kSixX, kSixY, {2}, {0, 1, 2}, arma::Row<float>{2, 1, 1, 1, 1, 1});
  EXPECT_EQ(leafSamples(d), (LeafSamples{{0, 1}, {2, 3, 4, 5}}));
  EXPECT_EQ(d.leafNumSamples(), (std::vector<size_t>{2, 4, 0}));
  EXPECT_EQ(d.leafNodeWeights(), (std::vector<double>{3, 4, 0}));
  EXPECT_EQ(d.leafStats, (Stats{{{3, 0}}, {{0, 4}}, {{0, 0}}}));
}

TEST(CategoricalTraining, EmptyFeaturesAndEmptyX) {
  CategoricalClassificationDiscretizer noRows(LearningCriterion::Gini);
  // With no feature rows there is nothing to split, so every sample, even those with a row set,
  // routes to the last bin, 1.
  train(noRows, kSixX, kSixY, {2}, {});
  EXPECT_TRUE(noRows.featureIndices.empty());
  EXPECT_EQ(leafSamples(noRows), (LeafSamples{{0, 1, 2, 3, 4, 5}}));
  EXPECT_EQ(noRows.leaves[0].category, SIZE_MAX);
  EXPECT_EQ(noRows.routeToBin({}), 1u);
  EXPECT_EQ(binsOf(noRows, kSixX), (std::vector<unsigned long>(6, 1)));

  CategoricalClassificationDiscretizer noColumns(LearningCriterion::Gini);
  // With zero columns, the single leaf is empty and its category is 2, the first entry of the
  // feature list {2, 0}.
  train(noColumns, arma::Mat<float>(3, 0), arma::Mat<unsigned long>(1, 0), {2}, {2, 0});
  EXPECT_EQ(leafSamples(noColumns), (LeafSamples{{}}));
  EXPECT_EQ(noColumns.leaves[0].category, 2u);
  EXPECT_EQ(noColumns.leafNumSamples(), (std::vector<size_t>{0, 0}));
  EXPECT_EQ(noColumns.leafNodeWeights(), (std::vector<double>{0, 0}));
}

TEST(CategoricalTraining, RegressionLastBinStatistics) {
  // Targets 1, 2, 3, 10 with row 0 set on the first two.
  const arma::Mat<float> X{{1, 1, 0, 0}, {0, 0, 1, 1}};
  // Two outputs: targets 1, 2, 3, 10 on the first and 0, 0, 1, 1 on the second.
  const arma::Mat<float> y{{1, 2, 3, 10}, {0, 0, 1, 1}};
  arma::Col<unsigned long long> features{0, 1};

  CategoricalRegressionDiscretizer squared(LearningCriterion::SquaredError);
  squared.Train(X, features, y, 1, 1e-7, 0, 0, {});
  // Squared-error stats per output are {sum, sum of squares}: leaf 0 has 1 + 2 = 3 and 1 + 4 = 5,
  // and leaf 1 has 3 + 10 = 13 and 9 + 100 = 109.
  EXPECT_EQ(squared.leafStats, (Stats{{{3, 5}, {0, 0}}, {{13, 109}, {2, 2}}, {{0, 0}, {0, 0}}}));
  EXPECT_EQ(squared.binPredictions(), (std::vector<std::vector<float>>{{1.5f, 0}, {6.5f, 1}, {}}));

  CategoricalRegressionDiscretizer absolute(LearningCriterion::AbsoluteError);
  absolute.Train(X, features, y, 1, 1e-7, 0, 0, {});
  // Absolute-error leaves keep empty stats. With two targets per leaf, the mean and the median are
  // both 1.5 and 6.5.
  EXPECT_EQ(absolute.leafStats, (Stats{{{}, {}}, {{}, {}}, {{}, {}}}));
  EXPECT_EQ(absolute.binPredictions(), (std::vector<std::vector<float>>{{1.5f, 0}, {6.5f, 1}, {}}));
}

TEST(CategoricalTraining, SecondTrainingReplacesEverything) {
  CategoricalClassificationDiscretizer d(LearningCriterion::Gini);
  train(d, kSevenX, kSevenY);
  ASSERT_EQ(d.numLeaves(), 4u);
  // Rows 0 and 1 each isolate a pure group, so the tie goes to row 1, which is listed first. The
  // entries in featureIndices and splitFeature are X row numbers.
  train(d, arma::Mat<float>{{0, 1, 1}, {1, 0, 0}}, arma::Mat<unsigned long>{{1, 0, 0}}, {2}, {1, 0});
  EXPECT_EQ(d.featureIndices, (std::vector<size_t>{1, 0}));
  EXPECT_EQ(d.nodes.size(), 2u);
  EXPECT_EQ(d.nodes[0].splitFeature, 1u);
  EXPECT_EQ(leafSamples(d), (LeafSamples{{0}, {1, 2}}));
  EXPECT_EQ(d.inSampleDiscretizations(), (Samples{{0}, {1, 2}, {}}));
  EXPECT_EQ(d.leafStats, (Stats{{{0, 1}}, {{2, 0}}, {{0, 0}}}));
}

// ---------------------------------------------------------------------------------------
// Training: argument checks, in their order

TEST(CategoricalTraining, ArgumentChecksInOrder) {
  // Each case passes every check before its own and fails its own, so the expected message pins
  // the checking order. The first case, for example, is also wrong in class counts, features and
  // weights.
  const arma::Mat<unsigned long> shortY{{0, 0, 1, 1, 1}};
  const arma::Mat<unsigned long> bigLabel{{0, 0, 1, 1, 1, 2}};
  struct Case {
    const char* name;
    const arma::Mat<unsigned long>& y;
    std::vector<unsigned long> numClasses;
    arma::Col<unsigned long long> features;
    arma::Row<float> weights;
    std::string message;
  } cases[] = {
      {"y columns before everything", shortY, {1, 1}, {3}, {1}, "y columns must equal X.n_cols"},
      {"class count length", kSixY, {2, 2}, {3}, {1}, "nClassesPerOutput length must equal y.n_rows"},
      {"class count one", kSixY, {1}, {3}, {1}, "numClasses must be >= 2"},
      {"feature row", kSixY, {2}, {0, 3}, {1}, "feature index out of range for X"},
      {"weight length", bigLabel, {2}, {0, 1}, {1, 1}, "sample_weights length must match X.n_cols"},
      {"label too large", bigLabel, {2}, {0, 1}, {}, "y label must be below numClasses for its output"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    CategoricalClassificationDiscretizer d(LearningCriterion::Gini);
    expectThrowsWithMessage<std::invalid_argument>(
        [&] { train(d, kSixX, c.y, c.numClasses, c.features, c.weights); }, c.message);
    // A rejected first Train leaves the discretizer untrained, with no feature rows stored.
    EXPECT_FALSE(d.isTrained());
    EXPECT_TRUE(d.featureIndices.empty());
  }

  CategoricalRegressionDiscretizer regression(LearningCriterion::SquaredError);
  // Row 5 is beyond X's three rows, but the short y is reported first; once y has six columns, the
  // row check fails.
  arma::Col<unsigned long long> badRow{5};
  expectThrowsWithMessage<std::invalid_argument>(
      [&] { regression.Train(kSixX, badRow, arma::Mat<float>(1, 5), 1, 0, 0, 0, {}); },
      "y columns must equal X.n_cols");
  expectThrowsWithMessage<std::invalid_argument>(
      [&] { regression.Train(kSixX, badRow, arma::Mat<float>(1, 6), 1, 0, 0, 0, {}); },
      "feature index out of range for X");
}

// A label at or above its output's class count used to index past the class-weight vector.
TEST(CategoricalTraining, LabelAtOrAboveClassCountLeavesTheEarlierTraining) {
  // Output 1 uses label 2, so it needs three classes: {2, 2} fails and {2, 3} trains.
  const arma::Mat<unsigned long> twoOutputs{{0, 0, 1, 1, 1, 1}, {0, 1, 2, 0, 1, 2}};
  for (const arma::Mat<unsigned long>& y :
       {arma::Mat<unsigned long>{{0, 0, 1, 1, 1, 2}}, arma::Mat<unsigned long>{{7, 0, 1, 1, 1, 1}}}) {
    CategoricalClassificationDiscretizer d(LearningCriterion::Gini);
    train(d, kSixX, kSixY);
    expectThrowsWithMessage<std::invalid_argument>(
        [&] { train(d, kSixX, y, {2}, {2, 1}); }, "y label must be below numClasses for its output");
    // The earlier chain still routes a row-0 sample to bin 0, so the failed Train changed nothing.
    EXPECT_TRUE(d.isTrained());
    EXPECT_EQ(d.featureIndices, (std::vector<size_t>{0, 1, 2}));
    EXPECT_EQ(d.routeToBin({1, 0, 0}), 0u);
  }
  CategoricalClassificationDiscretizer d(LearningCriterion::Entropy);
  expectThrowsWithMessage<std::invalid_argument>(
      [&] { train(d, kSixX, twoOutputs, {2, 2}); }, "y label must be below numClasses for its output");
  train(d, kSixX, twoOutputs, {2, 3});
  EXPECT_TRUE(d.isTrained());
}

// A wrong weight count used to replace featureIndices beside the earlier chain and tables.
TEST(CategoricalTraining, WrongWeightCountKeepsTheEarlierRows) {
  CategoricalClassificationDiscretizer d(LearningCriterion::Gini);
  train(d, kSixX, kSixY);
  expectThrowsWithMessage<std::invalid_argument>(
      [&] { train(d, kSixX, kSixY, {2}, {2, 1}, arma::Row<float>{1, 1}); },
      "sample_weights length must match X.n_cols");
  EXPECT_TRUE(d.isTrained());
  // Stays {0, 1, 2}, not the rejected {2, 1}, so featureIndices still matches the earlier chain.
  EXPECT_EQ(d.featureIndices, (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(d.routeToBin({1, 0, 0}), 0u);
  EXPECT_EQ(binsOf(d, kSixX), (std::vector<unsigned long>{0, 0, 1, 1, 1, 1}));
}

TEST(CategoricalTraining, ProcessLeavesNeedsAFreshTree) {
  CategoricalClassificationDiscretizer d(LearningCriterion::Gini);
  const arma::Row<float> weights(6, arma::fill::ones);
  // Built on the untrained discretizer's empty featureIndices; processLeaves must refuse to run
  // without a fitted tree.
  CategoricalClassificationSplitter splitter(kSixX, weights, d.featureIndices, kSixY, {2},
                                             LearningCriterion::Gini);
  expectThrowsWithMessage<std::runtime_error>([&] { d.processLeaves(splitter); },
                                             "tree must be fit before leaves are processed");
}

// ---------------------------------------------------------------------------------------
// Routing

class CategoricalRouting : public ::testing::Test {
 protected:
  // The fixture's chain gives bin 0 for row 0 set, bin 1 for only row 1 or row 2 set, and bin 2
  // for none.
  void SetUp() override { train(d, kSixX, kSixY); }
  CategoricalClassificationDiscretizer d{LearningCriterion::Gini};
};

TEST_F(CategoricalRouting, RouteToBinTable) {
  struct Case {
    std::vector<float> values;
    size_t bin;
  } cases[] = {
      {{1, 0, 0}, 0}, {{0, 1, 0}, 1},      {{0, 0, 1}, 1}, {{0, 0, 0}, 2},
      {{kNaN, 0, 0}, 2}, {{0.5f, 0, 0}, 0}, {{0.4999f, 0, 0}, 2}, {{-1, 0, 0}, 2},
      {{1, 1, 0}, 0}, {{0, 1, 1}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(d.routeToBin(c.values), c.bin);
    EXPECT_EQ(static_cast<const InnerDiscretizerBase&>(d).routeToBin(c.values), c.bin);
  }
  // Both a short and a long value vector are rejected, because the count must equal the three
  // trained rows.
  for (const std::vector<float>& values : {std::vector<float>{1, 0}, std::vector<float>{1, 0, 0, 0}}) {
    expectThrowsWithMessage<std::invalid_argument>(
        [&] { d.routeToBin(values); }, "featureValues length must match trained featureIndices count");
  }
}

TEST_F(CategoricalRouting, Transform) {
  EXPECT_EQ(binsOf(d, kSixX), (std::vector<unsigned long>{0, 0, 1, 1, 1, 1}));
  EXPECT_EQ(binsOf(d, arma::Mat<float>{{0, 0.5f}, {0, 0}, {kNaN, 0}}), (std::vector<unsigned long>{2, 0}));
  EXPECT_TRUE(binsOf(d, arma::Mat<float>(3, 0)).empty());
}

TEST_F(CategoricalRouting, TransformReadsOnlyTheRowsItNeeds) {
  // X lacks row 2: a column with row 0 set never reads it, one without rows 0 and 1 does.
  EXPECT_EQ(binsOf(d, arma::Mat<float>{{1, 0}, {0, 1}}), (std::vector<unsigned long>{0, 1}));
  arma::Row<unsigned long> bins;
  expectThrowsWithMessage<std::out_of_range>(
      [&] { d.transform(arma::Mat<float>{{1, 0}, {0, 0}}, bins); }, kBounds);
  // bins is sized to X's column count before routing reaches the missing row.
  EXPECT_EQ(bins.n_elem, 2u);
}

TEST_F(CategoricalRouting, UntrainedAndMismatchedChain) {
  CategoricalClassificationDiscretizer fresh(LearningCriterion::Gini);
  // The empty vector matches the untrained length of zero and meets the training check, while a
  // one-value vector fails the length check first.
  expectThrowsWithMessage<std::runtime_error>([&] { fresh.routeToBin({}); }, kUntrained);
  expectThrowsWithMessage<std::invalid_argument>(
      [&] { fresh.routeToBin({1}); }, "featureValues length must match trained featureIndices count");
  arma::Row<unsigned long> bins{5};
  expectThrowsWithMessage<std::runtime_error>([&] { fresh.transform(kSixX, bins); }, kUntrained);
  // The untrained transform throws before touching bins, so its old value 5 remains.
  EXPECT_EQ(bins(0), 5u);

  d.featureIndices = {4, 1, 2};  // the chain splits on row 0, which is no longer listed
  expectThrowsWithMessage<std::runtime_error>([&] { d.routeToBin({0, 1, 0}); },
                                             "routing split feature not in featureIndices");
}

TEST_F(CategoricalRouting, LastBinComesFromTheTables) {
  // The no-row bin comes from the trained leaf tables, not numLeaves_, so it stays 2.
  d.numLeaves_ = 9;
  EXPECT_EQ(d.routeToBin({0, 0, 0}), 2u);
}

// ---------------------------------------------------------------------------------------
// Properties on random data

TEST(CategoricalProperties, RandomOneHotData) {
  for (unsigned seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // Feature rows run from 1 to rows, with rows between 2 and 5. Row 0 holds NaN and is never
    // listed.
    const size_t rows = 2 + seed % 4;
    const size_t n = 30 + 7 * seed;
    std::uniform_int_distribution<size_t> category(0, rows);  // `rows` means none set
    std::uniform_int_distribution<unsigned long> label(0, 2);
    std::uniform_real_distribution<float> weight(0.1f, 2.0f);
    arma::Mat<float> X(rows + 1, n, arma::fill::zeros);
    arma::Mat<unsigned long> y(1, n);
    arma::Row<float> w(n);
    for (size_t i = 0; i < n; ++i) {
      const size_t c = category(rng);
      // Every fifth sample with a category gets exactly 0.5, the lowest value that counts as set.
      if (c < rows) X(c + 1, i) = (i % 5 == 0) ? 0.5f : 1.0f;
      // Every eleventh sample also sets row 1 + (c + 1) % rows. For rows = 3 and c = 3 (none),
      // that sets row 2, so that sample has one row set rather than none.
      if (i % 11 == 0) X(1 + (c + 1) % rows, i) = 1;  // a few samples with two rows set
      X(0, i) = kNaN;  // not an indicator row of the feature
      y(0, i) = label(rng);
      w(i) = weight(rng);
    }
    arma::Col<unsigned long long> features = arma::regspace<arma::Col<unsigned long long>>(1, rows);
    CategoricalClassificationDiscretizer d(seed % 2 ? LearningCriterion::Gini : LearningCriterion::Entropy);
    // minLeafSize is 1 or 2, maxDepth is 0 to 2 (0 being unlimited), and maxLeafNodes is 2 for
    // every fourth seed.
    d.Train(X, features, y, {3}, 1 + seed % 2, 1e-7, seed % 3, seed % 4 == 0 ? 2 : 0, w);

    const auto& samples = d.inSampleDiscretizations();
    const size_t lastBin = samples.size() - 1;
    // Bins number the leaves plus one.
    ASSERT_EQ(lastBin, d.numLeaves());
    arma::Row<unsigned long> bins;
    d.transform(X, bins);
    std::vector<int> seen(n, 0);
    for (size_t bin = 0; bin < samples.size(); ++bin) {
      double binWeight = 0.0;
      std::vector<double> classWeights(3, 0.0);
      for (unsigned long long column : samples[bin]) {
        ++seen[column];
        binWeight += w(column);
        classWeights[y(0, column)] += w(column);
        std::vector<float> values;
        for (unsigned long long row : features) values.push_back(X(row, column));
        bool anySet = false;
        for (float value : values) anySet = anySet || value >= 0.5f;
        // Training samples with no row set sit in the chain-end leaf but route to the last bin.
        EXPECT_EQ(d.routeToBin(values), anySet ? bin : lastBin);
        if (!anySet) {
          // Training samples with no row set always end in the chain-end leaf, which comes just
          // before the last bin.
          EXPECT_EQ(bin, lastBin - 1);
        }
        // Batch transform and single-sample routing must agree on every column.
        EXPECT_EQ(bins(column), d.routeToBin(values));
      }
      EXPECT_EQ(d.leafNumSamples()[bin], samples[bin].size());
      EXPECT_NEAR(d.leafNodeWeights()[bin], binWeight, 1e-9);
      // Per-class stats equal the sums of the weights of that bin's samples with each label.
      for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(d.leafStats[bin][0][c], classWeights[c], 1e-9);
    }
    EXPECT_TRUE(samples[lastBin].empty());
    // Every training sample appears in exactly one bin.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(n));
  }
}

}  // namespace
