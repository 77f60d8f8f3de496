/*
 * Checks what every discretizer kind shares through its interfaces: fixed enumeration values, the
 * untrained guards, per-bin table sizes after training, agreement between bulk transform and
 * per-column routing, and deletion through each interface. allKinds pairs a factory with a
 * matching training call for six kinds, and each test loops over that table. All training uses the
 * five-sample kX, with labels for classification and targets for regression.
 */
#include "discretizers/discretizer.h"

#include "discretizers/categorical_discretizer.h"
#include "discretizers/factories.h"
#include "discretizers/univariate_discretizer.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace {

const std::string kUntrained = "Cannot use discretizer outputs without first training it";

// Passes only if call throws std::runtime_error with exactly kUntrained. Returning normally
// records a failure, and any other exception type leaves the helper and fails the test.
template <class Call>
void expectUntrained(Call call) {
  try {
    call();
    ADD_FAILURE() << "expected the trained check";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(error.what(), kUntrained);
  }
}

TEST(DiscretizerFamily, EnumerationValues) {
  // The enumerations must stay 32 bits wide with these values; AbsoluteError is 4. The
  // virtual-destructor asserts back the deletions through base pointers in the tests below.
  static_assert(sizeof(LearningCriterion) == 4, "32-bit enumeration");
  static_assert(sizeof(DiscretizerInputKind) == 4, "32-bit enumeration");
  EXPECT_EQ(static_cast<int>(LearningCriterion::Entropy), 0);
  EXPECT_EQ(static_cast<int>(LearningCriterion::Gini), 1);
  EXPECT_EQ(static_cast<int>(LearningCriterion::SquaredError), 2);
  EXPECT_EQ(static_cast<int>(LearningCriterion::AbsoluteError), 4);
  EXPECT_EQ(static_cast<int>(DiscretizerInputKind::Numeric), 0);
  EXPECT_EQ(static_cast<int>(DiscretizerInputKind::Categorical), 1);
  static_assert(std::has_virtual_destructor<InnerDiscretizerBase>::value, "");
  static_assert(std::has_virtual_destructor<UnivariateThresholds>::value, "");
}

// Numeric row 0 (values 1..4 with one NaN) and indicator rows 1, 2, 3 over five samples.
const arma::Mat<float> kX{{1, 2, 3, 4, std::numeric_limits<float>::quiet_NaN()},
                          {1, 1, 0, 0, 0},
                          {0, 0, 1, 1, 0},
                          {0, 0, 0, 0, 1}};
// Classes split samples 0, 1 from 2, 3, 4, which matches indicator row 1 against rows 2 and 3 and
// values 1, 2 against 3, 4 and NaN. The targets follow the same split.
const arma::Mat<unsigned long> kLabels{{0, 0, 1, 1, 1}};
const arma::Mat<float> kTargets{{0, 0, 10, 10, 10}};

struct Kind {
  const char* name;
  // When categorical is set, routing takes one value per indicator row instead of a single number.
  bool categorical;
  std::function<std::unique_ptr<InnerDiscretizer<std::vector<double>>>()> make;
  // Trains the discretizer it is given (made by `make`).
  std::function<void(InnerDiscretizer<std::vector<double>>&)> train;
};

std::function<void(InnerDiscretizer<std::vector<double>>&)> classificationTraining(
    arma::Col<unsigned long long> features) {
  return [features](InnerDiscretizer<std::vector<double>>& d) mutable {
    // The reference dynamic_cast throws std::bad_cast if a table row pairs this training with a
    // discretizer that is not a ClassificationDiscretizer.
    dynamic_cast<ClassificationDiscretizer&>(d).Train(kX, features, kLabels, {2}, 1, 1e-7, 0, 0, {});
  };
}

std::function<void(InnerDiscretizer<std::vector<double>>&)> regressionTraining(
    arma::Col<unsigned long long> features) {
  return [features](InnerDiscretizer<std::vector<double>>& d) mutable {
    dynamic_cast<RegressionDiscretizer&>(d).Train(kX, features, kTargets, 1, 1e-7, 0, 0, {});
  };
}

// Numeric kinds train on row 0 of kX, categorical kinds on indicator rows 1 to 3.
std::vector<Kind> allKinds() {
  using Inner = InnerDiscretizer<std::vector<double>>;
  return {
      {"gini", false, [] { return std::unique_ptr<Inner>(new UnivariateClassificationDiscretizer<GiniSplitter>()); },
       classificationTraining({0})},
      {"entropy", false, [] { return std::unique_ptr<Inner>(new UnivariateClassificationDiscretizer<EntropySplitter>()); },
       classificationTraining({0})},
      {"squared", false, [] { return std::unique_ptr<Inner>(new UnivariateRegressionDiscretizer<SquaredErrorSplitter>()); },
       regressionTraining({0})},
      {"absolute", false, [] { return std::unique_ptr<Inner>(new UnivariateRegressionDiscretizer<AbsoluteErrorSplitter>()); },
       regressionTraining({0})},
      {"categorical gini", true,
       [] { return std::unique_ptr<Inner>(new CategoricalClassificationDiscretizer(LearningCriterion::Gini)); },
       classificationTraining({1, 2, 3})},
      {"categorical squared", true,
       [] { return std::unique_ptr<Inner>(new CategoricalRegressionDiscretizer(LearningCriterion::SquaredError)); },
       regressionTraining({1, 2, 3})},
  };
}

