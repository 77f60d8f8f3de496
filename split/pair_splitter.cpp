#include "split/pair_splitter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "split/criterion.h"
#include "split/split_rules.h"

double pairImpurity(LearningCriterion criterion, const std::vector<std::vector<double>>& classWeights) {
  if (criterion == LearningCriterion::Gini) return Criterion::gini(classWeights);
  if (criterion == LearningCriterion::Entropy) return Criterion::entropy(classWeights);
  throw std::invalid_argument("pair CART requires a classification criterion");
}

namespace {

using SampleList = PairSplitter::SampleList;
using ClassWeights = PairSplitter::ClassWeights;

double childImpurity(double leftImpurity, double leftWeight, double rightImpurity,
                     double rightWeight, double missingImpurity, double missingWeight,
                     double nodeWeight) {
  if (!(nodeWeight > 0.0)) return 0.0;
  return (leftImpurity * leftWeight + rightImpurity * rightWeight +
          missingImpurity * missingWeight) /
         nodeWeight;
}

[[noreturn]] void outOfBounds() {
  throw std::out_of_range("Mat::operator(): index out of bounds");
}

}  // namespace

PairSplitter::PairSplitter(LearningCriterion criterion, std::array<PairAxis, 2> axes,
                           MissingColumns missing, const arma::Mat<float>& X,
                           const arma::Mat<unsigned long>& y,
                           const std::vector<unsigned long>& numClasses,
                           const arma::Row<float>& weights, unsigned long minLeafSize)
    : criterion_(criterion), axes_(axes), codes_(std::move(missing)), X_(X),
      numClasses_(numClasses), outputs_(numClasses.size()), labels_(y.memptr()),
      weightValues_(weights.memptr()), values_(X.memptr()), valueRows_(X.n_rows),
      minLeafSize_(minLeafSize) {
  if (y.n_cols != X.n_cols || y.n_rows != numClasses.size()) {
    throw std::invalid_argument("invalid pair CART training shapes");
  }
  if (weights.n_elem != X.n_cols) {
    throw std::invalid_argument("pair CART sample weight length mismatch");
  }
  classOffsets_.push_back(0);
  for (unsigned long classCount : numClasses) classOffsets_.push_back(classOffsets_.back() + classCount);
  for (size_t axis = 0; axis < axes_.size(); ++axis) {
    if (codes_[axis].size() != X.n_cols) {
      throw std::invalid_argument("pair CART missing flags do not match X");
    }
    // The rows of an axis are read for every sample of a node.
    for (const unsigned long long row : *axes_[axis].rows) {
      if (row >= X.n_rows && X.n_cols > 0) outOfBounds();
    }
    for (unsigned char& code : codes_[axis]) code = code != 0 ? kMissingCode : 0;
    if (!axes_[axis].indicators) rankAxis(axis);
  }
  exactSums_ = sumsAreExact();
}

void PairSplitter::rankAxis(size_t axis) {
  std::vector<unsigned char>& codes = codes_[axis];
  const unsigned long long row = (*axes_[axis].rows)(0);
  // Each distinct value gets a provisional code in order of appearance, found through a
  // small open-addressing table of its bits; -0 and 0 are one value, as for a sort by <.
  constexpr size_t kSlots = 512;
  constexpr uint32_t kEmpty = 0xFFFFFFFFu;  // a NaN, never a present value
  std::array<uint32_t, kSlots> keys;
  std::array<unsigned char, kSlots> slotCodes{};
  keys.fill(kEmpty);
  std::vector<float> distinct;
  for (size_t column = 0; column < codes.size(); ++column) {
    if (codes[column] == kMissingCode) continue;
    const float value = valueOf(row, column);
    // Only an axis of a kind outside the two is present with a NaN: no order to rank by.
    if (std::isnan(value)) return unranked(axis);
    uint32_t key = 0;
    if (value != 0.0f) std::memcpy(&key, &value, sizeof key);
    size_t slot = (key * 0x9E3779B1u) >> 23;
    while (keys[slot] != key && keys[slot] != kEmpty) slot = (slot + 1) % kSlots;
    if (keys[slot] == kEmpty) {
      if (distinct.size() == kMaxRanks) return unranked(axis);
      keys[slot] = key;
      slotCodes[slot] = static_cast<unsigned char>(distinct.size());
      distinct.push_back(value);
    }
    codes[column] = slotCodes[slot];
  }
  // Provisional codes to ranks.
  std::vector<unsigned char> order(distinct.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(),
            [&](unsigned char a, unsigned char b) { return distinct[a] < distinct[b]; });
  std::array<unsigned char, kMaxRanks + 1> rankOf;
  rankOf[kMissingCode] = kMissingCode;
  for (size_t rank = 0; rank < order.size(); ++rank) {
    rankOf[order[rank]] = static_cast<unsigned char>(rank);
  }
  for (unsigned char& code : codes) code = rankOf[code];
  rankCounts_[axis] = distinct.size();
}

