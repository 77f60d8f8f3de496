#include "split/absolute_error_splitter.h"

#include <limits>
#include <stdexcept>

AbsoluteErrorSplitter::AbsoluteErrorSplitter(const arma::Row<float>& sortedFeature,
                                             const arma::Row<float>& sortedWeights,
                                             const arma::Mat<float>& sortedTargets)
    : Base(sortedFeature, sortedWeights, addressable(sortedTargets).n_rows),
      sortedTargets(&sortedTargets),
      nOutputs(sortedTargets.n_rows),
      emptyStats(sortedTargets.n_rows) {
  trees.reserve(nOutputs);
  try {
    for (size_t k = 0; k < nOutputs; ++k) {
      const arma::Row<float> targets = sortedTargets.row(k);
      trees.push_back(new WaveletTreeMAE(targets, sortedWeights));
    }
  } catch (...) {
    deleteTrees();
    throw;
  }
}

const arma::Mat<float>& AbsoluteErrorSplitter::addressable(const arma::Mat<float>& sortedTargets) {
  if (sortedTargets.n_cols > static_cast<arma::uword>(std::numeric_limits<int>::max()))
    throw std::length_error(
        "AbsoluteErrorSplitter: at most 2147483647 samples are supported (positions are 32-bit)");
  return sortedTargets;
}

AbsoluteErrorSplitter::~AbsoluteErrorSplitter() { deleteTrees(); }

void AbsoluteErrorSplitter::deleteTrees() {
  for (WaveletTreeMAE* tree : trees) delete tree;
  trees.clear();
}

UnivariateSplitCandidate AbsoluteErrorSplitter::makeRoot() {
  const size_t n = sortedTargets->n_cols;
  UnivariateSplitCandidate root{};
  root.end = n - 1;
  root.numSamples = n;
  root.weightSum = weightPrefix.at(n) - weightPrefix.at(0);
  root.impurity = score(makeEmptyStats(), 0, n - 1);
  root.upperBound = std::numeric_limits<double>::infinity();
  return root;
}

std::vector<float> AbsoluteErrorSplitter::predict(const UnivariateSplitCandidate& candidate) {
  std::vector<float> medians(nOutputs);
  const int start = static_cast<int>(candidate.start);
  const int end = static_cast<int>(candidate.end);
  for (size_t k = 0; k < nOutputs; ++k) {
    medians[k] = static_cast<float>(trees[k]->quantileStatsForMedian(start, end).median);
  }
  return medians;
}

double AbsoluteErrorSplitter::score(const Statistics&, size_t start, size_t end) {
  double deviation = 0.0;
  for (const WaveletTreeMAE* tree : trees) {
    deviation += tree->quantileStatsForMedian(static_cast<int>(start), static_cast<int>(end)).mae;
  }
  return deviation;
}

double AbsoluteErrorSplitter::score(const UnivariateSplitCandidate& candidate) {
  return score(makeEmptyStats(), candidate.start, candidate.end);
}

AbsoluteErrorSplitter::Statistics& AbsoluteErrorSplitter::getStats(const UnivariateSplitCandidate&) {
  return emptyStats;
}

AbsoluteErrorSplitter::Statistics AbsoluteErrorSplitter::makeEmptyStats() {
  return Statistics(nOutputs);
}

void AbsoluteErrorSplitter::moveSample(Statistics&, Statistics&, size_t) {}
