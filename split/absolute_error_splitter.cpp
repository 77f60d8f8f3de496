#include "split/absolute_error_splitter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "split/split_rules.h"

namespace {

// Thresholds between two whose deviations are computed; a bound over each such span rules
// the whole span out at once.
constexpr size_t kBoundSpan = 64;

}  // namespace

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
  boundRounding(sortedTargets, sortedWeights);
}

void AbsoluteErrorSplitter::boundRounding(const arma::Mat<float>& sortedTargets,
                                          const arma::Row<float>& sortedWeights) {
  constexpr double kExactSums = 4503599627370496.0;  // 2^52: whole numbers below add exactly
  double totalWeight = 0.0;
  for (const float weight : sortedWeights) {
    if (!(weight >= 0.0f) || !split_rules::finiteValue(weight) || std::floor(weight) != weight) return;
    totalWeight += weight;
  }
  if (!(totalWeight < kExactSums)) return;
  double largestTargets = 0.0;  // sum over outputs of the largest |target|
  for (size_t k = 0; k < nOutputs; ++k) {
    double largest = 0.0;
    for (size_t p = 0; p < sortedTargets.n_cols; ++p) {
      const float target = sortedTargets(k, p);
      if (!split_rules::finiteValue(target)) return;
      largest = std::max(largest, std::fabs(static_cast<double>(target)));
    }
    largestTargets += largest;
  }
  // Every target sum is a difference of prefix sums over at most n terms, added along at most
  // 64 tree nodes; each term and each weighted median times a weight is at most
  // totalWeight * largestTargets. The factors are generous multiples of the textbook
  // bounds, for both sides and their combination into the objective.
  const double n = static_cast<double>(sortedWeights.n_elem);
  roundingSlack = 6.0 * std::numeric_limits<double>::epsilon() * (400.0 * n + 20000.0) *
                  totalWeight * largestTargets;
  lossBoundsHold = true;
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
  return sideScore(start, end);
}

double AbsoluteErrorSplitter::scoreAlong(std::vector<MedianPath>& paths, size_t start,
                                         size_t end) const {
  double deviation = 0.0;
  for (size_t k = 0; k < nOutputs; ++k) {
    deviation += trees[k]
                     ->quantileStatsForMedian(static_cast<int>(start), static_cast<int>(end), paths[k])
                     .mae;
  }
  return deviation;
}

double AbsoluteErrorSplitter::sideScore(size_t start, size_t end) const {
  double deviation = 0.0;
  for (const WaveletTreeMAE* tree : trees) {
    deviation += tree->quantileStatsForMedian(static_cast<int>(start), static_cast<int>(end)).mae;
  }
  return deviation;
}

// The scan's thresholds are the positions h from `first` to `last` whose two values are
// separable. Bounded positions g are taken every kBoundSpan thresholds and at `last`, and
// the objective -(right deviation) - (left deviation) of each separable one is computed as
// the scan computes it; `best` is the largest. For h between two bounded positions a < b,
// the left deviation is at least that of a and the right one at least that of b, so the
// objective at h is at most -(right deviation of b) - (left deviation of a), give or take
// the rounding slack: below `best`, every such h loses to a threshold the scan also scores.
// A bounded position whose own objective is below `best` loses too. Only the first
// threshold of the largest objective can win, and it is never ruled out.
AbsoluteErrorSplitter::LosingThresholds AbsoluteErrorSplitter::losingThresholds(
    const UnivariateSplitCandidate& candidate, size_t minLeafSize) const {
  LosingThresholds losing;
  const size_t start = candidate.start, end = candidate.end;
  if (!lossBoundsHold || minLeafSize > candidate.numSamples / 2 || !(candidate.weightSum > 0.0) ||
      start + 1 > end || end >= sortedFeature->n_elem || end >= sortedTargets->n_cols ||
      end + 1 >= weightPrefix.size())
    return losing;
  const float* values = sortedFeature->memptr();
  // A value that is not finite stops or fails the scan; such nodes are scanned in full.
  for (size_t p = start; p <= end; ++p)
    if (!split_rules::finiteValue(values[p])) return losing;
  const size_t first = start + std::max<size_t>(minLeafSize, 1) - 1;
  const size_t last = std::min(end - 1, end - minLeafSize);
  if (first > last) return losing;

  std::vector<size_t> bounded;
  for (size_t g = first; g < last; g += kBoundSpan) bounded.push_back(g);
  bounded.push_back(last);
  const double* prefix = weightPrefix.data();
  std::vector<double> leftDeviation(bounded.size()), rightDeviation(bounded.size()),
      objective(bounded.size());
  double best = -std::numeric_limits<double>::infinity();
  for (size_t j = 0; j < bounded.size(); ++j) {
    const size_t h = bounded[j];
    const double leftWeight = prefix[h + 1] - prefix[start];
    const double rightWeight = prefix[end + 1] - prefix[h + 1];
    const double leftImpurity = sideScore(start, h), rightImpurity = sideScore(h + 1, end);
    leftDeviation[j] = leftImpurity * leftWeight;
    rightDeviation[j] = rightImpurity * rightWeight;
    objective[j] = -(rightImpurity * rightWeight) - leftImpurity * leftWeight;
    if (split_rules::separable(values[h], values[h + 1])) best = std::max(best, objective[j]);
  }
  if (best == -std::numeric_limits<double>::infinity()) return losing;

  losing.first = first;
  losing.flags.assign(last - first + 1, 0);
  for (size_t j = 0; j < bounded.size(); ++j) {
    losing.flags[bounded[j] - first] = objective[j] < best;
    if (j + 1 == bounded.size()) break;
    const double bound = -rightDeviation[j + 1] - leftDeviation[j] + roundingSlack;
    if (bound < best)
      std::fill(losing.flags.begin() + (bounded[j] + 1 - first),
                losing.flags.begin() + (bounded[j + 1] - first), 1);
  }
  return losing;
}

bool AbsoluteErrorSplitter::findBestSplit(UnivariateSplitCandidate& candidate, size_t minLeafSize) {
  // Every threshold that may win is scored as score() scores it: the paths only spare
  // descents.
  struct PathOps {
    const AbsoluteErrorSplitter& splitter;
    size_t nodeStart;
    LosingThresholds losing;
    std::vector<MedianPath> lowerPaths;
    std::vector<MedianPath> upperPaths;
    Statistics toScan(const Statistics& stats) const { return stats; }
    Statistics fromScan(Statistics&& stats) const { return std::move(stats); }
    void moveSample(Statistics&, Statistics&, size_t) {}
    // The lower side always starts at the node's start, the upper side after it.
    double score(const Statistics&, size_t start, size_t end) {
      const bool lower = start == nodeStart;
      if (losing.loses(lower ? end : start - 1)) {
        const double weight = splitter.weightPrefix[end + 1] - splitter.weightPrefix[start];
        return weight > 0.0 ? std::numeric_limits<double>::infinity() : 0.0;
      }
      return splitter.scoreAlong(lower ? lowerPaths : upperPaths, start, end);
    }
  } ops{*this, candidate.start, losingThresholds(candidate, minLeafSize),
        std::vector<MedianPath>(nOutputs), std::vector<MedianPath>(nOutputs)};
  return scanThresholds<true>(ops, candidate, minLeafSize);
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
