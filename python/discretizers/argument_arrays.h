// The array parameters of Train and transform, and how the binding layer converts them:
// NumPy's forced cast to the element type. An argument whose contents NumPy refuses to cast
// makes the call match no signature (the binding library's TypeError report); any other
// exception raised while converting (KeyboardInterrupt, MemoryError, an error from the
// object's own __array__) reaches the caller as it was raised, and the member does not run.
// The binding library's own array caster would report every failure as a mismatched signature.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

namespace py = pybind11;

// What NumPy raises when an object's contents do not cast to the element type (text that is
// not a number, a ragged sequence, an integer out of range, an object that is no number).
inline bool isConversionRefusal(const py::error_already_set& failure) {
  return failure.matches(PyExc_TypeError) || failure.matches(PyExc_ValueError) ||
         failure.matches(PyExc_OverflowError);
}

// An array parameter; a distinct type so that its caster below is the one the binding uses.
template <typename Element>
class ArgumentArray : public py::array_t<Element, py::array::forcecast> {
 public:
  using py::array_t<Element, py::array::forcecast>::array_t;
};

using FloatArray = ArgumentArray<float>;
using IndexArray = ArgumentArray<std::uint64_t>;

namespace pybind11::detail {

template <typename Element>
struct pyobject_caster<ArgumentArray<Element>> {
  using Array = ArgumentArray<Element>;
  using BindingArray = array_t<Element, array::forcecast>;

  bool load(handle source, bool convert) {
    if (!convert && !Array::check_(source)) return false;
    try {
      value = Array(reinterpret_borrow<object>(source));
    } catch (error_already_set& failure) {
      if (isConversionRefusal(failure)) return false;
      throw;
    }
    return true;
  }

  // The signature shows the parameter as the binding library names its own array type.
  PYBIND11_TYPE_CASTER(Array, handle_type_name<BindingArray>::name);
};

}  // namespace pybind11::detail
