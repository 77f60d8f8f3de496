#pragma once
// The wrapper types by which Refinora recognises a tree: the module that fits trees registers
// its Python tree classes as these types, and Refinora finds them in the shared binding
// registry and reaches the model through the first member, so `model` stays first; it may be
// empty only after the test hook that drops it. Nothing here depends on the fitting module.
// `beingRefined` is set, with the interpreter lock held, while a refinement edits the model
// without the lock; tree_wrapper_casters.h refuses every other use of the wrapper meanwhile.

#include "tao/flexform_model.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace flx::bindings {

struct ClassificationFlexformTreePy {
  std::shared_ptr<ClassificationFlexformTree> model;
  // Class counts given at construction, one per output or one for all; empty: inferred
  // from the labels by every fit.
  std::vector<size_t> requestedClassCounts;
  bool beingRefined = false;
};

struct RegressionFlexformTreePy {
  std::shared_ptr<RegressionFlexformTree> model;
  bool beingRefined = false;
};

}  // namespace flx::bindings
