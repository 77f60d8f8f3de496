#include "tao/driver.h"
#include "tao/driver_testing.h"

#include "tao/adapter.h"
#include "tao/node_optimization.h"
#include "tao/node_router.h"
#include "tao/sweep_memory.h"
#include "tao/threshold_walk.h"

#include <deque>
#include <stdexcept>
#include <utility>

namespace tao {

namespace {

using NodeSamples = std::vector<std::vector<unsigned long long>>;

// Distributes the lists of `top` and of every node below it to their children, breadth first,
// into lists that the caller emptied. A node's samples are routed before its children's lists
// are filled, so each list grows once, by exactly its share.
void distributeBelow(const std::vector<ShapeFunctionNode>& nodes,
                     const std::vector<std::vector<size_t>>& childIndices, size_t top,
                     const arma::Mat<float>& X, NodeSamples& lists) {
  NodeRouter router;
  std::vector<unsigned long long*> destinations;
  const auto columnOf = [](unsigned long long column) { return column; };
  std::deque<size_t> queue{top};
  while (!queue.empty()) {
    const size_t nodeIndex = queue.front();
    queue.pop_front();
    if (nodeIndex >= nodes.size()) {
      throw std::runtime_error("tao::computeNodeSamples: child index out of range");
    }
    if (nodes[nodeIndex].isLeaf) continue;
    const NodeStep step(nodes, childIndices, nodeIndex, X);
    const std::vector<unsigned long long>& samples = lists[nodeIndex];
    switch (router.route(step, samples.data(), samples.size(), columnOf)) {
      case NodeRouter::Outcome::Routed:
        break;
      case NodeRouter::Outcome::PartitionOutOfRange:
        throw std::runtime_error("tao::computeNodeSamples: routed partition out of range");
      case NodeRouter::Outcome::ChildOutOfRange:
        throw std::runtime_error("tao::computeNodeSamples: child index out of range");
    }
    destinations.resize(router.childCount());
    for (size_t group = 0; group < router.childCount(); ++group) {
      std::vector<unsigned long long>& childSamples = lists[router.child(group)];
      const size_t filled = childSamples.size();
      childSamples.resize(filled + router.share(group));
      destinations[group] = childSamples.data() + filled;
    }
    router.scatter(samples.data(), destinations);
    const std::vector<size_t>& children = childIndices[nodeIndex];
    queue.insert(queue.end(), children.begin(), children.end());
  }
}

// Rebuilds `lists` from the root. The old lists are released first, so a tree's node samples
// take no more room than their entries.
void fillNodeSamples(const std::vector<ShapeFunctionNode>& nodes,
                     const std::vector<std::vector<size_t>>& childIndices, size_t rootIndex,
                     const arma::Mat<float>& X, NodeSamples& lists) {
  NodeSamples().swap(lists);
  lists.resize(nodes.size());
  std::vector<unsigned long long>& rootSamples = lists.at(rootIndex);
  rootSamples.resize(X.n_cols);
  for (unsigned long long column = 0; column < X.n_cols; ++column) rootSamples[column] = column;
  distributeBelow(nodes, childIndices, rootIndex, X, lists);
}

// `top` and every node below it, parents before children.
std::vector<size_t> subtreeOf(const std::vector<ShapeFunctionNode>& nodes,
                              const std::vector<std::vector<size_t>>& childIndices, size_t top) {
  std::vector<size_t> subtree{top};
  for (size_t next = 0; next < subtree.size(); ++next) {
    const size_t nodeIndex = subtree[next];
    if (nodes[nodeIndex].isLeaf) continue;
    subtree.insert(subtree.end(), childIndices[nodeIndex].begin(), childIndices[nodeIndex].end());
  }
  return subtree;
}

// Whether the walk down from the root meets every node at most once. Only then does a commit
// leave every list outside the committed node's subtree as it was: a node with two parents
// gathers samples from both, and a cycle never ends.
bool isProperTree(const std::vector<ShapeFunctionNode>& nodes,
                  const std::vector<std::vector<size_t>>& childIndices, size_t rootIndex) {
  if (rootIndex >= nodes.size() || childIndices.size() != nodes.size()) return false;
  for (const std::vector<size_t>& children : childIndices) {
    for (const size_t child : children) {
      if (child >= nodes.size()) return false;
    }
  }
  return !findRepeatedChild(nodes, childIndices, rootIndex);
}

// Brings the node samples and the leaf statistics up to date after a commit at `committed`.
// The sweep is post-order and never returns below a visited node, and the lists of the
// committed node and of everything outside its subtree stay as they were; so re-routing the
// subtree alone gives the lists a whole-tree pass would, and once every statistic has been
// recomputed from the lists (at the first commit), so does recomputing the subtree's.
class NodeSampleKeeper {
 public:
  NodeSampleKeeper(TaoAdapter& adapter, const std::vector<ShapeFunctionNode>& nodes,
                   const std::vector<std::vector<size_t>>& childIndices, size_t rootIndex,
                   const arma::Mat<float>& X)
      : adapter(adapter),
        nodes(nodes),
        childIndices(childIndices),
        rootIndex(rootIndex),
        X(X),
        subtreesSuffice(isProperTree(nodes, childIndices, rootIndex)) {}

