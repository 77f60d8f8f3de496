#pragma once
// The discretizer class family: the routing root every tree node holds, the per-bin
// tables every discretizer reports, the two training interfaces, and the record of one
// logical feature they route on.
//
// The order of the virtual operations and the members of InnerDiscretizer are an
// interface shared with the tree model, which routes through them: they do not change.
// Invariants: `trained` is 0 or 1; once trained, the four per-bin tables have one entry
// per bin, and the last bin (the extra bin of the univariate and categorical
// discretizers) is always `leafStats.size() - 1`, never taken from `numLeaves_`.
// A stop check set on a discretizer (StoppableTraining) is asked by its Train alone.

#include <armadillo>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "split/learning_criterion.h"
#include "split/stop_check.h"

enum class DiscretizerInputKind : std::int32_t {
  Numeric = 0,
  Categorical = 1,
};

// One logical feature: a single numeric row of X, or the indicator rows of a one-hot group.
struct FeatureInfo {
  DiscretizerInputKind kind = DiscretizerInputKind::Numeric;
  arma::Col<unsigned long long> featureIndices;
};

class InnerDiscretizerBase {
 public:
  virtual ~InnerDiscretizerBase() = default;
  virtual size_t numLeaves() const = 0;
  virtual bool isTrained() const = 0;
  virtual void transform(const arma::Mat<float>& X, arma::Row<unsigned long>& bins) const = 0;
  virtual size_t routeToBin(const std::vector<float>& featureValues) const = 0;
};

template <typename Stats>
class InnerDiscretizer : public InnerDiscretizerBase {
 public:
  size_t numLeaves() const override { return numLeaves_; }
  bool isTrained() const override { return trained == 1; }

  virtual const std::vector<std::vector<unsigned long long>>& inSampleDiscretizations() const {
    requireTrained();
    return inSampleDiscretizations_;
  }
  virtual std::vector<std::vector<unsigned long long>>& inSampleDiscretizations() {
    requireTrained();
    return inSampleDiscretizations_;
  }
  virtual const std::vector<size_t>& leafNumSamples() const {
    requireTrained();
    return leafNumSamples_;
  }
  virtual std::vector<size_t>& leafNumSamples() {
    requireTrained();
    return leafNumSamples_;
  }
  virtual const std::vector<double>& leafNodeWeights() const {
    requireTrained();
    return leafNodeWeights_;
  }
  virtual std::vector<double>& leafNodeWeights() {
    requireTrained();
    return leafNodeWeights_;
  }

  // Empties the four per-bin tables.
  void clearBinTables() {
    inSampleDiscretizations_.clear();
    leafNumSamples_.clear();
    leafNodeWeights_.clear();
    leafStats.clear();
  }
  void reserveBins(size_t bins) {
    inSampleDiscretizations_.reserve(bins);
    leafNumSamples_.reserve(bins);
    leafNodeWeights_.reserve(bins);
    leafStats.reserve(bins);
  }
  // Appends one bin to the four tables: its training samples, their statistics and weight.
  void appendBin(std::vector<unsigned long long> samples, std::vector<Stats> stats,
                 double weight) {
    leafNumSamples_.push_back(samples.size());
    inSampleDiscretizations_.push_back(std::move(samples));
    leafStats.push_back(std::move(stats));
    leafNodeWeights_.push_back(weight);
  }
  // Back to untrained with no bins.
  void forgetTraining() {
    trained = 0;
    numLeaves_ = 0;
    clearBinTables();
  }

  void requireTrained() const {
    if (trained != 1) {
      throw std::runtime_error("Cannot use discretizer outputs without first training it");
    }
  }

  int trained = 0;
  std::vector<std::vector<unsigned long long>> inSampleDiscretizations_;
  std::vector<size_t> leafNumSamples_;
  std::vector<double> leafNodeWeights_;
  std::vector<std::vector<Stats>> leafStats;
  size_t numLeaves_ = 0;
};

class ClassificationDiscretizer : public virtual InnerDiscretizer<std::vector<double>> {
 public:
  ~ClassificationDiscretizer() override = default;
  virtual void Train(const arma::Mat<float>& X, arma::Col<unsigned long long>& features,
                     const arma::Mat<unsigned long>& y,
                     const std::vector<unsigned long>& numClasses, unsigned long minLeafSize,
                     double minGainSplit, unsigned long maxDepth, unsigned long maxLeafNodes,
                     const arma::Row<float>& sample_weight) = 0;
};

class RegressionDiscretizer : public virtual InnerDiscretizer<std::vector<double>> {
 public:
  ~RegressionDiscretizer() override = default;
  virtual void Train(const arma::Mat<float>& X, arma::Col<unsigned long long>& features,
                     const arma::Mat<float>& y, unsigned long minLeafSize, double minGainSplit,
                     unsigned long maxDepth, unsigned long maxLeafNodes,
                     const arma::Row<float>& sample_weight) = 0;
};

// The stop check of a discretizer's training runs, kept beside the routing interface rather
// than in it, so that Train keeps its signature: a caller sets it for the runs it may want to
// stop, each Train asks it while it grows the tree, and a stopped Train fails as any other
// failed Train does.
class StoppableTraining {
 public:
  StopCheck stopCheck;
};

class UnivariateThresholds {
 public:
  virtual ~UnivariateThresholds() = default;
  virtual const std::vector<double>& thresholds() const = 0;
};
