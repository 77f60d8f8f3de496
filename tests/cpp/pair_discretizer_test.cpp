// Pair router: construction, routing with missing branches, training by both
// growth orders. Expected trees come from hand computation or from a plain
// recursive reference trainer below that scores every candidate from scratch.
#include "discretizers/pair_discretizer.h"

#include <gtest/gtest.h>

#include "tests/cpp/expect_throw.h"
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "split/criterion.h"

namespace {

using SampleList = std::vector<unsigned long long>;
using ClassWeights = std::vector<std::vector<double>>;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
// Tie tolerance of the reference. A candidate must lower the best child impurity by more than this
// to replace it. A gain up to this much below minGainSplit is still accepted.
const double kTie = 0x1p-52;

FeatureInfo numeric(unsigned long long row) {
  return FeatureInfo{DiscretizerInputKind::Numeric, arma::Col<unsigned long long>{row}};
}

// A categorical axis over indicator rows. A sample counts as present on it when any of those rows
// reaches 0.5.
FeatureInfo categorical(std::vector<unsigned long long> rows) {
  return FeatureInfo{DiscretizerInputKind::Categorical, arma::Col<unsigned long long>(rows)};
}

// Labels for a single output: one row, with one column per sample.
arma::Mat<unsigned long> labelRow(const std::vector<unsigned long>& labels) {
  arma::Mat<unsigned long> y(1, labels.size());
  for (size_t i = 0; i < labels.size(); ++i) y(0, i) = labels[i];
  return y;
}

// X with one row per given vector.
arma::Mat<float> matrix(const std::vector<std::vector<float>>& rows) {
  // The column count comes from the first row, so every row must be as long; no rows gives a 0 × 0
  // matrix.
  arma::Mat<float> X(rows.size(), rows.empty() ? 0 : rows[0].size());
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t c = 0; c < rows[r].size(); ++c) X(r, c) = rows[r][c];
  return X;
}

// In the reference, zero maxDepth and zero maxLeafNodes mean no limit. A nonzero maxLeafNodes
// switches to best-first growth.
struct TrainParams {
  unsigned long minLeafSize = 1;
  double minGainSplit = 1e-7;
  unsigned long maxDepth = 0;
  unsigned long maxLeafNodes = 0;
};

// Trains on the router's own routingFeatures, so the feature list always matches its axes. Empty
// weights are passed on as they are.
void train(PairClassificationDiscretizer& router, const arma::Mat<float>& X,
           const arma::Mat<unsigned long>& y, const std::vector<unsigned long>& numClasses,
           const TrainParams& params = {}, const arma::Row<float>& weights = {}) {
  arma::Col<unsigned long long> rows = router.routingFeatures;
  router.Train(X, rows, y, numClasses, params.minLeafSize, params.minGainSplit,
               params.maxDepth, params.maxLeafNodes, weights);
}

// Gathers sample c's values in routing-row order, the layout routeToBin takes.
std::vector<float> column(const arma::Mat<float>& X, const arma::Col<unsigned long long>& rows,
                          size_t c) {
  std::vector<float> values;
  for (auto row : rows) values.push_back(X(row, c));
  return values;
}

// One forward pass suffices because each child is created after its parent and so has a larger
// index. A missing child that aliases left or right just gets the same depth twice.
size_t treeDepth(const std::vector<PairClassificationDiscretizer::Node>& nodes) {
  std::vector<size_t> depth(nodes.size(), 0);
  size_t deepest = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    deepest = std::max(deepest, depth[i]);
    if (nodes[i].isLeaf) continue;
    for (size_t child : {nodes[i].left, nodes[i].right, nodes[i].missing})
      depth[child] = depth[i] + 1;
  }
  return deepest;
}

// ---------------------------------------------------------------------------
// Reference: every candidate scored from sums taken afresh, grown recursively.

struct RefSplit {
  // Stays false when no candidate passes the size and group rules; the other fields then carry
  // nothing.
  bool found = false;
  size_t axis = 0;
  size_t feature = 0;
  double threshold = 0.0;
  double gain = 0.0;
  // The lists keep the order the search produced. Left and right follow stable sorted order for a
  // threshold, and node order for an indicator row; missing always follows node order.
  SampleList left, right, missing;
};

// Builds the expected tree the slow way: each candidate's impurity comes from class sums
// recomputed from its sample list, and depth-first growth recurses. Candidate order, the tie
// tolerance, missing-child aliasing and node creation order are what the router must reproduce
// exactly.
class ReferenceTrainer {
 public:
  ReferenceTrainer(LearningCriterion criterion, std::array<FeatureInfo, 2> axes,
                   const arma::Mat<float>& X, const arma::Mat<unsigned long>& y,
                   std::vector<unsigned long> numClasses, arma::Row<float> weights,
                   TrainParams params)
      : criterion(criterion), axes(std::move(axes)), X(X), y(y),
        numClasses(std::move(numClasses)), weights(std::move(weights)), params(params) {}

  // Gini for that criterion, entropy for every other value.
  double impurity(const SampleList& samples) const {
    ClassWeights sums = classWeights(samples);
    return criterion == LearningCriterion::Gini ? Criterion::gini(sums)
                                                : Criterion::entropy(sums);
  }
  // One vector per output, sized by its class count. Each sample adds its weight to its label's
  // entry in every output; labels 0, 1, 0 at unit weight give {{2, 1}}.
  ClassWeights classWeights(const SampleList& samples) const {
    ClassWeights sums;
    for (unsigned long k : numClasses) sums.emplace_back(k, 0.0);
    for (auto s : samples)
      for (size_t k = 0; k < sums.size(); ++k) sums[k][y(k, s)] += weights(s);
    return sums;
  }
  double weight(const SampleList& samples) const {
    double total = 0.0;
    for (auto s : samples) total += weights(s);
    return total;
  }
  // A numeric axis is missing when its row is NaN or either infinity. Any other kind is missing
  // when none of its rows reaches 0.5; NaN fails that comparison, so a NaN indicator counts as
  // inactive.
  bool missingOn(size_t axis, unsigned long long s) const {
    const auto& rows = axes[axis].featureIndices;
    if (axes[axis].kind == DiscretizerInputKind::Numeric) return !std::isfinite(X(rows(0), s));
    for (auto row : rows)
      if (X(row, s) >= 0.5f) return false;
    return true;
  }

