/*
 * Converts NumPy inputs into Armadillo matrices with one column per sample and refuses malformed
 * ones. featureMatrix reads X first, and its sample count then bounds labelMatrix or targetMatrix.
 * Both go through sampleColumns, which checks rank and length before any element is checked.
 * classCounts runs after labelMatrix and checks or infers per-output class counts from the label
 * rows it produced.
 */
#include "companion/flexform_trees/array_input.h"

#include "python/shared/numpy_arguments.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// A 1-D (n,) or 2-D (n, k) sample-major array as a k x n matrix.
template <typename Element>
arma::Mat<Element> sampleColumns(const CArray<Element>& array, const char* name,
                                 size_t nSamples) {
  // Only ranks 1 and 2 get past here, so a 0-D array is refused before shape(0) is read.
  if (array.ndim() != 1 && array.ndim() != 2) {
    throwNdimError(name, "1-D (n_samples,) or 2-D (n_samples, n_outputs)", array.ndim());
  }
  if (static_cast<size_t>(array.shape(0)) != nSamples) {
    throw std::invalid_argument(std::string(name) + ".shape[0] must equal X.shape[0]");
  }
  // A 1-D y counts as one output, so y of shape (5,) and shape (5, 1) both give a 1 x 5 matrix.
  const arma::uword width = array.ndim() == 2 ? static_cast<arma::uword>(array.shape(1)) : 1;
  // Refuses shape (n, 0), which would leave no output row to read.
  if (width == 0) throw std::invalid_argument(std::string(name) + " must have at least one output");
  // The sample-major buffer, read column-major as width x nSamples, puts each sample's outputs in
  // one column. For example, shape (3, 2) gives a 2 x 3 matrix.
  return arma::Mat<Element>(array.data(), width, static_cast<arma::uword>(nSamples));
}

// Accepts only finite, non-negative whole numbers: 3.0 passes, while 2.5, -1.0 and NaN fail.
bool isLabel(double value) {
  return std::isfinite(value) && value >= 0.0 && value == std::floor(value) &&
         value < 9007199254740992.0;  // 2**53: every integer below is exact in a double
}

}  // namespace

arma::Mat<float> featureMatrix(const py::object& X) {
  const CArray<float> array(X);
  if (array.ndim() != 2) throwNdimError("X", "2-D (n_samples, n_features)", array.ndim());
  return arma::Mat<float>(array.data(), static_cast<arma::uword>(array.shape(1)),
                          static_cast<arma::uword>(array.shape(0)));
}

// Labels are read as doubles so that fractional, negative or non-finite values are seen and
// refused, rather than being cut down by an integer conversion.
arma::Mat<unsigned long> labelMatrix(const py::object& y, size_t nSamples) {
  const arma::Mat<double> values = sampleColumns(CArray<double>(y), "y", nSamples);
  arma::Mat<unsigned long> labels(values.n_rows, values.n_cols);
  for (arma::uword i = 0; i < values.n_elem; ++i) {
    // Every element is checked, so one bad label in any output refuses the whole of y.
    if (!isLabel(values[i])) {
      throw std::invalid_argument("y must hold non-negative integer class labels");
    }
    labels[i] = static_cast<unsigned long>(values[i]);
  }
  return labels;
}

arma::Mat<float> targetMatrix(const py::object& y, size_t nSamples) {
  arma::Mat<float> targets = sampleColumns(CArray<float>(y), "y", nSamples);
  // One check over all elements refuses NaN and infinities in any output.
  if (!targets.is_finite()) throw std::invalid_argument("y must be finite");
  return targets;
}

arma::Row<float> sampleWeights(const py::object& sampleWeight, size_t nSamples) {
  return usableSampleWeights(sampleWeight, nSamples,
                             "sample_weight must be finite and non-negative");
}

std::vector<size_t> classCounts(const std::vector<size_t>& requested,
                                const arma::Mat<unsigned long>& labels) {
  const size_t nOutputs = labels.n_rows;
  std::vector<size_t> counts = requested;
  // A single requested count is repeated for every output: {3} with two label rows becomes {3, 3}.
  if (counts.size() == 1 && nOutputs > 1) counts.assign(nOutputs, counts.front());
  if (!counts.empty() && counts.size() != nOutputs) {
    throw std::invalid_argument("n_classes must give one class count per output of y");
  }
  const bool inferred = counts.empty();
  // With no request and row maxima of 4 and 0, the counts become {5, 2}, since inference never
  // goes below 2.
  if (inferred) counts.assign(nOutputs, 2);
  for (size_t output = 0; output < nOutputs; ++output) {
    // With no samples the maximum is taken as 0, which leaves an inferred count at 2 and fits any
    // given count.
    const unsigned long largest = labels.n_cols == 0 ? 0 : labels.row(output).max();
    if (inferred) {
      // A largest label of 65535 still gives 65536 classes, which is the cap; any higher label is
      // refused.
      if (largest >= largestClassCount) {
        throw std::invalid_argument("class labels must be below " +
                                    std::to_string(largestClassCount) +
                                    ", the most classes an output may have");
      }
      counts[output] = std::max<size_t>(counts[output], largest + 1);
    } else if (largest >= counts[output]) {
      throw std::invalid_argument("y holds a label of output " + std::to_string(output) +
                                  " at or above its class count " +
                                  std::to_string(counts[output]));
    }
  }
  return counts;
}
