/*
 * Two splitters score sample lists for categorical features, one for class labels and one for real
 * targets, with every output of y folded into one score. The classification splitter lays the
 * class weights of all outputs end to end in one flat vector. It does this through classOffsets,
 * so one pass of scoreRowsInOnePass can carry per-sample terms and score a side with impurityOf.
 * The regression splitter uses the same one pass for squared error, with two sums per output.
 * Absolute error needs each side's targets in full, so it falls back to the base's scoreRows and
 * to per-output median queries.
 */
#include "split/categorical_splitter.h"

#include <algorithm>
#include <stdexcept>

#include "split/criterion.h"

namespace {

constexpr const char* kClassificationCriterionMessage =
    "CategoricalClassificationSplitter requires Gini or Entropy";
constexpr const char* kLabelMessage =
    "CategoricalClassificationSplitter: label must be below the class count of its output";
constexpr const char* kRegressionCriterionMessage =
    "CategoricalRegressionSplitter requires SquaredError or AbsoluteError";

bool isClassificationCriterion(LearningCriterion criterion) {
  return criterion == LearningCriterion::Entropy || criterion == LearningCriterion::Gini;
}

bool isRegressionCriterion(LearningCriterion criterion) {
  return criterion == LearningCriterion::SquaredError || criterion == LearningCriterion::AbsoluteError;
}

}  // namespace

// ------------------------------------------------------------ classification

CategoricalClassificationSplitter::CategoricalClassificationSplitter(
    const arma::Mat<float>& X, const arma::Row<float>& sampleWeights,
    const std::vector<size_t>& featureIndices, const arma::Mat<unsigned long>& y,
    const std::vector<unsigned long>& numClasses, LearningCriterion criterion)
    : CategoricalSplitter(X, sampleWeights, featureIndices),
      y(&y),
      numClasses(numClasses),
      nOutputs(y.n_rows),
      criterion(criterion) {
  // The criterion is checked once here; impurityOf and score check it again before using it.
  if (!isClassificationCriterion(criterion))
    throw std::invalid_argument(kClassificationCriterionMessage);
  if (this->numClasses.size() != nOutputs)
    throw std::invalid_argument("nClassesPerOutput length must equal y.n_rows");
  // Each output's classes start where the previous output's end: class counts {3, 2} give offsets
  // {0, 3} and totalClasses 5.
  for (unsigned long classes : this->numClasses) {
    classOffsets.push_back(totalClasses);
    totalClasses += classes;
  }
}

double CategoricalClassificationSplitter::impurityOf(const double* classWeights) const {
  if (!isClassificationCriterion(criterion)) throw std::invalid_argument(kClassificationCriterionMessage);
  double result = 0.0;
  for (size_t output = 0; output < nOutputs; ++output) {
    // weights points at this output's slice of the flat vector, numClasses[output] entries long.
    const double* weights = classWeights + classOffsets[output];
    if (criterion == LearningCriterion::Entropy) {
      Criterion::addEntropy(result, weights, numClasses[output]);
    } else {
      Criterion::addGini(result, weights, numClasses[output]);
    }
  }
  return result;
}

std::vector<CategoricalClassificationSplitter::RowSides>
CategoricalClassificationSplitter::scoreRows(const std::vector<size_t>& samples,
                                             const std::vector<unsigned long>& rows,
                                             size_t minLeafSize, double& nodeScore) {
  // A sample's terms: the class weights of every output, output after output, holding its
  // weight at its label of each output and 0 elsewhere.
  auto prepare = [&](size_t sample, double weight, double* terms) {
    // Every slot is zeroed first, so only the labels set below are nonzero. With class counts {3,
    // 2}, labels (2, 0) and weight 1.5, the terms are {0, 0, 1.5, 1.5, 0}.
    std::fill(terms, terms + totalClasses, 0.0);
    for (size_t output = 0; output < nOutputs; ++output) {
      const unsigned long label = (*y)(output, sample);
      // A label outside its output's range throws before the write, which also keeps the write
      // from landing in the next output's slice.
      if (label >= numClasses[output]) throw std::invalid_argument(kLabelMessage);
      terms[classOffsets[output] + label] = weight;
    }
  };
  // The side weight goes unused, since the impurity comes from the class weights alone.
  auto sideScore = [&](const double* classWeights, double) { return impurityOf(classWeights); };
  return scoreRowsInOnePass(samples, rows, minLeafSize, nodeScore, totalClasses, prepare,
                            sideScore);
}

