#pragma once
// How every module turns its Python arguments into NumPy arrays, the checks the modules share
// (throwNdimError, usableSampleWeights), and what a caller sees when NumPy refuses an
// argument. Two kinds of argument:
// - `CArray<Element>`: an object converted inside a bound function to a C-ordered, aligned
//   array of Element (the object itself when it already is one, else NumPy's forced-cast
//   copy). Any exception of the conversion, NumPy's refusal included, reaches the caller as
//   raised.
// - `ArgumentArray<Element>`: a parameter typed as an array, converted by the binding layer
//   with NumPy's forced cast in any memory order. When NumPy refuses its contents (a
//   TypeError, ValueError or OverflowError: text that is no number, a ragged list, an integer
//   out of range, an `__array__` that raises one of them) the call matches no signature and
//   raises the binding library's TypeError; any other exception (KeyboardInterrupt,
//   MemoryError, an OSError of the object's `__array__`) reaches the caller as raised.
//   keepConversionReasons makes a bound function's TypeError keep NumPy's exception.
// Invariant: a refusal never loses NumPy's reason. The TypeError it causes has NumPy's
// exception as `__cause__`, and its message ends in a line naming the argument followed by
// NumPy's own message.
//
// Written for pybind11 2.13 (pinned at 2.13.6): it relies on the binding's dispatcher raising
// TypeError when no overload loads, on every bound function owning its PyMethodDef, and on
// the function record's argument names. When the pin moves, check those in pybind11.h
// (cpp_function::initialize_generic and dispatcher) and the refusal tests, then widen the
// version test below.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <armadillo>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

static_assert(PYBIND11_VERSION_MAJOR == 2 && PYBIND11_VERSION_MINOR == 13,
              "numpy_arguments.h is written for pybind11 2.13: review it for this version");

// Aligned as well: a matrix may view the buffer in place, and an unaligned one is copied like
// any other array not already of the element type and order.
template <typename Element>
using CArray =
    pybind11::array_t<Element, pybind11::array::c_style | pybind11::array::forcecast |
                                   pybind11::detail::npy_api::NPY_ARRAY_ALIGNED_>;

// Throws std::invalid_argument: name + " must be " + expected + "; got ndim=" + ndim.
[[noreturn]] inline void throwNdimError(const char* name, const char* expected,
                                        unsigned long ndim) {
  throw std::invalid_argument(std::string(name) + " must be " + expected +
                              "; got ndim=" + std::to_string(ndim));
}

// sample_weight of shape (numSamples,) copied into a row (so a read-only array serves as well),
// ones for None. A weight that is not finite and non-negative throws std::invalid_argument
// `unusable`: fitting would refuse such a tree, and refining must not degrade one either.
inline arma::Row<float> usableSampleWeights(const pybind11::object& sample_weight,
                                            std::size_t numSamples, const char* unusable) {
  if (sample_weight.is_none()) return arma::Row<float>(numSamples, arma::fill::ones);
  const CArray<float> weights(sample_weight);
  if (weights.ndim() != 1) throwNdimError("sample_weight", "1-D", weights.ndim());
  if (static_cast<std::size_t>(weights.shape(0)) != numSamples) {
    throw std::invalid_argument("sample_weight length must equal X.shape[0]");
  }
  const float* begin = weights.data();
  const auto isUsable = [](float weight) { return std::isfinite(weight) && weight >= 0.0f; };
  if (!std::all_of(begin, begin + numSamples, isUsable)) throw std::invalid_argument(unusable);
  return arma::Row<float>(begin, numSamples);
}

// What NumPy raises when an object's contents do not cast to the element type.
inline bool isConversionRefusal(const pybind11::error_already_set& failure) {
  return failure.matches(PyExc_TypeError) || failure.matches(PyExc_ValueError) ||
         failure.matches(PyExc_OverflowError);
}

