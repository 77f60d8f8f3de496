/*
 * Tests the threshold splitters (Gini, entropy, squared error), which scan a feature row sorted in
 * ascending order for the best cut between distinct values. A splitter is built over rows owned by
 * a longer-lived holder (ClassificationData, RegressionData, ProblemRows). Calls run in a fixed
 * order: makeRoot caches the root's statistics, findBestSplit fills a candidate's split fields,
 * and makeChildren returns the upper child first and the lower second. getStats and takeStats read
 * the cached entries by node. Hand-computed cases pin exact values, ties and error messages.
 * Random trees grown through TreeBuilder are checked against a brute-force recount and the
 * bounds-checked Base::findBestSplit.
 */
#include <array>
#include <gtest/gtest.h>

#include "tests/cpp/expect_throw.h"

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <algorithm>
#include <vector>

#include "split/candidates.h"
#include "split/classification_splitter.h"
#include "split/squared_error_splitter.h"
#include "split/tree_builder.h"

namespace {

using Statistics = std::vector<std::vector<double>>;
// Used as the root's upperBound and as the value of the missing tail in the rounding test.
const double kInf = std::numeric_limits<double>::infinity();
// A float NaN, because the feature rows are float; the tests place it below or above a cut.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Builds one row per output and one column per sample. The column count comes from the first row,
// so every row must be at least that long; no rows gives a 0x0 matrix.
arma::Mat<unsigned long> labelRows(const std::vector<std::vector<unsigned long>>& rows) {
  arma::Mat<unsigned long> labels(rows.size(), rows.empty() ? 0 : rows[0].size());
  for (size_t k = 0; k < rows.size(); ++k) {
    for (size_t p = 0; p < rows[k].size(); ++p) labels(k, p) = rows[k][p];
  }
  return labels;
}

// Owns the sorted rows a splitter points at.
struct ClassificationData {
  // Sorted ascending; each position lines up with the same column of weights and labels.
  arma::Row<float> feature;
  arma::Row<float> weights;
  // One row per output; each row is as wide as feature.
  arma::Mat<unsigned long> labels;
  // One class count per output; every label in output k must be below numClasses[k].
  std::vector<unsigned long> numClasses;

  // Builds a new splitter over these members; the tests keep the data alive for as long as the
  // splitter is used.
  template <class SplitterType>
  SplitterType splitter() const {
    return SplitterType(feature, weights, labels, numClasses);
  }
};

// Builds single-output data: one label row and one class count.
ClassificationData oneOutput(std::vector<float> values, std::vector<unsigned long> labels,
                             unsigned long numClasses = 2, std::vector<float> weights = {}) {
  // An empty weight list means every sample has weight 1.
  if (weights.empty()) weights.assign(values.size(), 1.0f);
  return {arma::Row<float>(values), arma::Row<float>(weights), labelRows({labels}), {numClasses}};
}

// Every split weighs its sides by the prefix sums, so each entry must be the running double
// sum of the weights in position order, whatever the length (the sums are written in blocks).
TEST(ThresholdSplitter, WeightPrefixIsTheRunningSumInPositionOrder) {
  // A fixed seed, so every run draws the same weights.
  std::mt19937 generator(3);
  std::uniform_real_distribution<float> draw(0.0f, 1.0f);
  // Lengths on both sides of 64 reach the block edges; n = 0 checks that the prefix is just {0.0}.
  for (size_t n : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{200}}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    std::vector<float> values(n);
    std::vector<float> weights(n);
    for (size_t p = 0; p < n; ++p) {
      values[p] = static_cast<float>(p);
      // Weights of very different sizes, so that another order of additions would show.
      weights[p] = p % 3 == 0 ? 1e7f * draw(generator) : draw(generator);
    }
    const ClassificationData data = oneOutput(values, std::vector<unsigned long>(n, 0), 2, weights);
    const GiniSplitter splitter = data.splitter<GiniSplitter>();
    // The prefix has n + 1 entries and starts at 0, so entry p + 1 is the weight of positions
    // 0..p.
    std::vector<double> expected{0.0};
    double sum = 0.0;
    for (float weight : weights) expected.push_back(sum += static_cast<double>(weight));
    // Exact equality, not a tolerance: any other order of additions would round differently with
    // these mixed magnitudes.
    EXPECT_EQ(splitter.weightPrefix, expected);
  }
}

// The root's class weights, for two classes (summed apart from the general path) and for
// three: each the double sum of its samples' weights in position order, a -0.0 weight too.
TEST(ClassificationSplitter, RootStatisticsAreThePerClassSumsInPositionOrder) {
  std::mt19937 generator(7);
  std::uniform_real_distribution<float> draw(0.0f, 1.0f);
  // Two classes take their own summing path and three take the general one; both must agree with
  // the plain loop below.
  for (unsigned long classes : {2UL, 3UL}) {
    SCOPED_TRACE("classes = " + std::to_string(classes));
    const size_t n = 150;
    std::vector<float> values(n);
    std::vector<unsigned long> labels(n);
    std::vector<float> weights(n);
    for (size_t p = 0; p < n; ++p) {
      values[p] = static_cast<float>(p);
      // Spreads labels over every class; for three classes, positions 0..4 get 0, 1, 2, 0, 1.
      labels[p] = (p * 7 + p / 5) % classes;
      // Position 4 weighs -0.0; it falls in class 0 for two classes and class 1 for three.
      weights[p] = p == 4 ? -0.0f : p % 4 == 0 ? 1e7f * draw(generator) : draw(generator);
    }
    const ClassificationData data = oneOutput(values, labels, classes, weights);
    GiniSplitter splitter = data.splitter<GiniSplitter>();
    const UnivariateSplitCandidate root = splitter.makeRoot();
    std::vector<double> expected(classes, 0.0);
    // The reference adds the weights in position order, starting from +0.0.
    for (size_t p = 0; p < n; ++p) expected[labels[p]] += static_cast<double>(weights[p]);
    const Statistics& stats = splitter.getStats(root);
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0], expected);
    // A sum started at +0.0 stays +0.0 when -0.0 is added, so no class total may carry a sign bit.
    for (double sum : stats[0]) EXPECT_FALSE(std::signbit(sum));
  }
}

