#include "tao/care_set.h"

#include <cmath>
#include <stdexcept>

namespace tao {
namespace {

bool acceptsChild(AcceptanceRule rule, double reward, double maxReward, double minReward,
                  double tolerance) {
  if (rule == AcceptanceRule::NearBest) {
    return maxReward - reward <= tolerance;
  }
  return reward - minReward > tolerance;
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
  std::vector<unsigned long> leaves(childCount);
  std::vector<double> rewards(childCount);
  std::vector<float> routingValues;
  // The acceptable children of all care samples, back to back, and how many each one has.
  std::vector<unsigned long> acceptedChildren;
  std::vector<size_t> acceptedCounts;

  for (const unsigned long long sample : samples) {
    for (size_t child = 0; child < childCount; ++child) {
      leaves[child] = adapter.walkToLeaf(children[child], sample, routingValues);
    }
    childRewards(leaves, sample, rewards);

    double maxReward = rewards[0];
    double minReward = rewards[0];
    for (size_t child = 1; child < childCount; ++child) {
      if (rewards[child] > maxReward) maxReward = rewards[child];
      if (rewards[child] < minReward) minReward = rewards[child];
    }
    const double tolerance = (std::abs(maxReward) + 1.0) * 1e-9;
    if (maxReward - minReward <= tolerance) continue;

    const size_t acceptedBefore = acceptedChildren.size();
    for (size_t child = 0; child < childCount; ++child) {
      if (acceptsChild(rule, rewards[child], maxReward, minReward, tolerance)) {
        acceptedChildren.push_back(child);
      }
    }
    careSet.samples.push_back(sample);
    careSet.rewards.push_back(rewards);
    careSet.weights.push_back(static_cast<double>(sampleWeights(sample)));
    acceptedCounts.push_back(acceptedChildren.size() - acceptedBefore);
  }

  const size_t careColumns = acceptedChildren.size();
  careSet.careX.set_size(adapter.numFeatures(), careColumns);
  careSet.careY.set_size(careColumns);
  careSet.careW.set_size(careColumns);
  std::vector<double> childCareWeights(childCount, 0.0);
  careSet.firstCareColumn.resize(careSet.samples.size());
  size_t column = 0;
  for (size_t careSample = 0; careSample < careSet.samples.size(); ++careSample) {
    const unsigned long long sample = careSet.samples[careSample];
    const float weight = sampleWeights(sample);
    careSet.firstCareColumn[careSample] =
        acceptedCounts[careSample] > 0 ? column : NodeCareSet::noCareColumn;
    for (size_t accepted = 0; accepted < acceptedCounts[careSample]; ++accepted, ++column) {
      const unsigned long child = acceptedChildren[column];
      careSet.careX.col(column) = X.col(sample);
      careSet.careY(column) = child;
      careSet.careW(column) = weight;
      childCareWeights[child] += weight;
    }
  }
  careSet.dummyChild = FlexformTaoAdapter::argMax(childCareWeights);
  return careSet;
}

}  // namespace tao
