/*
 * Scores candidate routers of one node over its care set: each care sample's weighted reward for
 * the child a router sends it to, summed, divided by the total care weight and less a size
 * penalty. A sample is routed by its column of careX when it has one, otherwise by its column of
 * X. The constructor records which of the two sources any sample needs, so a candidate discretizer
 * transforms only those. A discretizer is first given a bin-to-child map from the class counts of
 * its bins.
 */
#include "tao/objective.h"

#include "tao/threshold_walk.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace tao {
namespace {

// A weight sum of zero or below falls back to the sample count, so weights {0, 0} on two samples
// give a total of 2.
double totalWeightOf(const NodeCareSet& careSet) {
  if (!careSet.weights.empty()) {
    double sum = 0.0;
    for (const double weight : careSet.weights) sum += weight;
    if (!(sum <= 0)) return sum;
  }
  return static_cast<double>(careSet.samples.size());
}

}  // namespace

TaoObjective::TaoObjective(const NodeCareSet& careSet, const arma::Mat<float>& X,
                           double lambda_, double nodeSampleCount)
    : careSet(careSet),
      X(X),
      lambda_(lambda_),
      nodeSampleCount(nodeSampleCount),
      numCareSamples(careSet.samples.size()),
      totalCareWeight(totalWeightOf(careSet)) {
  // An empty care set counts as routing X; otherwise each sample sets the flag of the source it
  // needs, so both flags are set when the samples mix the two.
  routesX = numCareSamples == 0;
  for (size_t i = 0; i < numCareSamples; ++i) {
    const bool hasColumn = careSet.careColumnOf(i) != NodeCareSet::noCareColumn;
    routesCareColumns = routesCareColumns || hasColumn;
    routesX = routesX || !hasColumn;
  }
}

template <class BinOf>
double TaoObjective::rewardSumOverBins(BinOf&& binOf,
                                       const std::vector<unsigned long>& binToChild) const {
  double rewardSum = 0.0;
  for (size_t i = 0; i < numCareSamples; ++i) {
    const unsigned long bin = binOf(i);
    // A bin beyond the map throws instead of reading past it.
    if (bin >= binToChild.size()) {
      throw std::runtime_error("TaoObjective::rewardSumForDiscretizer: bin out of range");
    }
    rewardSum += weightedReward(i, binToChild[bin], "TaoObjective::rewardSumForDiscretizer");
  }
  return rewardSum;
}

size_t TaoObjective::argMax(const std::vector<double>& values) {
  return FlexformTaoAdapter::argMax(values);
}

double TaoObjective::meanReward(double rewardSum) const { return rewardSum / totalCareWeight; }

double TaoObjective::penalizedScore(double rewardSum, double scale) const {
  // Penalized score is mean reward minus scale*lambda_*nodeSampleCount/totalCareWeight: rewardSum
  // 8, weight 10, scale 1, lambda_ 0.01 and 100 node samples give 0.8 - 0.1 = 0.7. A zero lambda_
  // or scale, or a weight of zero or below, skips the penalty.
  if (lambda_ == 0 || scale == 0 || totalCareWeight <= 0) return rewardSum / totalCareWeight;
  return rewardSum / totalCareWeight - ((scale * lambda_) * nodeSampleCount) / totalCareWeight;
}

double TaoObjective::scoreCurrent(const ShapeFunctionNode& node, double scale) const {
  double rewardSum = 0.0;
  std::vector<float> routingValues;
  // Returns before a NodeStep of the node is built when no sample needs routing.
  if (numCareSamples == 0) return penalizedScore(rewardSum, scale);
  const NodeStep step(node, X);
  for (size_t i = 0; i < numCareSamples; ++i) {
    if (i + kStepsAhead < numCareSamples) step.prefetch(careSet.samples[i + kStepsAhead]);
    const size_t partition = step.partitionOf(careSet.samples[i], routingValues);
    // The partition the present router picks is taken as the child position the sample is rewarded
    // for.
    rewardSum += weightedReward(i, partition, "TaoObjective::scoreCurrent");
  }
  return penalizedScore(rewardSum, scale);
}

