#pragma once
// Threshold splitter for real targets under absolute error. A node's score is the
// sum over outputs of the weighted mean absolute deviation about the weighted
// median, which cannot be updated one sample at a time; so the side statistics stay
// empty, moving a sample does nothing, and every score and prediction is a range
// query on one WaveletTreeMAE per output over the sorted positions. The trees are
// owned and never change; the sorted rows are not owned and must outlive the splitter.
// Positions reach the trees as 32-bit ints: at most 2^31 - 1 samples.

#include <armadillo>
#include <cstddef>
#include <vector>

#include "split/candidates.h"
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

  AbsoluteErrorSplitter(const arma::Row<float>& sortedFeature, const arma::Row<float>& sortedWeights,
                        const arma::Mat<float>& sortedTargets);
  ~AbsoluteErrorSplitter() override;
  AbsoluteErrorSplitter(const AbsoluteErrorSplitter&) = delete;
  AbsoluteErrorSplitter& operator=(const AbsoluteErrorSplitter&) = delete;

  UnivariateSplitCandidate makeRoot() override;
  // Per output, the weighted median of the node's targets.
  std::vector<float> predict(const UnivariateSplitCandidate& candidate) override;
  // The statistics are ignored: the trees answer for positions start..end.
  double score(const Statistics& stats, size_t start, size_t end) override;
  double score(const UnivariateSplitCandidate& candidate) override;
  // Every node, even one never seen, has the same empty statistics.
  Statistics& getStats(const UnivariateSplitCandidate& candidate) override;
  Statistics makeEmptyStats() override;
  void moveSample(Statistics& from, Statistics& to, size_t pos) override;

 private:
  // Refuses more samples than 32-bit positions address, before any prefix is built.
  static const arma::Mat<float>& addressable(const arma::Mat<float>& sortedTargets);
  void deleteTrees();
};
