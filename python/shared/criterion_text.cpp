#include "python/shared/criterion_text.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

namespace {

// The <cctype> functions take an unsigned char value (a plain char above 0x7F is negative),
// and only ASCII bytes are given to them, so the interpreter's locale never folds or trims
// a byte of non-ASCII text.
bool isAscii(unsigned char byte) { return byte < 0x80; }

bool isSpaceByte(char byte) {
  const auto value = static_cast<unsigned char>(byte);
  return isAscii(value) && std::isspace(value) != 0;
}

char lowerByte(char byte) {
  const auto value = static_cast<unsigned char>(byte);
  return isAscii(value) ? static_cast<char>(std::tolower(value)) : byte;
}

}  // namespace

std::string normalizeCriterion(std::string text) {
  const auto first = std::find_if_not(text.begin(), text.end(), isSpaceByte);
  const auto last = std::find_if_not(text.rbegin(), text.rend(), isSpaceByte).base();
  std::string normalized = first < last ? std::string(first, last) : std::string();
  std::transform(normalized.begin(), normalized.end(), normalized.begin(), lowerByte);
  return normalized;
}

LearningCriterion classificationCriterionFromText(std::string text) {
  const std::string name = normalizeCriterion(std::move(text));
  if (name == "gini") return LearningCriterion::Gini;
  if (name == "entropy" || name == "log_loss") return LearningCriterion::Entropy;
  throw std::invalid_argument("criterion must be 'gini', 'entropy', or 'log_loss' (got '" + name +
                              "')");
}

LearningCriterion regressionCriterionFromText(std::string text) {
  const std::string name = normalizeCriterion(std::move(text));
  if (name == "squared_error" || name == "mse") return LearningCriterion::SquaredError;
  if (name == "absolute_error" || name == "mae") return LearningCriterion::AbsoluteError;
  throw std::invalid_argument("criterion must be 'squared_error' or 'absolute_error' (got '" +
                              name + "')");
}
