#include "split/wavelet_tree.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "split/float_order.h"

namespace {

constexpr unsigned long long kMaxPositions = std::numeric_limits<int>::max();
// Ranks are below 2^31, so a root-to-leaf path has at most 32 nodes.
constexpr int kMaxPathLength = 33;
constexpr double kMedianTieTolerance = 1e-12;

int wholeCount(const WNode&, int l, int r) { return r - l + 1; }
double wholeWeight(const WNode& node, int l, int r) { return node.prefW[r + 1] - node.prefW[l]; }
double wholeWy(const WNode& node, int l, int r) { return node.prefWY[r + 1] - node.prefWY[l]; }

}  // namespace

// ---------------------------------------------------------------- WNode build

namespace {

// Number of items whose rank, clamped to the tree's rank range, lies in a..b. The
// clamp matches the descent: a rank below the range always goes left, one above it
// always right. Dense counts when the range is not much wider than the items.
class RankCounter {
 public:
  RankCounter(const std::vector<WNode::Item>& items, int lo, int hi) : lo_(lo), hi_(hi) {
    const size_t m = items.size();
    const long long span = static_cast<long long>(hi) - lo + 1;
    dense_ = span <= 2 * static_cast<long long>(m) + 64;
    if (dense_) {
      cumulative_.assign(static_cast<size_t>(span) + 1, 0);
      for (size_t j = 0; j < m; ++j)
        ++cumulative_[static_cast<size_t>(clamp(items[j].rank) - lo) + 1];
      for (size_t i = 1; i < cumulative_.size(); ++i) cumulative_[i] += cumulative_[i - 1];
    } else {
      sorted_.resize(m);
      for (size_t j = 0; j < m; ++j) sorted_[j] = clamp(items[j].rank);
      std::sort(sorted_.begin(), sorted_.end());
    }
  }

  size_t inRange(int a, int b) const {
    if (dense_)
      return cumulative_[static_cast<size_t>(b - lo_) + 1] -
             cumulative_[static_cast<size_t>(a - lo_)];
    return static_cast<size_t>(std::upper_bound(sorted_.begin(), sorted_.end(), b) -
                               std::lower_bound(sorted_.begin(), sorted_.end(), a));
  }

 private:
  int clamp(int rank) const { return std::min(std::max(rank, lo_), hi_); }

  int lo_;
  int hi_;
  bool dense_ = true;
  std::vector<size_t> cumulative_;
  std::vector<int> sorted_;
};

// Where one node sits before the storage exists: its rank range, its item count,
// the offset of its items in its level's buffer and the plan index of its left child.
struct NodePlan {
  int lo;
  int hi;
  size_t m;
  size_t offset;
  size_t firstChild;  // 0 when the node has no children (the root is never a child)
};

}  // namespace

// Every node's prefix arrays, and every node below the root, in level order and
// allocated once: a descent reads the upper levels from a few cache lines, and the
// tree frees in a handful of blocks instead of millions.
struct WNodeStorage {
  std::unique_ptr<WNode[]> nodes;  // plan i > 0 is nodes[i - 1]
  std::vector<int> leftCounts;
  std::vector<double> leftWeights;
  std::vector<double> prefWs;
  std::vector<double> prefWYs;

  static void build(WNode& root, std::vector<WNode::Item>& items, const StopCheck& stopCheck);

 private:
  static std::vector<NodePlan> plan(const RankCounter& counter, int lo, int hi, size_t m);
  void allocate(const std::vector<NodePlan>& plans, const StopCheck& stopCheck);
  void link(WNode& root, const std::vector<NodePlan>& plans);
  void fillLevel(const std::vector<NodePlan>& plans, size_t begin, size_t end,
                 const WNode::Item* items, WNode::Item* next, size_t& ownAt, size_t& splitAt);
};

std::vector<NodePlan> WNodeStorage::plan(const RankCounter& counter, int lo, int hi, size_t m) {
  std::vector<NodePlan> plans{NodePlan{lo, hi, m, 0, 0}};
  for (size_t i = 0; i < plans.size(); ++i) {
    const NodePlan node = plans[i];
    if (node.m < 1 || node.hi <= node.lo) continue;
    const int mid = node.lo + (node.hi - node.lo) / 2;
    const size_t numLeft = counter.inRange(node.lo, mid);
    plans[i].firstChild = plans.size();
    plans.push_back(NodePlan{node.lo, mid, numLeft, node.offset, 0});
    plans.push_back(NodePlan{mid + 1, node.hi, node.m - numLeft, node.offset + numLeft, 0});
  }
  return plans;
}

