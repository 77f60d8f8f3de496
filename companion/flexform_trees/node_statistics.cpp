#include "companion/flexform_trees/node_statistics.h"

#include "tao/bin_metadata.h"

#include <stdexcept>
#include <utility>

namespace {

const char* const metadataOwner = "FlexformTrees";

template <typename Element>
bool sameColumnEverywhere(const arma::Mat<Element>& y, const SampleList& samples) {
  for (const unsigned long long sample : samples) {
    for (arma::uword output = 0; output < y.n_rows; ++output) {
      if (y(output, sample) != y(output, samples.front())) return false;
    }
  }
  return true;
}

// A trained univariate router as the node holds it; null when training learned nothing.
template <typename Discretizer>
Router keepIfTrained(std::unique_ptr<Discretizer> router) {
  if (!router->isTrained()) return nullptr;
  return Router(std::move(router));
}

FeatureInfo numericFeature(size_t feature) {
  return FeatureInfo{DiscretizerInputKind::Numeric, arma::Col<unsigned long long>{feature}};
}

}  // namespace

ClassificationStatistics::ClassificationStatistics(const arma::Mat<float>& X,
                                                   const arma::Mat<unsigned long>& y,
                                                   const arma::Row<float>& weights,
                                                   const Tree& tree)
    : SampleStatistics(X, weights, tree.innerParams),
      y(y),
      criterion(tree.criterion()),
      nClassesPerOutput(tree.nClassesPerOutput) {}

double SampleStatistics::weight(const SampleList& samples) const {
  double total = 0.0;
  for (const unsigned long long sample : samples) total += weights(sample);
  return total;
}

std::vector<std::vector<double>> ClassificationStatistics::classWeights(
    const SampleList& samples) const {
  std::vector<std::vector<double>> perOutput;
  for (const size_t classCount : nClassesPerOutput) perOutput.emplace_back(classCount, 0.0);
  for (const unsigned long long sample : samples) {
    const double w = weights(sample);
    for (size_t output = 0; output < perOutput.size(); ++output) {
      perOutput[output][y(output, sample)] += w;
    }
  }
  return perOutput;
}

double ClassificationStatistics::impurity(const SampleList& samples) const {
  const std::vector<std::vector<double>> perOutput = classWeights(samples);
  return criterion == LearningCriterion::Entropy ? Criterion::entropy(perOutput)
                                                 : Criterion::gini(perOutput);
}

bool ClassificationStatistics::pure(const SampleList& samples) const {
  return sameColumnEverywhere(y, samples);
}

Router ClassificationStatistics::trainRouter(const arma::Mat<float>& nodeX,
                                             const arma::uvec& nodeColumns,
                                             size_t feature) const {
  std::unique_ptr<ClassificationDiscretizer> router =
      makeClassificationDiscretizer(criterion, DiscretizerInputKind::Numeric);
  const std::vector<unsigned long> numClasses(nClassesPerOutput.begin(),
                                              nClassesPerOutput.end());
  trainClassificationDiscretizer(*router, numericFeature(feature), nodeX, y.cols(nodeColumns),
                                 numClasses, params.minLeafSize, params.minGainSplit,
                                 params.maxDepth, params.maxLeafNodes,
                                 arma::Row<float>(weights.cols(nodeColumns)));
  return keepIfTrained(std::move(router));
}

void ClassificationStatistics::resetNodeTables(Tree& tree, size_t nodeCount) const {
  tree.nodeClassWeights.assign(nodeCount, {});
}

void ClassificationStatistics::writeNodeStatistics(Tree& tree, size_t node,
                                                   const SampleList& samples) const {
  tree.nodeClassWeights[node] = classWeights(samples);
}

void ClassificationStatistics::writeBinMetadata(ShapeFunctionNode& node,
                                                const SampleList& samples) const {
  tao::refreshBinMetadata(
      node, samples, X, weights, metadataOwner,
      [&](size_t nBins) {
        node.binClassWeights.assign(nBins, classWeights({}));
        node.binRegressionStats.clear();
      },
      [&](size_t bin, unsigned long long sample, double w) {
        for (size_t output = 0; output < nClassesPerOutput.size(); ++output) {
          node.binClassWeights[bin][output][y(output, sample)] += w;
        }
      });
}

RegressionStatistics::RegressionStatistics(const arma::Mat<float>& X,
                                           const arma::Mat<float>& y,
                                           const arma::Row<float>& weights, const Tree& tree)
    : SampleStatistics(X, weights, tree.innerParams),
      y(y),
      useSquaredError(tree.criterion() == LearningCriterion::SquaredError) {}