  // Each axis first splits the samples into present and missing, and the missing samples form a
  // third group in every candidate. A categorical axis tries each indicator row once, cold (below
  // 0.5) left and hot right, at threshold 0.5. Any other kind is stably sorted by its first row
  // and tried between each pair of neighbours.
  RefSplit bestSplit(const SampleList& samples, double totalWeight) const {
    RefSplit best;
    double bestChild = std::numeric_limits<double>::infinity();
    const double W = weight(samples);
    const double parent = impurity(samples);
    auto consider = [&](size_t axis, size_t feature, double threshold, SampleList left,
                        SampleList right, const SampleList& missing) {
      // minLeafSize limits only the left and right groups; the missing group may be any size,
      // empty included.
      if (left.size() < params.minLeafSize || right.size() < params.minLeafSize) return;
      // At least two of the three groups must be nonempty. A row that puts every present sample on
      // one side can still split off the missing samples, but a split that separates nothing is
      // refused.
      const int groups = !left.empty() + !right.empty() + !missing.empty();
      if (groups < 2) return;
      // Child impurity is the weight-averaged impurity of the three groups; a node of zero weight
      // scores 0.
      const double child =
          W > 0 ? (impurity(left) * weight(left) + impurity(right) * weight(right) +
                   impurity(missing) * weight(missing)) / W
                : 0.0;
      // Only a child lower by more than kTie replaces the best, so among near-equal candidates the
      // first one found wins. That means axis 0 before axis 1, rows in listing order, and lower
      // thresholds first.
      if (child >= bestChild - kTie) return;
      bestChild = child;
      // Gain is scaled by the node's share of all weight. With W = 2 of a total 4, parent 0.5 and
      // child 0, the gain is 0.25.
      best = RefSplit{true, axis, feature, threshold,
                      totalWeight > 0 ? W / totalWeight * (parent - child) : 0.0,
                      std::move(left), std::move(right), missing};
    };
    for (size_t axis = 0; axis < 2; ++axis) {
      SampleList present, missing;
      for (auto s : samples) (missingOn(axis, s) ? missing : present).push_back(s);
      const auto& rows = axes[axis].featureIndices;
      if (axes[axis].kind == DiscretizerInputKind::Categorical) {
        for (auto row : rows) {
          SampleList cold, hot;
          for (auto s : present) (X(row, s) >= 0.5f ? hot : cold).push_back(s);
          consider(axis, row, 0.5, cold, hot, missing);
        }
        continue;
      }
      const auto row = rows(0);
      SampleList sorted = present;
      std::stable_sort(sorted.begin(), sorted.end(),
                       [&](auto a, auto b) { return X(row, a) < X(row, b); });
      // i is the count on the left: left is sorted[0, i) and right the rest.
      for (size_t i = 1; i < sorted.size(); ++i) {
        const float lo = X(row, sorted[i - 1]);
        const float hi = X(row, sorted[i]);
        const float loPlus = lo + 1e-7f;
        // Neighbours must be further apart than lo + 1e-7f in float. Equal values are never
        // separated, nor are 0.1 and 0.10000005, and the test is false whenever lo or hi is NaN.
        if (!(loPlus < hi)) continue;
        // Midpoint in double: 2 and 3 give 2.5. When it is not finite (a neighbour at infinity) or
        // equals hi, the threshold falls back to lo, which the check above keeps below hi.
        double threshold = 0.5 * lo + 0.5 * double(hi);
        if (!std::isfinite(threshold) || threshold == hi) threshold = lo;
        consider(axis, row, threshold, SampleList(sorted.begin(), sorted.begin() + i),
                 SampleList(sorted.begin() + i, sorted.end()), missing);
      }
    }
    return best;
  }

  // Leaf sample lists in node creation order.
  std::vector<SampleList> train() {
    SampleList all(X.n_cols);
    std::iota(all.begin(), all.end(), 0ULL);
    nodes = {RefNode{all, 0}};
    totalWeight = weight(all);
    // splits starts at 1 and grows by one per split, so the budget counts splits plus one, not
    // leaves. A split that also creates a missing child adds two leaves but only one count.
    splits = 1;
    if (params.maxLeafNodes == 0) {
      grow(0);
    } else if (params.maxLeafNodes >= 2) {
      do {
        bool chosen = false;
        size_t at = 0;
        RefSplit choice;
        for (size_t i = 0; i < nodes.size(); ++i) {
          if (!nodes[i].leaf || !depthAllows(i)) continue;
          RefSplit s = bestSplit(nodes[i].samples, totalWeight);
          if (!acceptable(s)) continue;
          if (!chosen || s.gain > choice.gain) {
            chosen = true;
            at = i;
            choice = s;
          }
        }
        // Stops early when no leaf has an acceptable split.
        if (!chosen) break;
        apply(at, choice);
      } while (splits < params.maxLeafNodes);
    }
    // Leaves in node creation order, the bin order the router is compared against.
    std::vector<SampleList> leaves;
    for (const auto& node : nodes)
      if (node.leaf) leaves.push_back(node.samples);
    return leaves;
  }

  struct RefNode {
    SampleList samples;
    size_t depth = 0;
    bool leaf = true;
    size_t left = 0, right = 0, missing = 0;
  };
  std::vector<RefNode> nodes;

 private:
  // A maxDepth of 0 means no limit; otherwise a node already at depth maxDepth is not split.
  bool depthAllows(size_t i) const {
    return params.maxDepth == 0 || nodes[i].depth < params.maxDepth;
  }
  bool acceptable(const RefSplit& s) const {
    return s.found && !(s.gain + kTie < params.minGainSplit);
  }
  // Appends left, then right, then a missing child only when some samples are missing. Otherwise
  // missing points at the child with more samples, left on a tie: 1 left and 2 right gives right,
  // 1 and 1 gives left.
  void apply(size_t i, const RefSplit& s) {
    const size_t depth = nodes[i].depth + 1;
    nodes[i].leaf = false;
    nodes[i].left = nodes.size();
    nodes.push_back(RefNode{s.left, depth});
    nodes[i].right = nodes.size();
    nodes.push_back(RefNode{s.right, depth});
    if (s.missing.empty()) {
      nodes[i].missing = s.left.size() < s.right.size() ? nodes[i].right : nodes[i].left;
    } else {
      nodes[i].missing = nodes.size();
      nodes.push_back(RefNode{s.missing, depth});
    }
    ++splits;
  }
  // Creates all children before descending, then grows left, right and missing in that order.
  // missing is grown only when it is a node of its own, so an aliased child is not grown twice.
  void grow(size_t i) {
    if (!depthAllows(i)) return;
    RefSplit s = bestSplit(nodes[i].samples, totalWeight);
    if (!acceptable(s)) return;
    apply(i, s);
    const size_t left = nodes[i].left, right = nodes[i].right, missing = nodes[i].missing;
    grow(left);
    grow(right);
    if (missing != left && missing != right) grow(missing);
  }

  LearningCriterion criterion;
  std::array<FeatureInfo, 2> axes;
  // X and y are held by reference and must outlive the trainer; the weights are held by value.
  const arma::Mat<float>& X;
  const arma::Mat<unsigned long>& y;
  std::vector<unsigned long> numClasses;
  arma::Row<float> weights;
  TrainParams params;
  double totalWeight = 0.0;
  size_t splits = 1;
};

// Random problems: small value sets so that ties, equal values, missing values
// and zero weights are common; weights are dyadic so every sum is exact.
struct RandomProblem {
  std::array<FeatureInfo, 2> axes;
  arma::Mat<float> X;
  arma::Mat<unsigned long> y;
  std::vector<unsigned long> numClasses;
  arma::Row<float> weights;
};

RandomProblem randomProblem(std::mt19937& rng) {
  static const std::vector<std::array<FeatureInfo, 2>> layouts = {
      {numeric(0), numeric(1)},
      {categorical({0, 1, 2}), numeric(3)},
      {numeric(3), categorical({0, 1, 2})},
      {categorical({0, 1}), categorical({2, 3, 4})},
      {numeric(4), numeric(2)},
  };
  static const std::vector<float> numbers = {0, 1, 1, 2, 2, 2.5f, 3, 4, kNaN, kInf, -kInf};
  static const std::vector<float> indicators = {0, 0, 0, 1, 1, 0.5f, 0.49f, kNaN};
  static const std::vector<float> weightValues = {1, 1, 0.5f, 2, 0};
  RandomProblem p;
  p.axes = layouts[rng() % layouts.size()];
  // Between 2 and 25 samples.
  const size_t n = 2 + rng() % 24;
  p.X.zeros(5, n);
  for (const auto& axis : p.axes)
    for (auto row : axis.featureIndices)
      for (size_t c = 0; c < n; ++c)
        p.X(row, c) = axis.kind == DiscretizerInputKind::Numeric
                          ? numbers[rng() % numbers.size()]
                          : indicators[rng() % indicators.size()];
  const size_t outputs = 1 + rng() % 2;
  for (size_t k = 0; k < outputs; ++k) p.numClasses.push_back(2 + rng() % 2);
  p.y.set_size(outputs, n);
  for (size_t k = 0; k < outputs; ++k)
    for (size_t c = 0; c < n; ++c) p.y(k, c) = rng() % p.numClasses[k];
  if (rng() % 3 != 0) {
    p.weights.set_size(n);
    for (size_t c = 0; c < n; ++c) p.weights(c) = weightValues[rng() % weightValues.size()];
  }
  return p;
}

