// The sped-up walks, routing steps, node-at-a-time care-set walks and column bins agree with
// the tree's own, leaf for leaf, bin for bin and error for error, over trees that mix trained
// threshold routers with other routers and faults.
#include "tao/threshold_walk.h"

#include "tao/driver_testing.h"
#include "tao/node_router.h"

#include "discretizers/numeric_discretizers.h"
#include "tao/classification_adapter.h"
#include "tests/cpp/tao_test_trees.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using tao_test::makeClassificationTree;
using tao_test::routeByValue;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A Gini router over values 0..3 labelled 0, 0, 1, 1: threshold 1.5, then the non-finite bin.
std::shared_ptr<GiniUnivariateDiscretizer> trainedThresholdRouter() {
  auto router = std::make_shared<GiniUnivariateDiscretizer>();
  arma::Col<unsigned long long> features{0};
  router->Train(arma::Mat<float>{{0, 1, 2, 3}}, features, arma::Mat<unsigned long>{{0, 0, 1, 1}},
                {2}, 1, 1e-7, 0, 2, arma::Row<float>());
  return router;
}

void routeByThreshold(FlexformTree& tree, size_t node, std::vector<size_t> children, size_t row,
                      std::shared_ptr<InnerDiscretizerBase> router) {
  routeByValue(tree, node, std::move(children), row, {0, 1, 0});
  tree.nodes[node].innerDiscretizer = std::move(router);
}

// The leaf a walk reaches, or the type and text of what it threw.
std::string outcome(const std::function<size_t()>& walk) {
  try {
    return "leaf " + std::to_string(walk());
  } catch (const std::exception& error) {
    return std::string(typeid(error).name()) + ": " + error.what();
  }
}

// Root 0 -> [1, 2] and node 1 -> [3, 4] by trained thresholds on rows 0 and 1; node 2 -> [5, 6]
// by the value of row 2 (a router the walker leaves to the tree).
std::unique_ptr<ClassificationFlexformTree> mixedTree() {
  auto tree = makeClassificationTree(7, {2});
  routeByThreshold(*tree, 0, {1, 2}, 0, trainedThresholdRouter());
  routeByThreshold(*tree, 1, {3, 4}, 1, trainedThresholdRouter());
  routeByValue(*tree, 2, {5, 6}, 2, {0, 1, 0});
  return tree;
}

// Values on both sides of 1.5, on it, and non-finite ones; row 2 names node 2's bin.
arma::Mat<float> mixedTreeX() {
  return {{0, 2, 1.5f, kNaN, 3, -kInf, 2}, {3, 0, 1, 2, kInf, 0, 1}, {1, 0, 1, 0, 1, 7, kNaN}};
}

// A consistent mixed tree, and the ways a tree can make a walk fail or stop.
struct TreeDamage {
  const char* name;
  std::function<void(ClassificationFlexformTree&)> damage;
};
const std::vector<TreeDamage>& treeDamages() {
  static const std::vector<TreeDamage> damages = {
      {"consistent", [](ClassificationFlexformTree&) {}},
      {"partition without child", [](ClassificationFlexformTree& t) { t.nodes[1].binToPartition = {0, 5, 0}; }},
      {"bin without partition", [](ClassificationFlexformTree& t) { t.nodes[1].binToPartition = {0}; }},
      {"child outside the tree", [](ClassificationFlexformTree& t) { t.childIndices[1][1] = 9; }},
      {"cycle through the root", [](ClassificationFlexformTree& t) { t.childIndices[1][1] = 0; }},
      {"missing child lists", [](ClassificationFlexformTree& t) { t.childIndices.resize(2); }},
      {"routing row outside X", [](ClassificationFlexformTree& t) { t.nodes[1].routingFeatures = {1, 7}; }},
      {"no router", [](ClassificationFlexformTree& t) { t.nodes[1].innerDiscretizer.reset(); }},
      {"untrained router",
       [](ClassificationFlexformTree& t) {
         t.nodes[1].innerDiscretizer = std::make_shared<GiniUnivariateDiscretizer>();
       }},
  };
  return damages;
}

