#pragma once
// The finite-first ordering of one numeric feature: finite values first, ascending by
// value, then the non-finite ones (NaN, +-infinity) in ascending index order.
//
// Equal finite values (-0.0 and +0.0 included) stay in ascending index order too: the sort
// is stable. Bin sample lists and the order of every weight sum follow this order, so it is
// the same for every criterion and weighting, and one sort serves them all.

#include <armadillo>
#include <cstddef>

struct FiniteFirstOrder {
  arma::Col<unsigned long long> order;
  size_t nFinite;
};

// The ordering together with the finite values in that order, so that training need not
// gather them again.
struct SortedFeature {
  FiniteFirstOrder ordering;
  arma::Row<float> sortedValues;  // ordering.nFinite entries, ascending
};

namespace missing_values {

FiniteFirstOrder sort_index_finite_first(const arma::Row<float>& values);

SortedFeature sortFiniteFirstWithValues(const arma::Row<float>& values);

}  // namespace missing_values