// ---------------------------------------------------------------------------

TEST(PairDiscretizerConstruction, RoutingRowsAndOffsetsJoinBothAxes) {
  // routingFeatures lists axis 0's rows, then axis 1's. axisOffsets marks where each axis starts
  // and where the list ends: 0, 3, 4. routingPosition gives a row's place in that list, so row 7
  // is at 2, and an unlisted row fails.
  PairClassificationDiscretizer router(LearningCriterion::Gini, categorical({4, 2, 7}),
                                       numeric(1));
  EXPECT_EQ(std::vector<unsigned long long>(router.routingFeatures.begin(),
                                            router.routingFeatures.end()),
            (std::vector<unsigned long long>{4, 2, 7, 1}));
  EXPECT_EQ(router.axisOffsets, (std::array<size_t, 3>{0, 3, 4}));
  EXPECT_FALSE(router.isTrained());
  EXPECT_EQ(router.numLeaves(), 0u);
  EXPECT_EQ(router.routingPosition(7), 2u);
  expectThrowsWithMessage<std::runtime_error>([&] { router.routingPosition(3); },
                                              "pair CART routing feature not found");
}

TEST(PairDiscretizerConstruction, RejectsEmptyAndMultiRowNumericFeatures) {
  // A numeric axis needs exactly one row, and any axis needs at least one.
  FeatureInfo twoRowNumeric{DiscretizerInputKind::Numeric, {0, 1}};
  expectThrowsWithMessage<std::invalid_argument>(
      [&] { PairClassificationDiscretizer(LearningCriterion::Gini, numeric(0), twoRowNumeric); },
      "pair CART continuous logical features require one column");
  expectThrowsWithMessage<std::invalid_argument>(
      [&] { PairClassificationDiscretizer(LearningCriterion::Gini, categorical({}), numeric(0)); },
      "pair CART logical features cannot be empty");
  // Emptiness is reported before the row count of a numeric axis.
  expectThrowsWithMessage<std::invalid_argument>(
      [&] { PairClassificationDiscretizer(LearningCriterion::Gini, twoRowNumeric, categorical({})); },
      "pair CART logical features cannot be empty");
}

// Before training, routing one sample, transforming a matrix and reading the bins' samples all
// fail with one message. After training, routeToBin needs one value per routing row, two here, so
// a single value is refused.
TEST(PairDiscretizerRouting, UntrainedRouterAndWrongValueCount) {
  PairClassificationDiscretizer router(LearningCriterion::Gini, numeric(0), numeric(1));
  const std::string untrained = "Cannot use discretizer outputs without first training it";
  expectThrowsWithMessage<std::runtime_error>([&] { router.routeToBin({1, 2}); }, untrained);
  arma::Row<unsigned long> bins;
  expectThrowsWithMessage<std::runtime_error>(
      [&] { router.transform(arma::Mat<float>(2, 3, arma::fill::zeros), bins); }, untrained);
  expectThrowsWithMessage<std::runtime_error>([&] { router.inSampleDiscretizations(); },
                                              untrained);

  train(router, matrix({{1, 2}, {0, 0}}), labelRow({0, 1}), {2});
  expectThrowsWithMessage<std::invalid_argument>(
      [&] { router.routeToBin({1}); }, "pair router values do not match routing features");
}

// Axis 0: x; axis 1 constant. Sample 2 is missing on x, so the root gets a
// missing child of its own; the threshold between 2 and 3 is 2.5.
TEST(PairDiscretizerRouting, ThresholdBoundaryAndNonFiniteValues) {
  PairClassificationDiscretizer router(LearningCriterion::Gini, numeric(0), numeric(1));
  // Three classes keep each sample apart. A value at the threshold goes left: 2.5 is bin 0 and
  // just above it is bin 1. NaN and both infinities take the missing bin 2.
  train(router, matrix({{2, 3, kNaN}, {0, 0, 0}}), labelRow({0, 1, 2}), {3});
  ASSERT_EQ(router.numLeaves(), 3u);
  EXPECT_EQ(router.nodes[0].threshold, 2.5);
  EXPECT_EQ(router.routeToBin({2.5f, 0}), 0u);
  EXPECT_EQ(router.routeToBin({2.50001f, 0}), 1u);
  for (float value : {kNaN, kInf, -kInf}) EXPECT_EQ(router.routeToBin({value, 0}), 2u);
  // The other axis being missing does not matter at a node that tests axis 0.
  EXPECT_EQ(router.routeToBin({2, kNaN}), 0u);
}

// Axis 0 categorical over rows 0 and 1; the split is on row 0. Sample 2 has no
// active indicator, so it is missing on the axis.
TEST(PairDiscretizerRouting, IndicatorBoundaryAndMissingAxis) {
  PairClassificationDiscretizer router(LearningCriterion::Gini, categorical({0, 1}),
                                       numeric(2));
  train(router, matrix({{1, 0, 0}, {0, 1, 0}, {5, 5, 5}}), labelRow({0, 1, 2}), {3});
  ASSERT_EQ(router.numLeaves(), 3u);
  ASSERT_EQ(router.nodes[0].feature, 0u);
  // cold (row 0 below 0.5) is left = bin 0, hot is right = bin 1, missing bin 2.
  EXPECT_EQ(router.routeToBin({0.5f, 1, 5}), 1u);
  EXPECT_EQ(router.routeToBin({0.49f, 1, 5}), 0u);
  // A NaN on row 0 with row 1 active is present on the axis and, being below 0.5, cold: left.
  EXPECT_EQ(router.routeToBin({kNaN, 1, 5}), 0u);
  // Neither row reaches 0.5, so the sample is missing: bin 2.
  EXPECT_EQ(router.routeToBin({0.49f, 0.3f, 5}), 2u);
  EXPECT_EQ(router.routeToBin({kNaN, kNaN, 5}), 2u);
}

// A kind outside 0 and 1 is checked and tested for missing like a categorical
// axis, but split and routed by a threshold on its first row.
TEST(PairDiscretizerRouting, UnknownKindMissesLikeIndicatorsSplitsLikeNumbers) {
  const FeatureInfo other{static_cast<DiscretizerInputKind>(2), {0, 1}};
  PairClassificationDiscretizer router(LearningCriterion::Gini, other, numeric(2));
  // Row 0 reads 1 < 2 < 3 < 4 with labels 0, 1, 1, 1, so the split is at 1.5. The root has no
  // missing samples, which leaves missing aliased to the larger right child.
  train(router, matrix({{1, 2, 3, 4}, {0, 0, 0, 0}, {0, 0, 0, 0}}), labelRow({0, 1, 1, 1}), {2});
  ASSERT_EQ(router.numLeaves(), 2u);
  EXPECT_EQ(router.nodes[0].kind, other.kind);
  EXPECT_EQ(router.nodes[0].threshold, 1.5);
  EXPECT_EQ(router.routeToBin({1, 0, 0}), 0u);
  EXPECT_EQ(router.routeToBin({2, 0, 0}), 1u);
  // Present through row 1, then routed by row 0's value.
  EXPECT_EQ(router.routeToBin({0.2f, 0.7f, 0}), 0u);
  // No value of the axis at 0.5 or above: missing, which aliases the larger
  // (right) child although 0.2 would go left.
  EXPECT_EQ(router.routeToBin({0.2f, 0.3f, 0}), 1u);
  // Whether infinity on row 0 counts as present and above 1.5, or as missing, both paths end in
  // bin 1.
  EXPECT_EQ(router.routeToBin({kInf, 0.3f, 0}), 1u);

  // Such an axis is present through row 1 with any value of row 0, infinity included, and
  // is searched by threshold over tied values.
  const arma::Mat<float> X = matrix({{0.3f, 1, 1, 2, 0.3f, 2, kInf, 1},
                                     {1, 1, 1, 1, 1, 1, 1, 0},
                                     {0, 0, 0, 0, 0, 0, 0, 0}});
  const arma::Mat<unsigned long> y = labelRow({0, 1, 0, 1, 1, 1, 0, 0});
  PairClassificationDiscretizer unusual(LearningCriterion::Gini, other, numeric(2));
  train(unusual, X, y, {2});
  // The reference treats this kind the same way: missing by the indicator rule, split by threshold
  // on row 0. So the bins must match leaf for leaf.
  ReferenceTrainer reference(LearningCriterion::Gini, {other, numeric(2)}, X, y, {2},
                             arma::Row<float>(X.n_cols, arma::fill::ones), TrainParams{});
  EXPECT_EQ(unusual.inSampleDiscretizations(), reference.train());
}

