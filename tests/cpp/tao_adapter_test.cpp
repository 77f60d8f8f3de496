// The adapters: tree access, the walk to a leaf, the care-set construction, the rewards of
// both tasks, the leaf statistics and the per-bin metadata.
#include "tao/adapter.h"
#include "tao/care_set.h"
#include "tao/classification_adapter.h"
#include "tao/regression_adapter.h"
#include "tests/cpp/tao_test_trees.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using tao_test::expectThrowsWithMessage;
using tao_test::makeClassificationStump;
using tao_test::makeClassificationTree;
using tao_test::makeRegressionStump;
using tao_test::makeRegressionTree;
using tao_test::routeByValue;

// A double NaN, for the reward and class-weight tables, which hold doubles rather than the floats
// of X.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Copies one column of a float matrix into a std::vector so whole columns compare with EXPECT_EQ
// and print on failure.
std::vector<float> columnOf(const arma::Mat<float>& X, size_t column) {
  return arma::conv_to<std::vector<float>>::from(X.col(column));
}

// ---------------------------------------------------------------------------------------------
// Tree access and the walk to a leaf

// Root 0 -> [1, 2] by row 0; node 1 -> [3, 4] by row 1.
struct TwoLevelTree : ::testing::Test {
  // Five nodes, one output with two classes; SetUp wires the routers, which leaves nodes 2, 3 and
  // 4 as leaves.
  std::unique_ptr<ClassificationFlexformTree> tree = makeClassificationTree(5, {2});
  // Two feature rows by three sample columns: column 0 is (0, 1), column 1 is (1, 0) and column 2
  // is (0, 0), so the three columns end at leaves 4, 2 and 3.
  arma::Mat<float> X{{0, 1, 0}, {1, 0, 0}};
  arma::Mat<unsigned long> y{{0, 1, 0}};
  arma::Row<float> weights{1, 1, 1};

  // Row 0 sends value 0 to node 1 and value 1 to node 2; row 1 sends value 0 to node 3 and value 1
  // to node 4.
  void SetUp() override {
    routeByValue(*tree, 0, {1, 2}, 0, {0, 1});
    routeByValue(*tree, 1, {3, 4}, 1, {0, 1});
  }
};

// Address comparisons pin that the accessors hand out the tree's own containers and the caller's X
// and weights, not copies. numFeatures is X's row count, and a classification adapter routes with
// the tree's own criterion.
TEST_F(TwoLevelTree, AccessorsReachTheTreeAndTheData) {
  tree->criterion_ = LearningCriterion::Entropy;
  tree->rootIndex = 0;
  tao::ClassificationTaoAdapter adapter(*tree, X, y, weights);
  tao::TaoAdapter& base = adapter;
  EXPECT_EQ(&base.nodes(), &tree->nodes);
  EXPECT_EQ(&base.childIndices(), &tree->childIndices);
  EXPECT_EQ(base.rootIndex(), 0u);
  EXPECT_EQ(&base.X(), &X);
  EXPECT_EQ(base.numFeatures(), 2u);
  EXPECT_EQ(&base.sampleWeights(), &weights);
  EXPECT_EQ(base.criterion(), LearningCriterion::Entropy);
  EXPECT_EQ(base.routerCriterion(), LearningCriterion::Entropy);
  EXPECT_EQ(&base.innerParams(), &tree->innerParams);
}

// From the root, column 0 reads row 0 = 0 to reach node 1, then row 1 = 1 to reach leaf 4; a start
// at node 1 skips the root's router, so column 1 with row 1 = 0 lands on leaf 3.
TEST_F(TwoLevelTree, WalkFollowsTheRoutersDownToALeaf) {
  tao::ClassificationTaoAdapter adapter(*tree, X, y, weights);
  EXPECT_EQ(adapter.walkToLeaf(0, 0), 4u);
  EXPECT_EQ(adapter.walkToLeaf(0, 1), 2u);
  EXPECT_EQ(adapter.walkToLeaf(0, 2), 3u);
  EXPECT_EQ(adapter.walkToLeaf(1, 1), 3u);
  // A leaf start reads nothing, so any column will do.
  EXPECT_EQ(adapter.walkToLeaf(2, 999), 2u);
  // A buffer reused across walks, holding whatever the last walk left, changes no leaf.
  std::vector<float> routingValues{9.0f, 9.0f, 9.0f};
  EXPECT_EQ(adapter.walkToLeaf(0, 0, routingValues), 4u);
  EXPECT_EQ(adapter.walkToLeaf(0, 1, routingValues), 2u);
  EXPECT_EQ(adapter.walkToLeaf(0, 2, routingValues), 3u);
  EXPECT_EQ(adapter.walkToLeaf(2, 999, routingValues), 2u);
}

// Column 0 reaches node 1 with row 1 = 1, which now maps to partition 5 of a node with two
// children, and the walk raises instead of indexing past the child list. Clearing the router then
// surfaces the node's own error unchanged. Column 3 lies outside X's three columns.
TEST_F(TwoLevelTree, WalkReportsAPartitionWithoutChildAndPassesNodeErrors) {
  tao::ClassificationTaoAdapter adapter(*tree, X, y, weights);
  tree->nodes[1].binToPartition = {0, 5};
  expectThrowsWithMessage<std::runtime_error>([&] { adapter.walkToLeaf(0, 0); },
                                              "tao::walkToLeaf: routed partition out of range");
  tree->nodes[1].innerDiscretizer.reset();
  expectThrowsWithMessage<std::runtime_error>([&] { adapter.walkToLeaf(0, 0); },
                                              "innerDiscretizer is not set");
  expectThrowsWithMessage<std::invalid_argument>(
      [&] { adapter.walkToLeaf(0, 3); },
      "gatherRoutingFeatureValues: sample column out of range for X");
}

