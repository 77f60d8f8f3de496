#include "tao/node_router.h"

#include <algorithm>
#include <exception>

namespace tao {

namespace {

// Child lists up to this long are numbered by looking each child up among those already
// numbered; longer ones, as a node fitted without a leaf limit has, by sorting.
constexpr size_t kScannedChildLists = 32;

}  // namespace

void NodeRouter::groupChildren(const NodeStep& step) {
  const size_t partitionCount = step.childListSize();
  children.clear();
  groupOfPartition.assign(partitionCount, noGroup);
  if (partitionCount <= kScannedChildLists) {
    for (size_t partition = 0; partition < partitionCount; ++partition) {
      const size_t node = step.childAt(partition);
      if (node == NodeStep::noChild) continue;
      const size_t group =
          std::find(children.begin(), children.end(), node) - children.begin();
      if (group == children.size()) children.push_back(node);
      groupOfPartition[partition] = static_cast<std::uint32_t>(group);
    }
  } else {
    childPartitions.clear();
    for (size_t partition = 0; partition < partitionCount; ++partition) {
      const size_t node = step.childAt(partition);
      if (node != NodeStep::noChild) childPartitions.emplace_back(node, partition);
    }
    // By child, each child's partitions ascending: the first of a run is its first partition.
    std::sort(childPartitions.begin(), childPartitions.end());
    for (size_t i = 0; i < childPartitions.size(); ++i) {
      const size_t first = i == 0 || childPartitions[i].first != childPartitions[i - 1].first
                               ? childPartitions[i].second
                               : groupOfPartition[childPartitions[i - 1].second];
      // For now each partition holds the first partition of its child.
      groupOfPartition[childPartitions[i].second] = static_cast<std::uint32_t>(first);
    }
    // Groups numbered in the order of first partitions: a partition that is its child's first
    // opens the next group.
    for (size_t partition = 0; partition < partitionCount; ++partition) {
      const std::uint32_t first = groupOfPartition[partition];
      if (first == noGroup) continue;
      if (first == partition) {
        groupOfPartition[partition] = static_cast<std::uint32_t>(children.size());
        children.push_back(step.childAt(partition));
      } else {
        groupOfPartition[partition] = groupOfPartition[first];
      }
    }
  }
  sizes.assign(children.size(), 0);
}

namespace {

// How many samples ahead of its walks a sample's X column and known leaf are fetched: the walks
// of one sample take about as long as a column takes to arrive from memory.
constexpr size_t kWalksAhead = 8;

constexpr std::uint32_t unsetLeaf = std::numeric_limits<std::uint32_t>::max();

}  // namespace

// Finds, for samples in ascending order, the child whose (ascending) list holds each one.
class CareWalks::ChildListCursors {
 public:
  ChildListCursors(const SampleLeaves* known, const std::vector<unsigned long>& children) {
    if (known == nullptr) return;
    for (const unsigned long child : children) {
      // A child outside the lists is left to the walk, which reports it.
      if (child >= known->nodeSamples.size()) {
        lists.clear();
        return;
      }
      lists.push_back(&known->nodeSamples[child]);
    }
    cursors.assign(lists.size(), 0);
  }

  // The child position whose list holds `sample`, or noChild.
  size_t childHolding(unsigned long long sample) {
    for (size_t child = 0; child < lists.size(); ++child) {
      const std::vector<unsigned long long>& list = *lists[child];
      size_t& cursor = cursors[child];
      while (cursor < list.size() && list[cursor] < sample) ++cursor;
      if (cursor < list.size() && list[cursor] == sample) return child;
    }
    return noChild;
  }

  static constexpr size_t noChild = static_cast<size_t>(-1);

