#pragma once
// The finite-first ordering of one numeric feature: finite values first, ascending
// by value, then the non-finite ones (NaN, +-infinity) in ascending index order.
//
// Equal finite values (-0.0 and +0.0 included) are not put in index order: they end in
// the relative order that the standard introsort (median-of-three pivot, Hoare partition,
// heap sort past the depth limit, final insertion sort) leaves them in. Bin sample lists
// and the order of every weight sum follow this order, so it is kept exactly; the sort
// works on contiguous (value, column) records and partitions in blocks, which changes how
// fast the same swaps are found, not which swaps are made.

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
