#include "split/finite_first.h"

#include "split/split_rules.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// One finite sample: its value and its column. Only `value` takes part in comparisons.
template <class Column>
struct KeyedSample {
  float value;
  Column column;
};

template <class Sample>
bool valueLess(const Sample& a, const Sample& b) {
  return a.value < b.value;
}

// Segments of at most this many samples are left to the final insertion sort.
constexpr std::ptrdiff_t kInsertionThreshold = 16;
// Samples classified per block of the partition.
constexpr std::ptrdiff_t kBlock = 128;

template <class Sample>
void moveMedianToFirst(Sample* result, Sample* a, Sample* b, Sample* c) {
  if (valueLess(*a, *b)) {
    if (valueLess(*b, *c)) {
      std::swap(*result, *b);
    } else if (valueLess(*a, *c)) {
      std::swap(*result, *c);
    } else {
      std::swap(*result, *a);
    }
  } else if (valueLess(*a, *c)) {
    std::swap(*result, *a);
  } else if (valueLess(*b, *c)) {
    std::swap(*result, *c);
  } else {
    std::swap(*result, *b);
  }
}

// Where, in one block of the partition, the samples stand that stop the classic scan: the
// offsets i of block[i] whose value is not below the pivot (from the left), or of
// block[-1 - i] whose value is not above it (from the right, `block` being the block's end),
// in ascending order of i. stoppingOffsets returns their count; `offsets` holds kBlock + 8
// entries.
#if defined(__SSE2__)
// For the 8-byte (value, column) records: eight comparisons at a time, whose bit mask picks
// the eight offsets' pattern from a table.
constexpr std::array<std::uint64_t, 256> setBitPositions() {
  std::array<std::uint64_t, 256> table{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    std::uint64_t positions = 0;
    int count = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      if ((mask >> bit) & 1u) positions |= std::uint64_t{bit} << (8 * count++);
    }
    table[mask] = positions;
  }
  return table;
}
constexpr std::array<std::uint64_t, 256> kSetBitPositions = setBitPositions();

// The number of set bits of each byte: the baseline instruction set has no population count.
constexpr std::array<unsigned char, 256> setBitCounts() {
  std::array<unsigned char, 256> table{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    unsigned count = 0;
    for (unsigned bit = 0; bit < 8; ++bit) count += (mask >> bit) & 1u;
    table[mask] = static_cast<unsigned char>(count);
  }
  return table;
}
constexpr std::array<unsigned char, 256> kSetBitCounts = setBitCounts();

constexpr std::array<unsigned char, 256> reversedBytes() {
  std::array<unsigned char, 256> table{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    unsigned reversed = 0;
    for (unsigned bit = 0; bit < 8; ++bit) reversed |= ((mask >> bit) & 1u) << (7 - bit);
    table[mask] = static_cast<unsigned char>(reversed);
  }
  return table;
}
constexpr std::array<unsigned char, 256> kReversedBytes = reversedBytes();

// Bit b: the (b)-th of the eight records at `records`, as `stops` judges its value.
template <class Stops>
unsigned eightStops(const void* records, Stops stops) {
  const float* data = static_cast<const float*>(records);
  const __m128 low = _mm_shuffle_ps(_mm_loadu_ps(data), _mm_loadu_ps(data + 4), _MM_SHUFFLE(2, 0, 2, 0));
  const __m128 high =
      _mm_shuffle_ps(_mm_loadu_ps(data + 8), _mm_loadu_ps(data + 12), _MM_SHUFFLE(2, 0, 2, 0));
  return static_cast<unsigned>(_mm_movemask_ps(stops(low)) | (_mm_movemask_ps(stops(high)) << 4));
}

// Appends the offsets base + b of the set bits b of mask.
inline std::ptrdiff_t appendOffsets(unsigned mask, unsigned base, unsigned char* offsets,
                                    std::ptrdiff_t count) {
  const std::uint64_t positions = kSetBitPositions[mask] + 0x0101010101010101ull * base;
  std::memcpy(offsets + count, &positions, sizeof positions);
  return count + kSetBitCounts[mask];
}
#endif

