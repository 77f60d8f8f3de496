#pragma once
// The numeric discretizers: one row of X cut into bins by ascending thresholds, the leaves
// of a threshold tree grown over the sorted finite values; one more bin, always the last,
// takes the non-finite values.
//
// Invariants once trained: thresholds_ ascends strictly and ends with +infinity, one entry
// per leaf bin; the four per-bin tables hold one entry per leaf, in ascending order of value,
// then the non-finite bin; every finite training value v of bin i satisfies
// thresholds_[i - 1] < v <= thresholds_[i], so routing a training value gives its own bin.
// A training run that fails after its checks leaves `trained` 0, never a mix of two runs.

#include "discretizers/discretizer.h"
#include "discretizers/training_inputs.h"
#include "split/absolute_error_splitter.h"
#include "split/candidates.h"
#include "split/classification_splitter.h"
#include "split/finite_first.h"
#include "split/node_range_cache.h"
#include "split/split_rules.h"
#include "split/splitter.h"
#include "split/squared_error_splitter.h"
#include "split/tree_builder.h"

#include <armadillo>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

// Row `row` of X (below X.n_rows) as a contiguous row.
arma::Row<float> copyRow(const arma::Mat<float>& X, size_t row);

// Steps shared by every univariate Train: the label columns must match X, and the first
// entry of `features` must name a row of X. Returns that row.
size_t checkedUnivariateFeatureRow(const arma::Mat<float>& X,
                                   const arma::Col<unsigned long long>& features,
                                   arma::uword labelColumns);
// The same checks for an X of the given shape that the caller holds elsewhere.
size_t checkedUnivariateFeatureRow(arma::uword rowsOfX, arma::uword columnsOfX,
                                   const arma::Col<unsigned long long>& features,
                                   arma::uword labelColumns);

// The training samples whose value is not finite: the tail of the finite-first order.
struct NonFiniteSamples {
  std::vector<unsigned long long> columns;  // ascending
  std::vector<double> weights;
};

// Reads the weights of the non-finite tail of `order`; a column beyond a non-empty
// `sample_weight` fails with the matrix library's bounds error.
NonFiniteSamples collectNonFiniteSamples(const arma::Col<unsigned long long>& order,
                                         size_t nFinite, const arma::Row<float>& sample_weight);

// The bin of one value: the first threshold not below it; a NaN or infinite value goes to
// the last bin. Serves both single-sample routing and the column loop of transform.
class ThresholdRouter {
 public:
  ThresholdRouter(const std::vector<double>& thresholds, size_t lastBin)
      : thresholds_(thresholds.data()), count_(thresholds.size()), lastBin_(lastBin) {}

  size_t operator()(float value) const {
    if (!split_rules::finiteValue(value)) return lastBin_;
    return lowerBound(static_cast<double>(value));
  }

 private:
  // Branch-free bisection: moves right exactly when value > thresholds_[i].
  size_t lowerBound(double value) const {
    if (count_ == 0) return 0;
    const double* base = thresholds_;
    size_t remaining = count_;
    while (remaining > 1) {
      const size_t half = remaining / 2;
      base = (base[half] < value) ? base + half : base;
      remaining -= half;
    }
    return static_cast<size_t>(base - thresholds_) + (*base < value ? 1 : 0);
  }

  const double* thresholds_;
  size_t count_;
  size_t lastBin_;
};

// An input that training reads until it holds a sorted copy of its own: the caller's, which
// training only reads, or one handed over (moved in), which training empties at that point,
// so that its memory is not held twice.
template <class T>
class TrainingInput {
 public:
  static TrainingInput kept(const T& object) { return TrainingInput(&object, T()); }
  static TrainingInput handedOver(T&& object) { return TrainingInput(nullptr, std::move(object)); }

  const T& get() const { return kept_ != nullptr ? *kept_ : owned_; }
  // Empties a handed-over input; a kept one stays as it is.
  void release() { owned_.reset(); }

 private:
  TrainingInput(const T* kept, T&& owned) : kept_(kept), owned_(std::move(owned)) {}

  const T* kept_;
  T owned_;
};

// The limits of a tree's growth, as every Train takes them.
struct GrowthLimits {
  unsigned long minLeafSize;
  double minGainSplit;
  unsigned long maxDepth;
  unsigned long maxLeafNodes;
};

