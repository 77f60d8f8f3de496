/*
 * Tests that WaveletTreeMAE maps float values to ranks of its sorted distinct values and answers
 * weighted range queries on positions l..r. Weighted median statistics, quantiles, mean absolute
 * error and rank-limited sums are checked against hand-computed cases, brute-force scans and the
 * tree's own general lookups. Further cases cover bad weight lengths, oversized rows, empty or
 * reversed ranges, zero weights, NaN and infinite inputs, and out-of-range query arguments. A last
 * test builds a WNode directly over sparse or out-of-range ranks and compares its counts and sums
 * with a scan.
 */
#include "split/wavelet_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Builds an Armadillo row from a brace list, so each test can write its values inline.
arma::Row<float> row(std::vector<float> v) { return arma::Row<float>(v); }

// Brute-force weighted median statistics of positions l..r: sort the range, walk
// the cumulative weight of each distinct value, and take the midpoint with the
// next lower value of the range when the weight strictly below equals half.
MedianStats referenceMedianStats(const std::vector<float>& values,
                                 const std::vector<float>& weights, int l, int r) {
  // Pairs sort by value first, so equal values sit next to each other for the grouping loop below.
  std::vector<std::pair<double, double>> items;  // (value, weight)
  for (int i = l; i <= r; ++i) items.push_back({values[i], weights[i]});
  std::sort(items.begin(), items.end());
  double total = 0.0;
  for (const auto& item : items) total += item.second;
  const double half = 0.5 * total;

  // Stays the largest value only if no group's cumulative weight passes half; callers use this
  // function only on ranges of positive total weight.
  double median = items.back().first;
  double below = 0.0;
  int positionsBelow = 0;
  // Each pass consumes one run of equal values and then jumps j to its end, so each distinct value
  // is visited once.
  for (size_t j = 0; j < items.size();) {
    size_t groupEnd = j;
    double groupWeight = 0.0;
    while (groupEnd < items.size() && items[groupEnd].first == items[j].first)
      groupWeight += items[groupEnd++].second;
    // Strict comparison: the median is the first value whose cumulative weight passes half.
    // Example: values 3,1 with weights 1,1 sort to 1,3 with half 1. Group 1 gives 1, which does
    // not pass half, so below becomes 1. Group 3 passes, and since below equals half, the median
    // is (1+3)/2 = 2.
    if (below + groupWeight > half) {
      median = items[j].first;
      // A midpoint needs a lower neighbour, hence j > 0. The 1e-12 tolerance absorbs rounding in
      // the running sum.
      if (j > 0 && std::fabs(below - half) <= 1e-12)
        median = (items[j - 1].first + items[j].first) * 0.5;
      break;
    }
    below += groupWeight;
    // Counts positions, not distinct values, so repeated values below the median each add one to
    // the index.
    positionsBelow += static_cast<int>(groupEnd - j);
    j = groupEnd;
  }

  MedianStats stats{};
  stats.median = median;
  stats.count = r - l + 1;
  double deviation = 0.0;
  for (const auto& item : items) {
    // With a midpoint median, wyBelow includes the lower neighbour. For 4,3,2,1 the median is 2.5
    // and wyBelow is 1+2 = 3.
    stats.wyTotal += item.first * item.second;
    if (item.first < median) stats.wyBelow += item.first * item.second;
    deviation += item.second * std::fabs(item.first - median);
  }
  // Index of the last sorted position strictly below the median, or 0 when none is. For 3,1,2,2
  // the median is 2, one position holds 1, so the index is 0.
  stats.index = positionsBelow > 0 ? positionsBelow - 1 : 0;
  stats.mae = deviation / total;
  return stats;
}

// Weighted mean absolute deviation of positions l..r from an arbitrary point m, by direct scan.
double referenceMeanAbsError(const std::vector<float>& values, const std::vector<float>& weights,
                             int l, int r, double m) {
  double total = 0.0, deviation = 0.0;
  for (int i = l; i <= r; ++i) {
    total += weights[i];
    deviation += weights[i] * std::fabs(values[i] - m);
  }
  return deviation / total;
}

