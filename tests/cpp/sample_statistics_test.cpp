// Statistics of a set of samples: class weights, target sums and leaf values, and the per-bin
// tables of a freshly routed node, against references written out here.
#include "tao/sample_statistics.h"
#include "tests/cpp/tao_test_trees.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using tao::SampleList;
using tao_test::expectThrowsWithMessage;
using tao_test::makeClassificationTree;
using tao_test::makeRegressionTree;
using tao_test::routeByValue;

// Per output and class, the summed weight of the listed samples with that label, class by class.
tao::ClassWeights referenceClassWeights(const SampleList& samples,
                                        const arma::Mat<unsigned long>& labels,
                                        const arma::Row<float>& weights,
                                        const std::vector<size_t>& classCounts) {
  tao::ClassWeights result;
  for (size_t output = 0; output < classCounts.size(); ++output) {
    std::vector<double> perClass;
    for (size_t label = 0; label < classCounts[output]; ++label) {
      double sum = 0.0;
      for (const unsigned long long sample : samples) {
        if (labels(output, sample) == label) sum += weights(sample);
      }
      perClass.push_back(sum);
    }
    result.push_back(perClass);
  }
  return result;
}

// Six samples, two label rows with two and three classes, two target rows; whole-number
// weights and targets keep every sum exact, so any summation order gives these values.
struct SmallSample : ::testing::Test {
  arma::Mat<unsigned long> labels{{0, 1, 1, 0, 1, 0}, {2, 0, 1, 2, 2, 0}};
  std::vector<size_t> classCounts{2, 3};
  arma::Mat<float> targets{{1, -2, 3, 4, 0, 6}, {5, 5, -1, 0, 2, 8}};
  arma::Row<float> weights{1, 2, 0, 3, -1, 4};
};

TEST_F(SmallSample, ClassWeightsMatchTheOneClassAtATimeReference) {
  const std::vector<SampleList> sampleLists{
      {}, {0}, {0, 1, 2, 3, 4, 5}, {5, 3, 1}, {1, 1, 4}, {2, 4}};
  for (const SampleList& samples : sampleLists) {
    EXPECT_EQ(tao::classWeights(samples, labels, weights, classCounts),
              referenceClassWeights(samples, labels, weights, classCounts))
        << "samples of size " << samples.size();
  }
  // An empty list keeps the full shape.
  EXPECT_EQ(tao::classWeights({}, labels, weights, classCounts),
            (tao::ClassWeights{{0, 0}, {0, 0, 0}}));
  // Only the outputs that the class counts name are read.
  EXPECT_EQ(tao::classWeights({0, 1}, labels, weights, {2}), (tao::ClassWeights{{1, 2}}));
}

TEST_F(SmallSample, TargetSumsAndTotalWeightOverTheFirstRows) {
  struct Case {
    SampleList samples;
    size_t nOutputs;
    double totalWeight;
    tao::TargetSums sums;
  };
  // Samples 1, 3, 4: weights 2, 3, -1; row 0 targets -2, 4, 0; row 1 targets 5, 0, 2.
  const std::vector<Case> cases{
      {{}, 2, 0.0, {{0, 0}, {0, 0}}},
      {{1, 3, 4}, 2, 4.0, {{-4 + 12 + 0, 8 + 48 + 0}, {10 + 0 - 2, 50 + 0 - 4}}},
      {{1, 3, 4}, 1, 4.0, {{8, 56}}},
      {{1, 3, 4}, 0, 4.0, {}},
      {{5, 5}, 1, 8.0, {{48, 288}}},
  };
  for (const Case& c : cases) {
    const tao::WeightedTargetSums weighted =
        tao::weightedTargetSums(c.samples, targets, weights, c.nOutputs);
    EXPECT_EQ(weighted.totalWeight, c.totalWeight);
    EXPECT_EQ(weighted.totalWeight, tao::totalWeight(c.samples, weights));
    EXPECT_EQ(weighted.sums, c.sums);
  }
}

// 1e17 + 1 rounds back to 1e17 in double, so where the 1 comes in decides the sum: the sums
// must run in the order of the sample list.
TEST(TargetSums, RunInTheOrderOfTheSampleList) {
  const arma::Mat<float> targets{{1e17f, 1.0f, -1e17f}};
  const arma::Row<float> weights{1, 1, 1};
  EXPECT_EQ(tao::weightedTargetSums({0, 1, 2}, targets, weights, 1).sums[0][0], 0.0);
  EXPECT_EQ(tao::weightedTargetSums({0, 2, 1}, targets, weights, 1).sums[0][0], 1.0);
  EXPECT_EQ(tao::regressionLeafStatistics({0, 2, 1}, targets, weights, 1, true).values,
            std::vector<double>{1.0 / 3.0});
}

