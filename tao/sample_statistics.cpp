/*
 * Computes weighted statistics of a list of samples: the total weight, per-output class weights,
 * per-output target sums, absolute-error statistics, the leaf values drawn from them, and per-bin
 * tables for a node that has a router. Each table starts as zeros and is filled by an add step,
 * one sample at a time in list order. Both refresh entry points share refreshBinMetadata. It bins
 * each sample through ColumnBins, counts the sample and adds its weight, then passes it to a
 * callback that fills the caller's own table.
 */
#include "tao/sample_statistics.h"

#include "tao/threshold_walk.h"

#include <stdexcept>

namespace tao {

namespace {

// Per router bin, the number and the summed weight of the node's samples; `resetTables(nBins)`
// sizes the task's own tables once those are zeroed, `addSample(bin, column, weight)` adds one
// sample to them. Nothing is rolled back when a sample fails: the tables keep what was
// accumulated before it.
template <typename ResetTables, typename AddSample>
void refreshBinMetadata(ShapeFunctionNode& node, const SampleList& samples,
                        const arma::Mat<float>& X, const arma::Row<float>& weights,
                        const std::string& ownerName, ResetTables resetTables,
                        AddSample addSample) {
  // Checked before any table is touched, so a node without a discretizer keeps its tables as they
  // were.
  if (!node.innerDiscretizer) {
    throw std::runtime_error(ownerName + ": accepted router has no discretizer");
  }
  // A router that is not a threshold router transforms all of X here, and any error it raises
  // comes before the tables are reset.
  const ColumnBins bins(*node.innerDiscretizer, X);
  // The bin count comes from binToPartition, so any router bin at or past its size is rejected
  // below.
  const size_t nBins = node.binToPartition.size();
  node.binSampleCounts.assign(nBins, 0);
  node.binWeights.assign(nBins, 0.0);
  resetTables(nBins);
  for (size_t i = 0; i < samples.size(); ++i) {
    // With kStepsAhead 16, step 0 prefetches the value of sample 16; the last 16 samples get no
    // prefetch.
    if (i + kStepsAhead < samples.size()) bins.prefetch(samples[i + kStepsAhead]);
    const unsigned long long sample = samples[i];
    const size_t bin = bins(sample);
    // Tested before any write for this sample, so a failing sample adds nothing to any table.
    if (bin >= nBins) {
      throw std::runtime_error(ownerName + ": accepted router bin out of range");
    }
    node.binSampleCounts[bin] += 1;
    const double weight = weights(sample);
    node.binWeights[bin] += weight;
    addSample(bin, sample, weight);
  }
}

}  // namespace

double totalWeight(const SampleList& samples, const arma::Row<float>& weights) {
  double total = 0.0;
  // Each float weight is widened and added in double, in list order; an empty list gives 0.
  for (const unsigned long long sample : samples) total += weights(sample);
  return total;
}

ClassWeights zeroClassWeights(const std::vector<size_t>& nClassesPerOutput) {
  ClassWeights zeros;
  zeros.reserve(nClassesPerOutput.size());
  // Class counts {2, 3} give {{0, 0}, {0, 0, 0}}.
  for (const size_t classCount : nClassesPerOutput) zeros.emplace_back(classCount, 0.0);
  return zeros;
}

void addClassWeight(ClassWeights& classWeights, const arma::Mat<unsigned long>& labels,
                    unsigned long long sample, double weight) {
  for (size_t output = 0; output < classWeights.size(); ++output) {
    // The label indexes the class table without a bounds test, so it must lie below that output's
    // class count.
    classWeights[output][labels(output, sample)] += weight;
  }
}

ClassWeights classWeights(const SampleList& samples, const arma::Mat<unsigned long>& labels,
                          const arma::Row<float>& weights,
                          const std::vector<size_t>& nClassesPerOutput) {
  ClassWeights perOutput = zeroClassWeights(nClassesPerOutput);
  for (const unsigned long long sample : samples) {
    addClassWeight(perOutput, labels, sample, weights(sample));
  }
  return perOutput;
}

TargetSums zeroTargetSums(size_t nOutputs) {
  return TargetSums(nOutputs, std::vector<double>{0.0, 0.0});
}

void addTargetSums(TargetSums& sums, const arma::Mat<float>& targets, unsigned long long sample,
                   double weight) {
  for (size_t output = 0; output < sums.size(); ++output) {
    const double target = targets(output, sample);
    sums[output][0] += weight * target;
    // The product order (w*y)*y stays fixed so that equal inputs give equal bits; w = 2 and y = 3
    // add 6 and 18.
    sums[output][1] += (weight * target) * target;
  }
}

WeightedTargetSums weightedTargetSums(const SampleList& samples, const arma::Mat<float>& targets,
                                      const arma::Row<float>& weights, size_t nOutputs) {
  // One pass gathers both the total weight and the sums.
  WeightedTargetSums result{0.0, zeroTargetSums(nOutputs)};
  for (const unsigned long long sample : samples) {
    const double weight = weights(sample);
    result.totalWeight += weight;
    addTargetSums(result.sums, targets, sample, weight);
  }
  return result;
}

std::vector<AbsoluteErrorStats> absoluteErrorStats(const SampleList& samples,
                                                   const arma::Mat<float>& targets,
                                                   const arma::Row<float>& weights,
                                                   size_t nOutputs) {
  // The weights are gathered once and reused for every output, and `values` is refilled for each
  // output.
  std::vector<float> sampleWeights;
  sampleWeights.reserve(samples.size());
  for (const unsigned long long sample : samples) sampleWeights.push_back(weights(sample));
  std::vector<AbsoluteErrorStats> perOutput;
  perOutput.reserve(nOutputs);
  std::vector<float> values(samples.size());
  for (size_t output = 0; output < nOutputs; ++output) {
    for (size_t i = 0; i < samples.size(); ++i) values[i] = targets(output, samples[i]);
    perOutput.push_back(Criterion::absoluteError(values, sampleWeights));
  }
  return perOutput;
}

RegressionLeafStatistics regressionLeafStatistics(const SampleList& samples,
                                                  const arma::Mat<float>& targets,
                                                  const arma::Row<float>& weights,
                                                  size_t nOutputs, bool useSquaredError) {
  RegressionLeafStatistics leaf;
  leaf.values.resize(nOutputs);
  // Under absolute error the leaf value is the weighted median and storedSums stays empty.
  if (!useSquaredError) {
    const std::vector<AbsoluteErrorStats> perOutput =
        absoluteErrorStats(samples, targets, weights, nOutputs);
    for (size_t output = 0; output < nOutputs; ++output) {
      leaf.values[output] = perOutput[output].median;
    }
    return leaf;
  }
  const WeightedTargetSums weighted = weightedTargetSums(samples, targets, weights, nOutputs);
  leaf.storedSums.reserve(nOutputs);
  for (size_t output = 0; output < nOutputs; ++output) {
    const std::vector<double>& sums = weighted.sums[output];
    // Weights 1 and 3 on targets 2 and 4 give 14 / 4 = 3.5; a zero total weight gives 0 instead of
    // a division.
    leaf.values[output] = weighted.totalWeight > 0 ? sums[0] / weighted.totalWeight : 0.0;
    // The double sums are narrowed to float only for storage; the leaf value above uses the double
    // sums.
    leaf.storedSums.emplace_back(static_cast<float>(sums[0]), static_cast<float>(sums[1]));
  }
  return leaf;
}

void refreshClassificationBinMetadata(ShapeFunctionNode& node, const SampleList& samples,
                                      const arma::Mat<float>& X,
                                      const arma::Mat<unsigned long>& labels,
                                      const arma::Row<float>& weights,
                                      const std::vector<size_t>& nClassesPerOutput,
                                      const std::string& ownerName) {
  refreshBinMetadata(
      node, samples, X, weights, ownerName,
      [&](size_t nBins) {
        // Every bin gets its own zero table, with one list per output.
        node.binClassWeights.assign(nBins, zeroClassWeights(nClassesPerOutput));
      },
      [&](size_t bin, unsigned long long sample, double weight) {
        addClassWeight(node.binClassWeights[bin], labels, sample, weight);
      });
  // Only after the loop: a refresh that fails part-way leaves these as they were.
  node.binRegressionStats.clear();
}

void refreshRegressionBinMetadata(ShapeFunctionNode& node, const SampleList& samples,
                                  const arma::Mat<float>& X, const arma::Mat<float>& targets,
                                  const arma::Row<float>& weights, bool useSquaredError,
                                  const std::string& ownerName) {
  refreshBinMetadata(
      node, samples, X, weights, ownerName,
      [&](size_t nBins) {
        // Runs after the discretizer check and the transform, so a failure there leaves the class
        // tables in place.
        node.binClassWeights.clear();
        if (useSquaredError) {
          // The sums are sized by every row of targets, not by a separate output count.
          node.binRegressionStats.assign(nBins, zeroTargetSums(targets.n_rows));
        } else {
          node.binRegressionStats.clear();
        }
      },
      [&](size_t bin, unsigned long long sample, double weight) {
        // Under absolute error each bin keeps only its count and weight.
        if (useSquaredError) addTargetSums(node.binRegressionStats[bin], targets, sample, weight);
      });
}

}  // namespace tao
