#pragma once
// Routing steps sped up for callers that route many samples through the same nodes: a node
// whose router is a trained univariate threshold router is read once into a flat step (its X
// row, its thresholds, its tables), so a step compares one X value instead of gathering
// routing values into a vector and routing them through the virtual interface. Any other
// node, and any step that would fail, is left to the tree's own step or walk, so every result
// and every error is theirs. The bins of a router are read the same way, so a node's samples
// are binned without routing all of X. Many samples at once descend through the node-at-a-time
// router (node_router.h); ThresholdWalker walks one sample at a time, where that router leaves
// a walk to it.
//
// All hold pointers into the tree: valid while its nodes, their routers and X stay as they
// were when the step was read.

#include "discretizers/univariate_discretizer.h"
#include "tao/adapter.h"

#include <cstddef>
#include <vector>

namespace tao {

// How many samples ahead of its routing step a sample's X value is fetched (see the steps'
// `prefetch`): a step takes a small fraction of the time a value takes to arrive from memory.
constexpr size_t kStepsAhead = 16;

// Asks for X column `column` (its first and last value) to be brought into the cache ahead of
// its use; a column beyond X asks for nothing.
inline void prefetchColumn(const arma::Mat<float>& X, unsigned long long column) {
  if (column >= X.n_cols || X.n_rows == 0) return;
  const float* values = X.colptr(column);
  __builtin_prefetch(values);
  __builtin_prefetch(values + (X.n_rows - 1));
}

// Asks for X(row, column) to be brought into the cache. A prefetch never faults, but its
// address stays inside X (a column beyond it asks for column 0); it is taken unconditionally,
// as the compiler drops a prefetch behind a condition.
inline void prefetchValue(const arma::Mat<float>& X, size_t row, unsigned long long column) {
  const size_t fetched = column < X.n_cols ? column : 0;
  __builtin_prefetch(X.memptr() + row + fetched * X.n_rows);
}

// One node's routing step.
class NodeStep {
 public:
  // A step for partitionOf alone.
  NodeStep(const ShapeFunctionNode& node, const arma::Mat<float>& X);
  // A step of a walk, which also follows the node's child list.
  NodeStep(const std::vector<ShapeFunctionNode>& nodes,
           const std::vector<std::vector<size_t>>& childIndices, size_t node,
           const arma::Mat<float>& X);
  NodeStep(const FlexformTree& tree, size_t node, const arma::Mat<float>& X)
      : NodeStep(tree.nodes, tree.childIndices, node, X) {}

  bool isLeaf() const { return kind == Kind::Leaf; }
  // The tree's walk stops at an internal node without one, before routing.
  bool hasChildList() const { return childList; }
  // The length of the child list (0 without one).
  size_t childListSize() const { return childCount; }
  // The partition ShapeFunctionNode::routeSampleToPartition gives; `routingValues` is its
  // scratch.
  size_t partitionOf(unsigned long long column, std::vector<float>& routingValues) const {
    if (kind == Kind::Threshold && column < X->n_cols) {
      const size_t bin = router(X->at(row, column));
      if (bin < binCount) return binToPartition[bin];
    }
    return node->routeSampleToPartition(*X, column, routingValues);
  }
  // Asks for the value a threshold step reads of X column `column` to be brought into the
  // cache ahead of its step (whatever the step's kind).
  void prefetch(unsigned long long column) const { prefetchValue(*X, row, column); }
  // The child the step leads to from partition `partition`, or noChild where the tree's walk
  // would stop.
  size_t childAt(size_t partition) const {
    if (partition >= childCount) return noChild;
    const size_t child = children[partition];
    return child < nodeCount ? child : noChild;
  }
  static constexpr size_t noChild = static_cast<size_t>(-1);
  // What a router that is not read routes by (nothing).
  static const std::vector<double> noThresholds;

 private:
  enum class Kind { Leaf, Threshold, TreeStep };

  const ShapeFunctionNode* node;
  const arma::Mat<float>* X;
  Kind kind = Kind::TreeStep;
  size_t row = 0;
  ThresholdRouter router{noThresholds, 0};
  // The tables are read through their data, one load fewer a step than through the vectors.
  const size_t* binToPartition = nullptr;
  size_t binCount = 0;
  const size_t* children = nullptr;
  size_t childCount = 0;
  bool childList = false;
  size_t nodeCount = 0;
};

// The bin a router's transform of all of X gives each X column, for a caller that needs the
// bins of some columns only: a trained univariate threshold router bins a column from its one
// value; any other router, and one whose trained row X lacks, transforms X once at
// construction (where its errors are raised).
class ColumnBins {
 public:
  ColumnBins(const InnerDiscretizerBase& router, const arma::Mat<float>& X);

  // As NodeStep::prefetch, for a router that bins a column from its one value.
  void prefetch(unsigned long long column) const { prefetchValue(*X, row, column); }
  // Columns beyond X fail the matrix library's bounds test.
  size_t operator()(unsigned long long column) const {
    if (routesValues) return router((*X)(row, column));
    return allBins(column);
  }

 private:
  const arma::Mat<float>* X;
  bool routesValues = false;
  size_t row = 0;
  ThresholdRouter router{NodeStep::noThresholds, 0};
  arma::Row<unsigned long> allBins;
};

// The many walks of one care set; a node's step is read the first time a walk meets it.
class ThresholdWalker {
 public:
  // Per tree node, the position of its step: scratch that outlives one walker, so that a walker
  // costs what its walks meet rather than the whole tree. Every entry is noStep between
  // walkers (an empty or resized table is filled so).
  using StepIndex = std::vector<size_t>;
  static constexpr size_t noStep = static_cast<size_t>(-1);

  ThresholdWalker(const FlexformTaoAdapter& adapter, StepIndex& stepIndex);
  // Gives back the entries its walks set.
  ~ThresholdWalker();
  ThresholdWalker(const ThresholdWalker&) = delete;
  ThresholdWalker& operator=(const ThresholdWalker&) = delete;

  // The leaf FlexformTaoAdapter::walkToLeaf gives, or its error; `routingValues` is its
  // scratch.
  unsigned long walkToLeaf(unsigned long node, unsigned long long column,
                           std::vector<float>& routingValues);
  // Asks for X column `column` to be brought into the cache ahead of its walks.
  void prefetch(unsigned long long column) const { prefetchColumn(X, column); }

 private:
  const NodeStep& stepOf(size_t node);

  const FlexformTaoAdapter& adapter;
  const FlexformTree& tree;
  const arma::Mat<float>& X;
  // Per node, its position in `steps`, or noStep before a walk has met it.
  StepIndex& stepIndex;
  std::vector<NodeStep> steps;
  std::vector<size_t> stepNodes;  // the node of each step
};

}  // namespace tao