std::vector<std::vector<double>> CategoricalClassificationSplitter::classCounts(
    const std::vector<size_t>& samples) const {
  // Each output gets a zeroed vector sized to its own class count, so outputs may have different
  // numbers of classes.
  std::vector<std::vector<double>> counts(nOutputs);
  for (size_t output = 0; output < nOutputs; ++output) {
    counts[output].assign(numClasses[output], 0.0);
  }
  for (size_t sample : samples) {
    const double weight = static_cast<double>((*sampleWeights)(sample));
    for (size_t output = 0; output < nOutputs; ++output) {
      const unsigned long label = (*y)(output, sample);
      // Labels are checked here too, as this path does not go through prepare.
      if (label >= counts[output].size()) throw std::invalid_argument(kLabelMessage);
      counts[output][label] += weight;
    }
  }
  return counts;
}

std::vector<std::vector<double>> CategoricalClassificationSplitter::statsForSamples(
    const std::vector<size_t>& samples) {
  return classCounts(samples);
}

std::vector<unsigned long> CategoricalClassificationSplitter::predict(
    const std::vector<size_t>& samples) {
  const std::vector<std::vector<double>> counts = classCounts(samples);
  std::vector<unsigned long> prediction(nOutputs, 0);
  for (size_t output = 0; output < nOutputs; ++output) {
    const std::vector<double>& classWeights = counts[output];
    // An output with fewer than two classes keeps the prediction 0.
    if (classWeights.size() < 2) continue;
    // Only a strictly larger count moves the choice, so the lowest class wins ties.
    for (size_t label = 1; label < classWeights.size(); ++label) {
      // Only a strictly larger count moves the choice, so the lowest class wins ties.
      if (classWeights[label] > classWeights[prediction[output]]) prediction[output] = label;
    }
  }
  return prediction;
}

double CategoricalClassificationSplitter::score(const std::vector<size_t>& samples) {
  // Empty nodes and nodes of zero or negative total weight score 0 before any counts are built.
  if (samples.empty()) return 0.0;
  if (weightSum(samples) <= 0.0) return 0.0;
  const std::vector<std::vector<double>> counts = classCounts(samples);
  if (criterion == LearningCriterion::Entropy) return Criterion::entropy(counts);
  if (criterion == LearningCriterion::Gini) return Criterion::gini(counts);
  throw std::invalid_argument(kClassificationCriterionMessage);
}

// ------------------------------------------------------------ regression

CategoricalRegressionSplitter::CategoricalRegressionSplitter(
    const arma::Mat<float>& X, const arma::Row<float>& sampleWeights,
    const std::vector<size_t>& featureIndices, const arma::Mat<float>& y,
    LearningCriterion criterion)
    : CategoricalSplitter(X, sampleWeights, featureIndices),
      y(&y),
      nOutputs(y.n_rows),
      criterion(criterion) {
  if (!isRegressionCriterion(criterion)) throw std::invalid_argument(kRegressionCriterionMessage);
}

std::vector<CategoricalRegressionSplitter::RowSides> CategoricalRegressionSplitter::scoreRows(
    const std::vector<size_t>& samples, const std::vector<unsigned long>& rows,
    size_t minLeafSize, double& nodeScore) {
  // The absolute error of a side needs its sorted targets, so only its lists serve.
  if (criterion != LearningCriterion::SquaredError) {
    return CategoricalSplitter::scoreRows(samples, rows, minLeafSize, nodeScore);
  }
  // A sample's terms: each output's w*y and (w*y)*y, summed as statsForSamples sums them.
  auto prepare = [&](size_t sample, double weight, double* terms) {
    for (size_t output = 0; output < nOutputs; ++output) {
      const double target = static_cast<double>((*y)(output, sample));
      const double weighted = weight * target;
      // Output k uses slots 2k and 2k + 1: weight 2 and target 3 give 6 and 18.
      terms[2 * output] = weighted;
      terms[2 * output + 1] = weighted * target;
    }
  };
  // The side's total weight comes with its sums and is passed to addSquaredError for every output.
  auto sideScore = [&](const double* sums, double weight) {
    double result = 0.0;
    for (size_t output = 0; output < nOutputs; ++output) {
      Criterion::addSquaredError(result, sums[2 * output], sums[2 * output + 1], weight);
    }
    return result;
  };
  return scoreRowsInOnePass(samples, rows, minLeafSize, nodeScore, 2 * nOutputs, prepare,
                            sideScore);
}

