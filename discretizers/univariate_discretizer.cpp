/*
 * Holds the helpers that univariate training calls outside its template. They copy one row of X,
 * check the feature row, split off the samples that are not finite, zero the per-class statistics
 * and store the finite-first order compactly. CompactFiniteOrder keeps the order either as it
 * arrived or narrowed to 32 bits, and reads bins back from it by inclusive position ranges.
 */
#include "discretizers/univariate_discretizer.h"

#include <limits>
#include <stdexcept>
#include <utility>

CompactFiniteOrder::CompactFiniteOrder(arma::Col<unsigned long long>&& order,
                                       arma::uword columnsOfX) {
  // A short order stays as it is: narrowing it would cost a copy to spare a few kilobytes.
  constexpr arma::uword kNarrowedMinimum = 4096;
  // The order stays 64-bit when some column of X might not fit 32 bits, or when it has fewer than
  // 4096 entries.
  if (columnsOfX > std::numeric_limits<arma::u32>::max() || order.n_elem < kNarrowedMinimum) {
    wide = std::move(order);
    return;
  }
  isNarrow = true;
  narrow.set_size(order.n_elem);
  for (arma::uword i = 0; i < order.n_elem; ++i) narrow[i] = static_cast<arma::u32>(order[i]);
  // Frees the 64-bit order once its narrowed copy exists, so both are not held at once.
  order.reset();
}

std::vector<unsigned long long> CompactFiniteOrder::columns(size_t first, size_t last) const {
  // Read through the checked element access, so a position outside the order fails with the
  // matrix library's bounds error, as the access it stands for did.
  std::vector<unsigned long long> samples;
  // The range is inclusive: first 3 and last 5 give three samples.
  samples.reserve(last + 1 - first);
  if (isNarrow) {
    for (size_t i = first; i <= last; ++i) samples.push_back(narrow(i));
  } else {
    for (size_t i = first; i <= last; ++i) samples.push_back(wide(i));
  }
  return samples;
}

arma::Row<float> copyRow(const arma::Mat<float>& X, size_t row) {
  arma::Row<float> values(X.n_cols);
  if (X.n_cols == 0) return values;
  const float* source = X.memptr();
  // Column-major storage puts element (row, column) at row + column * n_rows. For example, with 4
  // rows, row 1 of column 2 is at index 9.
  for (size_t column = 0; column < X.n_cols; ++column) values[column] = source[row + column * X.n_rows];
  return values;
}

size_t checkedUnivariateFeatureRow(const arma::Mat<float>& X,
                                   const arma::Col<unsigned long long>& features,
                                   arma::uword labelColumns) {
  return checkedUnivariateFeatureRow(X.n_rows, X.n_cols, features, labelColumns);
}

size_t checkedUnivariateFeatureRow(arma::uword rowsOfX, arma::uword columnsOfX,
                                   const arma::Col<unsigned long long>& features,
                                   arma::uword labelColumns) {
  requireLabelColumns(columnsOfX, labelColumns);
  const unsigned long long featureRow = features(0);
  if (featureRow >= rowsOfX) throw std::invalid_argument("features(0) must be < X.n_rows");
  return static_cast<size_t>(featureRow);
}

NonFiniteSamples collectNonFiniteSamples(const arma::Col<unsigned long long>& order,
                                         size_t nFinite, const arma::Row<float>& sample_weight) {
  NonFiniteSamples samples;
  // The non-finite samples are the tail from nFinite onward. For example, an order of 10 entries
  // with nFinite 7 gives positions 7, 8 and 9.
  samples.columns.reserve(order.n_elem - nFinite);
  samples.weights.reserve(order.n_elem - nFinite);
  for (size_t j = nFinite; j < order.n_elem; ++j) {
    const unsigned long long column = order[j];
    samples.columns.push_back(column);
    samples.weights.push_back(sample_weight.n_elem == 0 ? 1.0 : sample_weight(column));
  }
  return samples;
}

std::vector<std::vector<double>> UnivariateClassLabels::zeroStats(const Labels& y) const {
  // Each output gets one zeroed weight per class, so numClasses needs an entry for every row of y.
  std::vector<std::vector<double>> stats(y.n_rows);
  for (size_t output = 0; output < y.n_rows; ++output) {
    stats[output].assign(numClasses[output], 0.0);
  }
  return stats;
}
