#include "split/criterion.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <numeric>

#include "split/float_order.h"

namespace {

// A vector holds a few doubles, one per lane; the compiler keeps the lanes' operations apart,
// each rounded as the scalar operation is. The kLanes sides are held as several such vectors,
// each one vector register: two doubles wide in plain code, four where wider registers exist.
// Vectors are copied from and to the double arrays and passed by pointer, so no call hands one
// over in registers whose size the plain and the wider-vector code would disagree on. (The
// vector types are named out here: an alias inside a template would drop the vector attribute.)
using Pair = double __attribute__((vector_size(2 * sizeof(double))));
using Quad = double __attribute__((vector_size(4 * sizeof(double))));

template <class Vector>
struct LaneVector {
  using Type = Vector;
  static constexpr size_t kWidth = sizeof(Type) / sizeof(double);
  static constexpr size_t kGroups = Criterion::kLanes / kWidth;
  static_assert(kWidth > 1 && kGroups * kWidth == Criterion::kLanes, "lanes come in whole vectors");

  __attribute__((always_inline)) static void load(Type* lanes, const double* from) {
    for (size_t g = 0; g < kGroups; ++g) std::memcpy(&lanes[g], from + g * kWidth, sizeof(Type));
  }
  __attribute__((always_inline)) static void store(double* to, const Type* lanes) {
    std::memcpy(to, lanes, kGroups * sizeof(Type));
  }
  __attribute__((always_inline)) static void totals(Type* total, const double* classWeights,
                                                    size_t classes) {
    for (size_t g = 0; g < kGroups; ++g) total[g] = Type{};
    for (size_t c = 0; c < classes; ++c) {
      Type weight[kGroups];
      load(weight, classWeights + c * Criterion::kLanes);
      for (size_t g = 0; g < kGroups; ++g) total[g] += weight[g];
    }
  }
};

// The bodies are inlined into a plain and a wider-vector function each; the lanes' values do
// not depend on which one runs. A lane whose total is <= 0 keeps its result, as addGini and
// addEntropy return early there.
template <class V>
__attribute__((always_inline)) inline void giniLanes(double* result, const double* classWeights,
                                                     size_t classes) {
  if (classes == 0) return;
  typename V::Type total[V::kGroups];
  V::totals(total, classWeights, classes);
  typename V::Type sumOfSquares[V::kGroups] = {};
  for (size_t c = 0; c < classes; ++c) {
    typename V::Type weight[V::kGroups];
    V::load(weight, classWeights + c * Criterion::kLanes);
    for (size_t g = 0; g < V::kGroups; ++g) {
      const typename V::Type p = weight[g] / total[g];
      sumOfSquares[g] += p * p;
    }
  }
  typename V::Type lanes[V::kGroups];
  V::load(lanes, result);
  for (size_t g = 0; g < V::kGroups; ++g) {
    const typename V::Type after = lanes[g] + (1.0 - sumOfSquares[g]);
    lanes[g] = total[g] <= 0.0 ? lanes[g] : after;
  }
  V::store(result, lanes);
}

template <class V>
__attribute__((always_inline)) inline void entropyLanes(double* result,
                                                        const double* classWeights,
                                                        size_t classes) {
  if (classes == 0) return;
  typename V::Type total[V::kGroups];
  V::totals(total, classWeights, classes);
  double after[Criterion::kLanes];
  std::copy(result, result + Criterion::kLanes, after);
  for (size_t c = 0; c < classes; ++c) {
    const double* weight = classWeights + c * Criterion::kLanes;
    typename V::Type shares[V::kGroups];
    V::load(shares, weight);
    for (size_t g = 0; g < V::kGroups; ++g) shares[g] /= total[g];
    double p[Criterion::kLanes] = {};
    V::store(p, shares);
    for (size_t l = 0; l < Criterion::kLanes; ++l) {
      if (!(weight[l] <= 0.0)) after[l] -= p[l] * std::log2(p[l]);
    }
  }
  double totals[Criterion::kLanes] = {};
  V::store(totals, total);
  for (size_t l = 0; l < Criterion::kLanes; ++l) {
    if (!(totals[l] <= 0.0)) result[l] = after[l];
  }
}

__attribute__((target("avx"))) void giniLanesAvx(double* result, const double* classWeights,
                                                 size_t classes) {
  giniLanes<LaneVector<Quad>>(result, classWeights, classes);
}
__attribute__((target("avx"))) void entropyLanesAvx(double* result, const double* classWeights,
                                                    size_t classes) {
  entropyLanes<LaneVector<Quad>>(result, classWeights, classes);
}

// Asked each call: the processor's answer is read once by the runtime and kept there.
bool avxAvailable() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx");
}

}  // namespace

void Criterion::addGiniLanes(double* result, const double* classWeights, size_t classes) {
  if (avxAvailable()) {
    giniLanesAvx(result, classWeights, classes);
  } else {
    addGiniLanesPlain(result, classWeights, classes);
  }
}

void Criterion::addEntropyLanes(double* result, const double* classWeights, size_t classes) {
  if (avxAvailable()) {
    entropyLanesAvx(result, classWeights, classes);
  } else {
    addEntropyLanesPlain(result, classWeights, classes);
  }
}

void Criterion::addGiniLanesPlain(double* result, const double* classWeights, size_t classes) {
  giniLanes<LaneVector<Pair>>(result, classWeights, classes);
}

void Criterion::addEntropyLanesPlain(double* result, const double* classWeights, size_t classes) {
  entropyLanes<LaneVector<Pair>>(result, classWeights, classes);
}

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
