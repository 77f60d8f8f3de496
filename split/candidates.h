#pragma once
// The two split-candidate records: one node of a growing tree plus the best split
// found for it. Both order by `gain` alone under the IEEE total weak order, which
// is what the best-first frontier keys on; no other field takes part in the order.

#include <cmath>
#include <cstddef>
#include <vector>

// Total weak order of doubles: -NaN < -inf < finite < +inf < +NaN; -0.0 ~ +0.0 and
// NaNs of one sign are equivalent.
inline bool gainLess(double x, double y) {
  const bool xNan = std::isnan(x);
  const bool yNan = std::isnan(y);
  if (!xNan && !yNan) return x < y;
  if (xNan && !yNan) return std::signbit(x);
  if (!xNan && yNan) return !std::signbit(y);
  return std::signbit(x) && !std::signbit(y);
}

// A node over the inclusive range start..end of sorted positions. The node fields
// (depth..upperBound) come from makeRoot/makeChildren; gain, threshold and the ten
// fields behind upperBound are written only when a split is found.
struct UnivariateSplitCandidate {
  size_t depth = 0;
  size_t start = 0;
  size_t end = 0;
  size_t numSamples = 0;
  double weightSum = 0.0;
  double impurity = 0.0;
  double gain = 0.0;
  double threshold = 0.0;
  double upperBound = 0.0;
  size_t leftStart = 0;
  size_t leftEnd = 0;
  size_t rightStart = 0;
  size_t rightEnd = 0;
  size_t leftNumSamples = 0;
  size_t rightNumSamples = 0;
  double leftWeightSum = 0.0;
  double rightWeightSum = 0.0;
  double leftImpurity = 0.0;
  double rightImpurity = 0.0;
};

// A node of a one-vs-rest indicator chain; owns its index lists by value.
struct CategoricalSplitCandidate {
  size_t depth = 0;
  size_t nodeId = 0;
  std::vector<unsigned long> samples;
  std::vector<unsigned long> features;
  size_t numSamples = 0;
  double weightSum = 0.0;
  double impurity = 0.0;
  double gain = 0.0;
  size_t bestFeature = 0;
  std::vector<unsigned long> presentSamples;
  std::vector<unsigned long> absentSamples;
  bool terminal = false;
};

inline bool operator<(const UnivariateSplitCandidate& a, const UnivariateSplitCandidate& b) {
  return gainLess(a.gain, b.gain);
}

inline bool operator<(const CategoricalSplitCandidate& a, const CategoricalSplitCandidate& b) {
  return gainLess(a.gain, b.gain);
}
