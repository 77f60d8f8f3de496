/*
 * Keeps each node's per-feature sorted lists of its samples and moves them down and back up the
 * tree. startAtRoot sorts every row of X once. handToChildren splits a node's lists among its
 * children in one stable pass. takeFromChildren merges the children's lists back into their
 * parent. markCareColumns records, per X column, the run of care columns it expands into;
 * careOrder filters a node's list through those marks and checks the result against careX, and
 * unmarkCareColumns clears the marks. Column indices are stored as std::uint32_t, and every method
 * reports bad input by returning early, false or nothing, never by an exception of its own.
 */
#include "tao/presorted_features.h"

#include <cmath>
#include <limits>

namespace tao {

namespace {

// A filter reads every sample of the node's list once; the sort it replaces makes a few passes
// over the care columns.
constexpr size_t kSortPassesPerFilter = 4;

// The test of the finite-first order: NaN fails the comparison.
bool isFiniteValue(float value) {
  // Going through double, an infinity still has a magnitude above the largest double, while every
  // finite float fits, so only finite values pass.
  return std::fabs(static_cast<double>(value)) <= std::numeric_limits<double>::max();
}

}  // namespace

// One empty slot per node, indexed by node id; X is held by reference and must outlive this
// object.
PresortedFeatures::PresortedFeatures(const arma::Mat<float>& X, size_t nodeCount)
    : X(X), lists_(nodeCount) {}

void PresortedFeatures::startAtRoot(size_t root) {
  // Columns are stored as std::uint32_t, so an X whose column count reaches that type's maximum is
  // never sorted, nor is a root outside the node range.
  if (root >= lists_.size() || X.n_cols >= std::numeric_limits<std::uint32_t>::max()) return;
  // Starting only when no node holds lists keeps the held lists disjoint; a call while lists are
  // out in the tree does nothing.
  for (const SortedLists& lists : lists_) {
    if (lists.held()) return;
  }
  SortedLists& rootLists = lists_[root];
  rootLists.order.resize(X.n_rows);
  rootLists.nFinite.resize(X.n_rows);
  for (size_t feature = 0; feature < X.n_rows; ++feature) {
    // The one real sort: every later list is derived from this by stable splits and merges.
    const SortedFeature sorted = missing_values::sortFiniteFirstStable(X.row(feature));
    rootLists.order[feature].assign(sorted.ordering.order.begin(), sorted.ordering.order.end());
    rootLists.nFinite[feature] = sorted.ordering.nFinite;
  }
}

void PresortedFeatures::handToChildren(size_t node, const std::vector<size_t>& children,
                                       const NodeSamples& lists) {
  if (node >= lists_.size() || !lists_[node].held()) return;
  // The parent is moved out first, so from here on any failed check leaves neither the node nor
  // any child holding these samples' lists.
  SortedLists parent = std::move(lists_[node]);
  lists_[node] = SortedLists();
  constexpr std::uint32_t kNoChild = std::numeric_limits<std::uint32_t>::max();
  // childOf gives each X column its child's position in `children`; a sample out of range, in two
  // children, or in a child that already holds lists stops the hand-over.
  std::vector<std::uint32_t> childOf(X.n_cols, kNoChild);
  size_t handed = 0;
  for (size_t position = 0; position < children.size(); ++position) {
    const size_t child = children[position];
    if (child >= lists_.size() || child >= lists.size() || lists_[child].held()) return;
    for (const unsigned long long sample : lists[child]) {
      if (sample >= childOf.size() || childOf[sample] != kNoChild) return;
      childOf[sample] = static_cast<std::uint32_t>(position);
    }
    handed += lists[child].size();
  }
  // Feature 0 stands for every row, since all rows list the same samples; with no duplicates and
  // matching totals, each parent sample finding a child means the child lists are exactly the
  // parent's.
  if (parent.order.empty() || handed != parent.order[0].size()) return;
  for (const std::uint32_t sample : parent.order[0]) {
    if (childOf[sample] == kNoChild) return;
  }

  for (const size_t child : children) {
    lists_[child].order.resize(X.n_rows);
    lists_[child].nFinite.assign(X.n_rows, 0);
  }
  std::vector<std::uint32_t*> ends(children.size());
  // Dealing the parent's order out in sequence keeps each child's list sorted; e.g. parent
  // [5,2,7,3] with nFinite 3 and children A={2,3}, B={5,7} gives A [2,3] with nFinite 1 and B
  // [5,7] with nFinite 2.
  for (size_t feature = 0; feature < X.n_rows; ++feature) {
    for (size_t position = 0; position < children.size(); ++position) {
      std::vector<std::uint32_t>& childOrder = lists_[children[position]].order[feature];
      childOrder.resize(lists[children[position]].size());
      ends[position] = childOrder.data();
    }
    const std::vector<std::uint32_t>& order = parent.order[feature];
    // Every sample of the parent is in one child's list and the sizes add up, so each child
    // receives exactly its list's count.
    const size_t nFinite = parent.nFinite[feature];
    for (size_t i = 0; i < order.size(); ++i) {
      // At the parent's first non-finite entry, each child's count so far becomes its own nFinite.
      if (i == nFinite) {
        for (size_t position = 0; position < children.size(); ++position) {
          lists_[children[position]].nFinite[feature] = static_cast<size_t>(
              ends[position] - lists_[children[position]].order[feature].data());
        }
      }
      *ends[childOf[order[i]]]++ = order[i];
    }
    // If every value was finite that boundary was never reached, so each child's whole list is
    // finite.
    if (nFinite >= order.size()) {
      for (size_t position = 0; position < children.size(); ++position) {
        lists_[children[position]].nFinite[feature] = lists[children[position]].size();
      }
    }
    // Freeing each parent row once dealt out keeps at most one row held twice.
    std::vector<std::uint32_t>().swap(parent.order[feature]);
  }
}

void PresortedFeatures::mergeInto(SortedLists& merged, std::vector<SortedLists*>& parts,
                                  size_t feature) const {
  // The merged finite count is the sum of the parts', as every sample keeps its value.
  size_t total = 0;
  size_t totalFinite = 0;
  for (const SortedLists* part : parts) {
    total += part->order[feature].size();
    totalFinite += part->nFinite[feature];
  }
  std::vector<std::uint32_t>& order = merged.order[feature];
  order.reserve(total);
  std::vector<size_t> next(parts.size(), 0);
  // The finite values by (value, column), then the rest by column: a k-way merge that takes the
  // first part's head on ties of both, which never happen (each column is in one part).
  auto before = [&](std::uint32_t a, std::uint32_t b, bool finite) {
    if (finite) {
      const float va = X.at(feature, a);
      const float vb = X.at(feature, b);
      if (va < vb) return true;
      if (vb < va) return false;
    }
    return a < b;
  };
  // Two parts go through mergeTwo, which reads X by raw stride rather than through the comparator
  // and gives the same order.
  if (parts.size() == 2) {
    mergeTwo(order, *parts[0], *parts[1], feature);
    merged.nFinite[feature] = totalFinite;
    for (SortedLists* part : parts) std::vector<std::uint32_t>().swap(part->order[feature]);
    return;
  }
  // Otherwise each output scans every part's head, so the cost is parts times samples; the first
  // stage stops at each part's nFinite, the second drains the rest by column.
  for (int stage = 0; stage < 2; ++stage) {
    const bool finite = stage == 0;
    while (true) {
      size_t best = parts.size();
      for (size_t p = 0; p < parts.size(); ++p) {
        const size_t end = finite ? parts[p]->nFinite[feature] : parts[p]->order[feature].size();
        if (next[p] >= end) continue;
        if (best == parts.size() ||
            before(parts[p]->order[feature][next[p]], parts[best]->order[feature][next[best]],
                   finite)) {
          best = p;
        }
      }
      if (best == parts.size()) break;
      order.push_back(parts[best]->order[feature][next[best]++]);
    }
  }
  merged.nFinite[feature] = totalFinite;
  for (SortedLists* part : parts) std::vector<std::uint32_t>().swap(part->order[feature]);
}

void PresortedFeatures::mergeTwo(std::vector<std::uint32_t>& order, const SortedLists& a,
                                 const SortedLists& b, size_t feature) const {
  const std::vector<std::uint32_t>& left = a.order[feature];
  const std::vector<std::uint32_t>& right = b.order[feature];
  // X is column-major, so row `feature` of column c lies at values[c * stride].
  const float* values = X.memptr() + feature;
  const size_t stride = X.n_rows;
  order.resize(left.size() + right.size());
  std::uint32_t* out = order.data();
  // Finite parts by (value, column).
  size_t i = 0;
  size_t j = 0;
  const size_t leftFinite = a.nFinite[feature];
  const size_t rightFinite = b.nFinite[feature];
  while (i < leftFinite && j < rightFinite) {
    const float vl = values[left[i] * stride];
    const float vr = values[right[j] * stride];
    // Both values are finite here, so !(vr < vl) means equal and the lower column goes first.
    const bool takeLeft = vl < vr || (!(vr < vl) && left[i] < right[j]);
    *out++ = takeLeft ? left[i++] : right[j++];
  }
  while (i < leftFinite) *out++ = left[i++];
  while (j < rightFinite) *out++ = right[j++];
  // Non-finite parts by column.
  while (i < left.size() && j < right.size()) *out++ = left[i] < right[j] ? left[i++] : right[j++];
  while (i < left.size()) *out++ = left[i++];
  while (j < right.size()) *out++ = right[j++];
}

void PresortedFeatures::takeFromChildren(size_t node, const std::vector<size_t>& children) {
  // A node that already holds lists, or has no children, is left alone.
  if (node >= lists_.size() || lists_[node].held() || children.empty()) return;
  std::vector<SortedLists*> parts;
  for (const size_t child : children) {
    if (child >= lists_.size() || !lists_[child].held()) {
      // A part missing leaves the others of no use.
      for (const size_t other : children) {
        if (other < lists_.size()) lists_[other] = SortedLists();
      }
      return;
    }
    parts.push_back(&lists_[child]);
  }
  SortedLists& merged = lists_[node];
  merged.order.resize(X.n_rows);
  merged.nFinite.assign(X.n_rows, 0);
  // Each row is merged and its parts' rows freed before the next, then the children's emptied
  // lists are dropped.
  for (size_t feature = 0; feature < X.n_rows; ++feature) mergeInto(merged, parts, feature);
  for (const size_t child : children) lists_[child] = SortedLists();
}

void PresortedFeatures::forget() {
  for (SortedLists& lists : lists_) lists = SortedLists();
}

bool PresortedFeatures::markCareColumns(size_t node, const NodeCareSet& careSet) {
  const size_t careSamples = careSet.samples.size();
  const size_t careColumns = careSet.careY.n_elem;
  // Filtering reads every sample of the node's list, so a list longer than kSortPassesPerFilter
  // times the care columns, e.g. 1000 samples against 200 care columns, is refused, as are care
  // column indices too large for std::uint32_t.
  if (node >= lists_.size() || !lists_[node].held() || X.n_rows == 0 ||
      careSet.firstCareColumn.size() != careSamples ||
      careColumns >= std::numeric_limits<std::uint32_t>::max() ||
      lists_[node].order[0].size() > kSortPassesPerFilter * careColumns) {
    return false;
  }
  for (size_t j = 0; j < careSamples; ++j) {
    // Care samples must be X columns in strictly ascending order, the order their care columns are
    // laid out in.
    if (careSet.samples[j] >= X.n_cols || (j > 0 && !(careSet.samples[j - 1] < careSet.samples[j]))) {
      return false;
    }
  }
  // The per-column tables are sized once to X's columns and reused across care sets.
  if (firstColumn_.size() != X.n_cols) {
    firstColumn_.assign(X.n_cols, 0);
    columnCount_.assign(X.n_cols, 0);
  }
  // Walked backwards, each care sample's columns end where the next sample's begin.
  size_t end = careColumns;
  // E.g. samples [3, 8, 9] with firstCareColumn [0, none, 2] and 5 care columns: sample 9 gets
  // columns 2..4 (count 3), sample 8 is skipped, sample 3 gets 0..1, and end reaches 0.
  for (size_t j = careSamples; j-- > 0;) {
    const size_t first = careSet.firstCareColumn[j];
    if (first == NodeCareSet::noCareColumn) continue;
    // A marked sample needs between 1 and 255 columns, the range of its std::uint8_t count; a
    // failure clears what was already marked.
    if (first >= end || end - first > std::numeric_limits<std::uint8_t>::max()) {
      unmarkCareColumns(careSet);
      return false;
    }
    firstColumn_[careSet.samples[j]] = static_cast<std::uint32_t>(first);
    columnCount_[careSet.samples[j]] = static_cast<std::uint8_t>(end - first);
    end = first;
  }
  // careOrder refuses any care set whose column count differs from this.
  markedColumns_ = careColumns;
  // Columns before the first care sample's belong to no care sample.
  if (end != 0) {
    unmarkCareColumns(careSet);
    return false;
  }
  return true;
}

void PresortedFeatures::unmarkCareColumns(const NodeCareSet& careSet) {
  // Only this care set's samples are reset; their firstColumn_ entries stay but go unread while
  // the count is 0.
  for (const unsigned long long sample : careSet.samples) {
    if (sample < columnCount_.size()) columnCount_[sample] = 0;
  }
  markedColumns_ = 0;
}

std::optional<SortedFeature> PresortedFeatures::careOrder(size_t node, const NodeCareSet& careSet,
                                                          size_t feature) const {
  const size_t careColumns = careSet.careY.n_elem;
  // careX must have one row per X row and one column per care column, and the marks must be for
  // that many care columns.
  if (node >= lists_.size() || !lists_[node].held() || feature >= X.n_rows ||
      careSet.careX.n_rows != X.n_rows || careSet.careX.n_cols != careColumns ||
      markedColumns_ != careColumns) {
    return std::nullopt;
  }
  const std::vector<std::uint32_t>& order = lists_[node].order[feature];
  const size_t nFiniteOfNode = lists_[node].nFinite[feature];

  SortedFeature sorted{FiniteFirstOrder{arma::Col<unsigned long long>(careColumns), 0},
                       arma::Row<float>()};
  unsigned long long* careOrder = sorted.ordering.order.memptr();
  size_t position = 0;
  // Expanding each marked sample into its consecutive care columns gives them in the list's order,
  // and the position at the node's finite boundary becomes nFinite; e.g. list [9,5,3] with nFinite
  // 2, sample 9 marked 2..4, sample 3 marked 0..1, sample 5 unmarked gives [2,3,4,0,1] with
  // nFinite 3.
  for (size_t i = 0; i < order.size(); ++i) {
    if (i == nFiniteOfNode) sorted.ordering.nFinite = position;
    const std::uint32_t sample = order[i];
    const std::uint8_t count = columnCount_[sample];
    if (count == 0) continue;
    // Marks that do not fit this care set could overrun the careColumns entries, so the walk stops
    // first.
    if (position + count > careColumns) return std::nullopt;
    const std::uint32_t first = firstColumn_[sample];
    for (std::uint8_t k = 0; k < count; ++k) careOrder[position++] = first + k;
  }
  if (nFiniteOfNode >= order.size()) sorted.ordering.nFinite = position;
  // Fewer columns than careColumns means some care sample is missing from this node's list.
  if (position != careColumns) return std::nullopt;

  // The order is checked against careX itself, so that it is the one order a stable sort
  // gives whatever put the care set together.
  const size_t nFinite = sorted.ordering.nFinite;
  const arma::Row<float> row = careSet.careX.row(feature);
  sorted.sortedValues.set_size(nFinite);
  float* values = sorted.sortedValues.memptr();
  // The finite part must ascend by value, equal values by ascending care column, and the rest must
  // be non-finite and ascending by column; sortedValues keeps only the finite values.
  for (size_t j = 0; j < careColumns; ++j) {
    const float value = row[careOrder[j]];
    if (j < nFinite) {
      values[j] = value;
      const bool ordered = j == 0 || values[j - 1] < value ||
                           (values[j - 1] == value && careOrder[j - 1] < careOrder[j]);
      if (!ordered || !isFiniteValue(value)) return std::nullopt;
    } else if (isFiniteValue(value) || (j > nFinite && !(careOrder[j - 1] < careOrder[j]))) {
      return std::nullopt;
    }
  }
  return sorted;
}

}  // namespace tao
