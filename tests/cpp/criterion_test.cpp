/*
 * Checks Criterion's split measures against hand-worked values: entropy and Gini summed over
 * outputs, the lane-interleaved impurity kernels bit for bit against the per-output ones, squared
 * error from per-output sums, the weighted median with its mean absolute deviation, and the
 * gradient gain. Table tests run each named case under SCOPED_TRACE so a failure names its case.
 * Random tests seed their generators with fixed values, so every run draws the same data.
 */
#include "split/criterion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using Statistics = std::vector<std::vector<double>>;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct ClassImpurityCase {
  std::string name;
  Statistics stats;
  double entropy;
  double gini;
};

TEST(CriterionClassImpurity, MatchesHandComputedValues) {
  // Worked example, "three to one": shares 0.75 and 0.25 give Gini 1 − (0.5625 + 0.0625) = 0.375.
  // In "negative entry" the total is 3 − 1 + 2 = 4, so Gini is 1 − (9 + 1 + 4)/16 and entropy uses
  // shares 3/4 and 2/4. A zero, empty or non-positive total gives 0, and a pure second output adds
  // 0.
  const std::vector<ClassImpurityCase> cases = {
      {"two equal classes", {{1, 1}}, 1.0, 0.5},
      {"four equal classes", {{1, 1, 1, 1}}, 2.0, 0.75},
      {"second output pure adds nothing", {{2, 2}, {3, 0, 0}}, 1.0, 0.5},
      {"outputs add", {{1, 1}, {1, 1}}, 2.0, 1.0},
      {"single class", {{5}}, 0.0, 0.0},
      {"all zero", {{0, 0}}, 0.0, 0.0},
      {"no classes", {{}}, 0.0, 0.0},
      {"no outputs", {}, 0.0, 0.0},
      {"three to one", {{3, 1}}, -(0.75 * std::log2(0.75) + 0.25 * std::log2(0.25)), 0.375},
      // Entropy skips entries <= 0; Gini squares them all.
      {"negative entry", {{3, -1, 2}}, -(0.75 * std::log2(0.75) + 0.5 * std::log2(0.5)), 1.0 - 14.0 / 16.0},
      {"non-positive total", {{2, -3}}, 0.0, 0.0},
  };
  for (const ClassImpurityCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(Criterion::entropy(c.stats), c.entropy, 1e-12);
    EXPECT_NEAR(Criterion::gini(c.stats), c.gini, 1e-12);
  }
}

// A NaN weight must come out as NaN in both results. It is not dropped the way entropy drops
// entries that are <= 0.
TEST(CriterionClassImpurity, NaNWeightPropagates) {
  EXPECT_TRUE(std::isnan(Criterion::gini({{kNaN, 1.0}})));
  EXPECT_TRUE(std::isnan(Criterion::entropy({{kNaN, 1.0}})));
}