namespace numpy_arguments_detail {

template <typename Element>
const char* elementName() {
  static_assert(std::is_same_v<Element, float> || std::is_same_v<Element, std::uint64_t>,
                "an argument array holds float32 or uint64");
  return std::is_same_v<Element, float> ? "float32" : "uint64";
}

// NumPy's exception, with the traceback it was raised with.
inline pybind11::object refusedException(const pybind11::error_already_set& failure) {
  if (failure.trace()) PyException_SetTraceback(failure.value().ptr(), failure.trace().ptr());
  return failure.value();
}

// Sets TypeError `lead` + "<name> cannot be converted to a <element> numpy array:\n" + NumPy's
// message, with NumPy's exception as its cause. Needs no pending error.
inline void setRefusalError(const std::string& lead, const std::string& name,
                            const char* element, const pybind11::object& reason) {
  std::string text = lead + name + " cannot be converted to a " + element + " numpy array:\n";
  try {
    text += pybind11::str(reason).cast<std::string>();
  } catch (const pybind11::error_already_set&) {
    text += Py_TYPE(reason.ptr())->tp_name;  // its message itself cannot be read
  }
  const auto message = pybind11::reinterpret_steal<pybind11::object>(
      PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  PyObject* error = message ? PyObject_CallOneArg(PyExc_TypeError, message.ptr()) : nullptr;
  if (error == nullptr) return;  // the error of that step (MemoryError) stays set
  PyException_SetCause(error, reason.inc_ref().ptr());
  PyErr_SetObject(PyExc_TypeError, error);
  Py_DECREF(error);
}

// The first refusal of one dispatch of a bound function, recorded by the argument casters.
struct DispatchRefusals {
  pybind11::object reason;            // NumPy's exception
  pybind11::handle argument;          // the refused argument, alive for the dispatch
  const char* element = nullptr;      // its target element type
};

// The dispatch running on this thread, innermost first (a conversion may call Python code
// that calls another bound function).
inline thread_local DispatchRefusals* currentDispatch = nullptr;

inline void recordRefusal(const pybind11::error_already_set& failure, pybind11::handle argument,
                          const char* element) {
  if (currentDispatch == nullptr || currentDispatch->reason) return;
  currentDispatch->reason = refusedException(failure);
  currentDispatch->argument = argument;
  currentDispatch->element = element;
}

// The parameter name of `argument` in this call of the bound function `record`.
inline std::string argumentName(const pybind11::detail::function_record* record,
                                PyObject* args, PyObject* kwargs, pybind11::handle argument) {
  for (Py_ssize_t i = 0; record != nullptr && i < PyTuple_GET_SIZE(args); ++i) {
    const auto position = static_cast<std::size_t>(i);
    if (PyTuple_GET_ITEM(args, i) == argument.ptr() && position < record->args.size() &&
        record->args[position].name != nullptr) {
      return record->args[position].name;
    }
  }
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (kwargs != nullptr && PyDict_Next(kwargs, &position, &key, &value)) {
    if (value != argument.ptr() || !PyUnicode_Check(key)) continue;
    if (const char* name = PyUnicode_AsUTF8(key)) return name;
    PyErr_Clear();
  }
  return "an argument";
}

// The record of a bound function, which the binding library keeps in the function's self.
inline const pybind11::detail::function_record* functionRecord(PyObject* self) {
  if (self == nullptr || !PyCapsule_CheckExact(self) ||
      PyCapsule_GetName(self) != pybind11::detail::get_function_record_capsule_name()) {
    return nullptr;
  }
  return static_cast<const pybind11::detail::function_record*>(
      PyCapsule_GetPointer(self, pybind11::detail::get_function_record_capsule_name()));
}

// The binding library's dispatcher, which is not public.
struct BindingDispatcher : pybind11::cpp_function {
  using pybind11::cpp_function::dispatcher;
};

// Stands for the binding library's dispatcher in the functions given to keepConversionReasons.
inline PyObject* dispatchKeepingReasons(PyObject* self, PyObject* args, PyObject* kwargs) {
  DispatchRefusals refusals;
  DispatchRefusals* const outer = currentDispatch;
  currentDispatch = &refusals;
  PyObject* result = BindingDispatcher::dispatcher(self, args, kwargs);
  currentDispatch = outer;
  if (result != nullptr || !refusals.reason || !PyErr_ExceptionMatches(PyExc_TypeError)) {
    return result;
  }
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  const auto report = pybind11::reinterpret_steal<pybind11::object>(value);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  try {
    std::string lead;
    try {
      lead = pybind11::str(report).cast<std::string>() + "\n\n";
    } catch (const pybind11::error_already_set&) {
    }
    setRefusalError(lead, argumentName(functionRecord(self), args, kwargs, refusals.argument),
                    refusals.element, refusals.reason);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();  // nothing may leave this C function
  }
  return nullptr;
}

}  // namespace numpy_arguments_detail

// Makes the TypeError of `function` (a bound function of this module, or a method of a bound
// class, with one overload) keep NumPy's reason when it refuses an ArgumentArray.
inline void keepConversionReasons(pybind11::handle function) {
  using numpy_arguments_detail::BindingDispatcher;
  const auto dispatcher =
      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&BindingDispatcher::dispatcher));
  const auto keeping = reinterpret_cast<PyCFunction>(
      reinterpret_cast<void (*)()>(&numpy_arguments_detail::dispatchKeepingReasons));
  PyObject* bound = function.ptr();
  if (PyInstanceMethod_Check(bound)) bound = PyInstanceMethod_GET_FUNCTION(bound);
  PyMethodDef* definition = PyCFunction_Check(bound)
                                ? reinterpret_cast<PyCFunctionObject*>(bound)->m_ml
                                : nullptr;
  if (definition != nullptr && definition->ml_meth == keeping) return;
  const pybind11::detail::function_record* record =
      definition == nullptr ? nullptr
                            : numpy_arguments_detail::functionRecord(PyCFunction_GET_SELF(bound));
  if (record == nullptr || definition->ml_meth != dispatcher || record->next != nullptr) {
    throw std::logic_error("keepConversionReasons: not a bound function of one overload");
  }
  definition->ml_meth = keeping;
}

// The TypeError of a refused argument converted inside a bound function: thrown as the
// pending Python error.
template <typename Element>
[[noreturn]] void throwConversionRefusal(const pybind11::error_already_set& failure,
                                         const char* name) {
  numpy_arguments_detail::setRefusalError("", name,
                                          numpy_arguments_detail::elementName<Element>(),
                                          numpy_arguments_detail::refusedException(failure));
  throw pybind11::error_already_set();
}

// An array parameter; a distinct type so that its caster below is the one the binding uses.
template <typename Element>
class ArgumentArray : public pybind11::array_t<Element, pybind11::array::forcecast> {
 public:
  using pybind11::array_t<Element, pybind11::array::forcecast>::array_t;
};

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
      if (!isConversionRefusal(failure)) throw;
      numpy_arguments_detail::recordRefusal(failure, source,
                                            numpy_arguments_detail::elementName<Element>());
      return false;
    }
    return true;
  }

  // The signature shows the parameter as the binding library names its own array type.
  PYBIND11_TYPE_CASTER(Array, handle_type_name<BindingArray>::name);
};

}  // namespace pybind11::detail