// Median, index and count must match exactly; only the floating sums get the tolerance.
void expectStats(const MedianStats& expected, const MedianStats& actual, double tolerance) {
  EXPECT_EQ(expected.median, actual.median);
  EXPECT_NEAR(expected.wyBelow, actual.wyBelow, tolerance);
  EXPECT_NEAR(expected.wyTotal, actual.wyTotal, tolerance);
  EXPECT_EQ(expected.index, actual.index);
  EXPECT_EQ(expected.count, actual.count);
  EXPECT_NEAR(expected.mae, actual.mae, tolerance);
}

// Degenerate queries must zero every field, the median included, rather than return a sentinel.
void expectAllZero(const MedianStats& s) {
  EXPECT_EQ(0.0, s.median);
  EXPECT_EQ(0.0, s.wyBelow);
  EXPECT_EQ(0.0, s.wyTotal);
  EXPECT_EQ(0, s.index);
  EXPECT_EQ(0, s.count);
  EXPECT_EQ(0.0, s.mae);
}

}  // namespace

TEST(WaveletTreeMAE, CompressesValuesToRanksOfTheAscendingDistinctValues) {
  const WaveletTreeMAE tree(row({3, 1, 2, 2}), row({1, 1, 1, 1}));
  EXPECT_EQ((std::vector<float>{1, 2, 3}), tree.distinctValues);
  EXPECT_EQ(3, tree.numRanks);
  EXPECT_EQ(4, tree.numPositions);
  EXPECT_EQ(2, tree.get_compressed_rank(3));
  EXPECT_EQ(0, tree.get_compressed_rank(1));
  EXPECT_EQ(1, tree.get_compressed_rank(2));
  // 1.5 lies between 1 and 2, and the expected result is the rank of 2, the next larger value.
  EXPECT_EQ(1, tree.get_compressed_rank(1.5f));
  EXPECT_EQ(0, tree.last_rank_strict_lt(2.0));
  EXPECT_EQ(1, tree.last_rank_le(2.0));
  EXPECT_EQ(-1, tree.last_rank_strict_lt(1.0));
  EXPECT_EQ(-1, tree.last_rank_le(0.5));
  EXPECT_EQ(2, tree.last_rank_le(7.0));
  // position order 3, 1, 2, 2 has ranks 2, 0, 1, 1
  EXPECT_EQ(1, tree.agg->root->countLE(0, 3, 0));
  // Position 0 holds rank 2, which is above the limit 1, so the count is 0.
  EXPECT_EQ(0, tree.agg->root->countLE(0, 0, 1));
  EXPECT_EQ(3, tree.agg->root->countLE(0, 3, 1));
  EXPECT_EQ(2, tree.agg->root->countLE(1, 2, 2));
  // Ranks at most 1 are the values 1, 2 and 2 with unit weights, so the sum is 1+2+2 = 5.
  EXPECT_DOUBLE_EQ(5.0, tree.sumWyLE(0, 3, 1));
}

TEST(WaveletTreeMAE, SignedZerosAreOneValue) {
  // -0.0 and 0.0 compare equal, so they must collapse into one distinct value and one rank.
  const WaveletTreeMAE tree(row({-0.0f, 1, 0.0f}), row({1, 1, 1}));
  ASSERT_EQ(2u, tree.distinctValues.size());
  EXPECT_EQ(0.0f, tree.distinctValues[0]);
  EXPECT_EQ(tree.get_compressed_rank(0.0f), tree.get_compressed_rank(-0.0f));
}

TEST(WaveletTreeMAE, RejectsWeightsOfAnotherLength) {
  // Covers a shorter, a longer and an empty weight row; each must raise invalid_argument with this
  // exact message.
  for (const arma::Row<float>& weights : {row({1, 1}), row({1, 1, 1, 1}), row({})}) {
    try {
      WaveletTreeMAE tree(row({1, 2, 3}), weights);
      FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ("WaveletTreeMAE: weights length must match arr length", e.what());
    }
  }
}

