#include "tao/flexform_model.h"

#include <stdexcept>

LearningCriterion FlexformTree::criterion() const { return criterion_; }

unsigned long ClassificationFlexformTree::predictedClass(
    const std::vector<double>& classWeights) {
  unsigned long prediction = 0;
  double best = -1.0;
  for (size_t label = 0; label < classWeights.size(); ++label) {
    if (classWeights[label] > best) {
      best = classWeights[label];
      prediction = label;
    }
  }
  return prediction;
}

size_t ShapeFunctionNode::routeFeatureValuesToPartition(
    const std::vector<float>& featureValues) const {
  if (!innerDiscretizer) {
    throw std::runtime_error("innerDiscretizer is not set");
  }
  if (binToPartition.empty()) {
    throw std::runtime_error("binToPartition is empty");
  }
  const size_t bin = innerDiscretizer->routeToBin(featureValues);
  if (bin >= binToPartition.size()) {
    throw std::runtime_error("bin out of range");
  }
  return binToPartition[bin];
}

std::vector<float> ShapeFunctionNode::gatherRoutingFeatureValues(
    const arma::Mat<float>& X, unsigned long long column) const {
  if (routingFeatures.empty()) {
    throw std::runtime_error("routingFeatures is empty");
  }
  if (column >= X.n_cols) {
    throw std::invalid_argument(
        "gatherRoutingFeatureValues: sample column out of range for X");
  }
  std::vector<float> values;
  values.reserve(routingFeatures.size());
  for (const size_t row : routingFeatures) {
    if (row >= X.n_rows) {
      throw std::invalid_argument(
          "gatherRoutingFeatureValues: routing feature index out of range for X");
    }
    values.push_back(X(row, column));
  }
  return values;
}

std::vector<ShapeFunctionNode*> ShapeFunctionNode::getChildren() const {
  if (tree == nullptr) {
    throw std::runtime_error("tree is null");
  }
  std::vector<ShapeFunctionNode*> children;
  for (const size_t child : tree->childIndices[nodeIndex]) {
    children.push_back(&tree->nodes[child]);
  }
  return children;
}
