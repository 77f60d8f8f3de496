#pragma once
// Hand-built flexform trees for the engine's tests, care sets of scripted rewards, and a check
// of thrown messages. The trees'
// routers are `ValueBinRouter`s: the value of one X row names the bin directly (1.0 -> bin 1), a
// non-finite or negative value goes to the last bin, so a test's X says in plain numbers where
// every sample goes.
//
// Trees are held by unique_ptr because their nodes point back to them.

#include "discretizers/discretizer.h"
#include "tao/care_set.h"
#include "tao/flexform_model.h"

#include <armadillo>
#include <gtest/gtest.h>

#include "tests/cpp/expect_throw.h"

#include <cmath>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tao_test {

using ::expectThrowsWithMessage;

// A classification router whose bin is the value of X row `featureRow`; it has `binCount` bins
// and is trained from the start (one bin per `leafStats` entry, as in the family).
class ValueBinRouter : public ClassificationDiscretizer {
 public:
  ValueBinRouter(size_t featureRow, size_t binCount) : featureRow(featureRow) {
    trained = 1;
    numLeaves_ = binCount;
    leafStats.assign(binCount, std::vector<std::vector<double>>{});
    inSampleDiscretizations_.assign(binCount, {});
    leafNumSamples_.assign(binCount, 0);
    leafNodeWeights_.assign(binCount, 0.0);
  }

  void Train(const arma::Mat<float>&, arma::Col<unsigned long long>&,
             const arma::Mat<unsigned long>&, const std::vector<unsigned long>&, unsigned long,
             double, unsigned long, unsigned long, const arma::Row<float>&) override {
    throw std::logic_error("ValueBinRouter is not trainable");
  }

  void transform(const arma::Mat<float>& X, arma::Row<unsigned long>& bins) const override {
    requireTrained();
    bins.set_size(X.n_cols);
    for (size_t column = 0; column < X.n_cols; ++column) {
      bins(column) = binOf(X(featureRow, column));
    }
  }

  size_t routeToBin(const std::vector<float>& featureValues) const override {
    requireTrained();
    return binOf(featureValues.at(0));
  }

  size_t featureRow;

 private:
  size_t binOf(float value) const {
    // A negative float has no size_t value.
    if (!std::isfinite(value) || value < 0) return leafStats.size() - 1;
    return static_cast<size_t>(value);
  }
};

// `nodeCount` leaves with empty child lists, each knowing its tree and index.
inline void addLeaves(FlexformTree& tree, size_t nodeCount) {
  tree.fitted = true;
  tree.nodes.assign(nodeCount, ShapeFunctionNode{});
  tree.childIndices.assign(nodeCount, {});
  for (size_t node = 0; node < nodeCount; ++node) {
    tree.nodes[node].tree = &tree;
    tree.nodes[node].nodeIndex = node;
  }
}

// Makes `node` internal over `children`: a sample goes to the bin named by its value in X row
// `row`, and bin b to child position binToPartition[b]. Returns the router.
inline std::shared_ptr<ValueBinRouter> routeByValue(FlexformTree& tree, size_t node,
                                                    std::vector<size_t> children, size_t row,
                                                    std::vector<size_t> binToPartition) {
  auto router = std::make_shared<ValueBinRouter>(row, binToPartition.size());
  ShapeFunctionNode& internal = tree.nodes[node];
  internal.isLeaf = false;
  internal.numPartitions = children.size();
  internal.primaryFeature = row;
  internal.logicalFeatures = {row};
  internal.routingFeatures = {row};
  internal.binToPartition = std::move(binToPartition);
  internal.innerDiscretizer = router;
  tree.childIndices[node] = std::move(children);
  return router;
}

// Identity routing: bin b goes to child b.
inline std::vector<size_t> identityBins(size_t childCount) {
  std::vector<size_t> bins(childCount);
  for (size_t child = 0; child < childCount; ++child) bins[child] = child;
  return bins;
}

// A classification tree of `nodeCount` leaves whose class weights are all-zero lists shaped by
// `nClassesPerOutput` (so every leaf predicts class 0 until a test says otherwise).
inline std::unique_ptr<ClassificationFlexformTree> makeClassificationTree(
    size_t nodeCount, std::vector<size_t> nClassesPerOutput,
    LearningCriterion criterion = LearningCriterion::Gini) {
  auto tree = std::make_unique<ClassificationFlexformTree>(criterion);
  addLeaves(*tree, nodeCount);
  std::vector<std::vector<double>> zeros;
  for (const size_t classes : nClassesPerOutput) zeros.emplace_back(classes, 0.0);
  tree->nodeClassWeights.assign(nodeCount, zeros);
  tree->nClassesPerOutput = std::move(nClassesPerOutput);
  return tree;
}

// A root (node 0) over leaves 1..k, routed by the value of X row `row` (value c -> child c).
inline std::unique_ptr<ClassificationFlexformTree> makeClassificationStump(
    size_t childCount, std::vector<size_t> nClassesPerOutput, size_t row = 0) {
  auto tree = makeClassificationTree(childCount + 1, std::move(nClassesPerOutput));
  std::vector<size_t> children;
  for (size_t child = 1; child <= childCount; ++child) children.push_back(child);
  routeByValue(*tree, 0, children, row, identityBins(childCount));
  return tree;
}

// A regression tree of `nodeCount` leaves predicting 0 for each of `nOutputs` outputs, with
// target sums {0, 0} and sample counts 0.
inline std::unique_ptr<RegressionFlexformTree> makeRegressionTree(
    size_t nodeCount, size_t nOutputs,
    LearningCriterion criterion = LearningCriterion::SquaredError) {
  auto tree = std::make_unique<RegressionFlexformTree>(criterion);
  addLeaves(*tree, nodeCount);
  tree->nOutputs = nOutputs;
  tree->leafValues.assign(nodeCount, std::vector<double>(nOutputs, 0.0));
  tree->nodeTargetSums.assign(nodeCount, std::vector<std::pair<float, float>>(nOutputs));
  tree->nodeSampleCounts.assign(nodeCount, 0);
  return tree;
}

// A root (node 0) over leaves 1..k with the given per-leaf values, routed by X row `row`.
inline std::unique_ptr<RegressionFlexformTree> makeRegressionStump(
    const std::vector<std::vector<double>>& leafValues, LearningCriterion criterion,
    size_t row = 0) {
  const size_t childCount = leafValues.size();
  const size_t nOutputs = childCount == 0 ? 0 : leafValues[0].size();
  auto tree = makeRegressionTree(childCount + 1, nOutputs, criterion);
  std::vector<size_t> children;
  for (size_t child = 1; child <= childCount; ++child) {
    children.push_back(child);
    tree->leafValues[child] = leafValues[child - 1];
  }
  routeByValue(*tree, 0, children, row, identityBins(childCount));
  return tree;
}

// The care set of `samples` over `children` whose rewards `childRewards` gives: its walks and
// its columns at once.
inline tao::NodeCareSet constructCareSet(const tao::FlexformTaoAdapter& adapter,
                                         const std::vector<unsigned long long>& samples,
                                         const std::vector<unsigned long>& children,
                                         const tao::ChildRewardsFunction& childRewards,
                                         tao::AcceptanceRule rule) {
  return tao::makeCareColumns(adapter,
                              tao::walkCareSamples(adapter, samples, children, childRewards, rule));
}

}  // namespace tao_test
