#pragma once
// Scores the routers that one node visit compares: the present router, the dummy router and
// every trained candidate. A score is the care samples' weighted reward sum divided by the
// total care weight W, minus lambda_ x nodeSampleCount x scale / W; the scale is 1 for a
// single-feature router, the pair scale for a pair router and 0 for the dummy router.
//
// The objective refers to a care set and X that must outlive it, and changes nothing after
// construction. For a candidate it also derives the bin-to-child table: each bin leads to the
// child with the largest care weight in the bin, the lowest child on ties.

#include "discretizers/discretizer.h"
#include "discretizers/univariate_discretizer.h"
#include "tao/adapter.h"
#include "tao/flexform_model.h"

#include <armadillo>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace tao {

class TaoObjective {
 public:
  TaoObjective(const NodeCareSet& careSet, const arma::Mat<float>& X, double lambda_,
               double nodeSampleCount);

  double careWeight(size_t i) const { return careSet.weights.empty() ? 1.0 : careSet.weights[i]; }
  // Position of the first maximum; ties keep the earlier position, NaN never wins, 0 if empty.
  static size_t argMax(const std::vector<double>& values);
  double meanReward(double rewardSum) const;
  double penalizedScore(double rewardSum, double scale) const;
  double scoreCurrent(const ShapeFunctionNode& node, double scale) const;
  // Never penalised.
  double scoreDummy() const;
  // The score of a router that sends every care sample to `child`, priced by `scale`.
  double scoreAllTo(size_t child, double scale) const;
  // Unpenalised reward sum of `router` when its bin b leads to child binToChild[b].
  double rewardSumForDiscretizer(const ClassificationDiscretizer& router,
                                 const std::vector<unsigned long>& binToChild) const;
  // Score of a candidate trained on the care columns with the child position as label; fills
  // binToChild. A candidate without leaves scores -infinity and leaves binToChild untouched.
  double scoreDiscretizer(ClassificationDiscretizer& router, std::vector<unsigned long>& binToChild,
                          double scale) const;
  // The same score for a univariate router whose trained feature's care row (that row of
  // careX) the caller holds contiguous: each care column's bin is routed from it by
  // `valueRouter`, the router's own. Only where routesCareColumnsAlone().
  double scoreThresholdRouter(ClassificationDiscretizer& router, const ThresholdRouter& valueRouter,
                              const arma::Row<float>& careRow,
                              std::vector<unsigned long>& binToChild, double scale) const;
  // Whether the bins of the care columns are all a candidate's score reads.
  bool routesCareColumnsAlone() const { return routesCareColumns && !routesX; }

  const NodeCareSet& careSet;
  const arma::Mat<float>& X;
  const double lambda_;
  const double nodeSampleCount;
  const size_t numCareSamples;
  const double totalCareWeight;

 private:
  // Routing reads nothing but a column's values, so a candidate's bin of a care sample is its
  // bin of the care column that copies it: the care columns are routed instead of all of X.
  // All of X is routed only when some care sample has no care column, and also when there is
  // no care sample at all, so that the router's own checks against X still run.
  bool routesCareColumns = false;
  bool routesX = false;
  // rewards[i][child] * careWeight(i), the term every score adds; a child without a reward
  // fails with `caller` in front of the message.
  double weightedReward(size_t i, size_t child, const char* caller) const {
    const RewardRow sampleRewards = careSet.rewards[i];
    if (child >= sampleRewards.size()) {
      throw std::runtime_error(std::string(caller) + ": child out of range");
    }
    return sampleRewards[child] * careWeight(i);
  }

  // The unpenalised reward sum when every care sample goes to `child`.
  double rewardSumAllTo(size_t child, const char* caller) const;
  // Fills binToChild from the candidate's class weights; false for a candidate without leaves.
  bool binToChildOf(ClassificationDiscretizer& router, std::vector<unsigned long>& binToChild) const;
  // The reward sum when care sample i falls in bin binOf(i).
  template <class BinOf>
  double rewardSumOverBins(BinOf&& binOf, const std::vector<unsigned long>& binToChild) const;
};

}  // namespace tao
