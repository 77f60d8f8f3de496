#include "discretizers/pair_discretizer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "discretizers/training_inputs.h"
#include "split/criterion.h"
#include "split/split_rules.h"

namespace {

using SampleList = PairClassificationDiscretizer::SampleList;
using ClassWeights = PairClassificationDiscretizer::ClassWeights;
using BuildNode = PairClassificationDiscretizer::BuildNode;
using Split = PairClassificationDiscretizer::Split;
using Node = PairClassificationDiscretizer::Node;

bool isIndicatorAxis(DiscretizerInputKind kind) {
  return kind == DiscretizerInputKind::Categorical;
}

bool isMissingNumber(float value) {
  return !(std::fabs(static_cast<double>(value)) <= DBL_MAX);
}

// Summed weight of a group of samples, in total and per output and class.
struct WeightedGroup {
  ClassWeights classWeights;
  double weight = 0.0;
};

ClassWeights zeroClassWeights(const std::vector<unsigned long>& numClasses) {
  ClassWeights classWeights;
  classWeights.reserve(numClasses.size());
  for (unsigned long count : numClasses) classWeights.emplace_back(count, 0.0);
  return classWeights;
}

// Adds `weight` (negative to remove) to the class of `sample` in every output.
void addSample(ClassWeights& classWeights, const arma::Mat<unsigned long>& y,
               unsigned long long sample, double weight) {
  for (size_t k = 0; k < classWeights.size(); ++k) {
    classWeights[k].at(y(k, sample)) += weight;
  }
}

// The scan's inner step. The caller has read this sample's labels and weight
// through checked access before, so the indices here are known to be in range.
void moveSample(ClassWeights& to, ClassWeights& from, const unsigned long* labels,
                double weight) {
  for (size_t k = 0; k < to.size(); ++k) {
    to[k][labels[k]] += weight;
    from[k][labels[k]] -= weight;
  }
}

WeightedGroup sumGroup(const SampleList& samples,
                       const arma::Mat<unsigned long>& y,
                       const std::vector<unsigned long>& numClasses,
                       const arma::Row<float>& weights) {
  WeightedGroup group{zeroClassWeights(numClasses), 0.0};
  for (unsigned long long sample : samples) {
    const double weight = static_cast<double>(weights(sample));
    group.weight += weight;
    addSample(group.classWeights, y, sample, weight);
  }
  return group;
}

double childImpurity(double leftImpurity, double leftWeight,
                     double rightImpurity, double rightWeight,
                     double missingImpurity, double missingWeight,
                     double nodeWeight) {
  if (!(nodeWeight > 0.0)) return 0.0;
  return (leftImpurity * leftWeight + rightImpurity * rightWeight +
          missingImpurity * missingWeight) /
         nodeWeight;
}

// One node's exhaustive search over both axes. Side lists are only built for
// the axis that holds the best candidate, so an improving run of thresholds
// does not copy the node's samples at every step.
class SplitSearch {
 public:
  SplitSearch(const PairClassificationDiscretizer& router, const BuildNode& node,
              const arma::Mat<float>& X, const arma::Mat<unsigned long>& y,
              const std::vector<unsigned long>& numClasses,
              const arma::Row<float>& weights, unsigned long minLeafSize,
              double totalWeight)
      : router(router), node(node), X(X), y(y), numClasses(numClasses),
        weights(weights), minLeafSize(minLeafSize), totalWeight(totalWeight) {}

  void searchAxis(size_t axis) {
    SampleList present;
    SampleList missing;
    for (unsigned long long sample : node.samples) {
      (router.axisMissing(axis, X, sample) ? missing : present).push_back(sample);
    }
    const WeightedGroup missingGroup = sumGroup(missing, y, numClasses, weights);
    const double missingImpurity = router.impurity(missingGroup.classWeights);
    improvedOnAxis = false;
    if (isIndicatorAxis(router.features[axis].kind)) {
      searchIndicators(axis, present, missing.size(), missingGroup.weight,
                       missingImpurity);
    } else {
      searchThresholds(axis, present, missingGroup.weight, missingImpurity);
    }
    if (improvedOnAxis) best.missingSamples = std::move(missing);
  }

