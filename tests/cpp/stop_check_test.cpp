// Every point at which a training asks its stop check is a safe place to stop: the Train
// ends with the check's exception, the discretizer is left untrained (never a mix of two
// runs), and training it again learns what an unstopped training learns. A check that never
// stops changes nothing.
#include "discretizers/categorical_discretizer.h"
#include "discretizers/numeric_discretizers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

struct Stopped {};

// Counts its asks and throws Stopped on ask number `stopAt` (never when 0).
struct CountingCheck {
  size_t asks = 0;
  size_t stopAt = 0;
  StopCheck check() {
    return [this] {
      if (++asks == stopAt) throw Stopped{};
    };
  }
};

// 60 samples: a numeric row 0 (with two NaNs) and six indicator rows 1..6 (one set per
// sample, none for every tenth), three classes and real targets that depend on both.
struct Data {
  arma::Mat<float> X = arma::Mat<float>(7, 60, arma::fill::zeros);
  arma::Mat<unsigned long> labels = arma::Mat<unsigned long>(1, 60);
  arma::Mat<float> targets = arma::Mat<float>(1, 60);
  std::vector<unsigned long> numClasses{3};
  arma::Col<unsigned long long> numericRow{0};
  arma::Col<unsigned long long> indicatorRows{1, 2, 3, 4, 5, 6};
  arma::Row<float> weights;

  Data() {
    std::mt19937 random(7);
    std::normal_distribution<float> noise;
    for (arma::uword s = 0; s < X.n_cols; ++s) {
      const size_t category = s % 7;
      X(0, s) = s % 23 == 5 ? std::numeric_limits<float>::quiet_NaN() : noise(random);
      if (category < 6) X(1 + category, s) = 1.0f;
      labels(0, s) = (X(0, s) > 0.3f ? 1 : 0) + (category % 3 == 0 ? 1 : 0);
      targets(0, s) = static_cast<float>(category) + (std::isnan(X(0, s)) ? 0.0f : X(0, s)) +
                      0.1f * noise(random);
    }
  }
};

// What a training learned, as one comparable value.
struct Tables {
  size_t numLeaves;
  std::vector<std::vector<unsigned long long>> samples;
  std::vector<double> weights;
  std::vector<std::vector<std::vector<double>>> stats;
  std::vector<std::vector<double>> predictions;
  bool operator==(const Tables& other) const {
    return numLeaves == other.numLeaves && samples == other.samples && weights == other.weights &&
           stats == other.stats && predictions == other.predictions;
  }
};

template <class D>
Tables tablesOf(const D& discretizer) {
  Tables tables{discretizer.numLeaves(), discretizer.inSampleDiscretizations(),
                discretizer.leafNodeWeights(), discretizer.leafStats, {}};
  for (const auto& prediction : discretizer.binPredictions()) {
    tables.predictions.emplace_back(prediction.begin(), prediction.end());
  }
  return tables;
}

// `train(d)` trains d on the data; `fresh` is an untrained discretizer of the case.
template <class D, class Train>
void expectEveryAskIsASafeStop(const D& fresh, Train train) {
  D reference = fresh;
  train(reference);
  const Tables expected = tablesOf(reference);

  D counted = fresh;
  CountingCheck counter;
  counted.stopCheck = counter.check();
  train(counted);
  EXPECT_EQ(tablesOf(counted), expected);
  ASSERT_GT(counter.asks, 0u);

  for (size_t stopAt : {size_t{1}, (counter.asks + 1) / 2, counter.asks}) {
    SCOPED_TRACE("stopped at ask " + std::to_string(stopAt) + " of " +
                 std::to_string(counter.asks));
    D stopped = reference;  // trained already: a stop must not leave a mix of two runs
    CountingCheck stopper{0, stopAt};
    stopped.stopCheck = stopper.check();
    EXPECT_THROW(train(stopped), Stopped);
    EXPECT_FALSE(stopped.isTrained());
    stopped.stopCheck = nullptr;
    train(stopped);
    EXPECT_EQ(tablesOf(stopped), expected);
  }
}