template <bool FromRight, class Sample>
std::ptrdiff_t stoppingOffsets(const Sample* block, float pivot, unsigned char* offsets) {
  // From the left, sample i of the block is block[i]; from the right, block[-1 - i].
  auto stops = [pivot](float value) { return FromRight ? !(pivot < value) : !(value < pivot); };
  std::ptrdiff_t count = 0;
#if defined(__SSE2__)
  if constexpr (sizeof(Sample) == 2 * sizeof(float)) {
    const __m128 pivots = _mm_set1_ps(pivot);
    for (unsigned base = 0; base < kBlock; base += 8) {
      if constexpr (FromRight) {
        // Samples base..base + 7 are the records block - base - 1 down to block - base - 8.
        const unsigned mask = eightStops(block - base - 8, [pivots](__m128 values) {
          return _mm_cmpnlt_ps(pivots, values);
        });
        count = appendOffsets(kReversedBytes[mask], base, offsets, count);
      } else {
        const unsigned mask = eightStops(block + base, [pivots](__m128 values) {
          return _mm_cmpnlt_ps(values, pivots);
        });
        count = appendOffsets(mask, base, offsets, count);
      }
    }
    return count;
  }
#endif
  for (std::ptrdiff_t i = 0; i < kBlock; ++i) {
    offsets[count] = static_cast<unsigned char>(i);
    count += stops(FromRight ? block[-1 - i].value : block[i].value);
  }
  return count;
}

// Regions of at most this many samples finish the partition in one classification.
constexpr std::ptrdiff_t kFinalRegion = 4 * kBlock;

// Finishes the classic scan on [first, last), whose samples no swap has touched yet, from the
// state at the start or right after a swap: the sample below `first` (the pivot, or the last
// sample swapped to the left) stops the right scan, and the left scan stops inside the region
// (the median-of-three sees to it at the start) or at `last`, the last sample swapped to the
// right. The classic scan's k-th swap pairs the k-th sample from the left that is not below the
// pivot with the k-th from the right that is not above it, while the left one lies before the
// right one; its cut is where the left scan then stops: at the next such left sample, or at the
// last right sample swapped, whichever comes first. Both lists are read off in one pass.
template <class Sample>
Sample* partitionRegion(float pivot, Sample* first, Sample* last) {
  std::uint16_t fromLeft[kFinalRegion + 1];
  std::uint16_t fromRight[kFinalRegion + 1];
  const std::ptrdiff_t size = last - first;
  std::ptrdiff_t leftCount = 0;
  std::ptrdiff_t rightCount = 0;
  for (std::ptrdiff_t i = 0; i < size; ++i) {
    fromLeft[leftCount] = static_cast<std::uint16_t>(i);
    leftCount += !(first[i].value < pivot);
    fromRight[rightCount] = static_cast<std::uint16_t>(size - 1 - i);
    rightCount += !(pivot < first[size - 1 - i].value);
  }
  std::ptrdiff_t swaps = 0;
  const std::ptrdiff_t pairs = std::min(leftCount, rightCount);
  while (swaps < pairs && fromLeft[swaps] < fromRight[swaps]) {
    std::swap(first[fromLeft[swaps]], first[fromRight[swaps]]);
    ++swaps;
  }
  Sample* cut = swaps > 0 ? first + fromRight[swaps - 1] : last;
  if (swaps < leftCount) cut = std::min(cut, first + fromLeft[swaps]);
  return cut;
}