// The tree's own walk, shared by the engine and the companion, stops at a fault instead of
// following it; the adapter reports each fault under its own name.
TEST_F(TwoLevelTree, TreeWalkStopsAtTheNodeWhoseChildListCannotBeFollowed) {
  using End = TreeWalk::End;
  // Each case names the damage done to a fresh tree, where and at which node the tree's walk ends,
  // and the message the adapter raises, or nullptr when a leaf is reached.
  const struct {
    const char* name;
    std::function<void(ClassificationFlexformTree&)> damage;
    End end;
    size_t node;
    const char* adapterMessage;
  } cases[] = {
      {"consistent", [](ClassificationFlexformTree&) {}, End::Leaf, 4, nullptr},
      {"partition without child",
       [](ClassificationFlexformTree& t) { t.nodes[1].binToPartition = {0, 5}; },
       End::PartitionOutOfRange, 1, "tao::walkToLeaf: routed partition out of range"},
      {"child outside the tree", [](ClassificationFlexformTree& t) { t.childIndices[1][1] = 9; },
       End::ChildOutOfRange, 1, "tao::walkToLeaf: child index out of range"},
      {"node 1 routes back to the root", [](ClassificationFlexformTree& t) { t.childIndices[1][1] = 0; },
       End::Cycle, 0, "tao::walkToLeaf: cyclic child lists: no leaf reached"},
      {"no child lists beyond the root",
       [](ClassificationFlexformTree& t) { t.childIndices.resize(1); }, End::MissingChildList, 1,
       "tao::walkToLeaf: missing child list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree per case keeps one case's damage from leaking into the next.
    auto damaged = makeClassificationTree(5, {2});
    routeByValue(*damaged, 0, {1, 2}, 0, {0, 1});
    routeByValue(*damaged, 1, {3, 4}, 1, {0, 1});
    c.damage(*damaged);
    std::vector<float> routingValues;
    // Column 0 goes through node 1 to its child 1 (row 1 holds 1); in the cycle it alternates
    // between the root and node 1 and is stopped at the root after six steps over five nodes.
    const TreeWalk walk = damaged->walkToLeaf(0, X, 0, routingValues);
    EXPECT_EQ(walk.end, c.end);
    EXPECT_EQ(walk.node, c.node);
    tao::ClassificationTaoAdapter adapter(*damaged, X, y, weights);
    // An undamaged walk gives the same leaf through the adapter as through the tree.
    if (c.adapterMessage == nullptr) {
      EXPECT_EQ(adapter.walkToLeaf(0, 0), c.node);
    } else {
      expectThrowsWithMessage<std::runtime_error>([&] { adapter.walkToLeaf(0, 0); },
                                                  c.adapterMessage);
    }
  }
}

TEST_F(TwoLevelTree, CareSetRewardsTheLeafEachChildLeadsTo) {
  // Leaf 2 predicts class 1, leaf 3 class 0 and leaf 4 class 1.
  tree->nodeClassWeights[2] = {{0, 1}};
  tree->nodeClassWeights[3] = {{1, 0}};
  tree->nodeClassWeights[4] = {{0, 1}};
  tao::ClassificationTaoAdapter adapter(*tree, X, y, weights);
  // Through child 0 the samples reach leaves 4, 3, 3 (classes 1, 0, 0); through child 1 leaf 2
  // (class 1). Labels 0, 1, 0: sample 0 is right nowhere, 1 only through child 1, 2 only
  // through child 0.
  const tao::NodeCareSet careSet = adapter.buildCareSet({0, 1, 2}, {1, 2});
  // careY holds the accepted child's position in the children list, not a node index: sample 1
  // accepted node 2, which shows as 1.
  EXPECT_EQ(careSet.samples, (std::vector<unsigned long long>{1, 2}));
  EXPECT_EQ(careSet.rewards, (std::vector<std::vector<double>>{{0, 1}, {1, 0}}));
  EXPECT_EQ(arma::conv_to<std::vector<unsigned long>>::from(careSet.careY),
            (std::vector<unsigned long>{1, 0}));
  // Each child carries care weight 1 here, one from each care sample, and the tie goes to position
  // 0.
  EXPECT_EQ(careSet.dummyChild, 0u);
}

// An empty list yields 0 and ties keep the first maximum. A leading NaN stays the best ({NaN, 5}
// gives 0), while a later NaN is passed over ({1, NaN, 2} gives 2).
TEST(ArgMax, FirstMaximumWinsAndNaNNeverReplacesTheBest) {
  const struct {
    std::vector<double> values;
    size_t expected;
  } cases[] = {
      {{}, 0}, {{2}, 0}, {{1, 3, 3}, 1}, {{kNaN, 5}, 0}, {{1, kNaN, 2}, 2}, {{-1, -1}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tao::FlexformTaoAdapter::argMax(c.values), c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Care-set construction, with scripted rewards

// A stump over `childCount` leaves whose rewards come from `scripted[column]`.
struct ScriptedCareSet {
  std::unique_ptr<ClassificationFlexformTree> tree;
  arma::Mat<float> X;
  arma::Mat<unsigned long> y;
  arma::Row<float> weights;
  // scripted[column] is the reward row handed out for that sample column, one entry per child.
  std::vector<std::vector<double>> scripted;
  // Node indices 1..childCount of the stump, which are its leaves.
  std::vector<unsigned long> children;

  ScriptedCareSet(std::vector<std::vector<double>> rewardsPerColumn, std::vector<float> weightRow)
      : scripted(std::move(rewardsPerColumn)) {
    // The child count comes from the first scripted row, or 2 when none is given; every row is
    // read at that many positions.
    const size_t childCount = scripted.empty() ? 2 : scripted[0].size();
    tree = makeClassificationStump(childCount, {2});
    const size_t columns = weightRow.size();
    // Row 1 holds 10 + column and row 2 holds -column, so every sample column is distinct and a
    // copied care column shows which sample it came from.
    X.set_size(3, columns);
    for (size_t column = 0; column < columns; ++column) {
      X.col(column) = arma::Col<float>{0.0f, 10.0f + column, -1.0f * column};
    }
    y.zeros(1, columns);
    // The weight row also fixes X's column count, so a sample index past it is out of range for
    // both X and the weights.
    weights = arma::Row<float>(weightRow);
    for (size_t child = 1; child <= childCount; ++child) children.push_back(child);
  }

  tao::NodeCareSet build(const std::vector<unsigned long long>& samples,
                         tao::AcceptanceRule rule) {
    // A new adapter per call lets a test change the children or the tree between builds.
    tao::ClassificationTaoAdapter adapter(*tree, X, y, weights);
    // The callback fills the rewards of one sample column from scripted, and it checks that the
    // walk from each child ends at that child itself.
    return tao_test::constructCareSet(
        adapter, samples, children,
        [&](const std::vector<unsigned long>& leaves, unsigned long long column,
            std::vector<double>& rewards) {
          // The rewards buffer arrives sized to the leaf list, so the callback only writes
          // entries.
          EXPECT_EQ(leaves.size(), rewards.size());
          for (size_t child = 0; child < leaves.size(); ++child) {
            EXPECT_EQ(leaves[child], children[child]);  // children are leaves
            rewards[child] = scripted.at(column)[child];
          }
        },
        rule);
  }
};

// Each case uses one sample of weight 2.5. NearBest accepts every child within tolerance of the
// best reward, and AboveWorst accepts every child more than tolerance above the worst. A sample
// whose rewards all tie, or whose node has one child, is no care sample. At 1000 a spread of 1e-6
// still ties, while 2e-6 does not.
TEST(CareSetConstruction, ToleranceAndAcceptanceRulesForOneSample) {
  using tao::AcceptanceRule;
  const struct {
    const char* name;
    std::vector<double> rewards;
    AcceptanceRule rule;
    bool isCareSample;
    std::vector<unsigned long> accepted;
  } cases[] = {
      {"equal rewards", {0.5, 0.5}, AcceptanceRule::NearBest, false, {}},
      {"spread 1e-6 at 1000 is within tolerance", {1000, 1000 - 1.0e-6},
       AcceptanceRule::AboveWorst, false, {}},
      {"spread 2e-6 at 1000 is beyond it", {1000, 1000 - 2.0e-6}, AcceptanceRule::AboveWorst,
       true, {0}},
      {"near the best of [1, 0]", {1, 0}, AcceptanceRule::NearBest, true, {0}},
      {"above the worst of [0.5, 0.5, 0]", {0.5, 0.5, 0}, AcceptanceRule::AboveWorst, true, {0, 1}},
      {"near the best of [0.5, 0.5, 0]", {0.5, 0.5, 0}, AcceptanceRule::NearBest, true, {0, 1}},
      {"above the worst of [0, -1, -4]", {0, -1, -4}, AcceptanceRule::AboveWorst, true, {0, 1}},
      {"near the best of [0, -1, -4]", {0, -1, -4}, AcceptanceRule::NearBest, true, {0}},
      {"within tolerance of the best", {0, 1 - 1e-10, 1}, AcceptanceRule::NearBest, true, {1, 2}},
      {"within tolerance of the worst", {1e-10, 0, 1}, AcceptanceRule::AboveWorst, true, {2}},
      {"one child", {3}, AcceptanceRule::NearBest, false, {}},
      {"a NaN first reward: a care sample without columns", {kNaN, -1},
       AcceptanceRule::AboveWorst, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCareSet fixture({c.rewards}, {2.5f});
    const tao::NodeCareSet careSet = fixture.build({0}, c.rule);
    // A non-care sample leaves every list empty, the feature columns included.
    if (!c.isCareSample) {
      EXPECT_TRUE(careSet.samples.empty());
      EXPECT_TRUE(careSet.rewards.empty());
      EXPECT_TRUE(careSet.weights.empty());
      EXPECT_EQ(careSet.careX.n_cols, 0u);
      continue;
    }
    // A care sample keeps its whole reward row, NaN included, and the NaN is checked with isnan
    // because it never equals itself.
    ASSERT_EQ(careSet.samples, std::vector<unsigned long long>{0});
    ASSERT_EQ(careSet.rewards.size(), 1u);
    ASSERT_EQ(careSet.rewards[0].size(), c.rewards.size());
    for (size_t child = 0; child < c.rewards.size(); ++child) {
      if (std::isnan(c.rewards[child])) {
        EXPECT_TRUE(std::isnan(careSet.rewards[0][child]));
      } else {
        EXPECT_EQ(careSet.rewards[0][child], c.rewards[child]);
      }
    }
    // weights holds one entry per care sample, while careW below repeats that weight for each
    // accepted child.
    EXPECT_EQ(careSet.weights, std::vector<double>{2.5});
    EXPECT_EQ(arma::conv_to<std::vector<unsigned long>>::from(careSet.careY), c.accepted);
    ASSERT_EQ(careSet.careX.n_rows, 3u);
    ASSERT_EQ(careSet.careX.n_cols, c.accepted.size());
    ASSERT_EQ(careSet.careW.n_elem, c.accepted.size());
    for (size_t column = 0; column < c.accepted.size(); ++column) {
      EXPECT_EQ(columnOf(careSet.careX, column), columnOf(fixture.X, 0));
      EXPECT_EQ(careSet.careW(column), 2.5f);  // the full weight, not a share of it
    }
    // With one care sample the dummy child is its first accepted child; with nothing accepted it
    // stays 0.
    EXPECT_EQ(careSet.dummyChild, c.accepted.empty() ? 0u : c.accepted[0]);
    // careColumnOf maps a care sample's position to its first column in careX, or to noCareColumn
    // when the sample was accepted nowhere, as in the NaN case.
    EXPECT_EQ(careSet.careColumnOf(0),
              c.accepted.empty() ? tao::NodeCareSet::noCareColumn : size_t{0});
    // With a single care sample this holds exactly when one child was accepted.
    EXPECT_EQ(careSet.oneColumnPerCareSample, c.accepted.size() == 1);
  }
}

// Sample 1 ties across all children and drops out. AboveWorst accepts children 0 and 1 for sample
// 0, children 1 and 2 for sample 2, and only child 2 for sample 3, whose worst reward -1 is shared
// by two children.
TEST(CareSetConstruction, ColumnsAreGroupedBySampleAndTheDummyChildCarriesMostWeight) {
  ScriptedCareSet fixture({{0, -1, -4}, {0, 0, 0}, {-4, 0, -1}, {-1, -1, 0}},
                          {1.0f, 7.0f, 3.0f, 0.5f});
  const tao::NodeCareSet careSet = fixture.build({0, 1, 2, 3}, tao::AcceptanceRule::AboveWorst);
  EXPECT_EQ(careSet.samples, (std::vector<unsigned long long>{0, 2, 3}));
  EXPECT_EQ(careSet.weights, (std::vector<double>{1.0, 3.0, 0.5}));
  EXPECT_EQ(careSet.rewards,
            (std::vector<std::vector<double>>{{0, -1, -4}, {-4, 0, -1}, {-1, -1, 0}}));
  EXPECT_EQ(arma::conv_to<std::vector<unsigned long>>::from(careSet.careY),
            (std::vector<unsigned long>{0, 1, 1, 2, 2}));
  EXPECT_EQ(arma::conv_to<std::vector<float>>::from(careSet.careW),
            (std::vector<float>{1, 1, 3, 3, 0.5}));
  // Each care column copies its sample's features: two columns of sample 0, two of sample 2 and
  // one of sample 3.
  const size_t sourceColumns[] = {0, 0, 2, 2, 3};
  ASSERT_EQ(careSet.careX.n_cols, 5u);
  for (size_t column = 0; column < 5; ++column) {
    EXPECT_EQ(columnOf(careSet.careX, column), columnOf(fixture.X, sourceColumns[column]));
  }
  // Care weight per child: 1, 1 + 3, 3 + 0.5.
  EXPECT_EQ(careSet.dummyChild, 1u);
  // Each care sample's columns form one contiguous run in sample order, and firstCareColumn marks
  // where each run starts.
  EXPECT_EQ(careSet.firstCareColumn, (std::vector<size_t>{0, 2, 4}));
}

TEST(CareSetConstruction, DummyChildTieGoesToTheLowerPosition) {
  // Sample 0 accepts child 1 and sample 1 accepts child 0, each with weight 2, so the care weights
  // tie and position 0 wins.
  ScriptedCareSet fixture({{0, 1}, {1, 0}}, {2.0f, 2.0f});
  EXPECT_EQ(fixture.build({0, 1}, tao::AcceptanceRule::NearBest).dummyChild, 0u);
}

TEST(CareSetConstruction, WithoutCareSamplesTheSetIsEmptyButShaped) {
  // Both samples tie on their rewards, and an empty sample list is tried too; either way careX
  // keeps X's three rows with no columns.
  ScriptedCareSet fixture({{1, 1}, {0, 0}}, {1.0f, 1.0f});
  for (const std::vector<unsigned long long>& samples :
       {std::vector<unsigned long long>{0, 1}, std::vector<unsigned long long>{}}) {
    const tao::NodeCareSet careSet = fixture.build(samples, tao::AcceptanceRule::NearBest);
    EXPECT_TRUE(careSet.samples.empty());
    EXPECT_EQ(careSet.careX.n_rows, 3u);
    EXPECT_EQ(careSet.careX.n_cols, 0u);
    EXPECT_EQ(careSet.careY.n_elem, 0u);
    EXPECT_EQ(careSet.careW.n_elem, 0u);
    EXPECT_EQ(careSet.dummyChild, 0u);
  }
}

// Sample 1 is a care sample, but the fixture has only one column, and Armadillo's bounds error
// comes out unchanged rather than through an adapter message. An empty child list is refused with
// invalid_argument.
TEST(CareSetConstruction, ACareSampleWithoutWeightAndANodeWithoutChildrenAreRefused) {
  ScriptedCareSet fixture({{1, 0}, {1, 0}}, {1.0f});
  expectThrowsWithMessage<std::out_of_range>(
      [&] { fixture.build({1}, tao::AcceptanceRule::NearBest); },
      "Mat::operator(): index out of bounds");
  fixture.children.clear();
  expectThrowsWithMessage<std::invalid_argument>(
      [&] { fixture.build({0}, tao::AcceptanceRule::NearBest); },
      "tao::buildCareSet: node has no children");
}

// ---------------------------------------------------------------------------------------------
// Classification adapter

// Root 0 over leaves 1, 2, 3 predicting classes 2, 2 and 0.
struct ClassificationStump : ::testing::Test {
  // One output of three classes; X has one feature row and three samples labelled 2, 1 and 0, with
  // sample 0 weighing 1.5.
  std::unique_ptr<ClassificationFlexformTree> tree = makeClassificationStump(3, {3});
  arma::Mat<float> X{{0, 1, 2}};
  arma::Mat<unsigned long> y{{2, 1, 0}};
  arma::Row<float> weights{1.5f, 1.0f, 1.0f};

  void SetUp() override {
    tree->nodeClassWeights[1] = {{0, 0, 5}};
    tree->nodeClassWeights[2] = {{1, 0, 3}};
    tree->nodeClassWeights[3] = {{4, 0, 0}};
  }
};

// With one output, the reward unit is split among the children whose leaf predicts the sample's
// label: two correct leaves get 0.5 each, a lone correct leaf gets 1, and none gives all zeros.
TEST_F(ClassificationStump, ChildrenPredictingTheLabelShareOneUnit) {
  tao::ClassificationTaoAdapter adapter(*tree, X, y, weights);
  std::vector<double> rewards;
  adapter.childRewards({1, 2, 3}, 0, rewards);
  EXPECT_EQ(rewards, (std::vector<double>{0.5, 0.5, 0.0}));
  adapter.childRewards({1, 2, 3}, 1, rewards);  // nobody predicts class 1
  EXPECT_EQ(rewards, (std::vector<double>{0.0, 0.0, 0.0}));
  adapter.childRewards({3, 1}, 2, rewards);
  EXPECT_EQ(rewards, (std::vector<double>{1.0, 0.0}));

  // Sample 1 scores 0 everywhere and is dropped. Sample 0 accepts children 0 and 1 with its full
  // weight 1.5 each, and sample 2 accepts child 2 with weight 1. The care weights 1.5, 1.5 and 1
  // tie between positions 0 and 1, so 0 wins.
  const tao::NodeCareSet careSet = adapter.buildCareSet({0, 1, 2}, {1, 2, 3});
  EXPECT_EQ(careSet.samples, (std::vector<unsigned long long>{0, 2}));
  EXPECT_EQ(careSet.rewards[0], (std::vector<double>{0.5, 0.5, 0.0}));
  EXPECT_EQ(arma::conv_to<std::vector<unsigned long>>::from(careSet.careY),
            (std::vector<unsigned long>{0, 1, 2}));
  EXPECT_EQ(arma::conv_to<std::vector<float>>::from(careSet.careW),
            (std::vector<float>{1.5f, 1.5f, 1.0f}));
  EXPECT_EQ(careSet.dummyChild, 0u);
  // Every child's leaf predicts the label: no care sample.
  EXPECT_TRUE(adapter.buildCareSet({0}, {1, 2}).samples.empty());
}

// Rewards follow the leaves' weights as the sweep recomputes them, for the whole tree or a
// subtree, however often the leaves were asked before.
TEST_F(ClassificationStump, RewardsFollowRecomputedLeafWeights) {
  tao::ClassificationTaoAdapter adapter(*tree, X, y, weights);
  std::vector<double> rewards;
  // Before any recompute, leaf 3 alone predicts class 0, the label of sample 2.
  adapter.childRewards({1, 3}, 2, rewards);
  EXPECT_EQ(rewards, (std::vector<double>{0.0, 1.0}));
  // Leaf 1 now holds sample 2 alone (class 0), leaf 3 sample 1 alone (class 1).
  std::vector<std::vector<unsigned long long>> lists{{0, 1, 2}, {2}, {0}, {1}};
  // lists is indexed by node. Recomputing only the subtree under node 1 rewrites leaf 1 to predict
  // class 0, while leaf 3 keeps its old class 0, so the two leaves share the unit.
  adapter.recomputeSubtreeLeafStats(lists, {1});
  adapter.childRewards({1, 3}, 2, rewards);
  EXPECT_EQ(rewards, (std::vector<double>{0.5, 0.5}));
  // A full recompute also rewrites leaf 3, now holding sample 1, to class 1, leaving leaf 1 as the
  // only correct leaf.
  adapter.recomputeLeafStats(lists);
  adapter.childRewards({1, 3}, 2, rewards);
  EXPECT_EQ(rewards, (std::vector<double>{1.0, 0.0}));
}

// Each case sets leaf 1's class weights and checks which label earns reward 1. Ties go to the
// lower class, empty or all-NaN tables predict class 0, and negative weights still pick the
// largest. A leading NaN does not block later classes, unlike FlexformTaoAdapter::argMax.
TEST_F(ClassificationStump, LeafPredictsTheFirstClassOfLargestWeight) {
  const struct {
    std::vector<double> classWeights;
    unsigned long predicted;
  } cases[] = {
      {{3, 3, 1}, 0}, {{0, 0}, 0}, {{0, 2, 2}, 1}, {{}, 0}, {{kNaN, kNaN, kNaN}, 0},
      {{-2, -1.5, -0.5}, 2}, {{kNaN, 1, 0}, 1},
  };
  // Column c carries label c.
  const arma::Mat<unsigned long> labels(arma::Row<unsigned long>{0, 1, 2});
  for (const auto& c : cases) {
    tree->nodeClassWeights[1] = {c.classWeights};
    tao::ClassificationTaoAdapter adapter(*tree, X, labels, weights);
    for (unsigned long label = 0; label < 3; ++label) {
      std::vector<double> rewards;
      adapter.childRewards({1}, label, rewards);
      EXPECT_EQ(rewards[0], label == c.predicted ? 1.0 : 0.0) << "label " << label;
    }
  }
}

// Each leaf's predicted pair is compared with the labels (1, 0): leaf 1 gets one of the two
// outputs right, leaf 2 both and leaf 3 none.
TEST(ClassificationAdapter, TwoOutputsEarnTheShareOfOutputsPredictedRight) {
  auto tree = makeClassificationStump(3, {2, 2});
  tree->nodeClassWeights[1] = {{0, 1}, {0, 1}};  // predicts (1, 1)
  tree->nodeClassWeights[2] = {{0, 1}, {1, 0}};  // predicts (1, 0)
  tree->nodeClassWeights[3] = {{1, 0}, {0, 1}};  // predicts (0, 1)
  arma::Mat<float> X(1, 1, arma::fill::zeros);
  arma::Mat<unsigned long> y(arma::Col<unsigned long>{1, 0});  // two outputs, one sample
  arma::Row<float> weights{2.0f};
  tao::ClassificationTaoAdapter adapter(*tree, X, y, weights);
  std::vector<double> rewards;
  adapter.childRewards({1, 2, 3}, 0, rewards);
  EXPECT_EQ(rewards, (std::vector<double>{0.5, 1.0, 0.0}));
  // Above the worst: both children that beat the one with reward 0.
  const tao::NodeCareSet careSet = adapter.buildCareSet({0}, {1, 2, 3});
  EXPECT_EQ(arma::conv_to<std::vector<unsigned long>>::from(careSet.careY),
            (std::vector<unsigned long>{0, 1}));
  // Both accepted children carry the sample's weight 2, so the tie goes to position 0.
  EXPECT_EQ(careSet.dummyChild, 0u);
}

// With zero outputs the constructor's row check passes, and reading the first label row then hits
// Armadillo's bounds check.
TEST(ClassificationAdapter, WithoutOutputsTheMissingLabelRowIsReported) {
  auto tree = makeClassificationStump(2, {});
  arma::Mat<float> X{{0, 1}};
  arma::Mat<unsigned long> y(0, 2);
  arma::Row<float> weights{1, 1};
  tao::ClassificationTaoAdapter adapter(*tree, X, y, weights);
  std::vector<double> rewards;
  expectThrowsWithMessage<std::out_of_range>([&] { adapter.childRewards({1, 2}, 0, rewards); },
                                             "Mat::operator(): index out of bounds");
}

// The label row count is checked against the tree's output count when the adapter is built, before
// any reward is asked.
TEST(ClassificationAdapter, RefusesLabelsWithAnotherNumberOfOutputs) {
  auto tree = makeClassificationStump(2, {2, 2, 2});
  arma::Mat<float> X(1, 1, arma::fill::zeros);
  arma::Mat<unsigned long> y(arma::Col<unsigned long>{1, 0});  // two outputs, one sample
  arma::Row<float> weights{1.0f};
  expectThrowsWithMessage<std::invalid_argument>(
      [&] { tao::ClassificationTaoAdapter adapter(*tree, X, y, weights); },
      "ClassificationTaoAdapter: y.n_rows must match tree nOutputs");
}

TEST(ClassificationAdapter, RecomputesTheClassWeightsOfEveryNode) {
  // Root 0 -> [1, 2]; node 3 is reached by nothing.
  auto tree = makeClassificationTree(4, {2, 3});
  routeByValue(*tree, 0, {1, 2}, 0, {0, 1});
  tree->nodeClassWeights[3] = {{9}};
  arma::Mat<float> X{{0, 1, 0}};
  arma::Mat<unsigned long> y{{1, 0, 1}, {2, 2, 0}};
  arma::Row<float> weights{1, 2, 4};
  tao::ClassificationTaoAdapter adapter(*tree, X, y, weights);
  // Every node is rewritten from its own list, the root and node 3 included, though no router
  // leads to node 3. For node 0, output 0 gives class 0 weight 2 and class 1 weight 1 + 4, and
  // output 1 gives class 0 weight 4 and class 2 weight 1 + 2.
  adapter.recomputeLeafStats({{0, 1, 2}, {0, 2}, {1}, {}});
  using Tables = std::vector<std::vector<double>>;
  EXPECT_EQ(tree->nodeClassWeights[0], (Tables{{2, 5}, {4, 0, 3}}));
  EXPECT_EQ(tree->nodeClassWeights[1], (Tables{{0, 5}, {4, 0, 1}}));
  EXPECT_EQ(tree->nodeClassWeights[2], (Tables{{2, 0}, {0, 0, 2}}));
  // An empty list still yields all-zero tables shaped by the class counts, replacing the {9}
  // marker.
  EXPECT_EQ(tree->nodeClassWeights[3], (Tables{{0, 0}, {0, 0, 0}}));

  // A sample without weight stops the pass: the nodes before it are rewritten, the rest kept.
  tree->nodeClassWeights[2] = {{9}};
  tree->nodeClassWeights[3] = {{9}};
  // Sample 5 lies outside the three columns.
  expectThrowsWithMessage<std::out_of_range>(
      [&] { adapter.recomputeLeafStats({{1}, {1}, {0, 5}, {}}); },
      "Mat::operator(): index out of bounds");
  EXPECT_EQ(tree->nodeClassWeights[0], (Tables{{2, 0}, {0, 0, 2}}));
  EXPECT_EQ(tree->nodeClassWeights[1], (Tables{{2, 0}, {0, 0, 2}}));
  // Node 2 still holds its marker although sample 0 came before the bad index, so a node's table
  // is assigned only after its whole list is summed.
  EXPECT_EQ(tree->nodeClassWeights[2], (Tables{{9}}));
  EXPECT_EQ(tree->nodeClassWeights[3], (Tables{{9}}));
}

// A stump over two leaves whose router has three bins: 0 -> child 0, 1 and 2 -> child 1.
struct BinMetadataFixture : ::testing::Test {
  // Samples fall into bins 0, 2, 1, 2, 0 by value; only samples 0, 1 and 3 belong to the node,
  // landing in bins 0, 2 and 2.
  arma::Mat<float> X{{0, 2, 1, 2, 0}};
  arma::Row<float> weights{1, 2, 3, 4, 5};
  std::vector<unsigned long long> nodeSamples{0, 1, 3};
  arma::Mat<unsigned long> labels{{1, 0, 1, 1, 0}};
  arma::Mat<float> targets{{1, 2, 3, 4, 5}};

  template <typename Tree>
  static std::unique_ptr<Tree> withThreeBins(std::unique_ptr<Tree> tree) {
    // The stale {7} tables let each test see which per-bin table a refresh rebuilds, empties or
    // leaves alone.
    routeByValue(*tree, 0, {1, 2}, 0, {0, 1, 1});
    tree->nodes[0].binRegressionStats = {{{7.0}}};
    tree->nodes[0].binClassWeights = {{{7.0}}};
    return tree;
  }
};

TEST_F(BinMetadataFixture, ClassificationCountsOnlyTheNodeSamplesPerRouterBin) {
  auto tree = withThreeBins(makeClassificationTree(3, {2}));
  tao::ClassificationTaoAdapter adapter(*tree, X, labels, weights);
  ShapeFunctionNode& node = tree->nodes[0];
  adapter.refreshNodeBinMetadata(node, nodeSamples);
  // Sample 0 of weight 1 fills bin 0, and samples 1 and 3, of weights 2 and 4, fill bin 2; bin 1
  // gets nothing. Samples 2 and 4 are outside the node and ignored.
  EXPECT_EQ(node.binSampleCounts, (std::vector<size_t>{1, 0, 2}));
  EXPECT_EQ(node.binWeights, (std::vector<double>{1, 0, 6}));
  using Tables = std::vector<std::vector<std::vector<double>>>;
  // Bin 2 splits into class 0 with weight 2 from sample 1 and class 1 with weight 4 from sample 3;
  // a classification refresh empties the regression table.
  EXPECT_EQ(node.binClassWeights, (Tables{{{0, 1}}, {{0, 0}}, {{2, 4}}}));
  EXPECT_TRUE(node.binRegressionStats.empty());
}

TEST_F(BinMetadataFixture, ClassificationRefreshReportsAMissingRouterAndABinWithoutPartition) {
  auto tree = withThreeBins(makeClassificationTree(3, {2}));
  tao::ClassificationTaoAdapter adapter(*tree, X, labels, weights);
  ShapeFunctionNode& node = tree->nodes[0];
  // binWeights is set to the marker before each failing call because a refresh that fails inside
  // its loop keeps what it accumulated, as the next test shows.
  node.binWeights = {9.0};
  node.binToPartition = {0, 1};  // the router still has three bins
  expectThrowsWithMessage<std::runtime_error>(
      [&] { adapter.refreshNodeBinMetadata(node, nodeSamples); },
      "ClassificationTaoAdapter: accepted router bin out of range");
  node.binWeights = {9.0};
  // A missing router is reported before any per-bin table is touched.
  node.innerDiscretizer.reset();
  expectThrowsWithMessage<std::runtime_error>(
      [&] { adapter.refreshNodeBinMetadata(node, nodeSamples); },
      "ClassificationTaoAdapter: accepted router has no discretizer");
  EXPECT_EQ(node.binWeights, std::vector<double>{9.0});  // untouched
}

// Sample 0 lands in bin 0, sample 1 in bin 2, which the two-entry table lacks: the refresh stops
// there with bin 0's share accumulated and nothing after the loop done.
TEST_F(BinMetadataFixture, AFailedRefreshKeepsWhatItAccumulated) {
  using Tables = std::vector<std::vector<std::vector<double>>>;
  {
    auto tree = withThreeBins(makeClassificationTree(3, {2}));
    tao::ClassificationTaoAdapter adapter(*tree, X, labels, weights);
    ShapeFunctionNode& node = tree->nodes[0];
    node.binToPartition = {0, 1};
    EXPECT_THROW(adapter.refreshNodeBinMetadata(node, nodeSamples), std::runtime_error);
    // The tables are sized by binToPartition's two entries, not by the router's three bins.
    EXPECT_EQ(node.binSampleCounts, (std::vector<size_t>{1, 0}));
    EXPECT_EQ(node.binWeights, (std::vector<double>{1, 0}));
    EXPECT_EQ(node.binClassWeights, (Tables{{{0, 1}}, {{0, 0}}}));
    EXPECT_EQ(node.binRegressionStats, (Tables{{{7.0}}}));  // emptied only after the loop
  }
  {
    auto tree = withThreeBins(makeRegressionTree(3, 1));
    tao::RegressionTaoAdapter adapter(*tree, X, targets, weights);
    ShapeFunctionNode& node = tree->nodes[0];
    node.binToPartition = {0, 1};
    EXPECT_THROW(adapter.refreshNodeBinMetadata(node, nodeSamples), std::runtime_error);
    EXPECT_EQ(node.binSampleCounts, (std::vector<size_t>{1, 0}));
    EXPECT_EQ(node.binWeights, (std::vector<double>{1, 0}));
    EXPECT_TRUE(node.binClassWeights.empty());  // emptied before the loop
    // Bin 0 holds sample 0, with weight 1 and target 1: a weighted sum of 1 and a weighted sum of
    // squares of 1.
    EXPECT_EQ(node.binRegressionStats, (Tables{{{1, 1}}, {{0, 0}}}));
  }
}

// ---------------------------------------------------------------------------------------------
// Regression adapter

TEST(RegressionAdapter, RewardIsMinusTheSummedErrorOfTheLeaf) {
  using Values = std::vector<std::vector<double>>;
  const LearningCriterion SE = LearningCriterion::SquaredError;
  const LearningCriterion AE = LearningCriterion::AbsoluteError;
  // A child's reward is minus its leaf's error against the sample's targets, summed over outputs
  // and unweighted: weight 2 at distance 1 scores -1, not -2. The pair (1, 1) against (0, 3) costs
  // 1 + 4 squared or 1 + 2 absolute. A leaf with fewer values than outputs predicts 0 for the
  // rest: 1 + 9 = 10.
  const struct {
    const char* name;
    LearningCriterion criterion;
    Values leafValues;
    std::vector<float> targets;
    std::vector<double> rewards;
    std::vector<unsigned long> accepted;  // empty: no care sample
  } cases[] = {
      {"squared, equal errors", SE, {{1}, {3}}, {2}, {-1, -1}, {}},
      {"squared, exact first leaf", SE, {{1}, {3}}, {1}, {0, -4}, {0}},
      {"absolute, exact first leaf", AE, {{1}, {3}}, {1}, {0, -2}, {0}},
      {"squared, two outputs", SE, {{1, 1}, {0, 3}}, {0, 3}, {-5, 0}, {1}},
      {"absolute, two outputs", AE, {{1, 1}, {0, 3}}, {0, 3}, {-3, 0}, {1}},
      {"missing leaf value predicts 0", SE, {{1}, {0, 3}}, {0, 3}, {-10, 0}, {1}},
      {"above the worst of three", AE, {{0}, {1}, {4}}, {0}, {0, -1, -4}, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t outputs = c.targets.size();
    auto tree = makeRegressionStump(c.leafValues, c.criterion);
    // The stump gets as many outputs as the case has targets, so the constructor's row check
    // passes.
    tree->nOutputs = outputs;
    arma::Mat<float> X(1, 1, arma::fill::zeros);
    // The target vector becomes a one-column matrix: one row per output for a single sample.
    arma::Mat<float> y(c.targets);
    arma::Row<float> weights{2.0f};
    tao::RegressionTaoAdapter adapter(*tree, X, y, weights);
    std::vector<unsigned long> leaves;
    for (size_t child = 1; child <= c.leafValues.size(); ++child) leaves.push_back(child);
    // Prefilled with 99 to show that every entry is overwritten.
    std::vector<double> rewards(leaves.size(), 99.0);
    adapter.childRewards(leaves, 0, rewards);
    EXPECT_EQ(rewards, c.rewards);

    // buildCareSet without a rule keeps the children more than tolerance above the worst, as the
    // three-leaf case with accepted children 0 and 1 shows.
    const tao::NodeCareSet careSet = adapter.buildCareSet({0}, leaves);
    EXPECT_EQ(careSet.samples.size(), c.accepted.empty() ? 0u : 1u);
    EXPECT_EQ(arma::conv_to<std::vector<unsigned long>>::from(careSet.careY), c.accepted);
    for (size_t column = 0; column < careSet.careW.n_elem; ++column) {
      EXPECT_EQ(careSet.careW(column), 2.0f);
    }
  }
}

// With no outputs the summed error is 0 and its negation is -0.0, equal to 0 yet with the sign bit
// set. All rewards then tie, so no sample becomes a care sample.
TEST(RegressionAdapter, WithoutOutputsEveryRewardIsMinusZero) {
  auto tree = makeRegressionStump({{}, {}}, LearningCriterion::SquaredError);
  arma::Mat<float> X{{0, 1}};
  arma::Mat<float> y(0, 2);
  arma::Row<float> weights{1, 1};
  tao::RegressionTaoAdapter adapter(*tree, X, y, weights);
  std::vector<double> rewards(2, 1.0);
  adapter.childRewards({1, 2}, 1, rewards);
  for (const double reward : rewards) {
    EXPECT_EQ(reward, 0.0);
    EXPECT_TRUE(std::signbit(reward));
  }
  EXPECT_TRUE(adapter.buildCareSet({0, 1}, {1, 2}).samples.empty());
}

TEST(RegressionAdapter, RefusesTargetsWithAnotherNumberOfOutputs) {
  auto tree = makeRegressionStump({{1}, {3}}, LearningCriterion::SquaredError);
  arma::Mat<float> X{{0, 1}};
  arma::Row<float> weights{1, 1};
  // Both too few and too many target rows are refused when the adapter is built.
  for (const arma::uword rows : {arma::uword(0), arma::uword(2)}) {
    arma::Mat<float> y(rows, 2, arma::fill::zeros);
    expectThrowsWithMessage<std::invalid_argument>(
        [&] { tao::RegressionTaoAdapter adapter(*tree, X, y, weights); },
        "RegressionTaoAdapter: y.n_rows must match tree nOutputs");
  }
}

// A regression tree's routers are trained as classifiers under Gini, while criterion() still
// reports the tree's own squared or absolute error.
TEST(RegressionAdapter, RoutersAreTrainedWithGiniWhateverTheTreeCriterion) {
  for (const LearningCriterion criterion :
       {LearningCriterion::SquaredError, LearningCriterion::AbsoluteError}) {
    auto tree = makeRegressionStump({{1}, {3}}, criterion);
    arma::Mat<float> X(1, 1, arma::fill::zeros);
    arma::Mat<float> y(1, 1, arma::fill::zeros);
    arma::Row<float> weights{1};
    tao::RegressionTaoAdapter adapter(*tree, X, y, weights);
    EXPECT_EQ(adapter.routerCriterion(), LearningCriterion::Gini);
    EXPECT_EQ(adapter.criterion(), criterion);
  }
}

// Root 0 over leaves 1, 2, 3; leaf 1 gets targets 1, 2, 10 of weight 1, leaf 2 targets 5 and 7
// of weights 1 and -1 (total 0), leaf 3 nothing.
struct RegressionLeafStats : ::testing::Test {
  // Samples 0 to 2 go to leaf 1 and samples 3 and 4 to leaf 2; nodeSamples is indexed by node, so
  // leaf 3 gets an empty list.
  arma::Mat<float> X{{0, 0, 0, 1, 1}};
  arma::Mat<float> y{{1, 2, 10, 5, 7}};
  arma::Row<float> weights{1, 1, 1, 1, -1};
  std::vector<std::vector<unsigned long long>> nodeSamples{{0, 1, 2, 3, 4}, {0, 1, 2}, {3, 4}, {}};

  // Leaves start at 99 and the root carries the markers 42, (1, 1) and 77, so the tests can see
  // that only leaves are recomputed.
  std::unique_ptr<RegressionFlexformTree> makeTree(LearningCriterion criterion) {
    auto tree = makeRegressionStump({{99}, {99}, {99}}, criterion);
    tree->leafValues[0] = {42};
    tree->nodeTargetSums[0] = {{1.0f, 1.0f}};
    tree->nodeSampleCounts[0] = 77;
    return tree;
  }

  static void expectRootUntouched(const RegressionFlexformTree& tree) {
    EXPECT_EQ(tree.leafValues[0], std::vector<double>{42});
    EXPECT_EQ(tree.nodeTargetSums[0], (std::vector<std::pair<float, float>>{{1.0f, 1.0f}}));
    EXPECT_EQ(tree.nodeSampleCounts[0], 77u);
  }
};

TEST_F(RegressionLeafStats, SquaredErrorStoresWeightedMeansAndSums) {
  auto tree = makeTree(LearningCriterion::SquaredError);
  tao::RegressionTaoAdapter adapter(*tree, X, y, weights);
  adapter.recomputeLeafStats(nodeSamples);
  using Sums = std::vector<std::pair<float, float>>;
  // Leaf 1 has mean (1 + 2 + 10) / 3, a weighted sum of 13 and a weighted sum of squares of 1 + 4
  // + 100 = 105.
  EXPECT_DOUBLE_EQ(tree->leafValues[1][0], 13.0 / 3.0);
  EXPECT_EQ(tree->nodeTargetSums[1], (Sums{{13.0f, 105.0f}}));
  EXPECT_EQ(tree->leafValues[2], std::vector<double>{0.0});  // weights sum to 0
  // Leaf 2 has weighted sums 5 - 7 = -2 and 25 - 49 = -24.
  EXPECT_EQ(tree->nodeTargetSums[2], (Sums{{-2.0f, -24.0f}}));
  EXPECT_EQ(tree->leafValues[3], std::vector<double>{0.0});
  EXPECT_EQ(tree->nodeTargetSums[3], (Sums{{0.0f, 0.0f}}));
  // Plain sample counts per leaf, with the root's 77 kept.
  EXPECT_EQ(tree->nodeSampleCounts, (std::vector<size_t>{77, 3, 2, 0}));
  expectRootUntouched(*tree);
}

TEST_F(RegressionLeafStats, AbsoluteErrorStoresWeightedMediansAndEmptiesTheSums) {
  auto tree = makeTree(LearningCriterion::AbsoluteError);
  tao::RegressionTaoAdapter adapter(*tree, X, y, weights);
  adapter.recomputeLeafStats(nodeSamples);
  // Under absolute error the leaf value is the weighted median, 2 for targets 1, 2 and 10 of equal
  // weight, and the target sums are emptied.
  EXPECT_EQ(tree->leafValues[1], std::vector<double>{2.0});
  EXPECT_EQ(tree->leafValues[2], std::vector<double>{0.0});  // a negative weight: no median
  EXPECT_EQ(tree->leafValues[3], std::vector<double>{0.0});
  for (size_t leaf = 1; leaf <= 3; ++leaf) EXPECT_TRUE(tree->nodeTargetSums[leaf].empty());
  EXPECT_EQ(tree->nodeSampleCounts, (std::vector<size_t>{77, 3, 2, 0}));
  expectRootUntouched(*tree);
}

// Tables shorter than the node count are not grown: node 1's entries are rewritten, and leaf 3
// still gets its value because leafValues has full length.
TEST_F(RegressionLeafStats, ShortSumAndCountTablesAreLeftShort) {
  auto tree = makeTree(LearningCriterion::SquaredError);
  tree->nodeTargetSums.resize(2);
  tree->nodeSampleCounts.resize(2);
  tao::RegressionTaoAdapter adapter(*tree, X, y, weights);
  adapter.recomputeLeafStats(nodeSamples);
  EXPECT_EQ(tree->nodeTargetSums.size(), 2u);
  EXPECT_EQ(tree->nodeSampleCounts, (std::vector<size_t>{77, 3}));
  EXPECT_EQ(tree->leafValues[3], std::vector<double>{0.0});
}

// Both criteria rebuild counts and weights per bin and empty the class table; only squared error
// keeps per-bin weighted sums of targets and of their squares.
TEST_F(BinMetadataFixture, RegressionKeepsPerBinTargetSumsUnderSquaredErrorOnly) {
  for (const LearningCriterion criterion :
       {LearningCriterion::SquaredError, LearningCriterion::AbsoluteError}) {
    auto tree = withThreeBins(makeRegressionTree(3, 1, criterion));
    tao::RegressionTaoAdapter adapter(*tree, X, targets, weights);
    ShapeFunctionNode& node = tree->nodes[0];
    adapter.refreshNodeBinMetadata(node, nodeSamples);
    EXPECT_EQ(node.binSampleCounts, (std::vector<size_t>{1, 0, 2}));
    EXPECT_EQ(node.binWeights, (std::vector<double>{1, 0, 6}));
    EXPECT_TRUE(node.binClassWeights.empty());
    using Tables = std::vector<std::vector<std::vector<double>>>;
    if (criterion == LearningCriterion::SquaredError) {
      // Bin 2 holds samples 1 and 3: 2*2 + 4*4 and 2*2*2 + 4*4*4.
      EXPECT_EQ(node.binRegressionStats, (Tables{{{1, 1}}, {{0, 0}}, {{20, 72}}}));
    } else {
      EXPECT_TRUE(node.binRegressionStats.empty());
    }
  }
}

// These are the classification refresh's checks under the regression adapter's name; the bin check
// fails first here, since the router is still present.
TEST_F(BinMetadataFixture, RegressionRefreshReportsAMissingRouterAndABinWithoutPartition) {
  auto tree = withThreeBins(makeRegressionTree(3, 1));
  tao::RegressionTaoAdapter adapter(*tree, X, targets, weights);
  ShapeFunctionNode& node = tree->nodes[0];
  node.binToPartition = {0, 1};
  expectThrowsWithMessage<std::runtime_error>(
      [&] { adapter.refreshNodeBinMetadata(node, nodeSamples); },
      "RegressionTaoAdapter: accepted router bin out of range");
  node.innerDiscretizer.reset();
  expectThrowsWithMessage<std::runtime_error>(
      [&] { adapter.refreshNodeBinMetadata(node, nodeSamples); },
      "RegressionTaoAdapter: accepted router has no discretizer");
}

}  // namespace
