#pragma once
// Conversion and checking of the NumPy arguments of fit, predict and apply. Arrays arrive
// with one row per sample and are copied into matrices with one column per sample; nothing
// keeps a reference to the caller's memory. Every refusal is a std::invalid_argument
// (ValueError) that names the argument; an object NumPy cannot convert raises NumPy's error.

#include <pybind11/pybind11.h>

#include <armadillo>

#include <cstddef>
#include <vector>

namespace py = pybind11;

// X of shape (n_samples, n_features) as an n_features x n_samples matrix.
arma::Mat<float> featureMatrix(const py::object& X);

// Class labels of shape (n_samples,) or (n_samples, n_outputs): non-negative integers.
arma::Mat<unsigned long> labelMatrix(const py::object& y, size_t nSamples);

// Finite targets of shape (n_samples,) or (n_samples, n_outputs).
arma::Mat<float> targetMatrix(const py::object& y, size_t nSamples);

// Finite, non-negative weights of shape (n_samples,); ones for None.
arma::Row<float> sampleWeights(const py::object& sampleWeight, size_t nSamples);

// The most classes an output may have, given or inferred: per-class tables are sized by it.
constexpr size_t largestClassCount = 65536;

// Class counts per output: the given ones (an int for every output, or one per output), else
// the largest label + 1 (at least 2); every label must lie below its output's count.
std::vector<size_t> classCounts(const std::vector<size_t>& requested,
                                const arma::Mat<unsigned long>& labels);
