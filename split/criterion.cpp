#include "split/criterion.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>

#include "split/float_order.h"

AbsoluteErrorStats Criterion::absoluteErrorPresorted(const std::vector<float>& values,
                                                     const std::vector<float>& weights) {
  const size_t n = values.size();
  if (n == 0 || weights.size() != n) return {0.0, 0.0, 0.0};

  double total = 0.0;
  for (float weight : weights) {
    if (weight < 0.0f) return {0.0, 0.0, 0.0};
    total += static_cast<double>(weight);
  }
  if (total <= 0.0) return {0.0, 0.0, total};

  const double half = 0.5 * total;
  double weightedSum = 0.0;
  for (size_t j = 0; j < n; ++j) {
    weightedSum += static_cast<double>(weights[j]) * static_cast<double>(values[j]);
  }

  // k is the first position whose cumulative weight (itself included) exceeds half;
  // weightBefore and weightedBefore sum the positions strictly before k.
  size_t k = n - 1;
  double weightBefore = 0.0;
  double weightedBefore = 0.0;
  bool qualified = false;
  for (size_t j = 0; j < n; ++j) {
    const double weight = static_cast<double>(weights[j]);
    if (weightBefore + weight > half) {
      k = j;
      qualified = true;
      break;
    }
    weightBefore += weight;
    weightedBefore += weight * static_cast<double>(values[j]);
  }
  if (!qualified) {
    // Only an infinite or NaN total gets here.
    weightBefore = total - static_cast<double>(weights[n - 1]);
    weightedBefore = 0.0;
    for (size_t j = 0; j + 1 < n; ++j) {
      weightedBefore += static_cast<double>(weights[j]) * static_cast<double>(values[j]);
    }
  }

  double median = static_cast<double>(values[k]);
  if (k > 0 && std::fabs(weightBefore - half) <= 1e-12) {
    median = (static_cast<double>(values[k - 1]) + static_cast<double>(values[k])) * 0.5;
  }
  const double meanAbsDeviation =
      (((weightedSum - weightedBefore) - (total - weightBefore) * median) +
       (median * weightBefore - weightedBefore)) /
      total;
  return {median, meanAbsDeviation, total};
}

AbsoluteErrorStats Criterion::absoluteError(const std::vector<float>& values,
                                            const std::vector<float>& weights) {
  const size_t n = values.size();
  if (n == 0 || weights.size() != n) return {0.0, 0.0, 0.0};

  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(),
            [&values](size_t a, size_t b) { return floatLessNanLast(values[a], values[b]); });

  std::vector<float> sortedValues(n);
  std::vector<float> sortedWeights(n);
  for (size_t j = 0; j < n; ++j) {
    sortedValues[j] = values[order[j]];
    sortedWeights[j] = weights[order[j]];
  }
  return absoluteErrorPresorted(sortedValues, sortedWeights);
}

double Criterion::gainAndHessian(const std::vector<float>& gradientAndHessian, const double& lambda) {
  const double g = static_cast<double>(gradientAndHessian[0]);
  const double h = static_cast<double>(gradientAndHessian[1]);
  return g * g / (h + lambda);
}
