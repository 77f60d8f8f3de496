#pragma once
// The categorical discretizers: a one-vs-rest chain over the one-hot indicator rows of one
// logical feature. Node i of the chain tests one row: a sample that has it set lands in leaf
// i, the others move on to node i + 1; the last node is the leaf that holds every sample
// left. A sample has a row set when its value is >= 0.5 (NaN is not set).
//
// Invariants once trained with L leaves: `nodes` and `leaves` hold L entries, node i < L - 1
// is internal with presentLeaf i and absentChild i + 1, node L - 1 is leaf L - 1; the split
// rows are distinct entries of `featureIndices`. The per-bin tables hold L + 1 entries; the
// last bin stands for routed samples with no row set and has empty training tables (training
// samples with no row set sit in the chain-end leaf).

#include "discretizers/discretizer.h"
#include "discretizers/training_inputs.h"
#include "split/candidates.h"
#include "split/categorical_splitter.h"
#include "split/split_rules.h"
#include "split/tree_builder.h"

#include <armadillo>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <vector>

struct CategoricalNode {
  bool isLeaf = true;
  size_t leafIndex = 0;
  size_t splitFeature = 0;
  size_t absentChild = 0;
  size_t presentLeaf = 0;
};

struct CategoricalLeaf {
  std::vector<size_t> samples;  // ascending
  size_t category = SIZE_MAX;   // a row every sample of the leaf has set; descriptive only
};

template <class Stats, class Prediction>
class CategoricalDiscretizer : public virtual InnerDiscretizer<Stats>, public StoppableTraining {
 public:
  void transform(const arma::Mat<float>& X, arma::Row<unsigned long>& bins) const override;
  size_t routeToBin(const std::vector<float>& featureValues) const override;
  ~CategoricalDiscretizer() override = default;

  const std::vector<Prediction>& binPredictions() const {
    this->requireTrained();
    return binPredictions_;
  }

  void buildTree(const arma::Mat<float>& X, CategoricalSplitter<Stats, Prediction>& splitter,
                 unsigned long minLeafSize, double minGainSplit, unsigned long maxDepth,
                 unsigned long maxLeafNodes);
  void processLeaves(CategoricalSplitter<Stats, Prediction>& splitter);
  size_t appendLeaf(const std::vector<unsigned long>& samples, unsigned long category);
  void finalizeNodeAsLeaf(const arma::Mat<float>& X, unsigned long nodeId,
                          const std::vector<unsigned long>& samples,
                          const std::vector<unsigned long>& features);
  void appendNanRoutingBin();

  int state = 0;
  std::vector<size_t> featureIndices;
  std::vector<Prediction> binPredictions_;
  std::vector<CategoricalNode> nodes;
  std::vector<CategoricalLeaf> leaves;

 protected:
  // Steps shared by both Train entry points, in their order of use.
  static void requireIndicatorRows(const arma::Mat<float>& X,
                                   const arma::Col<unsigned long long>& features) {
    requireRowsOf(X, features, "feature index out of range for X");
  }
  static arma::Row<float> trainingWeights(const arma::Mat<float>& X,
                                          const arma::Row<float>& sample_weight) {
    return weightPerColumn(X, sample_weight, "sample_weights length must match X.n_cols");
  }
  void adoptIndicatorRows(const arma::Col<unsigned long long>& features);
  void growChain(const arma::Mat<float>& X, CategoricalSplitter<Stats, Prediction>& splitter,
                 unsigned long minLeafSize, double minGainSplit, unsigned long maxDepth,
                 unsigned long maxLeafNodes) {
    splitter.stopCheck = stopCheck;
    buildTree(X, splitter, minLeafSize, minGainSplit, maxDepth, maxLeafNodes);
    processLeaves(splitter);
  }

 private:
  size_t lastBin() const { return this->leafStats.size() - 1; }
  // The leaf a sample reaches along the chain; `isSet(row)` says whether the sample has
  // that indicator row set.
  template <class IsSet>
  size_t walkChain(IsSet isSet) const;
  // transform's bins when every row it reads lies in X and every split row is one of
  // `featureIndices`, with each column's values read straight from X; false, with nothing
  // written, otherwise (the element-checked walk then reports a missing row as it reads it).
  bool transformInBounds(const arma::Mat<float>& X, arma::Row<unsigned long>& bins) const;
};

