#pragma once
// The threshold-splitter template: finds one node's best threshold on a feature
// whose finite values are sorted ascending. A node is the inclusive range
// start..end of sorted positions; the scan moves one sample at a time from the
// upper side to the lower side, so the two running statistics always describe
// positions start..h and h+1..end. Derived classes supply the statistics.
//
// Caches, per node range: nodeStats the node's statistics, childStats the two sides of its
// best split, which makeChildren moves into the children's nodeStats (the entry stays, empty).
// Children therefore never recount their samples. No entry is dropped or moved during a
// run, so a reference from getStats stays valid, and its statistics unchanged, while later
// nodes are cached; only takeStats, as a leaf becomes a bin, lets go of a node. The sorted
// rows are not owned and must outlive the splitter.

#include <armadillo>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "split/candidates.h"
#include "split/node_range_cache.h"
#include "split/split_rules.h"

template <class Stats, class Prediction>
class Splitter {
 public:
  const arma::Row<float>* sortedFeature = nullptr;
  const arma::Row<float>* sortedWeights = nullptr;
  size_t nOutputs = 0;
  // Lower, then upper side of the best split found for a node.
  NodeRangeCache<std::array<std::vector<Stats>, 2>> childStats;
  NodeRangeCache<std::vector<Stats>> nodeStats;
  // weightPrefix[p] is the weight of sorted positions 0..p-1, in double.
  std::vector<double> weightPrefix;

  Splitter() = default;
  // Points at the sorted rows and fills the weight prefix.
  Splitter(const arma::Row<float>& sortedFeature, const arma::Row<float>& sortedWeights,
           size_t nOutputs)
      : sortedFeature(&sortedFeature), sortedWeights(&sortedWeights), nOutputs(nOutputs) {
    buildWeightPrefix();
  }

  virtual ~Splitter() = default;
  virtual UnivariateSplitCandidate makeRoot() = 0;
  virtual Prediction predict(const UnivariateSplitCandidate& candidate) = 0;
  virtual double score(const std::vector<Stats>& stats, size_t start, size_t end) = 0;
  virtual double score(const UnivariateSplitCandidate& candidate) = 0;
  virtual bool findBestSplit(UnivariateSplitCandidate& candidate, size_t minLeafSize) {
    struct VirtualOps {
      Splitter& splitter;
      std::vector<Stats> toScan(const std::vector<Stats>& stats) const { return stats; }
      std::vector<Stats> fromScan(std::vector<Stats>&& stats) const { return std::move(stats); }
      void moveSample(std::vector<Stats>& from, std::vector<Stats>& to, size_t pos) {
        splitter.moveSample(from, to, pos);
      }
      double score(const std::vector<Stats>& stats, size_t start, size_t end) {
        return splitter.score(stats, start, end);
      }
    } ops{*this};
    return scanThresholds<true>(ops, candidate, minLeafSize);
  }
  virtual std::vector<Stats>& getStats(const UnivariateSplitCandidate& candidate) {
    std::vector<Stats>* stats = nodeStats.find(candidate.start, candidate.end);
    if (stats != nullptr) return *stats;
    throw std::runtime_error("stats for the given split partition does not exist");
  }
  // A leaf's statistics for its bin once the tree is grown, moved rather than copied: the
  // cache lets go of the node, so getStats fails for it from then on, and a reference taken
  // earlier sees an empty list instead of freed memory.
  virtual std::vector<Stats> takeStats(const UnivariateSplitCandidate& candidate) {
    std::vector<Stats>& cached = getStats(candidate);
    std::vector<Stats> stats = std::move(cached);
    cached.clear();
    nodeStats.forget(candidate.start, candidate.end);
    return stats;
  }
  virtual std::vector<Stats> makeEmptyStats() {
    return std::vector<Stats>(nOutputs, Stats(1, 0.0));
  }
  virtual void moveSample(std::vector<Stats>& from, std::vector<Stats>& to, size_t pos) = 0;

  // Returns {upper child, lower child}; the builder pushes them in this order so
  // depth-first growth continues with the lower child.
  std::vector<UnivariateSplitCandidate> makeChildren(const UnivariateSplitCandidate& candidate);

  void buildWeightPrefix();
  // Once the tree is grown, the leaves' statistics and predictions come from the caches
  // alone: frees the prefix sums.
  void releaseWeightPrefix() { std::vector<double>().swap(weightPrefix); }

