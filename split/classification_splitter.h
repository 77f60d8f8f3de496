#pragma once
// Threshold splitters for class labels. A side's statistics hold, per output k,
// numClasses[k] summed weights indexed by label. Every label of output k must be
// below numClasses[k]; a label that is not is rejected with std::invalid_argument
// before it can index the statistics.
// The criterion is a template parameter of the concrete splitters, so the threshold
// scan calls the impurity and the sample move directly, not through the virtual table.

#include <armadillo>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <vector>

#include "split/candidates.h"
#include "split/criterion.h"
#include "split/splitter.h"

class ClassificationSplitter : public Splitter<std::vector<double>, std::vector<unsigned long>> {
 public:
  using Base = Splitter<std::vector<double>, std::vector<unsigned long>>;
  using Statistics = std::vector<std::vector<double>>;

  // One row per output, one column per sorted position; not owned.
  const arma::Mat<unsigned long>* sortedLabels = nullptr;
  std::vector<unsigned long> numClasses;
  size_t nOutputs = 0;

  ClassificationSplitter() = default;
  ClassificationSplitter(const arma::Row<float>& sortedFeature, const arma::Row<float>& sortedWeights,
                         const arma::Mat<unsigned long>& sortedLabels,
                         const std::vector<unsigned long>& numClasses)
      : Base(sortedFeature, sortedWeights, numClasses.size()),
        sortedLabels(&sortedLabels),
        numClasses(numClasses),
        nOutputs(numClasses.size()) {}

  UnivariateSplitCandidate makeRoot() override {
    const size_t n = sortedLabels->n_cols;
    Statistics stats = makeEmptyStats();
    for (size_t p = 0; p < n; ++p) {
      const double weight = (*sortedWeights)(p);
      for (size_t k = 0; k < nOutputs; ++k) stats[k][labelAt<true>(k, p)] += weight;
    }
    return cacheRoot(stats, n);
  }

  // Per output, the class of largest weight; the first on ties, 0 without classes.
  std::vector<unsigned long> predict(const UnivariateSplitCandidate& candidate) override {
    const Statistics& stats = getStats(candidate);
    std::vector<unsigned long> prediction(nOutputs, 0);
    for (size_t k = 0; k < nOutputs; ++k) {
      const std::vector<double>& classWeights = stats.at(k);
      for (size_t label = 1; label < classWeights.size(); ++label) {
        if (classWeights[label] > classWeights[prediction[k]]) prediction[k] = label;
      }
    }
    return prediction;
  }

  Statistics makeEmptyStats() override {
    Statistics stats(nOutputs);
    for (size_t k = 0; k < nOutputs; ++k) stats[k].assign(numClasses.at(k), 0.0);
    return stats;
  }

  void moveSample(Statistics& from, Statistics& to, size_t pos) override {
    transferSample<true>(from, to, pos);
  }

 protected:
  // The label of output k at a sorted position, checked against its class count.
  template <bool CheckedAccess>
  unsigned long labelAt(size_t k, size_t pos) const {
    const unsigned long label = CheckedAccess ? (*sortedLabels)(k, pos) : sortedLabels->at(k, pos);
    const unsigned long classCount = CheckedAccess ? numClasses.at(k) : numClasses[k];
    if (label >= classCount) {
      throw std::invalid_argument("ClassificationSplitter: label must be below the class count of its output");
    }
    return label;
  }

  template <bool CheckedAccess>
  void transferSample(Statistics& from, Statistics& to, size_t pos) {
    const double weight = CheckedAccess ? (*sortedWeights)(pos) : sortedWeights->at(pos);
    for (size_t k = 0; k < nOutputs; ++k) {
      const unsigned long label = labelAt<CheckedAccess>(k, pos);
      to[k][label] += weight;
      from[k][label] -= weight;
    }
  }

  // The scan of a concrete criterion: unchecked reads and a direct impurity call
  // when the node lies inside every sorted row, the checked virtual scan otherwise
  // (so an out-of-range node fails exactly where a checked read would).
  template <class Impurity>
  bool findBestSplitWith(UnivariateSplitCandidate& candidate, size_t minLeafSize, Impurity impurity) {
    const bool inRange = scanStaysInRows(candidate) && candidate.end < sortedWeights->n_elem &&
                         candidate.end < sortedLabels->n_cols && nOutputs <= sortedLabels->n_rows &&
                         nOutputs <= numClasses.size();
    if (!inRange) return Base::findBestSplit(candidate, minLeafSize);
    struct UncheckedOps {
      ClassificationSplitter& splitter;
      Impurity impurity;
      void moveSample(Statistics& from, Statistics& to, size_t pos) {
        splitter.transferSample<false>(from, to, pos);
      }
      double score(const Statistics& stats, size_t, size_t) { return impurity(stats); }
    } ops{*this, impurity};
    return scanThresholds<false>(ops, candidate, minLeafSize);
  }
};

// The two criteria differ only in the impurity of a side; the positions are ignored.
template <double (*Impurity)(const std::vector<std::vector<double>>&)>
class ClassificationCriterionSplitter : public ClassificationSplitter {
 public:
  using ClassificationSplitter::ClassificationSplitter;

  double score(const Statistics& stats, size_t, size_t) override { return Impurity(stats); }
  double score(const UnivariateSplitCandidate& candidate) override {
    return score(getStats(candidate), candidate.start, candidate.end);
  }
  bool findBestSplit(UnivariateSplitCandidate& candidate, size_t minLeafSize) override {
    return findBestSplitWith(candidate, minLeafSize, [](const Statistics& stats) { return Impurity(stats); });
  }
};

class GiniSplitter final : public ClassificationCriterionSplitter<&Criterion::gini> {
 public:
  using ClassificationCriterionSplitter::ClassificationCriterionSplitter;
};

class EntropySplitter final : public ClassificationCriterionSplitter<&Criterion::entropy> {
 public:
  using ClassificationCriterionSplitter::ClassificationCriterionSplitter;
};
