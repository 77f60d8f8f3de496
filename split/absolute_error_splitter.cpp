#include "split/absolute_error_splitter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <stack>
#include <stdexcept>
#include <utility>

#include "split/split_rules.h"

namespace {

// Spans of at most this many thresholds are searched in position order.
constexpr size_t kShortSpan = 64;

}  // namespace

AbsoluteErrorSplitter::AbsoluteErrorSplitter(const arma::Row<float>& sortedFeature,
                                             const arma::Row<float>& sortedWeights,
                                             const arma::Mat<float>& sortedTargets,
                                             const StopCheck& stopCheck)
    : Base(sortedFeature, sortedWeights, addressable(sortedTargets).n_rows),
      sortedTargets(&sortedTargets),
      nOutputs(sortedTargets.n_rows),
      emptyStats(sortedTargets.n_rows) {
  trees.reserve(nOutputs);
  try {
    for (size_t k = 0; k < nOutputs; ++k) {
      const arma::Row<float> targets = sortedTargets.row(k);
      trees.push_back(new WaveletTreeMAE(targets, sortedWeights, stopCheck));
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
  double targetMass = 0.0;      // sum over outputs and positions of |w * y|
  double largestTargets = 0.0;  // sum over outputs of the largest |y|
  for (size_t k = 0; k < nOutputs; ++k) {
    double largest = 0.0;
    for (size_t p = 0; p < sortedTargets.n_cols; ++p) {
      const float target = sortedTargets(k, p);
      if (!split_rules::finiteValue(target)) return;
      const double magnitude = std::fabs(static_cast<double>(target));
      targetMass += static_cast<double>(sortedWeights(p)) * magnitude;
      largest = std::max(largest, magnitude);
    }
    largestTargets += largest;
  }
  roundingSlack = roundingAllowance(sortedWeights.n_elem, nOutputs, targetMass, largestTargets,
                                    totalWeight);
  lossBoundsHold = true;

  const size_t positions = sortedWeights.n_elem;
  auto pairDeviation = [&](size_t p) {  // of positions p and p + 1
    const double weight = std::min(sortedWeights(p), sortedWeights(p + 1));
    double deviation = 0.0;
    for (size_t k = 0; k < nOutputs; ++k)
      deviation += weight * std::fabs(static_cast<double>(sortedTargets(k, p)) - sortedTargets(k, p + 1));
    return deviation;
  };
  evenPairPrefix.assign(positions / 2 + 1, 0.0);
  for (size_t i = 0; 2 * i + 1 < positions; ++i)
    evenPairPrefix[i + 1] = evenPairPrefix[i] + pairDeviation(2 * i);
  oddPairPrefix.assign(positions > 0 ? (positions - 1) / 2 + 1 : 1, 0.0);
  for (size_t i = 0; 2 * i + 2 < positions; ++i)
    oddPairPrefix[i + 1] = oddPairPrefix[i] + pairDeviation(2 * i + 1);
}

// The least that cutting positions first..last into a lower and an upper part adds to the
// deviations of the two parts: a cut after an odd position leaves every pair (2i, 2i + 1)
// whole, one after an even position every pair (2i + 1, 2i + 2), and the deviation of a
// union of parts is at least the sum of theirs.
double AbsoluteErrorSplitter::pairedDeviation(size_t first, size_t last) const {
  auto pairsWithin = [](const std::vector<double>& prefix, size_t offset, size_t first, size_t last) {
    // pairs (2i + offset, 2i + offset + 1) with both positions in first..last
    if (last < first + 1 || last < offset + 1) return 0.0;
    const size_t begin = first > offset ? (first - offset + 1) / 2 : 0;
    const size_t end = (last - offset - 1) / 2 + 1;
    return begin < end ? prefix[end] - prefix[begin] : 0.0;
  };
  return std::min(pairsWithin(evenPairPrefix, 0, first, last), pairsWithin(oddPairPrefix, 1, first, last));
}

// How far rounding can move the comparison of a span's bound with the best objective, with
// whole-number weights (every weight sum exact) and finite targets. Write u = eps / 2 for the
// unit roundoff, n for the positions, K for the outputs and, per output k, M_k = sum |w y| and
// L_k = max |y| (targetMass M = sum M_k, largestTargets L = sum L_k), W for the total weight.
// - A prefix entry of a tree node adds at most n rounded products w * y: off by at most
//   (n + 1) u M_k. A node range sum is the difference of two entries, rounded once more:
//   (2n + 3) u M_k.
// - A rank-limited sum (sumWLE / sumWyLE, or the median path's sums, which take the same
//   nodes) adds at most 33 node range sums, one per level of a tree over fewer than 2^31
//   ranks and the leaf, whose 32 additions round by at most 32 u M_k: in all at most
//   (66n + 131) u M_k <= 34 (n + 2) eps M_k.
// - One output's deviation about its median m (a minimiser of sum w |y - m|, |m| <= L_k, so
//   the true deviation only grows as a side gains samples) is ((m wLess - wyLess) +
//   (S - wyLE) - m wMore) / W: three such sums, and eight operations whose results are at
//   most 2 L_k W + 3 M_k, so (8 L_k W + 12 M_k) eps. The side's score adds the K outputs and
//   is multiplied back by its weight: (K + 2) u (L_k W + M_k) more. One side's deviation is
//   off by at most eps ((102 (n + 2) + 12 + (K + 2) / 2) M + (8 + (K + 2) / 2) L W).
// - A comparison meets four of them (the span's two, the best threshold's two), the paired
//   deviation (a difference of prefix sums over at most n / 2 pair terms of K outputs each,
//   all together at most M: (n + 2K + 4) u M) and five operations of its own on values at
//   most 3 (L W + M): 7.5 (L W + M) eps.
// In all at most eps ((408.5 n + 877.5 + 3K) M + (43.5 + 2K) L W). The allowance is a
// generous multiple of that: five times its first term, at least twice its second.
double AbsoluteErrorSplitter::roundingAllowance(size_t positions, size_t outputs,
                                                double targetMass, double largestTargets,
                                                double totalWeight) {
  const double n = static_cast<double>(positions);
  const double k = static_cast<double>(outputs);
  const double eps = std::numeric_limits<double>::epsilon();
  return eps * (2100.0 * (n + 32.0 + k) * targetMass + (196.0 + 4.0 * k) * largestTargets * totalWeight);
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

double AbsoluteErrorSplitter::sideScore(size_t start, size_t end) const {
  double deviation = 0.0;
  for (const WaveletTreeMAE* tree : trees) {
    deviation += tree->quantileStatsForMedian(static_cast<int>(start), static_cast<int>(end)).mae;
  }
  return deviation;
}

// A branch and bound over the thresholds the scan scores: the positions h from `first` to
// `last` whose two values are separable, all finite. For thresholds a < h < b, the left
// deviation at h is at least that at a and the right one at least that at b, so the
// objective -(right deviation) - (left deviation) at h is at most -(right deviation at b) -
// (left deviation at a), give or take the rounding slack. A span whose bound is below the
// best objective scored so far loses whole; the others are cut at their middle threshold,
// most promising span first. The first threshold of the largest objective, the one the scan
// takes, is always scored.
AbsoluteErrorSplitter::WinnableThresholds AbsoluteErrorSplitter::winnableThresholds(
    const UnivariateSplitCandidate& candidate, size_t minLeafSize) const {
  WinnableThresholds winnable;
  const size_t start = candidate.start, end = candidate.end;
  if (!lossBoundsHold || minLeafSize > candidate.numSamples / 2 || !(candidate.weightSum > 0.0) ||
      start + 1 > end || end >= sortedFeature->n_elem || end >= sortedTargets->n_cols ||
      end + 1 >= weightPrefix.size())
    return winnable;
  const float* values = sortedFeature->memptr();
  // A value that is not finite stops or fails the scan; such nodes are scanned in full.
  for (size_t p = start; p <= end; ++p)
    if (!split_rules::finiteValue(values[p])) return winnable;
  const size_t first = start + std::max<size_t>(minLeafSize, 1) - 1;
  const size_t last = std::min(end - 1, end - minLeafSize);
  if (first > last) return winnable;
  std::vector<size_t> thresholds;
  for (size_t h = first; h <= last; ++h)
    if (split_rules::separable(values[h], values[h + 1])) thresholds.push_back(h);
  winnable.bounded = true;
  winnable.first = first;
  winnable.last = last;
  if (thresholds.empty()) return winnable;

  const double* prefix = weightPrefix.data();
  double best = -std::numeric_limits<double>::infinity();
  struct Deviations {
    double left;
    double right;
  };
  auto scoreThreshold = [&](size_t index) {
    const size_t h = thresholds[index];
    const double leftWeight = prefix[h + 1] - prefix[start];
    const double rightWeight = prefix[end + 1] - prefix[h + 1];
    const double leftImpurity = sideScore(start, h), rightImpurity = sideScore(h + 1, end);
    winnable.scored.push_back(ScoredThreshold{h, leftImpurity, rightImpurity});
    best = std::max(best, -(rightImpurity * rightWeight) - leftImpurity * leftWeight);
    return Deviations{leftImpurity * leftWeight, rightImpurity * rightWeight};
  };
  // The thresholds strictly between the ones at indices a and b. The positions from just
  // after the threshold at a to the threshold at b are cut between the two sides by each
  // of them, which adds at least their paired deviation.
  struct Span {
    double bound;
    size_t a;
    size_t b;
    double leftAtA;
    double rightAtB;
    bool operator<(const Span& other) const { return bound < other.bound; }
  };
  std::priority_queue<Span> spans;
  auto addSpan = [&](size_t a, size_t b, double leftAtA, double rightAtB, auto& into) {
    if (b - a < 2) return;
    const double paired = pairedDeviation(thresholds[a] + 1, thresholds[b]);
    into.push(Span{-rightAtB - leftAtA - paired + roundingSlack, a, b, leftAtA, rightAtB});
  };

  auto cut = [&](const Span& span, auto& into) {
    const size_t middle = span.a + (span.b - span.a) / 2;
    const Deviations atMiddle = scoreThreshold(middle);
    addSpan(span.a, middle, span.leftAtA, atMiddle.right, into);
    addSpan(middle, span.b, atMiddle.left, span.rightAtB, into);
  };

  const size_t lastIndex = thresholds.size() - 1;
  const Deviations atFirst = scoreThreshold(0);
  if (lastIndex > 0) addSpan(0, lastIndex, atFirst.left, scoreThreshold(lastIndex).right, spans);
  // Short spans wait until the long ones have raised the best objective, and are then
  // searched one after another in position order, where neighbouring thresholds read
  // neighbouring tree entries.
  std::vector<Span> shortSpans;
  while (!spans.empty() && !(spans.top().bound < best)) {
    const Span span = spans.top();
    spans.pop();
    if (span.b - span.a <= kShortSpan)
      shortSpans.push_back(span);
    else
      cut(span, spans);
  }
  std::sort(shortSpans.begin(), shortSpans.end(),
            [](const Span& x, const Span& y) { return x.a < y.a; });
  std::stack<Span, std::vector<Span>> pending;
  for (const Span& span : shortSpans) {
    pending.push(span);
    while (!pending.empty()) {
      const Span next = pending.top();
      pending.pop();
      if (!(next.bound < best)) cut(next, pending);
    }
  }
  std::sort(winnable.scored.begin(), winnable.scored.end(),
            [](const ScoredThreshold& x, const ScoredThreshold& y) { return x.position < y.position; });
  return winnable;
}

bool AbsoluteErrorSplitter::findBestSplit(UnivariateSplitCandidate& candidate, size_t minLeafSize) {
  const WinnableThresholds winnable = winnableThresholds(candidate, minLeafSize);
  if (!winnable.bounded) return Base::findBestSplit(candidate, minLeafSize);
  struct WinnableOps {
    const AbsoluteErrorSplitter& splitter;
    size_t nodeStart;
    const WinnableThresholds& winnable;
    size_t next;  // the scan asks in position order, lower side first
    Statistics toScan(const Statistics& stats) const { return stats; }
    Statistics fromScan(Statistics&& stats) const { return std::move(stats); }
    void moveSample(Statistics&, Statistics&, size_t) {}
    // The lower side always starts at the node's start, the upper side after it.
    double score(const Statistics&, size_t start, size_t end) {
      const bool lower = start == nodeStart;
      const size_t h = lower ? end : start - 1;
      const std::vector<ScoredThreshold>& scored = winnable.scored;
      while (next < scored.size() && scored[next].position < h) ++next;
      if (next < scored.size() && scored[next].position == h)
        return lower ? scored[next].lowerScore : scored[next].upperScore;
      if (!winnable.ruledOut(h, splitter.sortedFeature->memptr())) return splitter.sideScore(start, end);
      const double weight = splitter.weightPrefix[end + 1] - splitter.weightPrefix[start];
      return weight > 0.0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
  } ops{*this, candidate.start, winnable, 0};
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
