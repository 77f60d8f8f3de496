/*
 * Each check throws std::invalid_argument at the first violation it meets and returns nothing
 * otherwise. The two weight helpers return a row of ones when no weights were given; otherwise
 * they return the caller's weights, either whole or gathered by sample order. Only weightPerColumn
 * and gatherTrainingWeights build a value, and neither changes its inputs.
 */
#include "discretizers/training_inputs.h"

#include <stdexcept>

// Delegates to the shape-only form, so a caller that holds X and one that holds only its column
// count run the same test.
void requireLabelColumns(const arma::Mat<float>& X, arma::uword labelColumns) {
  requireLabelColumns(X.n_cols, labelColumns);
}

void requireLabelColumns(arma::uword columnsOfX, arma::uword labelColumns) {
  if (labelColumns != columnsOfX) throw std::invalid_argument("y columns must equal X.n_cols");
}

void requireClassCountPerOutput(const arma::Mat<unsigned long>& y,
                                const std::vector<unsigned long>& numClasses) {
  if (numClasses.size() != y.n_rows) {
    throw std::invalid_argument("nClassesPerOutput length must equal y.n_rows");
  }
}

void requireTwoClassesPerOutput(const std::vector<unsigned long>& numClasses) {
  for (unsigned long classCount : numClasses) {
    if (classCount < 2) throw std::invalid_argument("numClasses must be >= 2");
  }
}

void requireLabelsBelowClassCounts(const arma::Mat<unsigned long>& y,
                                   const std::vector<unsigned long>& numClasses) {
  // y is column-major, so stepping `label` through memptr visits each column's outputs in turn.
  // For example, with 2 outputs, position 3 is column 1, output 1, and is compared with
  // numClasses[1].
  const size_t outputs = y.n_rows;
  const unsigned long* label = y.memptr();
  for (size_t column = 0; column < y.n_cols; ++column) {
    for (size_t output = 0; output < outputs; ++output, ++label) {
      if (*label >= numClasses[output]) {
        throw std::invalid_argument("y label must be below numClasses for its output");
      }
    }
  }
}

void requireRowsOf(const arma::Mat<float>& X, const arma::Col<unsigned long long>& rows,
                   const char* message) {
  for (arma::uword i = 0; i < rows.n_elem; ++i) {
    if (rows[i] >= X.n_rows) throw std::invalid_argument(message);
  }
}

arma::Row<float> weightPerColumn(const arma::Mat<float>& X, const arma::Row<float>& sample_weight,
                                 const char* lengthMessage) {
  // With no weights, every column of X weighs 1; a zero-column X gives an empty row.
  if (sample_weight.n_elem == 0) return arma::Row<float>(X.n_cols, arma::fill::ones);
  if (sample_weight.n_elem != X.n_cols) throw std::invalid_argument(lengthMessage);
  return sample_weight;
}

arma::Row<float> gatherTrainingWeights(const arma::Col<unsigned long long>& order,
                                        const arma::Row<float>& sample_weight) {
  arma::Row<float> weights(order.n_elem, arma::fill::none);
  if (sample_weight.n_elem == 0) {
    weights.fill(1.0f);
    return weights;
  }
  const float* source = sample_weight.memptr();
  // Each entry of `order` is itself a column index into sample_weight, checked one by one, so a
  // sample_weight longer than the order is accepted.
  for (size_t i = 0; i < order.n_elem; ++i) {
    const unsigned long long column = order[i];
    if (column >= sample_weight.n_elem) {
      throw std::invalid_argument("sample_weights index out of range for training sample order");
    }
    weights[i] = source[column];
  }
  return weights;
}
