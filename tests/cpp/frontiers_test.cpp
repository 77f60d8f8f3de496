/*
 * Checks split candidates and the frontiers that hold them while a tree grows. Candidates of both
 * kinds compare by gain alone, under a total order of doubles: -NaN lies below -infinity and +NaN
 * above +infinity. Signed zeros are equivalent, as are NaNs of the same sign. Stack, Heap and
 * FirstBest share IFrontier's push, peek, pop, size and empty. Stack returns the last pushed, Heap
 * the greatest gain, and FirstBest the greatest gain with the earliest push among equals. A
 * frontier keeps its own copy of each candidate.
 */
#include "split/frontiers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "split/candidates.h"

namespace {

const double kInf = std::numeric_limits<double>::infinity();
// The standard does not fix the sign of a quiet NaN, so copysign sets it; the ordering cases
// depend on that sign.
const double kPositiveNaN = std::copysign(std::numeric_limits<double>::quiet_NaN(), 1.0);
const double kNegativeNaN = std::copysign(std::numeric_limits<double>::quiet_NaN(), -1.0);

// Value-initialised, so every field but gain is zero and only the gain can affect a comparison.
UnivariateSplitCandidate univariateWithGain(double gain) {
  UnivariateSplitCandidate candidate{};
  candidate.gain = gain;
  return candidate;
}

CategoricalSplitCandidate categoricalWithGain(double gain) {
  CategoricalSplitCandidate candidate;
  candidate.gain = gain;
  return candidate;
}

struct OrderCase {
  std::string name;
  double left;
  double right;
  bool less;
};

// Each pair is checked on both candidate types and through std::less, so operator< and the
// standard comparator must agree. A pair where neither side is less, like -0.0 and 0.0, counts as
// equivalent.
TEST(CandidateOrdering, FollowsTheTotalWeakOrderOfDoubles) {
  const std::vector<OrderCase> cases = {
      {"finite", 0.1, 0.5, true},
      {"finite reversed", 0.5, 0.1, false},
      {"equal", 0.3, 0.3, false},
      {"signed zeros", -0.0, 0.0, false},
      {"signed zeros reversed", 0.0, -0.0, false},
      {"-inf below finite", -kInf, -1e300, true},
      {"+inf above finite", 1e300, kInf, true},
      {"-NaN below -inf", kNegativeNaN, -kInf, true},
      {"-inf not below -NaN", -kInf, kNegativeNaN, false},
      {"+inf below +NaN", kInf, kPositiveNaN, true},
      {"+NaN not below a number", kPositiveNaN, 2.0, false},
      {"-NaN below +NaN", kNegativeNaN, kPositiveNaN, true},
      {"+NaN not below -NaN", kPositiveNaN, kNegativeNaN, false},
      {"+NaN equivalent to +NaN", kPositiveNaN, kPositiveNaN, false},
      {"-NaN equivalent to -NaN", kNegativeNaN, kNegativeNaN, false},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(univariateWithGain(c.left) < univariateWithGain(c.right), c.less);
    EXPECT_EQ(categoricalWithGain(c.left) < categoricalWithGain(c.right), c.less);
    EXPECT_EQ(std::less<UnivariateSplitCandidate>()(univariateWithGain(c.left), univariateWithGain(c.right)),
              c.less);
  }
}

// Equal gains compare equivalent in both directions even though impurity, depth and threshold
// differ.
TEST(CandidateOrdering, IgnoresEveryFieldButGain) {
  UnivariateSplitCandidate a = univariateWithGain(1.0);
  UnivariateSplitCandidate b = univariateWithGain(1.0);
  a.impurity = 5.0;
  a.depth = 3;
  b.threshold = -2.0;
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);
}

// A copy gets its own sample lists: growing or clearing them leaves the source's lists as they
// were.
TEST(CandidateRecords, StartValueInitialisedAndCategoricalCopiesOwnTheirLists) {
  const UnivariateSplitCandidate fresh{};
  EXPECT_EQ(fresh.gain, 0.0);
  EXPECT_EQ(fresh.rightEnd, 0u);

  CategoricalSplitCandidate source;
  source.samples = {1, 2, 3};
  source.presentSamples = {4};
  CategoricalSplitCandidate copy = source;
  copy.samples.push_back(9);
  copy.presentSamples.clear();
  EXPECT_EQ(source.samples, (std::vector<unsigned long>{1, 2, 3}));
  EXPECT_EQ(source.presentSamples, (std::vector<unsigned long>{4}));
}

// Reads each candidate's gain with peek before the pop that removes it, so the result lists gains
// in removal order and leaves the frontier empty.
std::vector<double> drainGains(frontiers::IFrontier<UnivariateSplitCandidate>& frontier) {
  std::vector<double> gains;
  while (!frontier.empty()) {
    gains.push_back(frontier.peek().gain);
    frontier.pop();
  }
  return gains;
}