// Routing and the tables come from the template, whose overrides reach the interfaces
// through the shared virtual base.
class CategoricalClassificationDiscretizer
    : public CategoricalDiscretizer<std::vector<double>, std::vector<unsigned long>>,
      public ClassificationDiscretizer {
 public:
  explicit CategoricalClassificationDiscretizer(LearningCriterion criterion);
  ~CategoricalClassificationDiscretizer() override = default;

  void Train(const arma::Mat<float>& X, arma::Col<unsigned long long>& features,
             const arma::Mat<unsigned long>& y, const std::vector<unsigned long>& numClasses,
             unsigned long minLeafSize, double minGainSplit, unsigned long maxDepth,
             unsigned long maxLeafNodes, const arma::Row<float>& sample_weight) override;

  LearningCriterion criterion;
};

class CategoricalRegressionDiscretizer
    : public CategoricalDiscretizer<std::vector<double>, std::vector<float>>,
      public RegressionDiscretizer {
 public:
  explicit CategoricalRegressionDiscretizer(LearningCriterion criterion);
  ~CategoricalRegressionDiscretizer() override = default;

  void Train(const arma::Mat<float>& X, arma::Col<unsigned long long>& features,
             const arma::Mat<float>& y, unsigned long minLeafSize, double minGainSplit,
             unsigned long maxDepth, unsigned long maxLeafNodes,
             const arma::Row<float>& sample_weight) override;

  LearningCriterion criterion;
};

// ---------------------------------------------------------------------------------------

// One node's split search kept while the node waits in the chain: its result and, taken out
// of the node, its two sides.
struct RecordedSearch {
  size_t nodeId = SIZE_MAX;
  bool found = false;
  size_t bestFeature = 0;
  double gain = 0.0;
  std::vector<unsigned long> present, absent;

  // Takes the search just made on `node`, which returned `found`.
  void keep(CategoricalSplitCandidate& node, bool found = true) {
    nodeId = node.nodeId;
    this->found = found;
    bestFeature = node.bestFeature;
    gain = node.gain;
    present = std::move(node.presentSamples);
    absent = std::move(node.absentSamples);
    node.presentSamples.clear();
    node.absentSamples.clear();
  }
  bool holds(const CategoricalSplitCandidate& node) const { return node.nodeId == nodeId; }
  // What the search would write on `node` again; its sides stay here.
  bool giveResult(CategoricalSplitCandidate& node) const {
    if (found) {
      node.bestFeature = bestFeature;
      node.gain = gain;
    } else {
      node.gain = 0.0;
    }
    return found;
  }
  void giveSides(CategoricalSplitCandidate& node) {
    node.presentSamples = std::move(present);
    node.absentSamples = std::move(absent);
    nodeId = SIZE_MAX;
  }
};

template <class Stats, class Prediction>
template <class IsSet>
size_t CategoricalDiscretizer<Stats, Prediction>::walkChain(IsSet isSet) const {
  size_t node = 0;
  while (!nodes.at(node).isLeaf) {
    const CategoricalNode& test = nodes[node];
    if (isSet(test.splitFeature)) return test.presentLeaf;
    node = test.absentChild;
  }
  return nodes[node].leafIndex;
}

template <class Stats, class Prediction>
size_t CategoricalDiscretizer<Stats, Prediction>::routeToBin(
    const std::vector<float>& featureValues) const {
  if (featureValues.size() != featureIndices.size()) {
    throw std::invalid_argument("featureValues length must match trained featureIndices count");
  }
  this->requireTrained();
  bool anySet = false;
  for (float value : featureValues) anySet = anySet || split_rules::indicatorSet(value);
  if (!anySet) return lastBin();
  return walkChain([&](size_t row) {
    for (size_t position = 0; position < featureIndices.size(); ++position) {
      if (featureIndices[position] == row) return split_rules::indicatorSet(featureValues[position]);
    }
    throw std::runtime_error("routing split feature not in featureIndices");
  });
}

template <class Stats, class Prediction>
void CategoricalDiscretizer<Stats, Prediction>::transform(const arma::Mat<float>& X,
                                                          arma::Row<unsigned long>& bins) const {
  this->requireTrained();
  bins.set_size(X.n_cols);
  if (transformInBounds(X, bins)) return;
  for (size_t column = 0; column < X.n_cols; ++column) {
    bool anySet = false;
    for (size_t row : featureIndices) {
      if (split_rules::indicatorSet(X(row, column))) {
        anySet = true;
        break;
      }
    }
    bins(column) = anySet ? walkChain([&](size_t row) { return split_rules::indicatorSet(X(row, column)); })
                          : lastBin();
  }
}