std::vector<float> CategoricalRegressionSplitter::wsForSamples(
    const std::vector<size_t>& samples) const {
  std::vector<float> weights;
  weights.reserve(samples.size());
  for (size_t sample : samples) weights.push_back((*sampleWeights)(sample));
  return weights;
}

std::vector<float> CategoricalRegressionSplitter::ysForSamples(
    size_t output, const std::vector<size_t>& samples) const {
  std::vector<float> targets;
  targets.reserve(samples.size());
  for (size_t sample : samples) targets.push_back((*y)(output, sample));
  return targets;
}

std::vector<std::vector<double>> CategoricalRegressionSplitter::statsForSamples(
    const std::vector<size_t>& samples) {
  // Absolute error keeps no additive statistics, only one empty vector per output.
  if (criterion == LearningCriterion::AbsoluteError) return std::vector<std::vector<double>>(nOutputs);
  if (criterion != LearningCriterion::SquaredError) throw std::invalid_argument(kRegressionCriterionMessage);
  // For each output, slot 0 gathers the sum of w*y and slot 1 the sum of w*y*y, in the same order
  // prepare uses.
  std::vector<std::vector<double>> sums(nOutputs, std::vector<double>(2, 0.0));
  for (size_t sample : samples) {
    const double weight = static_cast<double>((*sampleWeights)(sample));
    for (size_t output = 0; output < nOutputs; ++output) {
      const double target = static_cast<double>((*y)(output, sample));
      const double weighted = weight * target;
      sums[output][0] += weighted;
      sums[output][1] += weighted * target;
    }
  }
  return sums;
}

std::vector<float> CategoricalRegressionSplitter::predict(const std::vector<size_t>& samples) {
  // The total is computed up front. When it is zero or negative, the squared-error prediction
  // stays 0 rather than dividing by it.
  const double total = weightSum(samples);
  std::vector<float> prediction(nOutputs, 0.0f);
  if (criterion == LearningCriterion::SquaredError) {
    const std::vector<std::vector<double>> sums = statsForSamples(samples);
    if (total > 0.0) {
      for (size_t output = 0; output < nOutputs; ++output) {
        // The weighted mean is the sum of w*y over the total weight: sums of 6 with total 2 give
        // 3.
        prediction[output] = static_cast<float>(sums[output][0] / total);
      }
    }
    return prediction;
  }
  if (criterion != LearningCriterion::AbsoluteError) throw std::invalid_argument(kRegressionCriterionMessage);
  // The weights are gathered once and shared by all outputs. They line up with ysForSamples
  // because both walk the samples in the same order.
  const std::vector<float> weights = wsForSamples(samples);
  for (size_t output = 0; output < nOutputs; ++output) {
    prediction[output] = static_cast<float>(
        Criterion::absoluteError(ysForSamples(output, samples), weights).median);
  }
  return prediction;
}

double CategoricalRegressionSplitter::score(const std::vector<size_t>& samples) {
  if (samples.empty()) return 0.0;
  const double total = weightSum(samples);
  // A zero or negative total weight scores 0 whatever the criterion.
  if (total <= 0.0) return 0.0;
  if (criterion == LearningCriterion::SquaredError) return Criterion::squaredError(statsForSamples(samples), total);
  if (criterion != LearningCriterion::AbsoluteError) throw std::invalid_argument(kRegressionCriterionMessage);
  const std::vector<float> weights = wsForSamples(samples);
  double deviation = 0.0;
  for (size_t output = 0; output < nOutputs; ++output) {
    // The node's score adds up each output's weighted mean absolute deviation about its own
    // weighted median.
    deviation += Criterion::absoluteError(ysForSamples(output, samples), weights).meanAbsDeviation;
  }
  return deviation;
}
