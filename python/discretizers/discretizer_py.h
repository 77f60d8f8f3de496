// The members that the four Python-facing wrappers share. A wrapper's only data is
// `discretizer`: one discretizer of the library, or a variant over the discretizers its
// criteria select. Every member reaches it through visitDiscretizer, which for a variant has
// std::visit's semantics (a valueless variant throws std::bad_variant_access). Arguments are
// converted and checked before the discretizer is touched, and a training runs on a fresh
// discretizer that replaces the held one only on success, so a refused or failed call leaves
// it as it was; every result is a new Python object. A training asks the pending signal
// handlers as it goes, so Ctrl-C stops it (KeyboardInterrupt) as such a failure.
#pragma once

#include "python/shared/constructed_instances.h"
#include "python/shared/signal_stop_check.h"
#include "python/discretizers/argument_arrays.h"
#include "python/discretizers/numpy_convert.h"
#include "python/discretizers/train_arguments.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <armadillo>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

template <typename Held, typename Operation>
decltype(auto) visitDiscretizer(Held& discretizer, Operation&& operation) {
  return std::forward<Operation>(operation)(discretizer);
}

template <typename... Alternatives, typename Operation>
decltype(auto) visitDiscretizer(std::variant<Alternatives...>& discretizer,
                                Operation&& operation) {
  return std::visit(std::forward<Operation>(operation), discretizer);
}

template <typename... Alternatives, typename Operation>
decltype(auto) visitDiscretizer(const std::variant<Alternatives...>& discretizer,
                                Operation&& operation) {
  return std::visit(std::forward<Operation>(operation), discretizer);
}

// Whether training and transform read one row of X (the univariate discretizers), so that
// only that row is copied from the caller's array.
template <typename Discretizer, typename = void>
struct HasTrainOnRow : std::false_type {};
template <typename Discretizer>
struct HasTrainOnRow<Discretizer, std::void_t<decltype(&Discretizer::TrainOnRow)>>
    : std::true_type {};
template <typename Held>
struct ReadsOneFeatureRow : HasTrainOnRow<Held> {};
template <typename... Alternatives>
struct ReadsOneFeatureRow<std::variant<Alternatives...>>
    : std::conjunction<HasTrainOnRow<Alternatives>...> {};

// An untrained discretizer of the same kind and criterion as `held`: what the wrapper's
// constructor built. A univariate discretizer carries its criterion in its type.
template <typename Discretizer>
Discretizer untrainedLike(const Discretizer& held) {
  if constexpr (std::is_default_constructible_v<Discretizer>) {
    return Discretizer();
  } else {
    return Discretizer(held.criterion);
  }
}

// Only instances built by their constructor reach these members.
template <typename Held>
class DiscretizerPy : public ConstructedInstancesOnly {
 public:
  template <typename... Arguments>
  explicit DiscretizerPy(Arguments&&... arguments)
      : discretizer(std::forward<Arguments>(arguments)...) {}

  // The bins are written straight into the returned array.
  py::array_t<std::uint64_t> transform(const FloatArray& X) const {
    requireFeatureMatrix(X);
    IndexResult bins(static_cast<std::size_t>(X.shape(0)));
    if constexpr (ReadsOneFeatureRow<Held>::value) {
      const auto rowsOfX = static_cast<arma::uword>(X.shape(1));
      visit([&](const auto& held) {
        held.transformRow(rowsOfX, [&X](std::size_t row) { return toFeatureRow(X, row); },
                          bins.row);
      });
    } else {
      transformByBlocks(X, bins);
    }
    return bins.array;
  }

  // X is copied a block of samples at a time, and each block routed while its copy is still
  // in cache; a large X then needs no second buffer of its own size.
  void transformByBlocks(const FloatArray& X, IndexResult& bins) const {
    const py::ssize_t samples = X.shape(0);
    const py::ssize_t width = std::max<py::ssize_t>(X.shape(1), 1);
    const py::ssize_t block = std::max<py::ssize_t>(transformBlockBytes / (width * sizeof(float)), 1);
    if (samples == 0) {
      const arma::Mat<float> features = toFeatureMatrix(X);
      visit([&](const auto& held) { held.transform(features, bins.row); });
      return;
    }
    for (py::ssize_t start = 0; start < samples; start += block) {
      const py::ssize_t count = std::min(block, samples - start);
      const arma::Mat<float> features =
          toSampleColumns<float>(X[py::slice(start, start + count, 1)]);
      arma::Row<unsigned long> blockBins(bins.row.memptr() + start, static_cast<arma::uword>(count),
                                         /*copy_aux_mem=*/false, /*strict=*/true);
      visit([&](const auto& held) { held.transform(features, blockBins); });
    }
  }