 private:
  std::vector<const std::vector<unsigned long long>*> lists;
  std::vector<size_t> cursors;
};

CareWalks::CareWalks(const FlexformTaoAdapter& adapter,
                     const std::vector<unsigned long long>& samples,
                     const std::vector<unsigned long>& children, const SampleLeaves* known)
    : adapter(adapter), samples(samples), children(children), known(known) {
  routed = known != nullptr && routeEveryWalk();
  if (routed) return;
  std::vector<std::uint32_t>().swap(leafTable);
  walker.emplace(adapter, adapter.walkStepScratch());
  ownChildren = std::make_unique<ChildListCursors>(known, children);
}

CareWalks::~CareWalks() = default;

bool CareWalks::routeEveryWalk() {
  const size_t nodeCount = adapter.flexformTree().nodes.size();
  // Positions and nodes are held in 32 bits.
  const bool fits = !children.empty() && samples.size() < unsetLeaf && nodeCount < unsetLeaf &&
                    samples.size() <= std::numeric_limits<size_t>::max() / children.size();
  if (!fits || !placeOwnChildren()) return false;
  NodeRouter router;
  for (size_t child = 0; child < children.size(); ++child) {
    if (!routeChild(child, router)) return false;
  }
  return true;
}

bool CareWalks::placeOwnChildren() {
  leafTable.assign(samples.size() * children.size(), unsetLeaf);
  ChildListCursors cursors(known, children);
  for (size_t position = 0; position < samples.size(); ++position) {
    const unsigned long long sample = samples[position];
    const size_t ownChild = cursors.childHolding(sample);
    if (ownChild == ChildListCursors::noChild) continue;
    if (sample >= known->leafOfSample.size() || known->leafOfSample[sample] >= unsetLeaf) {
      return false;
    }
    leafTable[position * children.size() + ownChild] =
        static_cast<std::uint32_t>(known->leafOfSample[sample]);
  }
  return true;
}

// Every sample not in child `child`'s list, from that child down.
bool CareWalks::routeChild(size_t child, NodeRouter& router) {
  const FlexformTree& tree = adapter.flexformTree();
  const arma::Mat<float>& X = adapter.X();
  const size_t childCount = children.size();
  std::vector<std::uint32_t> positions;
  positions.reserve(samples.size());
  for (size_t position = 0; position < samples.size(); ++position) {
    if (leafTable[position * childCount + child] == unsetLeaf) {
      positions.push_back(static_cast<std::uint32_t>(position));
    }
  }
  std::vector<std::uint32_t> grouped;
  std::vector<std::uint32_t*> destinations;
  const auto columnOf = [this](std::uint32_t position) { return samples[position]; };
  struct Batch {
    size_t node, begin, end;
  };
  std::vector<Batch> pending{{children[child], 0, positions.size()}};
  // A tree that reaches each node once meets each node of a subtree once.
  size_t budget = tree.nodes.size();
  try {
    while (!pending.empty()) {
      const Batch batch = pending.back();
      pending.pop_back();
      if (batch.begin == batch.end) continue;
      if (budget-- == 0 || batch.node >= tree.nodes.size()) return false;
      const NodeStep step(tree, batch.node, X);
      if (step.isLeaf()) {
        for (size_t k = batch.begin; k < batch.end; ++k) {
          leafTable[positions[k] * childCount + child] = static_cast<std::uint32_t>(batch.node);
        }
        continue;
      }
      const size_t count = batch.end - batch.begin;
      std::uint32_t* const entering = positions.data() + batch.begin;
      if (!step.hasChildList() ||
          router.route(step, entering, count, columnOf) != NodeRouter::Outcome::Routed) {
        return false;
      }
      grouped.resize(count);
      destinations.resize(router.childCount());
      size_t begin = batch.begin;
      for (size_t group = 0; group < router.childCount(); ++group) {
        destinations[group] = grouped.data() + (begin - batch.begin);
        pending.push_back({router.child(group), begin, begin + router.share(group)});
        begin += router.share(group);
      }
      router.scatter(static_cast<const std::uint32_t*>(entering), destinations);
      std::copy(grouped.begin(), grouped.end(), entering);
    }
  } catch (const std::exception&) {
    return false;  // the per-sample walker reports the fault, as the tree's walk would
  }
  return true;
}

void CareWalks::walkLeavesOf(size_t position, std::vector<unsigned long>& leaves) {
  const size_t childCount = children.size();
  if (position + kWalksAhead < samples.size()) {
    const unsigned long long ahead = samples[position + kWalksAhead];
    walker->prefetch(ahead);
    if (known != nullptr && ahead < known->leafOfSample.size()) {
      __builtin_prefetch(&known->leafOfSample[ahead]);
    }
  }
  const unsigned long long sample = samples[position];
  const size_t ownChild = ownChildren->childHolding(sample);
  for (size_t child = 0; child < childCount; ++child) {
    leaves[child] = child == ownChild ? known->leafOfSample.at(sample)
                                      : walker->walkToLeaf(children[child], sample, routingValues);
  }
}

}  // namespace tao
