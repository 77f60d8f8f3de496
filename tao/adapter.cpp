/*
 * Shared core of the classification and regression adapters. The accessors forward to the wrapped
 * FlexformTree and to the X and weight references bound at construction. walkToLeaf turns the
 * tree's own walk into a leaf index and throws when the walk stops anywhere but at a leaf.
 */
#include "tao/adapter.h"

#include <stdexcept>
#include <string>

namespace tao {

FlexformTaoAdapter::FlexformTaoAdapter(FlexformTree& tree, const arma::Mat<float>& X,
                                       const arma::Row<float>& sampleWeights)
    : tree(tree), X_(X), sampleWeights_(sampleWeights) {}

std::vector<ShapeFunctionNode>& FlexformTaoAdapter::nodes() { return tree.nodes; }

std::vector<std::vector<size_t>>& FlexformTaoAdapter::childIndices() {
  return tree.childIndices;
}

size_t FlexformTaoAdapter::rootIndex() const { return tree.rootIndex; }

const arma::Mat<float>& FlexformTaoAdapter::X() const { return X_; }

size_t FlexformTaoAdapter::numFeatures() const { return X_.n_rows; }

const arma::Row<float>& FlexformTaoAdapter::sampleWeights() const { return sampleWeights_; }

LearningCriterion FlexformTaoAdapter::criterion() const { return tree.criterion(); }

const InnerParams& FlexformTaoAdapter::innerParams() const { return tree.innerParams; }

unsigned long FlexformTaoAdapter::walkToLeaf(unsigned long node,
                                             unsigned long long column) const {
  // The routing values go into a local buffer that is dropped after the walk; callers walking many
  // samples use the other overload to reuse one buffer.
  std::vector<float> routingValues;
  return walkToLeaf(node, column, routingValues);
}

unsigned long FlexformTaoAdapter::walkToLeaf(unsigned long node, unsigned long long column,
                                             std::vector<float>& routingValues) const {
  const TreeWalk walk = tree.walkToLeaf(node, X_, column, routingValues);
  if (walk.end != TreeWalk::End::Leaf) {
    throw std::runtime_error(std::string("tao::walkToLeaf: ") + walkFaultText(walk.end));
  }
  return walk.node;
}

size_t FlexformTaoAdapter::argMax(const std::vector<double>& values) {
  // Only a strictly greater value moves best, so {1, 3, 3} gives 1; an empty vector skips the loop
  // and returns 0.
  size_t best = 0;
  for (size_t i = 1; i < values.size(); ++i) {
    if (values[i] > values[best]) best = i;
  }
  return best;
}

}  // namespace tao