void PairSplitter::unranked(size_t axis) {
  for (unsigned char& code : codes_[axis]) code = code == kMissingCode ? kMissingCode : 0;
  rankCounts_[axis] = 0;
}

bool PairSplitter::sumsAreExact() const {
  // Integers of magnitude up to 2^53 are doubles, so every partial sum of such weights is
  // exact, whatever the order.
  const double limit = 0x1p53;
  double magnitudes = 0.0;
  for (size_t column = 0; column < X_.n_cols; ++column) {
    const double weight = static_cast<double>(weightValues_[column]);
    if (!(std::fabs(weight) <= limit) || weight != std::floor(weight)) return false;
    magnitudes += std::fabs(weight);
    if (!(magnitudes <= limit)) return false;
  }
  return true;
}

unsigned char PairSplitter::codeOf(size_t axis, unsigned long long sample) const {
  if (sample >= X_.n_cols) outOfBounds();
  return codes_[axis][sample];
}

void PairSplitter::checkLabels(unsigned long long sample) const {
  const unsigned long* labels = labels_ + sample * outputs_;
  for (size_t output = 0; output < outputs_; ++output) {
    if (labels[output] >= numClasses_[output]) {
      throw std::out_of_range("pair CART label at or above its class count");
    }
  }
}

double PairSplitter::flatImpurity(const double* classWeights) const {
  double result = 0.0;
  if (criterion_ == LearningCriterion::Gini) {
    for (size_t output = 0; output < outputs_; ++output) {
      Criterion::addGini(result, classWeights + classOffsets_[output], numClasses_[output]);
    }
    return result;
  }
  if (criterion_ == LearningCriterion::Entropy) {
    for (size_t output = 0; output < outputs_; ++output) {
      Criterion::addEntropy(result, classWeights + classOffsets_[output], numClasses_[output]);
    }
    return result;
  }
  throw std::invalid_argument("pair CART requires a classification criterion");
}

PairSplitter::ClassWeights PairSplitter::nested(const FlatWeights& classWeights) const {
  ClassWeights result;
  result.reserve(outputs_);
  for (size_t output = 0; output < outputs_; ++output) {
    result.emplace_back(classWeights.begin() + classOffsets_[output],
                        classWeights.begin() + classOffsets_[output + 1]);
  }
  return result;
}

PairSplitter::Group PairSplitter::sumGroup(const SampleList& samples) const {
  FlatWeights classWeights = zeroWeights();
  double weight = 0.0;
  for (unsigned long long sample : samples) {
    if (sample >= X_.n_cols) outOfBounds();
    const double sampleWeight = weightOf(sample);
    weight += sampleWeight;
    addChecked(classWeights.data(), sample, sampleWeight);
  }
  return Group{nested(classWeights), weight};
}

