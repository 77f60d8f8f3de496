/*
 * Train entry points for the categorical discretizers. Each constructor restricts the criterion to
 * its task. Each Train validates its inputs, adopts the indicator rows, builds the task's splitter
 * and grows the chain. Every check runs before adoptIndicatorRows, so a Train that throws on bad
 * input leaves the previously trained chain and its rows untouched.
 */
#include "discretizers/categorical_discretizer.h"

#include <cstdint>
#include <stdexcept>

CategoricalClassificationDiscretizer::CategoricalClassificationDiscretizer(
    LearningCriterion criterion)
    : criterion(criterion) {
  // Accepts only the criteria whose underlying values are 0 and 1, which the message names as Gini
  // and Entropy.
  if (static_cast<std::uint32_t>(criterion) > 1) {
    throw std::invalid_argument("CategoricalClassificationDiscretizer requires Gini or Entropy");
  }
}

void CategoricalClassificationDiscretizer::Train(
    const arma::Mat<float>& X, arma::Col<unsigned long long>& features,
    const arma::Mat<unsigned long>& y, const std::vector<unsigned long>& numClasses,
    unsigned long minLeafSize, double minGainSplit, unsigned long maxDepth,
    unsigned long maxLeafNodes, const arma::Row<float>& sample_weight) {
  requireLabelColumns(X, y.n_cols);
  requireClassCountPerOutput(y, numClasses);
  requireTwoClassesPerOutput(numClasses);
  requireIndicatorRows(X, features);
  // Yields one weight per X column, or throws when sample_weight's length does not match X.n_cols.
  const arma::Row<float> weights = trainingWeights(X, sample_weight);
  requireLabelsBelowClassCounts(y, numClasses);

  // Clears the trained flag and replaces featureIndices; the splitter built next reads these rows,
  // so adoption must come first.
  adoptIndicatorRows(features);
  CategoricalClassificationSplitter splitter(X, weights, featureIndices, y, numClasses, criterion);
  // Passes the stop check to the splitter, builds the chain, then fills one bin per leaf plus the
  // empty no-indicator bin.
  growChain(X, splitter, minLeafSize, minGainSplit, maxDepth, maxLeafNodes);
}

CategoricalRegressionDiscretizer::CategoricalRegressionDiscretizer(LearningCriterion criterion)
    : criterion(criterion) {
  if (criterion != LearningCriterion::SquaredError && criterion != LearningCriterion::AbsoluteError) {
    throw std::invalid_argument(
        "CategoricalRegressionDiscretizer requires SquaredError or AbsoluteError");
  }
}

void CategoricalRegressionDiscretizer::Train(const arma::Mat<float>& X,
                                             arma::Col<unsigned long long>& features,
                                             const arma::Mat<float>& y, unsigned long minLeafSize,
                                             double minGainSplit, unsigned long maxDepth,
                                             unsigned long maxLeafNodes,
                                             const arma::Row<float>& sample_weight) {
  // Regression has no class tables, so the only label check is one label column per X column.
  requireLabelColumns(X, y.n_cols);
  requireIndicatorRows(X, features);
  const arma::Row<float> weights = trainingWeights(X, sample_weight);

  // Same order as classification: rows are adopted only after every check has passed.
  adoptIndicatorRows(features);
  CategoricalRegressionSplitter splitter(X, weights, featureIndices, y, criterion);
  growChain(X, splitter, minLeafSize, minGainSplit, maxDepth, maxLeafNodes);
}
