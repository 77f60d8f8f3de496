#include "split/finite_first.h"

#include "split/split_rules.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace {

// Below this many finite samples the packed records are sorted in one go, by counting or by
// comparison; up to kWideDigitMinimum the radix passes take 8-bit digits, whose counts are
// cheaper to clear and add up, and from there 11-bit digits, one pass fewer.
constexpr size_t kRadixMinimum = 512;
constexpr size_t kWideDigitMinimum = 1024;
// Below kRadixMinimum, a row with at most kMaxCountedKeys distinct values, and at least
// kSamplesPerCountedKey samples per distinct value, is sorted by counting its values;
// with more distinct values the comparison sort is the quicker.
constexpr size_t kMaxCountedKeys = 32;
constexpr size_t kSamplesPerCountedKey = 4;

// The bits of a finite float as an unsigned key in the order of the values; -0.0 and +0.0
// get the same key, as they compare equal.
std::uint32_t orderedKey(float value) {
  if (value == 0.0f) value = 0.0f;
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

// Records that pack each finite sample's key above its column: ordering them as integers
// orders by value and, among equal values, by column. Fills `records` with the finite
// samples in column order, writes the non-finite columns to the tail of the order, and
// hands each key to `onKey`.
template <class OnKey>
void packFiniteRecords(const float* data, size_t n, unsigned long long* records,
                       SortedFeature& result, OnKey&& onKey) {
  unsigned long long* tail = result.ordering.order.memptr() + result.ordering.nFinite;
  size_t next = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!split_rules::finiteValue(data[i])) {
      *tail++ = i;
      continue;
    }
    const std::uint32_t key = orderedKey(data[i]);
    onKey(key);
    records[next++] = (static_cast<unsigned long long>(key) << 32) | i;
  }
}

// Writes the sorted records' columns to the front of the order and their values beside
// them; `records` may be that front itself, as each record is read before its slot is
// written. Values are read back from `data` by column, so a -0.0 stays -0.0.
void unpackRecords(const unsigned long long* records, const float* data, SortedFeature& result) {
  unsigned long long* order = result.ordering.order.memptr();
  float* sortedValues = result.sortedValues.memptr();
  for (size_t k = 0; k < result.ordering.nFinite; ++k) {
    const auto column = static_cast<std::uint32_t>(records[k]);
    order[k] = column;
    sortedValues[k] = data[column];
  }
}

// Counting passes of kBits-bit digits over the packed records, so a pass moves 8 bytes a
// sample. The digit counts are taken while the samples are packed, and a pass whose digit is
// the same for every key (the sign and exponent bits of a feature over a narrow range) is
// skipped. The passes alternate between one buffer of records and the front of the order
// itself, so the sort holds one extra word per finite sample.
template <int kBits>
void radixSortFiniteFirst(const float* data, size_t n, SortedFeature& result) {
  constexpr int kPasses = (32 + kBits - 1) / kBits;
  constexpr size_t kBuckets = size_t{1} << kBits;
  constexpr unsigned long long kMask = kBuckets - 1;
  const size_t nFinite = result.ordering.nFinite;
  // Every record is written before it is read, so the buffer starts unfilled; the counts
  // are few enough to live on the stack.
  const std::unique_ptr<unsigned long long[]> records(new unsigned long long[nFinite]);
  std::array<std::uint32_t, kPasses * kBuckets> starts{};
  packFiniteRecords(data, n, records.get(), result, [&starts](std::uint32_t key) {
    for (int pass = 0; pass < kPasses; ++pass) {
      ++starts[pass * kBuckets + ((key >> (pass * kBits)) & kMask)];
    }
  });
  unsigned long long* source = records.get();
  unsigned long long* target = result.ordering.order.memptr();
  for (int pass = 0; pass < kPasses; ++pass) {
    std::uint32_t* passStarts = starts.data() + pass * kBuckets;
    const int shift = 32 + pass * kBits;
    if (passStarts[(source[0] >> shift) & kMask] == nFinite) continue;
    std::uint32_t position = 0;
    for (size_t bucket = 0; bucket < kBuckets; ++bucket) {
      const std::uint32_t bucketSize = passStarts[bucket];
      passStarts[bucket] = position;
      position += bucketSize;
    }
    for (size_t k = 0; k < nFinite; ++k) target[passStarts[(source[k] >> shift) & kMask]++] = source[k];
    std::swap(source, target);
  }
  unpackRecords(source, data, result);
}

// The distinct keys of a short row, numbered in order of first appearance, while there are
// at most `limit`: a small open-addressing table, so that a key that is held costs one probe.
class DistinctKeys {
 public:
  explicit DistinctKeys(size_t limit) : limit(limit) {}

  // The number of `key`, which is added when new; kFull, adding nothing, when `limit` are held.
  size_t numberOf(std::uint32_t key) {
    size_t slot = (key * 0x9E3779B1u) >> (32 - kSlotBits);
    while (slotNumbers[slot] != 0) {
      if (slotKeys[slot] == key) return slotNumbers[slot] - 1;
      slot = (slot + 1) & (kSlots - 1);
    }
    if (count == limit) return kFull;
    keys[count] = key;
    slotKeys[slot] = key;
    slotNumbers[slot] = static_cast<std::uint8_t>(++count);
    return count - 1;
  }
  size_t size() const { return count; }
  std::uint32_t key(size_t number) const { return keys[number]; }

  static constexpr size_t kFull = ~size_t{0};

