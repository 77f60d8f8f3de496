#pragma once
// Every feature row of X sorted once per refinement call and handed down the tree with the
// samples, so that a node's care columns take their sorted order by filtering its own sorted
// lists rather than by sorting again.
//
// Invariants: a node that holds sorted lists holds, per feature row f, every sample of its list
// once: the samples whose value of row f is finite first, in ascending order of value (equal
// values by ascending column), then the others by ascending column. The lists held at any time
// belong to nodes whose samples do not overlap (the root, or the children a node handed its
// lists to), so together they hold each X column at most once per feature.
// A care set whose samples ascend holds its care columns grouped by sample and by ascending
// child within a sample, so filtering a sorted list for the care samples and expanding each into
// its columns gives the one order a stable sort of careX's row gives; every order handed out is
// checked against careX, so a list that is out of date is never used.

#include "split/finite_first.h"
#include "tao/adapter.h"

#include <armadillo>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tao {

class PresortedFeatures {
 public:
  using NodeSamples = std::vector<std::vector<unsigned long long>>;

  PresortedFeatures(const arma::Mat<float>& X, size_t nodeCount);

  // Gives the root the sorted rows of X when no node holds any; the root's list must be every
  // X column in ascending order.
  void startAtRoot(size_t root);
  // Moves the lists of `node` to its children, by the children's lists in `lists`.
  void handToChildren(size_t node, const std::vector<size_t>& children, const NodeSamples& lists);
  // Merges the lists of the children of `node` back into its own.
  void takeFromChildren(size_t node, const std::vector<size_t>& children);
  // Drops every list (after a change this class cannot follow).
  void forget();

  // Marks the care columns of `careSet`, a care set of `node`, for careOrder; false (nothing
  // marked) where filtering would not beat sorting or the care set does not allow it.
  bool markCareColumns(size_t node, const NodeCareSet& careSet);
  // What missing_values::sortFiniteFirstStable gives for row `feature` of careSet.careX, from
  // the lists of `node`; nothing when they do not give it.
  std::optional<SortedFeature> careOrder(size_t node, const NodeCareSet& careSet,
                                         size_t feature) const;
  // Clears the marks of markCareColumns.
  void unmarkCareColumns(const NodeCareSet& careSet);

 private:
  struct SortedLists {
    std::vector<std::vector<std::uint32_t>> order;  // per feature row
    std::vector<size_t> nFinite;                    // per feature row
    bool held() const { return !order.empty(); }
  };

  void mergeInto(SortedLists& merged, std::vector<SortedLists*>& parts, size_t feature) const;
  void mergeTwo(std::vector<std::uint32_t>& order, const SortedLists& a, const SortedLists& b,
                size_t feature) const;

  const arma::Mat<float>& X;
  std::vector<SortedLists> lists_;  // per node
  // Per X column, for the care set being trained: its first care column and how many.
  std::vector<std::uint32_t> firstColumn_;
  std::vector<std::uint8_t> columnCount_;
  size_t markedColumns_ = 0;
};

}  // namespace tao