// One node's search over both axes. Side lists are only built for the axis that holds the
// best candidate, once its search is over, so an improving run of candidates does not copy
// the node's samples at every step.
class PairSplitter::Search {
 public:
  Search(const PairSplitter& splitter, const SampleList& samples, double nodeWeight,
         double nodeImpurity, double totalWeight)
      : splitter(splitter), samples(samples), nodeWeight(nodeWeight),
        nodeImpurity(nodeImpurity), totalWeight(totalWeight),
        classCount(splitter.classOffsets_.back()) {}

  void searchAxis(size_t axis) {
    improvedOnAxis = false;
    if (splitter.axes_[axis].indicators) {
      searchIndicators(axis);
    } else if (splitter.rankCounts_[axis] > 0) {
      searchRanks(axis);
    } else {
      searchSorted(axis);
    }
    if (improvedOnAxis) best.missingSamples = std::move(missing);
  }

  PairSplit result() && { return std::move(best); }

 private:
  // Splits off the axis's missing samples, with their sums, and hands every present one to
  // `onPresent`(sample, code, weight) in node order. Every sample and label is checked here.
  template <class OnPresent>
  void readNode(size_t axis, OnPresent onPresent) {
    missing.clear();
    FlatWeights missingWeights = splitter.zeroWeights();
    missingWeight = 0.0;
    presentCount = 0;
    for (unsigned long long sample : samples) {
      const unsigned char code = splitter.codeOf(axis, sample);
      const double weight = splitter.weightOf(sample);
      if (code == kMissingCode) {
        missing.push_back(sample);
        missingWeight += weight;
        splitter.addChecked(missingWeights.data(), sample, weight);
      } else {
        ++presentCount;
        onPresent(sample, code, weight);
      }
    }
    missingImpurity = splitter.flatImpurity(missingWeights.data());
  }

  // The present samples' sums in node order, where the threshold scan's right side starts.
  template <class OnPresent>
  void readNodeWithPresentSums(size_t axis, OnPresent onPresent) {
    presentWeights = splitter.zeroWeights();
    readNode(axis, [&](unsigned long long sample, unsigned char code, double weight) {
      splitter.addChecked(presentWeights.data(), sample, weight);
      onPresent(sample, code, weight);
    });
  }

  void searchIndicators(size_t axis) {
    // The rows below add the present samples' weights, once their labels are checked here.
    readNode(axis, [&](unsigned long long sample, unsigned char, double) {
      splitter.checkLabels(sample);
    });
    const arma::Col<unsigned long long>& rows = *splitter.axes_[axis].rows;
    const std::vector<unsigned char>& codes = splitter.codes_[axis];
    const unsigned long minLeafSize = splitter.minLeafSize_;
    FlatWeights coldWeights;
    FlatWeights hotWeights;
    unsigned long long bestRow = 0;
    for (size_t j = 0; j < rows.n_elem; ++j) {
      const unsigned long long row = rows(j);
      coldWeights = splitter.zeroWeights();
      hotWeights = splitter.zeroWeights();
      double coldWeight = 0.0;
      double hotWeight = 0.0;
      size_t hotCount = 0;
      for (unsigned long long sample : samples) {
        if (codes[sample] == kMissingCode) continue;
        const double weight = splitter.weightOf(sample);
        if (split_rules::indicatorSet(splitter.valueOf(row, sample))) {
          ++hotCount;
          hotWeight += weight;
          splitter.add(hotWeights.data(), sample, weight);
        } else {
          coldWeight += weight;
          splitter.add(coldWeights.data(), sample, weight);
        }
      }
      const size_t coldCount = presentCount - hotCount;
      if (coldCount < minLeafSize || hotCount < minLeafSize) continue;
      // With minLeafSize 0 a row can send the whole node to one child, which would then
      // repeat its parent and split the same way without end.
      const int nonEmptyGroups = int(coldCount > 0) + int(hotCount > 0) + int(!missing.empty());
      if (nonEmptyGroups < 2) continue;
      const double candidate = childImpurity(
          splitter.flatImpurity(coldWeights.data()), coldWeight,
          splitter.flatImpurity(hotWeights.data()), hotWeight, missingImpurity, missingWeight,
          nodeWeight);
      if (accept(candidate, axis, row, 0.5)) bestRow = row;
    }
    if (!improvedOnAxis) return;
    best.leftSamples.clear();
    best.rightSamples.clear();
    for (unsigned long long sample : samples) {
      if (codes[sample] == kMissingCode) continue;
      (split_rules::indicatorSet(splitter.valueOf(bestRow, sample)) ? best.rightSamples
                                                                     : best.leftSamples)
          .push_back(sample);
    }
  }