 protected:
  // A node record with every split field zero.
  static UnivariateSplitCandidate nodeCandidate(size_t depth, size_t start, size_t end, size_t numSamples,
                                                double weightSum, double impurity, double upperBound) {
    UnivariateSplitCandidate node{};
    node.depth = depth;
    node.start = start;
    node.end = end;
    node.numSamples = numSamples;
    node.weightSum = weightSum;
    node.impurity = impurity;
    node.upperBound = upperBound;
    return node;
  }

  // Caches the statistics of all n positions as the root's and returns the root.
  UnivariateSplitCandidate cacheRoot(std::vector<Stats> stats, size_t n) {
    const std::vector<Stats>& cached = cacheStats(0, n - 1, std::move(stats));
    return nodeCandidate(0, 0, n - 1, n, weightPrefix.at(n) - weightPrefix.at(0), score(cached, 0, n - 1),
                         std::numeric_limits<double>::infinity());
  }

  std::vector<Stats>& cacheStats(size_t start, size_t end, std::vector<Stats>&& stats) {
    std::vector<Stats>& cached = nodeStats(start, end);
    cached = std::move(stats);
    return cached;
  }

  // True when every sorted position of the candidate lies inside the feature row
  // and the weight prefix, so the scan may read them unchecked.
  bool scanStaysInRows(const UnivariateSplitCandidate& candidate) const {
    return candidate.end < sortedFeature->n_elem && candidate.end + 1 < weightPrefix.size();
  }

  // The threshold scan. `ops` supplies moveSample(from, to, pos) and
  // score(stats, start, end) over its own form of a side's statistics, which
  // toScan and fromScan convert from and to std::vector<Stats> without changing a
  // value: either this splitter's virtual, bounds-checked operations or a final
  // class's unchecked ones. Unchecked access is only valid after scanStaysInRows
  // (and the derived class's own range test) held.
  template <bool CheckedAccess, class Ops>
  bool scanThresholds(Ops& ops, UnivariateSplitCandidate& candidate, size_t minLeafSize);

 private:
  // A side without samples: ops.emptySide() when `ops` has it (zeros in its own form, without
  // building std::vector<Stats> first), else makeEmptyStats through ops.toScan.
  template <class Ops>
  static auto emptySideOf(Ops& ops, Splitter&) -> decltype(ops.emptySide()) {
    return ops.emptySide();
  }
  template <class Ops, class... Unused>
  static auto emptySideOf(Ops& ops, Splitter& splitter, Unused...) {
    return ops.toScan(splitter.makeEmptyStats());
  }

  // The impurities of lower (start..h), then upper (h+1..end): both in one call of
  // ops.scoreSides when `ops` has it (it must give what score gives), else through ops.score.
  template <class Ops, class Side>
  static auto scoreBothSides(Ops& ops, const Side& lower, const Side& upper, size_t, size_t,
                             size_t, double lowerWeight, double upperWeight,
                             double& lowerImpurity, double& upperImpurity)
      -> decltype(ops.scoreSides(lower, upper, lowerWeight, upperWeight, lowerImpurity,
                                 upperImpurity)) {
    return ops.scoreSides(lower, upper, lowerWeight, upperWeight, lowerImpurity, upperImpurity);
  }
  template <class Ops, class Side, class... Unused>
  static void scoreBothSides(Ops& ops, const Side& lower, const Side& upper, size_t start,
                             size_t h, size_t end, double, double, double& lowerImpurity,
                             double& upperImpurity, Unused...) {
    lowerImpurity = ops.score(lower, start, h);
    upperImpurity = ops.score(upper, h + 1, end);
  }
};

template <class Stats, class Prediction>
void Splitter<Stats, Prediction>::buildWeightPrefix() {
  const size_t n = sortedWeights->n_elem;
  const float* weights = sortedWeights->memptr();
  // Written a block at a time, without filling the n + 1 doubles first; the block is local,
  // so the running sum stays in a register rather than going through the vector's memory.
  weightPrefix.clear();
  weightPrefix.reserve(n + 1);
  double sum = 0.0;
  weightPrefix.push_back(sum);
  constexpr size_t kBlock = 64;
  std::array<double, kBlock> block;
  for (size_t first = 0; first < n; first += kBlock) {
    const size_t count = std::min(kBlock, n - first);
    for (size_t j = 0; j < count; ++j) {
      sum += static_cast<double>(weights[first + j]);
      block[j] = sum;
    }
    weightPrefix.insert(weightPrefix.end(), block.begin(), block.begin() + count);
  }
}

