#pragma once
// The finite-first ordering of one numeric feature: finite values first, ascending
// by value, then the non-finite ones (NaN, +-infinity) in ascending index order.
// Equal finite values (-0.0 and +0.0 included) end in no particular relative order.

#include <armadillo>
#include <cstddef>

struct FiniteFirstOrder {
  arma::Col<unsigned long long> order;
  size_t nFinite;
};

namespace missing_values {

FiniteFirstOrder sort_index_finite_first(const arma::Row<float>& values);

}  // namespace missing_values