// Compares object representations, so -0.0 and 0.0 differ and a NaN equals a NaN with the same
// bits. In both cases == would give the wrong verdict for a bit-for-bit check.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Each lane of the lane scores ends with exactly the bits that the per-output impurity gives for
// that lane's side, from the lane's starting result: rounding sums, zero, negative, NaN and
// infinite entries, lanes whose total is <= 0 among lanes that score, and 0 or 1 classes; in the
// code the processor picks and in the plain vector code.
TEST(CriterionClassImpurity, LanesGiveEachSidesOwnBits) {
  constexpr size_t kLanes = Criterion::kLanes;
  std::mt19937 generator(11);
  std::uniform_real_distribution<double> weightDraw(0.01, 7.0);
  const double kInfinity = std::numeric_limits<double>::infinity();
  for (size_t classes : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{9}, size_t{130}}) {
    for (int trial = 0; trial < 20; ++trial) {
      SCOPED_TRACE(std::to_string(classes) + " classes, trial " + std::to_string(trial));
      // Lane-interleaved layout: the weight of class c in lane l sits at c * kLanes + l, so one
      // class's weights for all lanes are contiguous.
      std::vector<double> classWeights(classes * kLanes);
      double result[kLanes];
      for (size_t l = 0; l < kLanes; ++l) {
        // Even trials start every lane at 0 and odd trials at a random value, so the kernels must
        // add each side's impurity onto what the lane already holds.
        result[l] = trial % 2 == 0 ? 0.0 : weightDraw(generator);
        for (size_t c = 0; c < classes; ++c) {
          // kind, drawn from 0 to 11, picks the edge case. 0 zeroes the weight, 1 negates it, 2
          // puts NaN only in lane 3, and 3 puts infinity only in lane 4. The other eight values
          // keep a positive draw from [0.01, 7).
          const unsigned kind = generator() % 12;
          double weight = weightDraw(generator);
          if (kind == 0) weight = 0.0;
          if (kind == 1) weight = -weight;
          if (kind == 2 && l == 3) weight = kNaN;
          if (kind == 3 && l == 4) weight = kInfinity;
          // Lane 5 has a negative total, lane 6 only zeros.
          if (l == 5) weight = -weight - 1.0;
          if (l == 6) weight = 0.0;
          classWeights[c * kLanes + l] = weight;
        }
      }
      double gini[kLanes];
      double entropy[kLanes];
      double plainGini[kLanes];
      double plainEntropy[kLanes];
      for (double* lanes : {gini, entropy, plainGini, plainEntropy}) {
        std::copy(result, result + kLanes, lanes);
      }
      Criterion::addGiniLanes(gini, classWeights.data(), classes);
      Criterion::addEntropyLanes(entropy, classWeights.data(), classes);
      Criterion::addGiniLanesPlain(plainGini, classWeights.data(), classes);
      Criterion::addEntropyLanesPlain(plainEntropy, classWeights.data(), classes);
      for (size_t l = 0; l < kLanes; ++l) {
        // Gathers lane l's class weights into one contiguous row, the layout addGini and
        // addEntropy take, and builds the reference from the lane's starting result.
        std::vector<double> side(classes);
        for (size_t c = 0; c < classes; ++c) side[c] = classWeights[c * kLanes + l];
        double expectedGini = result[l];
        double expectedEntropy = result[l];
        Criterion::addGini(expectedGini, side.data(), classes);
        Criterion::addEntropy(expectedEntropy, side.data(), classes);
        EXPECT_TRUE(sameBits(gini[l], expectedGini))
            << "lane " << l << ": " << gini[l] << " != " << expectedGini;
        EXPECT_TRUE(sameBits(entropy[l], expectedEntropy))
            << "lane " << l << ": " << entropy[l] << " != " << expectedEntropy;
        EXPECT_TRUE(sameBits(plainGini[l], expectedGini)) << "plain lane " << l;
        EXPECT_TRUE(sameBits(plainEntropy[l], expectedEntropy)) << "plain lane " << l;
      }
    }
  }
}

struct SquaredErrorCase {
  std::string name;
  Statistics stats;
  double weight;
  double expected;
};

// Worked example, "targets 1 2 3": sum 6 and sum of squares 14 over weight 3 give 14/3 − (6/3)² =
// 2/3. The second output {0, 2} in "outputs add" contributes 2/3 − 0. A weight of 0 or below gives
// 0, a single entry gives 0, and entries after the second are not read.
TEST(CriterionSquaredError, MatchesHandComputedValues) {
  const std::vector<SquaredErrorCase> cases = {
      {"targets 1 2 3", {{6, 14}}, 3.0, 14.0 / 3.0 - 4.0},
      {"zero weight", {{6, 14}}, 0.0, 0.0},
      {"negative weight", {{6, 14}}, -2.0, 0.0},
      {"single entry adds nothing", {{6}}, 3.0, 0.0},
      {"outputs add", {{6, 14}, {0, 2}}, 3.0, (14.0 / 3.0 - 4.0) + 2.0 / 3.0},
      {"entries behind the second ignored", {{6, 14, 99}}, 3.0, 14.0 / 3.0 - 4.0},
      // Targets 0, 0, 10, 10 of weights 1, 1, 2, 0: mean 5, variance 25.
      {"weighted", {{20, 200}}, 4.0, 25.0},
  };
  for (const SquaredErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(Criterion::squaredError(c.stats, c.weight), c.expected, 1e-12);
  }
  // A NaN weight must give NaN, not the 0 returned for a weight of 0 or below.
  EXPECT_TRUE(std::isnan(Criterion::squaredError({{6, 14}}, kNaN)));
}

