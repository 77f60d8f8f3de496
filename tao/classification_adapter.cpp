/*
 * Scores the classification tree's leaves against class labels, and keeps the class weights of
 * nodes current. childRewards scores each candidate leaf for one sample, and walkCareSamples hands
 * that scoring to the shared care-set walk. The recompute methods rewrite nodeClassWeights from
 * per-node sample lists. Output-0 leaf predictions are cached in predictions. recomputeLeafStats
 * clears the whole cache, and recomputeSubtreeLeafStats clears only the nodes it rewrites.
 */
#include "tao/classification_adapter.h"

#include "tao/care_set.h"
#include "tao/sample_statistics.h"

#include <stdexcept>

namespace tao {

ClassificationTaoAdapter::ClassificationTaoAdapter(ClassificationFlexformTree& tree,
                                                   const arma::Mat<float>& X,
                                                   const arma::Mat<unsigned long>& y,
                                                   const arma::Row<float>& sampleWeights)
    : FlexformTaoAdapter(tree, X, sampleWeights),
      model(tree),
      y(y),
      nClassesPerOutput(tree.nClassesPerOutput),
      nOutputs(y.n_rows) {
  // Each label row is paired with one of the tree's per-output class counts, so the two counts
  // must agree.
  if (nOutputs != nClassesPerOutput.size()) {
    throw std::invalid_argument("ClassificationTaoAdapter: y.n_rows must match tree nOutputs");
  }
}

LearningCriterion ClassificationTaoAdapter::routerCriterion() const { return model.criterion(); }

void ClassificationTaoAdapter::childRewards(const std::vector<unsigned long>& leaves,
                                            unsigned long long column,
                                            std::vector<double>& rewards) const {
  rewards.resize(leaves.size());
  // With one output, the hitting leaves share one unit: predictions 2, 5, 2 for label 2 give 0.5,
  // 0, 0.5. With no hit, every reward stays 0, so the spread is zero and the sample is not a care
  // sample.
  if (nOutputs <= 1) {
    const unsigned long label = y(0, column);
    size_t hits = 0;
    for (size_t i = 0; i < leaves.size(); ++i) {
      const bool hit = firstOutputPrediction(leaves[i]) == label;
      rewards[i] = hit ? 1.0 : 0.0;
      hits += hit ? 1 : 0;
    }
    if (hits > 0) {
      const double share = 1.0 / static_cast<double>(hits);
      for (double& reward : rewards) {
        if (reward > 0) reward = share;
      }
    }
    return;
  }
  // With several outputs, each leaf is scored on its own, by correct outputs divided by nOutputs:
  // 2 right of 4 gives 0.5.
  const double outputShare = 1.0 / static_cast<double>(nOutputs);
  for (size_t i = 0; i < leaves.size(); ++i) {
    const std::vector<std::vector<double>>& leafWeights = model.nodeClassWeights.at(leaves[i]);
    size_t correct = 0;
    for (size_t output = 0; output < nOutputs; ++output) {
      const unsigned long predicted =
          ClassificationFlexformTree::predictedClass(leafWeights.at(output));
      if (predicted == y(output, column)) ++correct;
    }
    rewards[i] = static_cast<double>(correct) * outputShare;
  }
}

CareSamples ClassificationTaoAdapter::walkCareSamples(const std::vector<unsigned long long>& samples,
                                                      const std::vector<unsigned long>& children,
                                                      const SampleLeaves* known) const {
  // NearBest keeps only the children tied with the best, for the shared single-output rewards.
  // AboveWorst keeps every child that beats the worst, for the multi-output fractions.
  const AcceptanceRule rule = nOutputs <= 1 ? AcceptanceRule::NearBest : AcceptanceRule::AboveWorst;
  return tao::walkCareSamples(
      *this, samples, children,
      [this](const std::vector<unsigned long>& leaves, unsigned long long column,
             std::vector<double>& rewards) { childRewards(leaves, column, rewards); },
      rule, known);
}

unsigned long ClassificationTaoAdapter::firstOutputPrediction(size_t node) const {
  // A cached value is used only when the table covers the node and holds a value. Otherwise the
  // prediction is computed. If the table's size differs from the node count, it is first rebuilt
  // full of unknownPrediction, which drops every cached entry.
  if (node < predictions.size() && predictions[node] != unknownPrediction) {
    return predictions[node];
  }
  const unsigned long predicted =
      ClassificationFlexformTree::predictedClass(model.nodeClassWeights.at(node).at(0));
  if (predictions.size() != model.nodeClassWeights.size()) {
    predictions.assign(model.nodeClassWeights.size(), unknownPrediction);
  }
  predictions[node] = predicted;
  return predicted;
}

void ClassificationTaoAdapter::forgetPredictions(const std::vector<size_t>& nodes) {
  for (const size_t node : nodes) {
    if (node < predictions.size()) predictions[node] = unknownPrediction;
  }
}

void ClassificationTaoAdapter::recomputeLeafStats(
    const std::vector<std::vector<unsigned long long>>& nodeSamples) {
  // Every node's weights are rewritten here, so no cached prediction stays valid.
  predictions.clear();
  for (size_t node = 0; node < nodeSamples.size(); ++node) {
    model.nodeClassWeights.at(node) =
        classWeights(nodeSamples[node], y, sampleWeights_, nClassesPerOutput);
  }
}

void ClassificationTaoAdapter::recomputeSubtreeLeafStats(
    const std::vector<std::vector<unsigned long long>>& nodeSamples,
    const std::vector<size_t>& subtreeNodes) {
  // Only the subtree's cached predictions go stale; the weights outside it are untouched.
  forgetPredictions(subtreeNodes);
  for (const size_t node : subtreeNodes) {
    model.nodeClassWeights.at(node) =
        classWeights(nodeSamples.at(node), y, sampleWeights_, nClassesPerOutput);
  }
}

void ClassificationTaoAdapter::refreshNodeBinMetadata(
    ShapeFunctionNode& node, const std::vector<unsigned long long>& samples) {
  refreshClassificationBinMetadata(node, samples, X_, y, sampleWeights_, nClassesPerOutput,
                                   "ClassificationTaoAdapter");
}

}  // namespace tao
