// The Refinora module: one function that refines a fitted flexform tree in place.
// Arguments are converted and checked with the interpreter lock held; the lock is released
// only around the optimization, which touches no Python object and lets no exception out
// while the lock is released. While it runs, the tree wrapper is marked as being refined, so
// that no other Python code can reach the model being edited; the optimization asks between
// node visits and between candidate trainings, taking the lock for a moment at most every few
// milliseconds, whether a signal handler (Ctrl-C) has raised.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <numpy/arrayobject.h>

#include "python/shared/tree_wrapper_casters.h"
#include "python/shared/main_interpreter_module.h"
#include "python/shared/numpy_arguments.h"
#include "python/refinora/tree_consistency.h"
#include "tao/classification_adapter.h"
#include "tao/driver.h"
#include "tao/regression_adapter.h"

#include <armadillo>

#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <stdexcept>
#include <typeindex>
#include <typeinfo>
#include <utility>

namespace py = pybind11;

namespace {

// A converted array and the matrix that views its buffer, built in place so the view never
// outlives or loses its buffer. Members are destroyed in reverse order: the matrix before
// the array reference.
struct FloatArrayView {
  FloatArrayView(CArray<float> converted, size_t rows, size_t cols)
      : array(std::move(converted)), matrix(array.mutable_data(), rows, cols, false, true) {}
  FloatArrayView(const FloatArrayView&) = delete;
  FloatArrayView& operator=(const FloatArrayView&) = delete;

