#pragma once
// The one growth loop behind every discretizer tree: grows depth-first (Stack) or,
// with a leaf budget, best-first (Heap) until the frontier is empty or the budget is
// used. It knows nothing of features or labels: the callbacks do the splitter work.
// Invariant: a candidate is in the frontier only if its impurity exceeded eps, its
// depth was below maxDepth, and findSplit found a split for it.

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "split/frontiers.h"

template <class T>
struct TreeBuilder {
  size_t minLeafSize = 0;
  double minGainSplit = 0.0;
  size_t maxDepth = 0;      // 0: no limit
  size_t maxLeafNodes = 0;  // 0: no limit; otherwise best-first growth
  double eps = 0.0;

  void buildTree(T& root, std::function<bool(T&, unsigned long)> findSplit,
                 std::function<std::vector<T>(T&)> makeChildren,
                 std::function<void(T&, std::vector<T>&)> onSplit);
};

template <class T>
void TreeBuilder<T>::buildTree(T& root, std::function<bool(T&, unsigned long)> findSplit,
                               std::function<std::vector<T>(T&)> makeChildren,
                               std::function<void(T&, std::vector<T>&)> onSplit) {
  std::unique_ptr<frontiers::IFrontier<T>> frontier;
  if (maxLeafNodes != 0) {
    frontier = std::make_unique<frontiers::Heap<T>>();
  } else {
    frontier = std::make_unique<frontiers::Stack<T>>();
  }
  size_t leafCount = 0;

  if (root.impurity > eps && findSplit(root, minLeafSize)) {
    frontier->push(root);
    leafCount = 1;
  }

  // Unsigned on purpose: a budget of 0 wraps to the largest count and never stops.
  while (frontier->size() != 0 && !(leafCount > maxLeafNodes - 1)) {
    T candidate = frontier->peek();
    frontier->pop();

    if (candidate.impurity <= eps) continue;
    if (eps + candidate.gain < minGainSplit) continue;
    if (maxDepth != 0 && candidate.depth >= maxDepth) continue;

    std::vector<T> children = makeChildren(candidate);
    onSplit(candidate, children);
    leafCount += children.size() - 1;

    for (const T& child : children) {
      T searched = child;
      if (searched.impurity > eps && (maxDepth == 0 || searched.depth < maxDepth) &&
          findSplit(searched, minLeafSize)) {
        frontier->push(searched);
      }
    }
  }
}