// One training run of a univariate discretizer: row `featureRow` of X, the labels or
// targets (one column per sample), the weights (empty: all 1) and the limits. Every Train
// makes one and hands it to the one training path.
template <class Labels>
struct UnivariateTrainingRequest {
  TrainingInput<arma::Row<float>> feature;
  size_t featureRow;
  TrainingInput<Labels> labels;
  const arma::Row<float>& sampleWeight;
  GrowthLimits limits;
};

// Class labels as the univariate training reads them: per-class weights per output. A
// caller that trains many routers on the same labels checks them below their class counts
// once and says so with `labelsChecked`.
struct UnivariateClassLabels {
  using Labels = arma::Mat<unsigned long>;
  const std::vector<unsigned long>& numClasses;
  bool labelsChecked = false;

  void requireValid(const Labels& y) const {
    if (!labelsChecked) requireLabelsBelowClassCounts(y, numClasses);
  }
  std::vector<std::vector<double>> zeroStats(const Labels& y) const;
  void addSample(std::vector<std::vector<double>>& stats, const Labels& y, size_t column,
                 double weight) const {
    for (size_t output = 0; output < y.n_rows; ++output) {
      stats[output][y.at(output, column)] += weight;
    }
  }
  template <class S>
  S makeSplitter(arma::Row<float>& sortedFeature, arma::Row<float>& sortedWeights,
                 Labels& sortedLabels, const StopCheck&) const {
    return S(sortedFeature, sortedWeights, sortedLabels, numClasses);
  }
};

// Real targets as the univariate training reads them: {sum w*y, sum w*y^2} per output.
struct UnivariateRegressionTargets {
  using Labels = arma::Mat<float>;

  void requireValid(const Labels&) const {}
  std::vector<std::vector<double>> zeroStats(const Labels& y) const {
    return std::vector<std::vector<double>>(y.n_rows, std::vector<double>(2, 0.0));
  }
  void addSample(std::vector<std::vector<double>>& stats, const Labels& y, size_t column,
                 double weight) const {
    for (size_t output = 0; output < y.n_rows; ++output) {
      const double target = y.at(output, column);
      stats[output][0] += weight * target;
      stats[output][1] += (weight * target) * target;
    }
  }
  // Only the absolute-error splitter takes long to build (its wavelet trees), so only it
  // asks the stop check while it is built.
  template <class S>
  S makeSplitter(arma::Row<float>& sortedFeature, arma::Row<float>& sortedWeights,
                 Labels& sortedTargets, const StopCheck& stopCheck) const {
    if constexpr (std::is_same_v<S, AbsoluteErrorSplitter>) {
      return S(sortedFeature, sortedWeights, sortedTargets, stopCheck);
    } else {
      return S(sortedFeature, sortedWeights, sortedTargets);
    }
  }
};

// The columns of `labels` in the order of `columns` (every entry below labels.n_cols).
template <class Element>
arma::Mat<Element> gatherColumns(const arma::Mat<Element>& labels,
                                 const arma::Col<unsigned long long>& columns) {
  arma::Mat<Element> gathered(labels.n_rows, columns.n_elem, arma::fill::none);
  const size_t outputs = labels.n_rows;
  const Element* source = labels.memptr();
  Element* target = gathered.memptr();
  // The columns are in no order: each is asked for a few samples ahead of its use.
  constexpr size_t kAhead = 16;
  for (size_t i = 0; i < columns.n_elem; ++i) {
    if (i + kAhead < columns.n_elem) __builtin_prefetch(source + columns[i + kAhead] * outputs);
    const Element* column = source + columns[i] * outputs;
    for (size_t output = 0; output < outputs; ++output) {
      target[i * outputs + output] = column[output];
    }
  }
  return gathered;
}

// The finite-first order while training holds it beside the splitter's buffers, from the
// sort until the bins are listed: in 32 bits when every column of X fits them and the order
// is long enough for the saving to count.
class CompactFiniteOrder {
 public:
  CompactFiniteOrder(arma::Col<unsigned long long>&& order, arma::uword columnsOfX);
  // Positions first..last (inclusive) as a bin's sample list.
  std::vector<unsigned long long> columns(size_t first, size_t last) const;