// Labels {0,0,1,1} give Gini 1 - (0.25 + 0.25) = 0.5. The cut between 2 and 3 leaves both sides
// pure, so the gain is the whole 0.5.
TEST(GiniSplitter, FindsTheHandComputedSplit) {
  const ClassificationData data = oneOutput({1, 2, 3, 4}, {0, 0, 1, 1});
  GiniSplitter splitter = data.splitter<GiniSplitter>();
  UnivariateSplitCandidate root = splitter.makeRoot();
  EXPECT_DOUBLE_EQ(root.impurity, 0.5);
  // end is inclusive: four samples span positions 0..3.
  EXPECT_EQ(root.end, 3u);
  EXPECT_EQ(root.numSamples, 4u);
  EXPECT_DOUBLE_EQ(root.weightSum, 4.0);
  // The root has no cut above it, so its upper bound is infinity.
  EXPECT_EQ(root.upperBound, kInf);
  ASSERT_TRUE(splitter.findBestSplit(root, 1));
  EXPECT_DOUBLE_EQ(root.threshold, 2.5);
  EXPECT_EQ(root.leftNumSamples, 2u);
  EXPECT_EQ(root.rightNumSamples, 2u);
  // leftEnd is the last lower position, and rightStart = leftEnd + 1.
  EXPECT_EQ(root.leftEnd, 1u);
  EXPECT_EQ(root.rightStart, 2u);
  EXPECT_DOUBLE_EQ(root.gain, 0.5);
  EXPECT_DOUBLE_EQ(root.leftImpurity, 0.0);
  EXPECT_DOUBLE_EQ(root.rightImpurity, 0.0);
}

// The same labels in bits: root entropy is 1 and the pure cut gains all of it.
TEST(EntropySplitter, FindsTheHandComputedSplit) {
  const ClassificationData data = oneOutput({1, 2, 3, 4}, {0, 0, 1, 1});
  EntropySplitter splitter = data.splitter<EntropySplitter>();
  UnivariateSplitCandidate root = splitter.makeRoot();
  EXPECT_DOUBLE_EQ(root.impurity, 1.0);
  ASSERT_TRUE(splitter.findBestSplit(root, 1));
  EXPECT_DOUBLE_EQ(root.threshold, 2.5);
  EXPECT_DOUBLE_EQ(root.gain, 1.0);
}

// One findBestSplit scenario on a single output with two classes.
struct SearchCase {
  std::string name;
  std::vector<float> values;
  std::vector<unsigned long> labels;
  // Empty means unit weights, as in oneOutput.
  std::vector<float> weights;
  size_t minLeafSize;
  bool found;
  double threshold;
  // Last lower position of the expected cut; this and threshold are read only when found is true.
  size_t leftEnd;
};

TEST(GiniSplitter, AdmissiblePositionsAndTies) {
  // Row one: cuts after positions 0 and 2 both leave weighted Gini 4/3, and position 0 wins. Row
  // four: 3 samples < 2·2. Row nine: the NaN sits above the first cut, which is still returned.
  // Row ten: the cut after position 0 gives two pure sides; the cut after position 1 mixes weights
  // 1 and 5.
  const std::vector<SearchCase> cases = {
      {"equal objectives: the first position wins", {1, 2, 3, 4}, {0, 1, 0, 1}, {}, 1, true, 1.5, 0},
      {"only cut between distinct values", {1, 1, 1, 2}, {0, 1, 0, 1}, {}, 1, true, 1.5, 2},
      {"values closer than 1e-7 are not distinct", {0, 5e-8f}, {0, 1}, {}, 1, false, 0, 0},
      {"fewer than twice the leaf size", {1, 2, 3}, {0, 1, 0}, {}, 2, false, 0, 0},
      {"lower side always too small", {1, 2, 2, 2}, {0, 1, 1, 0}, {}, 2, false, 0, 0},
      {"upper side too small", {1, 1, 1, 2}, {0, 0, 1, 1}, {}, 2, false, 0, 0},
      {"leaf size moves the cut", {1, 2, 3, 4, 5, 6}, {0, 1, 1, 1, 1, 1}, {}, 2, true, 2.5, 1},
      {"zero total weight", {1, 2, 3}, {0, 1, 0}, {0, 0, 0}, 1, false, 0, 0},
      {"non-finite upper value stops the scan", {1, 2, kNaN, 4}, {0, 1, 1, 1}, {}, 1, true, 1.5, 0},
      {"weights decide", {1, 2, 3}, {0, 1, 1}, {1, 5, 0.25f}, 1, true, 1.5, 0},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ClassificationData data = oneOutput(c.values, c.labels, 2, c.weights);
    GiniSplitter splitter = data.splitter<GiniSplitter>();
    UnivariateSplitCandidate root = splitter.makeRoot();
    // A failed search must leave the candidate as makeRoot gave it.
    const UnivariateSplitCandidate before = root;
    EXPECT_EQ(splitter.findBestSplit(root, c.minLeafSize), c.found);
    if (c.found) {
      EXPECT_DOUBLE_EQ(root.threshold, c.threshold);
      EXPECT_EQ(root.leftEnd, c.leftEnd);
    } else {
      EXPECT_EQ(root.gain, before.gain);
      EXPECT_EQ(root.leftEnd, before.leftEnd);
      EXPECT_EQ(root.threshold, before.threshold);
      // With no split found, makeChildren has nothing to build from.
      EXPECT_THROW(splitter.makeChildren(root), std::runtime_error);
    }
  }
}

// A splitter with one zero statistic that counts the samples the scan moves.
class CountingSplitter final : public Splitter<std::vector<double>, std::vector<float>> {
 public:
  using Splitter::Splitter;
  // Counts moveSample calls, so a test can tell whether the scan moved any sample.
  size_t moves = 0;

  UnivariateSplitCandidate makeRoot() override {
    // Caches an empty statistic for the whole row as the root.
    return cacheRoot(makeEmptyStats(), sortedFeature->n_elem);
  }
  std::vector<float> predict(const UnivariateSplitCandidate&) override { return {}; }
  double score(const Statistics&, size_t, size_t) override { return 0.0; }
  double score(const UnivariateSplitCandidate&) override { return 0.0; }
  // Changes no statistic: only the number of moves matters here.
  void moveSample(Statistics&, Statistics&, size_t) override { ++moves; }
};

// Twice a leaf size of 2^63 + 1 wraps to 2 in 64 bits; four samples are still fewer than
// twice that size, so the search must end before it moves a single sample.
TEST(ThresholdSplitter, HugeLeafSizeEndsTheSearchAtOnce) {
  const arma::Row<float> values{1, 2, 3, 4};
  const arma::Row<float> weights{1, 1, 1, 1};
  CountingSplitter splitter(values, weights, 1);
  UnivariateSplitCandidate root = splitter.makeRoot();
  // Doubled, 2^63 + 1 wraps to 2. Doubled, size_t max wraps to 2^64 - 2. A leaf size of 3 asks for
  // 6 samples. All three must be rejected before the scan starts.
  const size_t hugeLeafSize = (size_t{1} << 63) + 1;
  for (size_t leafSize : {hugeLeafSize, std::numeric_limits<size_t>::max(), size_t{3}}) {
    SCOPED_TRACE(leafSize);
    // Reset so that each leaf size is counted on its own.
    splitter.moves = 0;
    EXPECT_FALSE(splitter.findBestSplit(root, leafSize));
    EXPECT_EQ(splitter.moves, 0u);
  }
  // Two samples a side: the scan runs over the three positions.
  EXPECT_TRUE(splitter.findBestSplit(root, 2));
  // The count carries on from the loop, which left it at 0.
  EXPECT_EQ(splitter.moves, 3u);
}

