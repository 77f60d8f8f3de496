// Node routing, value gathering and child lookup of the flexform tree model, with the order
// in which their errors are reported.

#include "tao/flexform_model.h"

#include <gtest/gtest.h>

#include "tests/cpp/expect_throw.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A router that sends every sample to one fixed bin and remembers what it was asked.
class FixedBinRouter : public InnerDiscretizerBase {
 public:
  // Always answers the bin it was built with, reports one leaf and counts as trained, so in the
  // node tests only the node's own checks can fail before routing.
  explicit FixedBinRouter(size_t bin) : bin_(bin) {}
  size_t numLeaves() const override { return 1; }
  bool isTrained() const override { return true; }
  void transform(const arma::Mat<float>& X, arma::Row<unsigned long>& bins) const override {
    bins.zeros(X.n_cols);
    bins.fill(bin_);
  }
  size_t routeToBin(const std::vector<float>& featureValues) const override {
    // Records the exact values it was handed. The member is mutable so this const override can
    // write it, and RouteFeatureValuesToPartition reads it back.
    lastValues = featureValues;
    return bin_;
  }
  mutable std::vector<float> lastValues;

 private:
  size_t bin_;
};

// Passes every node check (trained, one leaf, bin 0) and then throws from routeToBin. The last
// routing error case uses it to see the router's own message come through the node.
class ThrowingRouter : public FixedBinRouter {
 public:
  ThrowingRouter() : FixedBinRouter(0) {}
  size_t routeToBin(const std::vector<float>&) const override {
    throw std::runtime_error("Cannot use discretizer outputs without first training it");
  }
};

// 3 rows × 2 columns; X(r, c) = 10 * r + c.
arma::Mat<float> smallX() {
  arma::Mat<float> X(3, 2);
  for (arma::uword r = 0; r < 3; ++r) {
    for (arma::uword c = 0; c < 2; ++c) X(r, c) = static_cast<float>(10 * r + c);
  }
  return X;
}

// Routing features index rows and the sample is a column. With column 1, row 2 gives 21 and row 0
// gives 1, kept in the listed order.
TEST(GatherRoutingFeatureValues, ReturnsRowsInRoutingOrder) {
  ShapeFunctionNode node;
  node.routingFeatures = {2, 0};
  EXPECT_EQ(node.gatherRoutingFeatureValues(smallX(), 1), (std::vector<float>{21.0f, 1.0f}));
}

// The four stale sevens are replaced by exactly one value per routing feature. The second call
// reads feature 1 once per listing, giving X(1, 0) = 10 twice.
TEST(GatherRoutingFeatureValues, BufferFormOverwritesWhatTheBufferHeld) {
  ShapeFunctionNode node;
  const arma::Mat<float> X = smallX();
  std::vector<float> values{7.0f, 7.0f, 7.0f, 7.0f};
  node.routingFeatures = {2, 0};
  node.gatherRoutingFeatureValues(X, 1, values);
  EXPECT_EQ(values, (std::vector<float>{21.0f, 1.0f}));
  node.routingFeatures = {1, 1, 0};
  node.gatherRoutingFeatureValues(X, 0, values);
  EXPECT_EQ(values, (std::vector<float>{10.0f, 10.0f, 0.0f}));
}

// Each case would also fail a later check, so its message shows which check runs first. Emptiness
// is reported before the column (5 is past 2 columns), and the column before the feature (column 2
// is past the last, row 7 is past 3 rows). Row 3, equal to the row count, is already out of range.
TEST(GatherRoutingFeatureValues, ErrorsInPrecedenceOrderInBothForms) {
  const arma::Mat<float> X = smallX();
  struct Case {
    std::vector<size_t> routingFeatures;
    unsigned long long column;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, 5, "routingFeatures is empty"},
      {{7}, 2, "gatherRoutingFeatureValues: sample column out of range for X"},
      {{0, 3}, 0, "gatherRoutingFeatureValues: routing feature index out of range for X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ShapeFunctionNode node;
    node.routingFeatures = c.routingFeatures;
    std::vector<float> buffer{1.0f};
    const auto returning = [&] { node.gatherRoutingFeatureValues(X, c.column); };
    const auto filling = [&] { node.gatherRoutingFeatureValues(X, c.column, buffer); };
    if (c.routingFeatures.empty()) {
      expectThrowsWithMessage<std::runtime_error>(returning, c.message);
      expectThrowsWithMessage<std::runtime_error>(filling, c.message);
    } else {
      expectThrowsWithMessage<std::invalid_argument>(returning, c.message);
      expectThrowsWithMessage<std::invalid_argument>(filling, c.message);
    }
  }
}

