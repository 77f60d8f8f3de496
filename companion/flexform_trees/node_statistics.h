#pragma once
// What fitting needs to know about the labels or targets of a set of samples: the node's
// impurity under the tree's criterion, its purity, its leaf statistics, the per-bin metadata
// of a router fitted there, and the training of one univariate router on the node's samples.
// One class per task; the tree grower (fit.cpp) is written once against both. The sums
// themselves are the engine's (tao/sample_statistics.h), so a fitted tree and a refined one
// hold statistics computed alike.
//
// Sample lists are X columns. Every weight row holds one weight per X column.

#include "tao/flexform_model.h"
#include "tao/sample_statistics.h"

#include <armadillo>

#include <cstddef>
#include <memory>
#include <vector>

using SampleList = tao::SampleList;
using Router = std::shared_ptr<InnerDiscretizer<std::vector<double>>>;

// The data both tasks read: the feature matrix, one weight per column, the router parameters.
class SampleStatistics {
 public:
  double weight(const SampleList& samples) const;

 protected:
  SampleStatistics(const arma::Mat<float>& X, const arma::Row<float>& weights,
                   const InnerParams& params)
      : X(X), weights(weights), params(params) {}

  const arma::Mat<float>& X;
  const arma::Row<float>& weights;
  InnerParams params;
};

class ClassificationStatistics : public SampleStatistics {
 public:
  using Tree = ClassificationFlexformTree;

  ClassificationStatistics(const arma::Mat<float>& X, const arma::Mat<unsigned long>& y,
                           const arma::Row<float>& weights, const Tree& tree);

  // Criterion impurity summed over outputs.
  double impurity(const SampleList& samples) const;
  // Every sample carries the same label in every output.
  bool pure(const SampleList& samples) const;
  // A router on row `feature`, trained on the node's samples only; null when it learned
  // nothing (no finite value).
  Router trainRouter(const arma::Mat<float>& nodeX, const arma::uvec& nodeColumns,
                     size_t feature) const;
  // Sizes the per-node statistic tables to one (empty) entry per node.
  void resetNodeTables(Tree& tree, size_t nodeCount) const;
  void writeNodeStatistics(Tree& tree, size_t node, const SampleList& samples) const;
  void writeBinMetadata(ShapeFunctionNode& node, const SampleList& samples) const;

 private:
  const arma::Mat<unsigned long>& y;
  LearningCriterion criterion;
  std::vector<size_t> nClassesPerOutput;
};

class RegressionStatistics : public SampleStatistics {
 public:
  using Tree = RegressionFlexformTree;

  RegressionStatistics(const arma::Mat<float>& X, const arma::Mat<float>& y,
                       const arma::Row<float>& weights, const Tree& tree);

  // Weighted variance (squared error) or weighted mean absolute deviation about the median
  // (absolute error), summed over outputs.
  double impurity(const SampleList& samples) const;
  bool pure(const SampleList& samples) const;
  Router trainRouter(const arma::Mat<float>& nodeX, const arma::uvec& nodeColumns,
                     size_t feature) const;
  void resetNodeTables(Tree& tree, size_t nodeCount) const;
  void writeNodeStatistics(Tree& tree, size_t node, const SampleList& samples) const;
  void writeBinMetadata(ShapeFunctionNode& node, const SampleList& samples) const;

 private:
  const arma::Mat<float>& y;
  bool useSquaredError;
};