  // At the start of a run; in a proper tree, only the lists a run released are made again.
  void startRun() {
    if (!listsComplete || !subtreesSuffice) fillAll();
  }

  void afterCommit(size_t committed) {
    if (!subtreesSuffice) {
      fillNodeSamples(nodes, childIndices, rootIndex, X, lists);
      adapter.recomputeLeafStats(lists);
      return;
    }
    if (!statsRecomputed) {
      // Every node's statistics come from its list, released or not.
      fillAll();
      adapter.recomputeLeafStats(lists);
      statsRecomputed = true;
      return;
    }
    const std::vector<size_t> subtree = subtreeOf(nodes, childIndices, committed);
    for (size_t i = 1; i < subtree.size(); ++i) {
      std::vector<unsigned long long>().swap(lists[subtree[i]]);
    }
    distributeBelow(nodes, childIndices, committed, X, lists);
    for (const size_t node : subtree) noteLeafSamples(node);
    adapter.recomputeSubtreeLeafStats(lists, subtree);
  }

  // After the visit of `visited` (and its commit): the rest of the run reads the lists of the
  // visited node and its siblings, of later nodes and of the leaves, never again those of inner
  // nodes below it (a commit routed them again).
  void afterVisit(size_t visited) { releaseListsBelow(visited, false); }

  // Once the care set of `visited` has walked its samples, the run reads no inner list below
  // it again until a commit there or above re-routes them (the parent's care set reads the
  // visited node's own list and the leaf of each sample), so the care set's columns and the
  // candidates find that room free. The leaves' lists stay, for the statistics of later
  // commits elsewhere, except after the root's walks: only a commit at the root, which routes
  // every list again, comes after them, and neither is the leaf of each sample read again.
  void afterWalks(size_t visited) {
    const bool atRoot = visited == rootIndex;
    releaseListsBelow(visited, atRoot);
    if (atRoot && subtreesSuffice) {
      std::vector<size_t>().swap(leafOfSample);
      listsComplete = false;
    }
  }

  const NodeSamples& nodeSamples() const { return lists; }

  // Where every sample stands, in a tree that reaches each node once (in others a sample's
  // lists do not tell its walks apart); null otherwise.
  const SampleLeaves* sampleLeaves() const { return subtreesSuffice ? &known : nullptr; }

 private:
  void fillAll() {
    fillNodeSamples(nodes, childIndices, rootIndex, X, lists);
    if (subtreesSuffice) {
      leafOfSample.assign(X.n_cols, 0);
      for (size_t node = 0; node < nodes.size(); ++node) noteLeafSamples(node);
    }
    listsComplete = true;
  }

