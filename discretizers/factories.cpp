/*
 * Turns a split criterion and an input kind into a new, untrained discretizer, and trains one on
 * the rows of a logical feature. Categorical input gets the categorical class, built with the
 * criterion. Numeric input gets the class that numeric_discretizers.h maps the criterion to, built
 * with no arguments. The FeatureInfo overloads reduce the record to a kind and reuse the kind
 * overloads. The train helpers call Train on a copy of the record's rows.
 */
#include "discretizers/factories.h"

#include "discretizers/categorical_discretizer.h"
#include "discretizers/numeric_discretizers.h"

#include <stdexcept>

std::unique_ptr<ClassificationDiscretizer> makeClassificationDiscretizer(
    LearningCriterion criterion, DiscretizerInputKind kind) {
  // An enum value outside the two named cases falls out of the switch to the throw below; calls
  // through kindOf never reach it.
  switch (kind) {
    case DiscretizerInputKind::Categorical:
      return std::make_unique<CategoricalClassificationDiscretizer>(criterion);
    case DiscretizerInputKind::Numeric:
      // The helper passes a DiscretizerClass tag whose type is the chosen class, so Gini yields a
      // GiniUnivariateDiscretizer; a criterion other than Entropy or Gini throws
      // std::invalid_argument before anything is allocated.
      return withNumericClassificationClass(
          criterion, [](auto chosen) -> std::unique_ptr<ClassificationDiscretizer> {
            return std::make_unique<typename decltype(chosen)::type>();
          });
  }
  throw std::invalid_argument("makeClassificationDiscretizer: unsupported DiscretizerInputKind");
}

std::unique_ptr<RegressionDiscretizer> makeRegressionDiscretizer(LearningCriterion criterion,
                                                                 DiscretizerInputKind kind) {
  switch (kind) {
    case DiscretizerInputKind::Categorical:
      return std::make_unique<CategoricalRegressionDiscretizer>(criterion);
    case DiscretizerInputKind::Numeric:
      // The same choice for regression: SquaredError or AbsoluteError, with any other criterion
      // throwing.
      return withNumericRegressionClass(
          criterion, [](auto chosen) -> std::unique_ptr<RegressionDiscretizer> {
            return std::make_unique<typename decltype(chosen)::type>();
          });
  }
  throw std::invalid_argument("makeRegressionDiscretizer: unsupported DiscretizerInputKind");
}

namespace {

// The record's kind only picks the class; every value but Categorical means numeric.
DiscretizerInputKind kindOf(const FeatureInfo& info) {
  // Only the two named cases reach the factories' switch, so a record with an unnamed kind value
  // gets a numeric discretizer rather than the throw.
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
  // Any change Train makes to its rows argument lands in this local copy and is dropped on return.
  discretizer.Train(X, features, y, minLeafSize, minGainSplit, maxDepth, maxLeafNodes,
                    sample_weight);
}
