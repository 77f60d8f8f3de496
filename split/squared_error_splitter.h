#pragma once
// Threshold splitter for real targets under squared error. A side's statistics
// hold, per output, exactly {sum w*y, sum w*y^2} in double; the side's weight is
// not part of them but comes from the weight prefix. Final, so the threshold scan
// calls its operations directly instead of through the virtual table.

#include <armadillo>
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

class SquaredErrorSplitter final : public Splitter<std::vector<double>, std::vector<float>> {
 public:
  using Base = Splitter<std::vector<double>, std::vector<float>>;
  using Statistics = std::vector<std::vector<double>>;

  // One row per output, one column per sorted position; not owned.
  const arma::Mat<float>* sortedTargets = nullptr;
  size_t nOutputs = 0;

  SquaredErrorSplitter() = default;
  SquaredErrorSplitter(const arma::Row<float>& sortedFeature, const arma::Row<float>& sortedWeights,
                       const arma::Mat<float>& sortedTargets)
      : Base(sortedFeature, sortedWeights, sortedTargets.n_rows),
        sortedTargets(&sortedTargets),
        nOutputs(sortedTargets.n_rows) {}

  UnivariateSplitCandidate makeRoot() override {
    const size_t n = sortedTargets->n_cols;
    Statistics stats = makeEmptyStats();
    for (size_t p = 0; p < n; ++p) {
      const double weight = (*sortedWeights)(p);
      for (size_t k = 0; k < nOutputs; ++k) {
        const double target = (*sortedTargets)(k, p);
        stats[k][0] += weight * target;
        stats[k][1] += (weight * target) * target;
      }
    }
    return cacheRoot(std::move(stats), n);
  }

  // Per output, the weighted mean of the targets.
  std::vector<float> predict(const UnivariateSplitCandidate& candidate) override {
    if (candidate.weightSum <= 0.0) {
      throw std::runtime_error("Not possible to have a partition of weight 0 for a decision tree");
    }
    const Statistics& stats = getStats(candidate);
    std::vector<float> prediction(nOutputs);
    for (size_t k = 0; k < nOutputs; ++k) {
      prediction[k] = static_cast<float>(stats.at(k).at(0) / candidate.weightSum);
    }
    return prediction;
  }

  double score(const Statistics& stats, size_t start, size_t end) override {
    return sideScore<true>(stats, start, end);
  }

  double score(const UnivariateSplitCandidate& candidate) override {
    return score(getStats(candidate), candidate.start, candidate.end);
  }

  // Unchecked reads over the outputs' sums laid end to end, {s, q} per output, when the
  // node lies inside every sorted row; the checked virtual scan otherwise. Both add and
  // subtract the same values in the same order.
  bool findBestSplit(UnivariateSplitCandidate& candidate, size_t minLeafSize) override {
    const bool inRange = scanStaysInRows(candidate) && candidate.end < sortedWeights->n_elem &&
                         candidate.end < sortedTargets->n_cols && nOutputs <= sortedTargets->n_rows &&
                         hasSumsShape(getStats(candidate));
    if (!inRange) return Base::findBestSplit(candidate, minLeafSize);
    if (nOutputs == 1) return flatScan<1>(candidate, minLeafSize);
    return flatScan<0>(candidate, minLeafSize);
  }

  Statistics makeEmptyStats() override { return Statistics(nOutputs, std::vector<double>(2, 0.0)); }

  void moveSample(Statistics& from, Statistics& to, size_t pos) override {
    transferSample<true>(from, to, pos);
  }

