#pragma once
// What a threshold splitter remembers of each node it has seen, keyed by the node's inclusive
// range start..end of sorted positions: flat storage in insertion order, searched directly
// while a tree has few nodes (the common case of a small leaf budget, where a hash table's
// buckets and nodes would cost more than the search) and through an index from then on.
// Invariant: no two entries share a range, and `index`, once built, maps every range to its
// entry. A reference to a value stays valid until the next range is added.

#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

template <class Value>
class NodeRangeCache {
 public:
  // The value of start..end, or nullptr when none is cached.
  Value* find(size_t start, size_t end) {
    const size_t slot = slotOf(start, end);
    return slot == kAbsent ? nullptr : &entries[slot].value;
  }
  const Value* find(size_t start, size_t end) const {
    return const_cast<NodeRangeCache&>(*this).find(start, end);
  }
  // The value of start..end, added as Value{} when none is cached.
  Value& operator()(size_t start, size_t end) {
    const size_t slot = slotOf(start, end);
    if (slot != kAbsent) return entries[slot].value;
    if (entries.empty()) entries.reserve(kInitialEntries);
    entries.push_back(Entry{start, end, Value{}});
    if (!index.empty()) {
      index.emplace(Range(start, end), entries.size() - 1);
    } else if (entries.size() > kSearchedEntries) {
      for (size_t i = 0; i < entries.size(); ++i) {
        index.emplace(Range(entries[i].start, entries[i].end), i);
      }
    }
    return entries.back().value;
  }
  bool empty() const { return entries.empty(); }
  size_t size() const { return entries.size(); }

 private:
  using Range = std::pair<size_t, size_t>;
  struct RangeHash {
    size_t operator()(const Range& range) const {
      return range.first * 0x9E3779B97F4A7C15ull ^ range.second;
    }
  };
  struct Entry {
    size_t start;
    size_t end;
    Value value;
  };
  static constexpr size_t kAbsent = static_cast<size_t>(-1);
  // A leaf budget of two caches three ranges: the root and its children.
  static constexpr size_t kInitialEntries = 3;
  static constexpr size_t kSearchedEntries = 16;

  size_t slotOf(size_t start, size_t end) const {
    if (!index.empty()) {
      const auto found = index.find(Range(start, end));
      return found == index.end() ? kAbsent : found->second;
    }
    for (size_t i = entries.size(); i-- > 0;) {
      if (entries[i].start == start && entries[i].end == end) return i;
    }
    return kAbsent;
  }

  std::vector<Entry> entries;
  std::unordered_map<Range, size_t, RangeHash> index;
};
