// Conversion between NumPy arrays and the matrix library. An argument array is copied,
// whatever its strides and byte order, into the library's layout: entry [s, k] of an array
// with one row per sample becomes element (k, s), so each sample is one column; an array
// already in that layout is copied in one block. The copy is taken even then: another thread
// may write the caller's array while a call reads its own copy. Results go back as new NumPy
// arrays and lists that own their data: nothing handed to Python aliases a discretizer's
// memory, and the caller's arrays are only read.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <armadillo>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace py = pybind11;

// Copies a 1-D array of n entries or a 2-D array of shape (n, k) into `destination`, a
// column-major k x n buffer (k = 1 for a 1-D array) of the array's element size.
void copySampleMajor(const py::array& source, void* destination, std::size_t elementSize);

// Copies column `column` of a 2-D array of shape (n, k) into `destination`, n entries of
// the array's element size.
void copyArrayColumn(const py::array& source, std::size_t column, void* destination,
                     std::size_t elementSize);

// The array as a matrix with one column per entry of its first axis (1-D or 2-D arrays).
template <typename Element>
arma::Mat<Element> toSampleColumns(const py::array& source) {
  const arma::uword samples = static_cast<arma::uword>(source.shape(0));
  const arma::uword width = source.ndim() == 2 ? static_cast<arma::uword>(source.shape(1)) : 1;
  arma::Mat<Element> columns(width, samples, arma::fill::none);
  copySampleMajor(source, columns.memptr(), sizeof(Element));
  return columns;
}

// A new 1-D uint64 array of `count` entries and a row of the matrix library over its memory,
// for a result written in place.
struct IndexResult {
  explicit IndexResult(std::size_t count);
  py::array_t<std::uint64_t> array;
  arma::Row<unsigned long> row;
};

// A 1-D array as a column vector of the same entries.
template <typename Element>
arma::Col<Element> toColumn(const py::array& source) {
  arma::Col<Element> column(static_cast<arma::uword>(source.shape(0)), arma::fill::none);
  copySampleMajor(source, column.memptr(), sizeof(Element));
  return column;
}

// New 1-D uint64 array holding `values` in order.
template <typename Integer>
py::array_t<std::uint64_t> toIndexArray(const Integer* values, std::size_t count) {
  static_assert(sizeof(Integer) == sizeof(std::uint64_t), "indices are 64-bit");
  py::array_t<std::uint64_t> result(static_cast<py::ssize_t>(count));
  std::copy(values, values + count, result.mutable_data());
  return result;
}

// Per-bin weights as a new list of Python floats.
py::list weightsToList(const std::vector<double>& weights);

// Per-bin sample lists as a new list of new 1-D uint64 arrays.
py::list sampleListsToArrays(const std::vector<std::vector<unsigned long long>>& sampleLists);

// A bin-prediction table as one new array: 2-D (bins, width) when some entry holds more than
// one value, else 1-D; positions an entry does not fill are 0.
template <typename Value>
py::array_t<Value> binTableToArray(const std::vector<std::vector<Value>>& table) {
  std::size_t width = 0;
  for (const auto& entry : table) width = std::max(width, entry.size());
  const auto bins = static_cast<py::ssize_t>(table.size());
  if (width > 1) {
    py::array_t<Value> result({bins, static_cast<py::ssize_t>(width)});
    Value* out = result.mutable_data();
    for (const auto& entry : table) {
      std::fill(std::copy(entry.begin(), entry.end(), out), out + width, Value(0));
      out += width;
    }
    return result;
  }
  py::array_t<Value> result(bins);
  Value* out = result.mutable_data();
  for (const auto& entry : table) *out++ = entry.empty() ? Value(0) : entry.front();
  return result;
}