TEST(PairDiscretizerRouting, SingleLeafTakesEverything) {
  PairClassificationDiscretizer router(LearningCriterion::Gini, numeric(0), categorical({1}));
  // A budget of one leaf allows no split, so every input, all-NaN included, lands in bin 0.
  train(router, matrix({{1, 2, 3}, {1, 0, 1}}), labelRow({0, 1, 0}), {2},
        TrainParams{1, 1e-7, 0, 1});
  ASSERT_EQ(router.numLeaves(), 1u);
  for (auto values : std::vector<std::vector<float>>{{1, 1}, {kNaN, kNaN}, {-kInf, 0}})
    EXPECT_EQ(router.routeToBin(values), 0u);
  EXPECT_EQ(router.inSampleDiscretizations()[0], (SampleList{0, 1, 2}));
  // Labels 0, 1, 0 at unit weight: 2 of class 0 and 1 of class 1, with total weight 3.
  EXPECT_EQ(router.leafStats[0], (ClassWeights{{2, 1}}));
  EXPECT_EQ(router.leafNodeWeights()[0], 3.0);
  EXPECT_EQ(router.leafNumSamples()[0], 3u);
}

TEST(PairDiscretizerRouting, TransformMatchesRouteToBin) {
  PairClassificationDiscretizer router(LearningCriterion::Gini, numeric(2), categorical({0, 1}));
  const arma::Mat<float> X = matrix({{1, 0, 0, 1}, {0, 1, 0, 0}, {1, 2, 3, kNaN}});
  train(router, X, labelRow({0, 1, 0, 1}), {2});
  arma::Row<unsigned long> bins;
  // Each column's bin must equal routeToBin on that column's routing values.
  router.transform(X, bins);
  ASSERT_EQ(bins.n_elem, 4u);
  for (size_t c = 0; c < 4; ++c)
    EXPECT_EQ(bins(c), router.routeToBin(column(X, router.routingFeatures, c)));
  router.transform(arma::Mat<float>(3, 0), bins);
  EXPECT_EQ(bins.n_elem, 0u);
  // Two rows cannot hold routing row 2, and the element access reports Armadillo's bounds error.
  expectThrowsWithMessage<std::out_of_range>(
      [&] { router.transform(arma::Mat<float>(2, 1, arma::fill::zeros), bins); },
      "Mat::operator(): index out of bounds");
  // A node testing a row that is not a routing row fails once a column reaches it.
  ASSERT_FALSE(router.nodes[0].isLeaf);
  // Pointing the root at row 9 goes unnoticed until a column is routed: the empty matrix still
  // transforms, the full one fails.
  router.nodes[0].feature = 9;
  router.transform(arma::Mat<float>(3, 0), bins);
  expectThrowsWithMessage<std::runtime_error>([&] { router.transform(X, bins); },
                                              "pair CART routing feature not found");
}

// Root splits x at 2.5 into nodes 1 ({1, 2}) and 2 ({3..6}); node 1 splits at
// 1.5 into nodes 3 and 4. Bins follow creation order: node 2, 3, 4.
TEST(PairDiscretizerTraining, BinsFollowCreationOrder) {
  // Depth-first growth and a budget of 3 leaves build the same tree. Node 2 is created before
  // nodes 3 and 4, so its samples {2, 3, 4, 5} form bin 0 and carry weight 4 of class 2.
  for (unsigned long maxLeafNodes : {0ul, 3ul}) {
    SCOPED_TRACE(maxLeafNodes);
    PairClassificationDiscretizer router(LearningCriterion::Gini, numeric(0), numeric(1));
    train(router, matrix({{1, 2, 3, 4, 5, 6}, {0, 0, 0, 0, 0, 0}}), labelRow({0, 1, 2, 2, 2, 2}),
          {3}, TrainParams{1, 1e-7, 0, maxLeafNodes});
    ASSERT_EQ(router.numLeaves(), 3u);
    ASSERT_EQ(router.nodes.size(), 5u);
    EXPECT_EQ(router.nodes[0].threshold, 2.5);
    EXPECT_EQ(router.nodes[1].threshold, 1.5);
    EXPECT_EQ(router.inSampleDiscretizations(),
              (std::vector<SampleList>{{2, 3, 4, 5}, {0}, {1}}));
    EXPECT_EQ(router.routeToBin({5, 0}), 0u);
    EXPECT_EQ(router.routeToBin({1, 0}), 1u);
    EXPECT_EQ(router.routeToBin({2, 0}), 2u);
    EXPECT_EQ(router.leafStats[0], (ClassWeights{{0, 0, 4}}));
  }
}

// Values 1, 1, 2, 3, one class per value: the equal 1s are never separated.
TEST(PairDiscretizerTraining, ThresholdsOnlyBetweenDistinctValues) {
  PairClassificationDiscretizer router(LearningCriterion::Gini, numeric(0), numeric(1));
  // The root at 1.5 keeps both 1s in node 1. Node 2 holds samples 2 and 3 and splits at 2.5.
  train(router, matrix({{1, 1, 2, 3}, {0, 0, 0, 0}}), labelRow({0, 0, 1, 2}), {3});
  ASSERT_EQ(router.numLeaves(), 3u);
  EXPECT_EQ(router.nodes[0].threshold, 1.5);
  EXPECT_EQ(router.nodes[2].threshold, 2.5);

  PairClassificationDiscretizer close(LearningCriterion::Gini, numeric(0), numeric(1));
  // 0.1 and 0.10000005 lie within 1e-7, so no threshold exists and the root stays a leaf.
  train(close, matrix({{0.1f, 0.10000005f}, {0, 0}}), labelRow({0, 1}), {2});
  EXPECT_EQ(close.numLeaves(), 1u);
}

TEST(PairDiscretizerTraining, MissingBranchAliasesLargerChildLeftOnTie) {
  struct Case {
    std::vector<float> x;
    std::vector<unsigned long> labels;
    size_t expectedMissing;  // node index
  };
  // Root: {1 | 2, 2} right larger; {1, 1 | 2} left larger; {1 | 2} tie.
  const std::vector<Case> cases = {
      {{1, 2, 2}, {0, 1, 1}, 2}, {{1, 1, 2}, {0, 0, 1}, 1}, {{1, 2}, {0, 1}, 1}};
  for (const Case& c : cases) {
    PairClassificationDiscretizer router(LearningCriterion::Gini, numeric(0), numeric(1));
    train(router, matrix({c.x, std::vector<float>(c.x.size(), 0)}), labelRow(c.labels), {2});
    ASSERT_EQ(router.nodes.size(), 3u);
    EXPECT_EQ(router.nodes[0].missing, c.expectedMissing);
    EXPECT_EQ(router.numLeaves(), 2u);
    // The leaves are nodes 1 and 2, that is bins 0 and 1, so a NaN lands in bin expectedMissing -
    // 1.
    EXPECT_EQ(router.routeToBin({kNaN, 0}), c.expectedMissing - 1);
  }
}

