#pragma once
// Statistics of a set of samples, for the refinement adapters and for the companion's tree
// growth alike: per-output class weights, per-output target sums, the leaf values drawn from
// them, and the per-bin tables of a node's router.
//
// Samples are X columns. A sample's weight is read as float from the weight row and widened
// to double; every sum runs in sample order, with the outputs in ascending order within one
// sample, so the same samples give the same bits whoever asks. Reads of y and of the weight
// row are bounds-tested ("Mat::operator(): index out of bounds"); a label indexes its
// output's class table without a test, so it must lie below that output's class count.

#include "split/criterion.h"
#include "tao/flexform_model.h"

#include <armadillo>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace tao {

using SampleList = std::vector<unsigned long long>;
// Per output, per class: summed sample weight.
using ClassWeights = std::vector<std::vector<double>>;
// Per output: {sum w*y, sum (w*y)*y}.
using TargetSums = std::vector<std::vector<double>>;

double totalWeight(const SampleList& samples, const arma::Row<float>& weights);

// One list of zeros per output, shaped by the class counts.
ClassWeights zeroClassWeights(const std::vector<size_t>& nClassesPerOutput);
// Adds `weight` to the class of `sample` in every output that `classWeights` holds.
void addClassWeight(ClassWeights& classWeights, const arma::Mat<unsigned long>& labels,
                    unsigned long long sample, double weight);
ClassWeights classWeights(const SampleList& samples, const arma::Mat<unsigned long>& labels,
                          const arma::Row<float>& weights,
                          const std::vector<size_t>& nClassesPerOutput);

// {0, 0} for each of `nOutputs` outputs.
TargetSums zeroTargetSums(size_t nOutputs);
// Adds the weighted target of `sample` to every output that `sums` holds.
void addTargetSums(TargetSums& sums, const arma::Mat<float>& targets, unsigned long long sample,
                   double weight);

struct WeightedTargetSums {
  double totalWeight = 0.0;
  TargetSums sums;
};
// The total weight and the target sums of the first `nOutputs` rows, in one pass.
WeightedTargetSums weightedTargetSums(const SampleList& samples, const arma::Mat<float>& targets,
                                      const arma::Row<float>& weights, size_t nOutputs);

// The weighted median and mean absolute deviation of each of the first `nOutputs` rows.
std::vector<AbsoluteErrorStats> absoluteErrorStats(const SampleList& samples,
                                                   const arma::Mat<float>& targets,
                                                   const arma::Row<float>& weights,
                                                   size_t nOutputs);

// What a regression leaf stores: its value per output (weighted mean under squared error,
// weighted median otherwise) and, under squared error only, its target sums narrowed to float.
struct RegressionLeafStatistics {
  std::vector<double> values;
  std::vector<std::pair<float, float>> storedSums;
};
RegressionLeafStatistics regressionLeafStatistics(const SampleList& samples,
                                                  const arma::Mat<float>& targets,
                                                  const arma::Row<float>& weights,
                                                  size_t nOutputs, bool useSquaredError);

// The per-bin metadata of a node that has just received a router: per router bin (not per
// child), the number, the summed weight and the class weights of the node's samples; only a
// router that is not a threshold router bins the other X columns too. `ownerName` begins the messages "accepted
// router has no discretizer" (before anything changes) and "accepted router bin out of
// range"; a sample that fails leaves the tables as accumulated before it. The target tables
// are emptied after the samples are counted.
void refreshClassificationBinMetadata(ShapeFunctionNode& node, const SampleList& samples,
                                      const arma::Mat<float>& X,
                                      const arma::Mat<unsigned long>& labels,
                                      const arma::Row<float>& weights,
                                      const std::vector<size_t>& nClassesPerOutput,
                                      const std::string& ownerName);
// The same with the target sums of every row of `targets` under squared error and no target
// table otherwise. The class tables are emptied before the samples are counted.
void refreshRegressionBinMetadata(ShapeFunctionNode& node, const SampleList& samples,
                                  const arma::Mat<float>& X, const arma::Mat<float>& targets,
                                  const arma::Row<float>& weights, bool useSquaredError,
                                  const std::string& ownerName);

}  // namespace tao