// A NaN in the lowest position is rejected, not skipped, unlike one above the cut.
TEST(GiniSplitter, NonFiniteLowerValueIsRejected) {
  const ClassificationData data = oneOutput({kNaN, 1, 2}, {0, 1, 0});
  GiniSplitter splitter = data.splitter<GiniSplitter>();
  UnivariateSplitCandidate root = splitter.makeRoot();
  expectThrowsWithMessage([&] { splitter.findBestSplit(root, 1); }, "NaN value passed to findBestSplit");
  // A second call fails the same way, so the first failure left nothing behind that changes the
  // outcome.
  EXPECT_THROW(splitter.findBestSplit(root, 1), std::runtime_error);
}

TEST(GiniSplitter, ChildrenCarryTheParentsSplitAndItsRunningStatistics) {
  // Class weights are 6 and 2 at the root. The cut after position 1 leaves {3,0} below and {3,2}
  // above.
  const ClassificationData data = oneOutput({1, 2, 3, 4, 5}, {0, 0, 1, 1, 0}, 2, {1, 2, 1, 1, 3});
  GiniSplitter splitter = data.splitter<GiniSplitter>();
  UnivariateSplitCandidate root = splitter.makeRoot();
  ASSERT_TRUE(splitter.findBestSplit(root, 1));
  ASSERT_DOUBLE_EQ(root.threshold, 2.5);  // {0,0} of weight 3 against {1,1,0} of weight 5
  const std::vector<UnivariateSplitCandidate> children = splitter.makeChildren(root);
  ASSERT_EQ(children.size(), 2u);
  // children[0] is the upper side and children[1] the lower.
  const UnivariateSplitCandidate& upper = children[0];
  const UnivariateSplitCandidate& lower = children[1];
  EXPECT_EQ(lower.start, 0u);
  EXPECT_EQ(lower.end, 1u);
  // The lower child is bounded above by the parent's threshold; the upper child keeps the parent's
  // bound.
  EXPECT_EQ(lower.upperBound, 2.5);
  EXPECT_EQ(upper.start, 2u);
  EXPECT_EQ(upper.end, 4u);
  EXPECT_EQ(upper.upperBound, kInf);
  EXPECT_EQ(lower.depth, 1u);
  EXPECT_EQ(upper.numSamples, 3u);
  EXPECT_DOUBLE_EQ(upper.weightSum, 5.0);
  // Upper shares 3/5 and 2/5 give Gini 0.48.
  EXPECT_DOUBLE_EQ(upper.impurity, 1.0 - (0.36 + 0.16));
  // A new child has not been searched, so its gain is 0.
  EXPECT_EQ(upper.gain, 0.0);
  EXPECT_EQ(splitter.getStats(lower), (Statistics{{3.0, 0.0}}));
  EXPECT_EQ(splitter.getStats(upper), (Statistics{{3.0, 2.0}}));
  // Upper class weights {3,2} predict class 0.
  EXPECT_EQ(splitter.predict(upper), (std::vector<unsigned long>{0}));
  EXPECT_EQ(splitter.predict(lower), (std::vector<unsigned long>{0}));

  // A child's search is scaled by its share of the whole weight (5 of 8).
  UnivariateSplitCandidate upperChild = upper;
  ASSERT_TRUE(splitter.findBestSplit(upperChild, 1));
  EXPECT_DOUBLE_EQ(upperChild.threshold, 4.5);
  // Cutting {1,1 | 0} at 4.5 leaves both sides pure, so gain = 5/8 × (0.48 - 0) = 0.3.
  EXPECT_NEAR(upperChild.gain, 5.0 / 8.0 * 0.48, 1e-12);
}

TEST(GiniSplitter, MissingStatisticsAndSplitsAreReported) {
  const ClassificationData data = oneOutput({1, 2, 3, 4}, {0, 0, 1, 1});
  GiniSplitter splitter = data.splitter<GiniSplitter>();
  // Positions 1..2 were never cached, so every call that reads their statistics must throw.
  UnivariateSplitCandidate unknown{};
  unknown.start = 1;
  unknown.end = 2;
  unknown.numSamples = 2;
  unknown.weightSum = 2.0;
  const std::string noStats = "stats for the given split partition does not exist";
  expectThrowsWithMessage([&] { splitter.findBestSplit(unknown, 1); }, noStats);
  expectThrowsWithMessage([&] { splitter.predict(unknown); }, noStats);
  expectThrowsWithMessage([&] { splitter.score(unknown); }, noStats);
  expectThrowsWithMessage([&] { splitter.getStats(unknown); }, noStats);
  // A root that has not been searched has no split to build children from.
  UnivariateSplitCandidate root = splitter.makeRoot();
  expectThrowsWithMessage([&] { splitter.makeChildren(root); },
                "Cannot make children for a class that has not found a best split");
}

TEST(ClassificationSplitter, PredictsTheFirstHeaviestClassPerOutput) {
  // Output 0 has class weights [2, 2, 1]; output 1 has [2, 0, 3].
  const ClassificationData data{arma::Row<float>{1, 2, 3}, arma::Row<float>{2, 2, 1},
                                labelRows({{0, 1, 2}, {0, 2, 2}}), {3, 3}};
  GiniSplitter splitter = data.splitter<GiniSplitter>();
  const UnivariateSplitCandidate root = splitter.makeRoot();
  EXPECT_EQ(splitter.getStats(root), (Statistics{{2, 2, 1}, {2, 0, 3}}));
  // Output 0 ties classes 0 and 1 at weight 2, and the lower class wins; output 1's heaviest class
  // is 2.
  EXPECT_EQ(splitter.predict(root), (std::vector<unsigned long>{0, 2}));
  // Impurities of the outputs add: 1 - (4+4+1)/25 plus 1 - (4+0+9)/25.
  EXPECT_DOUBLE_EQ(root.impurity, (1.0 - 9.0 / 25.0) + (1.0 - 13.0 / 25.0));
}

