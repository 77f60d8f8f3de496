#include "discretizers/pair_discretizer.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "discretizers/training_inputs.h"
#include "split/pair_splitter.h"
#include "split/split_rules.h"
#include "split/tree_builder.h"

namespace {

using SampleList = PairClassificationDiscretizer::SampleList;
using BuildNode = PairClassificationDiscretizer::BuildNode;
using Split = PairClassificationDiscretizer::Split;
using Node = PairClassificationDiscretizer::Node;

// The state of one Train run: the tree under construction and the arguments
// its steps share. Nodes are only ever appended, so an index never moves.
class TrainingRun {
 public:
  // A node as the tree builder sees it.
  struct Candidate {
    size_t index;
    size_t depth;
    double impurity;
    double gain;
  };

  TrainingRun(const PairClassificationDiscretizer& router,
              const arma::Mat<float>& X, const arma::Mat<unsigned long>& y,
              const std::vector<unsigned long>& numClasses,
              const arma::Row<float>& weights, unsigned long minLeafSize,
              double minGainSplit, unsigned long maxDepth)
      : router(router), splitter(router.makeSplitter(X, y, numClasses, weights, minLeafSize)),
        minGainSplit(minGainSplit), maxDepth(maxDepth) {
    SampleList all(X.n_cols);
    std::iota(all.begin(), all.end(), 0ULL);
    buildNodes.push_back(makeBuildNode(std::move(all), 0));
    splitCounter = 1;
    totalWeight = buildNodes.front().weight;
  }

  // Depth-first without a budget (0), best-first with one. Depth-first growth visits
  // nodes in the order of a recursive descent (left, right, then an own missing child) on
  // the builder's heap-held stack: a chain of single-sample splits is as deep as the data is
  // long. Best-first growth splits the leaf of largest gain, the lowest node index on ties,
  // and its budget counts splits. A node's search is kept from its creation until it is
  // split, so each node is searched once.
  void grow(unsigned long maxLeafNodes) {
    TreeBuilder<Candidate> builder;
    builder.minGainSplit = minGainSplit;
    builder.maxDepth = maxDepth;
    builder.maxLeafNodes = maxLeafNodes;
    builder.eps = split_rules::kTieTolerance;
    // A split may pass a gain test at or below the tolerance on a pure node too.
    builder.pureNodesStayLeaves = false;
    builder.budgetCountsSplits = true;

    const bool depthFirst = maxLeafNodes == 0;
    frontiers::Stack<Candidate> stack;
    // Children are pushed in creation order, so push order is node index order.
    frontiers::FirstBest<Candidate> best;
    frontiers::IFrontier<Candidate>& frontier =
        depthFirst ? static_cast<frontiers::IFrontier<Candidate>&>(stack) : best;

    auto findSplit = [this, depthFirst, maxLeafNodes](Candidate& candidate, unsigned long) {
      // The builder searches the children of every split, the last one's too; once the
      // budget is spent no search is ever used.
      if (!depthFirst && splitCounter >= maxLeafNodes) return false;
      Split split = search(candidate.index);
      // Only splits that pass the gain test wait, so a failing one never takes a choice.
      if (!passesGain(split)) return false;
      candidate.gain = split.gain;
      pendingSplits.resize(buildNodes.size());
      pendingSplits[candidate.index] = std::move(split);
      return true;
    };
    auto makeChildren = [this, depthFirst](Candidate& parent) {
      const size_t first = buildNodes.size();
      applySplit(parent.index, std::move(pendingSplits[parent.index]));
      std::vector<Candidate> children;
      for (size_t index = first; index < buildNodes.size(); ++index) {
        children.push_back(candidateAt(index));
      }
      // The stack splits the last pushed first: the left child.
      if (depthFirst) std::reverse(children.begin(), children.end());
      return children;
    };
    auto onSplit = [](Candidate&, std::vector<Candidate>&) {};

    Candidate root = candidateAt(0);
    builder.buildTree(root, frontier, splitCounter, findSplit, makeChildren, onSplit);
  }

  std::vector<BuildNode> buildNodes;

 private:
  BuildNode makeBuildNode(SampleList samples, size_t depth) const {
    BuildNode built;
    built.node.isLeaf = true;
    PairSplitter::Group group = splitter.sumGroup(samples);
    built.samples = std::move(samples);
    built.depth = depth;
    built.classWeights = std::move(group.classWeights);
    built.weight = group.weight;
    built.impurity = splitter.impurity(built.classWeights);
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
  }

  Candidate candidateAt(size_t index) const {
    const BuildNode& built = buildNodes[index];
    return Candidate{index, built.depth, built.impurity, 0.0};
  }

  bool passesGain(const Split& split) const {
    return split.found && !(split.gain + split_rules::kTieTolerance < minGainSplit);
  }

  Split search(size_t index) const {
    const BuildNode& built = buildNodes[index];
    return router.withKind(
        splitter.bestSplit(built.samples, built.weight, built.impurity, totalWeight));
  }