 private:
  bool isNarrow = false;
  arma::Col<arma::u32> narrow;
  arma::Col<unsigned long long> wide;
};

template <class Stats, class Prediction>
class UnivariateDiscretizer : public virtual InnerDiscretizer<Stats>,
                              public UnivariateThresholds,
                              public StoppableTraining {
 public:
  ~UnivariateDiscretizer() override = default;

  const std::vector<double>& thresholds() const override { return thresholds_; }
  size_t numLeaves() const override { return this->numLeaves_; }

  void transform(const arma::Mat<float>& X, arma::Row<unsigned long>& bins) const override {
    requireRoutableShape(X.n_rows);
    bins.set_size(X.n_cols);
    if (X.n_cols == 0) return;
    routeValues(X.memptr() + featureIndex, X.n_rows, bins);
  }

  // transform for an X that the caller does not hold as a whole: the same checks against
  // X's number of rows, then `readRow(featureIndex)` supplies the trained feature's row.
  template <class ReadRow>
  void transformRow(arma::uword rowsOfX, ReadRow&& readRow, arma::Row<unsigned long>& bins) const {
    requireRoutableShape(rowsOfX);
    const arma::Row<float> values = readRow(featureIndex);
    bins.set_size(values.n_elem);
    if (values.n_elem == 0) return;
    routeValues(values.memptr(), 1, bins);
  }

  size_t routeToBin(const std::vector<float>& featureValues) const override {
    this->requireTrained();
    if (featureValues.empty()) throw std::runtime_error("featureValues is empty");
    return router()(featureValues[0]);
  }

  // The bin routeToBin gives a value, for a caller that routes many values one at a time;
  // valid while this discretizer is not trained again.
  ThresholdRouter valueRouter() const {
    this->requireTrained();
    return router();
  }

  const std::vector<Prediction>& binPredictions() const {
    this->requireTrained();
    return binPredictions_;
  }

  void buildTree(Splitter<Stats, Prediction>& splitter, unsigned long minLeafSize,
                 double minGainSplit, unsigned long maxDepth, unsigned long maxLeafNodes);
  void processLeaves(const CompactFiniteOrder& finiteOrder,
                     Splitter<Stats, Prediction>& splitter);
  void appendNanRoutingBin();

  int state = 0;
  size_t featureIndex = 0;
  std::vector<Prediction> binPredictions_;
  std::vector<double> thresholds_;
  // The leaves of the grown tree in the order the growth made them; processLeaves lists them
  // by ascending start.
  std::vector<UnivariateSplitCandidate> leaves;
  std::vector<Stats> nanStats;
  size_t nanCount = 0;
  double nanWeight = 0.0;
  std::vector<unsigned long long> nanSampleIndices;

 protected:
  // The training steps after the argument checks, shared by every Train of every concrete
  // class; `targets` says how the request's labels are read.
  template <class S, class Targets>
  void train(UnivariateTrainingRequest<typename Targets::Labels>&& request, const Targets& targets);

 private:
  ThresholdRouter router() const { return ThresholdRouter(thresholds_, this->leafStats.size() - 1); }

  void requireRoutableShape(arma::uword rowsOfX) const {
    this->requireTrained();
    if (featureIndex >= rowsOfX) {
      throw std::invalid_argument("Trained feature must be an index < X.n_rows");
    }
  }

  // bins(i) = the bin of values[i * stride], for every entry of bins.
  void routeValues(const float* values, size_t stride, arma::Row<unsigned long>& bins) const {
    const ThresholdRouter route = router();
    unsigned long* bin = bins.memptr();
    // Indexed, not stepped: a pointer stepped past the last column would leave the matrix.
    for (size_t i = 0; i < bins.n_elem; ++i) bin[i] = route(values[i * stride]);
  }

  template <class Targets>
  void recordNonFinite(NonFiniteSamples&& samples, const typename Targets::Labels& y,
                       const Targets& targets);
  // Back to the state of a discretizer that was never trained (the non-finite record stays).
  void forgetBins();
  // The most leaves a leaf budget reserves room for before the tree grows.
  static constexpr size_t kReservedLeaves = 64;
  // How many leaves processLeaves lists between two asks of the stop check.
  static constexpr size_t kLeavesPerStopCheck = 4096;
};