  Split result() && { return std::move(best); }

 private:
  void searchIndicators(size_t axis, const SampleList& present,
                        size_t missingCount, double missingWeight,
                        double missingImpurity) {
    const arma::Col<unsigned long long>& rows =
        router.features[axis].featureIndices;
    for (size_t j = 0; j < rows.n_elem; ++j) {
      const unsigned long long row = rows(j);
      SampleList cold;
      SampleList hot;
      for (unsigned long long sample : present) {
        (split_rules::indicatorSet(X(row, sample)) ? hot : cold).push_back(sample);
      }
      if (cold.size() < minLeafSize || hot.size() < minLeafSize) continue;
      // With minLeafSize 0 a row can send the whole node to one child, which
      // would then repeat its parent and split the same way without end.
      const int nonEmptyGroups = int(!cold.empty()) + int(!hot.empty()) +
                                 int(missingCount > 0);
      if (nonEmptyGroups < 2) continue;
      const WeightedGroup coldGroup = sumGroup(cold, y, numClasses, weights);
      const WeightedGroup hotGroup = sumGroup(hot, y, numClasses, weights);
      const double candidate = childImpurity(
          router.impurity(coldGroup.classWeights), coldGroup.weight,
          router.impurity(hotGroup.classWeights), hotGroup.weight,
          missingImpurity, missingWeight, node.weight);
      if (accept(candidate, axis, row, 0.5)) {
        best.leftSamples = std::move(cold);
        best.rightSamples = std::move(hot);
      }
    }
  }

  void searchThresholds(size_t axis, const SampleList& present,
                        double missingWeight, double missingImpurity) {
    const unsigned long long row = router.features[axis].featureIndices(0);
    std::vector<std::pair<float, unsigned long long>> sorted;
    sorted.reserve(present.size());
    for (unsigned long long sample : present) {
      sorted.emplace_back(X(row, sample), sample);
    }
    const auto byValue = [](const auto& a, const auto& b) { return a.first < b.first; };
    // Children of a split on this row arrive in order already; a stable sort
    // would leave them as they are.
    if (!std::is_sorted(sorted.begin(), sorted.end(), byValue)) {
      std::stable_sort(sorted.begin(), sorted.end(), byValue);
    }
    const size_t n = sorted.size();
    if (n <= 1) return;

    ClassWeights leftWeights = zeroClassWeights(numClasses);
    // Also checks every label and weight that the scan below reads.
    ClassWeights rightWeights =
        sumGroup(present, y, numClasses, weights).classWeights;
    const double presentWeight = node.weight - missingWeight;
    double leftWeight = 0.0;
    size_t bestLeftCount = 0;
    for (size_t i = 1; i < n; ++i) {
      const unsigned long long moved = sorted[i - 1].second;
      const double weight = static_cast<double>(weights[moved]);
      leftWeight += weight;
      moveSample(leftWeights, rightWeights, y.colptr(moved), weight);
      if (i < minLeafSize) continue;
      if (n - i < minLeafSize) break;
      const float lo = sorted[i - 1].first;
      const float hi = sorted[i].first;
      if (!split_rules::separable(lo, hi)) continue;
      const double threshold = split_rules::midpointThreshold(lo, hi);
      const double rightWeight = presentWeight - leftWeight;
      const double candidate = childImpurity(
          router.impurity(leftWeights), leftWeight, router.impurity(rightWeights),
          rightWeight, missingImpurity, missingWeight, node.weight);
      if (accept(candidate, axis, row, threshold)) bestLeftCount = i;
    }
    if (!improvedOnAxis) return;
    best.leftSamples.clear();
    best.rightSamples.clear();
    for (size_t i = 0; i < n; ++i) {
      (i < bestLeftCount ? best.leftSamples : best.rightSamples)
          .push_back(sorted[i].second);
    }
  }

