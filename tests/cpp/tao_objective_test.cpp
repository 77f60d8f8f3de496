// The objective: care weights, the size penalty, the scores of the present, dummy and candidate
// routers, and the bin-to-child table of a candidate.
#include "tao/objective.h"

#include "discretizers/factories.h"
#include "discretizers/numeric_discretizers.h"
#include "tao/care_set.h"
#include "tao/classification_adapter.h"
#include "tests/cpp/tao_test_trees.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using tao_test::expectThrowsWithMessage;
using tao_test::ValueBinRouter;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// A care set of `rewards.size()` care samples (columns 0, 1, ...) with the given weights.
tao::NodeCareSet careSetOf(std::vector<std::vector<double>> rewards, std::vector<double> weights) {
  tao::NodeCareSet careSet;
  for (size_t i = 0; i < rewards.size(); ++i) careSet.samples.push_back(i);
  careSet.rewards = std::move(rewards);
  careSet.weights = std::move(weights);
  return careSet;
}

TEST(TaoObjective, TotalCareWeightFallsBackToTheCountUnlessTheSumIsPositiveOrNaN) {
  const arma::Mat<float> X(1, 4, arma::fill::zeros);
  const struct {
    std::vector<double> weights;
    size_t careSamples;
    double total;
  } cases[] = {
      {{}, 4, 4.0}, {{0.5, -0.5}, 2, 2.0}, {{1, 2}, 2, 3.0}, {{-1, -2}, 2, 2.0}, {{0.25}, 1, 0.25},
  };
  for (const auto& c : cases) {
    const tao::NodeCareSet careSet =
        careSetOf(std::vector<std::vector<double>>(c.careSamples, {0.0, 1.0}), c.weights);
    const tao::TaoObjective objective(careSet, X, 0.0, 10.0);
    EXPECT_EQ(objective.numCareSamples, c.careSamples);
    EXPECT_EQ(objective.totalCareWeight, c.total);
    for (size_t i = 0; i < c.careSamples; ++i) {
      EXPECT_EQ(objective.careWeight(i), c.weights.empty() ? 1.0 : c.weights[i]);
    }
  }
  const tao::NodeCareSet withNaN = careSetOf({{0, 1}, {0, 1}}, {kNaN, 1.0});
  EXPECT_TRUE(std::isnan(tao::TaoObjective(withNaN, X, 0.0, 1.0).totalCareWeight));
}

TEST(TaoObjective, PenaltyScalesWithLambdaTheNodeSampleCountAndTheRouterScale) {
  const arma::Mat<float> X(1, 4, arma::fill::zeros);
  const tao::NodeCareSet careSet = careSetOf({{1, 0}, {1, 0}, {1, 0}, {0, 1}}, {});  // W = 4
  const struct {
    double lambda;
    double scale;
    double expected;
  } cases[] = {
      {0.0, 1.1, 0.75},              // no lambda: exactly R / W
      {0.01, 0.0, 0.75},             // dummy scale: exactly R / W
      {0.01, 1.0, 0.75 - 0.1 / 4},   // single-feature router
      {0.01, 1.1, 0.7225},           // pair router: 0.75 - 0.11 / 4
  };
  for (const auto& c : cases) {
    const tao::TaoObjective objective(careSet, X, c.lambda, 10.0);
    EXPECT_DOUBLE_EQ(objective.penalizedScore(3.0, c.scale), c.expected)
        << "lambda " << c.lambda << ", scale " << c.scale;
    EXPECT_EQ(objective.meanReward(3.0), 0.75);
  }
  EXPECT_EQ(tao::TaoObjective(careSet, X, 0.0, 10.0).penalizedScore(3.0, 1.1), 0.75);
  EXPECT_EQ(tao::TaoObjective(careSet, X, 0.01, 10.0).penalizedScore(3.0, 0.0), 0.75);
}

TEST(TaoObjective, ArgMaxKeepsTheFirstMaximum) {
  EXPECT_EQ(tao::TaoObjective::argMax({}), 0u);
  EXPECT_EQ(tao::TaoObjective::argMax({2, 5, 5}), 1u);
  EXPECT_EQ(tao::TaoObjective::argMax({0, 0, 0}), 0u);
  EXPECT_EQ(tao::TaoObjective::argMax({kNaN, 5}), 0u);
}

// Care samples 0, 1 and 3 of four columns whose row-0 values are the bins 0, 1, 2, 1; the
// node's router sends bin 0 to child 1, bin 1 to child 0 and bin 2 to child 1.
struct PresentAndDummyRouters : ::testing::Test {
  arma::Mat<float> X{{0, 1, 2, 1}};
  tao::NodeCareSet careSet;
  ShapeFunctionNode node;

