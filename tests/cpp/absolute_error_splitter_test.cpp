#include "split/absolute_error_splitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace {

arma::Mat<float> targetRows(const std::vector<std::vector<float>>& rows) {
  arma::Mat<float> y(rows.size(), rows[0].size());
  for (size_t k = 0; k < rows.size(); ++k)
    for (size_t p = 0; p < rows[k].size(); ++p) y(k, p) = rows[k][p];
  return y;
}

// Weighted mean absolute deviation of positions a..b about their weighted median,
// found as the smallest deviation about any of the range's values: the median
// minimises it, and where the midpoint rule applies the deviation is flat between
// the two values, so the minimum is the score either way.
double referenceSideScore(const arma::Row<float>& targets, const arma::Row<float>& weights,
                          size_t a, size_t b) {
  if (b < a) return 0.0;
  double total = 0.0;
  for (size_t p = a; p <= b; ++p) total += weights(p);
  if (total <= 0.0) return 0.0;
  double best = std::numeric_limits<double>::infinity();
  for (size_t c = a; c <= b; ++c) {
    double deviation = 0.0;
    for (size_t p = a; p <= b; ++p) deviation += weights(p) * std::fabs(double(targets(p)) - targets(c));
    best = std::min(best, deviation / total);
  }
  return best;
}

struct Problem {
  arma::Row<float> feature;
  arma::Row<float> weights;
  arma::Mat<float> targets;
};

double referenceScore(const Problem& problem, size_t a, size_t b) {
  double result = 0.0;
  for (size_t k = 0; k < problem.targets.n_rows; ++k)
    result += referenceSideScore(problem.targets.row(k), problem.weights, a, b);
  return result;
}

UnivariateSplitCandidate nodeOver(const Problem& problem, size_t start, size_t end) {
  UnivariateSplitCandidate node{};
  node.start = start;
  node.end = end;
  node.numSamples = end - start + 1;
  for (size_t p = start; p <= end; ++p) node.weightSum += problem.weights(p);
  node.impurity = referenceScore(problem, start, end);
  node.upperBound = std::numeric_limits<double>::infinity();
  return node;
}

}  // namespace

TEST(AbsoluteErrorSplitter, RootScoreAndBestSplitOfTheHandExample) {
  const arma::Row<float> feature = {1, 2, 3, 4};
  const arma::Row<float> weights(4, arma::fill::ones);
  const arma::Mat<float> targets = targetRows({{1, 2, 3, 10}});
  AbsoluteErrorSplitter splitter(feature, weights, targets);

  UnivariateSplitCandidate root = splitter.makeRoot();
  EXPECT_EQ(0u, root.start);
  EXPECT_EQ(3u, root.end);
  EXPECT_EQ(4u, root.numSamples);
  EXPECT_EQ(4.0, root.weightSum);
  EXPECT_DOUBLE_EQ(2.5, root.impurity);  // about the median 2.5: (1.5 + 0.5 + 0.5 + 7.5) / 4
  EXPECT_EQ(std::numeric_limits<double>::infinity(), root.upperBound);
  EXPECT_EQ(std::vector<float>{2.5f}, splitter.predict(root));
  EXPECT_TRUE(splitter.nodeStats.empty());

  // Weighted side totals: {1}|{2,3,10} 0 + 8, {1,2}|{3,10} 1 + 7, {1,2,3}|{10} 2 + 0.
  ASSERT_TRUE(splitter.findBestSplit(root, 1));
  EXPECT_EQ(2u, root.leftEnd);
  EXPECT_EQ(3.5, root.threshold);
  EXPECT_DOUBLE_EQ(2.0 / 3.0, root.leftImpurity);
  EXPECT_EQ(0.0, root.rightImpurity);
  EXPECT_DOUBLE_EQ(2.0, root.gain);

  const std::vector<UnivariateSplitCandidate> children = splitter.makeChildren(root);
  ASSERT_EQ(2u, children.size());
  EXPECT_EQ(3u, children[0].start);  // upper child first
  EXPECT_EQ(2u, children[1].end);
  EXPECT_EQ(std::vector<float>{2.0f}, splitter.predict(children[1]));
  EXPECT_EQ(std::vector<float>{10.0f}, splitter.predict(children[0]));
  ASSERT_NE(nullptr, splitter.nodeStats.find(0, 2));
  EXPECT_EQ(AbsoluteErrorSplitter::Statistics(1), *splitter.nodeStats.find(0, 2));
}

