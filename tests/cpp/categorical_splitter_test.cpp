/*
 * Tests two splitters that choose one indicator row to split a tree node's samples into a present
 * side (value at least 0.5) and an absent side, one for class labels under Gini or Entropy and one
 * for real targets under SquaredError or AbsoluteError. Small helpers build feature, label and
 * target matrices and root candidates, so each test can call findBestSplit and then makeChildren,
 * score, predict or statsForSamples on known data. Hand-worked cases pin exact gains, tie order,
 * the no-split contract and error messages. Seeded brute-force trials score every admissible row
 * from scratch with separate reference impurities and compare the splitter's gain, chosen row and
 * partition against them.
 */
#include "split/categorical_splitter.h"

#include <gtest/gtest.h>

#include "tests/cpp/expect_throw.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "discretizers/discretizer.h"

namespace {

using Samples = std::vector<size_t>;
const float kNan = std::numeric_limits<float>::quiet_NaN();

// A feature matrix from rows given sample by sample (one inner vector per row).
arma::Mat<float> rowsOf(const std::vector<std::vector<float>>& rows) {
  // Inner vector k becomes matrix row k and its entries become the columns, so in these tests each
  // inner vector is one indicator row across all samples. Every inner vector is assumed to be as
  // long as the first; an empty list gives a 0 by 0 matrix.
  arma::Mat<float> X(rows.size(), rows.empty() ? 0 : rows[0].size());
  for (size_t f = 0; f < rows.size(); ++f)
    for (size_t s = 0; s < rows[f].size(); ++s) X(f, s) = rows[f][s];
  return X;
}

arma::Mat<unsigned long> labelsOf(const std::vector<unsigned long>& labels) {
  // A single output row, one column per sample, which is the label layout the classification
  // splitter takes.
  arma::Mat<unsigned long> y(1, labels.size());
  for (size_t s = 0; s < labels.size(); ++s) y(0, s) = labels[s];
  return y;
}

arma::Mat<float> targetsOf(const std::vector<float>& targets) {
  // Targets use the same one-row, one-column-per-sample layout for a single regression output.
  arma::Mat<float> y(1, targets.size());
  for (size_t s = 0; s < targets.size(); ++s) y(0, s) = targets[s];
  return y;
}

CategoricalSplitCandidate rootOf(Samples samples, std::vector<unsigned long> features) {
  // Only samples, the rows still open for splitting and numSamples are set; gain, bestFeature,
  // depth, terminal and the side lists keep their defaults.
  CategoricalSplitCandidate root;
  root.samples = std::move(samples);
  root.features = std::move(features);
  root.numSamples = root.samples.size();
  return root;
}

// ---- independent references for the brute-force comparison ----

double referenceGini(const std::vector<double>& classWeights) {
  // Gini impurity of weighted class counts, 1 minus the sum of squared shares; for weights {2, 2}
  // that is 1 - 0.25 - 0.25 = 0.5.
  double total = 0.0, squares = 0.0;
  for (double w : classWeights) total += w;
  // A node with no weight has no impurity, which also keeps the shares below from dividing by
  // zero.
  if (total <= 0.0) return 0.0;
  for (double w : classWeights) squares += (w / total) * (w / total);
  return 1.0 - squares;
}

// Shannon entropy in bits of weighted class counts; for weights {1, 1} it gives exactly 1.
double referenceEntropy(const std::vector<double>& classWeights) {
  double total = 0.0, result = 0.0;
  for (double w : classWeights) total += w;
  if (total <= 0.0) return 0.0;
  for (double w : classWeights)
    if (w > 0.0) result -= (w / total) * std::log2(w / total);
  return result;
}

// Weighted population variance, divided by total weight rather than by total minus one; for ys {1,
// 2} with unit weights the mean is 1.5 and the variance 0.25.
double referenceVariance(const std::vector<float>& ys, const std::vector<float>& ws) {
  double total = 0.0, mean = 0.0, variance = 0.0;
  for (size_t i = 0; i < ys.size(); ++i) total += ws[i], mean += double(ws[i]) * ys[i];
  if (total <= 0.0) return 0.0;
  mean /= total;
  for (size_t i = 0; i < ys.size(); ++i) variance += ws[i] * (ys[i] - mean) * (ys[i] - mean);
  return variance / total;
}

// Weighted median: the first sorted position whose cumulative weight passes half,
// or the midpoint with the previous position when the weight before it is half.
double referenceMedian(const std::vector<float>& ys, const std::vector<float>& ws) {
  std::vector<std::pair<double, double>> items;
  double total = 0.0;
  // Pairs sort by value first, so the cumulative weight below runs over ascending targets.
  for (size_t i = 0; i < ys.size(); ++i) items.push_back({ys[i], ws[i]}), total += ws[i];
  std::sort(items.begin(), items.end());
  // Example: ys {1, 2, 3, 4} with unit weights gives half 2; positions 0 and 1 bring the
  // cumulative weight only up to 2, position 2 passes it, and since the weight before it is
  // exactly half the result is (2 + 3) / 2 = 2.5.
  const double half = 0.5 * total;
  double before = 0.0;
  for (size_t k = 0; k < items.size(); ++k) {
    if (before + items[k].second > half) {
      if (k > 0 && std::fabs(before - half) <= 1e-12) return (items[k - 1].first + items[k].first) * 0.5;
      return items[k].first;
    }
    before += items[k].second;
  }
  // Reached only when no position pushes the cumulative weight past half, as with all weights
  // zero, and then it gives the largest value.
  return items.back().first;
}

// Weighted mean distance from the weighted median; for {1, 2, 3, 4} the median 2.5 gives distances
// 1.5, 0.5, 0.5, 1.5 and a result of 4 / 4 = 1.
double referenceMeanAbsDeviation(const std::vector<float>& ys, const std::vector<float>& ws) {
  double total = 0.0, deviation = 0.0;
  for (float w : ws) total += w;
  // Returning before the median is computed means referenceMedian never runs on a list whose total
  // weight is zero from here.
  if (total <= 0.0) return 0.0;
  const double median = referenceMedian(ys, ws);
  for (size_t i = 0; i < ys.size(); ++i) deviation += ws[i] * std::fabs(ys[i] - median);
  return deviation / total;
}

// Result of the reference search; runnerUp keeps the second-best gain so a caller can tell whether
// the best row wins clearly or only ties.
struct ReferenceSplit {
  bool found = false;
  size_t feature = 0;
  double gain = -std::numeric_limits<double>::infinity();
  double runnerUp = -std::numeric_limits<double>::infinity();
};

// Every admissible indicator row scored from scratch with `impurity` of a sample list.
ReferenceSplit referenceBestSplit(const arma::Mat<float>& X, const arma::Row<float>& weights,
                                  const Samples& samples, const std::vector<unsigned long>& rows,
                                  size_t minLeafSize,
                                  const std::function<double(const Samples&)>& impurity) {
  // Sums weights in double over a sample list, in that list's order.
  auto weightOf = [&](const Samples& list) {
    double total = 0.0;
    for (size_t s : list) total += weights(s);
    return total;
  };
  ReferenceSplit best;
  const double total = weightOf(samples);
  for (unsigned long f : rows) {
    Samples present, absent;
    // The threshold matches the splitter's: 0.5 counts as present, and NaN fails the comparison
    // and so lands on the absent side.
    for (size_t s : samples) (X(f, s) >= 0.5f ? present : absent).push_back(s);
    // Rows that would leave either side with fewer than minLeafSize samples are not admissible and
    // never count toward the best or runner-up gain.
    if (present.size() < minLeafSize || absent.size() < minLeafSize) continue;
    // Gain is parent impurity minus the children's impurities weighted by each side's share of the
    // parent weight; the caller ensures total is positive.
    const double gain = impurity(samples) - (impurity(present) * weightOf(present) +
                                             impurity(absent) * weightOf(absent)) / total;
    // The strict comparison keeps the first-listed row when gains are equal; the tied gain then
    // becomes runnerUp, so callers skip the feature check.
    if (gain > best.gain) {
      best.runnerUp = best.gain;
      best.gain = gain, best.feature = f, best.found = true;
    } else {
      best.runnerUp = std::max(best.runnerUp, gain);
    }
  }
  return best;
}

// One random node: the indicator matrix, per-sample weights, the samples that reach the node and
// the rows still open for it.
struct RandomNode {
  arma::Mat<float> X;
  arma::Row<float> weights;
  Samples samples;
  std::vector<unsigned long> rows;
};

// The order of rng draws fixes every trial for a given seed, so changing it changes all generated
// data without changing the seed.
RandomNode randomNode(std::mt19937& rng, size_t numRows, size_t numSamples) {
  RandomNode node;
  node.X.set_size(numRows, numSamples);
  node.weights.set_size(numSamples);
  for (size_t s = 0; s < numSamples; ++s) {
    // About one weight in five is zero, the rest are 0.5, 1, 1.5 or 2; the second draw happens
    // only for nonzero weights.
    node.weights(s) = (rng() % 5 == 0) ? 0.0f : float(1 + rng() % 4) * 0.5f;
    for (size_t f = 0; f < numRows; ++f) {
      const unsigned pick = rng() % 10;
      // Forty percent of cells are 1 and forty percent 0; the rest sit at 0.5, which counts as
      // present, or at 0.4999, which counts as absent, to exercise the threshold edge.
      node.X(f, s) = pick < 4 ? 1.0f : pick < 8 ? 0.0f : pick == 8 ? 0.5f : 0.4999f;
    }
  }
  for (size_t s = 0; s < numSamples; ++s)
    if (rng() % 4 != 0) node.samples.push_back(s);
  for (size_t f = 0; f < numRows; ++f)
    if (rng() % 5 != 0) node.rows.push_back(f);
  return node;
}

// Runs the splitter on a random node and checks it against referenceBestSplit under the given
// impurity.
template <class Splitter>
void expectMatchesReference(Splitter& splitter, const RandomNode& node, size_t minLeafSize,
                            const std::function<double(const Samples&)>& impurity) {
  CategoricalSplitCandidate candidate = rootOf(node.samples, node.rows);
  const bool found = splitter.findBestSplit(candidate, minLeafSize);
  double total = 0.0;
  for (size_t s : node.samples) total += node.weights(s);
  // These are the cases the splitter must refuse before any row is scored, so the reference is not
  // consulted and its division by zero total is avoided.
  if (node.samples.empty() || total <= 0.0 || node.rows.empty()) {
    EXPECT_FALSE(found);
    return;
  }
  const ReferenceSplit expected =
      referenceBestSplit(node.X, node.weights, node.samples, node.rows, minLeafSize, impurity);
  ASSERT_EQ(expected.found, found);
  if (!found) {
    // A search that finds no admissible row must reset the candidate's gain to zero.
    EXPECT_EQ(0.0, candidate.gain);
    return;
  }
  EXPECT_NEAR(expected.gain, candidate.gain, 1e-9);
  // The chosen row is compared only when the best gain beats the runner-up by more than the
  // tolerance, since near-ties may round either way in the splitter.
  if (expected.gain - expected.runnerUp > 1e-9) {
    EXPECT_EQ(expected.feature, candidate.bestFeature);
  }
  for (size_t s : candidate.presentSamples) EXPECT_GE(node.X(candidate.bestFeature, s), 0.5f);
  // EXPECT_FALSE on the comparison, rather than a less-than check, lets NaN cells pass as absent.
  for (size_t s : candidate.absentSamples) EXPECT_FALSE(node.X(candidate.bestFeature, s) >= 0.5f);
  // The two sides must partition the node: every sample lands on exactly one of them.
  EXPECT_EQ(node.samples.size(), candidate.presentSamples.size() + candidate.absentSamples.size());
}

}  // namespace