  void SetUp() override {
    careSet.samples = {0, 1, 3};
    careSet.rewards = {{0.2, 0.8}, {1, 0}, {0, 1}};
    careSet.weights = {1, 2, 3};
    careSet.dummyChild = 1;
    node.isLeaf = false;
    node.routingFeatures = {0};
    node.binToPartition = {1, 0, 1};
    node.innerDiscretizer = std::make_shared<ValueBinRouter>(0, 3);
  }
};

TEST_F(PresentAndDummyRouters, PresentRouterEarnsTheRewardsOfItsPartitions) {
  // 0.8 * 1 + 1 * 2 + 0 * 3 = 2.8 over W = 6.
  EXPECT_DOUBLE_EQ(tao::TaoObjective(careSet, X, 0.0, 10.0).scoreCurrent(node, 1.0), 2.8 / 6);
  EXPECT_DOUBLE_EQ(tao::TaoObjective(careSet, X, 0.1, 10.0).scoreCurrent(node, 1.0),
                   (2.8 - 1.0) / 6);
  EXPECT_DOUBLE_EQ(tao::TaoObjective(careSet, X, 0.1, 10.0).scoreCurrent(node, 0.0), 2.8 / 6);
}

TEST_F(PresentAndDummyRouters, DummyRouterEarnsTheDummyChildAndIsNeverPenalised) {
  // 0.8 * 1 + 0 * 2 + 1 * 3 = 3.8 over W = 6.
  EXPECT_DOUBLE_EQ(tao::TaoObjective(careSet, X, 0.0, 10.0).scoreDummy(), 3.8 / 6);
  EXPECT_DOUBLE_EQ(tao::TaoObjective(careSet, X, 5.0, 10.0).scoreDummy(), 3.8 / 6);
}

TEST_F(PresentAndDummyRouters, RoutingErrorsOfTheNodePassThrough) {
  const tao::TaoObjective objective(careSet, X, 0.0, 10.0);
  node.innerDiscretizer.reset();
  expectThrowsWithMessage<std::runtime_error>([&] { objective.scoreCurrent(node, 1.0); },
                                              "innerDiscretizer is not set");
}

// A partition or dummy child beyond a care sample's rewards is reported, not read past them.
TEST_F(PresentAndDummyRouters, AChildWithoutRewardIsReported) {
  node.binToPartition = {1, 2, 1};  // sample 1 (value 1) is sent to a third child
  expectThrowsWithMessage<std::runtime_error>(
      [&] { tao::TaoObjective(careSet, X, 0.0, 10.0).scoreCurrent(node, 1.0); },
      "TaoObjective::scoreCurrent: child out of range");
  careSet.dummyChild = 2;
  expectThrowsWithMessage<std::runtime_error>(
      [&] { tao::TaoObjective(careSet, X, 0.0, 10.0).scoreDummy(); },
      "TaoObjective::scoreDummy: child out of range");
}

// Three children; care samples 0, 1, 2 and 4 of five columns whose row-0 values name the
// router's bins (NaN: the last bin, 3).
struct CandidateRouter : ::testing::Test {
  arma::Mat<float> X{{0, 1, 2, 1, kNaNf}};
  tao::NodeCareSet careSet;
  ValueBinRouter router{0, 4};

  void SetUp() override {
    careSet.samples = {0, 1, 2, 4};
    careSet.rewards = {{1, 0, 0}, {0, 1, 0}, {0, 0.5, 0.5}, {0, 0, 1}};
    careSet.weights = {1, 1, 2, 4};
    careSet.careX.set_size(1, 0);  // no care columns: every care sample is routed on its own
    router.leafStats = {{{0, 0, 0}}, {{2, 5, 5}}, {{1, 0, 3}}, {{0, 1, 0}}};
  }
};

TEST_F(CandidateRouter, BinsLeadToTheirHeaviestChildAndTheScoreIsPenalised) {
  const tao::TaoObjective objective(careSet, X, 0.01, 10.0);
  std::vector<unsigned long> binToChild{9};
  // Bins lead to children 0, 1, 2, 1; the rewards earned are 1*1 + 1*1 + 0.5*2 + 0*4 = 3 of W = 8.
  EXPECT_DOUBLE_EQ(objective.scoreDiscretizer(router, binToChild, 1.1), 3.0 / 8 - 0.11 / 8);
  EXPECT_EQ(binToChild, (std::vector<unsigned long>{0, 1, 2, 1}));
  EXPECT_EQ(objective.rewardSumForDiscretizer(router, {2, 2, 1, 2}), 0.0 + 0.0 + 1.0 + 4.0);
}

TEST_F(CandidateRouter, ARouterWithoutLeavesScoresMinusInfinityUntouched) {
  const tao::TaoObjective objective(careSet, X, 0.01, 10.0);
  router.numLeaves_ = 0;
  router.trained = 0;
  std::vector<unsigned long> binToChild{9};
  EXPECT_EQ(objective.scoreDiscretizer(router, binToChild, 1.0),
            -std::numeric_limits<double>::infinity());
  EXPECT_EQ(binToChild, std::vector<unsigned long>{9});
}