  const PairClassificationDiscretizer& router;
  const PairSplitter splitter;
  double minGainSplit;
  unsigned long maxDepth;
  double totalWeight = 0.0;
  // The root and one more for every applied split (the builder counts them); best-first
  // growth goes on while it is below maxLeafNodes.
  size_t splitCounter = 1;
  // The searched split of each node that waits in the frontier, by node index.
  std::vector<Split> pendingSplits;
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
  // A budget of one leaf leaves the root alone.
  if (maxLeafNodes != 1) run.grow(maxLeafNodes);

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

template <class ValueAt>
bool PairClassificationDiscretizer::axisMissingAt(size_t axis, ValueAt valueAt) const {
  const size_t begin = axisOffsets[axis];
  if (features[axis].kind == DiscretizerInputKind::Numeric) {
    return !split_rules::finiteValue(valueAt(begin));
  }
  for (size_t position = begin; position < axisOffsets[axis + 1]; ++position) {
    if (split_rules::indicatorSet(valueAt(position))) return false;
  }
  return true;
}

template <class ValueAt, class PositionOf>
size_t PairClassificationDiscretizer::walk(ValueAt valueAt, PositionOf positionOf) const {
  size_t index = 0;
  while (true) {
    const Node& node = nodes.at(index);
    if (node.isLeaf) return node.bin;
    if (axisMissingAt(node.axis, valueAt)) {
      index = node.missing;
      continue;
    }
    const float value = valueAt(positionOf(index));
    const bool goesRight = node.kind == DiscretizerInputKind::Categorical
                               ? split_rules::indicatorSet(value)
                               : !(static_cast<double>(value) <= node.threshold);
    index = goesRight ? node.right : node.left;
  }
}

void PairClassificationDiscretizer::transform(const arma::Mat<float>& X,
                                              arma::Row<unsigned long>& bins) const {
  requireTrained();
  bins.set_size(X.n_cols);
  if (X.n_cols == 0) return;
  // Every column is read at the routing rows: one out of range fails at the first column,
  // as gathering that column's values would.
  for (arma::uword j = 0; j < routingFeatures.n_elem; ++j) {
    const float checked = X(routingFeatures(j), 0);
    (void)checked;
  }
  // Each node's routing position, found once for all columns; a node whose feature is not
  // a routing row fails only when a column reaches it.
  std::vector<size_t> positions(nodes.size());
  for (size_t index = 0; index < nodes.size(); ++index) {
    positions[index] = findRoutingPosition(nodes[index].feature);
  }
  const unsigned long long* rows = routingFeatures.memptr();
  for (arma::uword column = 0; column < X.n_cols; ++column) {
    const float* values = X.colptr(column);
    bins(column) = walk([&](size_t position) { return values[rows[position]]; },
                        [&](size_t index) {
                          if (positions[index] == kNotFound) featureNotFound();
                          return positions[index];
                        });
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
  return walk([&](size_t position) { return values[position]; },
              [&](size_t index) { return routingPosition(nodes[index].feature); });
}

bool PairClassificationDiscretizer::axisMissing(
    size_t axis, const std::vector<float>& values) const {
  return axisMissingAt(axis, [&](size_t position) { return values[position]; });
}

PairSplitter PairClassificationDiscretizer::makeSplitter(const arma::Mat<float>& X,
                                                         const arma::Mat<unsigned long>& y,
                                                         const std::vector<unsigned long>& numClasses,
                                                         const arma::Row<float>& weights,
                                                         unsigned long minLeafSize) const {
  // Kinds other than Categorical are searched by threshold.
  const std::array<PairAxis, 2> axes = {
      PairAxis{&features[0].featureIndices, features[0].kind == DiscretizerInputKind::Categorical},
      PairAxis{&features[1].featureIndices, features[1].kind == DiscretizerInputKind::Categorical}};
  PairSplitter::MissingColumns missing;
  for (size_t axis = 0; axis < missing.size(); ++axis) {
    missing[axis].resize(X.n_cols);
    for (size_t column = 0; column < X.n_cols; ++column) {
      missing[axis][column] = axisMissing(axis, X, column) ? 1 : 0;
    }
  }
  return PairSplitter(criterion, axes, std::move(missing), X, y, numClasses, weights,
                      minLeafSize);
}

PairClassificationDiscretizer::Split PairClassificationDiscretizer::withKind(PairSplit split) const {
  Split result;
  result.found = split.found;
  result.axis = split.axis;
  result.feature = split.feature;
  if (split.found) result.kind = features[split.axis].kind;
  result.threshold = split.threshold;
  result.gain = split.gain;
  result.leftSamples = std::move(split.leftSamples);
  result.rightSamples = std::move(split.rightSamples);
  result.missingSamples = std::move(split.missingSamples);
  return result;
}

bool PairClassificationDiscretizer::axisMissing(size_t axis, const arma::Mat<float>& X,
                                                size_t column) const {
  const arma::Col<unsigned long long>& rows = features[axis].featureIndices;
  if (features[axis].kind == DiscretizerInputKind::Numeric) {
    return !split_rules::finiteValue(X(rows(0), column));
  }
  for (arma::uword j = 0; j < rows.n_elem; ++j) {
    if (split_rules::indicatorSet(X(rows(j), column))) return false;
  }
  return true;
}

size_t PairClassificationDiscretizer::routingPosition(size_t feature) const {
  const size_t position = findRoutingPosition(feature);
  if (position == kNotFound) featureNotFound();
  return position;
}

size_t PairClassificationDiscretizer::findRoutingPosition(size_t feature) const {
  for (arma::uword position = 0; position < routingFeatures.n_elem; ++position) {
    if (routingFeatures(position) == feature) return position;
  }
  return kNotFound;
}

void PairClassificationDiscretizer::featureNotFound() {
  throw std::runtime_error("pair CART routing feature not found");
}

double PairClassificationDiscretizer::impurity(const ClassWeights& classWeights) const {
  return pairImpurity(criterion, classWeights);
}

PairClassificationDiscretizer::Split PairClassificationDiscretizer::bestSplit(
    const BuildNode& node, const arma::Mat<float>& X, const arma::Mat<unsigned long>& y,
    const std::vector<unsigned long>& numClasses, const arma::Row<float>& weights,
    unsigned long minLeafSize, double totalWeight) const {
  return withKind(makeSplitter(X, y, numClasses, weights, minLeafSize)
                      .bestSplit(node.samples, node.weight, node.impurity, totalWeight));
}
