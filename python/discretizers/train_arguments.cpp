/*
 * Converts and checks the Python arguments of Train into TrainingInputs, copying each array into
 * the matrix library's layout with one column per sample. Both public entry points run
 * toTrainingInputs. It checks X, copies either all of X or later one feature column, then converts
 * features, y, the class counts (classification only) and the sample weights, in that order. The
 * first bad argument therefore decides which error is raised.
 */
#include "python/discretizers/train_arguments.h"

#include "python/discretizers/numpy_api.h"

#include "discretizers/univariate_discretizer.h"

#include <stdexcept>
#include <type_traits>

namespace {

template <typename Element>
arma::Mat<Element> toOutputMatrix(const py::array& y, std::size_t N) {
  // A y of shape (5,) becomes a 1 x 5 matrix and one of shape (5, 2) a 2 x 5 matrix. Its column
  // count must then equal N, the row count of X.
  if (y.ndim() != 1 && y.ndim() != 2) {
    throw std::invalid_argument(
        "y must be a 1D (n_samples,) or 2D (n_samples, n_outputs) numpy array");
  }
  arma::Mat<Element> outputs = toSampleColumns<Element>(y);
  if (outputs.n_cols != N) throw std::invalid_argument("y length must match X.shape[0]");
  return outputs;
}

// The conversion is pybind11's own, so a value it refuses raises pybind11's cast error rather than
// invalid_argument.
unsigned long toClassCount(py::handle count) { return py::cast<unsigned long>(count); }

// NumPy's forced cast to float32, as the binding layer applies to array parameters, and with
// the same TypeError when NumPy refuses the contents; any other exception of the conversion
// propagates as it was raised.
py::array toFloat32Array(const py::object& value, const char* name) {
  try {
    return FloatArray(value);
  } catch (const py::error_already_set& failure) {
    // Only refusals recognized by isConversionRefusal are reworded with the parameter name; any
    // other Python error is rethrown unchanged by the bare throw.
    if (!isConversionRefusal(failure)) throw;
    throwConversionRefusal<float>(failure, name);
  }
}

template <typename Label, typename LabelArray>
TrainingInputs<Label> toTrainingInputs(const FloatArray& X, const IndexArray& features,
                                       const LabelArray& y, const py::object* numClasses,
                                       const py::object& sample_weight, FeatureCopy copy) {
  TrainingInputs<Label> inputs;
  requireFeatureMatrix(X);
  // With FirstFeatureRow, inputs.X stays empty and only the one column copied below is kept.
  if (copy == FeatureCopy::WholeMatrix) inputs.X = toFeatureMatrix(X);
  const auto N = static_cast<std::size_t>(X.shape(0));
  inputs.features = toFeatureIndices(features);
  if constexpr (std::is_same_v<Label, unsigned long>) {
    inputs.y = toLabelMatrix(y, N);
  } else {
    inputs.y = toTargetMatrix(y, N);
  }
  // Regression passes no numClasses pointer, so its list stays empty. The count of outputs is y's
  // row count, which is why y is converted first.
  if (numClasses != nullptr) inputs.numClasses = parseNumClasses(*numClasses, inputs.y.n_rows);
  inputs.sampleWeight = toSampleWeights(sample_weight, N);
  if (copy == FeatureCopy::FirstFeatureRow) {
    // The library check gets X's feature and sample counts, the indices and y's sample count, and
    // yields the row to copy, so a bad index is refused before any part of X is copied.
    inputs.featureRow = checkedUnivariateFeatureRow(static_cast<arma::uword>(X.shape(1)),
                                                    static_cast<arma::uword>(N), inputs.features,
                                                    inputs.y.n_cols);
    inputs.featureValues = toFeatureRow(X, inputs.featureRow);
  }
  return inputs;
}

}  // namespace

void requireFeatureMatrix(const FloatArray& X) {
  if (X.ndim() != 2) {
    throw std::invalid_argument("X must be a 2D numpy array with shape (N_samples, N_features)");
  }
}

arma::Mat<float> toFeatureMatrix(const FloatArray& X) {
  requireFeatureMatrix(X);
  return toSampleColumns<float>(X);
}

