#pragma once
// Threshold splitter for real targets under absolute error. A node's score is the
// sum over outputs of the weighted mean absolute deviation about the weighted
// median, which cannot be updated one sample at a time; so the side statistics stay
// empty, moving a sample does nothing, and every score and prediction is a range
// query on one WaveletTreeMAE per output over the sorted positions. With whole-number
// weights the threshold search scores only the thresholds that may win, since a side's
// total deviation never shrinks as it gains samples; it finds the split a full scan finds.
// The trees are owned and never change; the sorted rows are not owned and must outlive the
// splitter.
// Positions reach the trees as 32-bit ints: at most 2^31 - 1 samples.

#include <armadillo>
#include <cstddef>
#include <vector>

#include "split/candidates.h"
#include "split/split_rules.h"
#include "split/splitter.h"
#include "split/wavelet_tree.h"

class AbsoluteErrorSplitter : public Splitter<std::vector<double>, std::vector<float>> {
 public:
  using Base = Splitter<std::vector<double>, std::vector<float>>;
  using Statistics = std::vector<std::vector<double>>;

  // One row per output, one column per sorted position; not owned.
  const arma::Mat<float>* sortedTargets = nullptr;
  size_t nOutputs = 0;
  std::vector<WaveletTreeMAE*> trees;
  Statistics emptyStats;

  // `stopCheck` is asked while the trees are built (see WaveletTreeMAE).
  AbsoluteErrorSplitter(const arma::Row<float>& sortedFeature, const arma::Row<float>& sortedWeights,
                        const arma::Mat<float>& sortedTargets,
                        const StopCheck& stopCheck = StopCheck());
  ~AbsoluteErrorSplitter() override;
  AbsoluteErrorSplitter(const AbsoluteErrorSplitter&) = delete;
  AbsoluteErrorSplitter& operator=(const AbsoluteErrorSplitter&) = delete;

  UnivariateSplitCandidate makeRoot() override;
  // Per output, the weighted median of the node's targets.
  std::vector<float> predict(const UnivariateSplitCandidate& candidate) override;
  // The statistics are ignored: the trees answer for positions start..end.
  double score(const Statistics& stats, size_t start, size_t end) override;
  double score(const UnivariateSplitCandidate& candidate) override;
  // The base's scan, fed the side scores of the thresholds that may win (see
  // winnableThresholds); every other threshold scores an infinite deviation on each side of
  // positive weight, so the scan never takes it, and the split found is the full scan's.
  bool findBestSplit(UnivariateSplitCandidate& candidate, size_t minLeafSize) override;
  // Every node, even one never seen, has the same empty statistics.
  Statistics& getStats(const UnivariateSplitCandidate& candidate) override;
  // A copy, as every node shares the one empty record.
  Statistics takeStats(const UnivariateSplitCandidate& candidate) override { return getStats(candidate); }
  Statistics makeEmptyStats() override;
  void moveSample(Statistics& from, Statistics& to, size_t pos) override;

  // The room for rounding that the threshold bound leaves, for whole-number weights of
  // total `totalWeight` and finite targets: `targetMass` is the sum over outputs and
  // positions of |w * y|, `largestTargets` the sum over outputs of the largest |y|.
  static double roundingAllowance(size_t positions, size_t outputs, double targetMass,
                                  double largestTargets, double totalWeight);

 private:
  // Refuses more samples than 32-bit positions address, before any prefix is built.
  static const arma::Mat<float>& addressable(const arma::Mat<float>& sortedTargets);
  // One threshold (the last position of the lower side) and its two side scores.
  struct ScoredThreshold {
    size_t position;
    double lowerScore;
    double upperScore;
  };
  // The scored thresholds of one node, in position order. When `bounded`, every other
  // threshold of the node that the scan scores provably loses to one of them.
  struct WinnableThresholds {
    bool bounded = false;
    size_t first = 0;  // the thresholds bounded are the separable ones in first..last
    size_t last = 0;
    std::vector<ScoredThreshold> scored;
    // True for a threshold that the bound covered: one of them that was not scored lost.
    // Any other threshold the scan asks about is scored in full.
    bool ruledOut(size_t h, const float* values) const {
      return bounded && first <= h && h <= last && split_rules::separable(values[h], values[h + 1]);
    }
  };

  void deleteTrees();
  void boundRounding(const arma::Mat<float>& sortedTargets, const arma::Row<float>& sortedWeights);
  double sideScore(size_t start, size_t end) const;
  WinnableThresholds winnableThresholds(const UnivariateSplitCandidate& candidate,
                                        size_t minLeafSize) const;

  // A side's deviation (score times weight) only grows as the side gains samples. With
  // whole-number weights every weight sum is exact, so a side's score is that of a true
  // weighted median up to the rounding of the w * y sums, which roundingSlack bounds for a
  // comparison of objectives. Without such weights, or with a target that is not finite, no
  // threshold is ruled out.
  bool lossBoundsHold = false;
  double roundingSlack = 0.0;
  // Splitting a range in two costs at least the deviations of its pairs of neighbours that
  // stay whole: prefix sums over the pairs (2i, 2i + 1) and over (2i + 1, 2i + 2) of
  // min(w, w') * |y - y'|, summed over the outputs (see pairedDeviation).
  std::vector<double> evenPairPrefix;
  std::vector<double> oddPairPrefix;
  double pairedDeviation(size_t first, size_t last) const;
};
