#include "tao/objective.h"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace tao {
namespace {

double totalWeightOf(const NodeCareSet& careSet) {
  if (!careSet.weights.empty()) {
    double sum = 0.0;
    for (const double weight : careSet.weights) sum += weight;
    if (!(sum <= 0)) return sum;
  }
  return static_cast<double>(careSet.samples.size());
}

bool sameValues(const arma::Mat<float>& A, size_t columnA, const arma::Mat<float>& B,
                size_t columnB) {
  if (A.n_rows == 0) return true;
  return std::memcmp(A.colptr(columnA), B.colptr(columnB), A.n_rows * sizeof(float)) == 0;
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
  mapCareSamplesToCareColumns();
}

void TaoObjective::mapCareSamplesToCareColumns() {
  const arma::Mat<float>& careX = careSet.careX;
  const bool comparable = careX.n_rows == X.n_rows;
  careSampleColumn.assign(numCareSamples, outsideX);
  std::vector<unsigned long long> uncovered;
  // Any care column with a sample's values routes like the sample, so a wrong guess here
  // cannot change a bin: it only sends one more sample to the fallback copy. The care columns
  // come grouped by care sample in care-sample order, each a copy of its sample's X column, so
  // the scan matches almost every sample at once; a sample may have no column at all.
  size_t column = 0;
  for (size_t i = 0; i < numCareSamples; ++i) {
    const unsigned long long sample = careSet.samples[i];
    if (sample >= X.n_cols) continue;
    if (comparable && column < careX.n_cols && sameValues(careX, column, X, sample)) {
      careSampleColumn[i] = column;
      routesCareColumns = true;
      while (column < careX.n_cols && sameValues(careX, column, X, sample)) ++column;
    } else if (comparable && i > 0 && careSampleColumn[i - 1] < careX.n_cols &&
               sameValues(careX, careSampleColumn[i - 1], X, sample)) {
      careSampleColumn[i] = careSampleColumn[i - 1];
    } else {
      careSampleColumn[i] = careX.n_cols + uncovered.size();
      uncovered.push_back(sample);
    }
  }
  uncoveredX.set_size(X.n_rows, uncovered.size());
  for (size_t j = 0; j < uncovered.size(); ++j) uncoveredX.col(j) = X.col(uncovered[j]);
}

double TaoObjective::careWeight(size_t i) const {
  return careSet.weights.empty() ? 1.0 : careSet.weights[i];
}

size_t TaoObjective::argMax(const std::vector<double>& values) {
  return FlexformTaoAdapter::argMax(values);
}

double TaoObjective::meanReward(double rewardSum) const { return rewardSum / totalCareWeight; }

double TaoObjective::penalizedScore(double rewardSum, double scale) const {
  if (lambda_ == 0 || scale == 0 || totalCareWeight <= 0) return rewardSum / totalCareWeight;
  return rewardSum / totalCareWeight - ((scale * lambda_) * nodeSampleCount) / totalCareWeight;
}

double TaoObjective::scoreCurrent(const ShapeFunctionNode& node, double scale) const {
  double rewardSum = 0.0;
  std::vector<float> routingValues;
  for (size_t i = 0; i < numCareSamples; ++i) {
    node.gatherRoutingFeatureValues(X, careSet.samples[i], routingValues);
    const size_t partition = node.routeFeatureValuesToPartition(routingValues);
    rewardSum += careSet.rewards[i][partition] * careWeight(i);
  }
  return penalizedScore(rewardSum, scale);
}

double TaoObjective::scoreDummy() const {
  double rewardSum = 0.0;
  for (size_t i = 0; i < numCareSamples; ++i) {
    rewardSum += careSet.rewards[i][careSet.dummyChild] * careWeight(i);
  }
  return meanReward(rewardSum);
}

double TaoObjective::rewardSumForDiscretizer(const ClassificationDiscretizer& router,
                                             const std::vector<unsigned long>& binToChild) const {
  arma::Row<unsigned long> careBins;
  arma::Row<unsigned long> uncoveredBins;
  if (routesCareColumns) router.transform(careSet.careX, careBins);
  if (uncoveredX.n_cols > 0) router.transform(uncoveredX, uncoveredBins);
  if (!routesCareColumns && uncoveredX.n_cols == 0) {
    // No care sample to route, but the router's checks against X still run.
    router.transform(X, careBins);
  }
  if (numCareSamples == 0) return 0.0;

  const size_t careColumns = careSet.careX.n_cols;
  double rewardSum = 0.0;
  for (size_t i = 0; i < numCareSamples; ++i) {
    const size_t column = careSampleColumn[i];
    if (column == outsideX) {
      // What indexing the bins of all of X with this care sample would report.
      throw std::out_of_range("Mat::operator(): index out of bounds");
    }
    const unsigned long bin =
        column < careColumns ? careBins(column) : uncoveredBins(column - careColumns);
    if (bin >= binToChild.size()) {
      throw std::runtime_error("TaoObjective::rewardSumForDiscretizer: bin out of range");
    }
    rewardSum += careSet.rewards[i][binToChild[bin]] * careWeight(i);
  }
  return rewardSum;
}

double TaoObjective::scoreDiscretizer(ClassificationDiscretizer& router,
                                      std::vector<unsigned long>& binToChild,
                                      double scale) const {
  if (router.numLeaves() == 0) return -std::numeric_limits<double>::infinity();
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
    binToChild[bin] = argMax(binStats[0]);
  }
  return penalizedScore(rewardSumForDiscretizer(router, binToChild), scale);
}

}  // namespace tao