  bool accept(double candidate, size_t axis, unsigned long long feature,
              double threshold) {
    // Within the tolerance of the best so far is a tie, and the earliest candidate (axis 0,
    // first indicator row, lowest threshold) keeps winning.
    if (candidate >= lowestChildImpurity - split_rules::kTieTolerance) return false;
    lowestChildImpurity = candidate;
    improvedOnAxis = true;
    best.found = true;
    best.axis = axis;
    best.feature = static_cast<size_t>(feature);
    best.kind = router.features[axis].kind;
    best.threshold = threshold;
    best.gain = totalWeight > 0.0
                    ? (node.weight / totalWeight) * (node.impurity - candidate)
                    : 0.0;
    return true;
  }

  const PairClassificationDiscretizer& router;
  const BuildNode& node;
  const arma::Mat<float>& X;
  const arma::Mat<unsigned long>& y;
  const std::vector<unsigned long>& numClasses;
  const arma::Row<float>& weights;
  unsigned long minLeafSize;
  double totalWeight;

  Split best;
  double lowestChildImpurity = std::numeric_limits<double>::infinity();
  bool improvedOnAxis = false;
};

// The state of one Train run: the tree under construction and the arguments
// its steps share. Nodes are only ever appended, so an index never moves.
class TrainingRun {
 public:
  TrainingRun(const PairClassificationDiscretizer& router,
              const arma::Mat<float>& X, const arma::Mat<unsigned long>& y,
              const std::vector<unsigned long>& numClasses,
              const arma::Row<float>& weights, unsigned long minLeafSize,
              double minGainSplit, unsigned long maxDepth)
      : router(router), X(X), y(y), numClasses(numClasses), weights(weights),
        minLeafSize(minLeafSize), minGainSplit(minGainSplit), maxDepth(maxDepth) {
    SampleList all(X.n_cols);
    std::iota(all.begin(), all.end(), 0ULL);
    buildNodes.push_back(makeBuildNode(std::move(all), 0));
    totalWeight = buildNodes.front().weight;
  }

  // Visits nodes in the order of a recursive descent (left, right, then an own
  // missing child) without recursion: a chain of single-sample splits is as
  // deep as the data is long.
  void growDepthFirst() {
    std::vector<size_t> pending{0};
    while (!pending.empty()) {
      const size_t index = pending.back();
      pending.pop_back();
      if (!mayDeepen(buildNodes[index])) continue;
      Split split = search(index);
      if (!passesGain(split)) continue;
      applySplit(index, std::move(split));
      const Node& node = buildNodes[index].node;
      if (node.missing != node.left && node.missing != node.right) {
        pending.push_back(node.missing);
      }
      pending.push_back(node.right);
      pending.push_back(node.left);
    }
  }

  // A leaf's best split never changes until it is split, so each leaf is
  // searched once.
  void growBestFirst(unsigned long maxLeafNodes) {
    std::vector<Split> candidates;
    std::vector<bool> searched;
    do {
      candidates.resize(buildNodes.size());
      searched.resize(buildNodes.size(), false);
      bool chosen = false;
      size_t chosenIndex = 0;
      for (size_t i = 0; i < buildNodes.size(); ++i) {
        if (!buildNodes[i].node.isLeaf || !mayDeepen(buildNodes[i])) continue;
        if (!searched[i]) {
          candidates[i] = search(i);
          if (!passesGain(candidates[i])) candidates[i] = Split{};
          searched[i] = true;
        }
        if (!candidates[i].found) continue;
        if (!chosen || candidates[i].gain > candidates[chosenIndex].gain) {
          chosen = true;
          chosenIndex = i;
        }
      }
      if (!chosen) return;
      applySplit(chosenIndex, std::move(candidates[chosenIndex]));
    } while (splitCounter < maxLeafNodes);
  }

  std::vector<BuildNode> buildNodes;

 private:
  BuildNode makeBuildNode(SampleList samples, size_t depth) const {
    BuildNode built;
    built.node.isLeaf = true;
    WeightedGroup group = sumGroup(samples, y, numClasses, weights);
    built.samples = std::move(samples);
    built.depth = depth;
    built.classWeights = std::move(group.classWeights);
    built.weight = group.weight;
    built.impurity = router.impurity(built.classWeights);
    return built;
  }

