// The Discretizers module: imports NumPy's C array interface, then registers the four
// discretizer classes, each over a wrapper that owns one discretizer of the library.
#define DISCRETIZERS_IMPORT_NUMPY
#include "python/discretizers/numpy_api.h"

#include "discretizers/categorical_discretizer.h"
#include "discretizers/numeric_discretizers.h"
#include "python/shared/criterion_text.h"
#include "python/shared/main_interpreter_module.h"
#include "python/discretizers/discretizer_py.h"

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace py = pybind11;

namespace {

// Held by value; the first alternative is the default criterion's.
using UnivariateClassificationVariant =
    std::variant<GiniUnivariateDiscretizer, EntropyUnivariateDiscretizer>;
using UnivariateRegressionVariant =
    std::variant<SquaredErrorUnivariateDiscretizer, AbsoluteErrorUnivariateDiscretizer>;

// Holds a variant whose alternative is chosen by criterion text, so one Python class serves both
// classification criteria.
class UnivariateClassificationDiscretizerPy
    : public ClassificationDiscretizerPy<UnivariateClassificationVariant> {
 public:
  // The base default-constructs the variant to its first alternative; the body then replaces it
  // with the class the criterion text selects.
  explicit UnivariateClassificationDiscretizerPy(std::string criterion) {
    withNumericClassificationClass(classificationCriterionFromText(std::move(criterion)),
                                   [this](auto chosen) {
                                     // `chosen` carries the selected discretizer type in `::type`;
                                     // emplace destroys the current alternative and builds an
                                     // untrained one of that type.
                                     discretizer.emplace<typename decltype(chosen)::type>();
                                   });
  }
};

class UnivariateRegressionDiscretizerPy
    : public RegressionDiscretizerPy<UnivariateRegressionVariant> {
 public:
  explicit UnivariateRegressionDiscretizerPy(std::string criterion) {
    withNumericRegressionClass(regressionCriterionFromText(std::move(criterion)),
                               [this](auto chosen) {
                                 // Same pattern as the classification wrapper: the variant is
                                 // re-emplaced with the regression class the criterion selects.
                                 discretizer.emplace<typename decltype(chosen)::type>();
                               });
  }
};

class CategoricalClassificationDiscretizerPy
    : public ClassificationDiscretizerPy<CategoricalClassificationDiscretizer> {
 public:
  // The categorical discretizer takes its criterion as a constructor argument, and untrainedLike
  // reads it back from `criterion` before each training.
  explicit CategoricalClassificationDiscretizerPy(std::string criterion)
      : ClassificationDiscretizerPy(classificationCriterionFromText(std::move(criterion))) {}
};

class CategoricalRegressionDiscretizerPy
    : public RegressionDiscretizerPy<CategoricalRegressionDiscretizer> {
 public:
  explicit CategoricalRegressionDiscretizerPy(std::string criterion)
      : RegressionDiscretizerPy(regressionCriterionFromText(std::move(criterion))) {}
};

void importNumpy() {
  // `_import_array` returns a negative value on failure and leaves a Python error set; clearing it
  // means this runtime_error alone reaches the importer.
  if (_import_array() < 0) {
    PyErr_Clear();
    throw std::runtime_error(
        "Discretizers: numpy.core.multiarray failed to import; ensure numpy is installed and "
        "importable before importing this module");
  }
}

// Registers one wrapper type under `name`, with `defaultCriterion` as the constructor's default
// text.
template <typename Wrapper>
void registerDiscretizerClass(py::module_& module, const char* name,
                              const char* defaultCriterion) {
  py::class_<Wrapper> cls(module, name);
  cls.def(py::init<std::string>(), py::arg("criterion") = defaultCriterion);
  // Chooses the Train signature at compile time: only class-label wrappers take `numClasses`,
  // placed right after `y`.
  if constexpr (Wrapper::takesClassLabels) {
    cls.def("Train", &Wrapper::Train, py::arg("X"), py::arg("features"), py::arg("y"),
            py::arg("numClasses"), py::arg("minLeafSize") = 1, py::arg("minGainSplit") = 1e-07,
            py::arg("maxDepth") = 0, py::arg("maxLeafNodes") = 0,
            py::arg("sample_weight") = py::none());
  } else {
    cls.def("Train", &Wrapper::Train, py::arg("X"), py::arg("features"), py::arg("y"),
            py::arg("minLeafSize") = 1, py::arg("minGainSplit") = 1e-07,
            py::arg("maxDepth") = 0, py::arg("maxLeafNodes") = 0,
            py::arg("sample_weight") = py::none());
  }
  cls.def("getLeafNodeWeights", &Wrapper::getLeafNodeWeights);
  cls.def("transform", &Wrapper::transform, py::arg("X"));
  cls.def("getInSampleDiscretizations", &Wrapper::getInSampleDiscretizations);
  cls.def("getBinPredictions", &Wrapper::getBinPredictions);
  // The setter changes only the stored count; the trained bins and tables stay as they are.
  cls.def_property("numLeaves", &Wrapper::numLeaves, &Wrapper::setNumLeaves);
  // This wraps the bound methods, so it must run after Train and transform are defined on the
  // class.
  for (const char* converting : {"Train", "transform"}) keepConversionReasons(cls.attr(converting));
  refusePickling(cls);
  keepInstanceClass(cls);
}

}  // namespace

MAIN_INTERPRETER_MODULE(Discretizers, module) {
  // NumPy's C API is imported before any class is registered, so the array conversions used by
  // Train and transform have it available.
  importNumpy();
  refuseBaseTypeInstances();
  // The default criteria "gini" and "squared_error" are the texts for the variants' first
  // alternatives.
  registerDiscretizerClass<UnivariateClassificationDiscretizerPy>(
      module, "UnivariateClassificationDiscretizer", "gini");
  registerDiscretizerClass<UnivariateRegressionDiscretizerPy>(
      module, "UnivariateRegressionDiscretizer", "squared_error");
  registerDiscretizerClass<CategoricalClassificationDiscretizerPy>(
      module, "CategoricalClassificationDiscretizer", "gini");
  registerDiscretizerClass<CategoricalRegressionDiscretizerPy>(
      module, "CategoricalRegressionDiscretizer", "squared_error");
}