struct AbsoluteErrorCase {
  std::string name;
  std::vector<float> values;
  std::vector<float> weights;
  AbsoluteErrorStats expected;
};

void expectStats(const AbsoluteErrorStats& actual, const AbsoluteErrorStats& expected) {
  EXPECT_NEAR(actual.median, expected.median, 1e-12);
  EXPECT_NEAR(actual.meanAbsDeviation, expected.meanAbsDeviation, 1e-12);
  EXPECT_NEAR(actual.totalWeight, expected.totalWeight, 1e-12);
}

// Worked example, "weight exactly half before k": four unit weights total 4, and half is reached
// exactly after value 2. The median is the midpoint 2.5, and the deviation is (1.5 + 0.5 + 0.5 +
// 1.5) / 4 = 1. In "heavy first value", weight 5 of 7 passes half at 1, giving (0 + 1 + 9) / 7. A
// negative weight, zero total, length mismatch or empty input gives all-zero stats.
TEST(CriterionAbsoluteError, PresortedMatchesHandComputedValues) {
  const std::vector<AbsoluteErrorCase> cases = {
      {"weight exactly half before k", {1, 2, 3, 4}, {1, 1, 1, 1}, {2.5, 1.0, 4.0}},
      {"odd count", {1, 2, 3}, {1, 1, 1}, {2.0, 2.0 / 3.0, 3.0}},
      {"midpoint with a zero-weight value", {1, 2, 3}, {1, 0, 1}, {2.5, 1.0, 2.0}},
      {"all weight on the last", {1, 2, 3}, {0, 0, 1}, {3.0, 0.0, 1.0}},
      {"heavy first value", {1, 2, 10}, {5, 1, 1}, {1.0, 10.0 / 7.0, 7.0}},
      {"negative weight", {1, 2, 3}, {1, -0.5f, 3}, {0.0, 0.0, 0.0}},
      {"all zero weights", {1, 2, 3}, {0, 0, 0}, {0.0, 0.0, 0.0}},
      {"lengths differ", {1, 2, 3}, {1, 1}, {0.0, 0.0, 0.0}},
      {"empty", {}, {}, {0.0, 0.0, 0.0}},
      {"single value", {7}, {2}, {7.0, 0.0, 2.0}},
  };
  for (const AbsoluteErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    expectStats(Criterion::absoluteErrorPresorted(c.values, c.weights), c.expected);
  }
}

TEST(CriterionAbsoluteError, UnsortedInputIsSortedFirst) {
  expectStats(Criterion::absoluteError({3, 1, 2}, {1, 1, 1}), {2.0, 2.0 / 3.0, 3.0});
  // Weights travel with their values: 10 keeps weight 5.
  expectStats(Criterion::absoluteError({10, 2, 1}, {5, 1, 1}), {10.0, 17.0 / 7.0, 7.0});
  expectStats(Criterion::absoluteError({1, 2}, {1}), {0.0, 0.0, 0.0});
  expectStats(Criterion::absoluteError({}, {}), {0.0, 0.0, 0.0});
}

