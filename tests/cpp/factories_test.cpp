/*
 * Checks which concrete discretizer each factory builds for each criterion and input kind, and the
 * exact message of each rejection, in both the enumeration form and the FeatureInfo record form.
 * It then checks that the training helpers read the record's rows without changing the record and
 * pass Train's errors through unchanged. It also checks that a default record is an empty numeric
 * feature. outcome turns each factory call into a short name or an error message so the tables
 * compare strings.
 */
#include "discretizers/factories.h"

#include "discretizers/categorical_discretizer.h"
#include "discretizers/univariate_discretizer.h"

#include <gtest/gtest.h>

#include "tests/cpp/expect_throw.h"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// These casts take plain integers, so the tables can also pass values such as -1 and 7 that the
// enumerations do not name.
LearningCriterion criterionOf(int value) { return static_cast<LearningCriterion>(value); }
DiscretizerInputKind kindOf(int value) { return static_cast<DiscretizerInputKind>(value); }

const std::string kClassificationNumeric =
    "makeClassificationDiscretizer: numeric input requires Entropy or Gini";
// The categorical messages name the categorical class rather than the factory.
const std::string kClassificationCategorical =
    "CategoricalClassificationDiscretizer requires Gini or Entropy";
const std::string kClassificationKind =
    "makeClassificationDiscretizer: unsupported DiscretizerInputKind";
const std::string kRegressionNumeric =
    "makeRegressionDiscretizer: numeric input requires SquaredError or AbsoluteError";
const std::string kRegressionCategorical =
    "CategoricalRegressionDiscretizer requires SquaredError or AbsoluteError";
const std::string kRegressionKind = "makeRegressionDiscretizer: unsupported DiscretizerInputKind";

// Which concrete class a factory made, or the message it failed with.
template <class Interface>
std::string madeClass(const Interface* made) {
  // Tries the concrete types one by one. Categorical kinds also report the criterion they were
  // built with, so "categorical 1" means Gini.
  if (dynamic_cast<const UnivariateClassificationDiscretizer<GiniSplitter>*>(made)) return "gini";
  if (dynamic_cast<const UnivariateClassificationDiscretizer<EntropySplitter>*>(made)) return "entropy";
  if (dynamic_cast<const UnivariateRegressionDiscretizer<SquaredErrorSplitter>*>(made)) return "squared";
  if (dynamic_cast<const UnivariateRegressionDiscretizer<AbsoluteErrorSplitter>*>(made)) return "absolute";
  if (auto* categorical = dynamic_cast<const CategoricalClassificationDiscretizer*>(made)) {
    return "categorical " + std::to_string(static_cast<int>(categorical->criterion));
  }
  if (auto* categorical = dynamic_cast<const CategoricalRegressionDiscretizer*>(made)) {
    return "categorical " + std::to_string(static_cast<int>(categorical->criterion));
  }
  return "unknown";
}

template <class Make>
std::string outcome(Make make) {
  // A made discretizer must start untrained with no leaves. Only std::invalid_argument becomes a
  // result string; any other exception fails the test.
  try {
    auto made = make();
    EXPECT_FALSE(made->isTrained());
    EXPECT_EQ(made->numLeaves(), 0u);
    return madeClass(made.get());
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
}

TEST(Factories, ClassificationTable) {
  struct Case {
    int criterion;
    int kind;
    std::string expected;
  } cases[] = {
      {0, 0, "entropy"},
      {1, 0, "gini"},
      {2, 0, kClassificationNumeric},
      {3, 0, kClassificationNumeric},
      {4, 0, kClassificationNumeric},
      {0, 1, "categorical 0"},
      {1, 1, "categorical 1"},
      {3, 1, kClassificationCategorical},
      {4, 1, kClassificationCategorical},
      {1, 2, kClassificationKind},  // the kind is tested before the criterion
      {3, 2, kClassificationKind},
      {1, -1, kClassificationKind},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.criterion) + "/" + std::to_string(c.kind));
    EXPECT_EQ(outcome([&] {
                return makeClassificationDiscretizer(criterionOf(c.criterion), kindOf(c.kind));
              }),
              c.expected);
    // The record form maps every kind but Categorical to numeric.
    const FeatureInfo info{kindOf(c.kind), {0}};
    // In the record form, kind 1 behaves as in the enumeration table and any other kind as
    // numeric. So {1, 2} gives "gini" here, where the enumeration form rejects the kind.
    const std::string viaRecord = c.kind == 1 ? c.expected
                                  : c.criterion <= 1 ? (c.criterion == 0 ? "entropy" : "gini")
                                                     : kClassificationNumeric;
    EXPECT_EQ(outcome([&] { return makeClassificationDiscretizer(criterionOf(c.criterion), info); }),
              viaRecord);
  }
}

