#include "tao/care_set.h"

#include "tao/node_router.h"
#include "tao/sweep_memory.h"
#include "tao/threshold_walk.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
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

// How many care samples ahead of its copy a care column is fetched.
constexpr size_t kCopiesAhead = 16;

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
  walked.rewards.reserveRows(samples.size(), childCount);
  walked.weights.reserve(samples.size());
  std::vector<unsigned long> leaves(childCount);
  std::vector<double> rewards(childCount);
  CareWalks walks(adapter, samples, children, known);
  for (size_t position = 0; position < samples.size(); ++position) {
    const unsigned long long sample = samples[position];
    walks.leavesOf(position, leaves);
    childRewards(leaves, sample, rewards);
    if (!RewardSpread(RewardRow(rewards)).makesCareSample()) continue;
    walked.samples.push_back(sample);
    walked.rewards.addRow(rewards);
    walked.weights.push_back(static_cast<double>(sampleWeights(sample)));
  }
  // Where few samples care, the room reserved for all of them goes back before the care
  // columns are made.
  dropSpareCapacity(walked.samples);
  walked.rewards.releaseSpareRoom();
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
    for (size_t child = 0; child < childCount; ++child) {
      sampleColumns += spread.accepts(rule, sampleRewards[child]) ? 1 : 0;
    }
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

NodeCareSet FlexformTaoAdapter::makeCareColumns(CareSamples walked) const {
  return tao::makeCareColumns(*this, std::move(walked));
}

}  // namespace tao