  // A ranked axis: the present samples counted by rank, ordered by a stable counting sort.
  // On exact sums the scan moves whole ranks and the sorted order is only laid out for the
  // best threshold's lists.
  void searchRanks(size_t axis) {
    const unsigned long long row = (*splitter.axes_[axis].rows)(0);
    const size_t ranks = splitter.rankCounts_[axis];
    const bool byRank = splitter.exactSums_ && ranks * classCount <= samples.size() / 4 + 1024;
    rankCounts.assign(ranks, 0);
    if (byRank) {
      firstOfRank.resize(ranks);
      lastOfRank.resize(ranks);
      rankWeights.assign(ranks * classCount, 0.0);
      rankWeight.assign(ranks, 0.0);
      readNode(axis, [&](unsigned long long sample, unsigned char rank, double weight) {
        if (rankCounts[rank]++ == 0) firstOfRank[rank] = sample;
        lastOfRank[rank] = sample;
        splitter.addChecked(&rankWeights[rank * classCount], sample, weight);
        rankWeight[rank] += weight;
      });
      // Exact sums: the ranks' sums add up to the present samples' sums in node order.
      presentWeights = splitter.zeroWeights();
      for (size_t rank = 0; rank < ranks; ++rank) {
        for (size_t c = 0; c < classCount; ++c) {
          presentWeights[c] += rankWeights[rank * classCount + c];
        }
      }
    } else {
      readNodeWithPresentSums(axis, [&](unsigned long long, unsigned char rank, double) {
        ++rankCounts[rank];
      });
    }
    if (presentCount <= 1) return;
    if (byRank) {
      scanRanks(axis, row);
      return;
    }
    sorted.resize(presentCount);
    std::vector<size_t> next = rankStarts();
    const std::vector<unsigned char>& codes = splitter.codes_[axis];
    for (unsigned long long sample : samples) {
      const unsigned char rank = codes[sample];
      if (rank != kMissingCode) sorted[next[rank]++] = sample;
    }
    // A rank's values are equal, so only the first position of a rank can take a threshold.
    size_t rankEnd = 0;
    size_t rank = 0;
    const auto rankStartsAt = [&](size_t i) {
      while (rankEnd < i) rankEnd += rankCounts[rank++];
      return rankEnd == i;
    };
    const size_t leftCount = scanSorted(
        axis, row, [&](size_t i) { return sorted[i]; },
        [&](size_t i) { return splitter.valueOf(row, sorted[i]); }, rankStartsAt);
    if (improvedOnAxis) splitSorted(leftCount, [&](size_t i) { return sorted[i]; });
  }

  // Where each rank's samples start in the sorted order.
  std::vector<size_t> rankStarts() const {
    std::vector<size_t> starts(rankCounts.size());
    size_t start = 0;
    for (size_t rank = 0; rank < rankCounts.size(); ++rank) {
      starts[rank] = start;
      start += rankCounts[rank];
    }
    return starts;
  }