TEST(DiscretizerFamily, FreshDiscretizerAnswersOnlyTheLeafCountAndTrainedFlag) {
  for (const Kind& kind : allKinds()) {
    SCOPED_TRACE(kind.name);
    std::unique_ptr<InnerDiscretizer<std::vector<double>>> d = kind.make();
    const auto& constD = *d;
    EXPECT_FALSE(d->isTrained());
    EXPECT_EQ(d->numLeaves(), 0u);
    // The const and non-const overload of each accessor must both refuse, as must transform and
    // routeToBin.
    expectUntrained([&] { constD.inSampleDiscretizations(); });
    expectUntrained([&] { d->inSampleDiscretizations(); });
    expectUntrained([&] { constD.leafNumSamples(); });
    expectUntrained([&] { d->leafNumSamples(); });
    expectUntrained([&] { constD.leafNodeWeights(); });
    expectUntrained([&] { d->leafNodeWeights(); });
    arma::Row<unsigned long> bins;
    expectUntrained([&] { d->transform(kX, bins); });
    // An empty vector is enough for categorical routing because the trained check must fire before
    // the input is used.
    expectUntrained([&] { d->routeToBin(kind.categorical ? std::vector<float>{} : std::vector<float>{1}); });
    if (auto* thresholds = dynamic_cast<UnivariateThresholds*>(d.get())) {
      EXPECT_TRUE(thresholds->thresholds().empty());
    }
  }
}

TEST(DiscretizerFamily, TrainedTablesHaveOneEntryPerLeafPlusTheLastBin) {
  for (const Kind& kind : allKinds()) {
    SCOPED_TRACE(kind.name);
    std::unique_ptr<InnerDiscretizer<std::vector<double>>> d = kind.make();
    kind.train(*d);
    ASSERT_TRUE(d->isTrained());
    const size_t L = d->numLeaves();
    // Two leaves follow from the two-way split in kX. Each table then has L + 1 entries, the extra
    // one for the bin that missing values route to.
    EXPECT_EQ(L, 2u);
    EXPECT_EQ(d->inSampleDiscretizations().size(), L + 1);
    EXPECT_EQ(d->leafNumSamples().size(), L + 1);
    EXPECT_EQ(d->leafNodeWeights().size(), L + 1);
    EXPECT_EQ(d->leafStats.size(), L + 1);

    // The last bin is L, also after the leaf count is overwritten.
    const std::vector<float> missing =
        kind.categorical ? std::vector<float>{0, 0, 0}
                         : std::vector<float>{std::numeric_limits<float>::quiet_NaN()};
    // Missing here means NaN for numeric kinds and all-zero indicators for categorical kinds.
    d->numLeaves_ = 11;
    EXPECT_EQ(d->numLeaves(), 11u);
    const InnerDiscretizerBase& base = *d;
    EXPECT_EQ(base.routeToBin(missing), L);
    EXPECT_EQ(base.numLeaves(), 11u);

    // Every interface reaches the one set of tables.
    d->leafNodeWeights()[0] = 42.0;
    if (auto* classification = dynamic_cast<ClassificationDiscretizer*>(d.get())) {
      EXPECT_EQ(classification->leafNodeWeights()[0], 42.0);
    } else {
      EXPECT_EQ(dynamic_cast<RegressionDiscretizer&>(*d).leafNodeWeights()[0], 42.0);
    }
  }
}

TEST(DiscretizerFamily, ConcreteAndInterfaceRoutingAgree) {
  for (const Kind& kind : allKinds()) {
    SCOPED_TRACE(kind.name);
    // The untrained object moves from unique_ptr into a shared_ptr of the base, which later
    // deletes it through InnerDiscretizerBase. Training needs a cast back to the inner interface.
    std::shared_ptr<InnerDiscretizerBase> router(kind.make().release());
    kind.train(dynamic_cast<InnerDiscretizer<std::vector<double>>&>(*router));
    arma::Row<unsigned long> bins;
    router->transform(kX, bins);
    ASSERT_EQ(bins.n_elem, kX.n_cols);
    // For each column, the bin from transform must equal routeToBin on that column's own values,
    // including column 4 whose numeric value is NaN.
    for (size_t column = 0; column < kX.n_cols; ++column) {
      const std::vector<float> values =
          kind.categorical ? std::vector<float>{kX(1, column), kX(2, column), kX(3, column)}
                           : std::vector<float>{kX(0, column)};
      EXPECT_EQ(bins(column), router->routeToBin(values));
    }
  }
}

// Deleting through any interface frees the whole object (the sanitizer run checks for leaks).
TEST(DiscretizerFamily, DeletionThroughEveryInterface) {
  // Factory-made discretizers are trained and then freed three ways: through
  // ClassificationDiscretizer, through a shared_ptr to the base after release, and through the
  // base without any training.
  std::unique_ptr<ClassificationDiscretizer> classification =
      makeClassificationDiscretizer(LearningCriterion::Gini, DiscretizerInputKind::Numeric);
  arma::Col<unsigned long long> features{0};
  classification->Train(kX, features, kLabels, {2}, 1, 1e-7, 0, 0, {});
  classification.reset();

  std::unique_ptr<RegressionDiscretizer> regression =
      makeRegressionDiscretizer(LearningCriterion::AbsoluteError, DiscretizerInputKind::Categorical);
  arma::Col<unsigned long long> indicators{1, 2, 3};
  regression->Train(kX, indicators, kTargets, 1, 1e-7, 0, 0, {});
  std::shared_ptr<InnerDiscretizerBase> shared(regression.release());
  EXPECT_TRUE(shared->isTrained());
  shared.reset();

  std::unique_ptr<InnerDiscretizerBase> base(new UnivariateRegressionDiscretizer<SquaredErrorSplitter>());
  base.reset();
}

}  // namespace