TEST(ClassificationSplitter, OutOfRangeInputsRaiseBoundsErrors) {
  // Armadillo's bounds-checked element access reports this message.
  const std::string bounds = "Mat::operator(): index out of bounds";
  {
    SCOPED_TRACE("feature row shorter than the labels");
    ClassificationData data = oneOutput({1, 2, 3}, {0, 1, 0});
    data.feature = {1, 2};
    GiniSplitter splitter = data.splitter<GiniSplitter>();
    // makeRoot succeeds with a short feature row; only the search reads past its end.
    UnivariateSplitCandidate root = splitter.makeRoot();
    expectThrowsWithMessage([&] { splitter.findBestSplit(root, 1); }, bounds);
    // The bounds error is a std::out_of_range.
    EXPECT_THROW(splitter.findBestSplit(root, 1), std::out_of_range);
  }
  {
    SCOPED_TRACE("weight row shorter than the labels");
    ClassificationData data = oneOutput({1, 2, 3}, {0, 1, 0});
    // makeRoot reads every weight, so a short weight row fails at once.
    data.weights = {1, 1};
    GiniSplitter splitter = data.splitter<GiniSplitter>();
    expectThrowsWithMessage([&] { splitter.makeRoot(); }, bounds);
  }
  {
    SCOPED_TRACE("more outputs than label rows");
    ClassificationData data = oneOutput({1, 2, 3}, {0, 1, 0});
    // A second class count makes the splitter read a label row the matrix does not have.
    data.numClasses = {2, 2};
    GiniSplitter splitter = data.splitter<GiniSplitter>();
    expectThrowsWithMessage([&] { splitter.makeRoot(); }, bounds);
  }
  {
    SCOPED_TRACE("moving a position outside the rows");
    const ClassificationData data = oneOutput({1, 2, 3}, {0, 1, 0});
    GiniSplitter splitter = data.splitter<GiniSplitter>();
    Statistics from = splitter.makeEmptyStats();
    Statistics to = splitter.makeEmptyStats();
    // Position 3 is one past the last of three samples.
    expectThrowsWithMessage([&] { splitter.moveSample(from, to, 3); }, bounds);
  }
}

TEST(ClassificationSplitter, LabelAtOrAboveItsClassCountIsRejected) {
  // Label 2 is out of range when there are 2 classes; it sits at position 1.
  const ClassificationData data = oneOutput({1, 2, 3}, {0, 2, 1}, 2);
  GiniSplitter splitter = data.splitter<GiniSplitter>();
  // makeRoot checks each label against its class count.
  EXPECT_THROW(splitter.makeRoot(), std::invalid_argument);
  Statistics from = splitter.makeEmptyStats();
  Statistics to = splitter.makeEmptyStats();
  EXPECT_THROW(splitter.moveSample(from, to, 1), std::invalid_argument);
  // moveSample needs no root: it adds the sample's weight to `to` and takes it from `from`.
  splitter.moveSample(from, to, 2);
  EXPECT_EQ(to, (Statistics{{0.0, 1.0}}));
  EXPECT_EQ(from, (Statistics{{0.0, -1.0}}));
}

struct RegressionData {
  arma::Row<float> feature;
  arma::Row<float> weights;
  // One row per output, as wide as feature.
  arma::Mat<float> targets;

  SquaredErrorSplitter splitter() const { return SquaredErrorSplitter(feature, weights, targets); }
};

TEST(SquaredErrorSplitter, RootStatisticsImpurityAndPrediction) {
  // Targets 1, 2, 3 give a sum of 6 and a sum of squares of 14; the variance is 14/3 - 2² = 2/3.
  const RegressionData data{{1, 2, 3}, {1, 1, 1}, arma::Mat<float>{{1, 2, 3}}};
  SquaredErrorSplitter splitter = data.splitter();
  const UnivariateSplitCandidate root = splitter.makeRoot();
  EXPECT_EQ(splitter.getStats(root), (Statistics{{6.0, 14.0}}));
  EXPECT_NEAR(root.impurity, 14.0 / 3.0 - 4.0, 1e-12);
  EXPECT_NEAR(splitter.score(root), 14.0 / 3.0 - 4.0, 1e-12);
  EXPECT_EQ(splitter.predict(root), (std::vector<float>{2.0f}));
  // The three-argument score returns exactly 0 for these arguments.
  EXPECT_EQ(splitter.score(Statistics{{6.0, 14.0}}, 2, 1), 0.0);
  // An empty statistic holds one (sum, sum of squares) pair per output.
  EXPECT_EQ(splitter.makeEmptyStats(), (Statistics{{0.0, 0.0}}));
}

TEST(SquaredErrorSplitter, FindsTheHandComputedSplit) {
  // Mean 5 and variance 25; the cut at 2.5 leaves constant sides, so the gain is all 25.
  const RegressionData data{{1, 2, 3, 4}, {1, 1, 1, 1}, arma::Mat<float>{{0, 0, 10, 10}}};
  SquaredErrorSplitter splitter = data.splitter();
  UnivariateSplitCandidate root = splitter.makeRoot();
  EXPECT_DOUBLE_EQ(root.impurity, 25.0);
  ASSERT_TRUE(splitter.findBestSplit(root, 1));
  EXPECT_DOUBLE_EQ(root.threshold, 2.5);
  EXPECT_DOUBLE_EQ(root.leftImpurity, 0.0);
  EXPECT_DOUBLE_EQ(root.rightImpurity, 0.0);
  EXPECT_DOUBLE_EQ(root.gain, 25.0);
  const std::vector<UnivariateSplitCandidate> children = splitter.makeChildren(root);
  // children[0] is the upper side, whose targets are all 10.
  EXPECT_EQ(splitter.predict(children[0]), (std::vector<float>{10.0f}));
  EXPECT_EQ(splitter.predict(children[1]), (std::vector<float>{0.0f}));
}

TEST(SquaredErrorSplitter, OutputsAddAndPredictOnTheirOwnRow) {
  // The third sample weighs 2, so output 0's mean is (1 + 2 + 6) / 4.
  const RegressionData data{{1, 2, 3}, {1, 1, 2}, arma::Mat<float>{{1, 2, 3}, {4, 4, 0}}};
  SquaredErrorSplitter splitter = data.splitter();
  const UnivariateSplitCandidate root = splitter.makeRoot();
  // Output 0: mean 9/4, variance 23/4 - 81/16; output 1: mean 2, variance 4.
  EXPECT_NEAR(root.impurity, (23.0 / 4.0 - 81.0 / 16.0) + 4.0, 1e-12);
  EXPECT_EQ(splitter.predict(root), (std::vector<float>{2.25f, 2.0f}));
}