// Partitions [first, last) around the pivot value, returning the cut. The classic scan
// pairs the k-th sample from the left that is not below the pivot with the k-th sample
// from the right that is not above it, and swaps them while the left one lies before the
// right one. The block phase finds those same pairs without a branch per sample while the
// two blocks cannot overlap; the classic scan then resumes from the state after the last
// swap, so both the swaps and the cut are the classic scan's.
template <class Sample>
Sample* partitionAround(float pivot, Sample* first, Sample* last) {
  // Where every value equals the pivot (runs of a tied value), every sample stops both scans:
  // the swaps reverse the range and the cut falls in its middle.
  if (std::all_of(first, last, [pivot](const Sample& sample) { return sample.value == pivot; })) {
    std::reverse(first, last);
    return first + (last - first) / 2;
  }
  unsigned char leftOffsets[kBlock + 8];
  unsigned char rightOffsets[kBlock + 8];
  Sample* leftBlock = first;
  Sample* rightBlock = last;  // the right block is [rightBlock - kBlock, rightBlock)
  std::ptrdiff_t leftCount = 0, rightCount = 0, leftStart = 0, rightStart = 0;
  Sample* resumeFirst = first;
  Sample* resumeLast = last;
  while (rightBlock - leftBlock > 2 * kBlock) {
    if (leftCount == 0) {
      leftStart = 0;
      leftCount = stoppingOffsets<false>(leftBlock, pivot, leftOffsets);
    }
    if (rightCount == 0) {
      rightStart = 0;
      rightCount = stoppingOffsets<true>(rightBlock, pivot, rightOffsets);
    }
    const std::ptrdiff_t pairs = std::min(leftCount, rightCount);
    for (std::ptrdiff_t j = 0; j < pairs; ++j) {
      std::swap(leftBlock[leftOffsets[leftStart + j]], rightBlock[-1 - rightOffsets[rightStart + j]]);
    }
    if (pairs > 0) {
      resumeFirst = leftBlock + leftOffsets[leftStart + pairs - 1] + 1;
      resumeLast = rightBlock - 1 - rightOffsets[rightStart + pairs - 1];
    }
    leftCount -= pairs;
    rightCount -= pairs;
    leftStart += pairs;
    rightStart += pairs;
    if (leftCount == 0) leftBlock += kBlock;
    if (rightCount == 0) rightBlock -= kBlock;
  }

  first = resumeFirst;
  last = resumeLast;
  if (last - first <= kFinalRegion) return partitionRegion(pivot, first, last);
  // Only when the blocks held no pair at all: the classic scan, unguarded because the pivot
  // itself stops the right scan and the median-of-three the left one.
  while (true) {
    while (first->value < pivot) ++first;
    --last;
    while (pivot < last->value) --last;
    if (!(first < last)) return first;
    std::swap(*first, *last);
    ++first;
  }
}

// Moves each sample left past the greater ones only, so equal values keep the order the
// partitions left them in.
template <class Sample>
void insertionSort(Sample* first, Sample* last) {
  if (first == last) return;
  for (Sample* i = first + 1; i != last; ++i) {
    const Sample moving = *i;
    if (valueLess(moving, *first)) {
      std::move_backward(first, i, i + 1);
      *first = moving;
      continue;
    }
    Sample* hole = i;
    while (valueLess(moving, hole[-1])) {
      *hole = hole[-1];
      --hole;
    }
    *hole = moving;
  }
}

template <class Sample>
void introsortLoop(Sample* first, Sample* last, std::ptrdiff_t depthLimit) {
  while (last - first > kInsertionThreshold) {
    if (depthLimit == 0) {
      std::make_heap(first, last, valueLess<Sample>);
      std::sort_heap(first, last, valueLess<Sample>);
      return;
    }
    --depthLimit;
    moveMedianToFirst(first, first + 1, first + (last - first) / 2, last - 1);
    Sample* cut = partitionAround(first->value, first + 1, last);
    introsortLoop(cut, last, depthLimit);
    last = cut;
  }
  // Every sample before this segment is at most every sample in it, so the final insertion
  // sort over the whole row would move each sample only inside its segment: sorting the
  // segment now, while it is in cache, leaves the same order.
  insertionSort(first, last);
}

std::ptrdiff_t floorLog2(std::ptrdiff_t n) {
  std::ptrdiff_t log = 0;
  while (n > 1) {
    n >>= 1;
    ++log;
  }
  return log;
}

template <class Sample>
void sortByValue(std::vector<Sample>& samples) {
  if (samples.empty()) return;
  Sample* first = samples.data();
  Sample* last = first + samples.size();
  if (last - first <= kInsertionThreshold) {
    insertionSort(first, last);
    return;
  }
  introsortLoop(first, last, 2 * floorLog2(last - first));
}

// Below this many samples a comparison sort is as quick as the radix passes.
constexpr size_t kRadixMinimum = 1024;