std::vector<std::vector<double>> RegressionStatistics::targetSums(
    const SampleList& samples) const {
  std::vector<std::vector<double>> perOutput(y.n_rows, std::vector<double>(2, 0.0));
  for (const unsigned long long sample : samples) {
    const double w = weights(sample);
    for (arma::uword output = 0; output < y.n_rows; ++output) {
      const double value = y(output, sample);
      perOutput[output][0] += w * value;
      perOutput[output][1] += (w * value) * value;
    }
  }
  return perOutput;
}

AbsoluteErrorStats RegressionStatistics::absoluteErrorStats(const SampleList& samples,
                                                          size_t output) const {
  std::vector<float> values;
  std::vector<float> sampleWeights;
  values.reserve(samples.size());
  sampleWeights.reserve(samples.size());
  for (const unsigned long long sample : samples) {
    values.push_back(y(output, sample));
    sampleWeights.push_back(weights(sample));
  }
  return Criterion::absoluteError(values, sampleWeights);
}

double RegressionStatistics::impurity(const SampleList& samples) const {
  if (useSquaredError) return Criterion::squaredError(targetSums(samples), weight(samples));
  double total = 0.0;
  for (arma::uword output = 0; output < y.n_rows; ++output) {
    total += absoluteErrorStats(samples, output).meanAbsDeviation;
  }
  return total;
}

bool RegressionStatistics::pure(const SampleList& samples) const {
  return sameColumnEverywhere(y, samples);
}

Router RegressionStatistics::trainRouter(const arma::Mat<float>& nodeX,
                                         const arma::uvec& nodeColumns, size_t feature) const {
  const LearningCriterion criterion =
      useSquaredError ? LearningCriterion::SquaredError : LearningCriterion::AbsoluteError;
  std::unique_ptr<RegressionDiscretizer> router =
      makeRegressionDiscretizer(criterion, DiscretizerInputKind::Numeric);
  trainRegressionDiscretizer(*router, numericFeature(feature), nodeX,
                             arma::Mat<float>(y.cols(nodeColumns)), params.minLeafSize,
                             params.minGainSplit, params.maxDepth, params.maxLeafNodes,
                             arma::Row<float>(weights.cols(nodeColumns)));
  return keepIfTrained(std::move(router));
}

void RegressionStatistics::resetNodeTables(Tree& tree, size_t nodeCount) const {
  tree.leafValues.assign(nodeCount, {});
  tree.nodeTargetSums.assign(nodeCount, {});
  tree.nodeSampleCounts.assign(nodeCount, 0);
}

void RegressionStatistics::writeNodeStatistics(Tree& tree, size_t node,
                                               const SampleList& samples) const {
  const double totalWeight = weight(samples);
  const std::vector<std::vector<double>> sums = targetSums(samples);
  std::vector<double> values(y.n_rows, 0.0);
  std::vector<std::pair<float, float>> storedSums;
  for (arma::uword output = 0; output < y.n_rows; ++output) {
    if (useSquaredError) {
      values[output] = totalWeight > 0.0 ? sums[output][0] / totalWeight : 0.0;
      storedSums.emplace_back(static_cast<float>(sums[output][0]),
                              static_cast<float>(sums[output][1]));
    } else {
      values[output] = absoluteErrorStats(samples, output).median;
    }
  }
  tree.leafValues[node] = std::move(values);
  tree.nodeTargetSums[node] = std::move(storedSums);
  tree.nodeSampleCounts[node] = samples.size();
}

void RegressionStatistics::writeBinMetadata(ShapeFunctionNode& node,
                                            const SampleList& samples) const {
  tao::refreshBinMetadata(
      node, samples, X, weights, metadataOwner,
      [&](size_t nBins) {
        node.binClassWeights.clear();
        node.binRegressionStats.clear();
        if (useSquaredError) {
          node.binRegressionStats.assign(
              nBins, std::vector<std::vector<double>>(y.n_rows, std::vector<double>(2, 0.0)));
        }
      },
      [&](size_t bin, unsigned long long sample, double w) {
        if (!useSquaredError) return;
        for (arma::uword output = 0; output < y.n_rows; ++output) {
          const double value = y(output, sample);
          node.binRegressionStats[bin][output][0] += w * value;
          node.binRegressionStats[bin][output][1] += (w * value) * value;
        }
      });
}
