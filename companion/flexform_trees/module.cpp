// The FlexformTrees module: fitting, prediction and inspection of classification and
// regression flexform trees. The two classes live in the registry shared by every module
// built with this binding library, so the refinement module recognises their instances.

#include "companion/flexform_trees/array_input.h"
#include "companion/flexform_trees/fit.h"
#include "companion/flexform_trees/pair_candidates.h"
#include "companion/flexform_trees/predict.h"
#include "companion/flexform_trees/tree_views.h"
#include "python/shared/tree_wrapper_casters.h"
#include "python/shared/main_interpreter_module.h"
#include "python/shared/criterion_text.h"
#include "python/shared/signal_stop_check.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;
using flx::bindings::ClassificationFlexformTreePy;
using flx::bindings::RegressionFlexformTreePy;

namespace {

// Builds the parameters in the aggregate's field order, so the arguments must stay in this order:
// min leaf size, min gain, max depth, max leaf nodes, max tree depth.
InnerParams innerParams(size_t minLeafSize, double minGainSplit, size_t maxDepth,
                        size_t maxLeafNodes, size_t maxTreeDepth) {
  return InnerParams{minLeafSize, minGainSplit, maxDepth, maxLeafNodes, maxTreeDepth};
}

// Marked noreturn so callers can end a branch with it where a value would otherwise be needed.
[[noreturn]] void refuseClassCounts() {
  throw std::invalid_argument("n_classes must be a positive int or a list of them");
}

// One class count as given: a Python or NumPy integer, never a bool, from 1 to the cap.
size_t requestedClassCount(py::handle value) {
  // Python's bool is an int subclass and passes PyIndex_Check, so it is refused first; otherwise
  // True would count as one class.
  if (PyBool_Check(value.ptr())) throw std::invalid_argument("n_classes cannot be bool");
  if (!PyIndex_Check(value.ptr())) refuseClassCounts();
  // PyNumber_Index returns a new reference, which reinterpret_steal takes over. On failure it
  // returns null with a Python error set, which the next check rethrows.
  const auto count = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
  if (!count) throw py::error_already_set();
  // The comparisons run on Python ints, so a negative or huge value is refused before any
  // conversion to size_t. A result of -1 means the comparison itself raised.
  const int negative = PyObject_RichCompareBool(count.ptr(), py::int_(0).ptr(), Py_LT);
  if (negative < 0) throw py::error_already_set();
  if (negative == 1) refuseClassCounts();
  const int aboveCap =
      PyObject_RichCompareBool(count.ptr(), py::int_(largestClassCount).ptr(), Py_GT);
  if (aboveCap < 0) throw py::error_already_set();
  if (aboveCap == 1) {
    throw std::invalid_argument("n_classes entries must be at most " +
                                std::to_string(largestClassCount));
  }
  // The checks above leave only values from 0 to 65536 here, which fit in size_t; 0 is the one
  // still to refuse.
  const auto counted = count.cast<size_t>();
  if (counted == 0) throw std::invalid_argument("n_classes entries must be at least 1");
  return counted;
}

std::vector<size_t> requestedClassCounts(const py::object& nClasses) {
  // None gives an empty list, which classCounts reads as a request to infer the counts.
  if (nClasses.is_none()) return {};
  // A bool also takes this path so that it meets the bool error instead of the generic one.
  if (PyBool_Check(nClasses.ptr()) || PyIndex_Check(nClasses.ptr())) {
    return {requestedClassCount(nClasses)};
  }
  // Strings and bytes are sequences too, but they are refused rather than iterated one item at a
  // time.
  if (!py::isinstance<py::sequence>(nClasses) || py::isinstance<py::str>(nClasses) ||
      py::isinstance<py::bytes>(nClasses)) {
    refuseClassCounts();
  }
  std::vector<size_t> counts;
  for (const py::handle entry : nClasses) counts.push_back(requestedClassCount(entry));
  // An empty list is refused because an empty result would quietly mean inference, just like None.
  if (counts.empty()) throw std::invalid_argument("n_classes must not be empty");
  return counts;
}

// An unfitted model with the criterion and parameters of `tree`. A fit grows one and takes it
// only on success, so a failed or interrupted fit (Ctrl-C: the pending signal handlers are
// asked as the tree grows) leaves the previous tree in place.
template <typename Tree>
std::shared_ptr<Tree> unfittedLike(const Tree& tree) {
  // Only the criterion and training parameters carry over. The class counts are set by the fit
  // before growth, and the nodes start empty.
  auto fresh = std::make_shared<Tree>(tree.criterion_);
  fresh->innerParams = tree.innerParams;
  return fresh;
}

// The training matrix, refused when it has no sample or no feature.
arma::Mat<float> trainingMatrix(const py::object& X) {
  arma::Mat<float> features = featureMatrix(X);
  // Both emptiness checks follow featureMatrix, so an X of the wrong rank gets its rank error
  // first.
  if (features.n_cols == 0) throw std::invalid_argument("X must hold at least one sample");
  if (features.n_rows == 0) throw std::invalid_argument("X must hold at least one feature");
  return features;
}

// The matrix to route through the wrapper's fitted tree: at least as wide as the tree was
// fitted with, and wide enough for every row its routers read. A refinement may have trained
// routers on a wider X than the fit, so extra columns are accepted.
template <typename Wrapper>
arma::Mat<float> routingMatrix(Wrapper& self, const char* className, const py::object& X) {
  // The fitted check comes before X is converted, so an unfitted model reports that rather than
  // any shape problem in X.
  if (!modelOf(self).fitted) {
    throw std::runtime_error(std::string(className) + " is not fitted; call fit first");
  }
  arma::Mat<float> features = featureMatrix(X);
  const auto& tree = modelOf(self);
  // Fewer columns than at fit time are refused here. More are allowed, and the next call checks
  // them against the rows the routers read.
  if (features.n_rows < tree.nFeatures) {
    throw std::invalid_argument("X has " + std::to_string(features.n_rows) +
                                " features, but the tree was fitted with " +
                                std::to_string(tree.nFeatures));
  }
  requireRoutedFeatures(tree, features.n_rows);
  return features;
}

// One row per output, one column per sample, as (n_samples,) for one output or
// (n_samples, n_outputs).
template <typename Element>
py::array_t<Element> sampleMajorArray(const arma::Mat<Element>& perOutput) {
  // Armadillo stores the matrix column-major, sample after sample, which matches the C-order
  // layout of (n_samples, n_outputs). With 2 outputs, output o of sample s sits at s * 2 + o in
  // both, so one flat copy is enough.
  const auto samples = static_cast<py::ssize_t>(perOutput.n_cols);
  const auto outputs = static_cast<py::ssize_t>(perOutput.n_rows);
  // A single output gives a 1-D array, matching the (n_samples,) shape that y may have had.
  py::array_t<Element> result = outputs == 1 ? py::array_t<Element>(samples)
                                             : py::array_t<Element>({samples, outputs});
  std::copy(perOutput.begin(), perOutput.end(), result.mutable_data());
  return result;
}

template <typename Wrapper>
void bindApply(py::class_<Wrapper>& cls, const char* className) {
  cls.def(
      "apply",
      [className](Wrapper& self, const py::object& X) {
        const arma::Mat<float> features = routingMatrix(self, className, X);
        const std::vector<size_t> leaves = applyTree(modelOf(self), features);
        // Each size_t leaf index is converted to uint64 as it is copied.
        py::array_t<std::uint64_t> result(static_cast<py::ssize_t>(leaves.size()));
        std::copy(leaves.begin(), leaves.end(), result.mutable_data());
        return result;
      },
      py::arg("X"), "The leaf index of every sample.");
}

template <typename Table>
void truncateTable(Table& table, size_t count) {
  // Only shrinks: a count at or above the size leaves the table unchanged, and the default count
  // of 0 empties it.
  if (count < table.size()) table.resize(count);
}

void bindClassificationTree(py::module_& m) {
  const char* className = "ClassificationFlexformTree";
  py::class_<ClassificationFlexformTreePy> cls(
      m, className,
      "Multiway classification tree grown greedily from univariate routers. The router "
      "parameters (min_leaf_size, min_gain_split, max_depth, max_leaf_nodes; 0 = no limit for "
      "the last two) apply to every node's router; max_tree_depth (0 = no limit) bounds the "
      "tree. n_classes: an int for every output or one per output; inferred when None.");
  // The criterion text is parsed before anything else, so an unknown criterion refuses
  // construction.
  cls.def(py::init([](std::string criterion, size_t minLeafSize, double minGainSplit,
                      size_t maxDepth, size_t maxLeafNodes, size_t maxTreeDepth,
                      const py::object& nClasses) {
            auto model = std::make_shared<ClassificationFlexformTree>(
                classificationCriterionFromText(std::move(criterion)));
            model->innerParams =
                innerParams(minLeafSize, minGainSplit, maxDepth, maxLeafNodes, maxTreeDepth);
            // The request is kept on the wrapper because every fit starts from a fresh tree and
            // recomputes the model's counts from it.
            ClassificationFlexformTreePy wrapper{model, requestedClassCounts(nClasses)};
            // Mirrored on the model so that n_classes and n_outputs show the request before the
            // first fit; with None both are empty and n_outputs is 0.
            model->nClassesPerOutput = wrapper.requestedClassCounts;
            return wrapper;
          }),
          py::arg("criterion") = "gini", py::arg("min_leaf_size") = 1,
          py::arg("min_gain_split") = 1e-7, py::arg("max_depth") = 0,
          py::arg("max_leaf_nodes") = 4, py::arg("max_tree_depth") = 3,
          py::arg("n_classes") = py::none());
  cls.def(
      "fit",
      [](py::object self, const py::object& X, const py::object& y,
         const py::object& sampleWeight, const py::object& pairCandidates) {
        // self stays a py::object so the same Python instance can be returned at the end.
        auto& wrapper = self.cast<ClassificationFlexformTreePy&>();
        // X is converted first because its sample count fixes the length that y and sample_weight
        // must have, and its feature count bounds the pair candidates.
        const arma::Mat<float> features = trainingMatrix(X);
        const arma::Mat<unsigned long> labels = labelMatrix(y, features.n_cols);
        const arma::Row<float> weights = sampleWeights(sampleWeight, features.n_cols);
        const std::vector<PairCandidate> pairs =
            pairCandidatesFrom(pairCandidates, features.n_rows);
        auto tree = unfittedLike(modelOf(wrapper));
        // Counts are fixed before growth because the statistics read them when built. A label at
        // or above a given count is refused here, before any tree work.
        tree->nClassesPerOutput = classCounts(wrapper.requestedClassCounts, labels);
        // If growth throws, including on an interrupting signal, the wrapper still holds its
        // previous model.
        fitClassificationTree(*tree, features, labels, weights, pairs, pendingSignalHandlers());
        // Only a fully grown tree replaces the model.
        wrapper.model = std::move(tree);
        return self;
      },
      py::arg("X"), py::arg("y"), py::arg("sample_weight") = py::none(),
      py::arg("pair_candidates") = py::none());
  cls.def(
      "predict",
      [className](ClassificationFlexformTreePy& self, const py::object& X) {
        const arma::Mat<float> features = routingMatrix(self, className, X);
        return sampleMajorArray(predictClasses(modelOf(self), features));
      },
      py::arg("X"), "Per sample (and output), the first class of largest weight in its leaf.");
  bindApply(cls, className);
  cls.def_property_readonly(
      "n_classes", [](ClassificationFlexformTreePy& self) { return modelOf(self).nClassesPerOutput; });
  cls.def_property_readonly("n_outputs", [](ClassificationFlexformTreePy& self) {
    return modelOf(self).nClassesPerOutput.size();
  });
  bindTreeViews(cls);
  bindTreeTableView(cls, "node_class_weights",
                    [](const ClassificationFlexformTree& tree, size_t node, const char* name) {
                      return tableEntry(tree.nodeClassWeights, node, name);
                    });
  bindTestHooks(cls);
  cls.def(
      "_truncate_leaf_tables",
      [](ClassificationFlexformTreePy& self, size_t count) {
        truncateTable(modelOf(self).nodeClassWeights, count);
      },
      py::arg("count") = 0, "Test hook: keep only the first `count` node class weights.");
  refusePickling(cls);
  keepInstanceClass(cls);
}

void bindRegressionTree(py::module_& m) {
  const char* className = "RegressionFlexformTree";
  py::class_<RegressionFlexformTreePy> cls(
      m, className,
      "Multiway regression tree grown greedily from univariate routers; leaves predict the "
      "weighted mean (squared error) or weighted median (absolute error). Parameters as for "
      "ClassificationFlexformTree.");
  cls.def(py::init([](std::string criterion, size_t minLeafSize, double minGainSplit,
                      size_t maxDepth, size_t maxLeafNodes, size_t maxTreeDepth) {
            auto model = std::make_shared<RegressionFlexformTree>(
                regressionCriterionFromText(std::move(criterion)));
            model->innerParams =
                innerParams(minLeafSize, minGainSplit, maxDepth, maxLeafNodes, maxTreeDepth);
            // The regression wrapper stores no request, because its output count comes from y at
            // fit time.
            return RegressionFlexformTreePy{model};
          }),
          py::arg("criterion") = "squared_error", py::arg("min_leaf_size") = 1,
          py::arg("min_gain_split") = 1e-7, py::arg("max_depth") = 0,
          py::arg("max_leaf_nodes") = 4, py::arg("max_tree_depth") = 3);
  cls.def(
      "fit",
      [](py::object self, const py::object& X, const py::object& y,
         const py::object& sampleWeight, const py::object& pairCandidates) {
        auto& wrapper = self.cast<RegressionFlexformTreePy&>();
        const arma::Mat<float> features = trainingMatrix(X);
        const arma::Mat<float> targets = targetMatrix(y, features.n_cols);
        const arma::Row<float> weights = sampleWeights(sampleWeight, features.n_cols);
        const std::vector<PairCandidate> pairs =
            pairCandidatesFrom(pairCandidates, features.n_rows);
        auto tree = unfittedLike(modelOf(wrapper));
        // fitRegressionTree sets the output count from the target rows itself before growth.
        fitRegressionTree(*tree, features, targets, weights, pairs, pendingSignalHandlers());
        wrapper.model = std::move(tree);
        return self;
      },
      py::arg("X"), py::arg("y"), py::arg("sample_weight") = py::none(),
      py::arg("pair_candidates") = py::none());
  cls.def(
      "predict",
      [className](RegressionFlexformTreePy& self, const py::object& X) {
        const arma::Mat<float> features = routingMatrix(self, className, X);
        return sampleMajorArray(predictValues(modelOf(self), features));
      },
      py::arg("X"), "Per sample (and output), the value of its leaf.");
  bindApply(cls, className);
  cls.def_property_readonly("n_outputs",
                            [](RegressionFlexformTreePy& self) { return modelOf(self).nOutputs; });
  bindTreeViews(cls);
  bindTreeTableView(cls, "leaf_values",
                    [](const RegressionFlexformTree& tree, size_t node, const char* name) {
                      return tableEntry(tree.leafValues, node, name);
                    });
  bindTreeTableView(cls, "node_target_sums",
                    [](const RegressionFlexformTree& tree, size_t node, const char* name) {
                      return tableEntry(tree.nodeTargetSums, node, name);
                    });
  bindTreeTableView(cls, "node_sample_counts",
                    [](const RegressionFlexformTree& tree, size_t node, const char* name) {
                      return tableEntry(tree.nodeSampleCounts, node, name);
                    });
  bindTestHooks(cls);
  cls.def(
      "_truncate_leaf_tables",
      [](RegressionFlexformTreePy& self, size_t count) {
        RegressionFlexformTree& tree = modelOf(self);
        // All three leaf tables shrink together, so they keep equal lengths.
        truncateTable(tree.leafValues, count);
        truncateTable(tree.nodeTargetSums, count);
        truncateTable(tree.nodeSampleCounts, count);
      },
      py::arg("count") = 0, "Test hook: keep only the first `count` entries of the leaf tables.");
  refusePickling(cls);
  keepInstanceClass(cls);
}

}  // namespace

MAIN_INTERPRETER_MODULE(FlexformTrees, m) {
  m.doc() = "Fitted multiway flexform trees whose nodes route samples through discretizers.";
  refuseBaseTypeInstances();
  bindClassificationTree(m);
  bindRegressionTree(m);
}
