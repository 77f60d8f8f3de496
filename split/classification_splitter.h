#pragma once
// Threshold splitters for class labels. A side's statistics hold, per output k,
// numClasses[k] summed weights indexed by label. Every label of output k must be
// below numClasses[k]; a label that is not is rejected with std::invalid_argument
// before it can index the statistics.
// The criterion is a template parameter of the concrete splitters, so the threshold
// scan calls the impurity and the sample move directly, not through the virtual table.
// With many classes the scan scores several upcoming positions at once, one vector lane
// per position; each lane adds in the order of the one-position score, so the scores, and
// every split, are the same to the bit.

#include <armadillo>
#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "split/candidates.h"
#include "split/criterion.h"
#include "split/splitter.h"

// Whether a per-output impurity is the Gini impurity.
template <void (*AddOutputImpurity)(double&, const double*, size_t)>
struct IsGini : std::false_type {};
template <>
struct IsGini<&Criterion::addGini> : std::true_type {};

// The same impurity of Criterion::kLanes sides at once, each lane as the per-output one.
template <void (*AddOutputImpurity)(double&, const double*, size_t)>
struct LaneImpurity;
template <>
struct LaneImpurity<&Criterion::addGini> {
  static constexpr void (*add)(double*, const double*, size_t) = &Criterion::addGiniLanes;
};
template <>
struct LaneImpurity<&Criterion::addEntropy> {
  static constexpr void (*add)(double*, const double*, size_t) = &Criterion::addEntropyLanes;
};

class ClassificationSplitter : public Splitter<std::vector<double>, std::vector<unsigned long>> {
 public:
  using Base = Splitter<std::vector<double>, std::vector<unsigned long>>;
  using Statistics = std::vector<std::vector<double>>;

  // One row per output, one column per sorted position; not owned.
  const arma::Mat<unsigned long>* sortedLabels = nullptr;
  std::vector<unsigned long> numClasses;
  size_t nOutputs = 0;

  ClassificationSplitter() = default;
  ClassificationSplitter(const arma::Row<float>& sortedFeature, const arma::Row<float>& sortedWeights,
                         const arma::Mat<unsigned long>& sortedLabels,
                         const std::vector<unsigned long>& numClasses)
      : Base(sortedFeature, sortedWeights, numClasses.size()),
        sortedLabels(&sortedLabels),
        numClasses(numClasses),
        nOutputs(numClasses.size()) {}

  UnivariateSplitCandidate makeRoot() override {
    const size_t n = sortedLabels->n_cols;
    Statistics stats = makeEmptyStats();
    // Unchecked reads when every position lies inside the rows; the same sums in the same
    // order either way.
    const bool inRange = n <= sortedWeights->n_elem && nOutputs <= sortedLabels->n_rows &&
                         nOutputs <= numClasses.size();
    if (!inRange) {
      for (size_t p = 0; p < n; ++p) {
        const double weight = (*sortedWeights)(p);
        for (size_t k = 0; k < nOutputs; ++k) stats[k][labelAt<true>(k, p)] += weight;
      }
      return cacheRoot(std::move(stats), n);
    }
    const unsigned long* labels = sortedLabels->memptr();
    const size_t labelRows = sortedLabels->n_rows;
    const float* weights = sortedWeights->memptr();
    if (nOutputs == 1 && numClasses[0] == 2) {
      // One output of two classes: both sums in registers, each sample adding +0.0 to the
      // other class. A sum that starts at +0.0 never becomes -0.0, so adding +0.0 leaves it
      // as it is, and both sums are those of the general loop below.
      double first = 0.0;
      double second = 0.0;
      for (size_t p = 0; p < n; ++p) {
        const double weight = weights[p];
        const unsigned long label = labels[p * labelRows];
        if (label >= 2) throwLabelAboveClassCount();
        first += label == 0 ? weight : 0.0;
        second += label == 0 ? 0.0 : weight;
      }
      stats[0][0] = first;
      stats[0][1] = second;
      return cacheRoot(std::move(stats), n);
    }
    for (size_t p = 0; p < n; ++p) {
      const double weight = weights[p];
      for (size_t k = 0; k < nOutputs; ++k) {
        const unsigned long label = labels[p * labelRows + k];
        if (label >= numClasses[k]) throwLabelAboveClassCount();
        stats[k][label] += weight;
      }
    }
    return cacheRoot(std::move(stats), n);
  }

  // Per output, the class of largest weight; the first on ties, 0 without classes.
  std::vector<unsigned long> predict(const UnivariateSplitCandidate& candidate) override {
    const Statistics& stats = getStats(candidate);
    std::vector<unsigned long> prediction(nOutputs, 0);
    for (size_t k = 0; k < nOutputs; ++k) {
      const std::vector<double>& classWeights = stats.at(k);
      for (size_t label = 1; label < classWeights.size(); ++label) {
        if (classWeights[label] > classWeights[prediction[k]]) prediction[k] = label;
      }
    }
    return prediction;
  }

