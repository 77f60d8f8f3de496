#pragma once
// One-vs-rest splitters over one-hot indicator rows: a sample has category f when
// X(f, sample) >= 0.5 (NaN is absent). For a node of the chain, findBestSplit picks
// the indicator row that best separates the present from the absent samples, and
// makeChildren builds the terminal present child and the absent child that may be
// split again. Nothing is cached: every statistic is recomputed from the sample list
// it is asked about. The matrices are not owned and must outlive the splitter; every
// index into them is bounds-checked ("Mat::operator(): index out of bounds").
//
// The rows of a node are scored in one pass over its samples: each side's sums of each row
// still run over that side's samples in list order, as `score` of the side's list forms them,
// so the scores are those of the partitioned lists without the lists being built.

#include <armadillo>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "split/candidates.h"
#include "split/learning_criterion.h"
#include "split/split_rules.h"
#include "split/stop_check.h"

template <class Stats, class Prediction>
class CategoricalSplitter {
 public:
  const arma::Mat<float>* X;
  const arma::Row<float>* sampleWeights;
  const std::vector<size_t>* featureIndices;
  // Asked before each row that a node's search scores one list at a time.
  StopCheck stopCheck;

  CategoricalSplitter(const arma::Mat<float>& X, const arma::Row<float>& sampleWeights,
                      const std::vector<size_t>& featureIndices)
      : X(&X), sampleWeights(&sampleWeights), featureIndices(&featureIndices) {}
  virtual ~CategoricalSplitter() = default;

  virtual Prediction predict(const std::vector<size_t>& samples) = 0;
  virtual double score(const std::vector<size_t>& samples) = 0;
  virtual std::vector<Stats> statsForSamples(const std::vector<size_t>& samples) = 0;

  // One row's two sides in a node: sample counts, weights and scores. The scores are filled
  // only for an admitted row, one whose sides both hold at least minLeafSize samples.
  struct RowSides {
    size_t presentCount = 0, absentCount = 0;
    double presentWeight = 0.0, absentWeight = 0.0;
    double presentScore = 0.0, absentScore = 0.0;
    bool admitted(size_t minLeafSize) const {
      return presentCount >= minLeafSize && absentCount >= minLeafSize;
    }
  };
  // The sides of each of `rows` over `samples`, as partitioning the list and scoring each
  // side would give them, and in `nodeScore` the score of `samples` itself (which this
  // default forms with `score`; the concrete splitters form the same sums in one pass).
  virtual std::vector<RowSides> scoreRows(const std::vector<size_t>& samples,
                                          const std::vector<unsigned long>& rows,
                                          size_t minLeafSize, double& nodeScore);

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

  // scoreRows in one pass over the samples in list order. For each sample,
  // prepare(sample, weight, terms) writes its `width` terms (its weight widened to double);
  // each row's side that the sample falls on adds the weight and the terms to its sums.
  // A term that is +0.0 leaves a sum as it was: a sum that starts at +0.0 never becomes -0.0,
  // so a sample may give 0 to the sums it has no part in. sideScore(sums, weight) then scores
  // each side of each admitted row, and the node's own sums, that is not empty and has
  // positive weight, as `score` of the list does; any other side scores 0.
  template <class Prepare, class SideScore>
  std::vector<RowSides> scoreRowsInOnePass(const std::vector<size_t>& samples,
                                           const std::vector<unsigned long>& rows,
                                           size_t minLeafSize, double& nodeScore, size_t width,
                                           Prepare prepare, SideScore sideScore) const;

 private:
  // Splits `samples` by `row` into its two sides, each in list order, given the number of
  // samples that have `row` set; the caller has checked X's bounds at `row` for each of them
  // already, so the values are read here without a check.
  void partition(const std::vector<size_t>& samples, size_t row, size_t presentCount,
                 std::vector<size_t>& present, std::vector<size_t>& absent) const;
  CategoricalSplitCandidate makeChild(const CategoricalSplitCandidate& parent,
                                      const std::vector<size_t>& samples, bool terminal);
  // The largest entry of a non-empty index list. Four running maxima, so that the pass goes at
  // the speed of reading the list rather than of one chain of comparisons.
  static size_t largestIndex(const std::vector<size_t>& list) {
    const size_t* entries = list.data();
    const size_t n = list.size();
    size_t largest[4] = {entries[0], entries[0], entries[0], entries[0]};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      for (size_t lane = 0; lane < 4; ++lane) {
        largest[lane] = std::max(largest[lane], entries[i + lane]);
      }
    }
    for (; i < n; ++i) largest[0] = std::max(largest[0], entries[i]);
    return std::max(std::max(largest[0], largest[1]), std::max(largest[2], largest[3]));
  }
};