// The bits of a finite float as an unsigned key in the order of the values; -0.0 and +0.0
// get the same key, as they compare equal.
std::uint32_t orderedKey(float value) {
  if (value == 0.0f) value = 0.0f;
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

// The finite-first order with equal values in column order, for columns that fit 32 bits:
// up to three 11-bit counting passes over records that pack each finite sample's key above
// its column, so a pass moves 8 bytes a sample. The digit counts are taken while the samples
// are classified, and a pass whose digit is the same for every key (the sign and exponent
// bits of a feature over a narrow range) is skipped. The passes alternate between one buffer
// of records and the front of `order` itself, so the sort holds no more memory than the
// comparison sort's samples. Values are read back from `data` by column, so a -0.0 stays -0.0.
void radixSortFiniteFirst(const float* data, size_t n, SortedFeature& result) {
  constexpr int kBits = 11;
  constexpr int kPasses = 3;
  constexpr size_t kBuckets = size_t{1} << kBits;
  constexpr unsigned long long kMask = kBuckets - 1;
  const size_t nFinite = result.ordering.nFinite;
  unsigned long long* order = result.ordering.order.memptr();
  std::vector<unsigned long long> records(nFinite);
  std::vector<size_t> starts(kPasses * kBuckets, 0);
  unsigned long long* tail = order + nFinite;
  size_t next = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!split_rules::finiteValue(data[i])) {
      *tail++ = i;
      continue;
    }
    const std::uint32_t key = orderedKey(data[i]);
    records[next++] = (static_cast<unsigned long long>(key) << 32) | i;
    for (int pass = 0; pass < kPasses; ++pass) {
      ++starts[pass * kBuckets + ((key >> (pass * kBits)) & kMask)];
    }
  }
  unsigned long long* source = records.data();
  unsigned long long* target = order;
  for (int pass = 0; pass < kPasses; ++pass) {
    size_t* passStarts = starts.data() + pass * kBuckets;
    const int shift = 32 + pass * kBits;
    if (passStarts[(source[0] >> shift) & kMask] == nFinite) continue;
    size_t position = 0;
    for (size_t bucket = 0; bucket < kBuckets; ++bucket) {
      const size_t bucketSize = passStarts[bucket];
      passStarts[bucket] = position;
      position += bucketSize;
    }
    for (size_t k = 0; k < nFinite; ++k) target[passStarts[(source[k] >> shift) & kMask]++] = source[k];
    std::swap(source, target);
  }
  float* sortedValues = result.sortedValues.memptr();
  // Each record is read before its own slot of `order` is written, also when they coincide.
  for (size_t k = 0; k < nFinite; ++k) {
    const auto column = static_cast<std::uint32_t>(source[k]);
    order[k] = column;
    sortedValues[k] = data[column];
  }
}

template <class Column>
SortedFeature sortWithColumns(const arma::Row<float>& values, bool stable) {
  const size_t n = values.n_elem;
  const float* data = values.memptr();
  size_t nFinite = 0;
  for (size_t i = 0; i < n; ++i) nFinite += split_rules::finiteValue(data[i]);

  // Both sorts write every entry, so the arrays start unfilled.
  SortedFeature result{
      FiniteFirstOrder{arma::Col<unsigned long long>(n, arma::fill::none), nFinite},
      arma::Row<float>(nFinite, arma::fill::none)};
  // Columns beyond 32 bits, and short rows, go to the comparison sort.
  if (stable && nFinite >= kRadixMinimum && sizeof(Column) == sizeof(std::uint32_t)) {
    radixSortFiniteFirst(data, n, result);
    return result;
  }
  unsigned long long* order = result.ordering.order.memptr();
  {
    std::vector<KeyedSample<Column>> finite;
    finite.reserve(nFinite);
    unsigned long long* tail = order + nFinite;
    for (size_t i = 0; i < n; ++i) {
      if (split_rules::finiteValue(data[i])) {
        finite.push_back({data[i], static_cast<Column>(i)});
      } else {
        *tail++ = i;
      }
    }
    if (stable) {
      std::stable_sort(finite.begin(), finite.end(), valueLess<KeyedSample<Column>>);
    } else {
      sortByValue(finite);
    }
    float* sortedValues = result.sortedValues.memptr();
    for (size_t j = 0; j < nFinite; ++j) {
      order[j] = finite[j].column;
      sortedValues[j] = finite[j].value;
    }
  }
  return result;
}

}  // namespace

namespace missing_values {

namespace {

SortedFeature sortFiniteFirst(const arma::Row<float>& values, bool stable) {
  if (values.n_elem <= std::numeric_limits<std::uint32_t>::max()) {
    return sortWithColumns<std::uint32_t>(values, stable);
  }
  return sortWithColumns<unsigned long long>(values, stable);
}

}  // namespace

SortedFeature sortFiniteFirstWithValues(const arma::Row<float>& values) {
  return sortFiniteFirst(values, false);
}

SortedFeature sortFiniteFirstStable(const arma::Row<float>& values) {
  return sortFiniteFirst(values, true);
}

FiniteFirstOrder sort_index_finite_first(const arma::Row<float>& values) {
  return std::move(sortFiniteFirstWithValues(values).ordering);
}

}  // namespace missing_values
