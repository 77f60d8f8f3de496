#include "split/finite_first.h"

#include "split/split_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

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
  unsigned char leftOffsets[kBlock];
  unsigned char rightOffsets[kBlock];
  Sample* leftBlock = first;
  Sample* rightBlock = last;  // the right block is [rightBlock - kBlock, rightBlock)
  std::ptrdiff_t leftCount = 0, rightCount = 0, leftStart = 0, rightStart = 0;
  Sample* resumeFirst = first;
  Sample* resumeLast = last;
  while (rightBlock - leftBlock > 2 * kBlock) {
    if (leftCount == 0) {
      leftStart = 0;
      for (std::ptrdiff_t i = 0; i < kBlock; ++i) {
        leftOffsets[leftCount] = static_cast<unsigned char>(i);
        leftCount += !(leftBlock[i].value < pivot);
      }
    }
    if (rightCount == 0) {
      rightStart = 0;
      for (std::ptrdiff_t i = 0; i < kBlock; ++i) {
        rightOffsets[rightCount] = static_cast<unsigned char>(i);
        rightCount += !(pivot < rightBlock[-1 - i].value);
      }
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