template <class Stats, class Prediction>
template <class Prepare, class SideScore>
std::vector<typename CategoricalSplitter<Stats, Prediction>::RowSides>
CategoricalSplitter<Stats, Prediction>::scoreRowsInOnePass(const std::vector<size_t>& samples,
                                                           const std::vector<unsigned long>& rows,
                                                           size_t minLeafSize,
                                                           double& nodeScore, size_t width,
                                                           Prepare prepare,
                                                           SideScore sideScore) const {
  const arma::Mat<float>& features = *X;
  const arma::Row<float>& weights = *sampleWeights;
  // One checked read of X and of the weights at the largest row and sample lets the matrix
  // library report any index out of its bounds; the pass below then reads unchecked.
  if (!samples.empty()) {
    const size_t lastSample = largestIndex(samples);
    const float& lastWeight = weights(lastSample);
    static_cast<void>(lastWeight);
    if (!rows.empty()) {
      const float& lastValue = features(largestIndex(rows), lastSample);
      static_cast<void>(lastValue);
    }
  }
  // Side 2 * p is the present side of rows[p], 2 * p + 1 its absent side, and side
  // 2 * rows.size() the whole node; each side's sums are its weight, then its terms. Counts
  // need no order, so only present sides are counted.
  const size_t stride = width + 1;
  const size_t rowCount = rows.size();
  std::vector<double> sums((2 * rowCount + 1) * stride, 0.0);
  std::vector<size_t> presentCounts(rowCount, 0);
  std::vector<double> terms(stride);
  double* const sideSums = sums.data();
  double* const sampleTerms = terms.data();
  size_t* const present = presentCounts.data();
  const unsigned long* const rowList = rows.data();
  // Stride 0 stands for `stride`; a fixed one (one output of two classes, or one target)
  // lets the compiler unroll the additions.
  auto pass = [&](auto fixedStride) {
    constexpr size_t kFixed = decltype(fixedStride)::value;
    const size_t sideStride = kFixed != 0 ? kFixed : stride;
    for (size_t sample : samples) {
      const double weight = static_cast<double>(weights[sample]);
      sampleTerms[0] = weight;
      prepare(sample, weight, sampleTerms + 1);
      double* node = sideSums + 2 * rowCount * sideStride;
      for (size_t term = 0; term < sideStride; ++term) node[term] += sampleTerms[term];
      const float* column = features.colptr(sample);
      for (size_t position = 0; position < rowCount; ++position) {
        const bool set = split_rules::indicatorSet(column[rowList[position]]);
        present[position] += set ? 1 : 0;
        double* side = sideSums + (2 * position + (set ? 0 : 1)) * sideStride;
        for (size_t term = 0; term < sideStride; ++term) side[term] += sampleTerms[term];
      }
    }
  };
  if (stride == 3) {
    pass(std::integral_constant<size_t, 3>{});
  } else {
    pass(std::integral_constant<size_t, 0>{});
  }

  std::vector<RowSides> result(rowCount);
  auto scoreOf = [&](size_t side, size_t count) {
    const double* sideTotals = sideSums + side * stride;
    return count == 0 || sideTotals[0] <= 0.0 ? 0.0 : sideScore(sideTotals + 1, sideTotals[0]);
  };
  nodeScore = scoreOf(2 * rowCount, samples.size());
  for (size_t position = 0; position < rowCount; ++position) {
    RowSides& row = result[position];
    row.presentCount = presentCounts[position];
    row.absentCount = samples.size() - presentCounts[position];
    row.presentWeight = sideSums[2 * position * stride];
    row.absentWeight = sideSums[(2 * position + 1) * stride];
    if (!row.admitted(minLeafSize)) continue;
    row.absentScore = scoreOf(2 * position + 1, row.absentCount);
    row.presentScore = scoreOf(2 * position, row.presentCount);
  }
  return result;
}

