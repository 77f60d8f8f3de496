// Criterion strings of the Python classes: normalisation (outer whitespace trimmed, ASCII
// capitals lowered, every other byte kept) and selection of the criterion they name. Built
// once, as a library that every module reading criterion texts links.
#pragma once

#include "discretizers/discretizer.h"

#include <string>

std::string normalizeCriterion(std::string text);

// Gini for "gini"; Entropy for "entropy" or "log_loss"; std::invalid_argument otherwise.
LearningCriterion classificationCriterionFromText(std::string text);

// SquaredError for "squared_error" or "mse"; AbsoluteError for "absolute_error" or "mae";
// std::invalid_argument otherwise.
LearningCriterion regressionCriterionFromText(std::string text);
