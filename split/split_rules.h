#pragma once
// The rules that every splitter here applies alike: when two sorted values are far enough
// apart to split between, where the threshold between them lies, how close two gains must be
// to count as a tie, which values are finite, and when an indicator row is set. A splitter that compares values or
// candidates uses these, so that every tree cuts the same data the same way.

#include <cmath>
#include <limits>

namespace split_rules {

// Distinctness is judged in single precision, like the stored values: values closer than
// this are never split apart.
constexpr float kValueGap = 1e-7f;

// Gains (and impurities) within this of one another, or of a bound, count as equal: 2^-52,
// the double epsilon.
constexpr double kTieTolerance = 0x1p-52;

// True when a threshold may separate the sorted finite values lower <= upper.
inline bool separable(float lower, float upper) { return lower + kValueGap < upper; }

// The threshold between two separable values: their midpoint, or the lower value when the
// midpoint is not finite or rounding puts it on the upper value (which must go to the upper
// side).
inline double midpointThreshold(float lower, float upper) {
  const double threshold = 0.5 * static_cast<double>(lower) + 0.5 * static_cast<double>(upper);
  if (!std::isfinite(threshold) || threshold == static_cast<double>(upper)) {
    return static_cast<double>(lower);
  }
  return threshold;
}

// A value that is neither NaN nor infinite. A non-finite feature value is a missing one: it
// never enters a threshold search and is routed to the missing bin or branch.
inline bool finiteValue(float value) {
  // NaN fails the comparison too.
  return std::fabs(value) <= std::numeric_limits<float>::max();
}

// A one-hot indicator is set at 0.5 or above; NaN is never set.
inline bool indicatorSet(float value) { return value >= 0.5f; }

}  // namespace split_rules
