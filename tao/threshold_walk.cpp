#include "tao/threshold_walk.h"

namespace tao {
namespace {

using ClassificationThresholds = UnivariateDiscretizer<std::vector<double>, std::vector<unsigned long>>;
using RegressionThresholds = UnivariateDiscretizer<std::vector<double>, std::vector<float>>;

// The router's value routing when it is a trained univariate threshold router.
template <class Thresholds>
bool readThresholdRouter(const InnerDiscretizerBase* router, ThresholdRouter& valueRouter) {
  const auto* thresholds = dynamic_cast<const Thresholds*>(router);
  if (thresholds == nullptr || !thresholds->isTrained()) return false;
  valueRouter = thresholds->valueRouter();
  return true;
}

}  // namespace

const std::vector<double> ThresholdWalker::noThresholds;

ThresholdWalker::ThresholdWalker(const FlexformTaoAdapter& adapter)
    : adapter(adapter),
      tree(adapter.flexformTree()),
      X(adapter.X()),
      stepIndex(tree.nodes.size(), noStep) {}

ThresholdWalker::Step ThresholdWalker::readStep(size_t node) const {
  const ShapeFunctionNode& current = tree.nodes[node];
  if (current.isLeaf) return Step(Step::Kind::Leaf);
  Step step(Step::Kind::Threshold);
  // What the tree's step would check on every visit is checked here once; whatever fails is
  // left to the tree's walk, which reports it.
  const InnerDiscretizerBase* router = current.innerDiscretizer.get();
  const bool readable =
      node < tree.childIndices.size() && !current.routingFeatures.empty() &&
      !current.binToPartition.empty() && router != nullptr &&
      (readThresholdRouter<ClassificationThresholds>(router, step.router) ||
       readThresholdRouter<RegressionThresholds>(router, step.router));
  if (!readable) return Step(Step::Kind::TreeWalk);
  for (const size_t row : current.routingFeatures) {
    if (row >= X.n_rows) return Step(Step::Kind::TreeWalk);
  }
  step.row = current.routingFeatures[0];
  step.binToPartition = &current.binToPartition;
  step.children = &tree.childIndices[node];
  return step;
}

const ThresholdWalker::Step& ThresholdWalker::stepOf(size_t node) {
  size_t& index = stepIndex[node];
  if (index == noStep) {
    index = steps.size();
    steps.push_back(readStep(node));
  }
  return steps[index];
}

unsigned long ThresholdWalker::walkToLeaf(unsigned long start, unsigned long long column,
                                          std::vector<float>& routingValues) {
  const size_t nodeCount = tree.nodes.size();
  if (start >= nodeCount || column >= X.n_cols) {
    return adapter.walkToLeaf(start, column, routingValues);
  }
  const float* values = X.colptr(column);
  size_t node = start;
  // A path that meets no fault and no cycle is at most nodeCount steps long.
  for (size_t stepCount = 0; stepCount <= nodeCount; ++stepCount) {
    const Step& step = stepOf(node);
    if (step.kind == Step::Kind::Leaf) return node;
    if (step.kind == Step::Kind::TreeWalk) break;
    const size_t bin = step.router(values[step.row]);
    if (bin >= step.binToPartition->size()) break;
    const size_t partition = (*step.binToPartition)[bin];
    if (partition >= step.children->size()) break;
    const size_t child = (*step.children)[partition];
    if (child >= nodeCount) break;
    node = child;
  }
  // The rest of the path, from where it stands, is the tree's own walk; its outcome is that of
  // the whole path, whose steps are the same wherever it starts.
  return adapter.walkToLeaf(node, column, routingValues);
}

}  // namespace tao
