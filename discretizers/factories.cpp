#include "discretizers/factories.h"

#include "discretizers/categorical_discretizer.h"
#include "discretizers/univariate_discretizer.h"
#include "split/absolute_error_splitter.h"
#include "split/classification_splitter.h"
#include "split/squared_error_splitter.h"

#include <stdexcept>

std::unique_ptr<ClassificationDiscretizer> makeClassificationDiscretizer(
    LearningCriterion criterion, DiscretizerInputKind kind) {
  switch (kind) {
    case DiscretizerInputKind::Categorical:
      return std::make_unique<CategoricalClassificationDiscretizer>(criterion);
    case DiscretizerInputKind::Numeric:
      if (criterion == LearningCriterion::Entropy) {
        return std::make_unique<UnivariateClassificationDiscretizer<EntropySplitter>>();
      }
      if (criterion == LearningCriterion::Gini) {
        return std::make_unique<UnivariateClassificationDiscretizer<GiniSplitter>>();
      }
      throw std::invalid_argument(
          "makeClassificationDiscretizer: numeric input requires Entropy or Gini");
  }
  throw std::invalid_argument("makeClassificationDiscretizer: unsupported DiscretizerInputKind");
}

std::unique_ptr<RegressionDiscretizer> makeRegressionDiscretizer(LearningCriterion criterion,
                                                                 DiscretizerInputKind kind) {
  switch (kind) {
    case DiscretizerInputKind::Categorical:
      return std::make_unique<CategoricalRegressionDiscretizer>(criterion);
    case DiscretizerInputKind::Numeric:
      if (criterion == LearningCriterion::SquaredError) {
        return std::make_unique<UnivariateRegressionDiscretizer<SquaredErrorSplitter>>();
      }
      if (criterion == LearningCriterion::AbsoluteError) {
        return std::make_unique<UnivariateRegressionDiscretizer<AbsoluteErrorSplitter>>();
      }
      throw std::invalid_argument(
          "makeRegressionDiscretizer: numeric input requires SquaredError or AbsoluteError");
  }
  throw std::invalid_argument("makeRegressionDiscretizer: unsupported DiscretizerInputKind");
}

namespace {

// The record's kind only picks the class; every value but Categorical means numeric.
DiscretizerInputKind kindOf(const FeatureInfo& info) {
  return info.kind == DiscretizerInputKind::Categorical ? DiscretizerInputKind::Categorical
                                                        : DiscretizerInputKind::Numeric;
}

}  // namespace

std::unique_ptr<ClassificationDiscretizer> makeClassificationDiscretizer(
    LearningCriterion criterion, const FeatureInfo& info) {
  return makeClassificationDiscretizer(criterion, kindOf(info));
}

std::unique_ptr<RegressionDiscretizer> makeRegressionDiscretizer(LearningCriterion criterion,
                                                                 const FeatureInfo& info) {
  return makeRegressionDiscretizer(criterion, kindOf(info));
}

void trainClassificationDiscretizer(ClassificationDiscretizer& discretizer,
                                    const FeatureInfo& info, const arma::Mat<float>& X,
                                    const arma::Mat<unsigned long>& y,
                                    const std::vector<unsigned long>& numClasses,
                                    unsigned long minLeafSize, double minGainSplit,
                                    unsigned long maxDepth, unsigned long maxLeafNodes,
                                    const arma::Row<float>& sample_weight) {
  // Train takes its rows by non-const reference; the caller's record stays untouched.
  arma::Col<unsigned long long> features = info.featureIndices;
  discretizer.Train(X, features, y, numClasses, minLeafSize, minGainSplit, maxDepth,
                    maxLeafNodes, sample_weight);
}

void trainRegressionDiscretizer(RegressionDiscretizer& discretizer, const FeatureInfo& info,
                                const arma::Mat<float>& X, const arma::Mat<float>& y,
                                unsigned long minLeafSize, double minGainSplit,
                                unsigned long maxDepth, unsigned long maxLeafNodes,
                                const arma::Row<float>& sample_weight) {
  arma::Col<unsigned long long> features = info.featureIndices;
  discretizer.Train(X, features, y, minLeafSize, minGainSplit, maxDepth, maxLeafNodes,
                    sample_weight);
}
