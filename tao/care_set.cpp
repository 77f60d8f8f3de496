#include "tao/care_set.h"

#include "tao/sweep_memory.h"
#include "tao/threshold_walk.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

namespace tao {
namespace {

// The largest and smallest of one sample's rewards (ordered comparisons, so a NaN replaces
// neither) and the tolerance within which rewards count as equal.
struct RewardSpread {
  explicit RewardSpread(RewardRow rewards)
      : maxReward(rewards[0]), minReward(rewards[0]) {
    for (size_t child = 1; child < rewards.size(); ++child) {
      if (rewards[child] > maxReward) maxReward = rewards[child];
      if (rewards[child] < minReward) minReward = rewards[child];
    }
    tolerance = (std::abs(maxReward) + 1.0) * 1e-9;
  }

  bool makesCareSample() const { return !(maxReward - minReward <= tolerance); }

  bool accepts(AcceptanceRule rule, double reward) const {
    if (rule == AcceptanceRule::NearBest) return maxReward - reward <= tolerance;
    return reward - minReward > tolerance;
  }

  double maxReward;
  double minReward;
  double tolerance = 0.0;
};

// Finds, for samples in ascending order, the child whose (ascending) list holds each one.
class ChildListCursors {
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

// Makes a care set that could not fit fail at once, before seconds of walks build it: the
// largest care set of `sampleCount` samples over `childCount` children (every sample caring,
// with all children but one acceptable) is allocated and released. Its size grows with
// samples x children, which a node fitted without a leaf limit makes large.
void requireRoomForCareSet(size_t sampleCount, size_t childCount, size_t featureCount) {
  const size_t perColumn = featureCount * sizeof(float) + sizeof(unsigned long) + sizeof(float);
  const size_t perSample = childCount * sizeof(double) + sizeof(unsigned long long) +
                           sizeof(double) + sizeof(size_t);
  const size_t limit = std::numeric_limits<size_t>::max();
  const size_t columns = childCount - 1;
  if (perColumn != 0 && columns > (limit - perSample) / perColumn) throw std::bad_alloc();
  const size_t perCareSample = perSample + columns * perColumn;
  if (sampleCount == 0) return;
  if (perCareSample > limit / sampleCount) throw std::bad_alloc();
  if (!SweepMemory::roomFor(sampleCount * perCareSample)) throw std::bad_alloc();
}

// How many samples ahead of its walks a sample's X column and known leaf are fetched: the walks
// of one sample take about as long as a column takes to arrive from memory.
constexpr size_t kWalksAhead = 8;
// The same for the copies of the care columns, which take less time than walks.
constexpr size_t kCopiesAhead = 16;

// The leaf of every (sample, child) pair of a node's walks, routed a node at a time: the
// samples that enter a node are stepped through it together, so its step is read once for all
// of them and their X values are fetched ahead, where one walk at a time chases the tree's
// tables sample by sample. The pair of a sample's own child is read from `known`. Only for a
// tree that reaches each node once and whose every walk ends at a leaf without a fault:
// anything else (a step that fails or stops the tree's walk, a sample `known` does not place)
// leaves walked() false, for the walker to walk one sample at a time and report the fault as
// the tree's own walk would.
class BatchedWalks {
 public:
  BatchedWalks(const FlexformTaoAdapter& adapter, const std::vector<unsigned long long>& samples,
               const std::vector<unsigned long>& children, const SampleLeaves& known)
      : tree(adapter.flexformTree()), X(adapter.X()), samples(samples), children(children) {
    complete = fits() && placeOwnChildren(known);
    for (size_t child = 0; complete && child < children.size(); ++child) {
      complete = routeChild(child);
    }
    // Only the table outlives the routing.
    for (std::vector<std::uint32_t>* scratch : {&positions, &partitions, &grouped}) {
      std::vector<std::uint32_t>().swap(*scratch);
    }
  }

  bool walked() const { return complete; }
  // The leaf of the sample at `position` down child position `child`; only when walked().
  unsigned long leafOf(size_t position, size_t child) const {
    return leafTable[position * children.size() + child];
  }

 private:
  static constexpr std::uint32_t unset = std::numeric_limits<std::uint32_t>::max();

  // Positions and nodes are held in 32 bits.
  bool fits() const {
    return !children.empty() && samples.size() < unset && tree.nodes.size() < unset &&
           samples.size() <= std::numeric_limits<size_t>::max() / children.size();
  }

  bool placeOwnChildren(const SampleLeaves& known) {
    leafTable.assign(samples.size() * children.size(), unset);
    ChildListCursors ownChildren(&known, children);
    for (size_t position = 0; position < samples.size(); ++position) {
      const unsigned long long sample = samples[position];
      const size_t ownChild = ownChildren.childHolding(sample);
      if (ownChild == ChildListCursors::noChild) continue;
      if (sample >= known.leafOfSample.size() || known.leafOfSample[sample] >= unset) return false;
      leafTable[position * children.size() + ownChild] =
          static_cast<std::uint32_t>(known.leafOfSample[sample]);
    }
    return true;
  }