TEST_F(CandidateRouter, MalformedCandidatesAreReported) {
  const tao::TaoObjective objective(careSet, X, 0.0, 10.0);
  std::vector<unsigned long> binToChild;
  const std::string prefix = "TaoObjective::scoreDiscretizer: ";
  const auto score = [&] { objective.scoreDiscretizer(router, binToChild, 1.0); };

  router.leafStats[1] = {{1, 0, 0}, {0, 1, 0}};
  expectThrowsWithMessage<std::runtime_error>(
      score, prefix + "bin 1 expected 1 output row of class counts, got 2");
  router.leafStats[1] = {};
  expectThrowsWithMessage<std::runtime_error>(
      score, prefix + "bin 1 expected 1 output row of class counts, got 0");
  router.leafStats[1] = {{1, 0, 0}};
  router.leafStats[2] = {{}};
  expectThrowsWithMessage<std::runtime_error>(score, prefix + "bin 2 class histogram is empty");
  router.leafStats.clear();
  expectThrowsWithMessage<std::runtime_error>(score, prefix + "discretizer has no leaf stats");
  router.trained = 0;
  expectThrowsWithMessage<std::runtime_error>(
      score, "Cannot use discretizer outputs without first training it");
}

TEST_F(CandidateRouter, RewardSumReportsABinOrChildWithoutRewardAndACareSampleOutsideX) {
  expectThrowsWithMessage<std::runtime_error>(
      [&] { tao::TaoObjective(careSet, X, 0.0, 1.0).rewardSumForDiscretizer(router, {0, 1}); },
      "TaoObjective::rewardSumForDiscretizer: bin out of range");
  // Care samples hold rewards for children 0-2 only.
  expectThrowsWithMessage<std::runtime_error>(
      [&] { tao::TaoObjective(careSet, X, 0.0, 1.0).rewardSumForDiscretizer(router, {0, 1, 3, 1}); },
      "TaoObjective::rewardSumForDiscretizer: child out of range");
  careSet.samples[1] = 5;
  expectThrowsWithMessage<std::out_of_range>(
      [&] {
        tao::TaoObjective(careSet, X, 0.0, 1.0).rewardSumForDiscretizer(router, {0, 1, 2, 1});
      },
      "Mat::operator(): index out of bounds");
  // The router's own checks run even without care samples.
  const tao::NodeCareSet empty;
  router.trained = 0;
  expectThrowsWithMessage<std::runtime_error>(
      [&] { tao::TaoObjective(empty, X, 0.0, 1.0).rewardSumForDiscretizer(router, {0}); },
      "Cannot use discretizer outputs without first training it");
}

// Routing the care columns in place of all of X must give the reward sum that routing all of X
// gives: here with care samples of one, two and no care columns, and repeated X columns.
TEST(TaoObjective, RewardSumMatchesRoutingAllOfX) {
  // Row 1 names the bin (NaN: bin 3); row 0 tells columns with equal bins apart.
  const arma::Mat<float> X{{5, 5, 5, 6, 6, 7, 5, 6}, {0, 1, 1, 2, 0, kNaNf, 1, 2}};
  const std::vector<std::vector<double>> rewardsPerColumn{
      {0, -1, -4},   {kNaN, -1, 3}, {-1, 0, -1}, {0, 0, 0},
      {kNaN, 2, 5}, {0, -2, -1},    {-3, -2, 0}, {kNaN, 1, 4}};
  auto tree = tao_test::makeClassificationStump(3, {2});
  const arma::Mat<unsigned long> y(1, 8, arma::fill::zeros);
  const arma::Row<float> weights{1, 2, 3, 4, 5, 6, 7, 8};
  const tao::ClassificationTaoAdapter adapter(*tree, X, y, weights);
  const tao::NodeCareSet careSet = tao_test::constructCareSet(
      adapter, {0, 1, 2, 3, 4, 5, 6, 7}, {1, 2, 3},
      [&](const std::vector<unsigned long>&, unsigned long long column,
          std::vector<double>& rewards) { rewards = rewardsPerColumn[column]; },
      tao::AcceptanceRule::AboveWorst);
  ASSERT_EQ(careSet.samples, (std::vector<unsigned long long>{0, 1, 2, 4, 5, 6, 7}));
  ASSERT_EQ(careSet.careX.n_cols, 7u);  // columns of samples 0, 0, 2, 5, 5, 6, 6

  ValueBinRouter router(1, 4);
  const tao::TaoObjective objective(careSet, X, 0.0, 8.0);
  for (const std::vector<unsigned long>& binToChild :
       {std::vector<unsigned long>{1, 2, 1, 0}, std::vector<unsigned long>{2, 1, 2, 1}}) {
    arma::Row<unsigned long> allBins;
    router.transform(X, allBins);
    double reference = 0.0;
    for (size_t i = 0; i < careSet.samples.size(); ++i) {
      reference += careSet.rewards[i][binToChild[allBins(careSet.samples[i])]] * careSet.weights[i];
    }
    EXPECT_EQ(objective.rewardSumForDiscretizer(router, binToChild), reference);
  }
}