TEST(AbsoluteErrorSplitter, OutputsAddTheirDeviationsAndPredictInOrder) {
  const arma::Row<float> feature = {1, 2, 3, 4};
  const arma::Row<float> weights(4, arma::fill::ones);
  const arma::Mat<float> targets = targetRows({{1, 2, 3, 10}, {5, 5, 5, 9}});
  AbsoluteErrorSplitter splitter(feature, weights, targets);
  const UnivariateSplitCandidate root = splitter.makeRoot();
  EXPECT_DOUBLE_EQ(2.5 + 1.0, root.impurity);
  EXPECT_EQ((std::vector<float>{2.5f, 5.0f}), splitter.predict(root));
  EXPECT_DOUBLE_EQ(2.5 + 1.0, splitter.score(root));
  EXPECT_DOUBLE_EQ(0.5 + 0.0, splitter.score(splitter.makeEmptyStats(), 0, 1));
  EXPECT_EQ(0.0, splitter.score(splitter.makeEmptyStats(), 2, 1));  // empty range
}

TEST(AbsoluteErrorSplitter, WeightlessSamplesScoreAndPredictZero) {
  const arma::Row<float> feature = {1, 2, 3};
  const arma::Row<float> weights(3, arma::fill::zeros);
  const arma::Mat<float> targets = targetRows({{4, 7, 9}});
  AbsoluteErrorSplitter splitter(feature, weights, targets);
  UnivariateSplitCandidate root = splitter.makeRoot();
  EXPECT_EQ(0.0, root.impurity);
  EXPECT_EQ(std::vector<float>{0.0f}, splitter.predict(root));
  for (size_t a = 0; a < 3; ++a)
    for (size_t b = a; b < 3; ++b) EXPECT_EQ(0.0, splitter.score(splitter.makeEmptyStats(), a, b));
  EXPECT_FALSE(splitter.findBestSplit(root, 1));
}

TEST(AbsoluteErrorSplitter, RejectsAWeightRowOfAnotherLength) {
  const arma::Row<float> feature = {1, 2, 3};
  const arma::Mat<float> targets = targetRows({{4, 7, 9}, {1, 1, 1}});
  for (const arma::Row<float>& weights : {arma::Row<float>(2, arma::fill::ones),
                                          arma::Row<float>(4, arma::fill::ones)}) {
    try {
      AbsoluteErrorSplitter splitter(feature, weights, targets);
      FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ("WaveletTreeMAE: weights length must match arr length", e.what());
    }
  }
}

// The rows view a one-element buffer while claiming 2^31 samples: the splitter has
// to refuse them by their length alone, before building any prefix or tree.
TEST(AbsoluteErrorSplitter, RefusesMoreSamplesThanThirtyTwoBitPositionsAddress) {
  float buffer[1] = {0.0f};
  const arma::uword tooMany = arma::uword(std::numeric_limits<int>::max()) + 1;
  const arma::Row<float> huge(buffer, tooMany, false, true);
  const arma::Mat<float> hugeTargets(buffer, 1, tooMany, false, true);
  try {
    AbsoluteErrorSplitter splitter(huge, huge, hugeTargets);
    FAIL() << "expected std::length_error";
  } catch (const std::length_error& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("2147483647"));
  }
}

