// The sweeps over a whole tree: the samples that reach each node, the bottom-up visit order,
// and when the sweeps stop.

#include "tao/classification_adapter.h"
#include "tao/driver.h"
#include "tao/driver_testing.h"
#include "tao/regression_adapter.h"
#include "tests/cpp/tao_test_trees.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace {

using NodeSamples = std::vector<std::vector<unsigned long long>>;

// Forwards to a real adapter and records the node visits that got as far as a care set
// (by the child list they passed) and every recomputation of the leaf statistics.
class RecordingAdapter : public tao::TaoAdapter {
 public:
  explicit RecordingAdapter(tao::TaoAdapter& inner) : inner(inner) {}

  std::vector<ShapeFunctionNode>& nodes() override { return inner.nodes(); }
  std::vector<std::vector<size_t>>& childIndices() override { return inner.childIndices(); }
  size_t rootIndex() const override { return inner.rootIndex(); }
  const arma::Mat<float>& X() const override { return inner.X(); }
  size_t numFeatures() const override { return inner.numFeatures(); }
  const arma::Row<float>& sampleWeights() const override { return inner.sampleWeights(); }
  LearningCriterion criterion() const override { return inner.criterion(); }
  LearningCriterion routerCriterion() const override { return inner.routerCriterion(); }
  const InnerParams& innerParams() const override { return inner.innerParams(); }
  // Walks every child, whatever the driver knows.
  tao::CareSamples walkCareSamples(const std::vector<unsigned long long>& samples,
                                   const std::vector<unsigned long>& children,
                                   const tao::SampleLeaves* known) const override {
    static_cast<void>(known);
    visitedChildLists.push_back(children);
    return inner.walkCareSamples(samples, children, nullptr);
  }
  tao::NodeCareSet makeCareColumns(tao::CareSamples walked) const override {
    return inner.makeCareColumns(std::move(walked));
  }
  void recomputeLeafStats(const NodeSamples& nodeSamples) override {
    ++leafStatRecomputes;
    inner.recomputeLeafStats(nodeSamples);
  }
  void refreshNodeBinMetadata(ShapeFunctionNode& node,
                              const std::vector<unsigned long long>& samples) override {
    inner.refreshNodeBinMetadata(node, samples);
  }

  tao::TaoAdapter& inner;
  mutable std::vector<std::vector<unsigned long>> visitedChildLists;
  size_t leafStatRecomputes = 0;
};

// A classification tree with its data and a recording adapter over it.
struct RefinementRun {
  RefinementRun(std::unique_ptr<ClassificationFlexformTree> fitted, arma::Mat<float> features,
                const std::vector<unsigned long>& labels)
      : tree(std::move(fitted)),
        X(std::move(features)),
        y(1, labels.size()),
        weights(labels.size(), arma::fill::ones) {
    for (size_t i = 0; i < labels.size(); ++i) y(0, i) = labels[i];
  }

  void optimize(unsigned long n_runs, const tao::StopRequest& shouldStop = tao::StopRequest()) {
    tao::ClassificationTaoAdapter adapter(*tree, X, y, weights);
    RecordingAdapter recorder(adapter);
    tao::optimize(recorder, n_runs, 0.0, 1.1, shouldStop);
    visitedChildLists = recorder.visitedChildLists;
    leafStatRecomputes = recorder.leafStatRecomputes;
  }

  std::unique_ptr<ClassificationFlexformTree> tree;
  arma::Mat<float> X;
  arma::Mat<unsigned long> y;
  arma::Row<float> weights;
  std::vector<std::vector<unsigned long>> visitedChildLists;
  size_t leafStatRecomputes = 0;
};

// Root r = 0 over a = 1 and b = 2 by X row 0; a over leaves 3, 4 and b over leaves 5, 6 by X
// row 1. Every leaf predicts class 0, so no sample is a care sample and nothing commits.
RefinementRun twoLevelRun() {
  auto tree = tao_test::makeClassificationTree(7, {2});
  tao_test::routeByValue(*tree, 0, {1, 2}, 0, {0, 1, 0});
  tao_test::routeByValue(*tree, 1, {3, 4}, 1, {0, 1, 0});
  tao_test::routeByValue(*tree, 2, {5, 6}, 1, {0, 1, 0});
  return RefinementRun(std::move(tree), arma::Mat<float>{{0, 0, 1, 1}, {0, 1, 0, 1}},
                       {0, 1, 0, 1});
}