TEST(Factories, RegressionTable) {
  struct Case {
    int criterion;
    int kind;
    std::string expected;
  } cases[] = {
      {2, 0, "squared"},
      {4, 0, "absolute"},
      {1, 0, kRegressionNumeric},
      {3, 0, kRegressionNumeric},
      {0, 0, kRegressionNumeric},
      {2, 1, "categorical 2"},
      {4, 1, "categorical 4"},
      {1, 1, kRegressionCategorical},
      {3, 1, kRegressionCategorical},
      {2, 2, kRegressionKind},
      {3, 7, kRegressionKind},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.criterion) + "/" + std::to_string(c.kind));
    EXPECT_EQ(outcome([&] {
                return makeRegressionDiscretizer(criterionOf(c.criterion), kindOf(c.kind));
              }),
              c.expected);
    const FeatureInfo info{kindOf(c.kind), {}};
    // The regression mapping is the same: {2, 2} yields "squared" through the record, and {3, 7}
    // yields the numeric message.
    const std::string viaRecord = c.kind == 1 ? c.expected
                                  : c.criterion == 2 ? "squared"
                                  : c.criterion == 4 ? "absolute"
                                                     : kRegressionNumeric;
    EXPECT_EQ(outcome([&] { return makeRegressionDiscretizer(criterionOf(c.criterion), info); }),
              viaRecord);
  }
}

TEST(Factories, TrainingUsesTheRecordRowsAndLeavesThemAlone) {
  const arma::Mat<float> X{{9, 9, 9, 9}, {1, 2, 3, 4}, {4, 3, 2, 1}};
  const FeatureInfo info{DiscretizerInputKind::Numeric, {1, 0, 2}};
  auto univariate = makeClassificationDiscretizer(LearningCriterion::Gini, info);
  trainClassificationDiscretizer(*univariate, info, X, arma::Mat<unsigned long>{{0, 0, 1, 1}}, {2},
                                 1, 1e-7, 0, 0, {});
  // The record must come back unchanged, still holding three indices that start with 1.
  EXPECT_EQ(info.featureIndices(0), 1u);
  EXPECT_EQ(info.featureIndices.n_elem, 3u);
  // Worked example: the univariate discretizer trains on row 1 only (1, 2, 3, 4 with labels 0, 0,
  // 1, 1). The single cut falls between 2 and 3, giving thresholds 2.5 then infinity.
  EXPECT_EQ(dynamic_cast<UnivariateThresholds&>(*univariate).thresholds(),
            (std::vector<double>{2.5, std::numeric_limits<double>::infinity()}));

  const FeatureInfo indicators{DiscretizerInputKind::Categorical, {0, 1}};
  auto categorical = makeRegressionDiscretizer(LearningCriterion::SquaredError, indicators);
  trainRegressionDiscretizer(*categorical, indicators, arma::Mat<float>{{1, 1, 0}, {0, 0, 1}},
                             arma::Mat<float>{{1, 1, 5}}, 1, 1e-7, 0, 0, {});
  EXPECT_EQ(categorical->numLeaves(), 2u);
  // Indicator rows 0 and 1 separate samples 0 and 1 (target 1) from sample 2 (target 5). The
  // pattern {0, 1} routes to bin 1.
  EXPECT_EQ(categorical->routeToBin({0, 1}), 1u);

  // Errors of Train pass unchanged.
  const FeatureInfo empty{DiscretizerInputKind::Numeric, {}};
  // With an empty index list, a std::out_of_range carrying Armadillo's bounds message must surface
  // unchanged.
  expectThrowsWithMessage<std::out_of_range>(
      [&] {
        trainClassificationDiscretizer(*univariate, empty, X, arma::Mat<unsigned long>{{0, 0, 1, 1}},
                                       {2}, 1, 1e-7, 0, 0, {});
      },
      "Mat::operator(): index out of bounds");
  // Targets with 3 columns against the 4 columns of X must raise std::invalid_argument.
  expectThrowsWithMessage<std::invalid_argument>(
      [&] {
        trainRegressionDiscretizer(*categorical, indicators, X, arma::Mat<float>(1, 3), 1, 1e-7, 0,
                                   0, {});
      },
      "y columns must equal X.n_cols");
}

// A record made without initialiser (a pair candidate field before it is filled) must not
// hold a kind left over in its memory.
TEST(Factories, DefaultRecordIsAnEmptyNumericFeature) {
  alignas(FeatureInfo) unsigned char storage[sizeof(FeatureInfo)];
  std::memset(storage, 0x5a, sizeof(storage));
  // The storage is prefilled with a non-zero byte pattern, and placement new without parentheses
  // default-initialises. Any member lacking an initialiser would therefore keep those bytes. The
  // destructor must then be called by hand.
  FeatureInfo* info = new (storage) FeatureInfo;
  EXPECT_EQ(info->kind, DiscretizerInputKind::Numeric);
  EXPECT_EQ(info->featureIndices.n_elem, 0u);
  info->~FeatureInfo();
}

}  // namespace
