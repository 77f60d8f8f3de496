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
  std::vector<float> values;
  gatherRoutingFeatureValues(X, column, values);
  return values;
}

void ShapeFunctionNode::gatherRoutingFeatureValues(const arma::Mat<float>& X,
                                                   unsigned long long column,
                                                   std::vector<float>& values) const {
  if (routingFeatures.empty()) {
    throw std::runtime_error("routingFeatures is empty");
  }
  if (column >= X.n_cols) {
    throw std::invalid_argument(
        "gatherRoutingFeatureValues: sample column out of range for X");
  }
  values.resize(routingFeatures.size());
  for (size_t i = 0; i < routingFeatures.size(); ++i) {
    const size_t row = routingFeatures[i];
    if (row >= X.n_rows) {
      throw std::invalid_argument(
          "gatherRoutingFeatureValues: routing feature index out of range for X");
    }
    // Row and column are both tested above: every routing step of every sample comes here.
    values[i] = X.at(row, column);
  }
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
