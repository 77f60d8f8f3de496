#include "tao/driver.h"

#include "tao/node_optimization.h"

#include <deque>
#include <stdexcept>
#include <utility>

namespace tao {

namespace {

using NodeSamples = std::vector<std::vector<unsigned long long>>;

// Rebuilds `lists` from the root, breadth first. The old lists are released first and each
// new one is sized exactly (a node's partitions are computed before its children's lists are
// filled), so a tree's node samples take no more room than their entries.
void fillNodeSamples(const std::vector<ShapeFunctionNode>& nodes,
                     const std::vector<std::vector<size_t>>& childIndices, size_t rootIndex,
                     const arma::Mat<float>& X, NodeSamples& lists) {
  NodeSamples().swap(lists);
  lists.resize(nodes.size());
  std::vector<unsigned long long>& rootSamples = lists.at(rootIndex);
  rootSamples.resize(X.n_cols);
  for (unsigned long long column = 0; column < X.n_cols; ++column) rootSamples[column] = column;

  std::vector<size_t> partitions;
  std::vector<size_t> partitionSizes;
  std::vector<float> routingValues;  // reused by every routing step
  std::deque<size_t> queue{rootIndex};
  while (!queue.empty()) {
    const size_t n = queue.front();
    queue.pop_front();
    const ShapeFunctionNode& node = nodes[n];
    if (node.isLeaf) continue;
    const std::vector<size_t>& children = childIndices[n];
    const std::vector<unsigned long long>& samples = lists[n];
    partitions.resize(samples.size());
    partitionSizes.assign(children.size(), 0);
    for (size_t i = 0; i < samples.size(); ++i) {
      node.gatherRoutingFeatureValues(X, samples[i], routingValues);
      const size_t partition = node.routeFeatureValuesToPartition(routingValues);
      if (partition >= children.size()) {
        throw std::runtime_error("tao::computeNodeSamples: routed partition out of range");
      }
      partitions[i] = partition;
      ++partitionSizes[partition];
    }
    for (size_t p = 0; p < children.size(); ++p) {
      std::vector<unsigned long long>& childSamples = lists[children[p]];
      childSamples.reserve(childSamples.size() + partitionSizes[p]);
    }
    for (size_t i = 0; i < samples.size(); ++i) {
      lists[children[partitions[i]]].push_back(samples[i]);
    }
    queue.insert(queue.end(), children.begin(), children.end());
  }
}

}  // namespace

NodeSamples computeNodeSamples(const std::vector<ShapeFunctionNode>& nodes,
                               const std::vector<std::vector<size_t>>& childIndices,
                               size_t rootIndex, const arma::Mat<float>& X) {
  NodeSamples lists;
  fillNodeSamples(nodes, childIndices, rootIndex, X, lists);
  return lists;
}

void optimize(TaoAdapter& adapter, unsigned long n_runs, double lambda_, double tao_pair_scale,
              const StopRequest& shouldStop) {
  std::vector<ShapeFunctionNode>& nodes = adapter.nodes();
  const std::vector<std::vector<size_t>>& childIndices = adapter.childIndices();
  const size_t rootIndex = adapter.rootIndex();
  const arma::Mat<float>& X = adapter.X();
  if (nodes.empty()) return;

  for (unsigned long run = 0; run < n_runs; ++run) {
    NodeSamples nodeSamples;
    fillNodeSamples(nodes, childIndices, rootIndex, X, nodeSamples);
    bool changed = false;
    // Post-order walk: an entry is expanded once (its children pushed above it) and its node
    // is visited when it comes back to the top, after all of its descendants.
    std::vector<std::pair<size_t, bool>> stack{{rootIndex, false}};
    while (!stack.empty()) {
      const size_t n = stack.back().first;
      if (nodes[n].isLeaf) {
        stack.pop_back();
      } else if (!stack.back().second) {
        stack.back().second = true;
        for (const size_t child : childIndices[n]) stack.emplace_back(child, false);
      } else {
        stack.pop_back();
        if (shouldStop && shouldStop()) return;
        if (optimizeNodeInPlace(adapter, nodeSamples, n, lambda_, tao_pair_scale)) {
          fillNodeSamples(nodes, childIndices, rootIndex, X, nodeSamples);
          adapter.recomputeLeafStats(nodeSamples);
          changed = true;
        }
      }
    }
    if (!changed) return;
  }
}

}  // namespace tao