TEST(PairDiscretizerTraining, EqualCandidatesEarliestWins) {
  // Both axes read identical values: axis 0 wins, whichever row it is.
  for (unsigned long long first : {0ull, 1ull}) {
    PairClassificationDiscretizer router(LearningCriterion::Gini, numeric(first),
                                         numeric(1 - first));
    train(router, matrix({{1, 2, 3, 4}, {1, 2, 3, 4}}), labelRow({0, 0, 1, 1}), {2});
    EXPECT_EQ(router.nodes[0].axis, 0u);
    EXPECT_EQ(router.nodes[0].feature, first);
  }
  // Two indicator rows that split alike: the earlier row wins.
  PairClassificationDiscretizer rows(LearningCriterion::Gini, categorical({2, 1}), numeric(0));
  // Rows 2 and 1 split the samples into the same two groups. Row 2 is listed first, so it wins
  // though its number is higher.
  train(rows, matrix({{0, 0, 0, 0}, {1, 1, 0, 0}, {0, 0, 1, 1}}), labelRow({0, 0, 1, 1}), {2});
  EXPECT_EQ(rows.nodes[0].feature, 2u);
  // Equal impurity at thresholds 1.5 and 2.5: the lower one wins.
  PairClassificationDiscretizer low(LearningCriterion::Gini, numeric(0), numeric(1));
  // Samples {0} | {1, 2} and {0, 1} | {2} both give child Gini 1/3. maxDepth 1 keeps a single
  // split.
  train(low, matrix({{1, 2, 3}, {0, 0, 0}}), labelRow({0, 1, 0}), {2}, TrainParams{1, 1e-7, 1, 0});
  EXPECT_EQ(low.nodes[0].threshold, 1.5);
}

