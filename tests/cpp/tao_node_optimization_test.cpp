// One node visit: the present router's penalty scale, the decision between the present,
// dummy, single-feature and pair routers, the pair tie rule, the early exits, what each kind of
// commit writes, and that a node still routes after a commit fails.

#include "discretizers/factories.h"
#include "discretizers/pair_discretizer.h"
#include "tao/classification_adapter.h"
#include "tao/driver_testing.h"
#include "tao/node_optimization.h"
#include "tests/cpp/tao_test_trees.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tao::RouterChoice;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kNone = -std::numeric_limits<double>::infinity();

// Root 0 with two leaf children: leaf 1 predicts class 0, leaf 2 predicts class 1 (of
// `numClasses`). The root starts with a router on X row 0 that sends every sample to child 0.
struct StumpTree {
  StumpTree(arma::Mat<float> features, const std::vector<unsigned long>& labels,
            size_t numClasses = 2)
      : tree(tao_test::makeClassificationTree(3, {numClasses})),
        X(std::move(features)),
        y(1, labels.size()),
        weights(labels.size(), arma::fill::ones) {
    for (size_t i = 0; i < labels.size(); ++i) y(0, i) = labels[i];
    tree->nodeClassWeights[1][0][0] = 1.0;
    tree->nodeClassWeights[2][0][1] = 1.0;
    routeRoot(0, std::vector<size_t>(kBins, 0));
    tree->nodes[0].nodeScalar = 0.25;
  }

  // The root sends a sample whose value in `row` is v to child binToPartition[v].
  void routeRoot(size_t row, std::vector<size_t> binToPartition) {
    binToPartition.resize(kBins, 0);
    tao_test::routeByValue(*tree, 0, {1, 2}, row, std::move(binToPartition));
  }

  bool optimizeRoot(double lambda_ = 0.0, double tao_pair_scale = 1.1) {
    tao::ClassificationTaoAdapter adapter(*tree, X, y, weights);
    const auto nodeSamples =
        tao::computeNodeSamples(tree->nodes, tree->childIndices, tree->rootIndex, X);
    return tao::optimizeNodeInPlace(adapter, nodeSamples, 0, lambda_, tao_pair_scale);
  }

  ShapeFunctionNode& root() { return tree->nodes[0]; }

  // The child position the root sends each X column to.
  std::vector<size_t> rootPartitions() const {
    const ShapeFunctionNode& node = tree->nodes[0];
    std::vector<size_t> partitions;
    for (arma::uword c = 0; c < X.n_cols; ++c) {
      partitions.push_back(
          node.routeFeatureValuesToPartition(node.gatherRoutingFeatureValues(X, c)));
    }
    return partitions;
  }

  static constexpr size_t kBins = 16;  // above every value the tests route by
  std::unique_ptr<ClassificationFlexformTree> tree;
  arma::Mat<float> X;
  arma::Mat<unsigned long> y;
  arma::Row<float> weights;
};

using ClassWeightTable = std::vector<std::vector<std::vector<double>>>;

