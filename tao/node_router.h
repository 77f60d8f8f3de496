#pragma once
// The node-at-a-time router, the one descent of many samples at once: the samples that enter a
// node are stepped through it together, so its step is read once for all of them and their X
// values are fetched ahead, and they are regrouped by the child they go on to, each child's
// share in the order the samples came in. The sweeps' node lists and the care sets' walks both
// descend this way; a care-set walk that meets a fault is left to the per-sample walker
// (ThresholdWalker), which reports it as the tree's own walk does.
//
// CareWalks refers to the tree, X, the samples and the lists it was made with: valid while they
// stay as they were; a NodeRouter keeps only its scratch between steps.

#include "tao/adapter.h"
#include "tao/threshold_walk.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tao {

// Steps one group of samples through one node and regroups it by child. A child that several
// partitions lead to is one group, so its share keeps the order the samples came in.
class NodeRouter {
 public:
  // How a group's step ended: every sample has a child, or the step stopped at the first sample
  // whose partition is beyond the node's child list or names a node beyond the tree.
  enum class Outcome { Routed, PartitionOutOfRange, ChildOutOfRange };

  // Steps `count` items from `items` through `step` (a step of a walk, with its child list);
  // item k is X column columnOf(items[k]). The step's own errors pass through.
  template <class Item, class ColumnOf>
  Outcome route(const NodeStep& step, const Item* items, size_t count, ColumnOf columnOf) {
    groupChildren(step);
    groupOfItem.resize(count);
    for (size_t k = 0; k < count; ++k) {
      if (k + kStepsAhead < count) step.prefetch(columnOf(items[k + kStepsAhead]));
      const size_t partition = step.partitionOf(columnOf(items[k]), routingValues);
      if (partition >= groupOfPartition.size()) return Outcome::PartitionOutOfRange;
      const std::uint32_t group = groupOfPartition[partition];
      if (group == noGroup) return Outcome::ChildOutOfRange;
      groupOfItem[k] = group;
      ++sizes[group];
    }
    return Outcome::Routed;
  }

  // The children of the last routed group, each once, in the order of their first partition,
  // and how many of its items go to each.
  size_t childCount() const { return children.size(); }
  size_t child(size_t group) const { return children[group]; }
  size_t share(size_t group) const { return sizes[group]; }

  // Writes the items of the last routed group to their children: group g's, in their order, from
  // cursors[g] on; each cursor is left behind its group's last item.
  template <class Item>
  void scatter(const Item* items, std::vector<Item*>& cursors) const {
    for (size_t k = 0; k < groupOfItem.size(); ++k) *cursors[groupOfItem[k]]++ = items[k];
  }

 private:
  static constexpr std::uint32_t noGroup = std::numeric_limits<std::uint32_t>::max();

  // Numbers the distinct children of `step` in the order of their first partition (a child
  // list is far shorter than 2^32).
  void groupChildren(const NodeStep& step);

  // Per partition of the present node, the group of its child, noGroup for a child beyond the
  // tree.
  std::vector<std::uint32_t> groupOfPartition;
  std::vector<size_t> children;
  std::vector<size_t> sizes;
  // Scratch of a long child list's numbering: (child, partition) pairs.
  std::vector<std::pair<size_t, size_t>> childPartitions;
  std::vector<std::uint32_t> groupOfItem;
  std::vector<float> routingValues;
};

// The leaf of every (sample, child) pair of a node's care-set walks: `samples` reach the node and
// `children` are its children in partition order. In a tree that reaches each node once, with
// `known`, the samples are routed a node at a time and the pair of a sample's own child is read
// from `known`; if any walk would fail or stop (a step that fails, a partition or child without
// node, a sample `known` does not place), and in any other tree, each sample is walked alone by
// the per-sample walker, which reports the fault as the tree's own walk would.
class CareWalks {
 public:
  CareWalks(const FlexformTaoAdapter& adapter, const std::vector<unsigned long long>& samples,
            const std::vector<unsigned long>& children, const SampleLeaves* known);
  ~CareWalks();
  CareWalks(const CareWalks&) = delete;
  CareWalks& operator=(const CareWalks&) = delete;

  // The leaf of each child for the sample at `position`, into `leaves` (one entry per child).
  // Positions are asked in ascending order; a walk's error is raised here, at its sample.
  void leavesOf(size_t position, std::vector<unsigned long>& leaves) {
    if (!routed) return walkLeavesOf(position, leaves);
    const size_t childCount = children.size();
    for (size_t child = 0; child < childCount; ++child) {
      leaves[child] = leafTable[position * childCount + child];
    }
  }

 private:
  class ChildListCursors;

  // leavesOf by the per-sample walker.
  void walkLeavesOf(size_t position, std::vector<unsigned long>& leaves);

  // Every walk a node at a time, into leafTable; false where one would fail or stop.
  bool routeEveryWalk();
  bool placeOwnChildren();
  bool routeChild(size_t child, NodeRouter& router);

  const FlexformTaoAdapter& adapter;
  const std::vector<unsigned long long>& samples;
  const std::vector<unsigned long>& children;
  const SampleLeaves* known;
  // Per (sample position, child position), the leaf its walk reaches, when every walk was
  // routed a node at a time.
  std::vector<std::uint32_t> leafTable;
  bool routed = false;
  // The per-sample walks otherwise, with the cursors that find a sample's own child.
  std::optional<ThresholdWalker> walker;
  std::unique_ptr<ChildListCursors> ownChildren;
  std::vector<float> routingValues;
};

}  // namespace tao