  // Releases the lists of the nodes below `top` (the leaves' too when `withLeaves`). Only a
  // proper tree's lists are released: in others a commit routes every list from the root.
  void releaseListsBelow(size_t top, bool withLeaves) {
    if (!subtreesSuffice) return;
    const std::vector<size_t> subtree = subtreeOf(nodes, childIndices, top);
    for (size_t i = 1; i < subtree.size(); ++i) {
      std::vector<unsigned long long>& list = lists[subtree[i]];
      if (list.capacity() == 0 || (nodes[subtree[i]].isLeaf && !withLeaves)) continue;
      std::vector<unsigned long long>().swap(list);
      listsComplete = false;
    }
  }

  void noteLeafSamples(size_t node) {
    // Released after the root's walks; the next run routes every sample again.
    if (!nodes[node].isLeaf || leafOfSample.empty()) return;
    for (const unsigned long long sample : lists[node]) leafOfSample[sample] = node;
  }

  TaoAdapter& adapter;
  const std::vector<ShapeFunctionNode>& nodes;
  const std::vector<std::vector<size_t>>& childIndices;
  const size_t rootIndex;
  const arma::Mat<float>& X;
  const bool subtreesSuffice;
  // Every node's list is current (none released).
  bool listsComplete = false;
  // Until the first commit the statistics are those the tree came with.
  bool statsRecomputed = false;
  NodeSamples lists;
  // Per X column, the leaf whose list holds it (kept only for trees that reach each node once).
  std::vector<size_t> leafOfSample;
  const SampleLeaves known{lists, leafOfSample};
};

// One node visit: the care set's walks, the release of what only they read, the care set's
// columns, and the choice of a router.
bool visitNode(TaoAdapter& adapter, NodeSampleKeeper& keeper, size_t nodeIndex,
               const VisitSettings& settings) {
  const NodeSamples& lists = keeper.nodeSamples();
  if (!hasRouterToChoose(adapter, lists, nodeIndex)) return false;
  CareSamples walked = adapter.walkCareSamples(
      lists[nodeIndex], adapter.childIndices()[nodeIndex], keeper.sampleLeaves());
  keeper.afterWalks(nodeIndex);
  const NodeCareSet careSet = adapter.makeCareColumns(std::move(walked));
  return optimizeNodeWithCareSet(adapter, lists, nodeIndex, careSet, settings);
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
  if (nodes.empty() || n_runs == 0) return;

  SweepMemory memory(X);
  VisitSettings settings;
  settings.lambda_ = lambda_;
  settings.tao_pair_scale = tao_pair_scale;
  settings.shouldStop = shouldStop;
  settings.memory = &memory;
  NodeSampleKeeper keeper(adapter, nodes, childIndices, rootIndex, X);
  for (unsigned long run = 0; run < n_runs; ++run) {
    keeper.startRun();
    bool changed = false;
    // Post-order walk: an entry is expanded once (its children pushed above it) and its node
    // is visited when it comes back to the top, after all of its descendants.
    std::vector<std::pair<size_t, bool>> stack{{rootIndex, false}};
    while (!stack.empty()) {
      const size_t nodeIndex = stack.back().first;
      if (nodes[nodeIndex].isLeaf) {
        stack.pop_back();
      } else if (!stack.back().second) {
        stack.back().second = true;
        for (const size_t child : childIndices[nodeIndex]) stack.emplace_back(child, false);
      } else {
        stack.pop_back();
        if (settings.shouldStop && settings.shouldStop()) return;
        bool committed = false;
        try {
          committed = visitNode(adapter, keeper, nodeIndex, settings);
        } catch (const VisitStopped&) {
          return;  // asked between two candidate trainings; the node is as it was
        }
        if (committed) {
          keeper.afterCommit(nodeIndex);
          changed = true;
        }
        memory.afterVisit(keeper.nodeSamples()[nodeIndex].size());
        keeper.afterVisit(nodeIndex);
      }
    }
    if (!changed) return;
  }
}

}  // namespace tao
