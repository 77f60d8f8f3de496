#pragma once
// The concrete numeric discretizers, one per split criterion, and the one mapping from a
// criterion to its class. The factories and the Python classes both pick through it, so a
// criterion names the same class everywhere.

#include "discretizers/univariate_discretizer.h"
#include "split/absolute_error_splitter.h"
#include "split/classification_splitter.h"
#include "split/learning_criterion.h"
#include "split/squared_error_splitter.h"

#include <stdexcept>

using GiniUnivariateDiscretizer = UnivariateClassificationDiscretizer<GiniSplitter>;
using EntropyUnivariateDiscretizer = UnivariateClassificationDiscretizer<EntropySplitter>;
using SquaredErrorUnivariateDiscretizer = UnivariateRegressionDiscretizer<SquaredErrorSplitter>;
using AbsoluteErrorUnivariateDiscretizer = UnivariateRegressionDiscretizer<AbsoluteErrorSplitter>;

// A class passed as a value, so that a generic callable can name it.
template <class Discretizer>
struct DiscretizerClass {
  using type = Discretizer;
};

// `use(DiscretizerClass<C>{})` for the numeric classification class C of `criterion`;
// std::invalid_argument for a criterion other than Entropy or Gini.
template <class Use>
decltype(auto) withNumericClassificationClass(LearningCriterion criterion, Use&& use) {
  if (criterion == LearningCriterion::Entropy) return use(DiscretizerClass<EntropyUnivariateDiscretizer>{});
  if (criterion == LearningCriterion::Gini) return use(DiscretizerClass<GiniUnivariateDiscretizer>{});
  throw std::invalid_argument("makeClassificationDiscretizer: numeric input requires Entropy or Gini");
}

// The same for regression: SquaredError or AbsoluteError.
template <class Use>
decltype(auto) withNumericRegressionClass(LearningCriterion criterion, Use&& use) {
  if (criterion == LearningCriterion::SquaredError) {
    return use(DiscretizerClass<SquaredErrorUnivariateDiscretizer>{});
  }
  if (criterion == LearningCriterion::AbsoluteError) {
    return use(DiscretizerClass<AbsoluteErrorUnivariateDiscretizer>{});
  }
  throw std::invalid_argument(
      "makeRegressionDiscretizer: numeric input requires SquaredError or AbsoluteError");
}