  // Every sample not in child `child`'s list, from that child down.
  bool routeChild(size_t child) {
    positions.clear();
    for (size_t position = 0; position < samples.size(); ++position) {
      if (leafTable[position * children.size() + child] == unset) {
        positions.push_back(static_cast<std::uint32_t>(position));
      }
    }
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
            leafTable[positions[k] * children.size() + child] =
                static_cast<std::uint32_t>(batch.node);
          }
          continue;
        }
        if (!step.hasChildList() || !stepBatch(step, batch.begin, batch.end)) return false;
        size_t begin = batch.begin;
        for (size_t partition = 0; partition < step.childListSize(); ++partition) {
          const size_t end = begin + counts[partition];
          pending.push_back({step.childAt(partition), begin, end});
          begin = end;
        }
      }
    } catch (const std::exception&) {
      return false;  // the walker reports the fault, as the tree's walk would
    }
    return true;
  }

  // Steps positions[begin, end) through one node and groups them by partition, in their order
  // within each; counts holds each partition's share.
  bool stepBatch(const NodeStep& step, size_t begin, size_t end) {
    counts.assign(step.childListSize(), 0);
    partitions.resize(end - begin);
    for (size_t k = begin; k < end; ++k) {
      if (k + kStepsAhead < end) step.prefetch(samples[positions[k + kStepsAhead]]);
      const size_t partition = step.partitionOf(samples[positions[k]], routingValues);
      if (step.childAt(partition) == NodeStep::noChild) return false;
      partitions[k - begin] = static_cast<std::uint32_t>(partition);
      ++counts[partition];
    }
    starts.resize(counts.size());
    size_t start = 0;
    for (size_t partition = 0; partition < counts.size(); ++partition) {
      starts[partition] = start;
      start += counts[partition];
    }
    grouped.resize(end - begin);
    for (size_t k = begin; k < end; ++k) grouped[starts[partitions[k - begin]]++] = positions[k];
    std::copy(grouped.begin(), grouped.end(), positions.begin() + begin);
    return true;
  }

  const FlexformTree& tree;
  const arma::Mat<float>& X;
  const std::vector<unsigned long long>& samples;
  const std::vector<unsigned long>& children;
  bool complete = false;
  // Per (sample position, child position), the leaf its walk reaches.
  std::vector<std::uint32_t> leafTable;
  // Scratch of the routing: the positions being routed, grouped node by node; and, for one
  // node, the partition of each position, each partition's share and where each begins.
  std::vector<std::uint32_t> positions;
  std::vector<std::uint32_t> partitions;
  std::vector<std::uint32_t> grouped;
  std::vector<size_t> counts;
  std::vector<size_t> starts;
  std::vector<float> routingValues;
};

template <class Vector>
void dropSpareCapacity(Vector& vector) {
  if (vector.capacity() > vector.size()) vector.shrink_to_fit();
}

}  // namespace

CareSamples walkCareSamples(const FlexformTaoAdapter& adapter,
                            const std::vector<unsigned long long>& samples,
                            const std::vector<unsigned long>& children,
                            const ChildRewardsFunction& childRewards, AcceptanceRule rule,
                            const SampleLeaves* known) {
  const size_t childCount = children.size();
  if (childCount == 0) {
    // The spread of a sample's rewards is taken from its first reward.
    throw std::invalid_argument("tao::buildCareSet: node has no children");
  }
  const arma::Row<float>& sampleWeights = adapter.sampleWeights();

  requireRoomForCareSet(samples.size(), childCount, adapter.numFeatures());
  CareSamples walked;
  walked.rule = rule;
  walked.samples.reserve(samples.size());
  walked.rewards.reserve(samples.size(), childCount);
  walked.weights.reserve(samples.size());
  std::vector<unsigned long> leaves(childCount);
  std::vector<double> rewards(childCount);
  std::vector<float> routingValues;
  std::optional<BatchedWalks> batched;
  if (known != nullptr) {
    batched.emplace(adapter, samples, children, *known);
    if (!batched->walked()) batched.reset();
  }
  ThresholdWalker walker(adapter, adapter.walkStepScratch());
  ChildListCursors ownChildren(batched ? nullptr : known, children);
  for (size_t position = 0; position < samples.size(); ++position) {
    const unsigned long long sample = samples[position];
    if (batched) {
      for (size_t child = 0; child < childCount; ++child) {
        leaves[child] = batched->leafOf(position, child);
      }
    } else {
      if (position + kWalksAhead < samples.size()) {
        const unsigned long long ahead = samples[position + kWalksAhead];
        walker.prefetch(ahead);
        if (known != nullptr && ahead < known->leafOfSample.size()) {
          __builtin_prefetch(&known->leafOfSample[ahead]);
        }
      }
      const size_t ownChild = ownChildren.childHolding(sample);
      for (size_t child = 0; child < childCount; ++child) {
        leaves[child] = child == ownChild
                            ? known->leafOfSample.at(sample)
                            : walker.walkToLeaf(children[child], sample, routingValues);
      }
    }
    childRewards(leaves, sample, rewards);
    if (!RewardSpread(RewardRow(rewards)).makesCareSample()) continue;
    walked.samples.push_back(sample);
    walked.rewards.push_back(rewards);
    walked.weights.push_back(static_cast<double>(sampleWeights(sample)));
  }
  // Where few samples care, the room reserved for all of them goes back before the care
  // columns are made.
  dropSpareCapacity(walked.samples);
  dropSpareCapacity(walked.rewards);
  dropSpareCapacity(walked.weights);
  return walked;
}

