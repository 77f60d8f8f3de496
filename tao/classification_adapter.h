#pragma once
// The adapter for classification trees and class labels. The reward of sending a sample to a
// child is the share of correct predictions of the leaf it reaches through that child: with one
// output the children whose leaf predicts the label share one unit equally, with several
// outputs each child earns the fraction of outputs its leaf predicts right. Routers are trained
// with the tree's own criterion. Leaf predictions are the first class of largest weight.
//
// Labels of output o must lie below the tree's class count of output o: every per-class table
// is indexed by the label without a test. The rewards' const path fills a cache of leaf
// predictions, so one adapter serves one thread.

#include "tao/adapter.h"

#include <armadillo>

#include <cstddef>
#include <vector>

namespace tao {

class ClassificationTaoAdapter : public FlexformTaoAdapter {
 public:
  // y holds one row per output of the tree and one column per X column.
  ClassificationTaoAdapter(ClassificationFlexformTree& tree, const arma::Mat<float>& X,
                           const arma::Mat<unsigned long>& y,
                           const arma::Row<float>& sampleWeights);

  LearningCriterion routerCriterion() const override;
  // rewards[i] is the reward of the sample in X column `column` for leaf leaves[i].
  void childRewards(const std::vector<unsigned long>& leaves, unsigned long long column,
                    std::vector<double>& rewards) const;
  CareSamples walkCareSamples(const std::vector<unsigned long long>& samples,
                              const std::vector<unsigned long>& children,
                              const SampleLeaves* known) const override;
  // Rewrites the class weights of every node, internal nodes included.
  void recomputeLeafStats(
      const std::vector<std::vector<unsigned long long>>& nodeSamples) override;
  void recomputeSubtreeLeafStats(const std::vector<std::vector<unsigned long long>>& nodeSamples,
                                 const std::vector<size_t>& subtreeNodes) override;
  void refreshNodeBinMetadata(ShapeFunctionNode& node,
                              const std::vector<unsigned long long>& samples) override;

 private:
  // The predicted class of output 0 at `node`, read once per node between recomputes of its
  // weights: every walk of a care set ends by asking a leaf for it.
  unsigned long firstOutputPrediction(size_t node) const;
  void forgetPredictions(const std::vector<size_t>& nodes);

  ClassificationFlexformTree& model;
  const arma::Mat<unsigned long>& y;
  const std::vector<size_t> nClassesPerOutput;
  const size_t nOutputs;
  // Per node, firstOutputPrediction once known, else unknownPrediction.
  mutable std::vector<unsigned long> predictions;
  static constexpr unsigned long unknownPrediction = static_cast<unsigned long>(-1);
};

}  // namespace tao
