#pragma once
// Pair candidates as Python gives them to fit and reads them back. An entry is either
// (featureA, featureB), two numeric rows that are their own logical features, or
// (featureA, featureB, (kindA, rowsA), (kindB, rowsB)) with a kind of "numeric"/"categorical"
// (or 0/1) and an int or a sequence of ints as rows. A numeric feature has exactly one row,
// a categorical one at least one; every row lies below the feature count.

#include "tao/flexform_model.h"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

namespace py = pybind11;

// None gives no candidates; a malformed entry raises ValueError.
std::vector<PairCandidate> pairCandidatesFrom(const py::object& candidates, size_t nFeatures);

// The explicit form of every candidate.
py::list pairCandidatesToList(const std::vector<PairCandidate>& candidates);