TEST(SquaredErrorSplitter, ZeroWeightNodeCannotPredict) {
  // Every weight is 0, so the root's total weight is 0.
  const RegressionData data{{1, 2}, {0, 0}, arma::Mat<float>{{1, 2}}};
  SquaredErrorSplitter splitter = data.splitter();
  const UnivariateSplitCandidate root = splitter.makeRoot();
  expectThrowsWithMessage([&] { splitter.predict(root); },
                "Not possible to have a partition of weight 0 for a decision tree");
}

// ---------------------------------------------------------------------------
// Brute-force reference: every admissible cut of a node scored from scratch.

struct RandomProblem {
  // Sorted after drawing; weights, labels and targets are drawn separately by position.
  std::vector<float> values;  // ascending
  std::vector<float> weights;
  // Labels and targets are both filled, so one problem serves both the classification and
  // regression splitters.
  std::vector<std::vector<unsigned long>> labels;  // per output
  // One entry per output; its size is the number of outputs.
  std::vector<unsigned long> numClasses;
  std::vector<std::vector<float>> targets;  // per output
  size_t minLeafSize;
};

// classCounts: the class counts an output draws from; maxSamples: at most this many samples.
RandomProblem drawProblem(std::mt19937& generator,
                          const std::vector<unsigned long>& classCounts = {2, 3},
                          size_t maxSamples = 14) {
  // Ties, and the pair 0 / 5e-8 that is too close to cut.
  const std::vector<float> valuePool = {0.0f, 5e-8f, 1.0f, 2.0f, 2.0f, 3.0f, 4.5f, 7.0f};
  // Zero gives nodes with no weight; 1.0 appears twice so it is drawn more often.
  const std::vector<float> weightPool = {0.0f, 0.5f, 1.0f, 1.0f, 2.0f, 3.0f};
  RandomProblem problem;
  // n lies in 2..maxSamples, from 2 to 14 by default.
  const size_t n = 2 + generator() % (maxSamples - 1);
  const size_t nOutputs = 1 + generator() % 2;
  for (size_t p = 0; p < n; ++p) {
    problem.values.push_back(valuePool[generator() % valuePool.size()]);
    problem.weights.push_back(weightPool[generator() % weightPool.size()]);
  }
  std::sort(problem.values.begin(), problem.values.end());
  for (size_t k = 0; k < nOutputs; ++k) {
    problem.numClasses.push_back(classCounts[generator() % classCounts.size()]);
    problem.labels.emplace_back();
    problem.targets.emplace_back();
    for (size_t p = 0; p < n; ++p) {
      problem.labels[k].push_back(generator() % problem.numClasses[k]);
      // Integer targets in -3..3 keep the sums of w·y and w·y² exact.
      problem.targets[k].push_back(static_cast<float>(static_cast<int>(generator() % 7) - 3));
    }
  }
  // Leaf size 1..3, so some nodes are too small to split.
  problem.minLeafSize = 1 + generator() % 3;
  return problem;
}

// Both ends inclusive, summed in double.
double rangeWeight(const RandomProblem& problem, size_t start, size_t end) {
  double weight = 0.0;
  for (size_t p = start; p <= end; ++p) weight += problem.weights[p];
  return weight;
}

// Picks the impurity the brute force recomputes.
enum class Kind { Gini, Entropy, SquaredError };

// Impurity of positions start..end recounted from the raw rows.
double referenceImpurity(const RandomProblem& problem, Kind kind, size_t start, size_t end) {
  double result = 0.0;
  for (size_t k = 0; k < problem.numClasses.size(); ++k) {
    const double total = rangeWeight(problem, start, end);
    // An output with no weight adds nothing, which avoids dividing by zero.
    if (total <= 0.0) continue;
    if (kind == Kind::SquaredError) {
      double mean = 0.0;
      // Two passes, mean then deviations, so the check does not share the splitter's
      // sum-of-squares formula.
      for (size_t p = start; p <= end; ++p) mean += problem.weights[p] * problem.targets[k][p];
      mean /= total;
      double spread = 0.0;
      for (size_t p = start; p <= end; ++p) {
        const double deviation = problem.targets[k][p] - mean;
        spread += problem.weights[p] * deviation * deviation;
      }
      result += spread / total;
      continue;
    }
    for (unsigned long label = 0; label < problem.numClasses[k]; ++label) {
      double classWeight = 0.0;
      for (size_t p = start; p <= end; ++p) {
        if (problem.labels[k][p] == label) classWeight += problem.weights[p];
      }
      const double share = classWeight / total;
      // Σ share·(1 - share) equals 1 - Σ share².
      if (kind == Kind::Gini) {
        result += share * (1.0 - share);
      } else if (share > 0.0) {
        result -= share * std::log2(share);
      }
    }
  }
  return result;
}

struct ReferenceCut {
  // The last position of the lower side.
  size_t lastLower;
  // Minus the weighted impurity of both sides, so a larger value is better.
  double objective;
};

std::vector<ReferenceCut> admissibleCuts(const RandomProblem& problem, Kind kind, size_t start, size_t end,
                                         size_t minLeafSize) {
  std::vector<ReferenceCut> cuts;
  for (size_t h = start; h < end; ++h) {
    // Both sides must hold at least minLeafSize samples.
    const bool sidesLargeEnough = h - start + 1 >= minLeafSize && end - h >= minLeafSize;
    // In float, as the splitter compares: 0 + 1e-7 is not below 5e-8, so that pair cannot be cut.
    const float shifted = problem.values[h] + 1e-7f;
    if (!sidesLargeEnough || !(shifted < problem.values[h + 1])) continue;
    const double objective = -referenceImpurity(problem, kind, start, h) * rangeWeight(problem, start, h) -
                             referenceImpurity(problem, kind, h + 1, end) * rangeWeight(problem, h + 1, end);
    cuts.push_back({h, objective});
  }
  return cuts;
}