template <class Stats, class Prediction>
template <class S, class Targets>
void UnivariateDiscretizer<Stats, Prediction>::train(
    UnivariateTrainingRequest<typename Targets::Labels>&& request, const Targets& targets) {
  SortedFeature sorted = missing_values::sortFiniteFirstWithValues(request.feature.get());
  request.feature.release();
  const size_t nFinite = sorted.ordering.nFinite;
  const arma::Row<float>& sampleWeight = request.sampleWeight;

  // Every check runs before the first member is written.
  NonFiniteSamples nonFinite =
      collectNonFiniteSamples(sorted.ordering.order, nFinite, sampleWeight);
  arma::Col<unsigned long long> finiteOrder;
  if (nFinite == sorted.ordering.order.n_elem) {
    finiteOrder = std::move(sorted.ordering.order);
  } else {
    finiteOrder = sorted.ordering.order.head(nFinite);
    sorted.ordering.order.reset();
  }
  arma::Row<float> sortedWeights = gatherTrainingWeights(finiteOrder, sampleWeight);
  const typename Targets::Labels& y = request.labels.get();
  targets.requireValid(y);

  this->trained = 0;
  featureIndex = request.featureRow;
  recordNonFinite(std::move(nonFinite), y, targets);
  if (nFinite == 0) {
    forgetBins();
    return;
  }

  arma::Row<float>& sortedFeature = sorted.sortedValues;
  typename Targets::Labels sortedLabels = gatherColumns(y, finiteOrder);
  const arma::uword columnsOfX = y.n_cols;
  request.labels.release();  // `y` may be empty from here on
  const CompactFiniteOrder compactOrder(std::move(finiteOrder), columnsOfX);
  S splitter =
      targets.template makeSplitter<S>(sortedFeature, sortedWeights, sortedLabels, stopCheck);

  const GrowthLimits& limits = request.limits;
  buildTree(splitter, limits.minLeafSize, limits.minGainSplit, limits.maxDepth,
            limits.maxLeafNodes);
  // The leaves' statistics and predictions come from the splitter's caches (and trees):
  // the sorted rows are not read again, so they make room for the per-bin lists.
  splitter.releaseWeightPrefix();
  sortedFeature.reset();
  sortedWeights.reset();
  sortedLabels.reset();
  processLeaves(compactOrder, splitter);
}

template <class Stats, class Prediction>
template <class Targets>
void UnivariateDiscretizer<Stats, Prediction>::recordNonFinite(
    NonFiniteSamples&& samples, const typename Targets::Labels& y, const Targets& targets) {
  nanStats = targets.zeroStats(y);
  nanCount = 0;
  nanWeight = 0.0;
  for (size_t j = 0; j < samples.columns.size(); ++j) {
    targets.addSample(nanStats, y, samples.columns[j], samples.weights[j]);
    nanWeight += samples.weights[j];
    ++nanCount;
  }
  nanSampleIndices = std::move(samples.columns);
}

template <class Stats, class Prediction>
void UnivariateDiscretizer<Stats, Prediction>::forgetBins() {
  this->forgetTraining();
  state = 0;
  binPredictions_.clear();
  thresholds_.clear();
  leaves.clear();
}

