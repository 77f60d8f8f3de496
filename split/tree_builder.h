#pragma once
// The one growth loop behind every discretizer tree: grows depth-first (Stack) or, with a
// leaf budget, best-first (Heap, or a frontier the caller gives) until the frontier is empty
// or the budget is used. It knows nothing of features or labels: the callbacks do the
// splitter work. Invariant: a candidate is in the frontier only if its impurity exceeded eps
// (unless pure nodes may split), its depth was below maxDepth, and findSplit found a split
// for it. The stop check is asked once per candidate taken from the frontier, before it is
// split, so a stopped build leaves no split half reported.

#include <cstddef>
#include <vector>

#include "split/frontiers.h"
#include "split/stop_check.h"

template <class T>
struct TreeBuilder {
  size_t minLeafSize = 0;
  double minGainSplit = 0.0;
  size_t maxDepth = 0;      // 0: no limit
  size_t maxLeafNodes = 0;  // 0: no limit; otherwise best-first growth
  double eps = 0.0;
  // Off for trees whose splits may pass the gain test on a node of impurity at most eps.
  bool pureNodesStayLeaves = true;
  // The budget counts leaves (a split adds its children less one) or splits (one each).
  bool budgetCountsSplits = false;
  // Asked before each candidate taken from the frontier is looked at; empty: never asked.
  StopCheck stopCheck;

  // The callbacks: findSplit(T&, unsigned long minLeafSize) -> bool, makeChildren(T&) ->
  // std::vector<T>, onSplit(T& parent, std::vector<T>& children). Template parameters, so that
  // a callback is neither copied to the heap nor called through a pointer.

  // Depth-first on a Stack without a budget, best-first on a Heap with one.
  template <class FindSplit, class MakeChildren, class OnSplit>
  void buildTree(T& root, FindSplit&& findSplit, MakeChildren&& makeChildren, OnSplit&& onSplit);
  // The same loop on a frontier of the caller's.
  template <class FindSplit, class MakeChildren, class OnSplit>
  void buildTree(T& root, frontiers::IFrontier<T>& frontier, FindSplit&& findSplit,
                 MakeChildren&& makeChildren, OnSplit&& onSplit);
  // The same again, counting the budget in the caller's `leafCount` (leaves, or splits when the
  // budget counts splits), which holds 1, the root, on entry: growth goes on while it is below
  // maxLeafNodes.
  template <class FindSplit, class MakeChildren, class OnSplit>
  void buildTree(T& root, frontiers::IFrontier<T>& frontier, size_t& leafCount,
                 FindSplit&& findSplit, MakeChildren&& makeChildren, OnSplit&& onSplit);

 private:
  bool mayBeSplit(const T& candidate) const {
    return !pureNodesStayLeaves || candidate.impurity > eps;
  }
};

template <class T>
template <class FindSplit, class MakeChildren, class OnSplit>
void TreeBuilder<T>::buildTree(T& root, FindSplit&& findSplit, MakeChildren&& makeChildren,
                               OnSplit&& onSplit) {
  if (maxLeafNodes != 0) {
    frontiers::Heap<T> heap;
    buildTree(root, heap, findSplit, makeChildren, onSplit);
  } else {
    frontiers::Stack<T> stack;
    buildTree(root, stack, findSplit, makeChildren, onSplit);
  }
}

template <class T>
template <class FindSplit, class MakeChildren, class OnSplit>
void TreeBuilder<T>::buildTree(T& root, frontiers::IFrontier<T>& frontier, FindSplit&& findSplit,
                               MakeChildren&& makeChildren, OnSplit&& onSplit) {
  size_t leafCount = 1;
  buildTree(root, frontier, leafCount, findSplit, makeChildren, onSplit);
}

template <class T>
template <class FindSplit, class MakeChildren, class OnSplit>
void TreeBuilder<T>::buildTree(T& root, frontiers::IFrontier<T>& frontier, size_t& leafCount,
                               FindSplit&& findSplit, MakeChildren&& makeChildren,
                               OnSplit&& onSplit) {
  // The frontier starts empty, so without a split of the root the count is never read.
  if (mayBeSplit(root) && findSplit(root, minLeafSize)) frontier.push(root);

  // Unsigned on purpose: a budget of 0 wraps to the largest count and never stops.
  while (frontier.size() != 0 && !(leafCount > maxLeafNodes - 1)) {
    askStopCheck(stopCheck);
    T candidate = frontier.peek();
    frontier.pop();

    if (!mayBeSplit(candidate)) continue;
    if (eps + candidate.gain < minGainSplit) continue;
    if (maxDepth != 0 && candidate.depth >= maxDepth) continue;

    std::vector<T> children = makeChildren(candidate);
    onSplit(candidate, children);
    leafCount += budgetCountsSplits ? 1 : children.size() - 1;

    for (const T& child : children) {
      T searched = child;
      if (mayBeSplit(searched) && (maxDepth == 0 || searched.depth < maxDepth) &&
          findSplit(searched, minLeafSize)) {
        frontier.push(searched);
      }
    }
  }
}