TEST(ChooseRouter, DecisionTable) {
  struct Case {
    double cur, dum, single;
    bool hasSingle;
    double pair;
    bool hasPair;
    RouterChoice expected;
  };
  const std::vector<Case> cases = {
      // single above both, no pairs
      {0.8, 0.8, 0.9, true, 0.0, false, RouterChoice::Single},
      // the dummy router wins both ties
      {0.8, 0.8, 0.8, true, 0.0, false, RouterChoice::Dummy},
      // the present router wins the tie against a single candidate
      {0.7, 0.5, 0.7, true, 0.0, false, RouterChoice::Keep},
      {0.7, 0.5, 0.71, true, 0.0, false, RouterChoice::Single},
      // a single candidate wins the tie against a pair candidate
      {0.5, 0.4, 0.9, true, 0.9, true, RouterChoice::Single},
      {0.5, 0.4, 0.9, true, 0.91, true, RouterChoice::Pair},
      // no single held: a pair above cur and dum wins
      {0.5, 0.4, kNone, false, 0.6, true, RouterChoice::Pair},
      // the dummy router beats a pair it ties
      {0.5, 0.6, kNone, false, 0.6, true, RouterChoice::Dummy},
      // dummy below cur, nothing better: keep
      {0.9, 0.5, 0.6, true, 0.0, false, RouterChoice::Keep},
      // a NaN in cur, dum or pair leaves the node unchanged
      {kNaN, 0.5, 0.9, true, 0.0, false, RouterChoice::Keep},
      {0.5, kNaN, 0.9, true, 0.0, false, RouterChoice::Keep},
      {0.5, 0.4, 0.9, true, kNaN, true, RouterChoice::Keep},
      // a NaN single is never held, so it arrives as -inf
      {0.5, 0.4, kNone, false, 0.0, false, RouterChoice::Keep},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tao::chooseRouter(c.cur, c.dum, c.single, c.hasSingle, c.pair, c.hasPair),
              c.expected)
        << "cur=" << c.cur << " dum=" << c.dum << " single=" << c.single << " pair=" << c.pair;
  }
}

TEST(PairCandidateWins, ScoreThenFeaturePairOrder) {
  struct Case {
    bool isFirst;
    double score;
    size_t a, b;
    double best;
    size_t bestA, bestB;
    bool wins;
  };
  const std::vector<Case> cases = {
      {true, kNaN, 3, 7, kNone, 0, 0, true},   // the first is held whatever its score
      {true, kNone, 3, 7, kNone, 0, 0, true},
      {false, 0.9, 3, 7, kNaN, 1, 1, false},   // nothing replaces a NaN first pair
      {false, 0.6, 9, 9, 0.5, 0, 0, true},     // a higher score wins
      {false, 0.5, 2, 9, 0.5, 3, 7, true},     // equal score: (2, 9) before (3, 7)
      {false, 0.5, 3, 5, 0.5, 3, 7, true},     // equal featureA: (3, 5) before (3, 7)
      {false, 0.5, 3, 7, 0.5, 3, 7, false},    // an equal pair does not replace
      {false, 0.5, 4, 0, 0.5, 3, 7, false},
      {false, 0.4, 0, 0, 0.5, 3, 7, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tao::pairCandidateWins(c.isFirst, c.score, c.a, c.b, c.best, c.bestA, c.bestB),
              c.wins)
        << "(" << c.a << ", " << c.b << ") score " << c.score << " against (" << c.bestA
        << ", " << c.bestB << ") score " << c.best;
  }
}

// Four samples whose label follows row 1 (row 0 is constant).
StumpTree rowOneSeparatesTree() {
  return StumpTree(arma::Mat<float>{{5, 5, 5, 5}, {0, 1, 2, 3}}, {0, 0, 1, 1});
}