// The row views a one-element buffer while claiming 2^31 elements: the constructor
// has to refuse it by its length alone, before copying or reading any element.
TEST(WaveletTreeMAE, RefusesMoreValuesThanThirtyTwoBitPositionsAddress) {
  float buffer[1] = {0.0f};
  // One past the largest int, i.e. 2^31.
  const arma::uword tooMany = arma::uword(std::numeric_limits<int>::max()) + 1;
  const arma::Row<float> huge(buffer, tooMany, false, true);
  try {
    WaveletTreeMAE tree(huge, huge);
    FAIL() << "expected std::length_error";
  } catch (const std::length_error& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("WaveletTreeMAE"));
    // The message has to name the limit, the largest int.
    EXPECT_NE(std::string::npos, std::string(e.what()).find("2147483647"));
  }
}

// The expected braces follow the order median, wyBelow, wyTotal, index, count, mae, as the hand
// cases' numbers show.
struct MedianCase {
  const char* name;
  std::vector<float> values;
  std::vector<float> weights;
  int l, r;
  MedianStats expected;
};

TEST(WaveletTreeMAE, QuantileStatsForMedianHandComputedCases) {
  // Worked case: values 1,2,3 with weights 1,0,1 have half 1. Groups 1 and 2 leave below at
  // exactly 1, so group 3 yields the midpoint (2+3)/2 = 2.5. wyBelow is 1+0 = 1, wyTotal is 4, two
  // positions lie below (index 1), and mae is (1.5+0.5)/2 = 1.
  const std::vector<MedianCase> cases = {
      {"whole range with a repeated value", {3, 1, 2, 2}, {1, 1, 1, 1}, 0, 3, {2, 1, 8, 0, 4, 0.5}},
      {"weight below exactly half takes the midpoint", {3, 1, 2, 2}, {1, 1, 1, 1}, 0, 1,
       {2, 1, 4, 0, 2, 1}},
      {"midpoint with a zero-weight value", {1, 2, 3}, {1, 0, 1}, 0, 2, {2.5, 1, 4, 1, 3, 1.0}},
      {"single position", {7}, {2}, 0, 0, {7, 0, 14, 0, 1, 0}},
      {"single position inside a longer row", {5, 9, 4}, {1, 1, 1}, 1, 1, {9, 0, 9, 0, 1, 0}},
      {"zero weights before the median", {1, 2, 3}, {0, 0, 1}, 0, 2, {3, 0, 3, 1, 3, 0}},
      {"even count of distinct values", {4, 3, 2, 1}, {1, 1, 1, 1}, 0, 3, {2.5, 3, 10, 1, 4, 1}},
      // The midpoint of -0.5 and 1e-30: below it only -0.5, whatever the huge values of
      // opposite sign elsewhere in the row do to sums over wider ranges.
      {"midpoint beside huge values of opposite sign", {-1e-30f, -100, -3e38f, 0.25f, 3e38f, -0.5f, 1e-30f},
       {1, 1, 1, 1, 1, 1, 1}, 5, 6, {-0.25, -0.5, -0.5, 0, 2, 0.25}},
  };
  for (const MedianCase& c : cases) {
    SCOPED_TRACE(c.name);
    const WaveletTreeMAE tree(row(c.values), row(c.weights));
    // Each case builds its own tree, so the ranges index that case's row only.
    expectStats(c.expected, tree.quantileStatsForMedian(c.l, c.r), 1e-12);
  }
}

TEST(WaveletTreeMAE, DegenerateRangesAndWeightsGiveZeros) {
  const WaveletTreeMAE tree(row({3, 1, 2}), row({1, 1, 1}));
  // A reversed range, a negative start, and ranges reaching past the three positions must all give
  // zeros, and weightedMedianRank must give -1.
  for (const auto& range : std::vector<std::pair<int, int>>{{2, 1}, {-1, 1}, {0, 3}, {3, 3}}) {
    SCOPED_TRACE(range.first);
    expectAllZero(tree.quantileStatsForMedian(range.first, range.second));
    EXPECT_EQ(0.0, tree.mean_abs_error(range.first, range.second, 2.0));
    EXPECT_EQ(0.0, tree.sumW(range.first, range.second));
    EXPECT_EQ(0.0, tree.sumWLE(range.first, range.second, 2));
    EXPECT_EQ(-1, tree.weightedMedianRank(range.first, range.second, 0.5));
  }
  // The range is valid, but zero total weight must still zero every statistic rather than divide
  // by zero.
  const WaveletTreeMAE weightless(row({3, 1, 2}), row({0, 0, 0}));
  expectAllZero(weightless.quantileStatsForMedian(0, 2));
  EXPECT_EQ(0.0, weightless.mean_abs_error(0, 2, 1.0));

  // An empty row builds no aggregate and has no ranks, yet queries must still answer with zeros
  // and -1.
  const WaveletTreeMAE empty(row({}), row({}));
  EXPECT_EQ(nullptr, empty.agg);
  EXPECT_EQ(0, empty.numRanks);
  expectAllZero(empty.quantileStatsForMedian(0, 0));
  EXPECT_EQ(-1, empty.last_rank_le(1.0));
  EXPECT_EQ(-1, empty.last_rank_strict_lt(1.0));
}