template <class Stats, class Prediction>
void UnivariateDiscretizer<Stats, Prediction>::buildTree(Splitter<Stats, Prediction>& splitter,
                                                         unsigned long minLeafSize,
                                                         double minGainSplit,
                                                         unsigned long maxDepth,
                                                         unsigned long maxLeafNodes) {
  leaves.clear();
  if (maxLeafNodes != 0) leaves.reserve(std::min<size_t>(maxLeafNodes, kReservedLeaves));
  // The slot in `leaves` of each node range that was a leaf when it was added.
  NodeRangeCache<size_t> leafSlots;
  TreeBuilder<UnivariateSplitCandidate> builder;
  builder.minLeafSize = minLeafSize;
  builder.minGainSplit = minGainSplit;
  builder.maxDepth = maxDepth;
  builder.maxLeafNodes = maxLeafNodes;
  builder.eps = split_rules::kTieTolerance;
  builder.stopCheck = stopCheck;

  UnivariateSplitCandidate root = splitter.makeRoot();
  // The root is a leaf until the builder reports its split.
  leaves.push_back(root);
  leafSlots(root.start, root.end) = 0;

  // Once the leaves fill the budget the builder stops before splitting again, so the
  // children of the last split are not searched.
  auto findSplit = [this, &splitter, maxLeafNodes](UnivariateSplitCandidate& candidate,
                                                   unsigned long leafSize) {
    if (maxLeafNodes != 0 && leaves.size() >= maxLeafNodes) return false;
    return splitter.findBestSplit(candidate, leafSize);
  };
  auto makeChildren = [&splitter](UnivariateSplitCandidate& candidate) {
    return splitter.makeChildren(candidate);
  };
  // The first child takes its parent's slot.
  auto onSplit = [this, &leafSlots](UnivariateSplitCandidate& parent,
                                    std::vector<UnivariateSplitCandidate>& children) {
    size_t slot = *leafSlots.find(parent.start, parent.end);
    for (const UnivariateSplitCandidate& child : children) {
      if (slot == leaves.size()) leaves.emplace_back();
      leaves[slot] = child;
      leafSlots(child.start, child.end) = slot;
      slot = leaves.size();
    }
  };
  builder.buildTree(root, findSplit, makeChildren, onSplit);

  state = 1;
  this->numLeaves_ = leaves.size();
}

template <class Stats, class Prediction>
void UnivariateDiscretizer<Stats, Prediction>::processLeaves(
    const CompactFiniteOrder& finiteOrder, Splitter<Stats, Prediction>& splitter) {
  if (state != 1) throw std::runtime_error("tree must be fit before leaves are processed");
  this->trained = 0;
  this->clearBinTables();
  binPredictions_.clear();
  thresholds_.clear();

  this->reserveBins(leaves.size() + 1);
  binPredictions_.reserve(leaves.size());
  thresholds_.reserve(leaves.size());

  // Leaves are disjoint ranges of sorted positions, so ascending start is ascending order of
  // value, and bins and thresholds come out sorted.
  std::sort(leaves.begin(), leaves.end(),
            [](const UnivariateSplitCandidate& a, const UnivariateSplitCandidate& b) {
              return a.start < b.start;
            });
  for (size_t i = 0; i < leaves.size(); ++i) {
    // A tree of many small leaves takes long to list.
    if (i % kLeavesPerStopCheck == 0) askStopCheck(stopCheck);
    const UnivariateSplitCandidate& leaf = leaves[i];
    // Predicted before the statistics leave the splitter for the bin.
    binPredictions_.push_back(splitter.predict(leaf));
    this->appendBin(finiteOrder.columns(leaf.start, leaf.end), splitter.takeStats(leaf),
                    leaf.weightSum);
    thresholds_.push_back(leaf.upperBound);
  }
  state = 2;
  appendNanRoutingBin();
  this->trained = 1;
}

template <class Stats, class Prediction>
void UnivariateDiscretizer<Stats, Prediction>::appendNanRoutingBin() {
  this->appendBin(nanSampleIndices, nanStats, nanWeight);
}

