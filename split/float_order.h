#pragma once
// A strict weak ordering on floating-point values that equals `<` on numbers and
// places every NaN after every number (all NaNs equivalent, -0.0 equivalent to +0.0).
// Sorting or keying with plain `<` is undefined once a NaN may be present.

#include <cmath>

inline bool floatLessNanLast(float a, float b) {
  return std::isnan(b) ? !std::isnan(a) : a < b;
}

inline bool floatLessNanLast(double a, double b) {
  return std::isnan(b) ? !std::isnan(a) : a < b;
}

// Function-object form, for std::sort, std::set and std::map.
struct FloatLessNanLast {
  bool operator()(float a, float b) const { return floatLessNanLast(a, b); }
  bool operator()(double a, double b) const { return floatLessNanLast(a, b); }
};
