/*
 * Copies NumPy arrays of any strides and byte order into buffers the caller has sized, and builds
 * new Python objects from result vectors. copySampleMajor and copyArrayColumn both begin with
 * checkedArrayData. They then read each element at its byte stride and copy its bytes whole,
 * reversing them in the destination when the array is not in native byte order. IndexResult pairs
 * a new uint64 array with a matrix-library row that is written straight into that array's memory.
 */
#include "python/discretizers/numpy_convert.h"

#include "python/discretizers/numpy_api.h"

#include <cstring>

namespace {

void reverseBytes(char* element, std::size_t elementSize) {
  std::reverse(element, element + elementSize);
}

}  // namespace

namespace {

// The array's data, after the checks every copy makes.
const char* checkedArrayData(PyArrayObject* array, std::size_t elementSize) {
  // Only the byte width is compared, not the element kind, so the caller must already hold the
  // target dtype.
  if (static_cast<std::size_t>(PyArray_ITEMSIZE(array)) != elementSize) {
    throw std::runtime_error("copySampleMajor: array element size does not match the target type");
  }
  const char* data = PyArray_BYTES(array);
  if (data == nullptr) throw std::runtime_error("CARMA: array does not hold a data buffer");
  return data;
}

// A fixed element size lets each copy be one load and one store (the source may be
// unaligned, so no typed pointer is formed).
template <std::size_t ElementSize>
void copyStrided(const char* source, npy_intp stride, npy_intp count, char* destination) {
  for (npy_intp s = 0; s < count; ++s, source += stride, destination += ElementSize) {
    std::memcpy(destination, source, ElementSize);
  }
}

}  // namespace

void copyArrayColumn(const py::array& source, std::size_t column, void* destination,
                     std::size_t elementSize) {
  auto* array = reinterpret_cast<PyArrayObject*>(source.ptr());
  if (PyArray_NDIM(array) != 2 || static_cast<npy_intp>(column) >= PyArray_DIM(array, 1)) {
    throw std::runtime_error("copyArrayColumn: no such column in a 2-D array");
  }
  const char* data = checkedArrayData(array, elementSize);
  const npy_intp samples = PyArray_DIM(array, 0);
  const npy_intp sampleStride = PyArray_STRIDE(array, 0);
  // Column 2 of a C-ordered (3, 4) float32 array has strides (16, 4), so entry starts at byte 8
  // and the loop then reads bytes 8, 24 and 40.
  const char* entry = data + static_cast<npy_intp>(column) * PyArray_STRIDE(array, 1);
  char* out = static_cast<char*>(destination);
  // The bytes are reversed in the destination rather than the source, so the caller's array is
  // only read.
  if (PyArray_ISBYTESWAPPED(array)) {
    for (npy_intp s = 0; s < samples; ++s, entry += sampleStride, out += elementSize) {
      std::memcpy(out, entry, elementSize);
      reverseBytes(out, elementSize);
    }
  } else if (elementSize == sizeof(float)) {
    copyStrided<sizeof(float)>(entry, sampleStride, samples, out);
  } else {
    for (npy_intp s = 0; s < samples; ++s, entry += sampleStride, out += elementSize) {
      std::memcpy(out, entry, elementSize);
    }
  }
}

void copySampleMajor(const py::array& source, void* destination, std::size_t elementSize) {
  auto* array = reinterpret_cast<PyArrayObject*>(source.ptr());
  const int ndim = PyArray_NDIM(array);
  if (ndim != 1 && ndim != 2) {
    throw std::runtime_error("copySampleMajor: only 1-D and 2-D arrays can be converted");
  }
  const char* data = checkedArrayData(array, elementSize);

  const npy_intp samples = PyArray_DIM(array, 0);
  const npy_intp width = ndim == 2 ? PyArray_DIM(array, 1) : 1;
  // An empty array copies nothing, though the element-size check above has already run.
  if (samples == 0 || width == 0) return;
  const bool swapped = PyArray_ISBYTESWAPPED(array);
  char* out = static_cast<char*>(destination);
  // Row-major (n, k) memory is already the column-major k x n layout.
  if (!swapped && PyArray_IS_C_CONTIGUOUS(array)) {
    std::memcpy(out, data, static_cast<std::size_t>(samples * width) * elementSize);
    return;
  }
  const npy_intp sampleStride = PyArray_STRIDE(array, 0);
  // A 1-D array gets width 1 and a feature stride of 0, so each sample is read once.
  const npy_intp featureStride = ndim == 2 ? PyArray_STRIDE(array, 1) : 0;
  // Features vary fastest in the output. In a Fortran-ordered (2, 3) float32 array with strides
  // (4, 8), entry [1, 2] is read at byte 4 + 16 = 20 and written as element 1 * 3 + 2 = 5.
  for (npy_intp s = 0; s < samples; ++s) {
    const char* sample = data + s * sampleStride;
    for (npy_intp feature = 0; feature < width; ++feature) {
      std::memcpy(out, sample + feature * featureStride, elementSize);
      if (swapped) reverseBytes(out, elementSize);
      out += elementSize;
    }
  }
}

IndexResult::IndexResult(std::size_t count) : array(static_cast<py::ssize_t>(count)) {
  static_assert(sizeof(unsigned long) == sizeof(std::uint64_t), "indices are 64-bit");
  // The row aliases the array's memory without copying, and strict binds it to that memory. With
  // count 0 the row stays empty and the array's data pointer is not used.
  if (count != 0) {
    row = arma::Row<unsigned long>(reinterpret_cast<unsigned long*>(array.mutable_data()),
                                   static_cast<arma::uword>(count), /*copy_aux_mem=*/false,
                                   /*strict=*/true);
  }
}

py::list weightsToList(const std::vector<double>& weights) {
  py::list result;
  for (double weight : weights) result.append(py::float_(weight));
  return result;
}

py::list sampleListsToArrays(const std::vector<std::vector<unsigned long long>>& sampleLists) {
  py::list result;
  for (const auto& samples : sampleLists) {
    result.append(toIndexArray(samples.data(), samples.size()));
  }
  return result;
}
