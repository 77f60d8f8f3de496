#pragma once
// Frontiers hold the candidates that still wait to be split. A Stack grows the tree
// depth-first (last pushed, first split); a Heap grows it best-first by the
// candidates' gain ordering. Equal gains leave the heap in the order the standard
// push-heap/pop-heap procedures give, so growth is deterministic. A FirstBest also grows
// best-first, but the earliest pushed of equal gains wins. A frontier owns copies of
// what is pushed into it.

#include <cstddef>
#include <deque>
#include <functional>
#include <queue>
#include <vector>

namespace frontiers {

template <class T>
class IFrontier {
 public:
  virtual ~IFrontier() = default;
  // Requires a non-empty frontier.
  virtual const T& peek() const = 0;
  // Requires a non-empty frontier.
  virtual void pop() = 0;
  virtual void push(const T& candidate) = 0;
  virtual size_t size() const = 0;
  bool empty() const { return size() == 0; }
};

template <class T>
class Stack : public IFrontier<T> {
 public:
  std::deque<T> items;

  const T& peek() const override { return items.back(); }
  void pop() override { items.pop_back(); }
  void push(const T& candidate) override { items.push_back(candidate); }
  size_t size() const override { return items.size(); }
};

template <class T>
class Heap : public IFrontier<T> {
 public:
  std::priority_queue<T, std::vector<T>, std::less<T>> items;

  const T& peek() const override { return items.top(); }
  void pop() override { items.pop(); }
  void push(const T& candidate) override { items.push(candidate); }
  size_t size() const override { return items.size(); }
};

// Scans its candidates in push order: the first is chosen, and a later one replaces the
// choice only with a strictly greater `gain` (so a NaN gain wins only where it is first).
// Each peek costs one pass over the candidates.
template <class T>
class FirstBest : public IFrontier<T> {
 public:
  std::vector<T> items;

  const T& peek() const override { return items[chosen()]; }
  void pop() override { items.erase(items.begin() + static_cast<std::ptrdiff_t>(chosen())); }
  void push(const T& candidate) override { items.push_back(candidate); }
  size_t size() const override { return items.size(); }

 private:
  size_t chosen() const {
    size_t best = 0;
    for (size_t i = 1; i < items.size(); ++i) {
      if (items[i].gain > items[best].gain) best = i;
    }
    return best;
  }
};

}  // namespace frontiers
