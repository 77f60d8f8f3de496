/*
 * Checks sort_index_finite_first and sortFiniteFirstWithValues: finite values come first in stable
 * ascending order, then each NaN and infinity in index order, with nFinite counting the finite
 * head. Hand cases fix exact orders. The random and patterned tests compare against a
 * std::stable_sort reference on rows of many lengths and value shapes, and also check that sorted
 * values keep their sign of zero. The patterns share one fixed-seed generator, so runs repeat
 * exactly.
 */
#include "split/finite_first.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Copies the index vector into a std::vector so EXPECT_EQ can compare and print it.
std::vector<unsigned long long> orderOf(const FiniteFirstOrder& result) {
  return std::vector<unsigned long long>(result.order.begin(), result.order.end());
}

struct Case {
  std::string name;
  std::vector<float> values;
  std::vector<unsigned long long> order;
  size_t nFinite;
};

TEST(FiniteFirstOrder, MatchesHandOrderedCases) {
  const float largest = std::numeric_limits<float>::max();
  // Worked example, "mixed": the finite values 3, 1, 2 sit at columns 0, 2, 4, so the head is 2,
  // 4, 0. The tail is the NaN at 1 then the infinity at 3, and nFinite is 3. In the last case, -0
  // and 0 compare equal and so keep index order 1, 3.
  const std::vector<Case> cases = {
      {"empty", {}, {}, 0},
      {"mixed", {3, kNaN, 1, kInf, 2}, {2, 4, 0, 1, 3}, 3},
      {"negative infinity goes to the tail", {-kInf, 0}, {1, 0}, 1},
      {"only NaN", {kNaN, kNaN, kNaN}, {0, 1, 2}, 0},
      {"largest float is finite and last", {largest, -largest, 0, kInf}, {1, 2, 0, 3}, 3},
      {"tail keeps index order", {kInf, 5, kNaN, -kInf, 4}, {4, 1, 0, 2, 3}, 2},
      {"equal values keep index order", {2, -0.0f, 1, 0.0f, 2, kNaN, 1}, {1, 3, 2, 6, 0, 4, 5}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const arma::Row<float> row(c.values);
    const FiniteFirstOrder result = missing_values::sort_index_finite_first(row);
    EXPECT_EQ(orderOf(result), c.order);
    EXPECT_EQ(result.nFinite, c.nFinite);
  }
}

// The reference order: the standard library's stable sort of the finite columns by value,
// then the non-finite columns.
std::vector<unsigned long long> referenceOrder(const std::vector<float>& values) {
  std::vector<unsigned long long> finite;
  std::vector<unsigned long long> nonFinite;
  for (size_t i = 0; i < values.size(); ++i) (std::isfinite(values[i]) ? finite : nonFinite).push_back(i);
  std::stable_sort(finite.begin(), finite.end(),
                   [&values](unsigned long long a, unsigned long long b) { return values[a] < values[b]; });
  finite.insert(finite.end(), nonFinite.begin(), nonFinite.end());
  return finite;
}

// The order and the sorted values against the reference; the values keep their sign of zero.
void expectReferenceOrder(const std::vector<float>& values) {
  // sortedValues holds only the finite head, in the same order as ordering.
  const SortedFeature sorted = missing_values::sortFiniteFirstWithValues(arma::Row<float>(values));
  const std::vector<unsigned long long> want = referenceOrder(values);
  ASSERT_EQ(orderOf(sorted.ordering), want);
  const size_t nFinite = static_cast<size_t>(
      std::count_if(values.begin(), values.end(), [](float v) { return std::isfinite(v); }));
  ASSERT_EQ(sorted.ordering.nFinite, nFinite);
  ASSERT_EQ(sorted.sortedValues.n_elem, nFinite);
  for (size_t j = 0; j < nFinite; ++j) {
    // ASSERT_EQ treats -0 and 0 as equal, so the sign bit is compared separately first.
    ASSERT_EQ(std::signbit(sorted.sortedValues[j]), std::signbit(values[want[j]]));
    ASSERT_EQ(sorted.sortedValues[j], values[want[j]]);
  }
}

TEST(FiniteFirstOrder, RandomShortRowsWithTiesAndNonFiniteValues) {
  std::mt19937 generator(11);
  std::uniform_int_distribution<int> draw(-6, 8);
  for (int trial = 0; trial < 200; ++trial) {
    const size_t n = trial % 40;
    std::vector<float> values(n);
    for (float& value : values) {
      // Draws 6, 7 and 8 become NaN, infinity and negative infinity, and -6 becomes -0. The rest
      // stay small integers, giving many ties on lengths from 0 to 39.
      const int d = draw(generator);
      value = d == 6 ? kNaN : d == 7 ? kInf : d == 8 ? -kInf : d == -6 ? -0.0f : static_cast<float>(d);
    }
    SCOPED_TRACE("trial " + std::to_string(trial));
    expectReferenceOrder(values);
  }
}

// Equal values (signed zeros too) in index order on rows short and long, on both sides of
// the length where the radix passes take over, and on value patterns that skip radix passes
// or fill one bucket.
TEST(FiniteFirstOrder, EqualValuesStayInIndexOrder) {
  std::mt19937 generator(5);
  const float kNegZero = -0.0f;
  struct Pattern {
    std::string name;
    std::function<float(size_t, size_t)> value;  // (index, n) -> value
  };
  std::uniform_int_distribution<int> few(-4, 5);
  std::uniform_int_distribution<int> many(0, 2000);
  std::uniform_real_distribution<float> uniform(-1e6f, 1e6f);
  std::uniform_int_distribution<int> special(0, 40);
  const float extremes[] = {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::denorm_min(),
                            -std::numeric_limits<float>::denorm_min(),
                            std::numeric_limits<float>::min(), 1.0f, -1.0f};
  // The random patterns capture generator by reference, so each continues drawing where the
  // previous one stopped. Reordering the list changes the data.
  const std::vector<Pattern> patterns = {
      {"few distinct of either sign", [&](size_t, size_t) { return static_cast<float>(few(generator)); }},
      {"many distinct with ties", [&](size_t, size_t) { return static_cast<float>(many(generator)); }},
      {"signed zeros", [&](size_t i, size_t) { return i % 3 == 0 ? kNegZero : i % 3 == 1 ? 0.0f : 1.0f; }},
      {"all equal", [](size_t, size_t) { return 2.0f; }},
      // One key apart in a single digit: that digit's pass must still run.
      {"all equal but one", [](size_t i, size_t) { return i == 300 ? 0.5f : 1.0f; }},
      // Sign, exponent and leading mantissa bits all alike.
      {"narrow range", [&](size_t, size_t) { return 1.0f + std::fabs(uniform(generator)) * 1e-7f; }},
      {"descending in steps", [](size_t i, size_t n) { return static_cast<float>((n - i) / 3); }},
      {"organ pipe", [](size_t i, size_t n) { return static_cast<float>(std::min(i, n - i) / 2); }},
      {"uniform floats with non-finite values", [&](size_t, size_t) {
         const int kind = special(generator);
         return kind == 0 ? kNaN : kind == 1 ? kInf : kind == 2 ? -kInf : uniform(generator);
       }},
      {"extremes", [&extremes](size_t i, size_t) { return extremes[(i * 5) % 7]; }},
      // Short rows of few distinct values are sorted by counting them, up to 32 values and
      // one per 4 samples; these sit on both sides of either limit, first seen descending.
      {"32 distinct, first seen descending", [](size_t i, size_t) { return 31.0f - i % 32; }},
      {"33 distinct", [](size_t i, size_t) { return 33.0f - i % 33; }},
      {"one distinct per 4 samples",
       [](size_t i, size_t n) { return -static_cast<float>(i % std::max<size_t>(n / 4, 1)); }},
      {"one more distinct than per 4 samples",
       [](size_t i, size_t n) { return -static_cast<float>(i % (n / 4 + 1)); }},
  };
  for (const Pattern& pattern : patterns) {
    // Lengths include 0, odd sizes, and powers of two with their neighbours, up to 100000.
    for (size_t n : {size_t{0}, size_t{15}, size_t{17}, size_t{128}, size_t{257}, size_t{511}, size_t{512},
                     size_t{513}, size_t{1023}, size_t{1024}, size_t{4099}, size_t{100000}}) {
      SCOPED_TRACE(pattern.name + ", n = " + std::to_string(n));
      std::vector<float> values(n);
      for (size_t i = 0; i < n; ++i) values[i] = pattern.value(i, n);
      expectReferenceOrder(values);
    }
  }
}

TEST(FiniteFirstOrder, SortedValuesFollowTheOrder) {
  // A repeated 1, a -0, negative infinity and NaN make the sorted values skip the non-finite tail
  // while still following the order.
  const std::vector<float> values = {3, kNaN, 1, -kInf, 2, 1, -0.0f};
  const SortedFeature sorted = missing_values::sortFiniteFirstWithValues(arma::Row<float>(values));
  EXPECT_EQ(orderOf(sorted.ordering), referenceOrder(values));
  ASSERT_EQ(sorted.sortedValues.n_elem, sorted.ordering.nFinite);
  for (size_t j = 0; j < sorted.ordering.nFinite; ++j) {
    EXPECT_EQ(sorted.sortedValues[j], values[sorted.ordering.order[j]]);
  }
}

TEST(FiniteFirstOrder, LeavesTheInputUnchanged) {
  const arma::Row<float> row = {3, 1, 2};
  const arma::Row<float> copy = row;
  // The result is discarded; only the row is compared, with zero absolute tolerance so any change
  // fails.
  missing_values::sort_index_finite_first(row);
  EXPECT_TRUE(arma::approx_equal(row, copy, "absdiff", 0.0f));
}

}  // namespace
