#include "companion/flexform_trees/fit.h"

#include "companion/flexform_trees/node_statistics.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

namespace {

// The best router found for one node, with its bins' share of the node's samples.
struct SplitChoice {
  Router router;
  size_t feature = 0;
  double decrease = 0.0;
  std::vector<SampleList> binSamples;
};

// A node's samples gathered, in the node's order, into matrices of their own, with statistics
// over them: the node's routers train there and its bins are counted there, so a visit reads
// its own samples only. Local column i is the node's i-th sample.
template <typename Statistics>
class LocalSamples {
 public:
  LocalSamples(const Statistics& whole, const SampleList& samples,
               const typename Statistics::Tree& tree)
      : gathered(whole.gather(arma::conv_to<arma::uvec>::from(samples))),
        statistics(gathered.X, gathered.y, gathered.weights, tree),
        all(samples.size()) {
    for (size_t column = 0; column < all.size(); ++column) all[column] = column;
  }

 private:
  GatheredSamples<typename Statistics::Labels> gathered;

 public:
  const Statistics statistics;
  // Every local column, in order.
  SampleList all;
};

// One child per bin that holds samples, in bin order; bins without samples lead to the child
// with the most samples (the first such child on ties).
std::vector<size_t> assignPartitions(const std::vector<SampleList>& binSamples,
                                     size_t& childCount) {
  std::vector<size_t> binToPartition(binSamples.size(), 0);
  childCount = 0;
  size_t largestPartition = 0;
  size_t largestSize = 0;
  for (size_t bin = 0; bin < binSamples.size(); ++bin) {
    if (binSamples[bin].empty()) continue;
    if (binSamples[bin].size() > largestSize) {
      largestSize = binSamples[bin].size();
      largestPartition = childCount;
    }
    binToPartition[bin] = childCount++;
  }
  for (size_t bin = 0; bin < binSamples.size(); ++bin) {
    if (binSamples[bin].empty()) binToPartition[bin] = largestPartition;
  }
  return binToPartition;
}

template <typename Statistics>
class TreeGrower {
 public:
  using Tree = typename Statistics::Tree;

  TreeGrower(Tree& tree, const arma::Mat<float>& X, const Statistics& statistics,
             const std::vector<PairCandidate>& pairCandidates, const StopCheck& stopCheck)
      : tree(tree),
        X(X),
        statistics(statistics),
        pairCandidates(pairCandidates),
        stopCheck(stopCheck) {}

  void grow() {
    tree.fitted = false;
    tree.nodes.clear();
    tree.childIndices.clear();
    tree.rootIndex = 0;
    tree.nFeatures = X.n_rows;
    statistics.sizeNodeTables(tree, 0);

    SampleList all(X.n_cols);
    for (size_t column = 0; column < all.size(); ++column) all[column] = column;
    std::deque<size_t> pending{addNode(0, std::move(all))};
    while (!pending.empty()) {
      askStopCheck(stopCheck);
      const size_t node = pending.front();
      pending.pop_front();
      for (const size_t child : visit(node)) pending.push_back(child);
    }
    askStopCheck(stopCheck);
    linkNodes();
    tree.fitted = true;
  }

 private:
  size_t addNode(size_t depth, SampleList samples) {
    ShapeFunctionNode node;
    node.depth = depth;
    tree.nodes.push_back(std::move(node));
    tree.childIndices.emplace_back();
    nodeSamples.push_back(std::move(samples));
    statistics.sizeNodeTables(tree, tree.nodes.size());
    return tree.nodes.size() - 1;
  }

  // Splits the node when it can and writes its statistics; its sample list goes then, since
  // its children hold their own.
  std::vector<size_t> visit(size_t node) {
    std::vector<size_t> children = splitNode(node);
    statistics.writeNodeStatistics(tree, node, nodeSamples[node]);
    nodeSamples[node] = SampleList();
    return children;
  }

  bool splittable(size_t node) const {
    const SampleList& samples = nodeSamples[node];
    const size_t maxTreeDepth = tree.innerParams.maxTreeDepth;
    const size_t smallestSplittable = std::max<size_t>(2, 2 * tree.innerParams.minLeafSize);
    if (maxTreeDepth != 0 && tree.nodes[node].depth >= maxTreeDepth) return false;
    if (samples.size() < smallestSplittable) return false;
    return statistics.weight(samples) > 0.0 && !statistics.pure(samples);
  }