TEST(AbsoluteErrorSplitter, EveryCandidateHasTheEmptyStatistics) {
  const arma::Row<float> feature = {1, 2};
  const arma::Row<float> weights(2, arma::fill::ones);
  const arma::Mat<float> targets = targetRows({{1, 2}, {3, 4}});
  AbsoluteErrorSplitter splitter(feature, weights, targets);
  UnivariateSplitCandidate neverSeen{};
  neverSeen.start = 7;
  neverSeen.end = 42;
  AbsoluteErrorSplitter::Statistics& stats = splitter.getStats(neverSeen);
  EXPECT_EQ(&splitter.emptyStats, &stats);
  EXPECT_EQ(AbsoluteErrorSplitter::Statistics(2), stats);
  EXPECT_EQ(AbsoluteErrorSplitter::Statistics(2), splitter.makeEmptyStats());
  EXPECT_EQ((std::vector<float>{0.0f, 0.0f}), splitter.predict(neverSeen));
}

// Every admissible threshold of random nodes scored from scratch. Weights are
// multiples of 1/2 so the median ranks agree exactly; objectives closer than the
// tolerance count as ties, of which the lowest position must win.
TEST(AbsoluteErrorSplitter, FindsTheBestThresholdOfABruteForceSearch) {
  std::mt19937 rng(31337);
  const double tolerance = 1e-9;
  int splitsFound = 0;
  for (int trial = 0; trial < 80; ++trial) {
    const size_t n = 2 + rng() % 40;
    const size_t outputs = 1 + trial % 2;
    Problem problem;
    std::vector<float> values(n);
    for (float& v : values) v = float(rng() % (3 + n / 2)) * 0.5f;
    std::sort(values.begin(), values.end());
    problem.feature = arma::Row<float>(values);
    problem.weights.set_size(n);
    problem.targets.set_size(outputs, n);
    for (size_t p = 0; p < n; ++p) {
      problem.weights(p) = rng() % 6 == 0 ? 0.0f : float(1 + rng() % 4) * 0.5f;
      for (size_t k = 0; k < outputs; ++k)
        problem.targets(k, p) = trial % 3 == 0 ? float(rng() % 5) : float(rng() % 1000) * 0.013f;
    }
    AbsoluteErrorSplitter splitter(problem.feature, problem.weights, problem.targets);
    const size_t minLeafSize = rng() % 4;

    size_t start = rng() % n, end = rng() % n;
    if (trial % 4 == 0) start = 0, end = n - 1;
    if (start > end) std::swap(start, end);
    UnivariateSplitCandidate node = nodeOver(problem, start, end);
    EXPECT_NEAR(node.impurity, splitter.score(node), tolerance);
    SCOPED_TRACE(testing::Message() << "trial " << trial << " node " << start << ".." << end
                                    << " minLeafSize " << minLeafSize);

    // Reference: objective of every admissible lower end h.
    const double totalWeight = arma::accu(arma::conv_to<arma::Row<double>>::from(problem.weights));
    std::vector<std::pair<size_t, double>> admissible;
    if (node.numSamples >= 2 * minLeafSize && node.weightSum > 0.0) {
      for (size_t h = start; h < end; ++h) {
        if (h + 1 - start < minLeafSize || end - h < minLeafSize) continue;
        if (problem.feature(h) + 1e-7f >= problem.feature(h + 1)) continue;
        double wL = 0.0, wR = 0.0;
        for (size_t p = start; p <= h; ++p) wL += problem.weights(p);
        for (size_t p = h + 1; p <= end; ++p) wR += problem.weights(p);
        admissible.push_back(
            {h, -(referenceScore(problem, h + 1, end) * wR) - referenceScore(problem, start, h) * wL});
      }
    }
    const bool found = splitter.findBestSplit(node, minLeafSize);
    ASSERT_EQ(!admissible.empty(), found);
    if (!found) continue;
    ++splitsFound;

    double best = -std::numeric_limits<double>::infinity();
    for (const auto& entry : admissible) best = std::max(best, entry.second);
    const auto chosen = std::find_if(admissible.begin(), admissible.end(),
                                     [&](const auto& entry) { return entry.first == node.leftEnd; });
    ASSERT_NE(admissible.end(), chosen);
    EXPECT_GE(chosen->second, best - tolerance);
    for (auto it = admissible.begin(); it != chosen; ++it) EXPECT_LT(it->second, chosen->second + tolerance);

    const size_t h = node.leftEnd;
    const double impL = referenceScore(problem, start, h), impR = referenceScore(problem, h + 1, end);
    double wL = 0.0;
    for (size_t p = start; p <= h; ++p) wL += problem.weights(p);
    const double wR = node.weightSum - wL;
    const double scale = node.weightSum / totalWeight;
    EXPECT_NEAR(impL, node.leftImpurity, tolerance);
    EXPECT_NEAR(impR, node.rightImpurity, tolerance);
    EXPECT_NEAR(scale * (node.impurity - (wL / node.weightSum * impL + wR / node.weightSum * impR)),
                node.gain, tolerance);
    const double midpoint = 0.5 * double(problem.feature(h)) + 0.5 * double(problem.feature(h + 1));
    EXPECT_EQ(midpoint, node.threshold);
  }
  EXPECT_GT(splitsFound, 20);  // the data above must exercise the search, not only its refusals
}