  void applySplit(size_t index, Split split) {
    const size_t childDepth = buildNodes[index].depth + 1;
    const bool leftIsSmaller = split.leftSamples.size() < split.rightSamples.size();
    const bool ownMissingChild = !split.missingSamples.empty();
    Node node = buildNodes[index].node;
    node.isLeaf = false;
    node.feature = split.feature;
    node.axis = split.axis;
    node.kind = split.kind;
    node.threshold = split.threshold;
    node.left = buildNodes.size();
    buildNodes.push_back(makeBuildNode(std::move(split.leftSamples), childDepth));
    node.right = buildNodes.size();
    buildNodes.push_back(makeBuildNode(std::move(split.rightSamples), childDepth));
    if (ownMissingChild) {
      node.missing = buildNodes.size();
      buildNodes.push_back(
          makeBuildNode(std::move(split.missingSamples), childDepth));
    } else {
      node.missing = leftIsSmaller ? node.right : node.left;
    }
    buildNodes[index].node = node;
    // An internal node's list is never read again: its samples live on in its children.
    SampleList().swap(buildNodes[index].samples);
    ++splitCounter;
  }

  bool mayDeepen(const BuildNode& built) const {
    return maxDepth == 0 || built.depth < maxDepth;
  }

  bool passesGain(const Split& split) const {
    return split.found && !(split.gain + split_rules::kTieTolerance < minGainSplit);
  }

  Split search(size_t index) const {
    return router.bestSplit(buildNodes[index], X, y, numClasses, weights,
                            minLeafSize, totalWeight);
  }

  const PairClassificationDiscretizer& router;
  const arma::Mat<float>& X;
  const arma::Mat<unsigned long>& y;
  const std::vector<unsigned long>& numClasses;
  const arma::Row<float>& weights;
  unsigned long minLeafSize;
  double minGainSplit;
  unsigned long maxDepth;
  double totalWeight = 0.0;
  size_t splitCounter = 1;
};

}  // namespace

PairClassificationDiscretizer::PairClassificationDiscretizer(
    LearningCriterion criterion, FeatureInfo first, FeatureInfo second)
    : criterion(criterion), features{{std::move(first), std::move(second)}} {
  const size_t firstRows = features[0].featureIndices.n_elem;
  const size_t secondRows = features[1].featureIndices.n_elem;
  axisOffsets = {0, firstRows, firstRows + secondRows};
  if (firstRows == 0 || secondRows == 0) {
    throw std::invalid_argument("pair CART logical features cannot be empty");
  }
  for (const FeatureInfo& info : features) {
    if (info.kind == DiscretizerInputKind::Numeric && info.featureIndices.n_elem != 1) {
      throw std::invalid_argument(
          "pair CART continuous logical features require one column");
    }
  }
  routingFeatures = arma::join_cols(features[0].featureIndices,
                                    features[1].featureIndices);
}

PairClassificationDiscretizer::~PairClassificationDiscretizer() = default;

void PairClassificationDiscretizer::Train(
    const arma::Mat<float>& X, arma::Col<unsigned long long>& features,
    const arma::Mat<unsigned long>& y, const std::vector<unsigned long>& numClasses,
    unsigned long minLeafSize, double minGainSplit, unsigned long maxDepth,
    unsigned long maxLeafNodes, const arma::Row<float>& sample_weight) {
  forgetTraining();
  nodes.clear();

  if (features.n_elem != routingFeatures.n_elem || y.n_cols != X.n_cols ||
      y.n_rows != numClasses.size()) {
    throw std::invalid_argument("invalid pair CART training shapes");
  }
  const arma::Row<float> weights =
      weightPerColumn(X, sample_weight, "pair CART sample weight length mismatch");
  requireRowsOf(X, routingFeatures, "pair CART feature out of range");
  requireLabelsBelowClassCounts(y, numClasses);

  TrainingRun run(*this, X, y, numClasses, weights, minLeafSize, minGainSplit,
                  maxDepth);
  if (maxLeafNodes == 0) {
    run.growDepthFirst();
  } else if (maxLeafNodes >= 2) {
    run.growBestFirst(maxLeafNodes);
  }

  // Bins follow creation order, not a walk of the tree.
  nodes.reserve(run.buildNodes.size());
  for (BuildNode& built : run.buildNodes) {
    if (built.node.isLeaf) {
      built.node.bin = leafStats.size();
      appendBin(std::move(built.samples), std::move(built.classWeights), built.weight);
    }
    nodes.push_back(built.node);
  }
  numLeaves_ = leafStats.size();
  trained = 1;
}