  // The threshold scan over whole ranks. Exact sums make each rank's move give the numbers
  // that moving its samples one at a time would; a threshold never falls inside a rank,
  // whose values are equal.
  void scanRanks(size_t axis, unsigned long long row) {
    const size_t ranks = rankCounts.size();
    const unsigned long minLeafSize = splitter.minLeafSize_;
    FlatWeights leftWeights = splitter.zeroWeights();
    FlatWeights rightWeights = presentWeights;
    const double presentWeight = nodeWeight - missingWeight;
    double leftWeight = 0.0;
    size_t leftCount = 0;
    size_t bestRank = 0;
    size_t rank = 0;
    while (rank < ranks && rankCounts[rank] == 0) ++rank;
    while (true) {
      size_t nextRank = rank + 1;
      while (nextRank < ranks && rankCounts[nextRank] == 0) ++nextRank;
      if (nextRank >= ranks) break;
      const double* moved = &rankWeights[rank * classCount];
      for (size_t c = 0; c < classCount; ++c) {
        leftWeights[c] += moved[c];
        rightWeights[c] -= moved[c];
      }
      leftWeight += rankWeight[rank];
      leftCount += rankCounts[rank];
      const size_t i = leftCount;
      if (i >= minLeafSize) {
        if (presentCount - i < minLeafSize) break;
        const float lo = splitter.valueOf(row, lastOfRank[rank]);
        const float hi = splitter.valueOf(row, firstOfRank[nextRank]);
        if (split_rules::separable(lo, hi)) {
          const double candidate = childImpurity(
              splitter.flatImpurity(leftWeights.data()), leftWeight,
              splitter.flatImpurity(rightWeights.data()), presentWeight - leftWeight,
              missingImpurity, missingWeight, nodeWeight);
          if (accept(candidate, axis, row, split_rules::midpointThreshold(lo, hi))) {
            bestRank = rank;
          }
        }
      }
      rank = nextRank;
    }
    if (!improvedOnAxis) return;
    // The stable counting sort, laid straight into the two sides.
    std::vector<size_t> next = rankStarts();
    size_t bestLeftCount = 0;
    for (size_t r = 0; r <= bestRank; ++r) bestLeftCount += rankCounts[r];
    for (size_t r = bestRank + 1; r < ranks; ++r) next[r] -= bestLeftCount;
    best.leftSamples.resize(bestLeftCount);
    best.rightSamples.resize(presentCount - bestLeftCount);
    const std::vector<unsigned char>& codes = splitter.codes_[axis];
    for (unsigned long long sample : samples) {
      const unsigned char r = codes[sample];
      if (r == kMissingCode) continue;
      (r <= bestRank ? best.leftSamples : best.rightSamples)[next[r]++] = sample;
    }
  }

  // An axis of many values: the present samples sorted by value with a stable sort.
  void searchSorted(size_t axis) {
    const unsigned long long row = (*splitter.axes_[axis].rows)(0);
    std::vector<std::pair<float, unsigned long long>> byValue;
    byValue.reserve(samples.size());
    readNodeWithPresentSums(axis, [&](unsigned long long sample, unsigned char, double) {
      byValue.emplace_back(splitter.valueOf(row, sample), sample);
    });
    const auto less = [](const auto& a, const auto& b) { return a.first < b.first; };
    // Children of a split on this row arrive in order already; a stable sort would leave
    // them as they are.
    if (!std::is_sorted(byValue.begin(), byValue.end(), less)) {
      std::stable_sort(byValue.begin(), byValue.end(), less);
    }
    if (byValue.size() <= 1) return;
    const size_t leftCount = scanSorted(
        axis, row, [&](size_t i) { return byValue[i].second; },
        [&](size_t i) { return byValue[i].first; }, [](size_t) { return true; });
    if (improvedOnAxis) splitSorted(leftCount, [&](size_t i) { return byValue[i].second; });
  }