// The concrete classes differ only in the splitter S; routing and the tables come from the
// template, whose overrides reach the interfaces through the shared virtual base.
template <class S>
class UnivariateClassificationDiscretizer
    : public UnivariateDiscretizer<std::vector<double>, std::vector<unsigned long>>,
      public ClassificationDiscretizer {
 public:
  ~UnivariateClassificationDiscretizer() override = default;

  void Train(const arma::Mat<float>& X, arma::Col<unsigned long long>& features,
             const arma::Mat<unsigned long>& y, const std::vector<unsigned long>& numClasses,
             unsigned long minLeafSize, double minGainSplit, unsigned long maxDepth,
             unsigned long maxLeafNodes, const arma::Row<float>& sample_weight) override {
    const size_t featureRow = checkedUnivariateFeatureRow(X, features, y.n_cols);
    requireClassCountPerOutput(y, numClasses);
    // The row's copy is handed over, so it goes once its sorted copy exists.
    train<S>({FeatureInput::handedOver(copyRow(X, featureRow)), featureRow, LabelInput::kept(y),
              sample_weight, {minLeafSize, minGainSplit, maxDepth, maxLeafNodes}},
             UnivariateClassLabels{numClasses});
  }

  // Train on row `featureRow` of an X of `rowsOfX` rows for a caller that holds that row as
  // the contiguous `feature` and keeps it (to route it afterwards), and that has checked every
  // label of `y` against `numClasses` (requireLabelsBelowClassCounts).
  void TrainOnHeldRow(const arma::Row<float>& feature, size_t featureRow, arma::uword rowsOfX,
                      const arma::Mat<unsigned long>& y, const std::vector<unsigned long>& numClasses,
                      unsigned long minLeafSize, double minGainSplit, unsigned long maxDepth,
                      unsigned long maxLeafNodes, const arma::Row<float>& sample_weight) {
    arma::Col<unsigned long long> features{static_cast<unsigned long long>(featureRow)};
    checkedUnivariateFeatureRow(rowsOfX, feature.n_elem, features, y.n_cols);
    requireClassCountPerOutput(y, numClasses);
    train<S>({FeatureInput::kept(feature), featureRow, LabelInput::kept(y), sample_weight,
              {minLeafSize, minGainSplit, maxDepth, maxLeafNodes}},
             UnivariateClassLabels{numClasses, true});
  }

  // Train on row `featureRow` of an X that the caller does not hold as a whole: `feature`
  // is that row and, like `y`, is handed over and emptied during training. The caller has
  // run checkedUnivariateFeatureRow on X's shape.
  void TrainOnRow(arma::Row<float>&& feature, size_t featureRow, arma::Mat<unsigned long>&& y,
                  const std::vector<unsigned long>& numClasses, unsigned long minLeafSize,
                  double minGainSplit, unsigned long maxDepth, unsigned long maxLeafNodes,
                  const arma::Row<float>& sample_weight) {
    requireLabelColumns(feature.n_cols, y.n_cols);
    requireClassCountPerOutput(y, numClasses);
    train<S>({FeatureInput::handedOver(std::move(feature)), featureRow,
              LabelInput::handedOver(std::move(y)), sample_weight,
              {minLeafSize, minGainSplit, maxDepth, maxLeafNodes}},
             UnivariateClassLabels{numClasses});
  }

 private:
  using FeatureInput = TrainingInput<arma::Row<float>>;
  using LabelInput = TrainingInput<arma::Mat<unsigned long>>;
};

template <class S>
class UnivariateRegressionDiscretizer
    : public UnivariateDiscretizer<std::vector<double>, std::vector<float>>,
      public RegressionDiscretizer {
 public:
  ~UnivariateRegressionDiscretizer() override = default;

  void Train(const arma::Mat<float>& X, arma::Col<unsigned long long>& features,
             const arma::Mat<float>& y, unsigned long minLeafSize, double minGainSplit,
             unsigned long maxDepth, unsigned long maxLeafNodes,
             const arma::Row<float>& sample_weight) override {
    const size_t featureRow = checkedUnivariateFeatureRow(X, features, y.n_cols);
    train<S>({FeatureInput::handedOver(copyRow(X, featureRow)), featureRow, TargetInput::kept(y),
              sample_weight, {minLeafSize, minGainSplit, maxDepth, maxLeafNodes}},
             UnivariateRegressionTargets{});
  }

  // As UnivariateClassificationDiscretizer::TrainOnRow, for real targets.
  void TrainOnRow(arma::Row<float>&& feature, size_t featureRow, arma::Mat<float>&& y,
                  unsigned long minLeafSize, double minGainSplit, unsigned long maxDepth,
                  unsigned long maxLeafNodes, const arma::Row<float>& sample_weight) {
    requireLabelColumns(feature.n_cols, y.n_cols);
    train<S>({FeatureInput::handedOver(std::move(feature)), featureRow,
              TargetInput::handedOver(std::move(y)), sample_weight,
              {minLeafSize, minGainSplit, maxDepth, maxLeafNodes}},
             UnivariateRegressionTargets{});
  }

 private:
  using FeatureInput = TrainingInput<arma::Row<float>>;
  using TargetInput = TrainingInput<arma::Mat<float>>;
};