// A NaN target used to reach a `<` sort, which is undefined for NaN; it now sorts
// after every number, so the median of the numbers below half stands and the
// deviation, which sums every value, is NaN.
TEST(CriterionAbsoluteError, NaNTargetSortsLastAndMakesDeviationNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::vector<float>> orderings = {
      {nan, 3, 1, 2, 5}, {3, nan, 1, 2, 5}, {3, 1, 2, 5, nan}, {5, 2, nan, 1, 3}};
  for (const std::vector<float>& values : orderings) {
    // The numbers sort to 1, 2, 3, 5 with NaN last. All five weights count, so the total is 5 and
    // the cumulative weight first passes half (2.5) at 3, wherever the NaN started.
    const AbsoluteErrorStats stats = Criterion::absoluteError(values, {1, 1, 1, 1, 1});
    EXPECT_DOUBLE_EQ(stats.median, 3.0);
    EXPECT_TRUE(std::isnan(stats.meanAbsDeviation));
    EXPECT_DOUBLE_EQ(stats.totalWeight, 5.0);
  }
  // Many NaNs among many values: the sort must stay well defined.
  std::vector<float> values;
  for (int i = 0; i < 200; ++i) values.push_back(i % 3 == 0 ? nan : static_cast<float>(200 - i));
  const AbsoluteErrorStats stats = Criterion::absoluteError(values, std::vector<float>(200, 1.0f));
  EXPECT_TRUE(std::isnan(stats.meanAbsDeviation));
  EXPECT_FALSE(std::isnan(stats.median));
}

TEST(CriterionAbsoluteError, NaNWeightPropagates) {
  // A NaN weight must carry into the total and the deviation, rather than giving the all-zero
  // stats of a negative weight.
  const AbsoluteErrorStats stats = Criterion::absoluteErrorPresorted({1, 2}, {1, std::nanf("")});
  EXPECT_TRUE(std::isnan(stats.totalWeight));
  EXPECT_TRUE(std::isnan(stats.meanAbsDeviation));
}

// The weighted median minimises the weighted absolute deviation, so the reported
// deviation must equal the smallest one over every candidate centre, and must equal
// the deviation recomputed directly about the reported median.
TEST(CriterionAbsoluteError, DeviationIsMinimalOnRandomData) {
  std::mt19937 generator(7);
  std::uniform_int_distribution<int> valueDraw(-4, 4);
  std::uniform_int_distribution<int> weightDraw(0, 3);
  for (int trial = 0; trial < 300; ++trial) {
    const int n = 1 + trial % 9;
    std::vector<float> values(n);
    std::vector<float> weights(n);
    double total = 0.0;
    for (int j = 0; j < n; ++j) {
      values[j] = static_cast<float>(valueDraw(generator));
      weights[j] = static_cast<float>(weightDraw(generator));
      total += weights[j];
    }
    const AbsoluteErrorStats stats = Criterion::absoluteError(values, weights);
    if (total <= 0.0) {
      EXPECT_DOUBLE_EQ(stats.meanAbsDeviation, 0.0);
      continue;
    }
    auto deviationAbout = [&](double centre) {
      double sum = 0.0;
      for (int j = 0; j < n; ++j) sum += weights[j] * std::fabs(values[j] - centre);
      return sum / total;
    };
    double smallest = std::numeric_limits<double>::infinity();
    // The weighted absolute deviation is piecewise linear in the centre, with breaks at the data
    // values. Its minimum therefore lies at one of them, and trying each value finds it.
    for (float centre : values) smallest = std::min(smallest, deviationAbout(centre));
    EXPECT_NEAR(stats.meanAbsDeviation, smallest, 1e-9);
    EXPECT_NEAR(stats.meanAbsDeviation, deviationAbout(stats.median), 1e-9);
    EXPECT_DOUBLE_EQ(stats.totalWeight, total);
  }
}

TEST(CriterionGainAndHessian, IsSquaredGradientOverRegularisedHessian) {
  // Gradient 3 and hessian 2 plus 1 give 9 / 3 = 3. Gradient −2 and hessian 0.5 plus 0.5 give 4 /
  // 1 = 4, so the third entry 9 plays no part in the expected value.
  EXPECT_DOUBLE_EQ(Criterion::gainAndHessian({3.0f, 2.0f}, 1.0), 3.0);
  EXPECT_DOUBLE_EQ(Criterion::gainAndHessian({-2.0f, 0.5f, 9.0f}, 0.5), 4.0);
}

}  // namespace
