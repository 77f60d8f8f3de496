#include "split/finite_first.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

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
  const std::vector<Case> cases = {
      {"empty", {}, {}, 0},
      {"mixed", {3, kNaN, 1, kInf, 2}, {2, 4, 0, 1, 3}, 3},
      {"negative infinity goes to the tail", {-kInf, 0}, {1, 0}, 1},
      {"only NaN", {kNaN, kNaN, kNaN}, {0, 1, 2}, 0},
      {"largest float is finite and last", {largest, -largest, 0, kInf}, {1, 2, 0, 3}, 3},
      {"tail keeps index order", {kInf, 5, kNaN, -kInf, 4}, {4, 1, 0, 2, 3}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const arma::Row<float> row(c.values);
    const FiniteFirstOrder result = missing_values::sort_index_finite_first(row);
    EXPECT_EQ(orderOf(result), c.order);
    EXPECT_EQ(result.nFinite, c.nFinite);
  }
}

// Against a plain reference: the front is a permutation of the finite indices with
// ascending values, the tail the non-finite indices in index order.
TEST(FiniteFirstOrder, RandomRowsWithTiesAndNonFiniteValues) {
  std::mt19937 generator(11);
  std::uniform_int_distribution<int> draw(-6, 8);
  for (int trial = 0; trial < 200; ++trial) {
    const size_t n = trial % 40;
    std::vector<float> values(n);
    for (float& value : values) {
      const int d = draw(generator);
      value = d == 6 ? kNaN : d == 7 ? kInf : d == 8 ? -kInf : d == -6 ? -0.0f : static_cast<float>(d);
    }
    const arma::Row<float> row(values);
    const FiniteFirstOrder result = missing_values::sort_index_finite_first(row);

    std::vector<unsigned long long> finite;
    std::vector<unsigned long long> nonFinite;
    for (size_t i = 0; i < n; ++i) (std::isfinite(values[i]) ? finite : nonFinite).push_back(i);
    ASSERT_EQ(result.nFinite, finite.size());
    ASSERT_EQ(result.order.n_elem, n);
    const std::vector<unsigned long long> order = orderOf(result);
    std::vector<unsigned long long> front(order.begin(), order.begin() + result.nFinite);
    for (size_t j = 1; j < front.size(); ++j) EXPECT_LE(values[front[j - 1]], values[front[j]]);
    std::sort(front.begin(), front.end());
    EXPECT_EQ(front, finite);
    EXPECT_EQ(std::vector<unsigned long long>(order.begin() + result.nFinite, order.end()), nonFinite);
  }
}

TEST(FiniteFirstOrder, LeavesTheInputUnchanged) {
  const arma::Row<float> row = {3, 1, 2};
  const arma::Row<float> copy = row;
  missing_values::sort_index_finite_first(row);
  EXPECT_TRUE(arma::approx_equal(row, copy, "absdiff", 0.0f));
}

}  // namespace
