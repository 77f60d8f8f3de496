#pragma once
// One-vs-rest splitters over one-hot indicator rows: a sample has category f when
// X(f, sample) >= 0.5 (NaN is absent). For a node of the chain, findBestSplit picks
// the indicator row that best separates the present from the absent samples, and
// makeChildren builds the terminal present child and the absent child that may be
// split again. Nothing is cached: every statistic is recomputed from the sample list
// it is asked about. The matrices are not owned and must outlive the splitter; every
// access to them is bounds-checked.

#include <armadillo>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "split/candidates.h"
#include "split/learning_criterion.h"
#include "split/split_rules.h"

template <class Stats, class Prediction>
class CategoricalSplitter {
 public:
  const arma::Mat<float>* X;
  const arma::Row<float>* sampleWeights;
  const std::vector<size_t>* featureIndices;

  CategoricalSplitter(const arma::Mat<float>& X, const arma::Row<float>& sampleWeights,
                      const std::vector<size_t>& featureIndices)
      : X(&X), sampleWeights(&sampleWeights), featureIndices(&featureIndices) {}
  virtual ~CategoricalSplitter() = default;

  virtual Prediction predict(const std::vector<size_t>& samples) = 0;
  virtual double score(const std::vector<size_t>& samples) = 0;
  virtual std::vector<Stats> statsForSamples(const std::vector<size_t>& samples) = 0;

  // Records the best indicator split of the candidate; false (gain 0) when none
  // qualifies. Among equal gains the row listed first wins; a NaN gain never wins.
  bool findBestSplit(CategoricalSplitCandidate& candidate, size_t minLeafSize);
  // {absent child, present child}; the present child is terminal.
  std::vector<CategoricalSplitCandidate> makeChildren(const CategoricalSplitCandidate& parent);

 protected:
  // Summed in list order, each weight widened to double.
  double weightSum(const std::vector<size_t>& samples) const {
    double total = 0.0;
    for (size_t sample : samples) total += static_cast<double>((*sampleWeights)(sample));
    return total;
  }

 private:
  CategoricalSplitCandidate makeChild(const CategoricalSplitCandidate& parent,
                                      const std::vector<size_t>& samples, bool terminal);
};

template <class Stats, class Prediction>
bool CategoricalSplitter<Stats, Prediction>::findBestSplit(CategoricalSplitCandidate& candidate,
                                                            size_t minLeafSize) {
  if (candidate.terminal) return false;
  const std::vector<size_t>& samples = candidate.samples;
  const double parent = score(samples);
  const double nodeWeight = weightSum(samples);
  if (samples.empty() || nodeWeight <= 0.0 || candidate.features.empty()) {
    candidate.gain = 0.0;
    return false;
  }

  const arma::Mat<float>& features = *X;
  double best = -std::numeric_limits<double>::infinity();
  bool recorded = false;
  size_t bestFeature = 0;
  std::vector<size_t> present, absent, bestPresent, bestAbsent;
  for (size_t feature : candidate.features) {
    present.clear();
    absent.clear();
    present.reserve(samples.size());
    absent.reserve(samples.size());
    double presentWeight = 0.0, absentWeight = 0.0;  // each side summed in its own order
    for (size_t sample : samples) {
      const double weight = static_cast<double>((*sampleWeights)(sample));
      if (split_rules::indicatorSet(features(feature, sample))) {
        present.push_back(sample);
        presentWeight += weight;
      } else {
        absent.push_back(sample);
        absentWeight += weight;
      }
    }
    if (present.size() < minLeafSize || absent.size() < minLeafSize) continue;
    const double absentScore = score(absent);
    const double presentScore = score(present);
    const double gain = parent - (presentScore * presentWeight + absentScore * absentWeight) / nodeWeight;
    if (gain > best) {
      best = gain;
      bestFeature = feature;
      std::swap(present, bestPresent);
      std::swap(absent, bestAbsent);
      recorded = true;
    }
  }

  if (!recorded) {
    candidate.gain = 0.0;
    return false;
  }
  candidate.bestFeature = bestFeature;
  candidate.presentSamples = std::move(bestPresent);
  candidate.absentSamples = std::move(bestAbsent);
  candidate.gain = best;
  return true;
}

template <class Stats, class Prediction>
std::vector<CategoricalSplitCandidate> CategoricalSplitter<Stats, Prediction>::makeChildren(
    const CategoricalSplitCandidate& parent) {
  std::vector<CategoricalSplitCandidate> children;
  children.reserve(2);
  children.push_back(makeChild(parent, parent.absentSamples, false));
  for (size_t feature : parent.features) {
    if (feature != parent.bestFeature) children.back().features.push_back(feature);
  }
  children.push_back(makeChild(parent, parent.presentSamples, true));
  return children;
}

template <class Stats, class Prediction>
CategoricalSplitCandidate CategoricalSplitter<Stats, Prediction>::makeChild(
    const CategoricalSplitCandidate& parent, const std::vector<size_t>& samples, bool terminal) {
  CategoricalSplitCandidate child;
  child.depth = parent.depth + 1;
  child.nodeId = 0;
  child.samples = samples;
  child.numSamples = samples.size();
  child.weightSum = weightSum(samples);
  child.impurity = score(samples);
  child.gain = 0.0;
  child.bestFeature = 0;
  child.terminal = terminal;
  return child;
}

class CategoricalClassificationSplitter
    : public CategoricalSplitter<std::vector<double>, std::vector<unsigned long>> {
 public:
  const arma::Mat<unsigned long>* y;
  std::vector<unsigned long> numClasses;
  size_t nOutputs;
  LearningCriterion criterion;

  CategoricalClassificationSplitter(const arma::Mat<float>& X, const arma::Row<float>& sampleWeights,
                                    const std::vector<size_t>& featureIndices,
                                    const arma::Mat<unsigned long>& y,
                                    const std::vector<unsigned long>& numClasses,
                                    LearningCriterion criterion);

  std::vector<unsigned long> predict(const std::vector<size_t>& samples) override;
  double score(const std::vector<size_t>& samples) override;
  std::vector<std::vector<double>> statsForSamples(const std::vector<size_t>& samples) override;
  // Per output, the summed weight of each class; a label at or above its output's
  // class count is rejected with std::invalid_argument.
  std::vector<std::vector<double>> classCounts(const std::vector<size_t>& samples) const;
};

class CategoricalRegressionSplitter
    : public CategoricalSplitter<std::vector<double>, std::vector<float>> {
 public:
  const arma::Mat<float>* y;
  size_t nOutputs;
  LearningCriterion criterion;

  CategoricalRegressionSplitter(const arma::Mat<float>& X, const arma::Row<float>& sampleWeights,
                                const std::vector<size_t>& featureIndices, const arma::Mat<float>& y,
                                LearningCriterion criterion);

  std::vector<float> predict(const std::vector<size_t>& samples) override;
  double score(const std::vector<size_t>& samples) override;
  std::vector<std::vector<double>> statsForSamples(const std::vector<size_t>& samples) override;
  std::vector<float> wsForSamples(const std::vector<size_t>& samples) const;
  std::vector<float> ysForSamples(size_t output, const std::vector<size_t>& samples) const;
};
