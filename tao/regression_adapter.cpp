#include "tao/regression_adapter.h"

#include "split/criterion.h"
#include "tao/bin_metadata.h"
#include "tao/care_set.h"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace tao {

RegressionTaoAdapter::RegressionTaoAdapter(RegressionFlexformTree& tree,
                                           const arma::Mat<float>& X, const arma::Mat<float>& y,
                                           const arma::Row<float>& sampleWeights)
    : FlexformTaoAdapter(tree, X, sampleWeights),
      model(tree),
      y(y),
      useSquaredError(tree.criterion() == LearningCriterion::SquaredError) {
  // Rewards and leaf statistics count the tree's outputs, the per-bin sums the rows of y.
  if (y.n_rows != tree.nOutputs) {
    throw std::invalid_argument("RegressionTaoAdapter: y.n_rows must match tree nOutputs");
  }
}

LearningCriterion RegressionTaoAdapter::routerCriterion() const { return LearningCriterion::Gini; }

void RegressionTaoAdapter::childRewards(const std::vector<unsigned long>& leaves,
                                        unsigned long long column,
                                        std::vector<double>& rewards) const {
  const size_t nOutputs = model.nOutputs;
  for (size_t i = 0; i < leaves.size(); ++i) {
    const std::vector<double>& leafValues = model.leafValues.at(leaves[i]);
    double error = 0.0;
    for (size_t output = 0; output < nOutputs; ++output) {
      const double target = y(output, column);
      const double value = output < leafValues.size() ? leafValues[output] : 0.0;
      const double difference = value - target;
      error += useSquaredError ? difference * difference : std::abs(difference);
    }
    rewards[i] = -error;
  }
}

NodeCareSet RegressionTaoAdapter::buildCareSet(const std::vector<unsigned long long>& samples,
                                               const std::vector<unsigned long>& children) const {
  return constructCareSet(
      *this, samples, children,
      [this](const std::vector<unsigned long>& leaves, unsigned long long column,
             std::vector<double>& rewards) { childRewards(leaves, column, rewards); },
      AcceptanceRule::AboveWorst);
}

void RegressionTaoAdapter::recomputeLeafStats(
    const std::vector<std::vector<unsigned long long>>& nodeSamples) {
  for (size_t node = 0; node < model.nodes.size(); ++node) {
    if (model.nodes[node].isLeaf) recomputeLeaf(node, nodeSamples.at(node));
  }
}

void RegressionTaoAdapter::recomputeSubtreeLeafStats(
    const std::vector<std::vector<unsigned long long>>& nodeSamples,
    const std::vector<size_t>& subtreeNodes) {
  for (const size_t node : subtreeNodes) {
    if (model.nodes.at(node).isLeaf) recomputeLeaf(node, nodeSamples.at(node));
  }
}

void RegressionTaoAdapter::recomputeLeaf(size_t node,
                                         const std::vector<unsigned long long>& samples) {
  if (useSquaredError) {
    storeMeanLeafStats(node, samples);
  } else {
    storeMedianLeafStats(node, samples);
  }
  if (node < model.nodeSampleCounts.size()) model.nodeSampleCounts[node] = samples.size();
}

void RegressionTaoAdapter::storeMeanLeafStats(size_t node,
                                              const std::vector<unsigned long long>& samples) {
  const size_t nOutputs = model.nOutputs;
  // One pass over the samples; every sum still runs in sample order.
  double totalWeight = 0.0;
  std::vector<double> weightedSums(nOutputs, 0.0);
  std::vector<double> weightedSquareSums(nOutputs, 0.0);
  for (const unsigned long long sample : samples) {
    const double weight = sampleWeights_(sample);
    totalWeight += weight;
    for (size_t output = 0; output < nOutputs; ++output) {
      const double target = y(output, sample);
      weightedSums[output] += weight * target;
      weightedSquareSums[output] += (weight * target) * target;
    }
  }
  std::vector<double> values(nOutputs);
  std::vector<std::pair<float, float>> sums(nOutputs);
  for (size_t output = 0; output < nOutputs; ++output) {
    values[output] = totalWeight > 0 ? weightedSums[output] / totalWeight : 0.0;
    sums[output] = {static_cast<float>(weightedSums[output]),
                    static_cast<float>(weightedSquareSums[output])};
  }
  model.leafValues.at(node) = std::move(values);
  if (node < model.nodeTargetSums.size()) model.nodeTargetSums[node] = std::move(sums);
}

void RegressionTaoAdapter::storeMedianLeafStats(size_t node,
                                                const std::vector<unsigned long long>& samples) {
  const size_t nOutputs = model.nOutputs;
  std::vector<std::vector<float>> targets(nOutputs);
  std::vector<float> weights;
  weights.reserve(samples.size());
  for (std::vector<float>& outputTargets : targets) outputTargets.reserve(samples.size());
  for (const unsigned long long sample : samples) {
    weights.push_back(sampleWeights_(sample));
    for (size_t output = 0; output < nOutputs; ++output) {
      targets[output].push_back(y(output, sample));
    }
  }
  std::vector<double> values(nOutputs);
  for (size_t output = 0; output < nOutputs; ++output) {
    values[output] = Criterion::absoluteError(targets[output], weights).median;
  }
  model.leafValues.at(node) = std::move(values);
  if (node < model.nodeTargetSums.size()) model.nodeTargetSums[node].clear();
}

void RegressionTaoAdapter::refreshNodeBinMetadata(
    ShapeFunctionNode& node, const std::vector<unsigned long long>& samples) {
  const size_t targetRows = y.n_rows;
  refreshBinMetadata(
      node, samples, X_, sampleWeights_, "RegressionTaoAdapter",
      [&](size_t nBins) {
        node.binClassWeights.clear();
        if (useSquaredError) {
          node.binRegressionStats.assign(
              nBins, std::vector<std::vector<double>>(targetRows, std::vector<double>{0.0, 0.0}));
        } else {
          node.binRegressionStats.clear();
        }
      },
      [&](size_t bin, unsigned long long sample, double weight) {
        if (!useSquaredError) return;
        for (size_t output = 0; output < targetRows; ++output) {
          const double target = y(output, sample);
          node.binRegressionStats[bin][output][0] += weight * target;
          node.binRegressionStats[bin][output][1] += (weight * target) * target;
        }
      });
}

}  // namespace tao
