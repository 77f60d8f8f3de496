/*
 * Helpers behind the bound tree views: readable names for a criterion and a router's kind, a
 * node's thresholds, the inner parameters as a dict, and the router that the dummy-router test
 * hook installs.
 */
#include "companion/flexform_trees/tree_views.h"

#include "discretizers/pair_discretizer.h"
#include "tao/node_optimization.h"

const char* criterionName(LearningCriterion criterion) {
  switch (criterion) {
    case LearningCriterion::Entropy:
      return "entropy";
    case LearningCriterion::Gini:
      return "gini";
    case LearningCriterion::SquaredError:
      return "squared_error";
    case LearningCriterion::AbsoluteError:
      return "absolute_error";
  }
  // Reached only for a value outside the four enumerators, such as one cast from an integer.
  return "unknown";
}

const char* routerKind(const ShapeFunctionNode& node) {
  const InnerDiscretizerBase* router = node.innerDiscretizer.get();
  if (router == nullptr) return "none";
  // The pair test runs first, so a router matching both casts reads as "pair".
  if (dynamic_cast<const PairClassificationDiscretizer*>(router) != nullptr) return "pair";
  if (dynamic_cast<const UnivariateThresholds*>(router) != nullptr) return "univariate";
  return "other";
}

std::vector<double> routerThresholds(const ShapeFunctionNode& node) {
  const auto* univariate = dynamic_cast<const UnivariateThresholds*>(node.innerDiscretizer.get());
  // A node with no router, or with one that is not univariate, yields an empty list.
  return univariate != nullptr ? univariate->thresholds() : std::vector<double>();
}

py::dict innerParamsToDict(const InnerParams& params) {
  py::dict values;
  values["min_leaf_size"] = params.minLeafSize;
  values["min_gain_split"] = params.minGainSplit;
  values["max_depth"] = params.maxDepth;
  values["max_leaf_nodes"] = params.maxLeafNodes;
  values["max_tree_depth"] = params.maxTreeDepth;
  return values;
}

void installDummyRouter(ShapeFunctionNode& node, size_t partition) {
  // The one-leaf router comes from tao::oneLeafRouter; tao::installDummyRouter then points the
  // node at `partition`.
  tao::installDummyRouter(node, tao::oneLeafRouter(LearningCriterion::Gini, {1}, 0), partition);
}
