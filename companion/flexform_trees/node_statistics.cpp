/*
 * Supplies the per-node statistics the tree grower asks for: one class for classification and one
 * for regression, over a shared base holding X, the weights and the router parameters. An object
 * serves whichever columns it was built on, and gather copies chosen sample columns so that a
 * node's own statistics object can be built over them. weightedImpurity and pure judge a node and
 * its candidate bins, and trainRouter trains one univariate discretizer on a feature row.
 * sizeNodeTables, writeNodeStatistics and writeBinMetadata fill the tree's per-node tables and an
 * internal node's bin metadata.
 */
#include "companion/flexform_trees/node_statistics.h"

#include "discretizers/factories.h"

#include <utility>

namespace {

// Passed with every bin-metadata refresh as the owning module's name.
const char* const metadataOwner = "FlexformTrees";

// Compares every output of each sample with the first sample's. An empty list passes without
// calling front(), and a difference in any output row makes the list impure.
template <typename Element>
bool sameColumnEverywhere(const arma::Mat<Element>& y, const SampleList& samples) {
  for (const unsigned long long sample : samples) {
    for (arma::uword output = 0; output < y.n_rows; ++output) {
      if (y(output, sample) != y(output, samples.front())) return false;
    }
  }
  return true;
}

// A trained univariate router as the node holds it; null when training learned nothing. The
// stop check served its training only: the tree keeps the router long after the fit.
template <typename Discretizer>
Router keepIfTrained(std::unique_ptr<Discretizer> router) {
  // The check is cleared before the trained test, so no router leaves here still holding the fit's
  // check; an untrained router is dropped.
  if (auto* stoppable = dynamic_cast<StoppableTraining*>(router.get())) stoppable->stopCheck = {};
  if (!router->isTrained()) return nullptr;
  return Router(std::move(router));
}

// One router training on a node of many samples can take seconds, so it asks the fit's check.
void askDuringTraining(InnerDiscretizerBase& router, const StopCheck& stopCheck) {
  // Routers that do not support stopping are trained without the check.
  if (auto* stoppable = dynamic_cast<StoppableTraining*>(&router)) stoppable->stopCheck = stopCheck;
}

// Each router reads a single numeric feature row of X, named by its index.
FeatureInfo numericFeature(size_t feature) {
  return FeatureInfo{DiscretizerInputKind::Numeric, arma::Col<unsigned long long>{feature}};
}

template <typename Labels>
GatheredSamples<Labels> gatherColumns(const arma::Mat<float>& X, const Labels& y,
                                      const arma::Row<float>& weights, const arma::uvec& columns) {
  // cols copies the chosen columns in the given order, so local column i of X, y and the weights
  // is the i-th listed sample.
  return GatheredSamples<Labels>{X.cols(columns), y.cols(columns), weights.cols(columns)};
}

}  // namespace

// trainingClassCounts holds the same counts as nClassesPerOutput, in the container that router
// training takes.
ClassificationStatistics::ClassificationStatistics(const arma::Mat<float>& X,
                                                   const arma::Mat<unsigned long>& y,
                                                   const arma::Row<float>& weights,
                                                   const Tree& tree)
    : SampleStatistics(X, weights, tree.innerParams),
      y(y),
      criterion(tree.criterion()),
      nClassesPerOutput(tree.nClassesPerOutput),
      trainingClassCounts(nClassesPerOutput.begin(), nClassesPerOutput.end()) {}

GatheredSamples<ClassificationStatistics::Labels> ClassificationStatistics::gather(
    const arma::uvec& columns) const {
  return gatherColumns(X, y, weights, columns);
}

double SampleStatistics::weight(const SampleList& samples) const {
  return tao::totalWeight(samples, weights);
}

double ClassificationStatistics::weightedImpurity(const SampleList& samples) const {
  // The impurity of the class-weight distribution is multiplied by the samples' weight. The parent
  // and the bins are then on one scale, so subtracting the bins' sum from the parent's gives the
  // weighted decrease.
  const tao::ClassWeights perOutput = tao::classWeights(samples, y, weights, nClassesPerOutput);
  const double impurity = criterion == LearningCriterion::Entropy ? Criterion::entropy(perOutput)
                                                                  : Criterion::gini(perOutput);
  return weight(samples) * impurity;
}

bool ClassificationStatistics::pure(const SampleList& samples) const {
  return sameColumnEverywhere(y, samples);
}