NodeCareSet makeCareColumns(const FlexformTaoAdapter& adapter, CareSamples walked) {
  const arma::Mat<float>& X = adapter.X();
  const arma::Row<float>& sampleWeights = adapter.sampleWeights();
  const AcceptanceRule rule = walked.rule;
  NodeCareSet careSet;
  careSet.samples = std::move(walked.samples);
  careSet.rewards = std::move(walked.rewards);
  careSet.weights = std::move(walked.weights);
  const size_t childCount = careSet.rewards.childCount();

  // The acceptable children are found again from the stored rewards, which give the same
  // spread, rather than kept for every care sample.
  size_t careColumns = 0;
  bool eachSampleOneColumn = !careSet.rewards.empty();
  for (size_t careSample = 0; careSample < careSet.rewards.size(); ++careSample) {
    const RewardRow sampleRewards = careSet.rewards[careSample];
    const RewardSpread spread(sampleRewards);
    size_t sampleColumns = 0;
    for (const double reward : sampleRewards) sampleColumns += spread.accepts(rule, reward) ? 1 : 0;
    careColumns += sampleColumns;
    eachSampleOneColumn = eachSampleOneColumn && sampleColumns == 1;
  }
  careSet.careX.set_size(adapter.numFeatures(), careColumns);
  careSet.careY.set_size(careColumns);
  careSet.careW.set_size(careColumns);
  // One column per care sample needs no table: column i is care sample i's.
  careSet.oneColumnPerCareSample = eachSampleOneColumn;
  if (!careSet.oneColumnPerCareSample) careSet.firstCareColumn.resize(careSet.samples.size());
  std::vector<double> childCareWeights(childCount, 0.0);
  size_t column = 0;
  const size_t featureCount = X.n_rows;
  for (size_t careSample = 0; careSample < careSet.samples.size(); ++careSample) {
    const unsigned long long sample = careSet.samples[careSample];
    if (careSample + kCopiesAhead < careSet.samples.size()) {
      prefetchColumn(X, careSet.samples[careSample + kCopiesAhead]);
    }
    const float weight = sampleWeights(sample);
    // Bounds-tested once here, so that the copies below may read the column directly.
    if (sample >= X.n_cols) throw std::out_of_range("Mat::col(): index out of bounds");
    const float* const values = X.colptr(sample);
    const RewardRow sampleRewards = careSet.rewards[careSample];
    const RewardSpread spread(sampleRewards);
    const size_t firstColumn = column;
    for (size_t child = 0; child < childCount; ++child) {
      if (!spread.accepts(rule, sampleRewards[child])) continue;
      std::copy(values, values + featureCount, careSet.careX.colptr(column));
      careSet.careY(column) = child;
      careSet.careW(column) = weight;
      childCareWeights[child] += weight;
      ++column;
    }
    if (!careSet.oneColumnPerCareSample) {
      careSet.firstCareColumn[careSample] =
          column != firstColumn ? firstColumn : NodeCareSet::noCareColumn;
    }
  }
  careSet.dummyChild = FlexformTaoAdapter::argMax(childCareWeights);
  return careSet;
}

NodeCareSet constructCareSet(const FlexformTaoAdapter& adapter,
                             const std::vector<unsigned long long>& samples,
                             const std::vector<unsigned long>& children,
                             const ChildRewardsFunction& childRewards, AcceptanceRule rule,
                             const SampleLeaves* known) {
  return makeCareColumns(adapter, walkCareSamples(adapter, samples, children, childRewards, rule,
                                                  known));
}

NodeCareSet FlexformTaoAdapter::makeCareColumns(CareSamples walked) const {
  return tao::makeCareColumns(*this, std::move(walked));
}

}  // namespace tao
