/*
 * Rewards come from the leaves' current values and the targets in y, and leaf statistics are
 * rebuilt from the samples each leaf holds. childRewards supplies the reward rule to the shared
 * walkCareSamples, and recomputeLeaf is where leaf values, target sums and counts are written.
 */
#include "tao/regression_adapter.h"

#include "tao/care_set.h"
#include "tao/sample_statistics.h"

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
    // at() throws for a leaf id beyond leafValues; outputs past a leaf's stored values count as a
    // prediction of 0.
    const std::vector<double>& leafValues = model.leafValues.at(leaves[i]);
    double error = 0.0;
    for (size_t output = 0; output < nOutputs; ++output) {
      const double target = y(output, column);
      const double value = output < leafValues.size() ? leafValues[output] : 0.0;
      const double difference = value - target;
      // E.g. targets (1, 3) and leaf values (2, 1): squared error 1 + 4 = 5, absolute 1 + 2 = 3,
      // so the reward is -5 or -3.
      error += useSquaredError ? difference * difference : std::abs(difference);
    }
    rewards[i] = -error;
  }
}

CareSamples RegressionTaoAdapter::walkCareSamples(const std::vector<unsigned long long>& samples,
                                                  const std::vector<unsigned long>& children,
                                                  const SampleLeaves* known) const {
  // The shared walk gets this adapter's reward rule and AcceptanceRule::AboveWorst; `known` is
  // passed through unchanged.
  return tao::walkCareSamples(
      *this, samples, children,
      [this](const std::vector<unsigned long>& leaves, unsigned long long column,
             std::vector<double>& rewards) { childRewards(leaves, column, rewards); },
      AcceptanceRule::AboveWorst, known);
}

void RegressionTaoAdapter::recomputeLeafStats(
    const std::vector<std::vector<unsigned long long>>& nodeSamples) {
  for (size_t node = 0; node < model.nodes.size(); ++node) {
    // nodeSamples needs an entry for every leaf node, or at() throws.
    if (model.nodes[node].isLeaf) recomputeLeaf(node, nodeSamples.at(node));
  }
}

void RegressionTaoAdapter::recomputeSubtreeLeafStats(
    const std::vector<std::vector<unsigned long long>>& nodeSamples,
    const std::vector<size_t>& subtreeNodes) {
  for (const size_t node : subtreeNodes) {
    // Only the listed nodes are touched; an id beyond the tree throws and non-leaves are skipped.
    if (model.nodes.at(node).isLeaf) recomputeLeaf(node, nodeSamples.at(node));
  }
}

void RegressionTaoAdapter::recomputeLeaf(size_t node,
                                         const std::vector<unsigned long long>& samples) {
  RegressionLeafStatistics leaf =
      regressionLeafStatistics(samples, y, sampleWeights_, model.nOutputs, useSquaredError);
  model.leafValues.at(node) = std::move(leaf.values);
  // Empty under absolute error: such a leaf keeps no sums.
  if (node < model.nodeTargetSums.size()) model.nodeTargetSums[node] = std::move(leaf.storedSums);
  // The count is of samples, not of their weights.
  if (node < model.nodeSampleCounts.size()) model.nodeSampleCounts[node] = samples.size();
}

void RegressionTaoAdapter::refreshNodeBinMetadata(
    ShapeFunctionNode& node, const std::vector<unsigned long long>& samples) {
  refreshRegressionBinMetadata(node, samples, X_, y, sampleWeights_, useSquaredError,
                               "RegressionTaoAdapter");
}

}  // namespace tao
