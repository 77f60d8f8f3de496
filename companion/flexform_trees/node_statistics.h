#pragma once
// What fitting needs to know about the labels or targets of a set of samples: the node's
// weighted impurity under the tree's criterion, its purity, its leaf statistics, the per-bin metadata
// of a router fitted there, and the training of one univariate router on the node's samples.
// One class per task; the tree grower (fit.cpp) is written once against both. The sums
// themselves are the engine's (tao/sample_statistics.h), so a fitted tree and a refined one
// hold statistics computed alike.
//
// Sample lists are X columns. Every weight row holds one weight per X column. A node's
// samples gathered into matrices of their own (`gather`) make statistics of the same kind whose
// X columns are the node's samples in the node's order: sums over those columns in that order
// give the same bits as sums over the node's samples in the whole data.

#include "split/stop_check.h"
#include "tao/flexform_model.h"
#include "tao/sample_statistics.h"

#include <armadillo>

#include <cstddef>
#include <memory>
#include <vector>

using SampleList = tao::SampleList;
using Router = std::shared_ptr<InnerDiscretizer<std::vector<double>>>;

// The X columns, labels (or targets) and weights of some samples, copied in their order.
template <typename Labels>
struct GatheredSamples {
  arma::Mat<float> X;
  Labels y;
  arma::Row<float> weights;
};

// The data both tasks read: the feature matrix, one weight per column, the router parameters.
class SampleStatistics {
 public:
  double weight(const SampleList& samples) const;
  size_t featureCount() const { return X.n_rows; }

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
  using Labels = arma::Mat<unsigned long>;

  ClassificationStatistics(const arma::Mat<float>& X, const Labels& y,
                           const arma::Row<float>& weights, const Tree& tree);

  GatheredSamples<Labels> gather(const arma::uvec& columns) const;

  // The samples' total weight times their criterion impurity summed over outputs.
  double weightedImpurity(const SampleList& samples) const;
  // Every sample carries the same label in every output.
  bool pure(const SampleList& samples) const;
  // A router on row `feature`, trained on every X column and asking `stopCheck` as it
  // grows; null when it learned nothing (no finite value).
  Router trainRouter(size_t feature, const StopCheck& stopCheck) const;
  // Sizes the per-node statistic tables to one entry per node: entries already written stay,
  // new ones are empty.
  void sizeNodeTables(Tree& tree, size_t nodeCount) const;
  void writeNodeStatistics(Tree& tree, size_t node, const SampleList& samples) const;
  void writeBinMetadata(ShapeFunctionNode& node, const SampleList& samples) const;

 private:
  const Labels& y;
  LearningCriterion criterion;
  std::vector<size_t> nClassesPerOutput;
  std::vector<unsigned long> trainingClassCounts;  // nClassesPerOutput as training takes them
};

class RegressionStatistics : public SampleStatistics {
 public:
  using Tree = RegressionFlexformTree;
  using Labels = arma::Mat<float>;

  RegressionStatistics(const arma::Mat<float>& X, const Labels& y,
                       const arma::Row<float>& weights, const Tree& tree);

  GatheredSamples<Labels> gather(const arma::uvec& columns) const;

  // The samples' total weight times their weighted variance (squared error) or weighted mean
  // absolute deviation about the median (absolute error), summed over outputs.
  double weightedImpurity(const SampleList& samples) const;
  bool pure(const SampleList& samples) const;
  Router trainRouter(size_t feature, const StopCheck& stopCheck) const;
  void sizeNodeTables(Tree& tree, size_t nodeCount) const;
  void writeNodeStatistics(Tree& tree, size_t node, const SampleList& samples) const;
  void writeBinMetadata(ShapeFunctionNode& node, const SampleList& samples) const;

 private:
  const Labels& y;
  bool useSquaredError;
};