// Compares one node's search result with the brute force over the same node.
void expectMatchesBruteForce(const RandomProblem& problem, Kind kind, const UnivariateSplitCandidate& node,
                             const UnivariateSplitCandidate& searched, bool found, size_t minLeafSize) {
  const double nodeWeight = rangeWeight(problem, node.start, node.end);
  // A node with no weight, or fewer than twice the leaf size in samples, must yield no cut.
  const std::vector<ReferenceCut> cuts =
      nodeWeight > 0.0 && node.numSamples >= 2 * minLeafSize
          ? admissibleCuts(problem, kind, node.start, node.end, minLeafSize)
          : std::vector<ReferenceCut>{};
  ASSERT_EQ(found, !cuts.empty());
  if (!found) return;
  double bestObjective = -kInf;
  for (const ReferenceCut& cut : cuts) bestObjective = std::max(bestObjective, cut.objective);
  // Relative tolerance, so large objectives are not held to absolute digits.
  const double tolerance = 1e-9 * (1.0 + std::fabs(bestObjective));

  // The search's cut, named by its last lower position.
  const size_t h = searched.leftEnd;
  const ReferenceCut* chosen = nullptr;
  for (const ReferenceCut& cut : cuts) {
    if (cut.lastLower == h) chosen = &cut;
  }
  ASSERT_NE(chosen, nullptr) << "chosen cut is not admissible";
  // The chosen cut must reach the best objective within the tolerance.
  EXPECT_GE(chosen->objective, bestObjective - tolerance);
  // The first cut that reaches the best objective wins unless an earlier one ties it.
  for (const ReferenceCut& cut : cuts) {
    if (cut.lastLower >= h) break;
    EXPECT_LT(cut.objective, chosen->objective + tolerance) << "a better cut lies before the chosen one";
  }

  const double leftWeight = rangeWeight(problem, node.start, h);
  const double rightWeight = rangeWeight(problem, h + 1, node.end);
  const double leftImpurity = referenceImpurity(problem, kind, node.start, h);
  const double rightImpurity = referenceImpurity(problem, kind, h + 1, node.end);
  // The whole problem's weight. The search scores a node by its share of this weight; the found
  // path needs nodeWeight > 0, so this is never 0 there.
  const double totalWeight = rangeWeight(problem, 0, problem.values.size() - 1);
  // Example: a node of weight 5 out of 8 whose impurity falls from 0.48 to 0 gains 5/8 × 0.48.
  const double expectedGain = nodeWeight / totalWeight *
                              (referenceImpurity(problem, kind, node.start, node.end) -
                               (leftWeight * leftImpurity + rightWeight * rightImpurity) / nodeWeight);
  EXPECT_EQ(searched.leftStart, node.start);
  EXPECT_EQ(searched.rightStart, h + 1);
  EXPECT_EQ(searched.rightEnd, node.end);
  EXPECT_EQ(searched.leftNumSamples, h - node.start + 1);
  EXPECT_EQ(searched.rightNumSamples, node.end - h);
  EXPECT_DOUBLE_EQ(searched.leftWeightSum, leftWeight);
  EXPECT_DOUBLE_EQ(searched.rightWeightSum, rightWeight);
  EXPECT_NEAR(searched.leftImpurity, leftImpurity, 1e-9);
  EXPECT_NEAR(searched.rightImpurity, rightImpurity, 1e-9);
  EXPECT_NEAR(searched.gain, expectedGain, 1e-9);
  // The midpoint of the two values next to the cut, in double.
  EXPECT_DOUBLE_EQ(searched.threshold, 0.5 * problem.values[h] + 0.5 * problem.values[h + 1]);
}

// Statistics of positions start..end recounted from the raw rows.
Statistics recountStatistics(const RandomProblem& problem, Kind kind, size_t start, size_t end) {
  Statistics stats;
  for (size_t k = 0; k < problem.numClasses.size(); ++k) {
    if (kind == Kind::SquaredError) {
      stats.push_back({0.0, 0.0});
      for (size_t p = start; p <= end; ++p) {
        // A weight is a multiple of 0.5 and a target a small integer, so each product and sum is
        // exact.
        stats[k][0] += problem.weights[p] * problem.targets[k][p];
        stats[k][1] += problem.weights[p] * problem.targets[k][p] * problem.targets[k][p];
      }
    } else {
      stats.push_back(std::vector<double>(problem.numClasses[k], 0.0));
      // Adds each sample's weight to its own class.
      for (size_t p = start; p <= end; ++p) stats[k][problem.labels[k][p]] += problem.weights[p];
    }
  }
  return stats;
}

// Grows a whole tree and checks every search against the brute force, the fast scan
// against the bounds-checked one, and every child's cached statistics against a
// recount (all sums are exact: weights are multiples of 0.5, targets small integers).
template <class SplitterType>
void growAndCompare(SplitterType& splitter, const RandomProblem& problem, Kind kind) {
  using Base = typename SplitterType::Base;
  // The reference scores all outputs of the whole row, positions 0..n-1.
  UnivariateSplitCandidate root = splitter.makeRoot();
  EXPECT_NEAR(root.impurity, referenceImpurity(problem, kind, 0, problem.values.size() - 1), 1e-9);

  TreeBuilder<UnivariateSplitCandidate> builder;
  builder.minLeafSize = problem.minLeafSize;
  // Below any gain, so the threshold does not stop a found split.
  builder.minGainSplit = -1.0;
  // The double machine epsilon, 2^-52.
  builder.eps = 2.220446049250313e-16;
  auto findSplit = [&](UnivariateSplitCandidate& node, unsigned long minLeafSize) {
    UnivariateSplitCandidate checked = node;
    // The bounds-checked scan runs first, on a copy, so the node itself is searched by the fast
    // scan only.
    const bool checkedFound = splitter.Base::findBestSplit(checked, minLeafSize);
    // Taken before the search fills the node, so the brute force sees the unsplit node.
    const UnivariateSplitCandidate before = node;
    const bool found = splitter.findBestSplit(node, minLeafSize);
    EXPECT_EQ(found, checkedFound);
    EXPECT_EQ(node.leftEnd, checked.leftEnd);
    EXPECT_EQ(node.gain, checked.gain);
    expectMatchesBruteForce(problem, kind, before, node, found, minLeafSize);
    return found;
  };
  auto makeChildren = [&](UnivariateSplitCandidate& node) { return splitter.makeChildren(node); };
  // Each child's cached statistics must equal a fresh recount of its range.
  auto onSplit = [&](UnivariateSplitCandidate&, std::vector<UnivariateSplitCandidate>& children) {
    for (const UnivariateSplitCandidate& child : children) {
      EXPECT_EQ(splitter.getStats(child), recountStatistics(problem, kind, child.start, child.end));
      EXPECT_DOUBLE_EQ(child.weightSum, rangeWeight(problem, child.start, child.end));
    }
  };
  builder.buildTree(root, findSplit, makeChildren, onSplit);
}

// The sorted rows of a problem, which its splitters point at.
struct ProblemRows {
  // The rows a splitter reads; they must outlive every splitter built over them.
  arma::Row<float> feature;
  arma::Row<float> weights;
  arma::Mat<unsigned long> labels;
  arma::Mat<float> targets;

  // Copies the per-output vectors into matrices with one row per output.
  explicit ProblemRows(const RandomProblem& problem)
      : feature(problem.values),
        weights(problem.weights),
        labels(problem.labels.size(), problem.values.size()),
        targets(problem.targets.size(), problem.values.size()) {
    for (size_t k = 0; k < problem.labels.size(); ++k) {
      for (size_t p = 0; p < problem.values.size(); ++p) {
        labels(k, p) = problem.labels[k][p];
        targets(k, p) = problem.targets[k][p];
      }
    }
  }
};

