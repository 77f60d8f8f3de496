/*
 * Parses Python pair-candidate entries into PairCandidate records and writes them back as Python
 * lists. pairCandidatesFrom walks the iterable and hands each entry to candidateFrom, which splits
 * it into fields. featureFrom then checks each feature's kind and rows against nFeatures before
 * building its FeatureInfo. A pybind11 cast failure anywhere in an entry becomes an
 * invalid_argument carrying entryShape. pairCandidatesToList always writes the four-field form
 * that candidateFrom accepts.
 */
#include "companion/flexform_trees/pair_candidates.h"

#include <pybind11/stl.h>

#include <stdexcept>
#include <string>

namespace {

// The message for every shape error, including the cast errors that pairCandidatesFrom catches and
// rethrows.
const char* const entryShape =
    "pair_candidates entries must be (featureA, featureB) or "
    "(featureA, featureB, (kindA, rowsA), (kindB, rowsB))";

// A tuple or list entry as a tuple; anything else is not a candidate.
py::tuple asTuple(const py::handle& entry) {
  // Lists pass as well as tuples; constructing the py::tuple from a list entry makes a new tuple
  // from its items.
  if (!py::isinstance<py::tuple>(entry) && !py::isinstance<py::list>(entry)) {
    throw std::invalid_argument(entryShape);
  }
  return py::tuple(py::reinterpret_borrow<py::object>(entry));
}

// Only a string or an int is looked at; any other type or value falls through to the throw. A
// Python bool passes the int check, so False reads as numeric and True as categorical.
DiscretizerInputKind kindFrom(const py::handle& kind) {
  if (py::isinstance<py::str>(kind)) {
    const std::string name = kind.cast<std::string>();
    if (name == "numeric") return DiscretizerInputKind::Numeric;
    if (name == "categorical") return DiscretizerInputKind::Categorical;
  } else if (py::isinstance<py::int_>(kind)) {
    const long value = kind.cast<long>();
    if (value == 0) return DiscretizerInputKind::Numeric;
    if (value == 1) return DiscretizerInputKind::Categorical;
  }
  throw std::invalid_argument("pair candidate kind must be 'numeric' or 'categorical'");
}

std::vector<size_t> rowsFrom(const py::handle& rows) {
  // A bare int becomes a one-row list; anything else must cast to a sequence of non-negative ints,
  // and a failed cast raises py::cast_error.
  if (py::isinstance<py::int_>(rows)) return {rows.cast<size_t>()};
  return rows.cast<std::vector<size_t>>();
}

FeatureInfo featureFrom(DiscretizerInputKind kind, const std::vector<size_t>& rows,
                        size_t nFeatures) {
  // The empty check runs first, so an empty numeric feature gets the "no rows" message rather than
  // the one-row message.
  if (rows.empty()) throw std::invalid_argument("pair candidate feature has no rows");
  if (kind == DiscretizerInputKind::Numeric && rows.size() != 1) {
    throw std::invalid_argument("pair candidate numeric feature must have exactly one row");
  }
  // Rows keep their given order. For example, ("categorical", [3, 5]) with nFeatures 4 throws
  // "pair candidate row 5 out of range for 4 features".
  FeatureInfo info{kind, arma::Col<unsigned long long>(rows.size())};
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] >= nFeatures) {
      throw std::invalid_argument("pair candidate row " + std::to_string(rows[i]) +
                                  " out of range for " + std::to_string(nFeatures) +
                                  " features");
    }
    info.featureIndices(i) = rows[i];
  }
  return info;
}

FeatureInfo explicitFeature(const py::handle& spec, size_t nFeatures) {
  const py::tuple pair = asTuple(spec);
  if (pair.size() != 2) throw std::invalid_argument(entryShape);
  return featureFrom(kindFrom(pair[0]), rowsFrom(pair[1]), nFeatures);
}

PairCandidate candidateFrom(const py::handle& entry, size_t nFeatures) {
  const py::tuple fields = asTuple(entry);
  // A three-field entry is refused like any other length.
  if (fields.size() != 2 && fields.size() != 4) throw std::invalid_argument(entryShape);
  PairCandidate candidate;
  // In the two-field form each index doubles as its feature's single numeric row and is
  // range-checked there; in the four-field form the indices are stored beside the explicit
  // features as given.
  candidate.featureA = fields[0].cast<size_t>();
  candidate.featureB = fields[1].cast<size_t>();
  if (fields.size() == 2) {
    // Example: (2, 7) gives numeric rows {2} and {7}; with nFeatures 5 the second call throws for
    // row 7.
    candidate.infoA = featureFrom(DiscretizerInputKind::Numeric, {candidate.featureA}, nFeatures);
    candidate.infoB = featureFrom(DiscretizerInputKind::Numeric, {candidate.featureB}, nFeatures);
  } else {
    candidate.infoA = explicitFeature(fields[2], nFeatures);
    candidate.infoB = explicitFeature(fields[3], nFeatures);
  }
  return candidate;
}

py::tuple featureToTuple(const FeatureInfo& info) {
  py::list rows;
  for (const unsigned long long row : info.featureIndices) rows.append(row);
  // Any kind other than Categorical is written as "numeric".
  const char* kind = info.kind == DiscretizerInputKind::Categorical ? "categorical" : "numeric";
  return py::make_tuple(kind, rows);
}

}  // namespace

std::vector<PairCandidate> pairCandidatesFrom(const py::object& candidates, size_t nFeatures) {
  std::vector<PairCandidate> parsed;
  if (candidates.is_none()) return parsed;
  for (const py::handle entry : candidates) {
    // Only py::cast_error is rewrapped; the helpers' own invalid_argument messages pass through
    // unchanged.
    try {
      parsed.push_back(candidateFrom(entry, nFeatures));
    } catch (const py::cast_error&) {
      throw std::invalid_argument(entryShape);
    }
  }
  return parsed;
}

py::list pairCandidatesToList(const std::vector<PairCandidate>& candidates) {
  py::list entries;
  for (const PairCandidate& candidate : candidates) {
    entries.append(py::make_tuple(candidate.featureA, candidate.featureB,
                                  featureToTuple(candidate.infoA),
                                  featureToTuple(candidate.infoB)));
  }
  return entries;
}