  // The feature whose router lowers the weighted impurity most; the lowest row on ties.
  // The chosen bins' samples are those of `samples`.
  bool bestSplit(const LocalSamples<Statistics>& local, const SampleList& samples,
                 SplitChoice& best) const {
    const Statistics& statistics = local.statistics;
    const double parentTerm = statistics.weightedImpurity(local.all);
    // Rounding must not pass for a gain.
    best.decrease = 1e-12 * (1.0 + std::fabs(parentTerm));
    bool found = false;
    for (size_t feature = 0; feature < statistics.featureCount(); ++feature) {
      askStopCheck(stopCheck);
      Router router = statistics.trainRouter(feature, stopCheck);
      if (!router) continue;
      size_t nonEmptyBins = 0;
      double childTerm = 0.0;
      for (const SampleList& bin : router->inSampleDiscretizations()) {
        if (bin.empty()) continue;
        ++nonEmptyBins;
        childTerm += statistics.weightedImpurity(bin);
      }
      const double decrease = parentTerm - childTerm;
      if (nonEmptyBins < 2 || !(decrease > best.decrease)) continue;
      best.router = std::move(router);
      best.feature = feature;
      best.decrease = decrease;
      found = true;
    }
    if (found) best.binSamples = nodeColumnsOf(best.router->inSampleDiscretizations(), samples);
    return found;
  }

  // Local bins as lists of the node's own sample columns.
  static std::vector<SampleList> nodeColumnsOf(const std::vector<SampleList>& localBins,
                                               const SampleList& samples) {
    std::vector<SampleList> bins;
    bins.reserve(localBins.size());
    for (const SampleList& localBin : localBins) {
      SampleList& bin = bins.emplace_back();
      bin.reserve(localBin.size());
      for (const unsigned long long local : localBin) bin.push_back(samples[local]);
    }
    return bins;
  }

  // Turns a splittable node into an internal node and returns its new children.
  std::vector<size_t> splitNode(size_t node) {
    if (!splittable(node)) return {};
    const LocalSamples<Statistics> local(statistics, nodeSamples[node], tree);
    SplitChoice choice;
    if (!bestSplit(local, nodeSamples[node], choice)) return {};
    size_t childCount = 0;
    std::vector<size_t> binToPartition = assignPartitions(choice.binSamples, childCount);

    std::vector<SampleList> childSamples(childCount);
    for (size_t bin = 0; bin < choice.binSamples.size(); ++bin) {
      if (!choice.binSamples[bin].empty()) {
        childSamples[binToPartition[bin]] = std::move(choice.binSamples[bin]);
      }
    }
    const size_t depth = tree.nodes[node].depth;
    std::vector<size_t> children;
    for (SampleList& samples : childSamples) children.push_back(addNode(depth + 1, std::move(samples)));

    ShapeFunctionNode& internal = tree.nodes[node];
    internal.isLeaf = false;
    internal.nodeScalar = choice.decrease;
    internal.numPartitions = childCount;
    internal.primaryFeature = choice.feature;
    internal.logicalFeatures = {choice.feature};
    internal.routingFeatures = {choice.feature};
    internal.binToPartition = std::move(binToPartition);
    internal.innerDiscretizer = std::move(choice.router);
    internal.pairCandidates = pairCandidates;
    local.statistics.writeBinMetadata(internal, local.all);
    tree.childIndices[node] = children;
    return children;
  }

  void linkNodes() {
    for (size_t index = 0; index < tree.nodes.size(); ++index) {
      tree.nodes[index].tree = &tree;
      tree.nodes[index].nodeIndex = index;
    }
  }

  Tree& tree;
  const arma::Mat<float>& X;
  const Statistics& statistics;
  const std::vector<PairCandidate>& pairCandidates;
  const StopCheck& stopCheck;
  std::vector<SampleList> nodeSamples;
};

}  // namespace

void fitClassificationTree(ClassificationFlexformTree& tree, const arma::Mat<float>& X,
                           const arma::Mat<unsigned long>& y, const arma::Row<float>& weights,
                           const std::vector<PairCandidate>& pairCandidates,
                           const StopCheck& stopCheck) {
  const ClassificationStatistics statistics(X, y, weights, tree);
  TreeGrower<ClassificationStatistics>(tree, X, statistics, pairCandidates, stopCheck).grow();
}

void fitRegressionTree(RegressionFlexformTree& tree, const arma::Mat<float>& X,
                       const arma::Mat<float>& y, const arma::Row<float>& weights,
                       const std::vector<PairCandidate>& pairCandidates,
                       const StopCheck& stopCheck) {
  tree.nOutputs = y.n_rows;
  const RegressionStatistics statistics(X, y, weights, tree);
  TreeGrower<RegressionStatistics>(tree, X, statistics, pairCandidates, stopCheck).grow();
}