template <class Stats, class Prediction>
template <bool CheckedAccess, class Ops>
bool Splitter<Stats, Prediction>::scanThresholds(Ops& ops, UnivariateSplitCandidate& candidate,
                                                 size_t minLeafSize) {
  auto lower = emptySideOf(ops, *this);
  auto upper = ops.toScan(getStats(candidate));

  const size_t start = candidate.start;
  const size_t end = candidate.end;
  const double nodeWeight = candidate.weightSum;
  // numSamples < 2 * minLeafSize, written so that a huge minLeafSize cannot wrap.
  if (minLeafSize > candidate.numSamples / 2 || nodeWeight <= 0.0 || start + 1 > end) return false;

  const arma::Row<float>& feature = *sortedFeature;
  const float* values = feature.memptr();
  const double* prefix = weightPrefix.data();
  auto valueAt = [&](size_t pos) -> float { return CheckedAccess ? feature(pos) : values[pos]; };
  auto prefixAt = [&](size_t pos) -> double {
    return CheckedAccess ? weightPrefix.at(pos) : prefix[pos];
  };

  // The gain is scaled by the node's share of the whole training weight.
  const double totalWeight = weightPrefix.empty() ? 0.0 : weightPrefix.back();
  const double scale = totalWeight > 0.0
                           ? nodeWeight / totalWeight
                           : static_cast<double>(candidate.numSamples) /
                                 static_cast<double>(feature.n_elem);

  double best = -std::numeric_limits<double>::infinity();
  bool found = false;
  decltype(lower) bestLower;
  decltype(upper) bestUpper;
  for (size_t h = start;; ++h) {
    const size_t i = h + 1;
    const float upperValue = valueAt(i);
    if (!split_rules::finiteValue(upperValue)) break;
    ops.moveSample(upper, lower, h);
    const bool lowerTooSmall = i - start < minLeafSize;
    if (!lowerTooSmall) {
      if (end - h < minLeafSize) break;
      const float lowerValue = valueAt(h);
      if (!split_rules::finiteValue(lowerValue)) throw std::runtime_error("NaN value passed to findBestSplit");
      if (split_rules::separable(lowerValue, upperValue)) {
        const double leftWeight = prefixAt(h + 1) - prefixAt(start);
        const double rightWeight = prefixAt(end + 1) - prefixAt(i);
        double leftImpurity;
        double rightImpurity;
        scoreBothSides(ops, lower, upper, start, h, end, leftWeight, rightWeight, leftImpurity,
                       rightImpurity);
        const double objective = -(rightImpurity * rightWeight) - leftImpurity * leftWeight;
        // A NaN objective also counts as better; ties keep the lowest position.
        if (!(objective <= best)) {
          candidate.leftStart = start;
          candidate.leftEnd = h;
          candidate.leftNumSamples = i - start;
          candidate.leftWeightSum = leftWeight;
          candidate.leftImpurity = leftImpurity;
          candidate.rightStart = i;
          candidate.rightEnd = end;
          candidate.rightNumSamples = end - h;
          candidate.rightWeightSum = rightWeight;
          candidate.rightImpurity = rightImpurity;
          candidate.threshold = split_rules::midpointThreshold(lowerValue, upperValue);
          bestLower = lower;
          bestUpper = upper;
          candidate.gain = scale * (candidate.impurity - (leftWeight / nodeWeight * leftImpurity +
                                                          rightWeight / nodeWeight * rightImpurity));
          best = objective;
          found = true;
        }
      }
    }
    if (h + 2 > end) break;
  }

  if (found) {
    std::array<std::vector<Stats>, 2>& sides = childStats(start, end);
    sides[0] = ops.fromScan(std::move(bestLower));
    sides[1] = ops.fromScan(std::move(bestUpper));
  }
  return found;
}

template <class Stats, class Prediction>
std::vector<UnivariateSplitCandidate> Splitter<Stats, Prediction>::makeChildren(
    const UnivariateSplitCandidate& candidate) {
  std::array<std::vector<Stats>, 2>* sides = childStats.find(candidate.start, candidate.end);
  if (sides == nullptr) {
    throw std::runtime_error("Cannot make children for a class that has not found a best split");
  }

  const UnivariateSplitCandidate lowerChild =
      nodeCandidate(candidate.depth + 1, candidate.leftStart, candidate.leftEnd, candidate.leftNumSamples,
                    candidate.leftWeightSum, candidate.leftImpurity, candidate.threshold);
  const UnivariateSplitCandidate upperChild =
      nodeCandidate(candidate.depth + 1, candidate.rightStart, candidate.rightEnd, candidate.rightNumSamples,
                    candidate.rightWeightSum, candidate.rightImpurity, candidate.upperBound);

  cacheStats(lowerChild.start, lowerChild.end, std::move((*sides)[0]));
  cacheStats(upperChild.start, upperChild.end, std::move((*sides)[1]));
  return {upperChild, lowerChild};
}