namespace {

void expectSameSplit(const UnivariateSplitCandidate& full, const UnivariateSplitCandidate& bounded) {
  EXPECT_EQ(full.leftStart, bounded.leftStart);
  EXPECT_EQ(full.leftEnd, bounded.leftEnd);
  EXPECT_EQ(full.rightStart, bounded.rightStart);
  EXPECT_EQ(full.rightEnd, bounded.rightEnd);
  EXPECT_EQ(full.leftNumSamples, bounded.leftNumSamples);
  EXPECT_EQ(full.rightNumSamples, bounded.rightNumSamples);
  // Bitwise: the same position must be scored with the same sums.
  EXPECT_EQ(full.leftWeightSum, bounded.leftWeightSum);
  EXPECT_EQ(full.rightWeightSum, bounded.rightWeightSum);
  EXPECT_EQ(full.leftImpurity, bounded.leftImpurity);
  EXPECT_EQ(full.rightImpurity, bounded.rightImpurity);
  EXPECT_EQ(full.threshold, bounded.threshold);
  EXPECT_EQ(full.gain, bounded.gain);
}

}  // namespace

// Whole-number weights let the search rule thresholds out without scoring them; the split
// must be the one the base's scan finds by scoring every threshold, to the bit, also where
// several thresholds share the best objective (small integer targets) and where the
// objective is flat (pure noise) or every side is light (zero weights).
TEST(AbsoluteErrorSplitter, ThresholdsRuledOutLeaveTheSplitOfTheFullScan) {
  struct Shape {
    const char* name;
    size_t n;
    bool tiedFeature;
    int targetKind;  // 0 trend and noise, 1 noise, 2 small integers, 3 constant but one
    bool randomWeights;
    size_t outputs;
  };
  const Shape shapes[] = {
      {"trend", 3000, false, 0, false, 1},          {"noise", 3000, false, 1, false, 1},
      {"integers", 2000, false, 2, false, 1},      {"tied feature", 2000, true, 0, false, 1},
      {"whole weights", 2000, false, 0, true, 1},  {"weighted integers", 1500, true, 2, true, 1},
      {"two outputs", 1500, false, 0, false, 2},   {"constant but one", 500, false, 3, false, 1},
  };
  std::mt19937 rng(2024);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    Problem problem;
    std::vector<float> values(shape.n);
    for (size_t p = 0; p < shape.n; ++p)
      values[p] = shape.tiedFeature ? float(rng() % 40) : float(p) * 0.01f;
    std::sort(values.begin(), values.end());
    problem.feature = arma::Row<float>(values);
    problem.weights.set_size(shape.n);
    problem.targets.set_size(shape.outputs, shape.n);
    for (size_t p = 0; p < shape.n; ++p) {
      problem.weights(p) = shape.randomWeights ? float(rng() % 4) : 1.0f;
      for (size_t k = 0; k < shape.outputs; ++k) {
        const float x = float(p) / float(shape.n);
        float target = 0.0f;
        switch (shape.targetKind) {
          case 0: target = std::sin(6.0f * x + float(k)) + 0.3f * noise(rng); break;
          case 1: target = noise(rng); break;
          case 2: target = float(rng() % 5); break;
          case 3: target = p == shape.n / 3 ? 7.0f : 2.0f; break;
        }
        problem.targets(k, p) = target;
      }
    }
    AbsoluteErrorSplitter splitter(problem.feature, problem.weights, problem.targets);
    for (int trial = 0; trial < 12; ++trial) {
      size_t start = 0, end = shape.n - 1;
      if (trial > 0) {
        start = rng() % shape.n;
        end = rng() % shape.n;
        if (start > end) std::swap(start, end);
      }
      const size_t minLeafSize = trial % 4 == 0 ? 1 : rng() % 60;
      SCOPED_TRACE(testing::Message() << "node " << start << ".." << end << " minLeafSize " << minLeafSize);
      UnivariateSplitCandidate full = nodeOver(problem, start, end);
      full.impurity = splitter.score(full);
      UnivariateSplitCandidate bounded = full;
      const bool fullFound = splitter.AbsoluteErrorSplitter::Base::findBestSplit(full, minLeafSize);
      ASSERT_EQ(fullFound, splitter.findBestSplit(bounded, minLeafSize));
      if (fullFound) expectSameSplit(full, bounded);
    }
  }
}