TEST(StopCheck, UnivariateTrainingsStopSafelyAtEveryAsk) {
  Data data;
  const auto classification = [&data](unsigned long maxLeafNodes) {
    return [&data, maxLeafNodes](ClassificationDiscretizer& d) {
      d.Train(data.X, data.numericRow, data.labels,
              data.numClasses, 1, 1e-7, 0, maxLeafNodes, data.weights);
    };
  };
  const auto regression = [&data](RegressionDiscretizer& d) {
    d.Train(data.X, data.numericRow, data.targets, 1,
            1e-7, 0, 0, data.weights);
  };
  {
    SCOPED_TRACE("gini, depth-first");
    expectEveryAskIsASafeStop(GiniUnivariateDiscretizer(), classification(0));
  }
  {
    SCOPED_TRACE("entropy, best-first");
    expectEveryAskIsASafeStop(EntropyUnivariateDiscretizer(), classification(5));
  }
  {
    SCOPED_TRACE("squared error");
    expectEveryAskIsASafeStop(SquaredErrorUnivariateDiscretizer(), regression);
  }
  {
    SCOPED_TRACE("absolute error: asked while its wavelet trees are built, too");
    expectEveryAskIsASafeStop(AbsoluteErrorUnivariateDiscretizer(), regression);
  }
  {
    SCOPED_TRACE("absolute error, trained on a row handed over, as the Python class trains");
    expectEveryAskIsASafeStop(AbsoluteErrorUnivariateDiscretizer(),
                              [&data](AbsoluteErrorUnivariateDiscretizer& d) {
                                d.TrainOnRow(arma::Row<float>(data.X.row(0)), 0,
                                             arma::Mat<float>(data.targets), 1, 1e-7, 0, 0,
                                             data.weights);
                              });
  }
}

TEST(StopCheck, CategoricalTrainingsStopSafelyAtEveryAsk) {
  Data data;
  arma::Col<unsigned long long>& rows = data.indicatorRows;
  for (LearningCriterion criterion : {LearningCriterion::Gini, LearningCriterion::Entropy}) {
    SCOPED_TRACE(static_cast<int>(criterion));
    expectEveryAskIsASafeStop(CategoricalClassificationDiscretizer(criterion),
                              [&](CategoricalClassificationDiscretizer& d) {
                                d.Train(data.X, rows, data.labels, data.numClasses, 1, 1e-7, 0, 0,
                                        data.weights);
                              });
  }
  for (LearningCriterion criterion :
       {LearningCriterion::SquaredError, LearningCriterion::AbsoluteError}) {
    SCOPED_TRACE(static_cast<int>(criterion));
    expectEveryAskIsASafeStop(CategoricalRegressionDiscretizer(criterion),
                              [&](CategoricalRegressionDiscretizer& d) {
                                d.Train(data.X, rows, data.targets, 1, 1e-7, 0, 0, data.weights);
                              });
  }
}

TEST(StopCheck, AbsoluteErrorSplitterStoppedWhileBuildingALaterOutputsTree) {
  // Two outputs: the first output's tree is built when the stop comes in the second's; the
  // splitter frees it (a leak shows under the sanitizer build).
  arma::Row<float> sortedFeature = arma::linspace<arma::Row<float>>(0.0f, 1.0f, 50);
  arma::Row<float> weights(50, arma::fill::ones);
  arma::Mat<float> targets(2, 50, arma::fill::randu);
  CountingCheck counter;
  { AbsoluteErrorSplitter counted(sortedFeature, weights, targets, counter.check()); }
  ASSERT_GE(counter.asks, 2u);
  CountingCheck stopper{0, counter.asks};
  EXPECT_THROW(AbsoluteErrorSplitter(sortedFeature, weights, targets, stopper.check()), Stopped);
}

}  // namespace
