#pragma once
// Stateless impurity functions of the split search. None of them throws on bad
// data: degenerate inputs give fixed results, and a NaN weight or total is not
// filtered out by the `<= 0` tests, so it propagates into the result.
// The three statistic scores are inline because the threshold scan calls them at
// every admissible position.

#include <cmath>
#include <cstddef>
#include <vector>

// Weighted median, weighted mean absolute deviation about it, and total weight.
struct AbsoluteErrorStats {
  double median;
  double meanAbsDeviation;
  double totalWeight;
};

struct Criterion {
  // Per output, per class weight; the sum over outputs of the entropy in bits.
  static double entropy(const std::vector<std::vector<double>>& stats);
  // Per output, per class weight; the sum over outputs of the Gini impurity.
  static double gini(const std::vector<std::vector<double>>& stats);
  // One output's part of entropy and gini, added to `result` as those two add it, so a
  // caller holding the class weights elsewhere gets the same value.
  static void addEntropy(double& result, const double* classWeights, size_t classes);
  static void addGini(double& result, const double* classWeights, size_t classes);
  // addGini and addEntropy of kLanes sides at once. classWeights holds, class by class, that
  // class's weight on each side (kLanes doubles, side l at l); result holds the sides' running
  // results. Each lane does addGini's or addEntropy's operations in their order, so it ends
  // with the value that they give; only the sides are computed side by side.
  static constexpr size_t kLanes = 8;
  static void addGiniLanes(double* result, const double* classWeights, size_t classes);
  static void addEntropyLanes(double* result, const double* classWeights, size_t classes);
  // The same in the plain vector code alone, which the two above run only on processors
  // without the wider vector registers (so tests can check that code everywhere).
  static void addGiniLanesPlain(double* result, const double* classWeights, size_t classes);
  static void addEntropyLanesPlain(double* result, const double* classWeights, size_t classes);
  // addGini of two classes given their total weight `total` (> 0, summed as addGini sums it),
  // with addGini's operations in addGini's order. Number is double, or a vector of doubles
  // that scores several sides lane by lane.
  template <class Number>
  static void addTwoClassGini(Number& result, Number first, Number second, Number total);
  // One output's part of squaredError, from its {sum w*y, sum w*y^2}; weight > 0. Number is
  // double, or a vector of doubles that scores several sides lane by lane with the same
  // operations.
  template <class Number>
  static void addSquaredError(Number& result, Number weightedSum, Number weightedSquares,
                              Number weight);
  // Per output {sum w*y, sum w*y^2}; the sum over outputs of the weighted variance.
  static double squaredError(const std::vector<std::vector<double>>& stats, const double& weight);
  // Values must be ascending; the order is not checked.
  static AbsoluteErrorStats absoluteErrorPresorted(const std::vector<float>& values,
                                                   const std::vector<float>& weights);
  static AbsoluteErrorStats absoluteError(const std::vector<float>& values,
                                          const std::vector<float>& weights);
  static double gainAndHessian(const std::vector<float>& gradientAndHessian, const double& lambda);
};

inline void Criterion::addEntropy(double& result, const double* classWeights, size_t classes) {
  double total = 0.0;
  for (size_t c = 0; c < classes; ++c) total += classWeights[c];
  if (classes == 0 || total <= 0.0) return;
  for (size_t c = 0; c < classes; ++c) {
    const double weight = classWeights[c];
    if (weight <= 0.0) continue;
    const double p = weight / total;
    result -= p * std::log2(p);
  }
}

inline void Criterion::addGini(double& result, const double* classWeights, size_t classes) {
  double total = 0.0;
  for (size_t c = 0; c < classes; ++c) total += classWeights[c];
  if (classes == 0 || total <= 0.0) return;
  double sumOfSquares = 0.0;
  for (size_t c = 0; c < classes; ++c) {
    const double p = classWeights[c] / total;
    sumOfSquares += p * p;
  }
  result += 1.0 - sumOfSquares;
}

template <class Number>
inline void Criterion::addTwoClassGini(Number& result, Number first, Number second, Number total) {
  const Number firstShare = first / total;
  const Number secondShare = second / total;
  Number sumOfSquares = firstShare * firstShare;
  sumOfSquares += secondShare * secondShare;
  result += 1.0 - sumOfSquares;
}

inline double Criterion::entropy(const std::vector<std::vector<double>>& stats) {
  double result = 0.0;
  for (const std::vector<double>& classWeights : stats) {
    addEntropy(result, classWeights.data(), classWeights.size());
  }
  return result;
}

inline double Criterion::gini(const std::vector<std::vector<double>>& stats) {
  double result = 0.0;
  for (const std::vector<double>& classWeights : stats) {
    addGini(result, classWeights.data(), classWeights.size());
  }
  return result;
}

inline double Criterion::squaredError(const std::vector<std::vector<double>>& stats,
                                      const double& weight) {
  if (weight <= 0.0) return 0.0;
  double result = 0.0;
  for (const std::vector<double>& sums : stats) {
    if (sums.size() < 2) continue;
    addSquaredError(result, sums[0], sums[1], weight);
  }
  return result;
}

template <class Number>
inline void Criterion::addSquaredError(Number& result, Number weightedSum, Number weightedSquares,
                                       Number weight) {
  const Number mean = weightedSum / weight;
  result += ((weightedSquares - 2.0 * mean * weightedSum) + (weight * mean) * mean) / weight;
}
