#pragma once
// What a threshold splitter remembers of each node it has seen, keyed by the node's inclusive
// range start..end of sorted positions. An entry never moves once added: the first few live in
// the cache itself and later ones in blocks of doubling size, so a reference to a value stays
// valid for the cache's whole life, however many ranges are added after it. While a tree has
// few nodes (the common case of a small leaf budget) the entries are searched directly and
// nothing is allocated; from then on through an index.
// Invariant: no two live entries share a range, and `index`, once built, maps every live range
// to its entry. A forgotten entry is no longer found, but its value stays where it was.

#include <array>
#include <cstddef>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

template <class Value>
class NodeRangeCache {
 public:
  NodeRangeCache() = default;
  // The index and the references handed out point into the cache itself.
  NodeRangeCache(const NodeRangeCache&) = delete;
  NodeRangeCache& operator=(const NodeRangeCache&) = delete;

  // The value of start..end, or nullptr when none is cached.
  Value* find(size_t start, size_t end) {
    Entry* entry = entryOf(start, end);
    return entry == nullptr ? nullptr : &entry->value;
  }
  const Value* find(size_t start, size_t end) const {
    return const_cast<NodeRangeCache&>(*this).find(start, end);
  }
  // The value of start..end, added as Value{} when none is cached.
  Value& operator()(size_t start, size_t end) {
    if (Entry* entry = entryOf(start, end)) return entry->value;
    Entry& entry = append(start, end);
    if (!index.empty()) {
      index.emplace(Range(start, end), &entry);
    } else if (count > kSearchedEntries) {
      for (size_t i = 0; i < count; ++i) {
        Entry& indexed = entryAt(i);
        if (indexed.live) index.emplace(Range(indexed.start, indexed.end), &indexed);
      }
    }
    return entry.value;
  }
  // start..end is no longer found (and may be added afresh); its value is neither moved nor
  // destroyed, so a reference to it stays valid.
  void forget(size_t start, size_t end) {
    Entry* entry = entryOf(start, end);
    if (entry == nullptr) return;
    entry->live = false;
    if (!index.empty()) index.erase(Range(start, end));
  }
  // Whether no range was ever added.
  bool empty() const { return count == 0; }

 private:
  using Range = std::pair<size_t, size_t>;
  struct RangeHash {
    size_t operator()(const Range& range) const {
      return range.first * 0x9E3779B97F4A7C15ull ^ range.second;
    }
  };
  struct Entry {
    size_t start = 0;
    size_t end = 0;
    bool live = false;
    Value value{};
  };
  // A leaf budget of two caches three ranges: the root and its children. A power of two, so
  // that block b holds the entries kInlineEntries << b up to twice that.
  static constexpr size_t kInlineEntries = 4;
  static constexpr size_t kSearchedEntries = 16;

  Entry& entryAt(size_t i) {
    if (i < kInlineEntries) return inlineEntries[i];
    const size_t block = static_cast<size_t>(63 - __builtin_clzll(i / kInlineEntries));
    return blocks[block][i - (kInlineEntries << block)];
  }

  Entry& append(size_t start, size_t end) {
    // Entry `count` opens a new block exactly when it is kInlineEntries times a power of two.
    if (count >= kInlineEntries && (count & (count - 1)) == 0) {
      blocks.emplace_back(new Entry[count]);
    }
    Entry& entry = entryAt(count++);
    entry.start = start;
    entry.end = end;
    entry.live = true;
    return entry;
  }

  Entry* entryOf(size_t start, size_t end) {
    if (!index.empty()) {
      const auto found = index.find(Range(start, end));
      return found == index.end() ? nullptr : found->second;
    }
    // Newest first: a node is mostly asked about soon after it was added.
    for (size_t i = count; i-- > 0;) {
      Entry& entry = entryAt(i);
      if (entry.live && entry.start == start && entry.end == end) return &entry;
    }
    return nullptr;
  }

  std::array<Entry, kInlineEntries> inlineEntries{};
  std::vector<std::unique_ptr<Entry[]>> blocks;
  size_t count = 0;
  std::unordered_map<Range, Entry*, RangeHash> index;
};