// The router answers bin 1 and binToPartition[1] is 0, so the table decides the partition.
TEST(RouteFeatureValuesToPartition, MapsRouterBinThroughTable) {
  ShapeFunctionNode node;
  auto router = std::make_shared<FixedBinRouter>(1);
  node.innerDiscretizer = router;
  node.binToPartition = {2, 0, 1};
  EXPECT_EQ(node.routeFeatureValuesToPartition({4.5f, -1.0f}), 0u);
  EXPECT_EQ(router->lastValues, (std::vector<float>{4.5f, -1.0f}));
}

// Each case passes every earlier check and breaks one later. A missing router is found even with
// an empty table, and an empty table is found before any bin is looked up. Bin 2 fails against a
// two-entry table, and last a throwing router's message passes through unchanged.
TEST(RouteFeatureValuesToPartition, ErrorsInPrecedenceOrder) {
  struct Case {
    std::shared_ptr<InnerDiscretizerBase> router;
    std::vector<size_t> binToPartition;
    std::string message;
  };
  const std::vector<Case> cases = {
      {nullptr, {}, "innerDiscretizer is not set"},
      {std::make_shared<FixedBinRouter>(0), {}, "binToPartition is empty"},
      {std::make_shared<FixedBinRouter>(2), {0, 1}, "bin out of range"},
      {std::make_shared<ThrowingRouter>(), {0},
       "Cannot use discretizer outputs without first training it"},
  };
  for (const Case& c : cases) {
    ShapeFunctionNode node;
    node.innerDiscretizer = c.router;
    node.binToPartition = c.binToPartition;
    SCOPED_TRACE(c.message);
    expectThrowsWithMessage<std::runtime_error>(
        [&] { node.routeFeatureValuesToPartition({1.0f}); }, c.message);
  }
}

// getChildren reads the node's tree pointer and nodeIndex, so both are set on every node. Children
// come back as pointers into tree.nodes in the listed order 4 then 2, not sorted.
TEST(GetChildren, ReturnsNodesInPartitionOrder) {
  ClassificationFlexformTree tree;
  tree.nodes.resize(5);
  tree.childIndices = {{4, 2}, {}, {}, {}, {}};
  for (size_t i = 0; i < tree.nodes.size(); ++i) {
    tree.nodes[i].tree = &tree;
    tree.nodes[i].nodeIndex = i;
  }
  const std::vector<ShapeFunctionNode*> children = tree.nodes[0].getChildren();
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0], &tree.nodes[4]);
  EXPECT_EQ(children[1], &tree.nodes[2]);
  EXPECT_TRUE(tree.nodes[1].getChildren().empty());
}

TEST(GetChildren, NodeOutsideTreeFails) {
  ShapeFunctionNode node;
  expectThrowsWithMessage<std::runtime_error>([&] { node.getChildren(); }, "tree is null");
}

// Reading criterion_ back through a FlexformTree reference shows criterion() is dispatched
// virtually and returns the member. A new tree starts unfitted.
TEST(FlexformTree, CriterionIsVirtualAndReturnsTheMember) {
  ClassificationFlexformTree classification;
  RegressionFlexformTree regression;
  EXPECT_EQ(classification.criterion(), LearningCriterion::Gini);
  EXPECT_EQ(regression.criterion(), LearningCriterion::SquaredError);
  regression.criterion_ = LearningCriterion::AbsoluteError;
  const FlexformTree& base = regression;
  EXPECT_EQ(base.criterion(), LearningCriterion::AbsoluteError);
  EXPECT_FALSE(base.fitted);
}

}  // namespace

namespace {

// Ties go to the lowest index: {3, 3, 1} gives 0 and {0, 2, 2} gives 1. An empty list gives 0, and
// a later finite weight wins over a NaN ({nan, 0.5} gives 1).
TEST(ClassificationFlexformTree, PredictedClassIsFirstLargestWeight) {
  const double nan = std::nan("");
  struct Case {
    std::vector<double> classWeights;
    unsigned long expected;
  };
  const std::vector<Case> cases = {
      {{3, 3, 1}, 0}, {{0, 0}, 0}, {{0, 2, 2}, 1}, {{}, 0}, {{nan, nan}, 0}, {{-2, -1.5}, 0},
      {{nan, 0.5}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassificationFlexformTree::predictedClass(c.classWeights), c.expected);
  }
}

}  // namespace
