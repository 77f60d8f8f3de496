/*
 * Routes a sample through a fitted node and walks it down a tree to a leaf, and checks child lists
 * for nodes reached twice. A node's step gathers the sample's routingFeatures rows from one X
 * column, bins those values with the node's discretizer, and maps the bin through binToPartition
 * to a child position. walkToLeaf repeats that step through childIndices and reports how the walk
 * ended instead of throwing on a malformed list.
 */
#include "tao/flexform_model.h"

#include <stdexcept>

LearningCriterion FlexformTree::criterion() const { return criterion_; }

unsigned long ClassificationFlexformTree::predictedClass(
    const std::vector<double>& classWeights) {
  unsigned long prediction = 0;
  double best = -1.0;
  for (size_t label = 0; label < classWeights.size(); ++label) {
    // Strict greater-than keeps the earliest of equal weights: {0.2, 0.5, 0.5} gives class 1, and
    // NaN never compares greater.
    if (classWeights[label] > best) {
      best = classWeights[label];
      prediction = label;
    }
  }
  return prediction;
}

size_t ShapeFunctionNode::routeFeatureValuesToPartition(
    const std::vector<float>& featureValues) const {
  if (!innerDiscretizer) {
    throw std::runtime_error("innerDiscretizer is not set");
  }
  if (binToPartition.empty()) {
    throw std::runtime_error("binToPartition is empty");
  }
  // The discretizer's bin is checked against the table, so a bin past its end throws instead of
  // reading outside binToPartition.
  const size_t bin = innerDiscretizer->routeToBin(featureValues);
  if (bin >= binToPartition.size()) {
    throw std::runtime_error("bin out of range");
  }
  return binToPartition[bin];
}

std::vector<float> ShapeFunctionNode::gatherRoutingFeatureValues(
    const arma::Mat<float>& X, unsigned long long column) const {
  std::vector<float> values;
  gatherRoutingFeatureValues(X, column, values);
  return values;
}

void ShapeFunctionNode::gatherRoutingFeatureValues(const arma::Mat<float>& X,
                                                   unsigned long long column,
                                                   std::vector<float>& values) const {
  if (routingFeatures.empty()) {
    throw std::runtime_error("routingFeatures is empty");
  }
  if (column >= X.n_cols) {
    throw std::invalid_argument(
        "gatherRoutingFeatureValues: sample column out of range for X");
  }
  // Resizing the caller's vector reuses its storage when it is already large enough.
  values.resize(routingFeatures.size());
  for (size_t i = 0; i < routingFeatures.size(); ++i) {
    const size_t row = routingFeatures[i];
    if (row >= X.n_rows) {
      throw std::invalid_argument(
          "gatherRoutingFeatureValues: routing feature index out of range for X");
    }
    // Row and column are both tested above: every routing step of every sample comes here.
    values[i] = X.at(row, column);
  }
}

size_t ShapeFunctionNode::routeSampleToPartition(const arma::Mat<float>& X,
                                                 unsigned long long column,
                                                 std::vector<float>& routingValues) const {
  gatherRoutingFeatureValues(X, column, routingValues);
  return routeFeatureValuesToPartition(routingValues);
}

const char* walkFaultText(TreeWalk::End end) {
  switch (end) {
    case TreeWalk::End::Leaf:
      return "leaf reached";
    case TreeWalk::End::MissingChildList:
      return "missing child list";
    case TreeWalk::End::PartitionOutOfRange:
      return "routed partition out of range";
    case TreeWalk::End::ChildOutOfRange:
      return "child index out of range";
    case TreeWalk::End::Cycle:
      return "cyclic child lists: no leaf reached";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown walk fault";
}

TreeWalk FlexformTree::walkToLeaf(size_t start, const arma::Mat<float>& X,
                                  unsigned long long column,
                                  std::vector<float>& routingValues) const {
  size_t node = start;
  // A walk longer than the node count has met some node twice.
  for (size_t steps = 0; steps <= nodes.size(); ++steps) {
    const ShapeFunctionNode& current = nodes[node];
    if (current.isLeaf) return {TreeWalk::End::Leaf, node};
    // This end comes before any routing, so X is not read for a node with no child list.
    if (node >= childIndices.size()) return {TreeWalk::End::MissingChildList, node};
    const size_t partition = current.routeSampleToPartition(X, column, routingValues);
    const std::vector<size_t>& children = childIndices[node];
    if (partition >= children.size()) return {TreeWalk::End::PartitionOutOfRange, node};
    // The child index is checked before it is followed, so the next pass's nodes[node] stays in
    // range.
    if (children[partition] >= nodes.size()) return {TreeWalk::End::ChildOutOfRange, node};
    node = children[partition];
  }
  return {TreeWalk::End::Cycle, node};
}

std::vector<ShapeFunctionNode*> ShapeFunctionNode::getChildren() const {
  if (tree == nullptr) {
    throw std::runtime_error("tree is null");
  }
  std::vector<ShapeFunctionNode*> children;
  // The pointers address elements of tree->nodes, so they stay valid only while that vector is not
  // resized.
  for (const size_t child : tree->childIndices[nodeIndex]) {
    children.push_back(&tree->nodes[child]);
  }
  return children;
}

std::optional<RepeatedChild> findRepeatedChild(const std::vector<ShapeFunctionNode>& nodes,
                            const std::vector<std::vector<size_t>>& childIndices,
                            size_t rootIndex) {
  std::vector<bool> reached(nodes.size(), false);
  std::vector<size_t> pending{rootIndex};
  // Nodes are marked when pushed, not when popped. A child named a second time is caught at that
  // naming, whether by another parent, by its own parent twice, or by a back edge to the root.
  // Each node is pushed at most once, so the work is linear.
  reached[rootIndex] = true;
  while (!pending.empty()) {
    const size_t node = pending.back();
    pending.pop_back();
    // A leaf's child list is never followed, even if it names nodes.
    if (nodes[node].isLeaf) continue;
    for (const size_t child : childIndices[node]) {
      if (reached[child]) return RepeatedChild{child, node};
      reached[child] = true;
      pending.push_back(child);
    }
  }
  return std::nullopt;
}
