// The sweeps over a whole tree: the samples that reach each node, the bottom-up visit order,
// and when the sweeps stop.

#include "tao/classification_adapter.h"
#include "tao/driver.h"
#include "tests/cpp/tao_test_trees.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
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
  tao::NodeCareSet buildCareSet(const std::vector<unsigned long long>& samples,
                                const std::vector<unsigned long>& children) const override {
    visitedChildLists.push_back(children);
    return inner.buildCareSet(samples, children);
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

TEST(ComputeNodeSamples, PartitionWithoutChildFails) {
  auto tree = tao_test::makeClassificationTree(3, {2});
  tao_test::routeByValue(*tree, 0, {1, 2}, 0, {0, 2, 0});
  const arma::Mat<float> X{{0, 1}};
  try {
    tao::computeNodeSamples(tree->nodes, tree->childIndices, 0, X);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "tao::computeNodeSamples: routed partition out of range");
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

TEST(Optimize, StopCallbackIsAskedBeforeEveryVisitAndEndsTheSweeps) {
  // Without a stop: three sweeps of one visit each, each asked before its visit.
  auto recommitting = [] {
    auto tree = stumpOverTwoClasses({1, 1});
    tree->nodes[0].logicalFeatures.clear();
    return RefinementRun(std::move(tree), arma::Mat<float>{{0, 0, 0}}, {1, 1, 1});
  };
  RefinementRun unstopped = recommitting();
  size_t asks = 0;
  unstopped.optimize(3, [&asks] { return ++asks > 100; });
  EXPECT_EQ(asks, 3u);
  EXPECT_EQ(unstopped.visitedChildLists.size(), 3u);

  // Stopping at the second ask leaves the first sweep's commit and its recomputed statistics.
  RefinementRun stopped = recommitting();
  asks = 0;
  stopped.optimize(1000, [&asks] { return ++asks == 2; });
  EXPECT_EQ(asks, 2u);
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

}  // namespace