 private:
  // FixedOutputs: 0 for any number of outputs, else that number; then the running sums are
  // a fixed-size local array, which the scan can keep in registers.
  template <size_t FixedOutputs>
  bool flatScan(UnivariateSplitCandidate& candidate, size_t minLeafSize) {
    using Flat = std::conditional_t<FixedOutputs == 0, std::vector<double>,
                                    std::array<double, 2 * FixedOutputs>>;
    // Two doubles operated on lane by lane, exactly as two scalars.
    using SidePair = double __attribute__((vector_size(2 * sizeof(double))));
    struct FlatOps {
      const SquaredErrorSplitter& splitter;
      const float* targets;
      size_t targetRows;
      const float* weights;
      const double* prefix;

      size_t outputs() const { return FixedOutputs != 0 ? FixedOutputs : splitter.nOutputs; }
      Flat emptySide() const {
        Flat flat{};
        if constexpr (FixedOutputs == 0) flat.resize(2 * splitter.nOutputs);
        return flat;
      }
      Flat toScan(const Statistics& stats) const {
        Flat flat = emptySide();
        for (size_t k = 0; k < outputs(); ++k) {
          flat[2 * k] = stats[k][0];
          flat[2 * k + 1] = stats[k][1];
        }
        return flat;
      }
      Statistics fromScan(Flat&& flat) const {
        Statistics stats(splitter.nOutputs);
        for (size_t k = 0; k < splitter.nOutputs; ++k) stats[k] = {flat[2 * k], flat[2 * k + 1]};
        return stats;
      }
      void moveSample(Flat& from, Flat& to, size_t pos) const {
        const double weight = weights[pos];
        const float* sampleTargets = targets + pos * targetRows;
        for (size_t k = 0; k < outputs(); ++k) {
          const double target = sampleTargets[k];
          const double weighted = weight * target;
          from[2 * k] -= weighted;
          to[2 * k] += weighted;
          from[2 * k + 1] -= weighted * target;
          to[2 * k + 1] += weighted * target;
        }
      }
      double score(const Flat& flat, size_t start, size_t end) const {
        if (end < start) return 0.0;
        return scoreWithWeight(flat, prefix[end + 1] - prefix[start]);
      }
      double scoreWithWeight(const Flat& flat, double weight) const {
        if (weight <= 0.0) return 0.0;
        double result = 0.0;
        for (size_t k = 0; k < outputs(); ++k) {
          Criterion::addSquaredError(result, flat[2 * k], flat[2 * k + 1], weight);
        }
        return result;
      }
      // Both sides of a position at once, lower in the first lane and upper in the second:
      // each lane does what scoreWithWeight does, so the impurities are the same, for half the
      // division instructions.
      void scoreSides(const Flat& lower, const Flat& upper, double lowerWeight, double upperWeight,
                      double& lowerImpurity, double& upperImpurity) const {
        if (!(lowerWeight > 0.0 && upperWeight > 0.0)) {
          lowerImpurity = scoreWithWeight(lower, lowerWeight);
          upperImpurity = scoreWithWeight(upper, upperWeight);
          return;
        }
        const SidePair weight = {lowerWeight, upperWeight};
        SidePair result = {0.0, 0.0};
        for (size_t k = 0; k < outputs(); ++k) {
          Criterion::addSquaredError(result, SidePair{lower[2 * k], upper[2 * k]},
                                     SidePair{lower[2 * k + 1], upper[2 * k + 1]}, weight);
        }
        lowerImpurity = result[0];
        upperImpurity = result[1];
      }
    } ops{*this, sortedTargets->memptr(), sortedTargets->n_rows, sortedWeights->memptr(),
          weightPrefix.data()};
    return scanThresholds<false>(ops, candidate, minLeafSize);
  }

  // Statistics with one {s, q} pair per output.
  bool hasSumsShape(const Statistics& stats) const {
    if (stats.size() != nOutputs) return false;
    for (const std::vector<double>& sums : stats) {
      if (sums.size() != 2) return false;
    }
    return true;
  }

  template <bool CheckedAccess>
  double sideScore(const Statistics& stats, size_t start, size_t end) const {
    if (end < start) return Criterion::squaredError(stats, 0.0);
    const double weight = CheckedAccess ? weightPrefix.at(end + 1) - weightPrefix.at(start)
                                        : weightPrefix[end + 1] - weightPrefix[start];
    return Criterion::squaredError(stats, weight);
  }

  template <bool CheckedAccess>
  void transferSample(Statistics& from, Statistics& to, size_t pos) {
    const double weight = CheckedAccess ? (*sortedWeights)(pos) : sortedWeights->at(pos);
    for (size_t k = 0; k < nOutputs; ++k) {
      const double target = CheckedAccess ? (*sortedTargets)(k, pos) : sortedTargets->at(k, pos);
      const double weighted = weight * target;
      from[k][0] -= weighted;
      to[k][0] += weighted;
      from[k][1] -= weighted * target;
      to[k][1] += weighted * target;
    }
  }
};
