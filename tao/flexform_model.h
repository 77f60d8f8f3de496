#pragma once
// The fitted flexform tree: a multiway tree whose internal nodes route samples through a
// discretizer and a bin-to-partition table, and whose nodes carry the statistics the tree
// predicts from. The companion module fits and owns these objects; the refinement engine
// reads and edits them in place, so member order and types are shared by both. The one routing
// step of a node and the one walk to a leaf live here, for the engine and the companion alike.
//
// Invariants (established by fitting, kept by refinement):
// - rootIndex and every entry of childIndices lie below nodes.size(), and childIndices has
//   one entry per node; nodes never change length once fitted.
// - An internal node that samples reach has a router, non-empty routingFeatures and a
//   non-empty binToPartition whose entries lie below its child count; the router's bins lie
//   below binToPartition.size().
// - nodeClassWeights (classification) and leafValues (regression) have one entry per node,
//   and a label of output o lies below nClassesPerOutput[o].
// Each node's `tree` points back to the tree that holds it, so a copied tree's nodes still
// point to the original until they are relinked.

#include "discretizers/discretizer.h"

#include <armadillo>

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class FlexformTree;

// Training parameters of every router of one tree.
struct InnerParams {
  size_t minLeafSize = 1;
  double minGainSplit = 1e-7;
  size_t maxDepth = 0;
  size_t maxLeafNodes = 0;
  // The companion's limit on the depth of the tree itself (0: no limit); routers ignore it.
  size_t maxTreeDepth = 0;
};

// Two logical features that may jointly serve as a pair router at a node.
struct PairCandidate {
  size_t featureA = 0;
  size_t featureB = 0;
  FeatureInfo infoA;
  FeatureInfo infoB;
};

struct ShapeFunctionNode {
  FlexformTree* tree = nullptr;
  // The weighted impurity decrease of the split the companion fitted here; 0 after a dummy
  // router is committed.
  double nodeScalar = 0.0;
  size_t nodeIndex = 0;
  bool isLeaf = true;
  size_t numPartitions = 0;
  size_t primaryFeature = 0;
  std::vector<size_t> logicalFeatures;
  std::vector<PairCandidate> pairCandidates;
  std::vector<size_t> routingFeatures;
  std::vector<size_t> binToPartition;
  std::shared_ptr<InnerDiscretizerBase> innerDiscretizer;
  std::vector<std::vector<std::vector<double>>> binRegressionStats;
  std::vector<std::vector<std::vector<double>>> binClassWeights;
  std::vector<double> binWeights;
  std::vector<size_t> binSampleCounts;
  // Distance from the root (0 at the root).
  size_t depth = 0;

  // The child position the router sends a sample with these routing-feature values to.
  size_t routeFeatureValuesToPartition(const std::vector<float>& featureValues) const;
  // The values of sample `column` of X in the routingFeatures rows, in that order.
  std::vector<float> gatherRoutingFeatureValues(const arma::Mat<float>& X,
                                                unsigned long long column) const;
  // The same values written over `values`, whose storage is reused: a caller that routes many
  // samples allocates once. After a failure its content means nothing.
  void gatherRoutingFeatureValues(const arma::Mat<float>& X, unsigned long long column,
                                  std::vector<float>& values) const;
  // One routing step: the child position this node sends sample `column` of X to. The routing
  // values are gathered into `routingValues`, scratch that the caller reuses across steps.
  size_t routeSampleToPartition(const arma::Mat<float>& X, unsigned long long column,
                                std::vector<float>& routingValues) const;
  // The node's children in partition order; requires a node inside a tree.
  std::vector<ShapeFunctionNode*> getChildren() const;
};

// Where a walk towards a leaf ended: at a leaf, or at the node whose child list could not be
// followed.
struct TreeWalk {
  enum class End { Leaf, MissingChildList, PartitionOutOfRange, ChildOutOfRange, Cycle };
  End end = End::Leaf;
  size_t node = 0;
};

// The fault of a walk that did not reach a leaf, in words ("routed partition out of range").
const char* walkFaultText(TreeWalk::End end);

// A child that the walk from the root down the internal nodes' child lists reaches a second
// time, with the parent whose list names it again: a node with two parents, or a cycle. The
// root and every child index must be below the node count.
struct RepeatedChild {
  size_t child;
  size_t parent;
};
// Time and memory linear in the node count; none when the child lists form a tree.
std::optional<RepeatedChild> findRepeatedChild(const std::vector<ShapeFunctionNode>& nodes,
                            const std::vector<std::vector<size_t>>& childIndices,
                            size_t rootIndex);

class FlexformTree {
 public:
  virtual ~FlexformTree() = default;
  virtual LearningCriterion criterion() const;

  bool fitted = false;
  LearningCriterion criterion_ = LearningCriterion::Gini;
  InnerParams innerParams;
  std::vector<ShapeFunctionNode> nodes;
  std::vector<std::vector<size_t>> childIndices;
  size_t rootIndex = 0;
  // Number of feature rows the tree was fitted on; samples to predict must have at least as
  // many (more after a refinement on a wider X).
  size_t nFeatures = 0;

  // Walks sample `column` of X from node `start` (a node index) to a leaf, one routing step per
  // internal node; `routingValues` is the caller's reused scratch. A leaf start reads nothing of
  // X. A walk that would visit more nodes than the tree has stops as a cycle, so an
  // inconsistent tree is reported, never followed forever.
  TreeWalk walkToLeaf(size_t start, const arma::Mat<float>& X, unsigned long long column,
                      std::vector<float>& routingValues) const;

 protected:
  FlexformTree() = default;
  explicit FlexformTree(LearningCriterion criterion) : criterion_(criterion) {}
};

class ClassificationFlexformTree : public FlexformTree {
 public:
  ClassificationFlexformTree() : FlexformTree(LearningCriterion::Gini) {}
  explicit ClassificationFlexformTree(LearningCriterion criterion) : FlexformTree(criterion) {}

  // A node's prediction for one output from its class weights: the first class of largest
  // weight; class 0 for an empty list or one whose weights are all NaN or at most -1.
  static unsigned long predictedClass(const std::vector<double>& classWeights);

  std::vector<std::vector<std::vector<double>>> nodeClassWeights;
  std::vector<size_t> nClassesPerOutput;
};

class RegressionFlexformTree : public FlexformTree {
 public:
  RegressionFlexformTree() : FlexformTree(LearningCriterion::SquaredError) {}
  explicit RegressionFlexformTree(LearningCriterion criterion) : FlexformTree(criterion) {}

  std::vector<std::vector<std::pair<float, float>>> nodeTargetSums;
  std::vector<size_t> nodeSampleCounts;
  size_t nOutputs = 0;
  std::vector<std::vector<double>> leafValues;
};