TEST_F(SmallSample, AbsoluteErrorStatsPerRow) {
  // Samples 0, 1, 3: weights 1, 2, 3. Row 0 targets 1, -2, 4: cumulative weight 2 (at -2),
  // 3 (at 1, exactly half of 6), so the median is midway between 1 and 4.
  // Row 1 targets 5, 5, 0: 0 carries weight 3 = half, so the median is midway between 0 and 5.
  const std::vector<AbsoluteErrorStats> stats =
      tao::absoluteErrorStats({0, 1, 3}, targets, weights, 2);
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_DOUBLE_EQ(stats[0].median, 2.5);
  EXPECT_DOUBLE_EQ(stats[0].meanAbsDeviation, (1 * 1.5 + 2 * 4.5 + 3 * 1.5) / 6.0);
  EXPECT_DOUBLE_EQ(stats[0].totalWeight, 6.0);
  EXPECT_DOUBLE_EQ(stats[1].median, 2.5);
  EXPECT_DOUBLE_EQ(stats[1].meanAbsDeviation, (1 * 2.5 + 2 * 2.5 + 3 * 2.5) / 6.0);
  EXPECT_TRUE(tao::absoluteErrorStats({0, 1}, targets, weights, 0).empty());
}

TEST(RegressionLeafStatistics, MeansFromDoubleSumsMediansWithoutSums) {
  const double tiny = std::ldexp(1.0, -30);
  struct Case {
    std::string name;
    arma::Mat<float> targets;
    arma::Row<float> weights;
    bool useSquaredError;
    std::vector<double> values;
    std::vector<std::pair<float, float>> storedSums;
  };
  const std::vector<Case> cases{
      {"mean", {{1, 2, 10}}, {1, 1, 1}, true, {13.0 / 3.0}, {{13.0f, 105.0f}}},
      {"median", {{1, 2, 10}}, {1, 1, 1}, false, {2.0}, {}},
      {"weights summing to zero", {{5, 7}}, {1, -1}, true, {0.0}, {{-2.0f, -24.0f}}},
      {"two outputs", {{1, 3}, {4, 0}}, {1, 3}, true, {2.5, 1.0}, {{10.0f, 28.0f}, {4.0f, 16.0f}}},
      {"two output medians", {{1, 3}, {4, 0}}, {1, 3}, false, {3.0, 0.0}, {}},
      // The value is divided in double; only the stored sums are narrowed to float.
      {"narrowed sums", {{1.0f, static_cast<float>(tiny)}},
       {1, 1}, true, {(1.0 + tiny) / 2.0}, {{1.0f, 1.0f}}},
  };
  for (const Case& c : cases) {
    SampleList all(c.targets.n_cols);
    for (size_t column = 0; column < all.size(); ++column) all[column] = column;
    const tao::RegressionLeafStatistics leaf = tao::regressionLeafStatistics(
        all, c.targets, c.weights, c.targets.n_rows, c.useSquaredError);
    EXPECT_EQ(leaf.values, c.values) << c.name;
    EXPECT_EQ(leaf.storedSums, c.storedSums) << c.name;
  }
  // No sample: value 0, and sums {0, 0} under squared error only.
  const arma::Mat<float> targets(1, 1, arma::fill::value(4.0f));
  const arma::Row<float> weights(1, arma::fill::ones);
  const tao::RegressionLeafStatistics mean =
      tao::regressionLeafStatistics({}, targets, weights, 1, true);
  EXPECT_EQ(mean.values, std::vector<double>{0.0});
  EXPECT_EQ(mean.storedSums, (std::vector<std::pair<float, float>>{{0.0f, 0.0f}}));
  const tao::RegressionLeafStatistics median =
      tao::regressionLeafStatistics({}, targets, weights, 1, false);
  EXPECT_EQ(median.values, std::vector<double>{0.0});
  EXPECT_TRUE(median.storedSums.empty());
}

