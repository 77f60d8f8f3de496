#pragma once
// Frontiers hold the candidates that still wait to be split. A Stack grows the tree
// depth-first (last pushed, first split); a Heap grows it best-first by the
// candidates' gain ordering. Equal gains leave the heap in the order the standard
// push-heap/pop-heap procedures give, so growth is deterministic. A frontier owns
// copies of what is pushed into it.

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

}  // namespace frontiers