TEST(WaveletTreeMAE, QuantileReturnsTheQthSmallestValue) {
  const WaveletTreeMAE tree(row({3, 1, 2, 2}), row({1, 1, 1, 1}));
  // q counts from 0, so q = 2 picks the third of the sorted 1,2,2,3. wyAtMost is 1+2+2 = 5.
  const RangeQuantile third = tree.quantile(0, 3, 2);
  EXPECT_EQ(2.0, third.value);
  EXPECT_DOUBLE_EQ(5.0, third.wyAtMost);
  EXPECT_EQ(2, third.q);
  EXPECT_EQ(4, third.count);
  EXPECT_EQ(3.0, tree.quantile(0, 3, 3).value);
  // q equal to the range length is out of range and gives count 0.
  EXPECT_EQ(0, tree.quantile(0, 3, 4).count);
  // Quantile 1 is the value 2, and the mean absolute deviation of 3,1,2,2 from 2 is (1+1+0+0)/4 =
  // 0.5.
  EXPECT_DOUBLE_EQ(0.5, tree.mae_from_quantile(0, 3, 1));
  EXPECT_EQ(0.0, tree.mae_from_quantile(0, 3, -1));
}

// Random rows with many ties and zero weights; weights are multiples of 1/4 so the
// cumulative weights, and hence the median ranks, are exact on both sides.
TEST(WaveletTreeMAE, MatchesBruteForceOverRandomRanges) {
  // Fixed seed, so any failure repeats with the same rows and ranges.
  std::mt19937 rng(20240611);
  for (int trial = 0; trial < 40; ++trial) {
    const int n = 1 + static_cast<int>(rng() % 70);
    const int distinct = 1 + static_cast<int>(rng() % 12);
    std::vector<float> values(n), weights(n);
    for (int i = 0; i < n; ++i) {
      // Even trials use small integers, odd trials inexact float steps; both draw from at most
      // distinct values, so ties are frequent.
      values[i] = (trial % 2 == 0) ? float(int(rng() % distinct) - 4)
                                   : float(int(rng() % distinct)) * 0.37f - 1.1f;
      // About a quarter of the weights are forced to zero, and the draw itself can also give zero,
      // in steps of 0.25 up to 2.
      weights[i] = (rng() % 4 == 0) ? 0.0f : float(rng() % 9) * 0.25f;
    }
    const WaveletTreeMAE tree(row(values), row(weights));
    for (int query = 0; query < 60; ++query) {
      int l = static_cast<int>(rng() % n), r = static_cast<int>(rng() % n);
      if (l > r) std::swap(l, r);
      SCOPED_TRACE(testing::Message() << "trial " << trial << " range " << l << ".." << r);
      double total = 0.0;
      for (int i = l; i <= r; ++i) total += weights[i];
      const MedianStats actual = tree.quantileStatsForMedian(l, r);
      // Ranges of zero total weight must give all zeros; the reference would divide by zero on
      // them.
      if (total <= 0.0) {
        expectAllZero(actual);
        continue;
      }
      expectStats(referenceMedianStats(values, weights, l, r), actual, 1e-9);
      // The probe is either a value in the row or that value plus 0.11, so mean_abs_error is
      // checked both at values and between them.
      const double probe = double(values[rng() % n]) + (query % 3 == 0 ? 0.11 : 0.0);
      EXPECT_NEAR(referenceMeanAbsError(values, weights, l, r, probe),
                  tree.mean_abs_error(l, r, probe), 1e-9);
    }
  }
}