template <class Stats, class Prediction>
bool CategoricalDiscretizer<Stats, Prediction>::transformInBounds(
    const arma::Mat<float>& X, arma::Row<unsigned long>& bins) const {
  // The chain as its split rows with their present leaves, in walking order.
  std::vector<size_t> splitRows, presentLeaves;
  size_t node = 0;
  while (!nodes.at(node).isLeaf) {
    splitRows.push_back(nodes[node].splitFeature);
    presentLeaves.push_back(nodes[node].presentLeaf);
    node = nodes[node].absentChild;
  }
  const size_t chainEnd = nodes[node].leafIndex;
  auto inX = [&X](size_t row) { return row < X.n_rows; };
  auto listed = [this](size_t row) {
    return std::find(featureIndices.begin(), featureIndices.end(), row) != featureIndices.end();
  };
  if (!std::all_of(featureIndices.begin(), featureIndices.end(), inX) ||
      !std::all_of(splitRows.begin(), splitRows.end(), listed)) {
    return false;
  }

  // Every row read lies in X, and a set split row is a set indicator, so asking the chain
  // first gives the bin of the indicator-first walk.
  const size_t noIndicatorBin = lastBin();
  unsigned long* out = bins.memptr();
  for (size_t column = 0; column < X.n_cols; ++column) {
    const float* values = X.colptr(column);
    size_t bin = noIndicatorBin;
    size_t step = 0;
    while (step < splitRows.size() && !split_rules::indicatorSet(values[splitRows[step]])) ++step;
    if (step < splitRows.size()) {
      bin = presentLeaves[step];
    } else {
      for (size_t row : featureIndices) {
        if (split_rules::indicatorSet(values[row])) {
          bin = chainEnd;
          break;
        }
      }
    }
    out[column] = bin;
  }
  return true;
}

template <class Stats, class Prediction>
void CategoricalDiscretizer<Stats, Prediction>::buildTree(
    const arma::Mat<float>& X, CategoricalSplitter<Stats, Prediction>& splitter,
    unsigned long minLeafSize, double minGainSplit, unsigned long maxDepth,
    unsigned long maxLeafNodes) {
  this->forgetTraining();
  nodes.clear();
  leaves.clear();
  nodes.push_back(CategoricalNode{});
  state = 0;

  CategoricalSplitCandidate root;
  root.samples.resize(X.n_cols);
  for (size_t column = 0; column < X.n_cols; ++column) root.samples[column] = column;
  root.features.assign(featureIndices.begin(), featureIndices.end());
  root.numSamples = X.n_cols;
  for (size_t sample : root.samples) {
    root.weightSum += static_cast<double>((*splitter.sampleWeights)(sample));
  }
  root.impurity = splitter.score(root.samples);

  const double eps = split_rules::kTieTolerance;
  // At most one absent child waits to be split at any time.
  std::unordered_map<size_t, CategoricalSplitCandidate> pendingNodes;
  // The waiting node's search, made once: the one that decided it waits (the root's here, an
  // absent child's in onSplit). The builder's own search of that node, the same search of
  // the same samples, takes its result, and its two sides rejoin the node only when the
  // builder splits it, so the builder's copies of the waiting node carry no side lists.
  RecordedSearch recorded;

  if (!(root.impurity > eps) || !splitter.findBestSplit(root, minLeafSize)) {
    finalizeNodeAsLeaf(X, 0, root.samples, root.features);
  } else {
    recorded.keep(root);
    TreeBuilder<CategoricalSplitCandidate> builder;
    builder.minLeafSize = minLeafSize;
    builder.minGainSplit = minGainSplit;
    builder.maxDepth = maxDepth;
    builder.maxLeafNodes = maxLeafNodes;
    builder.eps = eps;
    builder.stopCheck = stopCheck;

    auto findSplit = [&](CategoricalSplitCandidate& candidate, unsigned long leafSize) {
      if (candidate.terminal) return false;
      if (recorded.holds(candidate)) return recorded.giveResult(candidate);
      return splitter.findBestSplit(candidate, leafSize);
    };
    auto makeChildren = [&](CategoricalSplitCandidate& candidate) {
      if (recorded.holds(candidate)) recorded.giveSides(candidate);
      return splitter.makeChildren(candidate);
    };
    auto onSplit = [&](CategoricalSplitCandidate& parent,
                       std::vector<CategoricalSplitCandidate>& children) {
      pendingNodes.erase(parent.nodeId);
      const size_t presentLeaf = appendLeaf(children[1].samples, parent.bestFeature);
      CategoricalNode& split = nodes[parent.nodeId];
      split.isLeaf = false;
      split.splitFeature = parent.bestFeature;
      split.presentLeaf = presentLeaf;

      const size_t absentNode = nodes.size();
      CategoricalSplitCandidate& absent = children[0];
      absent.nodeId = absentNode;
      nodes[parent.nodeId].absentChild = absentNode;
      nodes.push_back(CategoricalNode{});

      // The search writes only the split fields, which the builder's search of its copy
      // writes again with the same values.
      const bool waits = absent.impurity > eps && (maxDepth == 0 || absent.depth < maxDepth) &&
                         splitter.findBestSplit(absent, minLeafSize);
      recorded.keep(absent, waits);
      if (waits) {
        nodes[absentNode].isLeaf = false;
        pendingNodes[absentNode] = absent;
      } else {
        finalizeNodeAsLeaf(X, absentNode, absent.samples, absent.features);
      }
    };
    builder.buildTree(root, findSplit, makeChildren, onSplit);

    if (nodes[0].isLeaf) {
      finalizeNodeAsLeaf(X, 0, root.samples, root.features);
    } else {
      for (const auto& pending : pendingNodes) {
        finalizeNodeAsLeaf(X, pending.first, pending.second.samples, pending.second.features);
      }
    }
  }
  state = 1;
  this->numLeaves_ = leaves.size();
}