// A new splitter for each criterion, each growing its own tree over the same rows.
void growBothClassificationCriteria(const RandomProblem& problem, const ProblemRows& rows) {
  {
    SCOPED_TRACE("gini");
    GiniSplitter splitter(rows.feature, rows.weights, rows.labels, problem.numClasses);
    growAndCompare(splitter, problem, Kind::Gini);
  }
  {
    SCOPED_TRACE("entropy");
    EntropySplitter splitter(rows.feature, rows.weights, rows.labels, problem.numClasses);
    growAndCompare(splitter, problem, Kind::Entropy);
  }
}

// A fixed seed; 400 small problems cover ties, zero weights and leaf sizes 1..3.
TEST(ThresholdSplitters, MatchBruteForceOnRandomData) {
  std::mt19937 generator(2024);
  for (int trial = 0; trial < 400; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const RandomProblem problem = drawProblem(generator);
    const ProblemRows rows(problem);
    growBothClassificationCriteria(problem, rows);
    {
      SCOPED_TRACE("squared error");
      SquaredErrorSplitter splitter(rows.feature, rows.weights, rows.targets);
      growAndCompare(splitter, problem, Kind::SquaredError);
    }
    // Stops at the first failing trial so that later trials do not bury its message.
    if (HasFailure()) break;
  }
}

// With many classes the scan scores the sides of several positions at once; on nodes with
// enough distinct values for several such rounds, and ties, every search still finds the brute
// force's best cut.
TEST(ThresholdSplitters, ManyClassesMatchBruteForce) {
  std::mt19937 generator(515);
  // Each inner list gives the class counts an output may draw; one entry per output is drawn from
  // it.
  const std::vector<std::vector<unsigned long>> classCountTable = {{4, 5}, {17}, {3, 64}, {300}};
  for (const std::vector<unsigned long>& classCounts : classCountTable) {
    for (int trial = 0; trial < 30; ++trial) {
      SCOPED_TRACE(std::to_string(classCounts.back()) + " classes, trial " + std::to_string(trial));
      // Up to 70 samples, so nodes hold enough distinct values for several rounds of scoring.
      RandomProblem problem = drawProblem(generator, classCounts, 70);
      // Forty levels, 0, 0.25 .. 9.75, give many ties; the values are sorted again because they
      // were redrawn.
      for (float& value : problem.values) value = 0.25f * static_cast<float>(generator() % 40);
      std::sort(problem.values.begin(), problem.values.end());
      growBothClassificationCriteria(problem, ProblemRows(problem));
      if (HasFailure()) return;
    }
  }
}

// A problem whose tree may split down to single samples: distinct values, weights in halves
// and small integer targets, so that every recount is exact.
RandomProblem fullyGrownProblem(size_t n) {
  // Values 0..n-1 are all distinct and every weight is positive, so each node of two or more
  // samples has a cut.
  RandomProblem problem;
  problem.numClasses = {3};
  problem.labels.emplace_back();
  problem.targets.emplace_back();
  for (size_t p = 0; p < n; ++p) {
    problem.values.push_back(static_cast<float>(p));
    // Weights cycle through 0.5, 1, 1.5 and 2.
    problem.weights.push_back(0.5f * static_cast<float>(1 + p % 4));
    problem.labels[0].push_back((p * 7 + p / 5) % 3);
    // Targets (5p mod 9) - 4 lie in -4..4.
    problem.targets[0].push_back(static_cast<float>(static_cast<int>((p * 5) % 9) - 4));
  }
  problem.minLeafSize = 1;
  return problem;
}