// ------------------------------------------------------------ classification

class CategoricalClassificationTest : public testing::Test {
 protected:
  // Row 0 {1,1,0,0} and row 1 {0,0,1,1} both separate labels {0,0,1,1} perfectly, each with Gini
  // gain 0.5, while row 2 {1,0,1,0} mixes both sides and gains 0.
  arma::Mat<float> X = rowsOf({{1, 1, 0, 0}, {0, 0, 1, 1}, {1, 0, 1, 0}});
  arma::Row<float> weights = arma::Row<float>(4, arma::fill::ones);
  std::vector<size_t> featureIndices = {0, 1, 2};
  arma::Mat<unsigned long> y = labelsOf({0, 0, 1, 1});
  std::vector<unsigned long> numClasses = {2};
  CategoricalClassificationSplitter gini{X, weights, featureIndices, y, numClasses,
                                         LearningCriterion::Gini};
};

TEST_F(CategoricalClassificationTest, RecordsTheSeparatingRowAndBuildsTheChain) {
  // Only rows 0 and 2 are open, so row 0 must win with parent Gini 0.5 and pure children.
  CategoricalSplitCandidate root = rootOf({0, 1, 2, 3}, {0, 2});
  ASSERT_TRUE(gini.findBestSplit(root, 1));
  EXPECT_EQ(0u, root.bestFeature);
  EXPECT_DOUBLE_EQ(0.5, root.gain);
  EXPECT_EQ((std::vector<unsigned long>{0, 1}), root.presentSamples);
  EXPECT_EQ((std::vector<unsigned long>{2, 3}), root.absentSamples);

  // A nonzero depth shows that children take the parent's depth plus one rather than a fixed
  // value.
  root.depth = 3;
  const std::vector<CategoricalSplitCandidate> children = gini.makeChildren(root);
  ASSERT_EQ(2u, children.size());
  // The expected layout puts the absent side first and the present side second.
  const CategoricalSplitCandidate& absent = children[0];
  const CategoricalSplitCandidate& present = children[1];
  EXPECT_EQ((std::vector<unsigned long>{2, 3}), absent.samples);
  // The absent child keeps the open rows minus the chosen one, while the present child gets none
  // and is marked terminal.
  EXPECT_EQ((std::vector<unsigned long>{2}), absent.features);
  EXPECT_FALSE(absent.terminal);
  EXPECT_EQ((std::vector<unsigned long>{0, 1}), present.samples);
  EXPECT_TRUE(present.features.empty());
  EXPECT_TRUE(present.terminal);
  for (const CategoricalSplitCandidate& child : children) {
    EXPECT_EQ(4u, child.depth);
    EXPECT_EQ(0u, child.nodeId);
    EXPECT_EQ(2u, child.numSamples);
    // Each child holds two unit-weight samples of a single class, hence weight 2 and impurity 0.
    EXPECT_DOUBLE_EQ(2.0, child.weightSum);
    EXPECT_EQ(0.0, child.impurity);
    EXPECT_EQ(0.0, child.gain);
    EXPECT_TRUE(child.presentSamples.empty() && child.absentSamples.empty());
  }
  EXPECT_EQ((std::vector<unsigned long>{0, 1}), root.presentSamples);  // parent unchanged
}

