/*
 * Predicts by walking samples from a tree's root to a leaf and reading the leaf tables. Every
 * structural fault met on the way becomes a runtime_error naming the node. walkToLeaf checks the
 * root index before handing the walk to FlexformTree::walkToLeaf. The two predictors look the
 * reached leaf up through leafEntry, so a leaf table shorter than the node list is reported
 * instead of read past its end.
 */
#include "companion/flexform_trees/predict.h"

#include <stdexcept>
#include <string>

namespace {

// Example: failAt("root index out of range", 9) throws "FlexformTrees: root index out of range at
// node 9".
[[noreturn]] void failAt(const std::string& what, size_t node) {
  throw std::runtime_error("FlexformTrees: " + what + " at node " + std::to_string(node));
}

template <typename Table>
const typename Table::value_type& leafEntry(const Table& table, size_t leaf) {
  // The table is indexed by node, so a leaf at or past its end means the table was never sized to
  // cover that node.
  if (leaf >= table.size()) failAt("leaf statistics missing", leaf);
  return table[leaf];
}

}  // namespace

void requireRoutedFeatures(const FlexformTree& tree, size_t width) {
  for (const ShapeFunctionNode& node : tree.nodes) {
    // Leaves route on nothing, so only internal nodes' rows must lie inside X.
    if (node.isLeaf) continue;
    for (const size_t row : node.routingFeatures) {
      if (row >= width) {
        throw std::invalid_argument("X has " + std::to_string(width) +
                                    " features, but the tree routes on feature " +
                                    std::to_string(row));
      }
    }
  }
}

size_t walkToLeaf(const FlexformTree& tree, const arma::Mat<float>& X,
                  unsigned long long column) {
  if (tree.rootIndex >= tree.nodes.size()) failAt("root index out of range", tree.rootIndex);
  // Scratch buffer that the walk fills with routing values; only the reached node is used here.
  std::vector<float> routingValues;
  const TreeWalk walk = tree.walkToLeaf(tree.rootIndex, X, column, routingValues);
  // Any other end, such as a bad child index or a cycle, is described by walkFaultText at the node
  // where the walk stopped.
  if (walk.end != TreeWalk::End::Leaf) failAt(walkFaultText(walk.end), walk.node);
  return walk.node;
}

std::vector<size_t> applyTree(const FlexformTree& tree, const arma::Mat<float>& X) {
  std::vector<size_t> leaves(X.n_cols);
  for (arma::uword column = 0; column < X.n_cols; ++column) {
    leaves[column] = walkToLeaf(tree, X, column);
  }
  return leaves;
}

arma::Mat<unsigned long> predictClasses(const ClassificationFlexformTree& tree,
                                        const arma::Mat<float>& X) {
  const size_t nOutputs = tree.nClassesPerOutput.size();
  // Zero-filled, so an output past the end of the leaf's per-output list stays 0.
  arma::Mat<unsigned long> classes(nOutputs, X.n_cols, arma::fill::zeros);
  for (arma::uword column = 0; column < X.n_cols; ++column) {
    const auto& perOutput = leafEntry(tree.nodeClassWeights, walkToLeaf(tree, X, column));
    // Bounded by both counts: extra leaf entries are ignored and missing ones leave the zero.
    for (size_t output = 0; output < nOutputs && output < perOutput.size(); ++output) {
      classes(output, column) = ClassificationFlexformTree::predictedClass(perOutput[output]);
    }
  }
  return classes;
}

arma::Mat<double> predictValues(const RegressionFlexformTree& tree, const arma::Mat<float>& X) {
  arma::Mat<double> values(tree.nOutputs, X.n_cols, arma::fill::zeros);
  for (arma::uword column = 0; column < X.n_cols; ++column) {
    const auto& perOutput = leafEntry(tree.leafValues, walkToLeaf(tree, X, column));
    // Same double bound as for classes; the leaf's values are widened to double as they are
    // copied.
    for (size_t output = 0; output < tree.nOutputs && output < perOutput.size(); ++output) {
      values(output, column) = perOutput[output];
    }
  }
  return values;
}