void PairClassificationDiscretizer::transform(const arma::Mat<float>& X,
                                              arma::Row<unsigned long>& bins) const {
  requireTrained();
  bins.set_size(X.n_cols);
  std::vector<float> values(routingFeatures.n_elem);
  for (arma::uword column = 0; column < X.n_cols; ++column) {
    for (arma::uword j = 0; j < routingFeatures.n_elem; ++j) {
      values[j] = X(routingFeatures(j), column);
    }
    bins(column) = routeValues(values);
  }
}

size_t PairClassificationDiscretizer::routeToBin(
    const std::vector<float>& featureValues) const {
  requireTrained();
  return routeValues(featureValues);
}

size_t PairClassificationDiscretizer::routeValues(
    const std::vector<float>& values) const {
  if (values.size() != routingFeatures.n_elem) {
    throw std::invalid_argument("pair router values do not match routing features");
  }
  size_t index = 0;
  while (true) {
    const Node& node = nodes.at(index);
    if (node.isLeaf) return node.bin;
    if (axisMissing(node.axis, values)) {
      index = node.missing;
      continue;
    }
    const float value = values[routingPosition(node.feature)];
    const bool goesRight = isIndicatorAxis(node.kind)
                               ? split_rules::indicatorSet(value)
                               : !(static_cast<double>(value) <= node.threshold);
    index = goesRight ? node.right : node.left;
  }
}

bool PairClassificationDiscretizer::axisMissing(
    size_t axis, const std::vector<float>& values) const {
  const size_t begin = axisOffsets[axis];
  if (features[axis].kind == DiscretizerInputKind::Numeric) {
    return isMissingNumber(values[begin]);
  }
  for (size_t position = begin; position < axisOffsets[axis + 1]; ++position) {
    if (split_rules::indicatorSet(values[position])) return false;
  }
  return true;
}

bool PairClassificationDiscretizer::axisMissing(size_t axis, const arma::Mat<float>& X,
                                                size_t column) const {
  const arma::Col<unsigned long long>& rows = features[axis].featureIndices;
  if (features[axis].kind == DiscretizerInputKind::Numeric) {
    return isMissingNumber(X(rows(0), column));
  }
  for (arma::uword j = 0; j < rows.n_elem; ++j) {
    if (split_rules::indicatorSet(X(rows(j), column))) return false;
  }
  return true;
}

size_t PairClassificationDiscretizer::routingPosition(size_t feature) const {
  for (arma::uword position = 0; position < routingFeatures.n_elem; ++position) {
    if (routingFeatures(position) == feature) return position;
  }
  throw std::runtime_error("pair CART routing feature not found");
}

double PairClassificationDiscretizer::impurity(const ClassWeights& classWeights) const {
  if (criterion == LearningCriterion::Gini) return Criterion::gini(classWeights);
  if (criterion == LearningCriterion::Entropy) return Criterion::entropy(classWeights);
  throw std::invalid_argument("pair CART requires a classification criterion");
}

PairClassificationDiscretizer::Split PairClassificationDiscretizer::bestSplit(
    const BuildNode& node, const arma::Mat<float>& X,
    const arma::Mat<unsigned long>& y, const std::vector<unsigned long>& numClasses,
    const arma::Row<float>& weights, unsigned long minLeafSize,
    double totalWeight) const {
  SplitSearch search(*this, node, X, y, numClasses, weights, minLeafSize,
                     totalWeight);
  search.searchAxis(0);
  search.searchAxis(1);
  return std::move(search).result();
}