// Used through the interface pointer, so every call goes through IFrontier's virtual methods.
TEST(Frontiers, StackIsLastInFirstOut) {
  std::unique_ptr<frontiers::IFrontier<UnivariateSplitCandidate>> stack(
      new frontiers::Stack<UnivariateSplitCandidate>());
  for (double gain : {1.0, 2.0, 3.0}) stack->push(univariateWithGain(gain));
  EXPECT_EQ(stack->size(), 3u);
  EXPECT_EQ(drainGains(*stack), (std::vector<double>{3.0, 2.0, 1.0}));
  EXPECT_TRUE(stack->empty());
}

TEST(Frontiers, HeapYieldsGreatestGainFirst) {
  frontiers::Heap<UnivariateSplitCandidate> heap;
  for (double gain : {0.1, 0.5, 0.3}) heap.push(univariateWithGain(gain));
  EXPECT_EQ(drainGains(heap), (std::vector<double>{0.5, 0.3, 0.1}));
}

// Greatest first means +NaN, then +infinity, down to -NaN. signbit tells the two NaNs apart
// because == never holds for a NaN.
TEST(Frontiers, HeapOrdersNaNAndInfinityByTheTotalOrder) {
  frontiers::Heap<UnivariateSplitCandidate> heap;
  for (double gain : {2.0, kNegativeNaN, kInf, kPositiveNaN, -1.0}) heap.push(univariateWithGain(gain));
  const std::vector<double> gains = drainGains(heap);
  ASSERT_EQ(gains.size(), 5u);
  EXPECT_TRUE(std::isnan(gains[0]) && !std::signbit(gains[0]));
  EXPECT_EQ(gains[1], kInf);
  EXPECT_EQ(gains[2], 2.0);
  EXPECT_EQ(gains[3], -1.0);
  EXPECT_TRUE(std::isnan(gains[4]) && std::signbit(gains[4]));
}

TEST(Frontiers, EmptyFollowsSizeForBothKinds) {
  frontiers::Stack<CategoricalSplitCandidate> stack;
  frontiers::Heap<CategoricalSplitCandidate> heap;
  std::vector<frontiers::IFrontier<CategoricalSplitCandidate>*> both = {&stack, &heap};
  for (frontiers::IFrontier<CategoricalSplitCandidate>* frontier : both) {
    EXPECT_TRUE(frontier->empty());
    frontier->push(categoricalWithGain(1.0));
    EXPECT_FALSE(frontier->empty());
    EXPECT_EQ(frontier->size(), 1u);
    frontier->pop();
    EXPECT_TRUE(frontier->empty());
  }
}

// Clearing the source after the push leaves the stored candidate's samples intact.
TEST(Frontiers, FrontierOwnsItsCopies) {
  frontiers::Stack<CategoricalSplitCandidate> stack;
  CategoricalSplitCandidate candidate;
  candidate.samples = {7, 8};
  stack.push(candidate);
  candidate.samples.clear();
  EXPECT_EQ(stack.peek().samples, (std::vector<unsigned long>{7, 8}));
}

// Each case pushes candidates whose `start` is their push position and lists the positions
// in the order they come out.
TEST(Frontiers, FirstBestTakesTheGreatestGainAndTheEarliestAmongEquals) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<double> gains;
    std::vector<size_t> order;
  };
  // In the first case the two gains of 3 at positions 1 and 3 leave in push order, ahead of 2 and
  // then 1. In the last case +infinity leaves first and -infinity last.
  const std::vector<Case> cases = {
      {"greatest first, equal gains by push order", {1, 3, 2, 3}, {1, 3, 2, 0}},
      // A NaN is chosen only once it stands first: nothing is greater than it, and it is
      // greater than nothing.
      {"NaN waits until it is first", {1, nan, 5}, {2, 0, 1}},
      {"NaN first wins", {nan, 5, 1}, {0, 1, 2}},
      {"infinities", {-kInf, kInf, 0}, {1, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    frontiers::FirstBest<UnivariateSplitCandidate> frontier;
    for (size_t position = 0; position < c.gains.size(); ++position) {
      UnivariateSplitCandidate candidate = univariateWithGain(c.gains[position]);
      // start carries the push position so the removal order can be read back.
      candidate.start = position;
      frontier.push(candidate);
    }
    std::vector<size_t> order;
    while (!frontier.empty()) {
      order.push_back(frontier.peek().start);
      frontier.pop();
    }
    EXPECT_EQ(order, c.order);
  }
}

}  // namespace