// A router with two logical features that is not a pair router stands for a later kind: it
// is priced as a single-feature router, not as a pair.
TEST(PresentRouterScale, ComesFromTheRouterKind) {
  const auto univariate = [] {
    return std::shared_ptr<InnerDiscretizerBase>(
        makeClassificationDiscretizer(LearningCriterion::Gini, DiscretizerInputKind::Numeric));
  };
  const auto pair = [] {
    return std::make_shared<PairClassificationDiscretizer>(
        LearningCriterion::Gini, FeatureInfo{DiscretizerInputKind::Numeric, {0}},
        FeatureInfo{DiscretizerInputKind::Numeric, {1}});
  };
  struct Case {
    const char* name;
    std::shared_ptr<InnerDiscretizerBase> router;
    std::vector<size_t> logicalFeatures;
    double scale;
  };
  const std::vector<Case> cases = {
      {"dummy router", univariate(), {}, 0.0},
      {"single feature", univariate(), {3}, 1.0},
      {"two features, not a pair router", univariate(), {0, 1}, 1.0},
      {"pair router", pair(), {0, 1}, 2.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShapeFunctionNode node;
    node.innerDiscretizer = c.router;
    node.logicalFeatures = c.logicalFeatures;
    EXPECT_EQ(tao::presentRouterScale(node, 2.5), c.scale);
  }
}

TEST(OptimizeNodeInPlace, EarlyExitsLeaveTheNodeUntouched) {
  {
    StumpTree leafRoot = rowOneSeparatesTree();
    leafRoot.root().isLeaf = true;
    EXPECT_FALSE(leafRoot.optimizeRoot());
  }
  {
    StumpTree noSamples(arma::Mat<float>(2, 0), {});
    const auto router = noSamples.root().innerDiscretizer;
    EXPECT_FALSE(noSamples.optimizeRoot());
    EXPECT_EQ(noSamples.root().innerDiscretizer, router);
  }
  {
    StumpTree oneChild = rowOneSeparatesTree();
    oneChild.tree->childIndices[0] = {1};
    EXPECT_FALSE(oneChild.optimizeRoot());
  }
  {
    // Both leaves predict class 0 and every label is 0: equal rewards, no care sample.
    StumpTree equalRewards(arma::Mat<float>{{5, 5, 5, 5}, {0, 1, 2, 3}}, {0, 0, 0, 0});
    equalRewards.tree->nodeClassWeights[2] = {{1.0, 0.0}};
    const auto router = equalRewards.root().innerDiscretizer;
    EXPECT_FALSE(equalRewards.optimizeRoot());
    EXPECT_EQ(equalRewards.root().innerDiscretizer, router);
    EXPECT_EQ(equalRewards.root().logicalFeatures, (std::vector<size_t>{0}));
  }
}

TEST(OptimizeNodeInPlace, SingleCommitWritesTheBestFeatureAndItsMetadata) {
  StumpTree stump = rowOneSeparatesTree();
  ASSERT_TRUE(stump.optimizeRoot());
  const ShapeFunctionNode& root = stump.root();
  EXPECT_FALSE(root.isLeaf);
  EXPECT_EQ(root.primaryFeature, 1u);
  EXPECT_EQ(root.logicalFeatures, (std::vector<size_t>{1}));
  EXPECT_EQ(root.routingFeatures, (std::vector<size_t>{1}));
  EXPECT_EQ(root.numPartitions, 2u);
  EXPECT_EQ(root.nodeScalar, 0.25);
  // Thresholds {1.5, +inf}, then the non-finite bin, which carries no weight: child 0.
  EXPECT_EQ(root.binToPartition, (std::vector<size_t>{0, 1, 0}));
  EXPECT_EQ(root.binSampleCounts, (std::vector<size_t>{2, 2, 0}));
  EXPECT_EQ(root.binWeights, (std::vector<double>{2, 2, 0}));
  EXPECT_EQ(root.binClassWeights, (ClassWeightTable{{{2, 0}}, {{0, 2}}, {{0, 0}}}));
  EXPECT_TRUE(root.binRegressionStats.empty());
  EXPECT_EQ(stump.rootPartitions(), (std::vector<size_t>{0, 0, 1, 1}));
}

TEST(OptimizeNodeInPlace, LambdaPenaltyCanMakeTheDummyRouterWin) {
  // With a penalty the perfect single router scores 1 - 0.2 * 4 / 4 = 0.8, still above the
  // dummy's 0.5; a penalty of 0.6 brings it to 0.4, below.
  StumpTree mild = rowOneSeparatesTree();
  ASSERT_TRUE(mild.optimizeRoot(0.2));
  EXPECT_EQ(mild.root().logicalFeatures, (std::vector<size_t>{1}));
  StumpTree heavy = rowOneSeparatesTree();
  ASSERT_TRUE(heavy.optimizeRoot(0.6));
  EXPECT_TRUE(heavy.root().logicalFeatures.empty());
}

// Label = (row 0 > 0.5) xor (row 1 > 0.5), with counts that give the first split a gain:
// no single row predicts it better than 5 of 8, a pair router predicts all 8.
StumpTree xorTree() {
  return StumpTree(arma::Mat<float>{{0, 0, 0, 0, 1, 1, 1, 1}, {0, 0, 0, 1, 0, 0, 1, 1}},
                   {0, 0, 0, 1, 1, 1, 0, 0});
}

PairCandidate numericPair(size_t featureA, size_t featureB) {
  return PairCandidate{featureA, featureB, FeatureInfo{DiscretizerInputKind::Numeric, {0}},
                       FeatureInfo{DiscretizerInputKind::Numeric, {1}}};
}

TEST(OptimizeNodeInPlace, PairCommitTakesTheSmallestFeaturePairAmongEqualScores) {
  struct Case {
    std::vector<PairCandidate> candidates;
    std::vector<size_t> expectedLogical;
  };
  const std::vector<Case> cases = {
      {{numericPair(3, 7), numericPair(2, 9)}, {2, 9}},
      {{numericPair(3, 7), numericPair(3, 5)}, {3, 5}},
      {{numericPair(1, 4), numericPair(3, 5)}, {1, 4}},
  };
  for (const Case& c : cases) {
    StumpTree stump = xorTree();
    stump.root().pairCandidates = c.candidates;
    ASSERT_TRUE(stump.optimizeRoot());
    const ShapeFunctionNode& root = stump.root();
    EXPECT_EQ(root.logicalFeatures, c.expectedLogical);
    EXPECT_EQ(root.primaryFeature, c.expectedLogical[0]);
    EXPECT_EQ(root.routingFeatures, (std::vector<size_t>{0, 1}));
    EXPECT_EQ(root.numPartitions, 2u);
    // Leaves in creation order: (0, 0), (0, 1), (1, 0), (1, 1).
    EXPECT_EQ(root.binToPartition, (std::vector<size_t>{0, 1, 1, 0}));
    EXPECT_EQ(root.binSampleCounts, (std::vector<size_t>{3, 1, 2, 2}));
    EXPECT_EQ(stump.rootPartitions(), (std::vector<size_t>{0, 0, 0, 1, 1, 1, 0, 0}));
  }
}

TEST(OptimizeNodeInPlace, PairScaleCanLetTheDummyRouterWin) {
  // The pair scores 1 - 1.1 * 0.2 * 8 / 8 = 0.78 > 5/8; with scale 2: 0.6 < 5/8.
  StumpTree cheap = xorTree();
  cheap.root().pairCandidates = {numericPair(0, 1)};
  ASSERT_TRUE(cheap.optimizeRoot(0.2, 1.1));
  EXPECT_EQ(cheap.root().logicalFeatures, (std::vector<size_t>{0, 1}));
  StumpTree dear = xorTree();
  dear.root().pairCandidates = {numericPair(0, 1)};
  ASSERT_TRUE(dear.optimizeRoot(0.2, 2.0));
  EXPECT_TRUE(dear.root().logicalFeatures.empty());
}

TEST(OptimizeNodeInPlace, DummyCommitSendsEverySampleToTheDummyChild) {
  // Every label is 1: every sample prefers child 1; the present router splits them at 1.5.
  StumpTree stump(arma::Mat<float>{{0, 1, 2, 3}, {0, 1, 2, 3}}, {1, 1, 1, 1});
  stump.routeRoot(1, {0, 0, 1, 1});
  ASSERT_TRUE(stump.optimizeRoot());
  const ShapeFunctionNode& root = stump.root();
  EXPECT_FALSE(root.isLeaf);
  EXPECT_TRUE(root.logicalFeatures.empty());
  EXPECT_EQ(root.routingFeatures, (std::vector<size_t>{0}));
  EXPECT_EQ(root.binToPartition, (std::vector<size_t>{1, 1}));
  EXPECT_EQ(root.nodeScalar, 0.0);
  EXPECT_EQ(root.primaryFeature, 1u);
  EXPECT_EQ(root.numPartitions, 2u);
  ASSERT_TRUE(root.innerDiscretizer);
  EXPECT_EQ(root.innerDiscretizer->numLeaves(), 1u);
  EXPECT_EQ(root.binSampleCounts, (std::vector<size_t>{4, 0}));
  EXPECT_EQ(root.binClassWeights, (ClassWeightTable{{{0, 4}}, {{0, 0}}}));
  EXPECT_EQ(stump.rootPartitions(), (std::vector<size_t>{1, 1, 1, 1}));
}

TEST(OptimizeNodeInPlace, DummyRouterOverANonFiniteRowStillRoutes) {
  // Row 0, which the dummy router reads, has no finite value: the router learns nothing
  // from the care columns, and is trained so that both of its bins still lead to child 1.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  StumpTree stump(arma::Mat<float>{{nan, nan, nan, nan}, {0, 1, 2, 3}}, {1, 1, 1, 1});
  stump.routeRoot(1, {0, 0, 1, 1});
  ASSERT_TRUE(stump.optimizeRoot());
  const ShapeFunctionNode& root = stump.root();
  EXPECT_TRUE(root.logicalFeatures.empty());
  EXPECT_EQ(root.routingFeatures, (std::vector<size_t>{0}));
  EXPECT_EQ(root.binToPartition, (std::vector<size_t>{1, 1}));
  ASSERT_TRUE(root.innerDiscretizer);
  EXPECT_TRUE(root.innerDiscretizer->isTrained());
  EXPECT_EQ(root.binSampleCounts, (std::vector<size_t>{0, 4}));
  EXPECT_EQ(stump.rootPartitions(), (std::vector<size_t>{1, 1, 1, 1}));
  EXPECT_EQ(root.routeFeatureValuesToPartition({2.5f}), 1u);
}

TEST(OptimizeNodeInPlace, FailedCommitRestoresTheNode) {
  // Sample 4 has label 2, which neither leaf predicts, so it is no care sample and nothing
  // reads its (missing) weight until the metadata of the committed router is built.
  // Row 0 separates the care samples, so a single router on row 0 replaces the present
  // router on row 1, which sends everything to child 1.
  StumpTree stump(arma::Mat<float>{{0, 1, 2, 3, 4}, {5, 5, 5, 5, 5}}, {0, 0, 1, 1, 2}, 3);
  stump.weights = arma::Row<float>(4, arma::fill::ones);
  stump.routeRoot(1, {0, 0, 0, 0, 0, 1});
  ShapeFunctionNode& root = stump.root();
  root.binSampleCounts = {7, 7};
  root.binWeights = {7.0, 7.0};
  const auto router = root.innerDiscretizer;
  const std::vector<size_t> binToPartition = root.binToPartition;
  ASSERT_EQ(stump.rootPartitions(), (std::vector<size_t>{1, 1, 1, 1, 1}));

  EXPECT_THROW(stump.optimizeRoot(), std::out_of_range);
  EXPECT_EQ(root.innerDiscretizer, router);
  EXPECT_FALSE(root.isLeaf);
  EXPECT_EQ(root.binToPartition, binToPartition);
  EXPECT_EQ(root.routingFeatures, (std::vector<size_t>{1}));
  EXPECT_EQ(root.logicalFeatures, (std::vector<size_t>{1}));
  EXPECT_EQ(root.primaryFeature, 1u);
  EXPECT_EQ(root.nodeScalar, 0.25);
  EXPECT_EQ(root.binSampleCounts, (std::vector<size_t>{7, 7}));
  EXPECT_EQ(root.binWeights, (std::vector<double>{7.0, 7.0}));
  EXPECT_EQ(stump.rootPartitions(), (std::vector<size_t>{1, 1, 1, 1, 1}));
}

TEST(OptimizeNodeInPlace, FactoryErrorsPassThroughBeforeAnyChange) {
  StumpTree stump = rowOneSeparatesTree();
  stump.tree->criterion_ = LearningCriterion::SquaredError;
  const auto router = stump.root().innerDiscretizer;
  try {
    stump.optimizeRoot();
    FAIL() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()),
              "makeClassificationDiscretizer: numeric input requires Entropy or Gini");
  }
  EXPECT_EQ(stump.root().innerDiscretizer, router);
}

}  // namespace
