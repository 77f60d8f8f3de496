// Conversion and checks of the arguments of Train and transform. Every check speaks of the
// arrays as Python holds them (one row per sample) and runs before the discretizer library
// sees anything, so a refused call leaves the held discretizer as it was.
#pragma once

#include "python/discretizers/argument_arrays.h"
#include "python/discretizers/numpy_convert.h"

#include <armadillo>

#include <cstddef>
#include <vector>

// X must be 2-D (n_samples, n_features).
void requireFeatureMatrix(const FloatArray& X);

// X (n_samples, n_features) copied into the library's features-by-samples matrix.
arma::Mat<float> toFeatureMatrix(const FloatArray& X);

// Column `feature` of X (below X.shape[1]) as a row of one value per sample.
arma::Row<float> toFeatureRow(const FloatArray& X, std::size_t feature);

// The feature rows that Train reads.
arma::Col<unsigned long long> toFeatureIndices(const IndexArray& features);

// y (n_samples,) or (n_samples, n_outputs) as an outputs-by-samples matrix of N columns.
arma::Mat<unsigned long> toLabelMatrix(const IndexArray& y, std::size_t N);
arma::Mat<float> toTargetMatrix(const FloatArray& y, std::size_t N);

// One class count per output from an int or a sequence of ints.
std::vector<unsigned long> parseNumClasses(const py::object& numClasses, std::size_t nOutputs);

// N weights: none for None (the library then weighs every sample 1), else the object
// converted to float32.
arma::Row<float> toSampleWeights(const py::object& sample_weight, std::size_t N);

// How much of X training reads: all of it (the indicator rows of any category), or the one
// row named by features[0] (the univariate discretizers).
enum class FeatureCopy { WholeMatrix, FirstFeatureRow };

// Everything Train hands to the library besides the growth limits.
template <typename Label>
struct TrainingInputs {
  arma::Mat<float> X;                    // FeatureCopy::WholeMatrix only
  arma::Row<float> featureValues;        // FeatureCopy::FirstFeatureRow only
  std::size_t featureRow = 0;            // FeatureCopy::FirstFeatureRow only
  arma::Col<unsigned long long> features;
  arma::Mat<Label> y;
  std::vector<unsigned long> numClasses;  // empty for regression
  arma::Row<float> sampleWeight;
};

// The checks and conversions of Train, in the order callers see their errors. With
// FeatureCopy::FirstFeatureRow the library's own feature-row checks run on X's shape before
// that row is copied.
TrainingInputs<unsigned long> toClassificationInputs(const FloatArray& X,
                                                     const IndexArray& features,
                                                     const IndexArray& y,
                                                     const py::object& numClasses,
                                                     const py::object& sample_weight,
                                                     FeatureCopy copy);
TrainingInputs<float> toRegressionInputs(const FloatArray& X, const IndexArray& features,
                                         const FloatArray& y, const py::object& sample_weight,
                                         FeatureCopy copy);