// The median query reads its sums off one descent where it can instead of the general
// rank-limited lookups; its wyBelow and mae are those lookups' to the last bit, also where
// huge values of opposite sign make the rounding depend on which nodes a sum takes.
TEST(WaveletTreeMAE, MedianSumsAgreeWithTheGeneralLookups) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  for (int trial = 0; trial < 30; ++trial) {
    const int n = 2 + static_cast<int>(rng() % 200);
    std::vector<float> values(n), weights(n);
    for (int i = 0; i < n; ++i) {
      values[i] = trial % 2 ? uniform(rng) * 100.0f : float(rng() % 7);
      weights[i] = trial % 4 < 2 ? 1.0f : uniform(rng);
      // From trial 20 on, values of plus or minus 3e38 sit among small ones, so the rounded sums
      // depend on summation order.
      if (trial >= 20) {
        values[i] = rng() % 4 == 0 ? (rng() % 2 ? 3e38f : -3e38f) : uniform(rng) - 0.5f;
        weights[i] = 1.0f;
      }
    }
    const WaveletTreeMAE tree(row(values), row(weights));
    for (int query = 0; query < 80; ++query) {
      int l = static_cast<int>(rng() % n), r = static_cast<int>(rng() % n);
      if (l > r) std::swap(l, r);
      const MedianStats stats = tree.quantileStatsForMedian(l, r);
      // -1 means no rank lies below the median, in which case the expected wyBelow is 0.
      const int below = tree.last_rank_strict_lt(stats.median);
      const double wyBelow = below < 0 ? 0.0 : tree.sumWyLE(l, r, below);
      const double mae = tree.mean_abs_error(l, r, stats.median);
      // Exact equality, not a tolerance: the median query must round exactly as the general
      // lookups do.
      EXPECT_EQ(wyBelow, stats.wyBelow);
      EXPECT_EQ(mae, stats.mae);
    }
  }
}

TEST(WaveletTreeMAE, NanValuesRankLastAndPoisonOnlyTheirScores) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> values = {2, 5, 1, 4, nan, 3, nan};
  const std::vector<float> weights = {1, 1, 1, 1, 1, 1, 0};
  const WaveletTreeMAE tree(row(values), row(weights));
  ASSERT_EQ(6, tree.numRanks);
  EXPECT_TRUE(std::isnan(tree.distinctValues.back()));
  // NaN sorts after every other value and takes the last rank, 5.
  EXPECT_EQ(5, tree.get_compressed_rank(nan));
  // No comparison with NaN holds, so no rank is at most NaN.
  EXPECT_EQ(-1, tree.last_rank_le(double(nan)));
  EXPECT_EQ(4, tree.last_rank_le(100.0));
  EXPECT_EQ(tree.agg->maxRank, tree.numRanks - 1);

  // Positions 0..3 hold no NaN, so the brute-force reference applies unchanged.
  expectStats(referenceMedianStats(values, weights, 0, 3), tree.quantileStatsForMedian(0, 3), 1e-12);
  // Every range in this loop covers position 4, whose NaN has weight 1.
  for (int l = 0; l <= 4; ++l) {
    for (int r = 4; r < 7; ++r) {
      SCOPED_TRACE(testing::Message() << l << ".." << r);
      EXPECT_TRUE(std::isnan(tree.quantileStatsForMedian(l, r).mae));
    }
  }
  // Two NaNs collapse into a single rank.
  const WaveletTreeMAE onlyNan(row({nan, nan}), row({1, 1}));
  EXPECT_EQ(1, onlyNan.numRanks);
  EXPECT_TRUE(std::isnan(onlyNan.quantileStatsForMedian(0, 1).mae));
}