// Each array is asked for separately: over many values, filling one with zeros takes long.
void WNodeStorage::allocate(const std::vector<NodePlan>& plans, const StopCheck& stopCheck) {
  size_t ownEntries = 0, splitEntries = 0;
  for (const NodePlan& node : plans) {
    if (node.m < 1) continue;
    ownEntries += node.m + 1;
    if (node.firstChild != 0) splitEntries += node.m + 1;
  }
  nodes.reset(new WNode[plans.size() - 1]);
  askStopCheck(stopCheck);
  leftCounts.resize(splitEntries);
  askStopCheck(stopCheck);
  leftWeights.resize(splitEntries);
  askStopCheck(stopCheck);
  prefWs.resize(ownEntries);
  askStopCheck(stopCheck);
  prefWYs.resize(ownEntries);
}

// Fills the arrays of one level's nodes, plans[begin, end), from their items in position
// order and partitions each internal node's items stably into `next` at the same
// offsets, where its children (the next level) read them. The cursors walk the arrays
// in plan order, as link() handed them out.
void WNodeStorage::fillLevel(const std::vector<NodePlan>& plans, size_t begin, size_t end,
                             const WNode::Item* items, WNode::Item* next, size_t& ownAt,
                             size_t& splitAt) {
  for (size_t i = begin; i < end; ++i) {
    const NodePlan& node = plans[i];
    if (node.m < 1) continue;
    const WNode::Item* own = items + node.offset;
    double* prefW = prefWs.data() + ownAt;
    double* prefWY = prefWYs.data() + ownAt;
    ownAt += node.m + 1;
    prefW[0] = 0.0;
    prefWY[0] = 0.0;
    for (size_t j = 0; j < node.m; ++j) {
      prefW[j + 1] = prefW[j] + own[j].w;
      prefWY[j + 1] = prefWY[j] + own[j].wy;
    }
    if (node.firstChild == 0) continue;

    const int mid = node.lo + (node.hi - node.lo) / 2;
    int* leftCount = leftCounts.data() + splitAt;
    double* leftWeight = leftWeights.data() + splitAt;
    splitAt += node.m + 1;
    leftCount[0] = 0;
    leftWeight[0] = 0.0;
    for (size_t j = 0; j < node.m; ++j) {
      const bool toLeft = own[j].rank <= mid;
      leftCount[j + 1] = leftCount[j] + (toLeft ? 1 : 0);
      leftWeight[j + 1] = leftWeight[j] + (toLeft ? own[j].w : 0.0);
    }
    // Stable partition: lower half first, each half in position order.
    const size_t numLeft = static_cast<size_t>(leftCount[node.m]);
    WNode::Item* out = next + node.offset;
    for (size_t j = 0; j < node.m; ++j) {
      const size_t before = static_cast<size_t>(leftCount[j]);
      if (own[j].rank <= mid)
        out[before] = own[j];
      else
        out[numLeft + (j - before)] = own[j];
    }
  }
}

void WNodeStorage::build(WNode& root, std::vector<WNode::Item>& items,
                         const StopCheck& stopCheck) {
  const size_t m = items.size();
  const std::vector<NodePlan> plans =
      plan(RankCounter(items, root.lo, root.hi), root.lo, root.hi, m);
  askStopCheck(stopCheck);
  root.storage.reset(new WNodeStorage());
  WNodeStorage& storage = *root.storage;
  storage.allocate(plans, stopCheck);
  storage.link(root, plans);

  // Levels are contiguous in the plan: the children of one level form the next.
  std::vector<WNode::Item> scratch(m);
  size_t ownAt = 0, splitAt = 0;
  for (size_t begin = 0, end = 1; begin < end;) {
    askStopCheck(stopCheck);
    storage.fillLevel(plans, begin, end, items.data(), scratch.data(), ownAt, splitAt);
    items.swap(scratch);
    size_t nextEnd = end;
    for (size_t i = begin; i < end; ++i)
      if (plans[i].firstChild != 0) nextEnd = plans[i].firstChild + 2;
    begin = end;
    end = nextEnd;
  }
}