TEST_F(CategoricalClassificationTest, EqualGainsKeepTheRowListedFirst) {
  // Rows 0 and 1 tie at gain 0.5, so the winner follows list order in both orders.
  for (const std::vector<unsigned long>& rows :
       {std::vector<unsigned long>{1, 0}, std::vector<unsigned long>{0, 1}}) {
    CategoricalSplitCandidate root = rootOf({0, 1, 2, 3}, rows);
    ASSERT_TRUE(gini.findBestSplit(root, 1));
    EXPECT_EQ(rows[0], root.bestFeature);
  }
}

TEST_F(CategoricalClassificationTest, NoSplitCasesSetGainZeroAndReturnFalse) {
  struct Case {
    const char* name;
    Samples samples;
    std::vector<unsigned long> rows;
    size_t minLeafSize;
    arma::Row<float> weights;
  };
  // Row 7 does not exist: these cases must stop before any row is partitioned.
  const std::vector<Case> cases = {
      {"sides below minLeafSize", {0, 1, 2, 3}, {0, 1, 2}, 3, arma::Row<float>(4, arma::fill::ones)},
      {"every weight zero", {0, 1, 2, 3}, {7}, 1, arma::Row<float>(4, arma::fill::zeros)},
      {"no samples", {}, {7}, 0, arma::Row<float>(4, arma::fill::ones)},
      {"no rows left", {0, 1, 2, 3}, {}, 1, arma::Row<float>(4, arma::fill::ones)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CategoricalClassificationSplitter splitter(X, c.weights, featureIndices, y, numClasses,
                                               LearningCriterion::Gini);
    CategoricalSplitCandidate candidate = rootOf(c.samples, c.rows);
    // Preset values reveal which fields a refused search touches: the test expects gain reset to 0
    // while bestFeature and presentSamples stay as they were.
    candidate.gain = 9.0;
    candidate.bestFeature = 5;
    candidate.presentSamples = {3};
    EXPECT_FALSE(splitter.findBestSplit(candidate, c.minLeafSize));
    EXPECT_EQ(0.0, candidate.gain);
    EXPECT_EQ(5u, candidate.bestFeature);
    EXPECT_EQ((std::vector<unsigned long>{3}), candidate.presentSamples);
  }
}

TEST_F(CategoricalClassificationTest, TerminalCandidateKeepsItsGain) {
  CategoricalSplitCandidate candidate = rootOf({0, 1, 2, 3}, {0});
  // A terminal candidate is refused too, but unlike the no-split cases its gain is expected to
  // stay untouched.
  candidate.terminal = true;
  candidate.gain = 0.25;
  EXPECT_FALSE(gini.findBestSplit(candidate, 1));
  EXPECT_EQ(0.25, candidate.gain);
}

TEST_F(CategoricalClassificationTest, IndicatorIsPresentFromExactlyOneHalf) {
  // Samples get 0.5, 0.4999, NaN and 1, against labels 0, 0, 1, 1.
  const arma::Mat<float> indicators = rowsOf({{0.5f, 0.4999f, kNan, 1.0f}});
  CategoricalClassificationSplitter splitter(indicators, weights, featureIndices, y, numClasses,
                                             LearningCriterion::Gini);
  CategoricalSplitCandidate candidate = rootOf({0, 1, 2, 3}, {0});
  ASSERT_TRUE(splitter.findBestSplit(candidate, 1));
  // Only 0.5 and 1 are at least one half; 0.4999 and NaN fall on the absent side.
  EXPECT_EQ((std::vector<unsigned long>{0, 3}), candidate.presentSamples);
  EXPECT_EQ((std::vector<unsigned long>{1, 2}), candidate.absentSamples);
}

TEST_F(CategoricalClassificationTest, MinLeafSizeZeroAdmitsARowEverySampleHas) {
  const arma::Mat<float> everyone = rowsOf({{1, 1, 1, 1}});
  CategoricalClassificationSplitter splitter(everyone, weights, featureIndices, y, numClasses,
                                             LearningCriterion::Gini);
  CategoricalSplitCandidate candidate = rootOf({0, 1, 2, 3}, {0});
  // With minLeafSize 0 an empty absent side is admissible and the gain is the parent impurity
  // minus itself, which is about zero.
  ASSERT_TRUE(splitter.findBestSplit(candidate, 0));
  EXPECT_NEAR(0.0, candidate.gain, 1e-15);
  EXPECT_EQ(4u, candidate.presentSamples.size());
  EXPECT_TRUE(candidate.absentSamples.empty());
  // Raising minLeafSize to 1 rejects the same row because the absent side has no samples.
  EXPECT_FALSE(splitter.findBestSplit(candidate, 1));
}

TEST_F(CategoricalClassificationTest, GainDoesNotShrinkWithTheNodeShareOfTheRoot) {
  // Samples 4..15 are elsewhere in the tree; node {0..3} alone splits like a root.
  arma::Mat<float> rows(1, 16, arma::fill::zeros);
  // Only samples 0 and 1 are present, which separates labels 0, 0 from 1, 1 within the node.
  rows(0, 0) = rows(0, 1) = 1.0f;
  const arma::Row<float> unit(16, arma::fill::ones);
  const arma::Mat<unsigned long> labels = labelsOf({0, 0, 1, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1});
  CategoricalClassificationSplitter splitter(rows, unit, featureIndices, labels, numClasses,
                                             LearningCriterion::Gini);
  CategoricalSplitCandidate node = rootOf({0, 1, 2, 3}, {0});
  ASSERT_TRUE(splitter.findBestSplit(node, 1));
  // The gain is the full 0.5 of a standalone root, not scaled by the node's 4 of 16 samples.
  EXPECT_DOUBLE_EQ(0.5, node.gain);
}

TEST_F(CategoricalClassificationTest, PredictScoreAndCounts) {
  const arma::Mat<unsigned long> labels = labelsOf({0, 1, 2, 0, 1});
  const arma::Row<float> unit(5, arma::fill::ones);
  const arma::Mat<float> none(1, 5, arma::fill::zeros);
  const std::vector<unsigned long> three = {3};
  CategoricalClassificationSplitter entropy(none, unit, featureIndices, labels, three,
                                            LearningCriterion::Entropy);
  // Class weights tie at 2 for classes 0 and 1, and the lower class index is the prediction.
  EXPECT_EQ((std::vector<unsigned long>{0}), entropy.predict({0, 1, 2, 3, 4}));  // counts 2, 2, 1
  // Samples 1, 2 and 4 have labels 1, 2, 1, so class 1 wins outright.
  EXPECT_EQ((std::vector<unsigned long>{1}), entropy.predict({1, 2, 4}));
  EXPECT_EQ((std::vector<std::vector<double>>{{2, 2, 1}}), entropy.statsForSamples({0, 1, 2, 3, 4}));
  // Samples 0 and 1 hold one label each of classes 0 and 1, an even split of exactly 1 bit.
  EXPECT_DOUBLE_EQ(1.0, entropy.score({0, 1}));
  EXPECT_EQ(0.0, entropy.score({}));
  const std::vector<unsigned long> one = {1};
  const arma::Mat<unsigned long> zeros = labelsOf({0, 0, 0, 0, 0});
  CategoricalClassificationSplitter single(none, unit, featureIndices, zeros, one,
                                           LearningCriterion::Gini);
  // A single-class output always predicts class 0.
  EXPECT_EQ((std::vector<unsigned long>{0}), single.predict({0, 1}));
}

TEST_F(CategoricalClassificationTest, RejectsWrongCriteriaCountsAndLabels) {
  expectThrowsWithMessage(
      [&] {
        CategoricalClassificationSplitter s(X, weights, featureIndices, y, numClasses,
                                            LearningCriterion::SquaredError);
      },
      "CategoricalClassificationSplitter requires Gini or Entropy");
  expectThrowsWithMessage(
      [&] {
        CategoricalClassificationSplitter s(X, weights, featureIndices, y, {2, 2},
                                            LearningCriterion::Gini);
      },
      "nClassesPerOutput length must equal y.n_rows");
  // The criterion is checked first.
  expectThrowsWithMessage(
      [&] {
        // Both the criterion and the class count list are wrong here, and the criterion message
        // must be the one reported.
        CategoricalClassificationSplitter s(X, weights, featureIndices, y, {2, 2},
                                            static_cast<LearningCriterion>(3));
      },
      "CategoricalClassificationSplitter requires Gini or Entropy");
  // The criterion is a public field, so score checks it again at call time, not only in the
  // constructor.
  gini.criterion = LearningCriterion::AbsoluteError;
  expectThrowsWithMessage([&] { gini.score({0, 1}); },
                          "CategoricalClassificationSplitter requires Gini or Entropy");
  EXPECT_EQ(0.0, gini.score({}));  // tested before the criterion

  // Label 2 lies outside the two classes declared for the output, and sample 1 carries it.
  const arma::Mat<unsigned long> tooLarge = labelsOf({0, 2, 1, 1});
  CategoricalClassificationSplitter splitter(X, weights, featureIndices, tooLarge, numClasses,
                                             LearningCriterion::Gini);
  EXPECT_THROW(splitter.classCounts({1}), std::invalid_argument);
  CategoricalSplitCandidate root = rootOf({0, 1, 2, 3}, {0});
  root.gain = 0.75;
  // The bad label must abort the search with invalid_argument and leave the candidate's gain as it
  // was.
  EXPECT_THROW(splitter.findBestSplit(root, 1), std::invalid_argument);
  EXPECT_EQ(0.75, root.gain);
}

TEST_F(CategoricalClassificationTest, OutOfRangeIndicesRaiseTheMatrixBoundsError) {
  // X has three rows, so open row 3 is outside it.
  CategoricalSplitCandidate badRow = rootOf({0, 1, 2, 3}, {0, 3});
  badRow.gain = 0.75;
  expectThrowsWithMessage([&] { gini.findBestSplit(badRow, 1); },
                          "Mat::operator(): index out of bounds");
  EXPECT_EQ(0.75, badRow.gain);  // a throw leaves the candidate as it was
  EXPECT_TRUE(badRow.presentSamples.empty());
  // Sample 4 is past X's four columns, so scoring reaches the same bounds error.
  expectThrowsWithMessage([&] { gini.score({0, 4}); }, "Mat::operator(): index out of bounds");
}

// X, the weights and y of different lengths, so that one index lies outside X alone or outside
// the weights alone; the offending sample or row is never the first of its list, and both the
// class-weight and the squared-error passes are asked.
TEST(CategoricalSplitters, AnIndexOutsideXOrTheWeightsRaisesTheMatrixBoundsError) {
  const std::string bounds = "Mat::operator(): index out of bounds";
  // X has two rows and four samples, while the weights, labels and targets cover six samples.
  const arma::Mat<float> X = rowsOf({{1, 1, 0, 0}, {0, 1, 1, 0}});  // 4 samples
  const arma::Row<float> sixWeights(6, arma::fill::ones);
  const arma::Row<float> fourWeights(4, arma::fill::ones);
  const arma::Mat<unsigned long> labels = labelsOf({0, 1, 0, 1, 1, 0});
  const arma::Mat<float> targets = targetsOf({1, 2, 3, 4, 5, 6});
  const std::vector<size_t> featureIndices;
  CategoricalClassificationSplitter gini(X, sixWeights, featureIndices, labels, {2},
                                         LearningCriterion::Gini);
  CategoricalRegressionSplitter squared(X, sixWeights, featureIndices, targets,
                                        LearningCriterion::SquaredError);
  const arma::Mat<float> wideX = rowsOf({{1, 1, 0, 0, 1, 0}, {0, 1, 1, 0, 0, 1}});
  // The reverse case: X covers six samples but only four weights exist.
  CategoricalClassificationSplitter shortWeights(wideX, fourWeights, featureIndices, labels, {2},
                                                 LearningCriterion::Gini);

  struct Case {
    std::string name;
    std::function<void()> call;
  };
  // Shared by the scoreRows cases, which take it by reference.
  double nodeScore = 0.0;
  const std::vector<Case> cases = {
      {"sample past X, classification", [&] {
         // Sample 4 is skipped in this list; sample 5 is past X's four columns and comes after
         // valid ones, including a repeat of sample 1.
         CategoricalSplitCandidate root = rootOf({0, 1, 2, 3, 1, 5}, {0, 1});
         gini.findBestSplit(root, 1);
       }},
      {"sample past X, squared error", [&] {
         CategoricalSplitCandidate root = rootOf({0, 4, 1, 2}, {1, 0});
         squared.findBestSplit(root, 1);
       }},
      {"row past X, squared error", [&] { squared.scoreRows({0, 1, 2}, {0, 1, 2}, 1, nodeScore); }},
      {"sample past the weights", [&] { shortWeights.scoreRows({0, 5, 1}, {0, 1}, 1, nodeScore); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectThrowsWithMessage(c.call, bounds);
    // The exception must also be of type std::out_of_range, which is the type Armadillo uses for
    // its bounds errors.
    EXPECT_THROW(c.call(), std::out_of_range);
  }
}

TEST(CategoricalSplitterBruteForce, ClassificationMatchesEveryRowScoredFromScratch) {
  std::mt19937 rng(99);
  for (int trial = 0; trial < 60; ++trial) {
    // Between 1 and 6 rows and between 2 and 31 samples per trial.
    const RandomNode node = randomNode(rng, 1 + rng() % 6, 2 + rng() % 30);
    // Two outputs with 3 and 2 classes exercise impurity summed over outputs.
    arma::Mat<unsigned long> labels(2, node.X.n_cols);
    const std::vector<unsigned long> numClasses = {3, 2};
    for (size_t s = 0; s < labels.n_cols; ++s) labels(0, s) = rng() % 3, labels(1, s) = rng() % 2;
    const bool useGini = trial % 2 == 0;
    const std::vector<size_t> featureIndices;
    CategoricalClassificationSplitter splitter(node.X, node.weights, featureIndices, labels, numClasses,
                                               useGini ? LearningCriterion::Gini : LearningCriterion::Entropy);
    // Reference impurity of a list: the Gini or entropy of each output's weighted class counts,
    // summed over both outputs.
    auto impurity = [&](const Samples& list) {
      double result = 0.0;
      for (size_t k = 0; k < 2; ++k) {
        std::vector<double> counts(numClasses[k], 0.0);
        for (size_t s : list) counts[labels(k, s)] += node.weights(s);
        result += useGini ? referenceGini(counts) : referenceEntropy(counts);
      }
      return result;
    };
    SCOPED_TRACE(trial);
    // trial % 3 cycles minLeafSize through 0, 1 and 2 across trials.
    expectMatchesReference(splitter, node, trial % 3, impurity);
  }
}

// ------------------------------------------------------------ regression

TEST(CategoricalRegressionSplitter, SquaredErrorGainOfTheHandExample) {
  const arma::Mat<float> X = rowsOf({{1, 1, 0, 0}});
  const arma::Row<float> weights(4, arma::fill::ones);
  const arma::Mat<float> y = targetsOf({1, 2, 3, 10});
  const std::vector<size_t> featureIndices = {0};
  CategoricalRegressionSplitter splitter(X, weights, featureIndices, y, LearningCriterion::SquaredError);
  // Targets {1, 2, 3, 10} have mean 4 and squared deviations 9, 4, 1, 36, so the variance is 50 /
  // 4 = 12.5.
  EXPECT_DOUBLE_EQ(12.5, splitter.score({0, 1, 2, 3}));
  EXPECT_DOUBLE_EQ(0.25, splitter.score({0, 1}));
  // Targets 3 and 10 have mean 6.5 and variance 12.25.
  EXPECT_DOUBLE_EQ(12.25, splitter.score({2, 3}));
  CategoricalSplitCandidate root = rootOf({0, 1, 2, 3}, {0});
  ASSERT_TRUE(splitter.findBestSplit(root, 1));
  // Gain is 12.5 - (0.25 * 2 + 12.25 * 2) / 4 = 12.5 - 6.25 = 6.25.
  EXPECT_DOUBLE_EQ(6.25, root.gain);
  // The expected 3 and 5 equal the sum 1 + 2 and the sum of squares 1 + 4 of the present targets.
  EXPECT_EQ((std::vector<std::vector<double>>{{3, 5}}), splitter.statsForSamples({0, 1}));
  EXPECT_EQ((std::vector<float>{1.5f}), splitter.predict({0, 1}));
}

TEST(CategoricalRegressionSplitter, PredictionsAndScoresPerCriterion) {
  const arma::Mat<float> X(1, 4, arma::fill::zeros);
  const arma::Row<float> weights(4, arma::fill::ones);
  const arma::Row<float> weightless(4, arma::fill::zeros);
  arma::Mat<float> y(2, 4);
  y.row(0) = arma::Row<float>{1, 2, 3, 4};
  y.row(1) = arma::Row<float>{10, 0, 0, 0};
  const std::vector<size_t> featureIndices;
  CategoricalRegressionSplitter absolute(X, weights, featureIndices, y, LearningCriterion::AbsoluteError);
  // Medians follow referenceMedian's midpoint rule: (2 + 3) / 2 for output 0 and (0 + 0) / 2 for
  // output 1.
  EXPECT_EQ((std::vector<float>{2.5f, 0.0f}), absolute.predict({0, 1, 2, 3}));
  // Mean absolute deviations from those medians are 4 / 4 = 1 and 10 / 4 = 2.5, summed over the
  // outputs.
  EXPECT_DOUBLE_EQ(1.0 + 2.5, absolute.score({0, 1, 2, 3}));
  // Absolute error expects one empty statistics vector per output.
  EXPECT_EQ(std::vector<std::vector<double>>(2), absolute.statsForSamples({0, 1}));
  // Output 0 targets are returned in the order of the given sample list, not sorted.
  EXPECT_EQ((std::vector<float>{3, 1}), absolute.ysForSamples(0, {2, 0}));
  EXPECT_EQ((std::vector<float>{1, 1}), absolute.wsForSamples({2, 0}));

  CategoricalRegressionSplitter squared(X, weightless, featureIndices, y, LearningCriterion::SquaredError);
  // With every weight zero, predictions and score both fall back to zero.
  EXPECT_EQ((std::vector<float>{0.0f, 0.0f}), squared.predict({0, 1, 2, 3}));
  EXPECT_EQ(0.0, squared.score({0, 1, 2, 3}));
  CategoricalRegressionSplitter twoOutputs(X, weights, featureIndices, y, LearningCriterion::SquaredError);
  // Output 0 {1,2,3,4} has variance 1.25; output 1 {10,0,0,0} has mean 2.5 and variance (56.25 + 3
  // * 6.25) / 4 = 18.75.
  EXPECT_DOUBLE_EQ(1.25 + 18.75, twoOutputs.score({0, 1, 2, 3}));
  EXPECT_EQ((std::vector<float>{2.5f, 2.5f}), twoOutputs.predict({0, 1, 2, 3}));
}

TEST(CategoricalRegressionSplitter, RejectsCriteriaOfTheOtherFamily) {
  const arma::Mat<float> X(1, 2, arma::fill::zeros);
  const arma::Row<float> weights(2, arma::fill::ones);
  const arma::Mat<float> y(1, 2, arma::fill::zeros);
  const std::vector<size_t> featureIndices;
  const std::string message = "CategoricalRegressionSplitter requires SquaredError or AbsoluteError";
  for (LearningCriterion wrong : {LearningCriterion::Gini, LearningCriterion::Entropy,
                                  static_cast<LearningCriterion>(3)}) {
    expectThrowsWithMessage(
        [&] { CategoricalRegressionSplitter s(X, weights, featureIndices, y, wrong); }, message);
  }
  CategoricalRegressionSplitter splitter(X, weights, featureIndices, y, LearningCriterion::SquaredError);
  // A criterion set after construction makes predict, score and statsForSamples throw when called.
  splitter.criterion = static_cast<LearningCriterion>(3);
  expectThrowsWithMessage([&] { splitter.predict({0}); }, message);
  expectThrowsWithMessage([&] { splitter.score({0}); }, message);
  expectThrowsWithMessage([&] { splitter.statsForSamples({0}); }, message);
  // An empty list scores zero before the criterion is checked.
  EXPECT_EQ(0.0, splitter.score({}));
}

TEST(CategoricalSplitterBruteForce, RegressionMatchesEveryRowScoredFromScratch) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 60; ++trial) {
    const RandomNode node = randomNode(rng, 1 + rng() % 6, 2 + rng() % 30);
    arma::Mat<float> targets(2, node.X.n_cols);
    for (size_t s = 0; s < targets.n_cols; ++s)
      targets(0, s) = float(rng() % 7), targets(1, s) = float(rng() % 1000) * 0.01f;
    const bool squared = trial % 2 == 0;
    const std::vector<size_t> featureIndices;
    CategoricalRegressionSplitter splitter(
        node.X, node.weights, featureIndices, targets,
        squared ? LearningCriterion::SquaredError : LearningCriterion::AbsoluteError);
    // Reference impurity of a list: the weighted variance or the mean absolute deviation from the
    // weighted median per output, summed over both outputs.
    auto impurity = [&](const Samples& list) {
      double result = 0.0;
      for (size_t k = 0; k < 2; ++k) {
        std::vector<float> ys, ws;
        for (size_t s : list) ys.push_back(targets(k, s)), ws.push_back(node.weights(s));
        result += squared ? referenceVariance(ys, ws) : referenceMeanAbsDeviation(ys, ws);
      }
      return result;
    };
    SCOPED_TRACE(trial);
    expectMatchesReference(splitter, node, trial % 3, impurity);
  }
}

// The one-pass search must give the very gain the lists of each side give when scored one by
// one (the sums of a side taken over its own samples in list order), not merely a close one.
TEST(CategoricalSplitterBruteForce, GainIsBitForBitThatOfTheScoredSideLists) {
  std::mt19937 rng(17);
  for (int trial = 0; trial < 80; ++trial) {
    RandomNode node = randomNode(rng, 1 + rng() % 6, 2 + rng() % 60);
    for (size_t s = 0; s < node.X.n_cols; ++s) {
      // Scaling by these fractional factors makes weight sums round, so a different summation
      // order would change the low bits.
      node.weights(s) *= 0.1f + float(rng() % 97) / 13.0f;  // fractional weights round
      // About one sample in seventeen gets a NaN in one random row, which must act as absent.
      if (rng() % 17 == 0) node.X(rng() % node.X.n_rows, s) = kNan;
    }
    arma::Mat<unsigned long> labels(2, node.X.n_cols);
    arma::Mat<float> targets(2, node.X.n_cols);
    for (size_t s = 0; s < node.X.n_cols; ++s) {
      labels(0, s) = rng() % 3, labels(1, s) = rng() % 2;
      targets(0, s) = float(int(rng() % 2001) - 1000) * 0.37f, targets(1, s) = float(rng() % 9);
    }
    const std::vector<size_t> featureIndices;
    // Gini runs on odd trials and Entropy on even ones.
    CategoricalClassificationSplitter classes(node.X, node.weights, featureIndices, labels, {3, 2},
                                              trial % 2 ? LearningCriterion::Gini
                                                        : LearningCriterion::Entropy);
    CategoricalRegressionSplitter squares(node.X, node.weights, featureIndices, targets,
                                          LearningCriterion::SquaredError);
    const size_t minLeafSize = trial % 3;
    // Generic lambda so the same check runs on both splitter types.
    auto expectListGain = [&](auto& splitter) {
      CategoricalSplitCandidate candidate = rootOf(node.samples, node.rows);
      // Trials where no row is admissible have no gain to compare and are skipped.
      if (!splitter.findBestSplit(candidate, minLeafSize)) return;
      double total = 0.0, presentWeight = 0.0, absentWeight = 0.0;
      // Side weights are summed in double in list order, the way the side lists would be scored
      // one by one.
      for (size_t s : node.samples) total += double(node.weights(s));
      for (size_t s : candidate.presentSamples) presentWeight += double(node.weights(s));
      for (size_t s : candidate.absentSamples) absentWeight += double(node.weights(s));
      const double gain = splitter.score(node.samples) -
                          (splitter.score(candidate.presentSamples) * presentWeight +
                           splitter.score(candidate.absentSamples) * absentWeight) / total;
      // Exact equality, not a tolerance: the one-pass search must reproduce this arithmetic to the
      // last bit.
      EXPECT_EQ(gain, candidate.gain);
    };
    SCOPED_TRACE(trial);
    expectListGain(classes);
    expectListGain(squares);
  }
}