namespace {

// How far rounding can move one comparison of a span's bound with the best objective,
// counted term by term (u the unit roundoff; per output, M is sum |w y|, L the largest |y|).
double derivedRoundingBound(double n, double outputs, double targetMass, double largestTargets,
                            double totalWeight) {
  const double u = std::numeric_limits<double>::epsilon() / 2.0;
  const double nodeRangeSum = (2.0 * n + 3.0) * u;               // two prefix entries, rounded
  const double rankLimitedSum = 33.0 * nodeRangeSum + 32.0 * u;  // 33 nodes added
  const double addOutputs = (outputs + 2.0) * u;                 // the outputs, then x weight
  // Per side: three rank-limited sums, then eight operations on values at most 2 L W + 3 M.
  const double sideOfMass = 3.0 * rankLimitedSum + 8.0 * 3.0 * u + addOutputs;
  const double sideOfProducts = 8.0 * 2.0 * u + addOutputs;
  const double paired = (n + 2.0 * outputs + 4.0) * u;
  const double ownOperations = 5.0 * 3.0 * u;  // on values at most 3 (L W + M)
  return (4.0 * sideOfMass + paired + ownOperations) * targetMass +
         (4.0 * sideOfProducts + ownOperations) * largestTargets * totalWeight;
}

}  // namespace

// The rounding allowance covers the derived bound for every size and count of outputs, with
// the targets' mass or their largest value times the total weight dominating.
TEST(AbsoluteErrorSplitter, RoundingAllowanceCoversTheDerivedBound) {
  for (const double n : {2.0, 1000.0, 1e6, 2147483647.0}) {
    for (const double outputs : {1.0, 2.0, 50.0, 1000.0, 1e5}) {
      for (const auto& [mass, largest, weight] : std::vector<std::tuple<double, double, double>>{
               {1.0, 1.0, 1.0}, {1e9, 1.0, 1e3}, {1.0, 1e30, 1e6}, {1e-30, 1e-30, 2.0}}) {
        SCOPED_TRACE("n = " + std::to_string(n) + ", outputs = " + std::to_string(outputs) +
                     ", mass " + std::to_string(mass) + ", largest " + std::to_string(largest));
        const double allowance = AbsoluteErrorSplitter::roundingAllowance(
            static_cast<size_t>(n), static_cast<size_t>(outputs), mass, largest, weight);
        EXPECT_GE(allowance, derivedRoundingBound(n, outputs, mass, largest, weight));
      }
    }
  }
}