// Negative, NaN and infinite weights and values are not rejected; every query must
// still stay inside the tree (the sanitizer build checks the accesses).
TEST(WaveletTreeMAE, QueriesStayInsideTheTreeForAnyWeightsAndValues) {
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), -1.5f, 0.0f, -0.0f};
  std::mt19937 rng(3);
  for (int trial = 0; trial < 30; ++trial) {
    const int n = 1 + static_cast<int>(rng() % 40);
    std::vector<float> values(n), weights(n);
    for (int i = 0; i < n; ++i) {
      values[i] = rng() % 5 == 0 ? specials[rng() % 6] : float(rng() % 9);
      // Weights range from -1 to 3, so negatives and zeros are common, besides the special values.
      weights[i] = rng() % 4 == 0 ? specials[rng() % 6] : float(int(rng() % 5) - 1);
    }
    const WaveletTreeMAE tree(row(values), row(weights));
    for (int query = 0; query < 40; ++query) {
      int l = static_cast<int>(rng() % n), r = static_cast<int>(rng() % n);
      if (l > r) std::swap(l, r);
      const MedianStats stats = tree.quantileStatsForMedian(l, r);
      // The index must stay within the range's positions, whatever the weights.
      EXPECT_GE(stats.index, 0);
      EXPECT_LE(stats.index, r - l);
      // A valid rank or -1; never numRanks or beyond.
      const int rank = tree.weightedMedianRank(l, r, 0.5 * tree.sumW(l, r));
      EXPECT_GE(rank, -1);
      EXPECT_LT(rank, tree.numRanks);
      // Results are discarded; these calls only exercise memory access under the sanitizer.
      tree.mean_abs_error(l, r, values[rng() % n]);
      tree.mae_from_quantile(l, r, static_cast<int>(rng() % (r - l + 1)));
    }
  }
}

// A node built on its own may cover a rank range much wider than its items (so most
// subtrees are empty) and see ranks outside that range, which sink to its first or
// last leaf. Its rank-limited sums must still match a scan of the items.
TEST(WNode, BuiltOverSparseOrOutOfRangeRanksMatchesAScan) {
  struct Case {
    int lo, hi;
    std::vector<int> ranks;
  };
  const std::vector<Case> cases = {
      {0, 1000000, {5, 999999, 5, 0, 70000, 3, 999999}},  // wide and sparse
      {2, 5, {0, 7, 3, 3, 9, 2, 5, -4}},                  // ranks below and above lo..hi
      {4, 4, {4, 4, 1}},                                  // a single leaf
  };
  for (const Case& c : cases) {
    const int m = static_cast<int>(c.ranks.size());
    std::vector<double> w(m), wy(m);
    for (int j = 0; j < m; ++j) {
      // Weights are distinct and positive, while wy turns negative for j below 2, so the sums mix
      // signs.
      w[j] = 0.5 + j;
      wy[j] = w[j] * (j - 2.0);
    }
    // The node takes iterators over ranks, weights and weighted values, plus the rank range lo..hi
    // it covers.
    const WNode node(c.ranks.cbegin(), c.ranks.cend(), w.cbegin(), wy.cbegin(), c.lo, c.hi);
    EXPECT_EQ(m, node.numItems());
    // Limits below lo, at both ends, in the middle and far above hi test every side of the rank
    // range.
    const std::vector<int> limits = {c.lo - 1, c.lo, (c.lo + c.hi) / 2, c.hi - 1, c.hi, 999999};
    for (int l = 0; l < m; ++l)
      for (int r = l; r < m; ++r)
        for (int a : limits) {
          SCOPED_TRACE(testing::Message() << c.lo << ".." << c.hi << " [" << l << ", " << r
                                          << "] a " << a);
          int count = 0;
          double sumW = 0.0, sumWy = 0.0;
          for (int j = l; j <= r; ++j) {
            // Clamps each rank into lo..hi before comparing, since out-of-range ranks sink to the
            // first or last leaf.
            if (std::min(std::max(c.ranks[j], c.lo), c.hi) > a) continue;
            ++count;
            sumW += w[j];
            sumWy += wy[j];
          }
          // The count must match exactly; the sums get a 1e-12 tolerance.
          EXPECT_EQ(count, node.countLE(l, r, a));
          EXPECT_NEAR(sumW, node.sumWLE(l, r, a), 1e-12);
          EXPECT_NEAR(sumWy, node.sumWyLE(l, r, a), 1e-12);
        }
  }
}