  static constexpr py::ssize_t transformBlockBytes = py::ssize_t{1} << 20;

  py::list getLeafNodeWeights() const {
    return visit([](const auto& held) { return weightsToList(held.leafNodeWeights()); });
  }

  py::list getInSampleDiscretizations() const {
    return visit(
        [](const auto& held) { return sampleListsToArrays(held.inSampleDiscretizations()); });
  }

  py::array getBinPredictions() const {
    return visit([](const auto& held) -> py::array {
      return binTableToArray(held.binPredictions());
    });
  }

  std::size_t numLeaves() const {
    return visit([](const auto& held) { return held.numLeaves(); });
  }

  // Only the stored count changes: bins, tables and routing stay as trained.
  void setNumLeaves(std::size_t count) {
    visit([count](auto& held) { held.numLeaves_ = count; });
  }

  Held discretizer;

 protected:
  static constexpr FeatureCopy featureCopy() {
    return ReadsOneFeatureRow<Held>::value ? FeatureCopy::FirstFeatureRow
                                           : FeatureCopy::WholeMatrix;
  }

  // Runs `training` on a fresh discretizer and keeps it only once the training succeeded, so
  // a failed or interrupted training leaves the previous one in place, every table and
  // numLeaves included.
  template <typename Training>
  void trainAfresh(Training&& training) {
    visit([&training](auto& held) {
      auto fresh = untrainedLike(held);
      fresh.stopCheck = pendingSignalHandlers();
      training(fresh);
      // Once more: a signal after the training's last ask (while its buffers are freed, say)
      // still finds the previous training in place.
      fresh.stopCheck();
      fresh.stopCheck = nullptr;
      held = std::move(fresh);
    });
  }

  template <typename Operation>
  decltype(auto) visit(Operation&& operation) {
    return visitDiscretizer(discretizer, std::forward<Operation>(operation));
  }
  template <typename Operation>
  decltype(auto) visit(Operation&& operation) const {
    return visitDiscretizer(discretizer, std::forward<Operation>(operation));
  }
};

// Wrappers whose Train takes class labels and their counts.
template <typename Held>
class ClassificationDiscretizerPy : public DiscretizerPy<Held> {
 public:
  static constexpr bool takesClassLabels = true;
  using DiscretizerPy<Held>::DiscretizerPy;

  void Train(const FloatArray& X, const IndexArray& features, const IndexArray& y,
             const py::object& numClasses, std::size_t minLeafSize, double minGainSplit,
             std::size_t maxDepth, std::size_t maxLeafNodes, const py::object& sample_weight) {
    TrainingInputs<unsigned long> inputs =
        toClassificationInputs(X, features, y, numClasses, sample_weight, this->featureCopy());
    this->trainAfresh([&](auto& held) {
      if constexpr (ReadsOneFeatureRow<Held>::value) {
        held.TrainOnRow(std::move(inputs.featureValues), inputs.featureRow, std::move(inputs.y),
                        inputs.numClasses, minLeafSize, minGainSplit, maxDepth, maxLeafNodes,
                        inputs.sampleWeight);
      } else {
        held.Train(inputs.X, inputs.features, inputs.y, inputs.numClasses, minLeafSize,
                   minGainSplit, maxDepth, maxLeafNodes, inputs.sampleWeight);
      }
    });
  }
};

// Wrappers whose Train takes real targets.
template <typename Held>
class RegressionDiscretizerPy : public DiscretizerPy<Held> {
 public:
  static constexpr bool takesClassLabels = false;
  using DiscretizerPy<Held>::DiscretizerPy;

  void Train(const FloatArray& X, const IndexArray& features, const FloatArray& y,
             std::size_t minLeafSize, double minGainSplit, std::size_t maxDepth,
             std::size_t maxLeafNodes, const py::object& sample_weight) {
    TrainingInputs<float> inputs =
        toRegressionInputs(X, features, y, sample_weight, this->featureCopy());
    this->trainAfresh([&](auto& held) {
      if constexpr (ReadsOneFeatureRow<Held>::value) {
        held.TrainOnRow(std::move(inputs.featureValues), inputs.featureRow, std::move(inputs.y),
                        minLeafSize, minGainSplit, maxDepth, maxLeafNodes, inputs.sampleWeight);
      } else {
        held.Train(inputs.X, inputs.features, inputs.y, minLeafSize, minGainSplit, maxDepth,
                   maxLeafNodes, inputs.sampleWeight);
      }
    });
  }
};