Router ClassificationStatistics::trainRouter(size_t feature, const StopCheck& stopCheck) const {
  // Each call builds and trains a fresh router over all the columns this object holds, which in
  // the grower are a node's gathered samples.
  std::unique_ptr<ClassificationDiscretizer> router =
      makeClassificationDiscretizer(criterion, DiscretizerInputKind::Numeric);
  askDuringTraining(*router, stopCheck);
  trainClassificationDiscretizer(*router, numericFeature(feature), X, y, trainingClassCounts,
                                 params.minLeafSize, params.minGainSplit, params.maxDepth,
                                 params.maxLeafNodes, weights);
  return keepIfTrained(std::move(router));
}

void ClassificationStatistics::sizeNodeTables(Tree& tree, size_t nodeCount) const {
  tree.nodeClassWeights.resize(nodeCount);
}

void ClassificationStatistics::writeNodeStatistics(Tree& tree, size_t node,
                                                   const SampleList& samples) const {
  tree.nodeClassWeights[node] = tao::classWeights(samples, y, weights, nClassesPerOutput);
}

void ClassificationStatistics::writeBinMetadata(ShapeFunctionNode& node,
                                                const SampleList& samples) const {
  tao::refreshClassificationBinMetadata(node, samples, X, y, weights, nClassesPerOutput,
                                        metadataOwner);
}

// Any criterion other than squared error is treated as absolute error, both here and when routers
// are trained.
RegressionStatistics::RegressionStatistics(const arma::Mat<float>& X,
                                           const arma::Mat<float>& y,
                                           const arma::Row<float>& weights, const Tree& tree)
    : SampleStatistics(X, weights, tree.innerParams),
      y(y),
      useSquaredError(tree.criterion() == LearningCriterion::SquaredError) {}

GatheredSamples<RegressionStatistics::Labels> RegressionStatistics::gather(
    const arma::uvec& columns) const {
  return gatherColumns(X, y, weights, columns);
}

double RegressionStatistics::weightedImpurity(const SampleList& samples) const {
  // Squared error is the per-output error at the weighted mean, scaled by the total weight
  // gathered in the same pass.
  if (useSquaredError) {
    // The pass over the targets sums the weights too, in the order weight() does.
    const tao::WeightedTargetSums weighted = tao::weightedTargetSums(samples, y, weights, y.n_rows);
    return weighted.totalWeight * Criterion::squaredError(weighted.sums, weighted.totalWeight);
  }
  // Absolute error sums each output's mean absolute deviation, then scales the sum by the samples'
  // weight, so outputs count equally.
  double total = 0.0;
  for (const AbsoluteErrorStats& stats : tao::absoluteErrorStats(samples, y, weights, y.n_rows)) {
    total += stats.meanAbsDeviation;
  }
  return weight(samples) * total;
}

bool RegressionStatistics::pure(const SampleList& samples) const {
  return sameColumnEverywhere(y, samples);
}

Router RegressionStatistics::trainRouter(size_t feature, const StopCheck& stopCheck) const {
  const LearningCriterion criterion =
      useSquaredError ? LearningCriterion::SquaredError : LearningCriterion::AbsoluteError;
  std::unique_ptr<RegressionDiscretizer> router =
      makeRegressionDiscretizer(criterion, DiscretizerInputKind::Numeric);
  askDuringTraining(*router, stopCheck);
  trainRegressionDiscretizer(*router, numericFeature(feature), X, y, params.minLeafSize,
                             params.minGainSplit, params.maxDepth, params.maxLeafNodes, weights);
  return keepIfTrained(std::move(router));
}

void RegressionStatistics::sizeNodeTables(Tree& tree, size_t nodeCount) const {
  tree.leafValues.resize(nodeCount);
  tree.nodeTargetSums.resize(nodeCount);
  // New entries of the sample-count table start at 0 until their node is written.
  tree.nodeSampleCounts.resize(nodeCount, 0);
}

void RegressionStatistics::writeNodeStatistics(Tree& tree, size_t node,
                                               const SampleList& samples) const {
  tao::RegressionLeafStatistics leaf =
      tao::regressionLeafStatistics(samples, y, weights, y.n_rows, useSquaredError);
  tree.leafValues[node] = std::move(leaf.values);
  tree.nodeTargetSums[node] = std::move(leaf.storedSums);
  tree.nodeSampleCounts[node] = samples.size();
}

void RegressionStatistics::writeBinMetadata(ShapeFunctionNode& node,
                                            const SampleList& samples) const {
  tao::refreshRegressionBinMetadata(node, samples, X, y, weights, useSquaredError, metadataOwner);
}