  Statistics makeEmptyStats() override {
    Statistics stats(nOutputs);
    for (size_t k = 0; k < nOutputs; ++k) stats[k].assign(numClasses.at(k), 0.0);
    return stats;
  }

  void moveSample(Statistics& from, Statistics& to, size_t pos) override {
    transferSample<true>(from, to, pos);
  }

 protected:
  // The label of output k at a sorted position, checked against its class count.
  template <bool CheckedAccess>
  unsigned long labelAt(size_t k, size_t pos) const {
    const unsigned long label = CheckedAccess ? (*sortedLabels)(k, pos) : sortedLabels->at(k, pos);
    const unsigned long classCount = CheckedAccess ? numClasses.at(k) : numClasses[k];
    if (label >= classCount) throwLabelAboveClassCount();
    return label;
  }

  template <bool CheckedAccess>
  void transferSample(Statistics& from, Statistics& to, size_t pos) {
    const double weight = CheckedAccess ? (*sortedWeights)(pos) : sortedWeights->at(pos);
    for (size_t k = 0; k < nOutputs; ++k) {
      const unsigned long label = labelAt<CheckedAccess>(k, pos);
      to[k][label] += weight;
      from[k][label] -= weight;
    }
  }

  // The scan of a concrete criterion: unchecked reads and a direct impurity call over
  // the class weights of all outputs laid end to end, when the node lies inside every
  // sorted row; the checked virtual scan otherwise (so an out-of-range node fails exactly
  // where a checked read would). Both add and subtract the same weights in the same order.
  template <void (*AddOutputImpurity)(double&, const double*, size_t)>
  bool findBestSplitWith(UnivariateSplitCandidate& candidate, size_t minLeafSize) {
    const bool inRange = scanStaysInRows(candidate) && candidate.end < sortedWeights->n_elem &&
                         candidate.end < sortedLabels->n_cols && nOutputs <= sortedLabels->n_rows &&
                         nOutputs <= numClasses.size() && hasClassShape(getStats(candidate));
    if (!inRange) return Base::findBestSplit(candidate, minLeafSize);
    // One output of two classes, the common case, with the loops' bounds known.
    if (nOutputs == 1 && numClasses[0] == 2) {
      return flatScan<AddOutputImpurity, 2>(candidate, minLeafSize);
    }
    return flatScan<AddOutputImpurity, 0>(candidate, minLeafSize);
  }