// Gives every node its rank range, item count, children and its share of the arrays,
// in plan order.
void WNodeStorage::link(WNode& root, const std::vector<NodePlan>& plans) {
  size_t ownAt = 0, splitAt = 0;
  for (size_t i = 0; i < plans.size(); ++i) {
    const NodePlan& node = plans[i];
    WNode& target = i == 0 ? root : nodes[i - 1];
    target.lo = node.lo;
    target.hi = node.hi;
    target.m = static_cast<int>(node.m);
    if (node.m < 1) continue;
    target.prefW = prefWs.data() + ownAt;
    target.prefWY = prefWYs.data() + ownAt;
    ownAt += node.m + 1;
    if (node.firstChild == 0) continue;
    target.leftCount = leftCounts.data() + splitAt;
    target.leftWeight = leftWeights.data() + splitAt;
    splitAt += node.m + 1;
    target.left = &nodes[node.firstChild - 1];
    target.right = &nodes[node.firstChild];
  }
}

WNode::WNode(RankIterator first, RankIterator last, DoubleIterator wFirst,
             DoubleIterator wyFirst, int lo, int hi, const StopCheck& stopCheck)
    : lo(lo), hi(hi) {
  const size_t m = last > first ? static_cast<size_t>(last - first) : 0;
  if (m < 1 || hi < lo) return;
  std::vector<Item> items(m);
  for (size_t j = 0; j < m; ++j) items[j] = Item{first[j], wFirst[j], wyFirst[j]};
  WNodeStorage::build(*this, items, stopCheck);
}

WNode::~WNode() = default;

// -------------------------------------------------------------- WNode queries

template <typename Whole>
auto WNode::rankLimited(int l, int r, int a, const Whole& whole) const
    -> decltype(whole(*this, l, r)) {
  using Result = decltype(whole(*this, l, r));
  if (r < l || a < lo) return Result(0);
  if (a >= hi) return whole(*this, l, r);
  const int ll = leftBegin(l), lr = leftEnd(r);
  const Result fromLeft = ll <= lr ? left->rankLimited(ll, lr, a, whole) : Result(0);
  const Result fromRight = right->rankLimited(rightBegin(l), rightEnd(r), a, whole);
  return fromLeft + fromRight;
}

int WNode::countLE(int l, int r, int a) const { return rankLimited(l, r, a, wholeCount); }
double WNode::sumWLE(int l, int r, int a) const { return rankLimited(l, r, a, wholeWeight); }
double WNode::sumWyLE(int l, int r, int a) const { return rankLimited(l, r, a, wholeWy); }

// ------------------------------------------------------------ construction

WaveletTreeMAE::WaveletTreeMAE(const arma::Row<float>& arr, const arma::Row<float>& weights,
                               const StopCheck& stopCheck) {
  // Checked before anything is allocated: a longer row cannot be addressed by the
  // 32-bit positions, and queries would silently answer zero for it.
  if (arr.n_elem > kMaxPositions)
    throw std::length_error(
        "WaveletTreeMAE: at most 2147483647 values are supported (positions are 32-bit)");
  values = arr;
  const size_t n = values.n_elem;
  numPositions = static_cast<int>(n);
  if (weights.n_elem != n)
    throw std::invalid_argument("WaveletTreeMAE: weights length must match arr length");

  ys.resize(n);
  ws.resize(n);
  for (size_t i = 0; i < n; ++i) {
    ys[i] = static_cast<double>(values[i]);
    ws[i] = static_cast<double>(weights[i]);
  }
  prefWY.assign(n + 1, 0.0);
  prefW.assign(n + 1, 0.0);
  for (size_t i = 0; i < n; ++i) {
    prefWY[i + 1] = prefWY[i] + ws[i] * ys[i];
    prefW[i + 1] = prefW[i] + ws[i];
  }

  std::vector<int> ranks = compressRanks();
  askStopCheck(stopCheck);
  numRanks = static_cast<int>(distinctValues.size());
  if (numRanks == 0) return;

  std::vector<double> wy(n);
  int maxRank = 0;
  for (size_t i = 0; i < n; ++i) {
    wy[i] = ys[i] * ws[i];
    maxRank = std::max(maxRank, ranks[i]);
  }
  agg.reset(new WaveletRangeAgg());
  agg->maxRank = maxRank;
  agg->root.reset(new WNode(ranks.cbegin(), ranks.cend(), ws.cbegin(), wy.cbegin(), 0, maxRank,
                            stopCheck));
}

