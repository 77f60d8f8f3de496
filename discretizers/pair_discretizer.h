#pragma once
// PairClassificationDiscretizer ("pair CART"): a classification router over two
// logical features (axis 0 and axis 1). Each internal node tests one row of one
// axis and has a third branch for samples missing on that axis (a non-finite
// numeric value, or no indicator of a categorical axis at 0.5 or above).
//
// Invariants after training: every child index is larger than its parent's;
// every `left`, `right` and `missing` index is a valid position in `nodes`;
// `missing` is a child of its own or aliases `left`/`right` when no training
// sample was missing there; the leaves in index order carry bins 0 .. L - 1 and
// the per-bin tables hold exactly L entries (there is no extra bin).
// A node's split search is the PairSplitter's (split/pair_splitter.h), told this router's
// missing rule; the tree grows through the TreeBuilder (split/tree_builder.h).
#include <array>
#include <cstddef>
#include <vector>

#include <armadillo>

#include "discretizers/discretizer.h"
#include "split/pair_splitter.h"

class PairClassificationDiscretizer : public ClassificationDiscretizer {
 public:
  using SampleList = std::vector<unsigned long long>;
  using ClassWeights = std::vector<std::vector<double>>;

  struct Node {
    bool isLeaf = false;
    size_t feature = 0;
    size_t axis = 0;
    DiscretizerInputKind kind = DiscretizerInputKind::Numeric;
    double threshold = 0.0;
    size_t left = 0;
    size_t right = 0;
    size_t missing = 0;
    size_t bin = 0;
  };

  struct Split {
    bool found = false;
    size_t axis = 0;
    size_t feature = 0;
    DiscretizerInputKind kind = DiscretizerInputKind::Numeric;
    double threshold = 0.0;
    double gain = 0.0;
    SampleList leftSamples;
    SampleList rightSamples;
    SampleList missingSamples;
  };

  struct BuildNode {
    Node node;
    SampleList samples;
    ClassWeights classWeights;
    double weight = 0.0;
    double impurity = 0.0;
    size_t depth = 0;
  };

  PairClassificationDiscretizer(LearningCriterion criterion, FeatureInfo first,
                                FeatureInfo second);
  ~PairClassificationDiscretizer() override;

  void Train(const arma::Mat<float>& X, arma::Col<unsigned long long>& features,
             const arma::Mat<unsigned long>& y,
             const std::vector<unsigned long>& numClasses,
             unsigned long minLeafSize, double minGainSplit,
             unsigned long maxDepth, unsigned long maxLeafNodes,
             const arma::Row<float>& sample_weight) override;
  void transform(const arma::Mat<float>& X,
                 arma::Row<unsigned long>& bins) const override;
  size_t routeToBin(const std::vector<float>& featureValues) const override;

  // Routes one sample given in `routingFeatures` order; no trained check.
  size_t routeValues(const std::vector<float>& values) const;
  // For values already in `routingFeatures` order (length checked by the caller).
  bool axisMissing(size_t axis, const std::vector<float>& values) const;
  // For one training column, read through the axis's own rows.
  bool axisMissing(size_t axis, const arma::Mat<float>& X, size_t column) const;
  size_t routingPosition(size_t feature) const;
  double impurity(const ClassWeights& classWeights) const;
  // The split search over this router's axes, given which columns of X are missing on each
  // (by axisMissing); the arguments must outlive it.
  PairSplitter makeSplitter(const arma::Mat<float>& X, const arma::Mat<unsigned long>& y,
                            const std::vector<unsigned long>& numClasses,
                            const arma::Row<float>& weights, unsigned long minLeafSize) const;
  // A split of the search, with the kind of its axis.
  Split withKind(PairSplit split) const;
  Split bestSplit(const BuildNode& node, const arma::Mat<float>& X,
                  const arma::Mat<unsigned long>& y,
                  const std::vector<unsigned long>& numClasses,
                  const arma::Row<float>& weights, unsigned long minLeafSize,
                  double totalWeight) const;

  LearningCriterion criterion;
  std::array<FeatureInfo, 2> features;
  arma::Col<unsigned long long> routingFeatures;
  std::array<size_t, 3> axisOffsets{};
  std::vector<Node> nodes;

 private:
  // The walk from the root to a leaf's bin, reading a sample's value at a routing position
  // through `valueAt` and a node's routing position through `positionOf`(node index).
  template <class ValueAt, class PositionOf>
  size_t walk(ValueAt valueAt, PositionOf positionOf) const;
  template <class ValueAt>
  bool axisMissingAt(size_t axis, ValueAt valueAt) const;
  static constexpr size_t kNotFound = static_cast<size_t>(-1);
  // The first position of `feature` in routingFeatures, or kNotFound.
  size_t findRoutingPosition(size_t feature) const;
  [[noreturn]] static void featureNotFound();
};
