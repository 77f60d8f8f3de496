#include "split/finite_first.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace missing_values {

FiniteFirstOrder sort_index_finite_first(const arma::Row<float>& values) {
  const size_t n = values.n_elem;
  const float* data = values.memptr();
  std::vector<unsigned long long> finite;
  std::vector<unsigned long long> nonFinite;
  finite.reserve(n);
  nonFinite.reserve(n);
  const double largestFinite = std::numeric_limits<double>::max();
  for (size_t i = 0; i < n; ++i) {
    // NaN fails the comparison and lands in the tail with the infinities.
    if (std::fabs(static_cast<double>(data[i])) <= largestFinite) {
      finite.push_back(i);
    } else {
      nonFinite.push_back(i);
    }
  }
  std::sort(finite.begin(), finite.end(),
            [data](unsigned long long a, unsigned long long b) { return data[a] < data[b]; });

  FiniteFirstOrder result{arma::Col<unsigned long long>(n), finite.size()};
  unsigned long long* order = result.order.memptr();
  std::copy(finite.begin(), finite.end(), order);
  std::copy(nonFinite.begin(), nonFinite.end(), order + finite.size());
  return result;
}

}  // namespace missing_values