template <class Stats, class Prediction>
void CategoricalSplitter<Stats, Prediction>::partition(const std::vector<size_t>& samples,
                                                       size_t row, size_t presentCount,
                                                       std::vector<size_t>& present,
                                                       std::vector<size_t>& absent) const {
  const size_t absentCount = samples.size() - std::min(presentCount, samples.size());
  // Every sample is written to both sides and kept on its own, so each side has one spare
  // entry; the counts come from the same test of the same values.
  present.resize(presentCount + 1);
  absent.resize(absentCount + 1);
  size_t presentEnd = 0, absentEnd = 0;
  const float* values = X->memptr() + row;
  const size_t rowsOfX = X->n_rows;
  for (size_t sample : samples) {
    if (presentEnd > presentCount || absentEnd > absentCount) {
      throw std::logic_error("categorical partition: side counts do not match the samples");
    }
    const bool set = split_rules::indicatorSet(values[sample * rowsOfX]);
    present[presentEnd] = sample;
    absent[absentEnd] = sample;
    presentEnd += set ? 1 : 0;
    absentEnd += set ? 0 : 1;
  }
  present.resize(presentEnd);
  absent.resize(absentEnd);
}

template <class Stats, class Prediction>
std::vector<typename CategoricalSplitter<Stats, Prediction>::RowSides>
CategoricalSplitter<Stats, Prediction>::scoreRows(const std::vector<size_t>& samples,
                                                  const std::vector<unsigned long>& rows,
                                                  size_t minLeafSize, double& nodeScore) {
  nodeScore = score(samples);
  std::vector<RowSides> sides(rows.size());
  std::vector<size_t> present, absent;
  const arma::Mat<float>& features = *X;
  for (size_t position = 0; position < rows.size(); ++position) {
    askStopCheck(stopCheck);
    RowSides& side = sides[position];
    size_t presentCount = 0;
    for (size_t sample : samples) {
      presentCount += split_rules::indicatorSet(features(rows[position], sample)) ? 1 : 0;
    }
    partition(samples, rows[position], presentCount, present, absent);
    side.presentCount = present.size();
    side.absentCount = absent.size();
    side.presentWeight = weightSum(present);
    side.absentWeight = weightSum(absent);
    if (!side.admitted(minLeafSize)) continue;
    side.absentScore = score(absent);
    side.presentScore = score(present);
  }
  return sides;
}

template <class Stats, class Prediction>
bool CategoricalSplitter<Stats, Prediction>::findBestSplit(CategoricalSplitCandidate& candidate,
                                                            size_t minLeafSize) {
  if (candidate.terminal) return false;
  const std::vector<size_t>& samples = candidate.samples;
  const double nodeWeight = weightSum(samples);
  if (samples.empty() || nodeWeight <= 0.0 || candidate.features.empty()) {
    score(samples);  // what it would report of a bad label or criterion, it reports here too
    candidate.gain = 0.0;
    return false;
  }

  double parent = 0.0;
  const std::vector<RowSides> sides = scoreRows(samples, candidate.features, minLeafSize, parent);
  double best = -std::numeric_limits<double>::infinity();
  bool recorded = false;
  size_t bestPosition = 0;
  for (size_t position = 0; position < sides.size(); ++position) {
    const RowSides& side = sides[position];
    if (!side.admitted(minLeafSize)) continue;
    const double gain = parent - (side.presentScore * side.presentWeight +
                                  side.absentScore * side.absentWeight) / nodeWeight;
    if (gain > best) {
      best = gain;
      bestPosition = position;
      recorded = true;
    }
  }

  if (!recorded) {
    candidate.gain = 0.0;
    return false;
  }
  const size_t bestFeature = candidate.features[bestPosition];
  std::vector<size_t> present, absent;
  partition(samples, bestFeature, sides[bestPosition].presentCount, present, absent);
  candidate.bestFeature = bestFeature;
  candidate.presentSamples = std::move(present);
  candidate.absentSamples = std::move(absent);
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
  std::vector<RowSides> scoreRows(const std::vector<size_t>& samples,
                                  const std::vector<unsigned long>& rows, size_t minLeafSize,
                                  double& nodeScore) override;
  // Per output, the summed weight of each class; a label at or above its output's
  // class count is rejected with std::invalid_argument.
  std::vector<std::vector<double>> classCounts(const std::vector<size_t>& samples) const;

 private:
  // The impurity of class weights laid out output after output, as `score` takes it of
  // classCounts.
  double impurityOf(const double* classWeights) const;
  // Where each output's class weights start in such a layout, and the total class count.
  std::vector<size_t> classOffsets;
  size_t totalClasses = 0;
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
  std::vector<RowSides> scoreRows(const std::vector<size_t>& samples,
                                  const std::vector<unsigned long>& rows, size_t minLeafSize,
                                  double& nodeScore) override;
  std::vector<float> wsForSamples(const std::vector<size_t>& samples) const;
  std::vector<float> ysForSamples(size_t output, const std::vector<size_t>& samples) const;
};