// References from getStats, the root's first, held while hundreds of later nodes are cached
// (past the entries kept in the splitter itself and past the switch to an index): each still
// names the entry getStats gives now and holds its node's recounted statistics. A leaf taken
// for its bin leaves the cache: getStats then fails for it, the reference held sees an empty
// list, and every other reference is untouched.
template <class SplitterType>
void expectStatsReferencesSurviveGrowth(SplitterType& splitter, const RandomProblem& problem, Kind kind) {
  // A node together with the address getStats gave for it when it was cached.
  struct Held {
    UnivariateSplitCandidate node;
    const Statistics* stats;
  };
  std::vector<Held> held;
  UnivariateSplitCandidate root = splitter.makeRoot();
  // The root's reference is taken first, before any child is cached.
  held.push_back({root, &splitter.getStats(root)});
  std::vector<UnivariateSplitCandidate> leaves;

  TreeBuilder<UnivariateSplitCandidate> builder;
  builder.minLeafSize = 1;
  builder.minGainSplit = -1.0;
  builder.eps = 2.220446049250313e-16;
  builder.pureNodesStayLeaves = false;  // every node of two or more samples splits
  auto findSplit = [&](UnivariateSplitCandidate& node, unsigned long leafSize) {
    const bool found = splitter.findBestSplit(node, leafSize);
    if (!found) leaves.push_back(node);
    return found;
  };
  auto makeChildren = [&](UnivariateSplitCandidate& node) { return splitter.makeChildren(node); };
  auto onSplit = [&](UnivariateSplitCandidate&, std::vector<UnivariateSplitCandidate>& children) {
    for (const UnivariateSplitCandidate& child : children) held.push_back({child, &splitter.getStats(child)});
  };
  builder.buildTree(root, findSplit, makeChildren, onSplit);
  // Every sample ends as its own one-sample leaf.
  ASSERT_EQ(leaves.size(), problem.values.size());
  // A full binary tree with n leaves has 2n - 1 nodes, each held once.
  ASSERT_EQ(held.size(), 2 * problem.values.size() - 1);

  auto expectIntact = [&](const Held& entry) {
    SCOPED_TRACE("node " + std::to_string(entry.node.start) + ".." + std::to_string(entry.node.end));
    // Compared first: a reference that no longer names the entry may name freed memory.
    ASSERT_EQ(entry.stats, &splitter.getStats(entry.node));
    EXPECT_EQ(*entry.stats, recountStatistics(problem, kind, entry.node.start, entry.node.end));
  };
  for (const Held& entry : held) {
    expectIntact(entry);
    if (::testing::Test::HasFatalFailure()) return;
  }

  // A leaf from the middle, whose entry is neither the first cached nor the last.
  const UnivariateSplitCandidate taken = leaves[leaves.size() / 2];
  const Held* takenHeld = nullptr;
  for (const Held& entry : held) {
    if (entry.node.start == taken.start && entry.node.end == taken.end) takenHeld = &entry;
  }
  ASSERT_NE(takenHeld, nullptr);
  // takeStats hands over the leaf's statistics and removes its entry.
  EXPECT_EQ(splitter.takeStats(taken), recountStatistics(problem, kind, taken.start, taken.end));
  // The held address still names the entry, which is now empty.
  EXPECT_TRUE(takenHeld->stats->empty());
  expectThrowsWithMessage([&] { splitter.getStats(taken); },
                          "stats for the given split partition does not exist");
  expectThrowsWithMessage([&] { splitter.takeStats(taken); },
                          "stats for the given split partition does not exist");
  for (const Held& entry : held) {
    if (&entry != takenHeld) expectIntact(entry);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(ThresholdSplitters, StatsReferencesStayValidWhileTheTreeGrows) {
  const RandomProblem problem = fullyGrownProblem(300);
  const arma::Row<float> feature(problem.values);
  const arma::Row<float> weights(problem.weights);
  arma::Mat<unsigned long> labels(1, problem.values.size());
  arma::Mat<float> targets(1, problem.values.size());
  for (size_t p = 0; p < problem.values.size(); ++p) {
    labels(0, p) = problem.labels[0][p];
    targets(0, p) = problem.targets[0][p];
  }
  {
    SCOPED_TRACE("gini");
    GiniSplitter splitter(feature, weights, labels, problem.numClasses);
    expectStatsReferencesSurviveGrowth(splitter, problem, Kind::Gini);
  }
  {
    SCOPED_TRACE("squared error");
    SquaredErrorSplitter splitter(feature, weights, targets);
    expectStatsReferencesSurviveGrowth(splitter, problem, Kind::SquaredError);
  }
}

// The unchecked scans add and subtract the same values in the same order as the checked
// one, so with weights and targets whose sums round, every field of the found split and
// both cached sides still agree to the last bit.
template <class SplitterType>
void expectFastScanEqualsCheckedScan(SplitterType& splitter, size_t minLeafSize) {
  using Base = typename SplitterType::Base;
  // The root is cached by the same splitter that both scans share.
  UnivariateSplitCandidate root = splitter.makeRoot();
  TreeBuilder<UnivariateSplitCandidate> builder;
  builder.minLeafSize = minLeafSize;
  builder.minGainSplit = -1.0;
  builder.eps = 2.220446049250313e-16;
  auto findSplit = [&](UnivariateSplitCandidate& node, unsigned long leafSize) {
    UnivariateSplitCandidate checked = node;
    const bool checkedFound = splitter.Base::findBestSplit(checked, leafSize);
    // One statistic per side, lower then upper, as stored in childStats.
    std::array<typename SplitterType::Statistics, 2> checkedSides;
    // Copied now, because the fast scan caches the same node's sides again.
    if (checkedFound) checkedSides = *splitter.childStats.find(node.start, node.end);
    const bool found = splitter.findBestSplit(node, leafSize);
    EXPECT_EQ(found, checkedFound);
    // A mismatch in found is already reported; there are no fields to compare.
    if (!found || !checkedFound) return found;
    EXPECT_EQ(node.leftEnd, checked.leftEnd);
    EXPECT_EQ(node.gain, checked.gain);
    EXPECT_EQ(node.threshold, checked.threshold);
    EXPECT_EQ(node.leftImpurity, checked.leftImpurity);
    EXPECT_EQ(node.rightImpurity, checked.rightImpurity);
    EXPECT_EQ(node.leftWeightSum, checked.leftWeightSum);
    EXPECT_EQ(node.rightWeightSum, checked.rightWeightSum);
    // Both cached sides must match the checked scan's copy exactly.
    EXPECT_EQ(*splitter.childStats.find(node.start, node.end), checkedSides);
    return found;
  };
  auto makeChildren = [&](UnivariateSplitCandidate& node) { return splitter.makeChildren(node); };
  auto onSplit = [](UnivariateSplitCandidate&, std::vector<UnivariateSplitCandidate>&) {};
  builder.buildTree(root, findSplit, makeChildren, onSplit);
}

TEST(ThresholdSplitters, FastScansEqualTheCheckedScanWithRoundingSums) {
  std::mt19937 generator(77);
  std::uniform_real_distribution<float> weightDraw(0.05f, 3.0f);
  std::uniform_real_distribution<float> targetDraw(-4.0f, 4.0f);
  struct Shape {
    // The size gives the number of outputs.
    std::vector<unsigned long> numClasses;  // one entry per output
  };
  // From 2 classes up to 300, with one to three outputs.
  const std::vector<Shape> shapes = {{{2}},  {{3}},   {{2, 4}},   {{5, 2, 2}},
                                     {{40}}, {{300}}, {{9, 130}}};
  for (const Shape& shape : shapes) {
    for (size_t n : {size_t{40}, size_t{700}}) {
      SCOPED_TRACE(std::to_string(shape.numClasses.size()) + " outputs, n = " + std::to_string(n));
      const size_t outputs = shape.numClasses.size();
      std::vector<float> values(n);
      // n/4 levels, so each value repeats about four times.
      for (float& value : values) value = static_cast<float>(generator() % (n / 4));  // ties
      std::sort(values.begin(), values.end());
      // A missing tail, which no scan crosses.
      if (n > 100) std::fill(values.end() - 5, values.end(), static_cast<float>(kInf));
      arma::Row<float> weights(n);
      arma::Mat<unsigned long> labels(outputs, n);
      arma::Mat<float> targets(outputs, n);
      for (size_t p = 0; p < n; ++p) {
        // Zero and negative weights give sides that the squared-error scan scores one by one.
        const unsigned weightKind = generator() % 10;
        // Two in ten weights are 0, one in ten is negative, and the rest lie in [0.05, 3).
        weights[p] = weightKind < 2 ? 0.0f : weightKind == 2 ? -weightDraw(generator) : weightDraw(generator);
        for (size_t k = 0; k < outputs; ++k) {
          labels(k, p) = generator() % shape.numClasses[k];
          targets(k, p) = targetDraw(generator);
        }
      }
      const arma::Row<float> feature(values);
      // Each leaf size builds all three splitters afresh, so no cache carries over.
      for (size_t minLeafSize : {size_t{1}, size_t{4}}) {
        GiniSplitter gini(feature, weights, labels, shape.numClasses);
        expectFastScanEqualsCheckedScan(gini, minLeafSize);
        EntropySplitter entropy(feature, weights, labels, shape.numClasses);
        expectFastScanEqualsCheckedScan(entropy, minLeafSize);
        SquaredErrorSplitter squaredError(feature, weights, targets);
        expectFastScanEqualsCheckedScan(squaredError, minLeafSize);
      }
    }
  }
}


}  // namespace
