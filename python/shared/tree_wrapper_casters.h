#pragma once
// How a tree wrapper reaches a bound function: only a wrapper that its constructor built and
// that no refinement is editing. A wrapper marked as being refined raises RuntimeError in
// every use from Python (methods, views, test hooks, fitting, another refinement), because the
// model is then edited without the interpreter lock; requireNotBeingRefined is asked again
// where a function reaches the model, after its arguments are converted. Every translation
// unit that converts a wrapper includes this header.

#include "python/shared/tree_wrappers.h"
#include "python/shared/constructed_instances.h"

#include <pybind11/pybind11.h>

#include <stdexcept>

namespace flx::bindings {

template <typename Wrapper>
void requireNotBeingRefined(const Wrapper& wrapper) {
  if (wrapper.beingRefined) {
    throw std::runtime_error(
        "FlexformTrees: the tree is being refined; use it once that call has returned");
  }
}

template <typename Wrapper>
class TreeWrapperCaster : public ConstructedInstanceCaster<Wrapper> {
 public:
  bool load(pybind11::handle source, bool convert) {
    if (!ConstructedInstanceCaster<Wrapper>::load(source, convert)) return false;
    if (this->value != nullptr) requireNotBeingRefined(*static_cast<const Wrapper*>(this->value));
    return true;
  }
};

}  // namespace flx::bindings

namespace pybind11::detail {

template <>
class type_caster<flx::bindings::ClassificationFlexformTreePy>
    : public flx::bindings::TreeWrapperCaster<flx::bindings::ClassificationFlexformTreePy> {};

template <>
class type_caster<flx::bindings::RegressionFlexformTreePy>
    : public flx::bindings::TreeWrapperCaster<flx::bindings::RegressionFlexformTreePy> {};

}  // namespace pybind11::detail