TEST_F(SmallSample, ASampleOrAnOutputOutsideTheDataIsReported) {
  const std::string outOfBounds = "Mat::operator(): index out of bounds";
  const std::vector<std::pair<std::string, std::function<void()>>> calls{
      {"class weights, column", [&] { tao::classWeights({0, 6}, labels, weights, classCounts); }},
      {"class weights, label row",
       [&] { tao::classWeights({0}, labels, weights, {2, 3, 1}); }},
      {"total weight", [&] { tao::totalWeight({6}, weights); }},
      {"target sums, column", [&] { tao::weightedTargetSums({7}, targets, weights, 1); }},
      {"target sums, row", [&] { tao::weightedTargetSums({0}, targets, weights, 3); }},
      {"absolute error, row", [&] { tao::absoluteErrorStats({0}, targets, weights, 3); }},
      {"absolute error, weight", [&] { tao::absoluteErrorStats({6}, targets, weights, 0); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    expectThrowsWithMessage<std::out_of_range>(call, outOfBounds);
  }
}

// A root whose router has three bins (the value of X row 0), bins 1 and 2 leading to child 1;
// the node's samples are columns 0, 1, 2, 4, and column 3 is not among them.
struct RoutedNode : ::testing::Test {
  arma::Mat<float> X{{2, 0, 2, 1, 1}};
  arma::Row<float> weights{1, 2, 4, 8, 16};
  SampleList nodeSamples{0, 1, 2, 4};
  arma::Mat<unsigned long> labels{{1, 0, 0, 1, 1}, {0, 2, 1, 2, 2}};
  std::vector<size_t> classCounts{2, 3};
  arma::Mat<float> targets{{1, 2, 3, 4, 5}, {-1, 0, 1, 0, 2}};

  template <typename Tree>
  std::unique_ptr<Tree> routed(std::unique_ptr<Tree> tree) {
    routeByValue(*tree, 0, {1, 2}, 0, {0, 1, 1});
    tree->nodes[0].binClassWeights = {{{7.0}}};
    tree->nodes[0].binRegressionStats = {{{7.0}}};
    return tree;
  }

  // The node's samples that fall into router bin `bin`.
  SampleList samplesOfBin(size_t bin) const {
    SampleList inBin;
    for (const unsigned long long sample : nodeSamples) {
      if (static_cast<size_t>(X(0, sample)) == bin) inBin.push_back(sample);
    }
    return inBin;
  }
};

TEST_F(RoutedNode, ClassTablesPerBinAreTheClassWeightsOfTheBinsSamples) {
  auto tree = routed(makeClassificationTree(3, classCounts));
  ShapeFunctionNode& node = tree->nodes[0];
  tao::refreshClassificationBinMetadata(node, nodeSamples, X, labels, weights, classCounts,
                                        "Owner");
  ASSERT_EQ(node.binClassWeights.size(), 3u);
  for (size_t bin = 0; bin < 3; ++bin) {
    EXPECT_EQ(node.binClassWeights[bin],
              referenceClassWeights(samplesOfBin(bin), labels, weights, classCounts))
        << "bin " << bin;
  }
  EXPECT_EQ(node.binSampleCounts, (std::vector<size_t>{1, 1, 2}));
  EXPECT_EQ(node.binWeights, (std::vector<double>{2, 16, 5}));
  EXPECT_TRUE(node.binRegressionStats.empty());
}

TEST_F(RoutedNode, TargetTablesPerBinUnderSquaredErrorOnly) {
  for (const bool useSquaredError : {true, false}) {
    auto tree = routed(makeRegressionTree(3, 2));
    ShapeFunctionNode& node = tree->nodes[0];
    tao::refreshRegressionBinMetadata(node, nodeSamples, X, targets, weights, useSquaredError,
                                      "Owner");
    EXPECT_EQ(node.binWeights, (std::vector<double>{2, 16, 5}));
    EXPECT_TRUE(node.binClassWeights.empty());
    if (!useSquaredError) {
      EXPECT_TRUE(node.binRegressionStats.empty());
      continue;
    }
    // Bin 0: sample 1 (weight 2, targets 2, 0); bin 1: sample 4 (weight 16, targets 5, 2);
    // bin 2: samples 0 and 2 (weights 1, 4; targets 1, 3 and -1, 1).
    using Tables = std::vector<std::vector<std::vector<double>>>;
    EXPECT_EQ(node.binRegressionStats, (Tables{{{4, 8}, {0, 0}},
                                               {{80, 400}, {32, 64}},
                                               {{1 + 12, 1 + 36}, {-1 + 4, 1 + 4}}}));
  }
}

TEST_F(RoutedNode, TheOwnerNameBeginsTheMessages) {
  auto classification = routed(makeClassificationTree(3, classCounts));
  classification->nodes[0].binToPartition = {0, 1};  // the router still has three bins
  expectThrowsWithMessage<std::runtime_error>(
      [&] {
        tao::refreshClassificationBinMetadata(classification->nodes[0], nodeSamples, X, labels,
                                              weights, classCounts, "Owner");
      },
      "Owner: accepted router bin out of range");
  auto regression = routed(makeRegressionTree(3, 2));
  regression->nodes[0].innerDiscretizer.reset();
  expectThrowsWithMessage<std::runtime_error>(
      [&] {
        tao::refreshRegressionBinMetadata(regression->nodes[0], nodeSamples, X, targets, weights,
                                          true, "Other owner");
      },
      "Other owner: accepted router has no discretizer");
}

}  // namespace