TEST(ComputeNodeSamples, DistributesEachListToTheRoutedChildren) {
  auto tree = tao_test::makeClassificationTree(8, {2});
  // Columns 0 and 2 go to partition 1 (node 7), column 1 to partition 0 (node 5); node 7
  // sends column 2 to node 3 and column 0 to node 4.
  tao_test::routeByValue(*tree, 0, {5, 7}, 0, {0, 1, 0});
  tao_test::routeByValue(*tree, 7, {3, 4}, 1, {0, 1, 0});
  const arma::Mat<float> X{{1, 0, 1}, {1, 5, 0}};
  const NodeSamples lists = tao::computeNodeSamples(tree->nodes, tree->childIndices, 0, X);
  const NodeSamples expected = {{0, 1, 2}, {}, {}, {2}, {0}, {1}, {}, {0, 2}};
  EXPECT_EQ(lists, expected);
}

TEST(ComputeNodeSamples, AChildThatSeveralPartitionsLeadToKeepsColumnOrder) {
  // The root's bin is the value of X row 0 and bin b leads to partition b. In the short list
  // partitions 0 and 2 both lead to node 5; in the long one (numbered another way) partitions
  // 0, 20 and 39 lead to node 1. The reference appends each column, in column order, to the
  // list of the child its partition names.
  std::vector<size_t> longList;
  for (size_t partition = 0; partition < 40; ++partition) longList.push_back(partition + 1);
  longList[20] = 1;
  longList[39] = 1;
  const struct {
    const char* name;
    std::vector<size_t> rootChildren;
    std::vector<float> rootValues;
  } cases[] = {
      {"short child list", {5, 7, 5}, {2, 0, 1, 0}},
      {"long child list", longList, {39, 0, 5, 20, 39, 0, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree = tao_test::makeClassificationTree(42, {2});
    tao_test::routeByValue(*tree, 0, c.rootChildren, 0,
                           tao_test::identityBins(c.rootChildren.size()));
    const arma::Mat<float> X(arma::Row<float>(c.rootValues));
    NodeSamples expected(tree->nodes.size());
    for (unsigned long long column = 0; column < X.n_cols; ++column) {
      expected[0].push_back(column);
      expected[c.rootChildren[static_cast<size_t>(X(0, column))]].push_back(column);
    }
    EXPECT_EQ(tao::computeNodeSamples(tree->nodes, tree->childIndices, 0, X), expected);
  }
}

TEST(ComputeNodeSamples, APartitionOrChildWithoutNodeFails) {
  const struct {
    const char* name;
    std::vector<size_t> rootChildren;
    std::vector<size_t> binToPartition;
    const char* message;
  } cases[] = {
      {"partition beyond the child list", {1, 2}, {0, 2, 0}, "routed partition out of range"},
      {"routed child beyond the tree", {1, 9}, {0, 1, 0}, "child index out of range"},
      // Column 1 goes to partition 1, but no column to partition 2: the node it names is met
      // when the walk comes to it.
      {"unrouted child beyond the tree", {1, 2, 9}, {0, 1, 0}, "child index out of range"},
  };
  const arma::Mat<float> X{{0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree = tao_test::makeClassificationTree(3, {2});
    tao_test::routeByValue(*tree, 0, c.rootChildren, 0, c.binToPartition);
    tao_test::expectThrowsWithMessage<std::runtime_error>(
        [&] { tao::computeNodeSamples(tree->nodes, tree->childIndices, 0, X); },
        std::string("tao::computeNodeSamples: ") + c.message);
  }
}

TEST(Optimize, VisitsInternalNodesBottomUpWithLaterChildrenFirst) {
  RefinementRun run = twoLevelRun();
  run.optimize(5);
  // b, a, r; no commit, so a single sweep.
  const std::vector<std::vector<unsigned long>> expected = {{5, 6}, {3, 4}, {1, 2}};
  EXPECT_EQ(run.visitedChildLists, expected);
  EXPECT_EQ(run.leafStatRecomputes, 0u);
}

TEST(Optimize, NothingRunsWithoutRunsNodesOrInternalNodes) {
  RefinementRun noRuns = twoLevelRun();
  noRuns.optimize(0);
  EXPECT_TRUE(noRuns.visitedChildLists.empty());

  RefinementRun noNodes(tao_test::makeClassificationTree(0, {2}), arma::Mat<float>(1, 2),
                        {0, 1});
  noNodes.optimize(3);
  EXPECT_TRUE(noNodes.visitedChildLists.empty());

  RefinementRun leafRoot(tao_test::makeClassificationTree(1, {2}), arma::Mat<float>{{0, 1}},
                         {0, 1});
  leafRoot.optimize(3);
  EXPECT_TRUE(leafRoot.visitedChildLists.empty());
  EXPECT_EQ(leafRoot.leafStatRecomputes, 0u);
}

// Root over leaf 1 (predicts class 0) and leaf 2 (predicts class 1), routed by X row 0.
std::unique_ptr<ClassificationFlexformTree> stumpOverTwoClasses(std::vector<size_t> rootBins) {
  auto tree = tao_test::makeClassificationStump(2, {2});
  tao_test::routeByValue(*tree, 0, {1, 2}, 0, std::move(rootBins));
  tree->nodeClassWeights[1] = {{1.0, 0.0}};
  tree->nodeClassWeights[2] = {{0.0, 1.0}};
  return tree;
}

TEST(Optimize, SweepsUntilOneCommitsNothing) {
  // Row 1 separates the labels; the root starts by sending everything to child 0.
  RefinementRun run(stumpOverTwoClasses({0, 0}), arma::Mat<float>{{0, 0, 0, 0}, {0, 1, 2, 3}},
                    {0, 0, 1, 1});
  run.optimize(10);
  // Sweep 1 commits a router on row 1; sweep 2 finds nothing better and ends the runs.
  EXPECT_EQ(run.visitedChildLists.size(), 2u);
  EXPECT_EQ(run.leafStatRecomputes, 1u);
  EXPECT_EQ(run.tree->nodes[0].routingFeatures, (std::vector<size_t>{1}));
  const std::vector<std::vector<std::vector<double>>> classWeights = {
      {{2, 2}}, {{2, 0}}, {{0, 2}}};
  EXPECT_EQ(run.tree->nodeClassWeights, classWeights);
}

TEST(Optimize, RecommittingTheSameDummyRouterCountsAsAChange) {
  // Every label is 1 and the root already sends every sample to child 1 without reading a
  // feature: the dummy router ties with it and is committed again in every sweep.
  auto tree = stumpOverTwoClasses({1, 1});
  tree->nodes[0].logicalFeatures.clear();
  RefinementRun run(std::move(tree), arma::Mat<float>{{0, 0, 0}}, {1, 1, 1});
  run.optimize(3);
  EXPECT_EQ(run.visitedChildLists.size(), 3u);
  EXPECT_EQ(run.leafStatRecomputes, 3u);
  EXPECT_EQ(run.tree->nodes[0].binToPartition, (std::vector<size_t>{1, 1}));
}

// ---------------------------------------------------------------------------------------------
// Only the committed node's subtree is re-routed and recomputed: the refined tree must be the
// one that re-routing and recomputing the whole tree after every commit gives. The reference
// run's adapter knows no subtrees: after every commit it routes the whole tree afresh, checks
// the driver's node samples against that and recomputes every statistic from it.
class WholeTreeReference : public RecordingAdapter {
 public:
  using RecordingAdapter::RecordingAdapter;
  void recomputeLeafStats(const NodeSamples& nodeSamples) override {
    const NodeSamples fresh = tao::computeNodeSamples(nodes(), childIndices(), rootIndex(), X());
    EXPECT_EQ(nodeSamples, fresh);
    RecordingAdapter::recomputeLeafStats(fresh);
  }
};

// Root 0 over 1, 2 by row 0; node 1 over leaves 3, 4 by row 1; node 2 over leaves 5, 6 by row
// 2 (values 0..3 name the bins). The class weights the tree starts with are wrong everywhere,
// as a tree fitted on other data would have them.
template <class Tree>
void routeThreeLevels(Tree& tree) {
  tao_test::routeByValue(tree, 0, {1, 2}, 0, {0, 0, 1, 1, 0});
  tao_test::routeByValue(tree, 1, {3, 4}, 1, {0, 1, 0, 1, 0});
  tao_test::routeByValue(tree, 2, {5, 6}, 2, {1, 0, 1, 0, 1});
}

arma::Mat<float> smallIntegerFeatures(std::mt19937& random, size_t columns) {
  std::uniform_int_distribution<int> value(0, 3);
  arma::Mat<float> X(3, columns);
  for (float& entry : X) entry = static_cast<float>(value(random));
  return X;
}

// Refines `refined` with the adapter as it is and `reference` through WholeTreeReference, from
// equal trees; returns the number of commits of the reference run.
template <class Adapter, class Tree, class Targets>
size_t refineBothWays(Tree& refined, Tree& reference, const arma::Mat<float>& X,
                      const Targets& y, const arma::Row<float>& weights, unsigned long n_runs) {
  {
    Adapter adapter(refined, X, y, weights);
    tao::optimize(adapter, n_runs, 0.0, 1.1);
  }
  Adapter inner(reference, X, y, weights);
  WholeTreeReference recorder(inner);
  tao::optimize(recorder, n_runs, 0.0, 1.1);
  return recorder.leafStatRecomputes;
}

struct NoisySumData {
  arma::Mat<float> X;
  arma::Mat<unsigned long> y;
};

// Small integer features labelled by whether x1 + x2 > 3, each label flipped with probability
// 0.2.
NoisySumData noisySumData(std::mt19937& random) {
  arma::Mat<float> X = smallIntegerFeatures(random, 60);
  arma::Mat<unsigned long> y(1, X.n_cols);
  std::bernoulli_distribution flip(0.2);
  for (size_t column = 0; column < X.n_cols; ++column) {
    y(0, column) = (X(1, column) + X(2, column) > 3) != flip(random) ? 1 : 0;
  }
  return {std::move(X), std::move(y)};
}

// Seven nodes over three levels, routed, each with its own class weights.
auto threeLevelClassificationTree() {
  auto tree = tao_test::makeClassificationTree(7, {2});
  routeThreeLevels(*tree);
  for (size_t node = 0; node < 7; ++node) tree->nodeClassWeights[node] = {{node % 2 + 0.5, 1.0}};
  return tree;
}

template <class Tree>
void expectSameRouters(const Tree& refined, const Tree& reference) {
  for (size_t node = 0; node < refined.nodes.size(); ++node) {
    SCOPED_TRACE("node " + std::to_string(node));
    EXPECT_EQ(refined.nodes[node].routingFeatures, reference.nodes[node].routingFeatures);
    EXPECT_EQ(refined.nodes[node].binToPartition, reference.nodes[node].binToPartition);
    EXPECT_EQ(refined.nodes[node].binWeights, reference.nodes[node].binWeights);
  }
}

TEST(Optimize, SubtreeRefreshGivesTheWholeTreeResult) {
  size_t runsWithSeveralCommits = 0;
  for (unsigned seed = 0; seed < 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const auto [X, y] = noisySumData(random);
    const arma::Row<float> weights = arma::randu<arma::Row<float>>(X.n_cols) + 0.5f;

    auto refined = threeLevelClassificationTree();
    auto reference = threeLevelClassificationTree();
    const size_t commits = refineBothWays<tao::ClassificationTaoAdapter>(*refined, *reference,
                                                                         X, y, weights, 4);
    if (commits >= 2) ++runsWithSeveralCommits;

    expectSameRouters(*refined, *reference);
    EXPECT_EQ(refined->nodeClassWeights, reference->nodeClassWeights);
  }
  // The comparison means something only where a commit followed another one.
  EXPECT_GT(runsWithSeveralCommits, 0u);
}

TEST(Optimize, SubtreeRefreshGivesTheWholeTreeResultForRegression) {
  size_t runsWithSeveralCommits = 0;
  for (const LearningCriterion criterion :
       {LearningCriterion::SquaredError, LearningCriterion::AbsoluteError}) {
    for (unsigned seed = 0; seed < 8; ++seed) {
      SCOPED_TRACE("seed " + std::to_string(seed));
      std::mt19937 random(seed);
      const arma::Mat<float> X = smallIntegerFeatures(random, 50);
      std::normal_distribution<float> noise(0.0f, 0.5f);
      arma::Mat<float> y(1, X.n_cols);
      for (size_t column = 0; column < X.n_cols; ++column) {
        y(0, column) = X(1, column) * X(2, column) + noise(random);
      }
      const arma::Row<float> weights(X.n_cols, arma::fill::ones);
      auto makeTree = [&] {
        auto tree = tao_test::makeRegressionTree(7, 1, criterion);
        routeThreeLevels(*tree);
        for (size_t node = 0; node < 7; ++node) {
          tree->leafValues[node] = {static_cast<double>(node)};
        }
        return tree;
      };
      auto refined = makeTree();
      auto reference = makeTree();
      const size_t commits = refineBothWays<tao::RegressionTaoAdapter>(*refined, *reference, X,
                                                                       y, weights, 4);
      if (commits >= 2) ++runsWithSeveralCommits;

      expectSameRouters(*refined, *reference);
      EXPECT_EQ(refined->leafValues, reference->leafValues);
      EXPECT_EQ(refined->nodeTargetSums, reference->nodeTargetSums);
      EXPECT_EQ(refined->nodeSampleCounts, reference->nodeSampleCounts);
    }
  }
  EXPECT_GT(runsWithSeveralCommits, 0u);
}

// An adapter that reads the leaves of the walks from the driver's lists but knows no
// subtrees: after every commit it recomputes every leaf from the lists the driver holds then,
// so those of leaves outside the committed subtree must still be there.
class KnowingWholeTreeAdapter : public RecordingAdapter {
 public:
  using RecordingAdapter::RecordingAdapter;
  tao::CareSamples walkCareSamples(const std::vector<unsigned long long>& samples,
                                   const std::vector<unsigned long>& children,
                                   const tao::SampleLeaves* known) const override {
    visitedChildLists.push_back(children);
    return inner.walkCareSamples(samples, children, known);
  }
};

TEST(Optimize, EveryLeafListOutlivesTheWalksOfTheNodesAboveIt) {
  size_t runsWithSeveralCommits = 0;
  for (unsigned seed = 0; seed < 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const auto [X, y] = noisySumData(random);
    const arma::Row<float> weights(X.n_cols, arma::fill::ones);
    auto refined = threeLevelClassificationTree();
    auto reference = threeLevelClassificationTree();
    tao::ClassificationTaoAdapter referenceAdapter(*reference, X, y, weights);
    {
      tao::ClassificationTaoAdapter inner(*refined, X, y, weights);
      KnowingWholeTreeAdapter knowing(inner);
      tao::optimize(knowing, 4, 0.0, 1.1);
      if (knowing.leafStatRecomputes >= 2) ++runsWithSeveralCommits;
    }
    tao::optimize(referenceAdapter, 4, 0.0, 1.1);
    expectSameRouters(*refined, *reference);
    EXPECT_EQ(refined->nodeClassWeights, reference->nodeClassWeights);
  }
  EXPECT_GT(runsWithSeveralCommits, 0u);
}

// A node reached twice (here leaf 3 is a child of both 1 and 2) gathers samples from both
// parents, so a commit above one of them can change its list from outside the subtree: such
// a tree is refreshed whole.
TEST(Optimize, ANodeWithTwoParentsIsRefreshedWhole) {
  std::mt19937 random(3);
  const arma::Mat<float> X = smallIntegerFeatures(random, 40);
  arma::Mat<unsigned long> y(1, X.n_cols);
  for (size_t column = 0; column < X.n_cols; ++column) y(0, column) = X(1, column) > 1 ? 1 : 0;
  const arma::Row<float> weights(X.n_cols, arma::fill::ones);
  auto makeTree = [] {
    auto tree = tao_test::makeClassificationTree(7, {2});
    routeThreeLevels(*tree);
    tree->childIndices[2] = {5, 3};
    tree->nodeClassWeights[3] = {{0.0, 1.0}};
    tree->nodeClassWeights[4] = {{1.0, 0.0}};
    return tree;
  };
  auto refined = makeTree();
  auto reference = makeTree();
  ASSERT_GT(refineBothWays<tao::ClassificationTaoAdapter>(*refined, *reference, X, y, weights, 3),
            0u);
  expectSameRouters(*refined, *reference);
  EXPECT_EQ(refined->nodeClassWeights, reference->nodeClassWeights);
}

TEST(Optimize, StopBetweenCandidateTrainingsLeavesTheNodeAsItWas) {
  // Row 1 separates the labels, so the visit would commit a router on row 1. The asks come
  // before the visit, before the row 0 candidate and before the row 1 candidate.
  RefinementRun run(stumpOverTwoClasses({0, 0}), arma::Mat<float>{{0, 0, 0, 0}, {0, 1, 2, 3}},
                    {0, 0, 1, 1});
  const ShapeFunctionNode root = run.tree->nodes[0];
  const std::vector<std::vector<std::vector<double>>> classWeights = run.tree->nodeClassWeights;
  size_t asks = 0;
  run.optimize(10, [&asks] { return ++asks == 3; });
  EXPECT_EQ(asks, 3u);
  EXPECT_EQ(run.visitedChildLists.size(), 1u);
  EXPECT_EQ(run.leafStatRecomputes, 0u);
  const ShapeFunctionNode& after = run.tree->nodes[0];
  EXPECT_EQ(after.innerDiscretizer, root.innerDiscretizer);
  EXPECT_EQ(after.routingFeatures, root.routingFeatures);
  EXPECT_EQ(after.logicalFeatures, root.logicalFeatures);
  EXPECT_EQ(after.binToPartition, root.binToPartition);
  EXPECT_EQ(run.tree->nodeClassWeights, classWeights);
}

TEST(Optimize, StopCallbackIsAskedBeforeEveryVisitAndEndsTheSweeps) {
  // Without a stop: three sweeps of one visit each, each asked before its visit and before
  // the visit's one candidate training.
  auto recommitting = [] {
    auto tree = stumpOverTwoClasses({1, 1});
    tree->nodes[0].logicalFeatures.clear();
    return RefinementRun(std::move(tree), arma::Mat<float>{{0, 0, 0}}, {1, 1, 1});
  };
  RefinementRun unstopped = recommitting();
  size_t asks = 0;
  unstopped.optimize(3, [&asks] { return ++asks > 100; });
  EXPECT_EQ(asks, 6u);
  EXPECT_EQ(unstopped.visitedChildLists.size(), 3u);

  // Stopping before the second sweep's visit leaves the first sweep's commit and its
  // recomputed statistics.
  RefinementRun stopped = recommitting();
  asks = 0;
  stopped.optimize(1000, [&asks] { return ++asks == 3; });
  EXPECT_EQ(asks, 3u);
  EXPECT_EQ(stopped.visitedChildLists.size(), 1u);
  EXPECT_EQ(stopped.leafStatRecomputes, 1u);
  const std::vector<std::vector<std::vector<double>>> classWeights = {
      {{0, 3}}, {{0, 0}}, {{0, 3}}};
  EXPECT_EQ(stopped.tree->nodeClassWeights, classWeights);

  // A stop at the first ask visits nothing; a tree without internal nodes asks nothing.
  RefinementRun atOnce = twoLevelRun();
  atOnce.optimize(5, [] { return true; });
  EXPECT_TRUE(atOnce.visitedChildLists.empty());
  RefinementRun leafRoot(tao_test::makeClassificationTree(1, {2}), arma::Mat<float>{{0, 1}},
                         {0, 1});
  asks = 0;
  leafRoot.optimize(3, [&asks] { return ++asks > 0; });
  EXPECT_EQ(asks, 0u);
}

void expectSameCareSet(const tao::NodeCareSet& got, const tao::NodeCareSet& want) {
  EXPECT_EQ(got.samples, want.samples);
  EXPECT_EQ(got.rewards, want.rewards);
  EXPECT_EQ(got.weights, want.weights);
  EXPECT_TRUE(arma::approx_equal(got.careX, want.careX, "absdiff", 0.0f));
  EXPECT_EQ(arma::conv_to<std::vector<unsigned long>>::from(got.careY),
            arma::conv_to<std::vector<unsigned long>>::from(want.careY));
  EXPECT_EQ(arma::conv_to<std::vector<float>>::from(got.careW),
            arma::conv_to<std::vector<float>>::from(want.careW));
  EXPECT_EQ(got.dummyChild, want.dummyChild);
}

// Root 0 over 1 and 2 by X row 0; node 1 over leaves 3, 4, 5 by row 1; node 2 over leaves 6
// and 7 by row 2. Rows hold 0, 1 or 2, so every sample reaches a leaf.
template <class Tree>
void routeWithAThreeWayNode(Tree& tree) {
  tao_test::routeByValue(tree, 0, {1, 2}, 0, {0, 1, 1});
  tao_test::routeByValue(tree, 1, {3, 4, 5}, 1, {0, 1, 2});
  tao_test::routeByValue(tree, 2, {6, 7}, 2, {1, 0, 1});
}

// Reading the leaf of the walk down a sample's own child from the current lists gives the
// care set that walking every child gives, at every internal node, for both adapters.
TEST(CareSetKnowingLeaves, MatchesWalkingEveryChild) {
  std::mt19937 generator(3);
  std::uniform_int_distribution<int> value(0, 2);
  std::uniform_real_distribution<float> real(-2.0f, 2.0f);
  const size_t n = 60;
  arma::Mat<float> X(3, n);
  for (float& entry : X) entry = static_cast<float>(value(generator));
  arma::Mat<unsigned long> labels(1, n);
  arma::Mat<float> targets(1, n);
  arma::Row<float> weights(n);
  for (size_t i = 0; i < n; ++i) {
    labels(0, i) = static_cast<unsigned long>(value(generator));
    targets(0, i) = real(generator);
    weights(i) = 0.5f + static_cast<float>(value(generator));
  }

  auto classification = tao_test::makeClassificationTree(8, {3});
  auto regression = tao_test::makeRegressionTree(8, 1);
  routeWithAThreeWayNode(*classification);
  routeWithAThreeWayNode(*regression);
  for (size_t leaf = 3; leaf < 8; ++leaf) {
    classification->nodeClassWeights[leaf] = {{static_cast<double>(leaf % 3), 1.0, static_cast<double>(leaf % 2) * 2.5}};
    regression->leafValues[leaf] = {0.4 * static_cast<double>(leaf) - 1.5};
  }
  const tao::ClassificationTaoAdapter classifier(*classification, X, labels, weights);
  const tao::RegressionTaoAdapter regressor(*regression, X, targets, weights);

  const NodeSamples lists = tao::computeNodeSamples(classification->nodes, classification->childIndices, 0, X);
  std::vector<size_t> leafOfSample(n, 0);
  for (size_t leaf = 3; leaf < 8; ++leaf) {
    for (const unsigned long long sample : lists[leaf]) leafOfSample[sample] = leaf;
  }
  const tao::SampleLeaves known{lists, leafOfSample};
  for (const size_t node : {size_t{0}, size_t{1}, size_t{2}}) {
    SCOPED_TRACE(node);
    const std::vector<unsigned long>& children = classification->childIndices[node];
    const tao::NodeCareSet walked = classifier.buildCareSet(lists[node], children);
    EXPECT_FALSE(walked.samples.empty());
    expectSameCareSet(classifier.buildCareSet(lists[node], children, &known), walked);
    expectSameCareSet(regressor.buildCareSet(lists[node], children, &known),
                      regressor.buildCareSet(lists[node], children));
  }

  // A fault below the root, met by the walks of the samples that do not reach it: reading the
  // lists ends, or fails, exactly as walking every child does.
  const auto rootCareSet = [&](const tao::SampleLeaves* leaves) -> std::string {
    try {
      return "care samples " +
             std::to_string(classifier.buildCareSet(lists[0], {1, 2}, leaves).samples.size());
    } catch (const std::exception& error) {
      return std::string(typeid(error).name()) + ": " + error.what();
    }
  };
  const std::vector<std::pair<std::string, std::function<void(ClassificationFlexformTree&)>>>
      faults = {
          {"partition without child",
           [](ClassificationFlexformTree& t) { t.nodes[2].binToPartition = {1, 0, 5}; }},
          {"child outside the tree",
           [](ClassificationFlexformTree& t) { t.childIndices[2] = {6, 99}; }},
          {"router missing", [](ClassificationFlexformTree& t) { t.nodes[2].innerDiscretizer.reset(); }},
      };
  const ClassificationFlexformTree healthy = *classification;
  for (const auto& [name, damage] : faults) {
    SCOPED_TRACE(name);
    *classification = healthy;
    damage(*classification);
    EXPECT_EQ(rootCareSet(&known), rootCareSet(nullptr));
  }
}

}  // namespace
