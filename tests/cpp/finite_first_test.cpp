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

// The order of equal values is the standard library's sort's: bin sample lists and weight
// sums depend on it. The reference is that sort itself, on the finite columns.
std::vector<unsigned long long> referenceOrder(const std::vector<float>& values) {
  std::vector<unsigned long long> finite;
  std::vector<unsigned long long> nonFinite;
  for (size_t i = 0; i < values.size(); ++i) (std::isfinite(values[i]) ? finite : nonFinite).push_back(i);
  std::sort(finite.begin(), finite.end(),
            [&values](unsigned long long a, unsigned long long b) { return values[a] < values[b]; });
  finite.insert(finite.end(), nonFinite.begin(), nonFinite.end());
  return finite;
}

// Values on which the median-of-three quicksort degrades (McIlroy's adversary, played
// against std::sort): the sort must fall back to its heap sort, whose order of equal
// values is then the one to keep.
std::vector<float> quicksortAdversary(size_t n) {
  const int gas = static_cast<int>(n);
  std::vector<int> value(n, gas);
  int solid = 0;
  size_t candidate = 0;
  std::vector<size_t> pointers(n);
  for (size_t i = 0; i < n; ++i) pointers[i] = i;
  std::sort(pointers.begin(), pointers.end(), [&](size_t x, size_t y) {
    if (value[x] == gas && value[y] == gas) value[x == candidate ? x : y] = solid++;
    if (value[x] == gas) {
      candidate = x;
    } else if (value[y] == gas) {
      candidate = y;
    }
    return value[x] < value[y];
  });
  std::vector<float> values(n);
  for (size_t i = 0; i < n; ++i) values[i] = static_cast<float>(value[i]);
  return values;
}

TEST(FiniteFirstOrder, EqualValuesKeepTheStandardSortOrder) {
  std::mt19937 generator(5);
  const float kNegZero = -0.0f;
  struct Pattern {
    std::string name;
    std::function<float(size_t, size_t)> value;  // (index, n) -> value
  };
  std::uniform_int_distribution<int> few(0, 5);
  std::uniform_int_distribution<int> many(0, 2000);
  std::uniform_real_distribution<float> uniform(-3.0f, 3.0f);
  const std::vector<Pattern> patterns = {
      {"few distinct", [&](size_t, size_t) { return static_cast<float>(few(generator)); }},
      {"many distinct with ties", [&](size_t, size_t) { return static_cast<float>(many(generator)); }},
      {"uniform floats", [&](size_t, size_t) { return uniform(generator); }},
      {"signed zeros", [&](size_t i, size_t) { return i % 3 == 0 ? kNegZero : i % 3 == 1 ? 0.0f : 1.0f; }},
      {"all equal", [](size_t, size_t) { return 2.0f; }},
      {"ascending in steps", [](size_t i, size_t) { return static_cast<float>(i / 4); }},
      {"descending in steps", [](size_t i, size_t n) { return static_cast<float>((n - i) / 3); }},
      {"organ pipe", [](size_t i, size_t n) { return static_cast<float>(std::min(i, n - i) / 2); }},
      {"sawtooth with NaN", [](size_t i, size_t) { return i % 97 == 5 ? kNaN : static_cast<float>(i % 29); }},
  };
  for (const Pattern& pattern : patterns) {
    for (size_t n : {size_t{15}, size_t{17}, size_t{33}, size_t{257}, size_t{300}, size_t{1000},
                     size_t{4099}, size_t{100000}}) {
      SCOPED_TRACE(pattern.name + ", n = " + std::to_string(n));
      std::vector<float> values(n);
      for (size_t i = 0; i < n; ++i) values[i] = pattern.value(i, n);
      const FiniteFirstOrder result = missing_values::sort_index_finite_first(arma::Row<float>(values));
      ASSERT_EQ(orderOf(result), referenceOrder(values));
    }
  }
  for (size_t n : {size_t{500}, size_t{5000}}) {
    SCOPED_TRACE("adversary, n = " + std::to_string(n));
    std::vector<float> values = quicksortAdversary(n);
    EXPECT_EQ(orderOf(missing_values::sort_index_finite_first(arma::Row<float>(values))),
              referenceOrder(values));
    // Coarsened, the same input has long runs of equal values.
    for (float& value : values) value = std::floor(value / 7.0f);
    EXPECT_EQ(orderOf(missing_values::sort_index_finite_first(arma::Row<float>(values))),
              referenceOrder(values));
  }
}

TEST(FiniteFirstOrder, SortedValuesFollowTheOrder) {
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
  missing_values::sort_index_finite_first(row);
  EXPECT_TRUE(arma::approx_equal(row, copy, "absdiff", 0.0f));
}

}  // namespace
