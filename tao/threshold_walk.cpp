#include "tao/threshold_walk.h"

namespace tao {
namespace {

using ClassificationThresholds = UnivariateDiscretizer<std::vector<double>, std::vector<unsigned long>>;
using RegressionThresholds = UnivariateDiscretizer<std::vector<double>, std::vector<float>>;

// The router's value routing and trained row when it is a trained univariate threshold router.
template <class Thresholds>
bool readThresholdRouter(const InnerDiscretizerBase* router, ThresholdRouter& valueRouter,
                         size_t* trainedRow = nullptr) {
  const auto* thresholds = dynamic_cast<const Thresholds*>(router);
  if (thresholds == nullptr || !thresholds->isTrained()) return false;
  valueRouter = thresholds->valueRouter();
  if (trainedRow != nullptr) *trainedRow = thresholds->featureIndex;
  return true;
}

}  // namespace

const std::vector<double> NodeStep::noThresholds;

NodeStep::NodeStep(const ShapeFunctionNode& routed, const arma::Mat<float>& X)
    : node(&routed), X(&X) {
  if (node->isLeaf) {
    kind = Kind::Leaf;
    return;
  }
  // What the tree's step checks on every sample is checked here once; a node that fails it
  // keeps the tree's step, which reports the fault.
  const InnerDiscretizerBase* inner = node->innerDiscretizer.get();
  if (node->routingFeatures.empty() || node->binToPartition.empty() || inner == nullptr) return;
  for (const size_t featureRow : node->routingFeatures) {
    if (featureRow >= X.n_rows) return;
  }
  if (!readThresholdRouter<ClassificationThresholds>(inner, router) &&
      !readThresholdRouter<RegressionThresholds>(inner, router)) {
    return;
  }
  kind = Kind::Threshold;
  row = node->routingFeatures[0];
  binToPartition = node->binToPartition.data();
  binCount = node->binToPartition.size();
}

NodeStep::NodeStep(const std::vector<ShapeFunctionNode>& nodes,
                   const std::vector<std::vector<size_t>>& childIndices, size_t nodeIndex,
                   const arma::Mat<float>& X)
    : NodeStep(nodes.at(nodeIndex), X) {
  nodeCount = nodes.size();
  if (isLeaf() || nodeIndex >= childIndices.size()) return;
  childList = true;
  children = childIndices[nodeIndex].data();
  childCount = childIndices[nodeIndex].size();
}

ColumnBins::ColumnBins(const InnerDiscretizerBase& routed, const arma::Mat<float>& X) : X(&X) {
  routesValues = (readThresholdRouter<ClassificationThresholds>(&routed, router, &row) ||
                  readThresholdRouter<RegressionThresholds>(&routed, router, &row)) &&
                 row < X.n_rows;
  if (!routesValues) routed.transform(X, allBins);
}

ThresholdWalker::ThresholdWalker(const FlexformTaoAdapter& adapter, StepIndex& stepIndex)
    : adapter(adapter), tree(adapter.flexformTree()), X(adapter.X()), stepIndex(stepIndex) {
  if (stepIndex.size() != tree.nodes.size()) stepIndex.assign(tree.nodes.size(), noStep);
}

ThresholdWalker::~ThresholdWalker() {
  for (const size_t node : stepNodes) stepIndex[node] = noStep;
}

const NodeStep& ThresholdWalker::stepOf(size_t node) {
  size_t& index = stepIndex[node];
  if (index == noStep) {
    steps.emplace_back(tree, node, X);
    stepNodes.push_back(node);
    index = steps.size() - 1;
  }
  return steps[index];
}

unsigned long ThresholdWalker::walkToLeaf(unsigned long start, unsigned long long column,
                                          std::vector<float>& routingValues) {
  const size_t nodeCount = tree.nodes.size();
  if (start >= nodeCount) return adapter.walkToLeaf(start, column, routingValues);
  size_t node = start;
  // A path that meets no fault and no cycle is at most nodeCount steps long; once the walk
  // would fail, the rest of the path is the tree's own walk, whose outcome, wherever on the
  // path it starts, is that of the whole path.
  for (size_t stepCount = 0; stepCount <= nodeCount; ++stepCount) {
    const NodeStep& step = stepOf(node);
    if (step.isLeaf()) return node;
    if (!step.hasChildList()) break;
    const size_t child = step.childAt(step.partitionOf(column, routingValues));
    if (child == NodeStep::noChild) break;
    node = child;
  }
  return adapter.walkToLeaf(node, column, routingValues);
}

}  // namespace tao
