#pragma once
// The split criteria, a 32-bit enumeration shared by the splitters, the discretizers,
// the Python modules and the tree model. 3 has no enumerator and is never valid.

#include <cstdint>

enum class LearningCriterion : std::int32_t {
  Entropy = 0,
  Gini = 1,
  SquaredError = 2,
  AbsoluteError = 4,
};