  // The threshold scan over the present samples in sorted order, moving one sample at a
  // time; returns the left count of the best threshold it accepted. `mayCut`(i), asked for
  // increasing i, is false where the i-th sample's value is known to equal the one before.
  template <class SampleAt, class ValueAt, class MayCut>
  size_t scanSorted(size_t axis, unsigned long long row, SampleAt sampleAt, ValueAt valueAt,
                    MayCut mayCut) {
    const unsigned long minLeafSize = splitter.minLeafSize_;
    const size_t count = presentCount;
    FlatWeights leftWeights = splitter.zeroWeights();
    FlatWeights rightWeights = presentWeights;
    const double presentWeight = nodeWeight - missingWeight;
    double leftWeight = 0.0;
    size_t bestLeftCount = 0;
    for (size_t i = 1; i < count; ++i) {
      const unsigned long long moved = sampleAt(i - 1);
      const double weight = splitter.weightOf(moved);
      leftWeight += weight;
      // Left and right per output in turn, as the sums have always been taken.
      const unsigned long* labels = splitter.labels_ + moved * splitter.outputs_;
      for (size_t output = 0; output < splitter.outputs_; ++output) {
        const size_t at = splitter.classOffsets_[output] + labels[output];
        leftWeights[at] += weight;
        rightWeights[at] -= weight;
      }
      if (i < minLeafSize) continue;
      if (count - i < minLeafSize) break;
      if (!mayCut(i)) continue;
      const float lo = valueAt(i - 1);
      const float hi = valueAt(i);
      if (!split_rules::separable(lo, hi)) continue;
      const double threshold = split_rules::midpointThreshold(lo, hi);
      const double candidate = childImpurity(
          splitter.flatImpurity(leftWeights.data()), leftWeight,
          splitter.flatImpurity(rightWeights.data()), presentWeight - leftWeight,
          missingImpurity, missingWeight, nodeWeight);
      if (accept(candidate, axis, row, threshold)) bestLeftCount = i;
    }
    return bestLeftCount;
  }

  template <class SampleAt>
  void splitSorted(size_t leftCount, SampleAt sampleAt) {
    best.leftSamples.resize(leftCount);
    best.rightSamples.resize(presentCount - leftCount);
    for (size_t i = 0; i < leftCount; ++i) best.leftSamples[i] = sampleAt(i);
    for (size_t i = leftCount; i < presentCount; ++i) {
      best.rightSamples[i - leftCount] = sampleAt(i);
    }
  }

  bool accept(double candidate, size_t axis, unsigned long long feature, double threshold) {
    if (candidate >= lowestChildImpurity - split_rules::kTieTolerance) return false;
    lowestChildImpurity = candidate;
    improvedOnAxis = true;
    best.found = true;
    best.axis = axis;
    best.feature = static_cast<size_t>(feature);
    best.threshold = threshold;
    best.gain = totalWeight > 0.0 ? (nodeWeight / totalWeight) * (nodeImpurity - candidate) : 0.0;
    return true;
  }

  const PairSplitter& splitter;
  const SampleList& samples;
  double nodeWeight;
  double nodeImpurity;
  double totalWeight;
  size_t classCount;

  // The searched axis's missing group and what the present samples sum to.
  SampleList missing;
  double missingWeight = 0.0;
  double missingImpurity = 0.0;
  size_t presentCount = 0;
  FlatWeights presentWeights;
  // A ranked axis: per rank its count, its first and last sample in node order and, when
  // the scan moves whole ranks, its sums.
  std::vector<size_t> rankCounts;
  std::vector<unsigned long long> firstOfRank;
  std::vector<unsigned long long> lastOfRank;
  FlatWeights rankWeights;
  std::vector<double> rankWeight;
  SampleList sorted;

  PairSplit best;
  double lowestChildImpurity = std::numeric_limits<double>::infinity();
  bool improvedOnAxis = false;
};

PairSplit PairSplitter::bestSplit(const SampleList& samples, double nodeWeight,
                                  double nodeImpurity, double totalWeight) const {
  Search nodeSearch(*this, samples, nodeWeight, nodeImpurity, totalWeight);
  nodeSearch.searchAxis(0);
  nodeSearch.searchAxis(1);
  return std::move(nodeSearch).result();
}
