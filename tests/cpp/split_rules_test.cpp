// The value, threshold, tie, finiteness and indicator rules that every splitter shares.
#include "split/split_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Separation is judged by an absolute gap of roughly 1e-7, not a relative one. So 0 and 2e-7
// separate while 0.1 and 0.10000005 do not, and at 1e4 even adjacent floats separate. A NaN upper
// value never separates.
TEST(SplitRules, ValuesAreSeparableOnlyBeyondTheSinglePrecisionGap) {
  struct Case {
    const char* name;
    float lower, upper;
    bool separable;
  };
  const std::vector<Case> cases = {
      {"one apart", 1.0f, 2.0f, true},
      {"equal", 3.0f, 3.0f, false},
      // 0.1f + 1e-7f is about 0.1000001f, already above the upper value.
      {"closer than the gap", 0.1f, 0.10000005f, false},
      {"just beyond the gap", 0.0f, 2e-7f, true},
      // At 1e4 a float step (~0.001) dwarfs the gap, so neighbouring floats separate.
      {"adjacent large floats", 1e4f, std::nextafter(1e4f, kInf), true},
      {"NaN above", 1.0f, kNaN, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_rules::separable(c.lower, c.upper), c.separable);
  }
}

// Both zeros, the largest magnitude and the smallest subnormal of either sign count as finite;
// only NaN of either sign and the two infinities are refused.
TEST(SplitRules, OnlyNaNAndTheInfinitiesAreNotFinite) {
  const float largest = std::numeric_limits<float>::max();
  const float tiniest = std::numeric_limits<float>::denorm_min();
  for (float value : {0.0f, -0.0f, 1.0f, -1.0f, largest, -largest, tiniest, -tiniest}) {
    SCOPED_TRACE(value);
    EXPECT_TRUE(split_rules::finiteValue(value));
  }
  for (float value : {kNaN, -kNaN, kInf, -kInf}) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(split_rules::finiteValue(value));
  }
}

// The midpoint is taken in double, so two largest floats, whose float sum would overflow, still
// give a finite threshold. With an infinite upper value the threshold falls back to the lower
// value, so -inf with +inf yields -inf.
TEST(SplitRules, ThresholdIsTheMidpointOrTheLowerValue) {
  struct Case {
    const char* name;
    float lower, upper;
    double threshold;
  };
  const float one = 1.0f;
  const float nextOne = std::nextafter(one, kInf);
  const std::vector<Case> cases = {
      {"plain midpoint", 1.0f, 2.0f, 1.5},
      {"negative values", -3.0f, -2.0f, -2.5},
      // Halves are exact in double, so neighbouring floats keep a midpoint strictly between.
      {"neighbouring floats", one, nextOne, (static_cast<double>(one) + nextOne) / 2},
      {"upper infinite", 1.0f, kInf, 1.0},
      {"both infinite", -kInf, kInf, -kInf},
      {"largest floats", std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
       static_cast<double>(std::numeric_limits<float>::max())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_rules::midpointThreshold(c.lower, c.upper), c.threshold);
  }
}

// The test is inclusive at 0.5: the float just below it is unset, +inf is set, and neither -inf
// nor NaN is set.
TEST(SplitRules, IndicatorIsSetFromOneHalfAndNeverForNaN) {
  EXPECT_TRUE(split_rules::indicatorSet(0.5f));
  EXPECT_TRUE(split_rules::indicatorSet(kInf));
  EXPECT_FALSE(split_rules::indicatorSet(std::nextafter(0.5f, 0.0f)));
  EXPECT_FALSE(split_rules::indicatorSet(-kInf));
  EXPECT_FALSE(split_rules::indicatorSet(kNaN));
}

// The tie tolerance is checked both against the library's double epsilon and as the power of two
// 2^-52.
TEST(SplitRules, TieToleranceIsTheDoubleEpsilon) {
  EXPECT_EQ(split_rules::kTieTolerance, std::numeric_limits<double>::epsilon());
  EXPECT_EQ(split_rules::kTieTolerance, std::ldexp(1.0, -52));
}

}  // namespace