 private:
  static constexpr int kSlotBits = 7;
  static constexpr size_t kSlots = size_t{1} << kSlotBits;  // at least twice kMaxCountedKeys
  size_t limit;
  size_t count = 0;
  std::array<std::uint8_t, kSlots> slotNumbers{};  // 0: empty, else the key's number + 1
  std::array<std::uint32_t, kSlots> slotKeys;
  std::array<std::uint32_t, kMaxCountedKeys> keys;
};

// Short rows of few distinct values (small integer codes, frequent in small nodes): one
// counting pass by each record's key, the keys taken in ascending order. Counting keeps the
// column order within a key, so the result is that of the comparison sort of the records.
// False, writing nothing, when the row has more distinct keys than pay for the counting.
bool countingSortFiniteFirst(const unsigned long long* records, const float* data,
                             SortedFeature& result) {
  const size_t nFinite = result.ordering.nFinite;
  if (nFinite > kRadixMinimum) return false;  // beyond the stack buffers
  DistinctKeys keys(std::min(kMaxCountedKeys, nFinite / kSamplesPerCountedKey));
  std::array<std::uint8_t, kRadixMinimum> numbers;
  std::array<std::uint32_t, kMaxCountedKeys> starts{};
  for (size_t k = 0; k < nFinite; ++k) {
    const size_t number = keys.numberOf(static_cast<std::uint32_t>(records[k] >> 32));
    if (number == DistinctKeys::kFull) return false;
    numbers[k] = static_cast<std::uint8_t>(number);
    ++starts[number];
  }
  // The numbers in ascending order of key; each key's samples start after those of the
  // smaller keys.
  std::array<std::uint8_t, kMaxCountedKeys> ascending;
  for (size_t number = 0; number < keys.size(); ++number) {
    ascending[number] = static_cast<std::uint8_t>(number);
  }
  std::sort(ascending.begin(), ascending.begin() + keys.size(),
            [&keys](std::uint8_t a, std::uint8_t b) { return keys.key(a) < keys.key(b); });
  std::uint32_t position = 0;
  for (size_t rank = 0; rank < keys.size(); ++rank) {
    const std::uint32_t count = starts[ascending[rank]];
    starts[ascending[rank]] = position;
    position += count;
  }
  std::array<unsigned long long, kRadixMinimum> sorted;
  for (size_t k = 0; k < nFinite; ++k) sorted[starts[numbers[k]]++] = records[k];
  unpackRecords(sorted.data(), data, result);
  return true;
}

// The shortest rows, where the radix passes' counts would cost more than the sort: a
// counting pass by value when the row has few distinct values, else one comparison sort of
// the packed records, in the front of the order itself. Records of one key (a feature
// constant over the row, common on small nodes) are packed in column order, which is
// already theirs.
void packedSortFiniteFirst(const float* data, size_t n, SortedFeature& result) {
  unsigned long long* records = result.ordering.order.memptr();
  std::uint32_t keyBitsInAny = 0;
  std::uint32_t keyBitsInAll = ~std::uint32_t{0};
  packFiniteRecords(data, n, records, result, [&](std::uint32_t key) {
    keyBitsInAny |= key;
    keyBitsInAll &= key;
  });
  if (keyBitsInAny != keyBitsInAll) {
    if (countingSortFiniteFirst(records, data, result)) return;
    std::sort(records, records + result.ordering.nFinite);
  }
  unpackRecords(records, data, result);
}

// Rows whose columns do not fit 32 bits: a merge sort of (value, column) pairs.
void wideSortFiniteFirst(const float* data, size_t n, SortedFeature& result) {
  struct Sample {
    float value;
    unsigned long long column;
  };
  const size_t nFinite = result.ordering.nFinite;
  unsigned long long* order = result.ordering.order.memptr();
  std::vector<Sample> finite;
  finite.reserve(nFinite);
  unsigned long long* tail = order + nFinite;
  for (size_t i = 0; i < n; ++i) {
    if (split_rules::finiteValue(data[i])) {
      finite.push_back({data[i], i});
    } else {
      *tail++ = i;
    }
  }
  std::stable_sort(finite.begin(), finite.end(),
                   [](const Sample& a, const Sample& b) { return a.value < b.value; });
  float* sortedValues = result.sortedValues.memptr();
  for (size_t j = 0; j < nFinite; ++j) {
    order[j] = finite[j].column;
    sortedValues[j] = finite[j].value;
  }
}

}  // namespace

namespace missing_values {

SortedFeature sortFiniteFirstWithValues(const arma::Row<float>& values) {
  const size_t n = values.n_elem;
  const float* data = values.memptr();
  size_t nFinite = 0;
  for (size_t i = 0; i < n; ++i) nFinite += split_rules::finiteValue(data[i]);

  // Every sort writes every entry, so the arrays start unfilled.
  SortedFeature result{
      FiniteFirstOrder{arma::Col<unsigned long long>(n, arma::fill::none), nFinite},
      arma::Row<float>(nFinite, arma::fill::none)};
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    wideSortFiniteFirst(data, n, result);
  } else if (nFinite >= kWideDigitMinimum) {
    radixSortFiniteFirst<11>(data, n, result);
  } else if (nFinite >= kRadixMinimum) {
    radixSortFiniteFirst<8>(data, n, result);
  } else {
    packedSortFiniteFirst(data, n, result);
  }
  return result;
}

FiniteFirstOrder sort_index_finite_first(const arma::Row<float>& values) {
  return std::move(sortFiniteFirstWithValues(values).ordering);
}

}  // namespace missing_values