arma::Row<float> toFeatureRow(const FloatArray& X, std::size_t feature) {
  arma::Row<float> values(static_cast<arma::uword>(X.shape(0)), arma::fill::none);
  // With no samples nothing is copied, and copyArrayColumn's column and element-size checks are
  // not run.
  if (values.n_elem != 0) copyArrayColumn(X, feature, values.memptr(), sizeof(float));
  return values;
}

arma::Col<unsigned long long> toFeatureIndices(const IndexArray& features) {
  if (features.ndim() != 1) throw std::invalid_argument("features must be a 1D numpy array");
  return toColumn<unsigned long long>(features);
}

arma::Mat<unsigned long> toLabelMatrix(const IndexArray& y, std::size_t N) {
  return toOutputMatrix<unsigned long>(y, N);
}

arma::Mat<float> toTargetMatrix(const FloatArray& y, std::size_t N) {
  return toOutputMatrix<float>(y, N);
}

std::vector<unsigned long> parseNumClasses(const py::object& numClasses, std::size_t nOutputs) {
  const py::object integral = py::module_::import("numbers").attr("Integral");
  // bool is a subclass of int, so numbers.Integral would accept True; the exact type test refuses
  // it first.
  if (Py_TYPE(numClasses.ptr()) == &PyBool_Type) {
    throw std::invalid_argument("numClasses cannot be bool");
  }
  const int isIntegral = PyObject_IsInstance(numClasses.ptr(), integral.ptr());
  // A negative result means isinstance itself raised, and that Python error is propagated.
  if (isIntegral < 0) throw py::error_already_set();
  // A single int applies to every output: 3 with nOutputs 2 gives {3, 3}.
  if (isIntegral == 1) return std::vector<unsigned long>(nOutputs, toClassCount(numClasses));

  PyObject* iterator = PyObject_GetIter(numClasses.ptr());
  if (iterator == nullptr) {
    // The TypeError of a non-iterable object is cleared and replaced by a message naming both
    // accepted forms.
    PyErr_Clear();
    throw std::invalid_argument("numClasses must be an int or a sequence of ints");
  }
  // Owning the iterator releases it on every exit, including when an item's cast throws.
  const auto ownedIterator = py::reinterpret_steal<py::object>(iterator);
  std::vector<unsigned long> counts;
  // PyIter_Next returns null both at the end and on error; the PyErr_Occurred check after the loop
  // tells the two apart.
  while (PyObject* item = PyIter_Next(iterator)) {
    const auto ownedItem = py::reinterpret_steal<py::object>(item);
    counts.push_back(toClassCount(ownedItem));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  // With nOutputs 2, [2, 5] gives {2, 5} but [2] is refused.
  if (counts.size() != nOutputs) {
    throw std::invalid_argument(
        "numClasses sequence length must match the number of outputs (y.shape[1])");
  }
  return counts;
}

arma::Row<float> toSampleWeights(const py::object& sample_weight, std::size_t N) {
  if (sample_weight.is_none()) return arma::Row<float>();
  const py::array weights = toFloat32Array(sample_weight, "sample_weight");
  if (weights.ndim() != 1) throw std::invalid_argument("sample_weights must be a 1D numpy array");
  if (static_cast<std::size_t>(weights.shape(0)) != N) {
    throw std::invalid_argument("sample_weights length must match X.shape[0]");
  }
  arma::Row<float> row(N, arma::fill::none);
  copySampleMajor(weights, row.memptr(), sizeof(float));
  return row;
}

TrainingInputs<unsigned long> toClassificationInputs(const FloatArray& X,
                                                     const IndexArray& features,
                                                     const IndexArray& y,
                                                     const py::object& numClasses,
                                                     const py::object& sample_weight,
                                                     FeatureCopy copy) {
  return toTrainingInputs<unsigned long>(X, features, y, &numClasses, sample_weight, copy);
}

TrainingInputs<float> toRegressionInputs(const FloatArray& X, const IndexArray& features,
                                         const FloatArray& y, const py::object& sample_weight,
                                         FeatureCopy copy) {
  return toTrainingInputs<float>(X, features, y, nullptr, sample_weight, copy);
}