// A hand-made care set whose care matrix is shorter than X: the router reads X row 1, so only
// the samples' own columns of X can be routed.
TEST(TaoObjective, RewardSumRoutesTheSamplesWhenTheCareMatrixDoesNotFitX) {
  const arma::Mat<float> X{{0, 0, 0}, {2, 0, 1}};
  tao::NodeCareSet careSet = careSetOf({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {1, 2, 4});
  careSet.careX = arma::Mat<float>{{2, 0, 1}};
  ValueBinRouter router(1, 3);
  const tao::TaoObjective objective(careSet, X, 0.0, 3.0);
  // Bins 2, 0, 1 lead to children 2, 0, 1 with the table {0, 1, 2}: 1*0 + 2*0 + 4*0.
  EXPECT_EQ(objective.rewardSumForDiscretizer(router, {0, 1, 2}), 0.0);
  // With the table {1, 2, 0} they lead to children 0, 1, 2: 1*1 + 2*1 + 4*1.
  EXPECT_EQ(objective.rewardSumForDiscretizer(router, {1, 2, 0}), 7.0);
  // A care row cannot route these samples, so scoring from one is refused.
  const std::vector<double> thresholds{0.5, 1.5};
  std::vector<unsigned long> binToChild;
  EXPECT_THROW(objective.scoreThresholdRouter(router, ThresholdRouter(thresholds, 2),
                                              copyRow(careSet.careX, 0), binToChild, 1.0),
               std::logic_error);
}

// A Gini router trained on a care set: samples 0 and 1 (values 1, 2) belong to child 0,
// samples 2 and 3 (values 3, 4) to child 1.
TEST(TaoObjective, TrainedRouterMapsEachBinToItsHeaviestChild) {
  auto tree = tao_test::makeClassificationStump(2, {2});
  tree->nodeClassWeights[1] = {{1, 0}};
  tree->nodeClassWeights[2] = {{0, 1}};
  const arma::Mat<float> X{{1, 2, 3, 4}};
  const arma::Mat<unsigned long> y{{0, 0, 1, 1}};
  const arma::Row<float> weights{1, 1, 1, 1};
  const tao::ClassificationTaoAdapter adapter(*tree, X, y, weights);
  const tao::NodeCareSet careSet = adapter.buildCareSet({0, 1, 2, 3}, {1, 2});
  ASSERT_EQ(arma::conv_to<std::vector<unsigned long>>::from(careSet.careY),
            (std::vector<unsigned long>{0, 0, 1, 1}));

  const struct {
    unsigned long minLeafSize;
    double lambda;
    size_t leaves;
    std::vector<unsigned long> binToChild;  // the last bin takes non-finite values
    double score;
  } cases[] = {
      {1, 0.0, 2, {0, 1, 0}, 1.0},
      {1, 0.5, 2, {0, 1, 0}, 1.0 - 0.5 * 4 / 4},
      {3, 0.0, 1, {0, 0}, 0.5},  // no split: one bin with a tie, which child 0 wins
  };
  for (const auto& c : cases) {
    auto router =
        makeClassificationDiscretizer(LearningCriterion::Gini, DiscretizerInputKind::Numeric);
    arma::Col<unsigned long long> features{0};
    router->Train(careSet.careX, features, careSet.careY, {2}, c.minLeafSize, 1e-7, 0, 0,
                  careSet.careW);
    ASSERT_EQ(router->numLeaves(), c.leaves);
    const tao::TaoObjective objective(careSet, X, c.lambda, 4.0);
    std::vector<unsigned long> binToChild;
    EXPECT_DOUBLE_EQ(objective.scoreDiscretizer(*router, binToChild, 1.0), c.score);
    EXPECT_EQ(binToChild, c.binToChild);
    // The same score routed from the care row the caller holds.
    const auto& thresholds = dynamic_cast<const GiniUnivariateDiscretizer&>(*router);
    std::vector<unsigned long> rowBinToChild;
    EXPECT_DOUBLE_EQ(objective.scoreThresholdRouter(*router, thresholds.valueRouter(),
                                                    copyRow(careSet.careX, 0), rowBinToChild, 1.0),
                     c.score);
    EXPECT_EQ(rowBinToChild, c.binToChild);
  }
}

}  // namespace