// With two splits allowed, each split with a missing child adds one more leaf.
TEST(PairDiscretizerTraining, BestFirstBudgetCountsSplits) {
  // Four classes keep every label in the cases valid. A budget of 2 allows one split and a budget
  // of 3 allows two.
  struct Case {
    const char* name;
    std::vector<std::vector<float>> rows;
    std::vector<unsigned long> labels;
    size_t leavesWithBudget2, leavesWithBudget3;
  };
  const std::vector<Case> cases = {
      // Alternating labels: many splits available, none with missing samples.
      {"no missing", {{1, 2, 3, 4, 5, 6, 7, 8}, {0, 0, 0, 0, 0, 0, 0, 0}},
       {0, 1, 0, 1, 0, 1, 0, 1}, 2, 3},
      // Root splits x at 2.5 with missing child {4, 5, 6}; that child then
      // splits z at 1.5 without missing samples.
      {"first has missing", {{1, 2, 3, 4, kNaN, kNaN, kNaN}, {1, 1, 1, 1, 1, 2, 3}},
       {0, 0, 1, 1, 2, 3, 0}, 3, 4},
      // As above, but sample 6 is missing on z too.
      {"both have missing", {{1, 2, 3, 4, kNaN, kNaN, kNaN}, {1, 1, 1, 1, 1, 2, kNaN}},
       {0, 0, 1, 1, 2, 3, 0}, 3, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A split adds one leaf, plus one more when it has a missing child. So "first has missing"
    // goes 1, 3, 4 and "both have missing" goes 1, 3, 5.
    for (auto [budget, expected] : {std::pair<unsigned long, size_t>{2, c.leavesWithBudget2},
                                    {3, c.leavesWithBudget3}}) {
      PairClassificationDiscretizer router(LearningCriterion::Gini, numeric(0), numeric(1));
      train(router, matrix(c.rows), labelRow(c.labels), {4}, TrainParams{1, 1e-7, 0, budget});
      EXPECT_EQ(router.numLeaves(), expected) << "budget " << budget;
      EXPECT_EQ(router.inSampleDiscretizations().size(), expected);
    }
  }
}

// With no present sample no candidate exists. With zero total weight the gain is 0, below
// minGainSplit. Either way the root stays the only leaf.
TEST(PairDiscretizerTraining, NothingSplitsWhenNoCandidateOrGainIsZero) {
  struct Case {
    const char* name;
    std::vector<std::vector<float>> rows;
    arma::Row<float> weights;
  };
  const std::vector<Case> cases = {
      {"all missing on both axes", {{kNaN, kInf, -kInf}, {0, 0.2f, kNaN}}, {}},
      {"all weights zero", {{1, 2, 3}, {1, 0, 1}}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PairClassificationDiscretizer router(LearningCriterion::Entropy, numeric(0), categorical({1}));
    train(router, matrix(c.rows), labelRow({0, 1, 0}), {2}, TrainParams{}, c.weights);
    EXPECT_EQ(router.numLeaves(), 1u);
  }
}

// ---------------------------------------------------------------------------
// Argument checks, in their order.

struct TrainCase {
  // Changes one or two of the otherwise valid inputs, including the criterion and the row of axis
  // 1 the router is built with.
  const char* name;
  std::function<void(arma::Mat<float>&, arma::Col<unsigned long long>&, arma::Mat<unsigned long>&,
                     std::vector<unsigned long>&, arma::Row<float>&, LearningCriterion&,
                     unsigned long long&)>
      spoil;
  const char* message;
};

// Each pair of cases shows the earlier check winning: shapes, then weight length, then feature
// rows, then labels, then criterion. A row equal to X's row count is out of range, and so is a
// label equal to its class count. A criterion cast from 3 is refused like a regression one.
TEST(PairDiscretizerTraining, ArgumentChecksInOrderLeaveRouterUntrained) {
  const std::vector<TrainCase> cases = {
      {"features too long", [](auto&, auto& f, auto&, auto&, auto&, auto&, auto&) { f = {0, 1, 2}; },
       "invalid pair CART training shapes"},
      {"y one column short", [](auto&, auto&, auto& y, auto&, auto&, auto&, auto&) { y = y.cols(0, 2); },
       "invalid pair CART training shapes"},
      {"numClasses one too many", [](auto&, auto&, auto&, auto& n, auto&, auto&, auto&) { n.push_back(2); },
       "invalid pair CART training shapes"},
      {"shapes before weights",
       [](auto&, auto& f, auto&, auto&, auto& w, auto&, auto&) { f = {0}; w = {1, 1}; },
       "invalid pair CART training shapes"},
      {"weight length", [](auto&, auto&, auto&, auto&, auto& w, auto&, auto&) { w = {1, 1}; },
       "pair CART sample weight length mismatch"},
      {"weights before rows",
       [](auto&, auto&, auto&, auto&, auto& w, auto&, auto& row) { w = {1}; row = 2; },
       "pair CART sample weight length mismatch"},
      {"row equal to X rows", [](auto&, auto&, auto&, auto&, auto&, auto&, auto& row) { row = 2; },
       "pair CART feature out of range"},
      {"rows before labels",
       [](auto&, auto&, auto& y, auto&, auto&, auto&, auto& row) { row = 2; y(0, 1) = 2; },
       "pair CART feature out of range"},
      {"label at class count", [](auto&, auto&, auto& y, auto&, auto&, auto&, auto&) { y(0, 3) = 2; },
       "y label must be below numClasses for its output"},
      {"labels before criterion",
       [](auto&, auto&, auto& y, auto&, auto&, auto& c, auto&) { y(0, 0) = 7; c = LearningCriterion::SquaredError; },
       "y label must be below numClasses for its output"},
      {"regression criterion",
       [](auto&, auto&, auto&, auto&, auto&, auto& c, auto&) { c = LearningCriterion::SquaredError; },
       "pair CART requires a classification criterion"},
      {"criterion value 3",
       [](auto&, auto&, auto&, auto&, auto&, auto& c, auto&) { c = static_cast<LearningCriterion>(3); },
       "pair CART requires a classification criterion"},
  };
  for (const TrainCase& c : cases) {
    SCOPED_TRACE(c.name);
    arma::Mat<float> X = matrix({{1, 2, 3, 4}, {0, 1, 0, 1}});
    arma::Col<unsigned long long> features = {0, 1};
    arma::Mat<unsigned long> y = labelRow({0, 1, 0, 1});
    std::vector<unsigned long> numClasses = {2};
    arma::Row<float> weights;
    LearningCriterion criterion = LearningCriterion::Gini;
    unsigned long long secondRow = 1;
    c.spoil(X, features, y, numClasses, weights, criterion, secondRow);
    // Construction accepts the spoiled criterion and row; only Train checks them.
    PairClassificationDiscretizer router(criterion, numeric(0), numeric(secondRow));
    // A successful run first, so the failing one must also clear its results.
    if (secondRow < X.n_rows && criterion == LearningCriterion::Gini) {
      // The earlier run uses a two-row matrix, so it is skipped when row 2 or a non-Gini criterion
      // would make it fail.
      train(router, matrix({{1, 2}, {0, 0}}), labelRow({0, 1}), {2});
      ASSERT_TRUE(router.isTrained());
    }
    expectThrowsWithMessage<std::invalid_argument>(
        [&] { router.Train(X, features, y, numClasses, 1, 1e-7, 0, 0, weights); }, c.message);
    // After the throw, nothing of the earlier run remains.
    EXPECT_FALSE(router.isTrained());
    EXPECT_EQ(router.numLeaves(), 0u);
    EXPECT_TRUE(router.nodes.empty());
    EXPECT_TRUE(router.leafStats.empty());
    EXPECT_TRUE(router.inSampleDiscretizations_.empty());
  }
}

// A label equal to a later output's class count is caught for that output.
TEST(PairDiscretizerTraining, LabelCheckUsesEachOutputsOwnCount) {
  PairClassificationDiscretizer router(LearningCriterion::Gini, numeric(0), numeric(1));
  // Output 0 has 4 classes, so its 3 passes. Output 1 has 2, so its 2 does not; with that label at
  // 1, training succeeds.
  arma::Mat<unsigned long> y = {{0, 3, 1}, {0, 1, 2}};
  expectThrowsWithMessage<std::invalid_argument>(
      [&] { train(router, matrix({{1, 2, 3}, {0, 0, 0}}), y, {4, 2}); },
      "y label must be below numClasses for its output");
  y(1, 2) = 1;
  train(router, matrix({{1, 2, 3}, {0, 0, 0}}), y, {4, 2});
  EXPECT_TRUE(router.isTrained());
}

// ---------------------------------------------------------------------------
// minLeafSize 0: a row that sends the whole node to one child would repeat it.

TEST(PairDiscretizerTraining, ZeroMinLeafSizeWithIndicatorsTerminates) {
  // Every run passes minLeafSize 0 and minGainSplit 0, so only the group rule and the gain can
  // stop a split.
  struct Case {
    const char* name;
    std::vector<std::vector<float>> rows;
    std::vector<SampleList> expectedBins;
  };
  const std::vector<Case> cases = {
      // Row 0 is hot everywhere, row 1 cold everywhere; z is constant.
      {"every sample on one side", {{1, 1, 1}, {0, 0, 0}, {5, 5, 5}}, {{0, 1, 2}}},
      // No sample has an active indicator: all of them are missing.
      {"every sample missing", {{0, 0, 0}, {0, 0.4f, kNaN}, {5, 5, 5}}, {{0, 1, 2}}},
      // Row 0 leaves its cold side empty but separates the missing sample 2,
      // which earns its gain; the empty cold child is a leaf that cannot split.
      {"empty side with missing group", {{1, 1, 0}, {0, 0, 0}, {5, 5, 5}}, {{}, {0, 1}, {2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Depth-bounded runs first: a repeated node would show as extra bins here
    // instead of growing without end in the unbounded runs.
    for (unsigned long maxDepth : {8ul, 0ul}) {
      for (unsigned long maxLeafNodes : {0ul, 50ul}) {
        PairClassificationDiscretizer router(LearningCriterion::Gini, categorical({0, 1}),
                                             numeric(2));
        train(router, matrix(c.rows), labelRow({0, 0, 1}), {2},
              TrainParams{0, 0.0, maxDepth, maxLeafNodes});
        // ASSERT stops the test at the first wrong bounded run, before any unbounded run could
        // loop.
        ASSERT_EQ(router.inSampleDiscretizations(), c.expectedBins)
            << "maxDepth " << maxDepth << ", maxLeafNodes " << maxLeafNodes;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Agreement with the reference on random problems.

// Bit for bit: the threshold's sign of zero too.
void expectSameSplit(const PairClassificationDiscretizer::Split& split, const RefSplit& expected) {
  // found must match; the rest is compared only when a split exists, with every sample list
  // checked in order.
  ASSERT_EQ(split.found, expected.found);
  if (!expected.found) return;
  EXPECT_EQ(split.axis, expected.axis);
  EXPECT_EQ(split.feature, expected.feature);
  EXPECT_EQ(std::signbit(split.threshold), std::signbit(expected.threshold));
  EXPECT_EQ(split.threshold, expected.threshold);
  EXPECT_EQ(split.gain, expected.gain);
  EXPECT_EQ(split.leftSamples, expected.left);
  EXPECT_EQ(split.rightSamples, expected.right);
  EXPECT_EQ(split.missingSamples, expected.missing);
}


// Each round builds a node over a random subset, with its sums, weight and impurity taken from the
// reference. It then calls the router's bestSplit directly, so only the search is compared.
// Criteria alternate, and minLeafSize is 0, 1 or 2.
TEST(PairDiscretizerSearch, BestSplitMatchesBruteForce) {
  std::mt19937 rng(20261215);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    RandomProblem p = randomProblem(rng);
    const LearningCriterion criterion =
        round % 2 ? LearningCriterion::Gini : LearningCriterion::Entropy;
    const TrainParams params{static_cast<unsigned long>(rng() % 3)};
    PairClassificationDiscretizer router(criterion, p.axes[0], p.axes[1]);
    // When the problem has no weights, the reference is given all ones.
    arma::Row<float> weights =
        p.weights.is_empty() ? arma::Row<float>(p.X.n_cols, arma::fill::ones) : p.weights;
    ReferenceTrainer reference(criterion, p.axes, p.X, p.y, p.numClasses, weights, params);

    // A node over a shuffled subset, so equal values must keep the node's order.
    SampleList samples(p.X.n_cols);
    std::iota(samples.begin(), samples.end(), 0ULL);
    std::shuffle(samples.begin(), samples.end(), rng);
    // Keeps between 1 and n samples of the shuffled list.
    samples.resize(1 + rng() % samples.size());
    PairClassificationDiscretizer::BuildNode node;
    node.samples = samples;
    node.classWeights = reference.classWeights(samples);
    node.weight = reference.weight(samples);
    node.impurity = reference.impurity(samples);
    // The total is summed in double over every sample, not just the node's.
    const double totalWeight = arma::accu(arma::conv_to<arma::Row<double>>::from(weights));

    const auto split = router.bestSplit(node, p.X, p.y, p.numClasses, weights,
                                        params.minLeafSize, totalWeight);
    const RefSplit expected = reference.bestSplit(samples, totalWeight);
    expectSameSplit(split, expected);
    if (expected.found) {
      EXPECT_EQ(split.kind, p.axes[expected.axis].kind);
    }
  }
}

// Whole trees are compared exactly: leaves in creation order, node count, and each leaf's count,
// weight and class sums. The router must then route every training sample back to its own bin.
TEST(PairDiscretizerSearch, TrainingMatchesRecursiveReference) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    RandomProblem p = randomProblem(rng);
    TrainParams params;
    params.minLeafSize = rng() % 3;
    params.minGainSplit = std::vector<double>{1e-7, 0.0, 0.01}[rng() % 3];
    params.maxDepth = rng() % 4;
    // 0 appears twice so unbounded depth-first growth is drawn a third of the time; 1 allows no
    // split.
    params.maxLeafNodes = std::vector<unsigned long>{0, 0, 1, 2, 3, 5}[rng() % 6];
    const LearningCriterion criterion =
        round % 2 ? LearningCriterion::Gini : LearningCriterion::Entropy;
    PairClassificationDiscretizer router(criterion, p.axes[0], p.axes[1]);
    // The router gets the weights as drawn, possibly empty.
    train(router, p.X, p.y, p.numClasses, params, p.weights);
    arma::Row<float> weights =
        p.weights.is_empty() ? arma::Row<float>(p.X.n_cols, arma::fill::ones) : p.weights;
    ReferenceTrainer reference(criterion, p.axes, p.X, p.y, p.numClasses, weights, params);
    const std::vector<SampleList> leaves = reference.train();

    ASSERT_TRUE(router.isTrained());
    ASSERT_EQ(router.inSampleDiscretizations(), leaves);
    EXPECT_EQ(router.numLeaves(), leaves.size());
    ASSERT_EQ(router.nodes.size(), reference.nodes.size());
    for (size_t b = 0; b < leaves.size(); ++b) {
      EXPECT_EQ(router.leafNumSamples()[b], leaves[b].size());
      EXPECT_EQ(router.leafNodeWeights()[b], reference.weight(leaves[b]));
      EXPECT_EQ(router.leafStats[b], reference.classWeights(leaves[b]));
    }
    // Every training sample routes back to the bin that holds it.
    arma::Row<unsigned long> bins;
    router.transform(p.X, bins);
    for (size_t b = 0; b < leaves.size(); ++b)
      for (auto s : leaves[b]) EXPECT_EQ(bins(s), b) << "sample " << s;
  }
}

// ---------------------------------------------------------------------------
// The order of additions. Weights that are not small integers make every sum depend on its
// order, so the search must take them as written out here: a group in node order; the
// threshold scan moves the stably sorted present samples one at a time from a right side
// that starts as the present samples' sums in node order.

// Both axes numeric.
RefSplit orderedThresholdSplit(LearningCriterion criterion,
                                   const std::array<unsigned long long, 2>& rows,
                                   const arma::Mat<float>& X, const arma::Mat<unsigned long>& y,
                                   const std::vector<unsigned long>& numClasses,
                                   const arma::Row<float>& w, unsigned long minLeafSize,
                                   const SampleList& samples, double totalWeight) {
  // One zeroed vector per output, sized by its class count.
  auto zeros = [&] {
    ClassWeights sums;
    for (unsigned long k : numClasses) sums.emplace_back(k, 0.0);
    return sums;
  };
  auto impurity = [&](const ClassWeights& sums) {
    return criterion == LearningCriterion::Gini ? Criterion::gini(sums) : Criterion::entropy(sums);
  };
  // Adds weights and class sums in the list's order, each weight widened to double first.
  auto sumInOrder = [&](const SampleList& list, double& weight) {
    ClassWeights sums = zeros();
    weight = 0.0;
    for (auto s : list) {
      weight += double(w(s));
      for (size_t k = 0; k < sums.size(); ++k) sums[k][y(k, s)] += double(w(s));
    }
    return sums;
  };
  double nodeWeight = 0.0;
  const double nodeImpurity = impurity(sumInOrder(samples, nodeWeight));
  RefSplit best;
  double lowest = std::numeric_limits<double>::infinity();
  for (size_t axis = 0; axis < 2; ++axis) {
    const auto row = rows[axis];
    SampleList present, missing;
    // Both axes are numeric here, so present means finite.
    for (auto s : samples) (std::isfinite(X(row, s)) ? present : missing).push_back(s);
    double missingWeight = 0.0;
    const double missingImpurity = impurity(sumInOrder(missing, missingWeight));
    SampleList sorted = present;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](auto a, auto b) { return X(row, a) < X(row, b); });
    double presentWeight = 0.0;
    // The right side starts as the present samples summed in node order, not sorted order. Each
    // step adds one sample to left and subtracts it from right, so right's sums come from
    // subtraction.
    ClassWeights right = sumInOrder(present, presentWeight);
    ClassWeights left = zeros();
    double leftWeight = 0.0;
    for (size_t i = 1; i < sorted.size(); ++i) {
      const auto s = sorted[i - 1];
      leftWeight += double(w(s));
      for (size_t k = 0; k < left.size(); ++k) {
        left[k][y(k, s)] += double(w(s));
        right[k][y(k, s)] -= double(w(s));
      }
      // Sums move before these checks so they stay in step. i is the left count: too few on the
      // left means trying the next i, and too few on the right means no later i can help.
      if (i < minLeafSize) continue;
      if (sorted.size() - i < minLeafSize) break;
      const float lo = X(row, sorted[i - 1]), hi = X(row, sorted[i]);
      const float loPlus = lo + 1e-7f;
      if (!(loPlus < hi)) continue;
      double threshold = 0.5 * lo + 0.5 * double(hi);
      if (!std::isfinite(threshold) || threshold == hi) threshold = lo;
      // The right weight comes from the node and missing weights by subtraction rather than from
      // its own sum.
      const double rightWeight = (nodeWeight - missingWeight) - leftWeight;
      const double child = nodeWeight > 0 ? (impurity(left) * leftWeight + impurity(right) * rightWeight +
                                             missingImpurity * missingWeight) / nodeWeight
                                          : 0.0;
      // Same tie rule as the reference.
      if (child >= lowest - kTie) continue;
      lowest = child;
      best = RefSplit{true, axis, row, threshold,
                          totalWeight > 0 ? nodeWeight / totalWeight * (nodeImpurity - child) : 0.0,
                          SampleList(sorted.begin(), sorted.begin() + i),
                          SampleList(sorted.begin() + i, sorted.end()), missing};
    }
  }
  return best;
}

// Tied values (a few, or more than a byte of distinct ones), -0 beside 0, and weights of
// every kind whose sums are exact or not.
TEST(PairDiscretizerSearch, SumsTakenInTheirOrderOnTiedValues) {
  // Three families of weights, from sums that are always exact to sums that depend on their order.
  struct WeightKind {
    const char* name;
    std::function<float(std::mt19937&)> draw;
  };
  const std::vector<WeightKind> weightKinds = {
      {"small integers", [](std::mt19937& rng) { return float(rng() % 4); }},
      // Float weights of a narrow range add up exactly in double: these span 2^60.
      {"fractions", [](std::mt19937& rng) {
         return float(1 + rng() % 999) * (rng() % 2 ? 0x1p-30f : 0x1p20f) / 7.0f;
       }},
      // Each a double integer, their total past 2^53, where 2^53 + 1 is 2^53 again.
      {"huge integers", [](std::mt19937& rng) { return rng() % 3 ? 1.0f : 0x1p50f; }},
  };
  const std::vector<std::pair<const char*, std::vector<float>>> valueSets = {
      {"nine values", {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"signed zeros", {-0.0f, 0.0f, 1e-45f, -1e-45f, 0.1f, 0.10000005f, kNaN, kInf}},
      {"many values", [] {
         std::vector<float> v;
         for (int i = 0; i < 300; ++i) v.push_back(float(i) * 0.25f);
         return v;
       }()},
  };
  std::mt19937 rng(41);
  for (const WeightKind& weightKind : weightKinds) {
    for (const auto& [setName, values] : valueSets) {
      for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(std::string(weightKind.name) + ", " + setName + ", round " +
                     std::to_string(round));
        // Between 50 and 2049 samples. Rounds alternate between one and two outputs, each with 3
        // classes.
        const size_t n = 50 + rng() % 2000;
        arma::Mat<float> X(2, n);
        arma::Mat<unsigned long> y(1 + round % 2, n);
        arma::Row<float> w(n);
        const std::vector<unsigned long> numClasses(y.n_rows, 3);
        for (size_t c = 0; c < n; ++c) {
          for (size_t r = 0; r < 2; ++r) X(r, c) = values[rng() % values.size()];
          for (size_t k = 0; k < y.n_rows; ++k) y(k, c) = rng() % 3;
          w(c) = weightKind.draw(rng);
        }
        // Entropy every third round, Gini otherwise.
        const LearningCriterion criterion =
            round % 3 ? LearningCriterion::Gini : LearningCriterion::Entropy;
        const unsigned long minLeafSize = rng() % 30;
        SampleList samples(n);
        std::iota(samples.begin(), samples.end(), 0ULL);
        // Odd rounds shuffle the node, so equal values must keep the node's order rather than
        // sample numbers.
        if (round % 2) std::shuffle(samples.begin(), samples.end(), rng);
        // The total only scales the gain, and both sides get the same one.
        const double totalWeight = 1e3;

        PairClassificationDiscretizer router(criterion, numeric(0), numeric(1));
        PairClassificationDiscretizer::BuildNode node;
        node.samples.assign(samples.begin(), samples.end());
        // The node's class sums come from the router's own splitter, while its weight is summed
        // here in sample order.
        node.classWeights = router.makeSplitter(X, y, numClasses, w, minLeafSize).sumGroup(samples).classWeights;
        double nodeWeight = 0.0;
        for (auto s : samples) nodeWeight += double(w(s));
        node.weight = nodeWeight;
        node.impurity = router.impurity(node.classWeights);
        const auto split =
            router.bestSplit(node, X, y, numClasses, w, minLeafSize, totalWeight);
        expectSameSplit(split, orderedThresholdSplit(criterion, {0, 1}, X, y, numClasses, w,
                                                     minLeafSize, samples, totalWeight));
      }
    }
  }
}

// A search called directly, outside Train, checks what its loops then read unchecked.
TEST(PairDiscretizerSearch, DirectSearchRefusesWhatItCannotRead) {
  // Each call breaks one input the loops would read: weights one short, labels one column short, a
  // sample past the last column, a label at its class count. The first two raise invalid_argument
  // with Train's messages, the last two out_of_range.
  const arma::Mat<float> X = matrix({{1, 2, 3, 4}, {0, 1, 0, 1}});
  const arma::Mat<unsigned long> y = labelRow({0, 1, 0, 1});
  const std::vector<unsigned long> numClasses = {2};
  const arma::Row<float> weights(4, arma::fill::ones);
  PairClassificationDiscretizer router(LearningCriterion::Gini, numeric(0), numeric(1));
  // Only samples and weight are filled; class sums and impurity keep their defaults.
  auto node = [](SampleList samples) {
    PairClassificationDiscretizer::BuildNode built;
    built.samples = std::move(samples);
    built.weight = double(built.samples.size());
    return built;
  };
  expectThrowsWithMessage<std::invalid_argument>(
      [&] { router.bestSplit(node({0, 1}), X, y, numClasses, arma::Row<float>(3, arma::fill::ones), 1, 4); },
      "pair CART sample weight length mismatch");
  expectThrowsWithMessage<std::invalid_argument>(
      [&] { router.bestSplit(node({0, 1}), X, y.cols(0, 2), numClasses, weights, 1, 4); },
      "invalid pair CART training shapes");
  expectThrowsWithMessage<std::out_of_range>(
      [&] { router.bestSplit(node({0, 4}), X, y, numClasses, weights, 1, 4); },
      "Mat::operator(): index out of bounds");
  expectThrowsWithMessage<std::out_of_range>(
      [&] { router.bestSplit(node({0, 1, 2}), X, labelRow({0, 1, 2, 0}), numClasses, weights, 1, 4); },
      "pair CART label at or above its class count");
}

// ---------------------------------------------------------------------------
// Depth-first growth must not recurse: alternating labels along x peel one
// sample per split, so the tree is about as deep as the data is long. On a
// 64 KiB stack that leaves under 70 bytes per level, less than any recursive
// frame that holds a split.

struct ChainProblem {
  arma::Mat<float> X;
  arma::Mat<unsigned long> y;
};

// x counts 0, 1, 2 and so on, with labels alternating 0 and 1. The second row stays zero, so it
// never offers a threshold.
ChainProblem alternatingChain(size_t n) {
  ChainProblem p{arma::Mat<float>(2, n, arma::fill::zeros), arma::Mat<unsigned long>(1, n)};
  for (size_t i = 0; i < n; ++i) {
    p.X(0, i) = static_cast<float>(i);
    p.y(0, i) = i % 2;
  }
  return p;
}

// Handed to the thread by pointer. error keeps the message of any exception caught inside the
// thread, since one leaving the thread function would end the process.
struct ChainRun {
  const ChainProblem* problem;
  PairClassificationDiscretizer* router;
  std::string error;
};

// Entry point with the signature pthread_create needs; its return value is unused.
void* trainChain(void* argument) {
  auto* run = static_cast<ChainRun*>(argument);
  try {
    train(*run->router, run->problem->X, run->problem->y, {2});
  } catch (const std::exception& e) {
    run->error = e.what();
  }
  return nullptr;
}

TEST(PairDiscretizerTraining, DeepChainTrainsOnSmallStack) {
  const size_t n = 1000;
  const ChainProblem problem = alternatingChain(n);
  PairClassificationDiscretizer router(LearningCriterion::Gini, numeric(0), numeric(1));
  ChainRun run{&problem, &router, ""};

  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  // A 64 KiB stack for the training thread.
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 64 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attributes, trainChain, &run), 0);
  // Joined before run or router is read.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attributes);

  // An exception caught in the thread shows up here with its message.
  ASSERT_EQ(run.error, "");
  ASSERT_TRUE(router.isTrained());
  // Each sample ends up alone, and the fixture is deep enough to matter.
  ASSERT_EQ(router.numLeaves(), n);
  // With n leaves the tree must be at least n/2 deep, so the small stack is really put to use.
  EXPECT_GE(treeDepth(router.nodes), n / 2);
  // Every bin holds one sample, and sorted they run 0 to n - 1, each exactly once.
  std::vector<unsigned long long> seen;
  for (const SampleList& bin : router.inSampleDiscretizations()) {
    ASSERT_EQ(bin.size(), 1u);
    seen.push_back(bin[0]);
  }
  std::sort(seen.begin(), seen.end());
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(seen[i], i);
}

// A 40-sample chain, short enough for the reference's recursion, must give the same bins.
TEST(PairDiscretizerTraining, ChainMatchesRecursiveReference) {
  const ChainProblem problem = alternatingChain(40);
  PairClassificationDiscretizer router(LearningCriterion::Gini, numeric(0), numeric(1));
  train(router, problem.X, problem.y, {2});
  ReferenceTrainer reference(LearningCriterion::Gini, {numeric(0), numeric(1)}, problem.X,
                             problem.y, {2}, arma::Row<float>(40, arma::fill::ones), TrainParams{});
  EXPECT_EQ(router.inSampleDiscretizations(), reference.train());
}

}  // namespace
