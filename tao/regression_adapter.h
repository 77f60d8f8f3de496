#pragma once
// The adapter for regression trees and real targets. The reward of sending a sample to a child
// is minus the error of the leaf it reaches through that child, summed over the outputs:
// squared under the squared-error criterion, absolute otherwise. Routers learn the child
// position as a class label, so they are trained with Gini whatever the tree's criterion.
// Leaves predict the weighted mean (squared error) or the weighted median (absolute error).
//
// y has exactly one row per output of the tree (checked at construction).

#include "tao/adapter.h"

#include <armadillo>

#include <cstddef>
#include <vector>

namespace tao {

class RegressionTaoAdapter : public FlexformTaoAdapter {
 public:
  RegressionTaoAdapter(RegressionFlexformTree& tree, const arma::Mat<float>& X,
                       const arma::Mat<float>& y, const arma::Row<float>& sampleWeights);

  LearningCriterion routerCriterion() const override;
  // Writes into the entries `rewards` already holds: rewards[i] is minus the error of leaf
  // leaves[i] for the sample in X column `column`.
  void childRewards(const std::vector<unsigned long>& leaves, unsigned long long column,
                    std::vector<double>& rewards) const;
  CareSamples walkCareSamples(const std::vector<unsigned long long>& samples,
                              const std::vector<unsigned long>& children,
                              const SampleLeaves* known) const override;
  // Rewrites the values, target sums and sample counts of the leaves; internal nodes keep theirs.
  void recomputeLeafStats(
      const std::vector<std::vector<unsigned long long>>& nodeSamples) override;
  void recomputeSubtreeLeafStats(const std::vector<std::vector<unsigned long long>>& nodeSamples,
                                 const std::vector<size_t>& subtreeNodes) override;
  void refreshNodeBinMetadata(ShapeFunctionNode& node,
                              const std::vector<unsigned long long>& samples) override;

 private:
  void recomputeLeaf(size_t node, const std::vector<unsigned long long>& samples);

  RegressionFlexformTree& model;
  const arma::Mat<float>& y;
  const bool useSquaredError;
};

}  // namespace tao