  CArray<float> array;
  arma::Mat<float> matrix;
};

void importNumpyArrayInterface() {
  if (_import_array() < 0) {
    PyErr_Clear();
    throw std::runtime_error(
        "Refinora: numpy.core.multiarray failed to import; ensure numpy is installed and "
        "importable before importing this module");
  }
}

void requireWriteable(const py::array& array) {
  if (!array.writeable()) throw std::domain_error("array is not writeable");
}

const char* const kYExpected = "1-D (n_samples,) or 2-D (n_samples, n_outputs)";

// X as a (n_features x n_samples) view of the caller's C-ordered samples x features buffer.
FloatArrayView featureMatrix(const py::array& X) {
  CArray<float> array(X);
  if (array.ndim() != 2) throwNdimError("X", "2-D (n_samples, n_features)", array.ndim());
  requireWriteable(array);
  const auto numSamples = static_cast<size_t>(array.shape(0));
  const auto numFeatures = static_cast<size_t>(array.shape(1));
  return FloatArrayView(std::move(array), numFeatures, numSamples);
}

arma::Row<float> sampleWeights(const py::object& sample_weight, size_t numSamples) {
  return usableSampleWeights(sample_weight, numSamples,
                             "Refinora: sample_weight must be finite and non-negative");
}

// The number of outputs of a y of one or two dimensions.
size_t outputCount(const py::array& y) {
  if (y.ndim() == 1) return 1;
  if (y.ndim() == 2) return static_cast<size_t>(y.shape(1));
  throwNdimError("y", kYExpected, y.ndim());
}

void requireSampleCount(const py::array& y, size_t numSamples) {
  if (static_cast<size_t>(y.shape(0)) != numSamples) {
    throw std::invalid_argument("y.shape[0] must equal X.shape[0] (number of samples)");
  }
}

// Class labels copied into an owned (n_outputs x n_samples) matrix.
arma::Mat<unsigned long> classLabels(const py::array& y, size_t numSamples) {
  const CArray<unsigned long> labels(y);
  const size_t numOutputs = outputCount(labels);
  requireSampleCount(labels, numSamples);
  return arma::Mat<unsigned long>(labels.data(), numOutputs, numSamples);
}

// Targets as a (n_outputs x n_samples) view of the caller's buffer.
FloatArrayView regressionTargets(const py::array& y, size_t numSamples) {
  CArray<float> array(y);
  const size_t numOutputs = outputCount(array);
  requireWriteable(array);
  requireSampleCount(array, numSamples);
  const float* begin = array.data();
  const auto isFinite = [](float target) { return std::isfinite(target); };
  if (!std::all_of(begin, begin + array.size(), isFinite)) {
    throw std::invalid_argument("Refinora: y must be finite");
  }
  return FloatArrayView(std::move(array), numOutputs, numSamples);
}

// Whether `tree` is an instance of the Python class registered for the C++ type `wrapper`,
// looked up in this module's registry first, then in the one shared by all modules.
bool isRegisteredInstance(const py::object& tree, const std::type_info& wrapper) {
  const py::detail::type_info* info = py::detail::get_type_info(std::type_index(wrapper));
  if (info == nullptr) return false;
  const int result = PyObject_IsInstance(tree.ptr(), reinterpret_cast<PyObject*>(info->type));
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

// An empty model pointer is a tree that was never fitted.
template <typename Model>
Model& requireModel(const std::shared_ptr<Model>& model) {
  if (!model) throw std::logic_error("Refinora: model is not fitted");
  return *model;
}

void requireFitted(bool fitted) {
  if (!fitted) throw std::logic_error("Refinora: model is not fitted");
}

// Marks a tree wrapper as being refined for the guard's lifetime. Made and destroyed with the
// interpreter lock held; the wrapper casters refuse every other use of a marked wrapper, and
// the caster that produced `wrapper` has already refused one that another call marked.
template <typename Wrapper>
class RefinementMark {
 public:
  explicit RefinementMark(Wrapper& wrapper) : wrapper(wrapper) { wrapper.beingRefined = true; }
  ~RefinementMark() { wrapper.beingRefined = false; }
  RefinementMark(const RefinementMark&) = delete;
  RefinementMark& operator=(const RefinementMark&) = delete;

 private:
  Wrapper& wrapper;
};

// Python runs signal handlers on the main thread only; elsewhere there is nothing to ask.
bool onMainThread() {
  const py::module_ threading = py::module_::import("threading");
  return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

// Runs the pending signal handlers with the lock held for a moment; true when one raised
// (KeyboardInterrupt for Ctrl-C), whose exception stays set for the lock's next holder.
bool signalHandlerRaised() {
  py::gil_scoped_acquire lock;
  return PyErr_CheckSignals() != 0;
}

// Takes the interpreter lock back after a released region. Once the interpreter has begun to
// finalize, CPython ends a thread that asks for the lock by unwinding its stack; on the way
// out that unwind would release this call's Python references without the lock while the
// interpreter is torn down (and a destructor that takes the lock would abort the process).
// Such a thread is parked instead: it touches nothing more and the process exits around it.
void takeLockBack(PyThreadState* released) {
  try {
    PyEval_RestoreThread(released);
  } catch (...) {
    // Nothing else leaves this C function; the forced unwind carries no exception object to
    // bind, and the handler never ends, so the unwind is neither swallowed nor resumed.
    for (;;) pause();
  }
}

// Runs the sweeps with the interpreter lock released; a failure is carried out of the
// released region and rethrown once the lock is held again, and so is the exception of a
// signal handler that stopped the sweeps.
void optimizeWithoutLock(tao::TaoAdapter& adapter, unsigned long n_runs, double lambda_,
                         double tao_pair_scale) {
  bool interrupted = false;
  tao::StopRequest shouldStop;
  if (onMainThread()) {
    // Asked before every node visit and candidate training, which on small data come
    // thousands of times a second; the lock is taken at most every few milliseconds, since
    // another thread may hold it for its whole switch interval.
    using Clock = std::chrono::steady_clock;
    shouldStop = [&interrupted, lastAsked = Clock::time_point()]() mutable {
      const Clock::time_point now = Clock::now();
      if (lastAsked != Clock::time_point() && now - lastAsked < std::chrono::milliseconds(5)) {
        return false;
      }
      lastAsked = now;
      interrupted = signalHandlerRaised();
      return interrupted;
    };
  }
  std::exception_ptr failure;
  PyThreadState* const released = PyEval_SaveThread();
  try {
    tao::optimize(adapter, n_runs, lambda_, tao_pair_scale, shouldStop);
#ifdef __GLIBCXX__
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended; swallowing the unwind would abort the process
#endif
  } catch (...) {
    failure = std::current_exception();
  }
  takeLockBack(released);
  if (failure) std::rethrow_exception(failure);
  if (interrupted) throw py::error_already_set();
}

struct Penalties {
  unsigned long n_runs;
  double lambda_;
  double tao_pair_scale;
};

void refineClassificationTree(const py::object& tree, const arma::Mat<float>& X,
                              const py::array& y, const arma::Row<float>& weights,
                              const Penalties& penalties) {
  auto& wrapper = tree.cast<flx::bindings::ClassificationFlexformTreePy&>();
  const RefinementMark mark(wrapper);
  // The copy keeps the model alive for the whole call, whatever Python does meanwhile.
  const std::shared_ptr<ClassificationFlexformTree> model = wrapper.model;
  const arma::Mat<unsigned long> labels = classLabels(y, X.n_cols);
  ClassificationFlexformTree& fittedTree = requireModel(model);
  const bool fitted = fittedTree.fitted;
  std::unique_ptr<tao::TaoAdapter> adapter =
      std::make_unique<tao::ClassificationTaoAdapter>(fittedTree, X, labels, weights);
  requireFitted(fitted);
  checkLabelsBelowClassCounts(labels, fittedTree.nClassesPerOutput);
  checkTreeStructure(fittedTree);
  checkClassificationLeafTables(fittedTree);
  optimizeWithoutLock(*adapter, penalties.n_runs, penalties.lambda_, penalties.tao_pair_scale);
}

void refineRegressionTree(const py::object& tree, const arma::Mat<float>& X, const py::array& y,
                          const arma::Row<float>& weights, const Penalties& penalties) {
  auto& wrapper = tree.cast<flx::bindings::RegressionFlexformTreePy&>();
  const RefinementMark mark(wrapper);
  const std::shared_ptr<RegressionFlexformTree> model = wrapper.model;
  const FloatArrayView targets = regressionTargets(y, X.n_cols);
  RegressionFlexformTree& fittedTree = requireModel(model);
  // An unfitted tree has no outputs yet, so the adapter's output check would misreport it.
  requireFitted(fittedTree.fitted);
  std::unique_ptr<tao::TaoAdapter> adapter =
      std::make_unique<tao::RegressionTaoAdapter>(fittedTree, X, targets.matrix, weights);
  checkTreeStructure(fittedTree);
  checkRegressionLeafTables(fittedTree);
  optimizeWithoutLock(*adapter, penalties.n_runs, penalties.lambda_, penalties.tao_pair_scale);
}

}  // namespace

void refineTreeInPlace(py::object tree, py::array X, py::array y, py::object sample_weight,
                       unsigned long n_runs, double lambda_, double tao_pair_scale) {
  if (!std::isfinite(tao_pair_scale) || tao_pair_scale < 0.0) {
    throw std::invalid_argument("tao_pair_scale must be finite and non-negative");
  }
  const FloatArrayView features = featureMatrix(X);
  const arma::Row<float> weights = sampleWeights(sample_weight, features.matrix.n_cols);
  const Penalties penalties{n_runs, lambda_, tao_pair_scale};
  if (isRegisteredInstance(tree, typeid(flx::bindings::ClassificationFlexformTreePy))) {
    refineClassificationTree(tree, features.matrix, y, weights, penalties);
  } else if (isRegisteredInstance(tree, typeid(flx::bindings::RegressionFlexformTreePy))) {
    refineRegressionTree(tree, features.matrix, y, weights, penalties);
  } else {
    throw std::runtime_error(
        "Refinora: tree type is not supported; expected a ClassificationFlexformTree or "
        "RegressionFlexformTree from FlexformTrees");
  }
}

MAIN_INTERPRETER_MODULE(Refinora, m) {
  importNumpyArrayInterface();
  m.doc() = "Tree-Alternating Optimization (TAO) refinement for fitted flexform trees.";
  m.def("Refinora", &refineTreeInPlace, py::arg("tree"), py::arg("X"), py::arg("y"),
        py::arg("sample_weight") = py::none(), py::arg("n_runs") = 10,
        py::arg("lambda_") = 0.0, py::arg("tao_pair_scale") = 1.1,
        "Refine a fitted ClassificationFlexformTree or RegressionFlexformTree in place. X is "
        "(n_samples, n_features) float32; y is 1-D class labels (uint) or float targets "
        "matching the tree type. Runs up to n_runs bottom-up sweeps. In weighted reward "
        "units, lambda_ penalizes single-feature routers by lambda_ * nodeSampleCount and "
        "pair routers by tao_pair_scale * lambda_ * nodeSampleCount; dummy routers are "
        "unpenalized.");
}