double TaoObjective::rewardSumAllTo(size_t child, const char* caller) const {
  double rewardSum = 0.0;
  for (size_t i = 0; i < numCareSamples; ++i) rewardSum += weightedReward(i, child, caller);
  return rewardSum;
}

double TaoObjective::scoreDummy() const {
  // Unpenalized, as the dummy router's penalty scale is 0.
  return meanReward(rewardSumAllTo(careSet.dummyChild, "TaoObjective::scoreDummy"));
}

double TaoObjective::scoreAllTo(size_t child, double scale) const {
  return penalizedScore(rewardSumAllTo(child, "TaoObjective::scoreAllTo"), scale);
}

double TaoObjective::rewardSumForDiscretizer(const ClassificationDiscretizer& router,
                                             const std::vector<unsigned long>& binToChild) const {
  // Freed before the next candidate trains, so it never adds to that training's peak.
  arma::Row<unsigned long> careBins;
  arma::Row<unsigned long> xBins;
  // Each transform bins the whole matrix, so it runs only when some sample is routed through it.
  if (routesCareColumns) router.transform(careSet.careX, careBins);
  if (routesX) router.transform(X, xBins);
  // A care sample outside X fails X's bounds test.
  return rewardSumOverBins(
      [&](size_t i) {
        const size_t column = careSet.careColumnOf(i);
        return column != NodeCareSet::noCareColumn ? careBins(column) : xBins(careSet.samples[i]);
      },
      binToChild);
}

bool TaoObjective::binToChildOf(ClassificationDiscretizer& router,
                                std::vector<unsigned long>& binToChild) const {
  // A router without leaves yields no map; scoreDiscretizer then scores it -inf, which loses every
  // ordered comparison.
  if (router.numLeaves() == 0) return false;
  router.requireTrained();
  if (router.leafStats.empty()) {
    throw std::runtime_error("TaoObjective::scoreDiscretizer: discretizer has no leaf stats");
  }
  const size_t binCount = router.leafStats.size();
  binToChild.resize(binCount);
  for (size_t bin = 0; bin < binCount; ++bin) {
    const std::vector<std::vector<double>>& binStats = router.leafStats[bin];
    if (binStats.size() != 1) {
      throw std::runtime_error("TaoObjective::scoreDiscretizer: bin " + std::to_string(bin) +
                               " expected 1 output row of class counts, got " +
                               std::to_string(binStats.size()));
    }
    if (binStats[0].empty()) {
      throw std::runtime_error("TaoObjective::scoreDiscretizer: bin " + std::to_string(bin) +
                               " class histogram is empty");
    }
    // Each bin leads to the child its class counts favour most.
    binToChild[bin] = argMax(binStats[0]);
  }
  return true;
}

double TaoObjective::scoreDiscretizer(ClassificationDiscretizer& router,
                                      std::vector<unsigned long>& binToChild,
                                      double scale) const {
  if (!binToChildOf(router, binToChild)) return -std::numeric_limits<double>::infinity();
  return penalizedScore(rewardSumForDiscretizer(router, binToChild), scale);
}

double TaoObjective::scoreThresholdRouter(ClassificationDiscretizer& router,
                                          const ThresholdRouter& valueRouter,
                                          const arma::Row<float>& careRow,
                                          std::vector<unsigned long>& binToChild,
                                          double scale) const {
  // Every care sample must have a care column and careRow must hold one value per column of careX,
  // since values are read by care column alone.
  if (!routesCareColumnsAlone() || careRow.n_elem != careSet.careX.n_cols) {
    throw std::logic_error("TaoObjective::scoreThresholdRouter: care samples outside the care row");
  }
  if (!binToChildOf(router, binToChild)) return -std::numeric_limits<double>::infinity();
  const float* values = careRow.memptr();
  const double rewardSum = rewardSumOverBins(
      [&](size_t i) { return static_cast<unsigned long>(valueRouter(values[careSet.careColumnOf(i)])); },
      binToChild);
  return penalizedScore(rewardSum, scale);
}

}  // namespace tao