template <class Stats, class Prediction>
size_t CategoricalDiscretizer<Stats, Prediction>::appendLeaf(
    const std::vector<unsigned long>& samples, unsigned long category) {
  leaves.push_back(CategoricalLeaf{samples, category});
  return leaves.size() - 1;
}

template <class Stats, class Prediction>
void CategoricalDiscretizer<Stats, Prediction>::finalizeNodeAsLeaf(
    const arma::Mat<float>& X, unsigned long nodeId, const std::vector<unsigned long>& samples,
    const std::vector<unsigned long>& features) {
  size_t category = SIZE_MAX;
  for (size_t row : features) {
    bool everySampleSet = true;
    for (size_t sample : samples) {
      if (!split_rules::indicatorSet(X(row, sample))) {
        everySampleSet = false;
        break;
      }
    }
    if (everySampleSet) {
      category = row;
      break;
    }
  }
  const size_t index = appendLeaf(samples, category);
  nodes.at(nodeId) = CategoricalNode{true, index, 0, 0, 0};
}

template <class Stats, class Prediction>
void CategoricalDiscretizer<Stats, Prediction>::processLeaves(
    CategoricalSplitter<Stats, Prediction>& splitter) {
  if (state != 1) throw std::runtime_error("tree must be fit before leaves are processed");
  this->clearBinTables();
  binPredictions_.clear();

  for (const CategoricalLeaf& leaf : leaves) {
    double weight = 0.0;
    for (size_t sample : leaf.samples) {
      weight += static_cast<double>((*splitter.sampleWeights)(sample));
    }
    binPredictions_.push_back(splitter.predict(leaf.samples));
    this->appendBin(std::vector<unsigned long long>(leaf.samples.begin(), leaf.samples.end()),
                    splitter.statsForSamples(leaf.samples), weight);
  }
  state = 2;
  appendNanRoutingBin();
  this->trained = 1;
}

template <class Stats, class Prediction>
void CategoricalDiscretizer<Stats, Prediction>::appendNanRoutingBin() {
  std::vector<Stats> zeroStats;
  if (!this->leafStats.empty()) {
    for (const Stats& output : this->leafStats.front()) zeroStats.emplace_back(output.size(), 0.0);
  }
  this->appendBin({}, std::move(zeroStats), 0.0);
  binPredictions_.emplace_back();
}

template <class Stats, class Prediction>
void CategoricalDiscretizer<Stats, Prediction>::adoptIndicatorRows(
    const arma::Col<unsigned long long>& features) {
  // The old chain no longer matches these rows.
  this->trained = 0;
  featureIndices.assign(features.begin(), features.end());
}