// Fills distinctValues (ascending, NaN last, -0.0 and +0.0 as one value) and
// returns the rank of every position. One sort of (value, position) pairs gives
// both, instead of a sort followed by a binary search per position.
std::vector<int> WaveletTreeMAE::compressRanks() {
  struct Entry {
    float value;
    int position;
  };
  const size_t n = values.n_elem;
  std::vector<Entry> entries(n);
  for (size_t i = 0; i < n; ++i) entries[i] = Entry{values[i], static_cast<int>(i)};
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return floatLessNanLast(a.value, b.value);
  });

  std::vector<int> ranks(n);
  distinctValues.clear();
  int firstPosition = 0;  // equal values keep the representative seen first in position order
  for (size_t j = 0; j < n; ++j) {
    const Entry& entry = entries[j];
    if (j == 0 || floatLessNanLast(entries[j - 1].value, entry.value)) {
      distinctValues.push_back(entry.value);
      firstPosition = entry.position;
    } else if (entry.position < firstPosition) {
      distinctValues.back() = entry.value;
      firstPosition = entry.position;
    }
    ranks[entry.position] = static_cast<int>(distinctValues.size()) - 1;
  }
  return ranks;
}

// ------------------------------------------------------------ plain queries

bool WaveletTreeMAE::range_ok(int l, int r) const {
  return l >= 0 && r >= 0 && l <= r && r < numPositions;
}

double WaveletTreeMAE::sumW(int l, int r) const {
  return range_ok(l, r) ? prefW[r + 1] - prefW[l] : 0.0;
}

double WaveletTreeMAE::sum_all(int l, int r) const {
  return range_ok(l, r) ? prefWY[r + 1] - prefWY[l] : 0.0;
}

double WaveletTreeMAE::sumWLE(int l, int r, int a) const {
  return agg && range_ok(l, r) ? agg->root->sumWLE(l, r, a) : 0.0;
}

double WaveletTreeMAE::sumWyLE(int l, int r, int a) const {
  return agg && range_ok(l, r) ? agg->root->sumWyLE(l, r, a) : 0.0;
}

int WaveletTreeMAE::get_compressed_rank(float x) const {
  return static_cast<int>(
      std::lower_bound(distinctValues.begin(), distinctValues.end(), x, FloatLessNanLast()) -
      distinctValues.begin());
}

// The NaN entry, if any, is last and compares with no number.
int WaveletTreeMAE::numericRanks() const {
  const bool nanLast = !distinctValues.empty() && std::isnan(distinctValues.back());
  return static_cast<int>(distinctValues.size()) - (nanLast ? 1 : 0);
}

int WaveletTreeMAE::last_rank_strict_lt(double x) const {
  if (std::isnan(x)) return -1;
  const auto numericEnd = distinctValues.begin() + numericRanks();
  const auto it = std::lower_bound(distinctValues.begin(), numericEnd, x,
                                   [](float value, double bound) { return double(value) < bound; });
  return static_cast<int>(it - distinctValues.begin()) - 1;
}

int WaveletTreeMAE::last_rank_le(double x) const {
  if (std::isnan(x)) return -1;
  const auto numericEnd = distinctValues.begin() + numericRanks();
  const auto it = std::upper_bound(distinctValues.begin(), numericEnd, x,
                                   [](double bound, float value) { return bound < double(value); });
  return static_cast<int>(it - distinctValues.begin()) - 1;
}

// ------------------------------------------------------------ median descent

// The root-to-leaf path of one weighted-median descent. The rank-limited sums for
// the ranks below and up to the median rank are read off this path, with the same
// node decomposition and order of additions (so the same rounding) as WNode's own
// recursive queries.
struct WaveletTreeMAE::MedianPath {
  struct Step {
    const WNode* node;
    int l;
    int r;
    bool towardRight;
  };
  Step steps[kMaxPathLength];
  int length = 0;
  int rank = -1;