TEST(ThresholdWalker, EveryWalkEndsOrFailsAsTheTreesOwn) {
  const arma::Mat<float> X = mixedTreeX();
  const arma::Mat<unsigned long> y(1, X.n_cols, arma::fill::zeros);
  const arma::Row<float> weights(X.n_cols, arma::fill::ones);
  // One step table for every walker, as the walks of successive care sets share it: each
  // walker must find it as if new, on a tree whose routers changed in between.
  tao::ThresholdWalker::StepIndex stepIndex;
  for (const TreeDamage& c : treeDamages()) {
    SCOPED_TRACE(c.name);
    auto tree = mixedTree();
    c.damage(*tree);
    tao::ClassificationTaoAdapter adapter(*tree, X, y, weights);
    {
      tao::ThresholdWalker walker(adapter, stepIndex);
      std::vector<float> routingValues;
      for (size_t start = 0; start < tree->nodes.size(); ++start) {
        // One column past X as well, which only a leaf start does not read.
        for (unsigned long long column = 0; column <= X.n_cols; ++column) {
          SCOPED_TRACE("start " + std::to_string(start) + ", column " + std::to_string(column));
          EXPECT_EQ(outcome([&] { return walker.walkToLeaf(start, column, routingValues); }),
                    outcome([&] { return adapter.walkToLeaf(start, column); }));
        }
      }
    }
    EXPECT_EQ(stepIndex, tao::ThresholdWalker::StepIndex(tree->nodes.size(),
                                                         tao::ThresholdWalker::noStep));
  }
}

// The care-set walks of every internal node, routed a node at a time where the tree allows it
// and walked sample by sample where it does not, give each (sample, child) pair the leaf of the
// tree's own walk, or its fault; with the lists of the consistent tree known, the leaf of a
// sample's own child is the one those lists give.
TEST(CareWalks, EveryLeafIsTheTreesWalksOrItsFault) {
  const arma::Mat<float> X = mixedTreeX();
  const arma::Mat<unsigned long> y(1, X.n_cols, arma::fill::zeros);
  const arma::Row<float> weights(X.n_cols, arma::fill::ones);
  const auto consistent = mixedTree();
  const std::vector<std::vector<unsigned long long>> lists =
      tao::computeNodeSamples(consistent->nodes, consistent->childIndices, 0, X);
  std::vector<size_t> leafOfSample(X.n_cols, 0);
  for (size_t leaf = 3; leaf < 7; ++leaf) {
    for (const unsigned long long sample : lists[leaf]) leafOfSample[sample] = leaf;
  }
  const tao::SampleLeaves known{lists, leafOfSample};
  const auto ownLeaf = [&](size_t child, unsigned long long sample) -> std::string {
    const std::vector<unsigned long long>& list = lists[child];
    if (std::find(list.begin(), list.end(), sample) == list.end()) return "";
    return std::to_string(leafOfSample[sample]);
  };

  for (const TreeDamage& c : treeDamages()) {
    SCOPED_TRACE(c.name);
    auto tree = mixedTree();
    c.damage(*tree);
    const tao::ClassificationTaoAdapter adapter(*tree, X, y, weights);
    for (const size_t node : {size_t{0}, size_t{1}, size_t{2}}) {
      const std::vector<unsigned long> children(consistent->childIndices[node].begin(),
                                                consistent->childIndices[node].end());
      const std::vector<unsigned long long>& samples = lists[node];
      for (const tao::SampleLeaves* leaves : {&known, static_cast<const tao::SampleLeaves*>(nullptr)}) {
        SCOPED_TRACE("node " + std::to_string(node) + (leaves ? ", lists known" : ", walked"));
        tao::CareWalks walks(adapter, samples, children, leaves);
        std::vector<unsigned long> got(children.size());
        for (size_t position = 0; position < samples.size(); ++position) {
          std::string want;
          try {
            for (const unsigned long child : children) {
              const std::string own = leaves ? ownLeaf(child, samples[position]) : "";
              want += (own.empty() ? std::to_string(adapter.walkToLeaf(child, samples[position]))
                                   : own) + " ";
            }
          } catch (const std::exception& error) {
            want = std::string(typeid(error).name()) + ": " + error.what();
          }
          std::string leavesGot;
          try {
            walks.leavesOf(position, got);
            for (const unsigned long leaf : got) leavesGot += std::to_string(leaf) + " ";
          } catch (const std::exception& error) {
            leavesGot = std::string(typeid(error).name()) + ": " + error.what();
          }
          EXPECT_EQ(leavesGot, want) << "sample " << samples[position];
        }
      }
    }
  }
}

