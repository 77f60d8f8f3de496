#include "split/pair_splitter.h"

#include <algorithm>
#include <limits>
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

// The scan's inner step. The caller has read this sample's labels and weight through checked
// access before, so the indices here are known to be in range.
void moveSample(ClassWeights& to, ClassWeights& from, const unsigned long* labels, double weight) {
  for (size_t output = 0; output < to.size(); ++output) {
    to[output][labels[output]] += weight;
    from[output][labels[output]] -= weight;
  }
}

double childImpurity(double leftImpurity, double leftWeight, double rightImpurity,
                     double rightWeight, double missingImpurity, double missingWeight,
                     double nodeWeight) {
  if (!(nodeWeight > 0.0)) return 0.0;
  return (leftImpurity * leftWeight + rightImpurity * rightWeight +
          missingImpurity * missingWeight) /
         nodeWeight;
}

}  // namespace

PairSplitter::PairSplitter(LearningCriterion criterion, std::array<PairAxis, 2> axes,
                           MissingColumns missing, const arma::Mat<float>& X,
                           const arma::Mat<unsigned long>& y,
                           const std::vector<unsigned long>& numClasses,
                           const arma::Row<float>& weights, unsigned long minLeafSize)
    : criterion_(criterion), axes_(axes), missing_(std::move(missing)), X_(X), y_(y),
      numClasses_(numClasses), weights_(weights), minLeafSize_(minLeafSize) {}

PairSplitter::Group PairSplitter::sumGroup(const SampleList& samples) const {
  Group group;
  group.classWeights.reserve(numClasses_.size());
  for (unsigned long classCount : numClasses_) group.classWeights.emplace_back(classCount, 0.0);
  for (unsigned long long sample : samples) {
    const double weight = static_cast<double>(weights_(sample));
    group.weight += weight;
    for (size_t output = 0; output < group.classWeights.size(); ++output) {
      group.classWeights[output].at(y_(output, sample)) += weight;
    }
  }
  return group;
}

// One node's search over both axes. Side lists are only built for the axis that holds the
// best candidate, so an improving run of thresholds does not copy the node's samples at
// every step.
class PairSplitter::Search {
 public:
  Search(const PairSplitter& splitter, const SampleList& samples, double nodeWeight,
         double nodeImpurity, double totalWeight)
      : splitter(splitter), samples(samples), nodeWeight(nodeWeight),
        nodeImpurity(nodeImpurity), totalWeight(totalWeight) {}

  void searchAxis(size_t axis) {
    SampleList present;
    SampleList missing;
    const std::vector<unsigned char>& missingColumns = splitter.missing_[axis];
    for (unsigned long long sample : samples) {
      (missingColumns.at(sample) != 0 ? missing : present).push_back(sample);
    }
    const Group missingGroup = splitter.sumGroup(missing);
    const double missingImpurity = splitter.impurity(missingGroup.classWeights);
    improvedOnAxis = false;
    if (splitter.axes_[axis].indicators) {
      searchIndicators(axis, present, missing.size(), missingGroup.weight, missingImpurity);
    } else {
      searchThresholds(axis, present, missingGroup.weight, missingImpurity);
    }
    if (improvedOnAxis) best.missingSamples = std::move(missing);
  }

  PairSplit result() && { return std::move(best); }

 private:
  void searchIndicators(size_t axis, const SampleList& present, size_t missingCount,
                        double missingWeight, double missingImpurity) {
    const arma::Col<unsigned long long>& rows = *splitter.axes_[axis].rows;
    const unsigned long minLeafSize = splitter.minLeafSize_;
    for (size_t j = 0; j < rows.n_elem; ++j) {
      const unsigned long long row = rows(j);
      SampleList cold;
      SampleList hot;
      for (unsigned long long sample : present) {
        (split_rules::indicatorSet(splitter.X_(row, sample)) ? hot : cold).push_back(sample);
      }
      if (cold.size() < minLeafSize || hot.size() < minLeafSize) continue;
      // With minLeafSize 0 a row can send the whole node to one child, which would then
      // repeat its parent and split the same way without end.
      const int nonEmptyGroups = int(!cold.empty()) + int(!hot.empty()) + int(missingCount > 0);
      if (nonEmptyGroups < 2) continue;
      const Group coldGroup = splitter.sumGroup(cold);
      const Group hotGroup = splitter.sumGroup(hot);
      const double candidate = childImpurity(
          splitter.impurity(coldGroup.classWeights), coldGroup.weight,
          splitter.impurity(hotGroup.classWeights), hotGroup.weight, missingImpurity,
          missingWeight, nodeWeight);
      if (accept(candidate, axis, row, 0.5)) {
        best.leftSamples = std::move(cold);
        best.rightSamples = std::move(hot);
      }
    }
  }

  void searchThresholds(size_t axis, const SampleList& present, double missingWeight,
                        double missingImpurity) {
    const unsigned long long row = (*splitter.axes_[axis].rows)(0);
    std::vector<std::pair<float, unsigned long long>> sorted;
    sorted.reserve(present.size());
    for (unsigned long long sample : present) sorted.emplace_back(splitter.X_(row, sample), sample);
    const auto byValue = [](const auto& a, const auto& b) { return a.first < b.first; };
    // Children of a split on this row arrive in order already; a stable sort would leave
    // them as they are.
    if (!std::is_sorted(sorted.begin(), sorted.end(), byValue)) {
      std::stable_sort(sorted.begin(), sorted.end(), byValue);
    }
    const size_t count = sorted.size();
    if (count <= 1) return;

    const unsigned long minLeafSize = splitter.minLeafSize_;
    ClassWeights leftWeights = splitter.sumGroup({}).classWeights;
    // Also checks every label and weight that the scan below reads.
    ClassWeights rightWeights = splitter.sumGroup(present).classWeights;
    const double presentWeight = nodeWeight - missingWeight;
    double leftWeight = 0.0;
    size_t bestLeftCount = 0;
    for (size_t i = 1; i < count; ++i) {
      const unsigned long long moved = sorted[i - 1].second;
      const double weight = static_cast<double>(splitter.weights_[moved]);
      leftWeight += weight;
      moveSample(leftWeights, rightWeights, splitter.y_.colptr(moved), weight);
      if (i < minLeafSize) continue;
      if (count - i < minLeafSize) break;
      const float lo = sorted[i - 1].first;
      const float hi = sorted[i].first;
      if (!split_rules::separable(lo, hi)) continue;
      const double threshold = split_rules::midpointThreshold(lo, hi);
      const double rightWeight = presentWeight - leftWeight;
      const double candidate = childImpurity(
          splitter.impurity(leftWeights), leftWeight, splitter.impurity(rightWeights),
          rightWeight, missingImpurity, missingWeight, nodeWeight);
      if (accept(candidate, axis, row, threshold)) bestLeftCount = i;
    }
    if (!improvedOnAxis) return;
    best.leftSamples.clear();
    best.rightSamples.clear();
    for (size_t i = 0; i < count; ++i) {
      (i < bestLeftCount ? best.leftSamples : best.rightSamples).push_back(sorted[i].second);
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

  PairSplit best;
  double lowestChildImpurity = std::numeric_limits<double>::infinity();
  bool improvedOnAxis = false;
};

PairSplit PairSplitter::bestSplit(const SampleList& samples, double nodeWeight,
                                  double nodeImpurity, double totalWeight) const {
  Search search(*this, samples, nodeWeight, nodeImpurity, totalWeight);
  search.searchAxis(0);
  search.searchAxis(1);
  return std::move(search).result();
}