  // The largest rank of the range below `rank` (the h-th smallest value of the range, h
  // the number of its items below `rank`), or -1 when there is none. Those items lie in
  // the lower halves passed on the way right; the deepest such half holds the largest of
  // them, so only that subtree is descended, always to its upper part when it has items.
  int largestRankBelow() const {
    for (int i = length - 1; i >= 0; --i) {
      const Step& step = steps[i];
      if (!step.towardRight) continue;
      int l = step.node->leftBegin(step.l);
      int r = step.node->leftEnd(step.r);
      if (l > r) continue;
      const WNode* node = step.node->left;
      while (!node->isLeaf()) {
        const int rl = node->rightBegin(l), rr = node->rightEnd(r);
        const int ll = node->leftBegin(l), lr = node->leftEnd(r);
        const bool upper = rl <= rr;
        l = upper ? rl : ll;
        r = upper ? rr : lr;
        node = upper ? node->right : node->left;
      }
      return node->lo;
    }
    return -1;
  }

  struct Sums {
    int count = 0;
    double w = 0.0;
    double wy = 0.0;
  };

  // below: the range's items of rank < rank, the lower halves passed on the way
  // right. upTo: those of rank <= rank, where the highest node of the path that ends
  // at this rank is taken whole. Both add from the deepest step up.
  void readSums(Sums& below, Sums& upTo) const {
    int top = 0;
    while (steps[top].node->hi > rank) ++top;
    const Step& whole = steps[top];
    upTo = Sums{wholeCount(*whole.node, whole.l, whole.r), wholeWeight(*whole.node, whole.l, whole.r),
                wholeWy(*whole.node, whole.l, whole.r)};
    below = Sums{};
    for (int i = length - 1; i >= 0; --i) {
      const Step& step = steps[i];
      if (!step.towardRight) continue;
      const WNode& node = *step.node;
      const int ll = node.leftBegin(step.l), lr = node.leftEnd(step.r);
      if (ll > lr) continue;
      const int count = lr - ll + 1;
      const double w = node.leftWeight[step.r + 1] - node.leftWeight[step.l];
      const double wy = wholeWy(*node.left, ll, lr);
      below = Sums{count + below.count, w + below.w, wy + below.wy};
      if (i < top) upTo = Sums{count + upTo.count, w + upTo.w, wy + upTo.wy};
    }
  }
};

bool WaveletTreeMAE::descendToMedian(int l, int r, double x, MedianPath& path) const {
  path.length = 0;
  path.rank = -1;
  if (!agg || !range_ok(l, r)) return false;
  const WNode* node = agg->root.get();
  while (path.length < kMaxPathLength) {
    MedianPath::Step& step = path.steps[path.length++];
    step = MedianPath::Step{node, l, r, false};
    if (node->isLeaf()) {
      path.rank = node->lo;
      return true;
    }
    const double leftW = node->leftWeight[r + 1] - node->leftWeight[l];
    // Both children's ranges are formed and one is selected, so the direction, which
    // follows the data, costs no branch.
    const bool towardRight = !(leftW > x);
    const int beginLeft = node->leftBegin(l), endLeft = node->leftEnd(r);
    const int beginRight = node->rightBegin(l), endRight = node->rightEnd(r);
    const int nextL = towardRight ? beginRight : beginLeft;
    const int nextR = towardRight ? endRight : endLeft;
    const double rightX = x - leftW;
    x = towardRight ? rightX : x;
    node = towardRight ? node->right : node->left;
    step.towardRight = towardRight;
    if (nextR < nextL) return false;
    l = nextL;
    r = nextR;
  }
  return false;
}

int WaveletTreeMAE::weightedMedianRank(int l, int r, double x) const {
  MedianPath path;
  return descendToMedian(l, r, x, path) ? path.rank : -1;
}

// The rank of the h-th smallest (1-based) value of the range, or -1 when the
// descent runs into an empty range.
int WaveletTreeMAE::rankOfNthSmallest(int l, int r, int h) const {
  const WNode* node = agg->root.get();
  while (!node->isLeaf()) {
    const int c = node->leftCount[r + 1] - node->leftCount[l];
    int nextL, nextR;
    if (c >= h) {
      nextL = node->leftBegin(l);
      nextR = node->leftEnd(r);
      node = node->left;
    } else {
      h -= c;
      nextL = node->rightBegin(l);
      nextR = node->rightEnd(r);
      node = node->right;
    }
    if (nextR < nextL) return -1;
    l = nextL;
    r = nextR;
  }
  return node->lo;
}