  // SingleOutputClasses: 0 for any outputs and class counts, else the class count of the
  // only output.
  template <void (*AddOutputImpurity)(double&, const double*, size_t), size_t SingleOutputClasses>
  bool flatScan(UnivariateSplitCandidate& candidate, size_t minLeafSize) {
    // With a single output the class weights are a fixed-size local array, which the scan can
    // keep in registers.
    using Flat = std::conditional_t<SingleOutputClasses == 0, std::vector<double>,
                                    std::array<double, SingleOutputClasses>>;
    using Offsets =
        std::conditional_t<SingleOutputClasses == 0, std::vector<size_t>, std::array<size_t, 2>>;
    Offsets offsets{};
    if constexpr (SingleOutputClasses == 0) offsets.assign(nOutputs + 1, 0);
    for (size_t k = 0; k < nOutputs; ++k) offsets[k + 1] = offsets[k] + numClasses[k];
    struct FlatOps {
      const ClassificationSplitter& splitter;
      const size_t* offsets;
      const unsigned long* labels;
      size_t labelRows;
      const float* weights;

      size_t outputs() const { return SingleOutputClasses != 0 ? 1 : splitter.nOutputs; }
      size_t classes(size_t k) const {
        return SingleOutputClasses != 0 ? SingleOutputClasses : offsets[k + 1] - offsets[k];
      }
      Flat emptySide() const {
        Flat flat{};
        if constexpr (SingleOutputClasses == 0) flat.resize(offsets[splitter.nOutputs]);
        return flat;
      }
      Flat toScan(const Statistics& stats) const {
        Flat flat = emptySide();
        for (size_t k = 0; k < outputs(); ++k) {
          std::copy(stats[k].begin(), stats[k].end(), flat.begin() + offsets[k]);
        }
        return flat;
      }
      Statistics fromScan(Flat&& flat) const {
        Statistics stats(splitter.nOutputs);
        for (size_t k = 0; k < splitter.nOutputs; ++k) {
          stats[k].assign(flat.begin() + offsets[k], flat.begin() + offsets[k + 1]);
        }
        return stats;
      }
      void moveSample(Flat& from, Flat& to, size_t pos) const {
        const double weight = weights[pos];
        const unsigned long* sampleLabels = labels + pos * labelRows;
        for (size_t k = 0; k < outputs(); ++k) {
          const unsigned long label = sampleLabels[k];
          if (label >= classes(k)) throwLabelAboveClassCount();
          to[offsets[k] + label] += weight;
          from[offsets[k] + label] -= weight;
        }
      }
      double score(const Flat& flat, size_t, size_t) const {
        double result = 0.0;
        for (size_t k = 0; k < outputs(); ++k) {
          AddOutputImpurity(result, flat.data() + offsets[k], classes(k));
        }
        return result;
      }
      // Both sides of a position: for the Gini impurity of two classes, lower in the first
      // lane and upper in the second, each lane doing what score does, for half the division
      // instructions; otherwise score on each side.
      void scoreSides(const Flat& lower, const Flat& upper, double, double, double& lowerImpurity,
                      double& upperImpurity) const {
        if constexpr (SingleOutputClasses == 2 && IsGini<AddOutputImpurity>::value) {
          using SidePair = double __attribute__((vector_size(2 * sizeof(double))));
          const SidePair first = {lower[0], upper[0]};
          const SidePair second = {lower[1], upper[1]};
          SidePair total = {0.0, 0.0};
          total += first;
          total += second;
          if (total[0] > 0.0 && total[1] > 0.0) {
            SidePair result = {0.0, 0.0};
            Criterion::addTwoClassGini(result, first, second, total);
            lowerImpurity = result[0];
            upperImpurity = result[1];
            return;
          }
        }
        lowerImpurity = score(lower, 0, 0);
        upperImpurity = score(upper, 0, 0);
      }
    } ops{*this, offsets.data(), sortedLabels->memptr(), sortedLabels->n_rows,
          sortedWeights->memptr()};
    if constexpr (SingleOutputClasses == 0) {
      if (offsets[nOutputs] >= kMinLaneClasses) {
        LaneOps<AddOutputImpurity, FlatOps> laneOps{ops, sortedFeature->memptr(), candidate.end,
                                                    minLeafSize};
        return scanThresholds<false>(laneOps, candidate, minLeafSize);
      }
    }
    return scanThresholds<false>(ops, candidate, minLeafSize);
  }

  // With this many class weights over all outputs, the sides' scores are computed for several
  // positions at once; below it the scan's own order of work is cheaper.
  static constexpr size_t kMinLaneClasses = 4;

  // The flat scan that scores the sides of up to Criterion::kLanes upcoming positions at once,
  // one lane per position, each lane with the flat score's operations in its order. At a
  // position not yet scored it looks ahead for the next positions the scan will score (by the
  // scan's rules), builds each one's sides by adding the samples in between, in position order,
  // to a copy of the current sides, and scores them all; the scan's later calls at those
  // positions read the stored scores. The buffers live for one node's scan.
  template <void (*AddOutputImpurity)(double&, const double*, size_t), class FlatOps>
  struct LaneOps : FlatOps {
    using Flat = std::vector<double>;
    static constexpr size_t kLanes = Criterion::kLanes;

    const float* values;
    size_t end;
    size_t minLeafSize;
    size_t moved = 0;  // the position last moved to the lower side
    // Entry e of lane l at e * kLanes + l. Every lane holds the sides at lanesBase, except in
    // the entries of samples after it up to touchedEnd.
    std::vector<double> lowerLanes{};
    std::vector<double> upperLanes{};
    size_t lanesBase = 0;
    size_t touchedEnd = 0;
    std::array<size_t, kLanes> positions{};
    size_t filled = 0;  // lanes holding the sides of positions[0..filled)
    size_t next = 0;    // the lane of the next scored position
    std::array<double, kLanes> lowerScores{};
    std::array<double, kLanes> upperScores{};

    void moveSample(Flat& from, Flat& to, size_t pos) {
      FlatOps::moveSample(from, to, pos);
      moved = pos;
    }

    void scoreSides(const Flat& lower, const Flat& upper, double, double, double& lowerImpurity,
                    double& upperImpurity) {
      if (next == filled || positions[next] != moved) scoreAhead(lower, upper);
      lowerImpurity = lowerScores[next];
      upperImpurity = upperScores[next];
      ++next;
    }