TEST(NodeStep, PartitionsAreTheNodesOwnRoutingSteps) {
  const arma::Mat<float> X{{0, 1.5f, 1.6f, kNaN, kInf, -1}};
  auto tree = mixedTree();
  ShapeFunctionNode& node = tree->nodes[0];
  node.routingFeatures = {0};
  for (const std::vector<size_t>& binToPartition :
       std::vector<std::vector<size_t>>{{0, 1, 0}, {1, 0, 1}, {0, 1}}) {
    node.binToPartition = binToPartition;
    const tao::NodeStep step(node, X);
    std::vector<float> routingValues;
    for (unsigned long long column = 0; column <= X.n_cols; ++column) {
      SCOPED_TRACE("column " + std::to_string(column));
      EXPECT_EQ(outcome([&] { return step.partitionOf(column, routingValues); }),
                outcome([&] { return node.routeSampleToPartition(X, column, routingValues); }));
    }
  }
}

// A regression router trained on row 1 of a two-row X: threshold 0.5, then the non-finite bin.
std::shared_ptr<SquaredErrorUnivariateDiscretizer> regressionRouterOnRow1() {
  auto router = std::make_shared<SquaredErrorUnivariateDiscretizer>();
  arma::Col<unsigned long long> features{1};
  router->Train(arma::Mat<float>{{9, 9, 9, 9}, {0, 0, 1, 1}}, features,
                arma::Mat<float>{{0, 0, 5, 5}}, 1, 1e-7, 0, 2, arma::Row<float>());
  return router;
}

TEST(ColumnBins, EveryColumnGetsTheBinOfTheRoutersTransformOrItsError) {
  const arma::Mat<float> X{{0, 1.5f, 1.6f, kNaN, kInf, -1}, {1, 0, 0.5f, 0.6f, -kInf, 2}};
  const arma::Mat<float> oneRow = X.row(0);
  const struct {
    const char* name;
    std::shared_ptr<InnerDiscretizerBase> router;
    const arma::Mat<float>& X;
  } cases[] = {
      {"threshold router on row 0", trainedThresholdRouter(), X},
      {"threshold router on row 1", regressionRouterOnRow1(), X},
      {"trained row outside X", regressionRouterOnRow1(), oneRow},
      {"untrained threshold router", std::make_shared<GiniUnivariateDiscretizer>(), X},
      {"another router", std::make_shared<tao_test::ValueBinRouter>(1, 3), X},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    arma::Row<unsigned long> transformed;
    const std::string transformOutcome = outcome([&] {
      c.router->transform(c.X, transformed);
      return size_t{0};
    });
    std::unique_ptr<tao::ColumnBins> bins;
    EXPECT_EQ(outcome([&] {
                bins = std::make_unique<tao::ColumnBins>(*c.router, c.X);
                return size_t{0};
              }),
              transformOutcome);
    if (bins == nullptr) continue;
    // One column past X as well, which fails the same bounds test either way.
    for (unsigned long long column = 0; column <= c.X.n_cols; ++column) {
      SCOPED_TRACE("column " + std::to_string(column));
      EXPECT_EQ(outcome([&] { return (*bins)(column); }),
                outcome([&] { return static_cast<size_t>(transformed(column)); }));
    }
  }
}

}  // namespace
