#include "tao/care_set.h"

#include <cmath>
#include <stdexcept>

namespace tao {
namespace {

// The largest and smallest of one sample's rewards (ordered comparisons, so a NaN replaces
// neither) and the tolerance within which rewards count as equal.
struct RewardSpread {
  explicit RewardSpread(const std::vector<double>& rewards)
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

template <class Vector>
void dropSpareCapacity(Vector& vector) {
  if (vector.capacity() > vector.size()) vector.shrink_to_fit();
}

}  // namespace

NodeCareSet constructCareSet(const FlexformTaoAdapter& adapter,
                             const std::vector<unsigned long long>& samples,
                             const std::vector<unsigned long>& children,
                             const ChildRewardsFunction& childRewards, AcceptanceRule rule) {
  const size_t childCount = children.size();
  if (childCount == 0) {
    // The spread of a sample's rewards is taken from its first reward.
    throw std::invalid_argument("tao::buildCareSet: node has no children");
  }
  const arma::Mat<float>& X = adapter.X();
  const arma::Row<float>& sampleWeights = adapter.sampleWeights();

  NodeCareSet careSet;
  careSet.samples.reserve(samples.size());
  careSet.rewards.reserve(samples.size());
  careSet.weights.reserve(samples.size());
  std::vector<unsigned long> leaves(childCount);
  std::vector<double> rewards(childCount);
  std::vector<float> routingValues;
  for (const unsigned long long sample : samples) {
    for (size_t child = 0; child < childCount; ++child) {
      leaves[child] = adapter.walkToLeaf(children[child], sample, routingValues);
    }
    childRewards(leaves, sample, rewards);
    if (!RewardSpread(rewards).makesCareSample()) continue;
    careSet.samples.push_back(sample);
    careSet.rewards.push_back(rewards);
    careSet.weights.push_back(static_cast<double>(sampleWeights(sample)));
  }
  // Where few samples care, the room reserved for all of them goes back before the care
  // columns are made.
  dropSpareCapacity(careSet.samples);
  dropSpareCapacity(careSet.rewards);
  dropSpareCapacity(careSet.weights);

  // The acceptable children are found again from the stored rewards, which give the same
  // spread, rather than kept for every care sample.
  size_t careColumns = 0;
  for (const std::vector<double>& sampleRewards : careSet.rewards) {
    const RewardSpread spread(sampleRewards);
    for (const double reward : sampleRewards) careColumns += spread.accepts(rule, reward) ? 1 : 0;
  }
  careSet.careX.set_size(adapter.numFeatures(), careColumns);
  careSet.careY.set_size(careColumns);
  careSet.careW.set_size(careColumns);
  careSet.firstCareColumn.resize(careSet.samples.size());
  std::vector<double> childCareWeights(childCount, 0.0);
  size_t column = 0;
  for (size_t careSample = 0; careSample < careSet.samples.size(); ++careSample) {
    const unsigned long long sample = careSet.samples[careSample];
    const float weight = sampleWeights(sample);
    const std::vector<double>& sampleRewards = careSet.rewards[careSample];
    const RewardSpread spread(sampleRewards);
    careSet.firstCareColumn[careSample] = NodeCareSet::noCareColumn;
    for (size_t child = 0; child < childCount; ++child) {
      if (!spread.accepts(rule, sampleRewards[child])) continue;
      if (careSet.firstCareColumn[careSample] == NodeCareSet::noCareColumn) {
        careSet.firstCareColumn[careSample] = column;
      }
      careSet.careX.col(column) = X.col(sample);
      careSet.careY(column) = child;
      careSet.careW(column) = weight;
      childCareWeights[child] += weight;
      ++column;
    }
  }
  careSet.dummyChild = FlexformTaoAdapter::argMax(childCareWeights);
  return careSet;
}

}  // namespace tao