    void scoreAhead(const Flat& lower, const Flat& upper) {
      findPositionsAhead();
      refreshLanes(lower, upper);
      size_t lane = 1;
      for (size_t pos = moved + 1; lane < filled && pos <= positions[filled - 1]; ++pos) {
        while (positions[lane] < pos) ++lane;
        // The scan itself rejects the label when it gets there.
        if (!moveAhead(pos, lane)) {
          filled = lane;
          break;
        }
        touchedEnd = pos;
      }
      const auto addLanes = LaneImpurity<AddOutputImpurity>::add;
      lowerScores.fill(0.0);
      upperScores.fill(0.0);
      for (size_t k = 0; k < this->outputs(); ++k) {
        addLanes(lowerScores.data(), lowerLanes.data() + this->offsets[k] * kLanes,
                 this->classes(k));
        addLanes(upperScores.data(), upperLanes.data() + this->offsets[k] * kLanes,
                 this->classes(k));
      }
    }

    // Every lane to the current sides: in full the first time, afterwards only in the entries
    // of the samples moved since (by the scan or ahead of it), which alone can differ.
    void refreshLanes(const Flat& lower, const Flat& upper) {
      if (lowerLanes.empty()) {
        const size_t entries = lower.size();
        lowerLanes.resize(entries * kLanes);
        upperLanes.resize(entries * kLanes);
        for (size_t e = 0; e < entries; ++e) copyToLanes(lower, upper, e);
      } else {
        for (size_t pos = lanesBase + 1; pos <= std::max(moved, touchedEnd); ++pos) {
          const unsigned long* sampleLabels = this->labels + pos * this->labelRows;
          for (size_t k = 0; k < this->outputs(); ++k) {
            if (sampleLabels[k] < this->classes(k)) {
              copyToLanes(lower, upper, this->offsets[k] + sampleLabels[k]);
            }
          }
        }
      }
      lanesBase = moved;
      touchedEnd = moved;
    }

    void copyToLanes(const Flat& lower, const Flat& upper, size_t entry) {
      std::fill_n(lowerLanes.begin() + entry * kLanes, kLanes, lower[entry]);
      std::fill_n(upperLanes.begin() + entry * kLanes, kLanes, upper[entry]);
    }

    // positions[0] is the current one; then the next positions that the scan scores.
    void findPositionsAhead() {
      filled = 0;
      next = 0;
      positions[filled++] = moved;
      for (size_t h = moved + 1; filled < kLanes && h < end && end - h >= minLeafSize; ++h) {
        if (!split_rules::finiteValue(values[h + 1]) || !split_rules::finiteValue(values[h])) break;
        if (split_rules::separable(values[h], values[h + 1])) positions[filled++] = h;
      }
    }

    // Moves the sample at pos in lanes firstLane.. as moveSample moves it; false, moving
    // nothing, when a label is out of range.
    bool moveAhead(size_t pos, size_t firstLane) {
      const double weight = this->weights[pos];
      const unsigned long* sampleLabels = this->labels + pos * this->labelRows;
      for (size_t k = 0; k < this->outputs(); ++k) {
        if (sampleLabels[k] >= this->classes(k)) return false;
      }
      for (size_t k = 0; k < this->outputs(); ++k) {
        const size_t entry = (this->offsets[k] + sampleLabels[k]) * kLanes;
        for (size_t l = firstLane; l < filled; ++l) {
          upperLanes[entry + l] -= weight;
          lowerLanes[entry + l] += weight;
        }
      }
      return true;
    }
  };

 protected:
  [[noreturn]] static void throwLabelAboveClassCount() {
    throw std::invalid_argument("ClassificationSplitter: label must be below the class count of its output");
  }

  // Statistics with one entry per output, numClasses[k] class weights for output k.
  bool hasClassShape(const Statistics& stats) const {
    if (stats.size() != nOutputs) return false;
    for (size_t k = 0; k < nOutputs; ++k) {
      if (stats[k].size() != numClasses[k]) return false;
    }
    return true;
  }
};

// The two criteria differ only in the impurity of a side; the positions are ignored.
template <double (*Impurity)(const std::vector<std::vector<double>>&),
          void (*AddOutputImpurity)(double&, const double*, size_t)>
class ClassificationCriterionSplitter : public ClassificationSplitter {
 public:
  using ClassificationSplitter::ClassificationSplitter;

  double score(const Statistics& stats, size_t, size_t) override { return Impurity(stats); }
  double score(const UnivariateSplitCandidate& candidate) override {
    return score(getStats(candidate), candidate.start, candidate.end);
  }
  bool findBestSplit(UnivariateSplitCandidate& candidate, size_t minLeafSize) override {
    return findBestSplitWith<AddOutputImpurity>(candidate, minLeafSize);
  }
};

class GiniSplitter final : public ClassificationCriterionSplitter<&Criterion::gini, &Criterion::addGini> {
 public:
  using ClassificationCriterionSplitter::ClassificationCriterionSplitter;
};

class EntropySplitter final : public ClassificationCriterionSplitter<&Criterion::entropy, &Criterion::addEntropy> {
 public:
  using ClassificationCriterionSplitter::ClassificationCriterionSplitter;
};