double WaveletTreeMAE::maeFromSums(int l, int r, double m, double weight, double wLess,
                                   double wyLess, double wLE, double wyLE) const {
  const double wMore = weight - wLE;
  const double total = sum_all(l, r);
  return ((m * wLess - wyLess) + (total - wyLE) - m * wMore) / weight;
}

double WaveletTreeMAE::mean_abs_error(int l, int r, double m) const {
  if (!agg || !range_ok(l, r)) return 0.0;
  const double weight = sumW(l, r);
  if (weight <= 0.0) return 0.0;
  const int below = last_rank_strict_lt(m);
  const double wLess = below == -1 ? 0.0 : sumWLE(l, r, below);
  const double wyLess = below == -1 ? 0.0 : sumWyLE(l, r, below);
  const int upTo = last_rank_le(m);
  const double wLE = upTo == -1 ? 0.0 : sumWLE(l, r, upTo);
  const double wyLE = upTo == -1 ? 0.0 : sumWyLE(l, r, upTo);
  return maeFromSums(l, r, m, weight, wLess, wyLess, wLE, wyLE);
}

MedianStats WaveletTreeMAE::quantileStatsForMedian(int l, int r) const {
  const MedianStats none{0.0, 0.0, 0.0, 0, 0, 0.0};
  if (!agg || !range_ok(l, r)) return none;
  const long long count = static_cast<long long>(r) - l + 1;
  if (count <= 0 || count > static_cast<long long>(kMaxPositions) || numRanks <= 0) return none;
  const double weight = sumW(l, r);
  if (weight <= 0.0) return none;

  const double half = 0.5 * weight;
  MedianPath path;
  if (!descendToMedian(l, r, half, path)) return none;
  const int rho = path.rank;
  if (rho < 0 || rho >= numRanks) return none;

  MedianStats stats{};
  const double rankValue = distinctValues[rho];
  stats.median = rankValue;
  MedianPath::Sums below, upTo;
  path.readSums(below, upTo);  // below is all zero when rho = 0
  const int h = below.count;
  stats.index = h > 0 ? h - 1 : 0;
  const bool tie = rho > 0 && h > 0 && std::fabs(below.w - half) <= kMedianTieTolerance;
  double lowerValue = 0.0;
  int lowerRank = -1;
  if (tie) {
    lowerRank = path.largestRankBelow();
    if (lowerRank >= 0) {
      lowerValue = distinctValues[lowerRank];
      stats.median = (lowerValue + stats.median) * 0.5;
    }
  }
  stats.wyTotal = sum_all(l, r);
  stats.count = static_cast<int>(count);

  const double m = stats.median;
  if (!tie && !std::isnan(rankValue)) {
    // m is the value of rank rho itself.
    stats.wyBelow = below.wy;
    stats.mae = maeFromSums(l, r, m, weight, below.w, below.wy, upTo.w, upTo.wy);
  } else if (tie && lowerRank == rho - 1 && lowerValue < m && m < rankValue) {
    // m lies strictly between two neighbouring distinct values, so the sums below m and
    // up to m are both those of rank rho - 1, which the path read with the decomposition
    // of the rank queries. When other distinct values lie between the two, the queries
    // for the rank below m take other nodes, which round otherwise: the last branch asks
    // them, as the path's sums may lose a small sum beside huge ones of opposite sign.
    stats.wyBelow = below.wy;
    stats.mae = maeFromSums(l, r, m, weight, below.w, below.wy, below.w, below.wy);
  } else {
    const int belowMedian = last_rank_strict_lt(m);
    stats.wyBelow = belowMedian == -1 ? 0.0 : sumWyLE(l, r, belowMedian);
    stats.mae = mean_abs_error(l, r, m);
  }
  return stats;
}

// ------------------------------------------------------------ unused by the system

RangeQuantile WaveletTreeMAE::quantile(int l, int r, int q) const {
  const RangeQuantile none{0.0, 0.0, 0, 0};
  if (!agg || !range_ok(l, r) || q < 0 || q >= r - l + 1) return none;
  const int rank = rankOfNthSmallest(l, r, q + 1);
  if (rank < 0) return none;
  return RangeQuantile{distinctValues[rank], agg->root->sumWyLE(l, r, rank), q, r - l + 1};
}

double WaveletTreeMAE::mae_from_quantile(int l, int r, int q) const {
  const RangeQuantile result = quantile(l, r, q);
  return result.count <= 0 ? 0.0 : mean_abs_error(l, r, result.value);
}
