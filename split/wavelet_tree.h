#pragma once
// WaveletTreeMAE: an immutable index over a row of float values with float weights
// that answers weighted-median and mean-absolute-deviation queries over inclusive
// position ranges in O(log k) time (k = number of distinct values).
//
// Values are compressed to ranks over the ascending distinct values (NaN, if any,
// takes the last rank). Each WNode covers a rank range lo..hi, keeps its items in
// position order, and stores prefix sums over them; an internal node also stores,
// per item prefix, how many items (and how much weight) went to its lower half.
// Positions, ranks and counts are 32-bit, so a tree holds at most 2^31 - 1 values.
//
// The node a tree is built from owns one storage block for the whole tree: every node
// below it, in level order, and the prefix arrays of all nodes, each kind in one array
// in the same order. Nodes point into it and never own each other; an empty node has
// no arrays and no children, a leaf only prefW and prefWY.
//
// A build over many values takes long; a stop check given to it is asked between its levels.

#include <armadillo>
#include <memory>
#include <vector>

#include "split/stop_check.h"

// Result of WaveletTreeMAE::quantile: the q-th smallest value of a range.
struct RangeQuantile {
  double value;
  double wyAtMost;  // sum of w*y over the range's values whose rank is at most the value's
  int q;
  int count;
};

// Result of WaveletTreeMAE::quantileStatsForMedian.
struct MedianStats {
  double median;
  double wyBelow;  // sum of w*y over the range's values strictly below `median`
  double wyTotal;  // sum of w*y over the range
  int index;       // (number of range values below the median's rank) - 1, at least 0
  int count;       // number of positions in the range
  double mae;      // sum of w*|y - median| / sum of w
};

struct WNodeStorage;

struct WNode {
  using RankIterator = std::vector<int>::const_iterator;
  using DoubleIterator = std::vector<double>::const_iterator;

  // One item while a tree is built; the build moves Items between two buffers
  // that span a whole level, so no node needs its own scratch vectors.
  struct Item {
    int rank;
    double w;
    double wy;
  };

  // The prefix arrays point into storage shared by the whole tree (null when the
  // node has no such array); the children live in the same storage.
  int lo = 0;
  int hi = -1;
  const int* leftCount = nullptr;
  const double* leftWeight = nullptr;
  const double* prefW = nullptr;
  const double* prefWY = nullptr;
  const WNode* left = nullptr;
  const WNode* right = nullptr;

  // Builds a node, and its whole subtree, over the ranks in [first, last) with the
  // parallel w and w*y values. This node owns the storage of every node below it.
  WNode(RankIterator first, RankIterator last, DoubleIterator wFirst, DoubleIterator wyFirst,
        int lo, int hi, const StopCheck& stopCheck = StopCheck());
  ~WNode();
  WNode(const WNode&) = delete;
  WNode& operator=(const WNode&) = delete;

  int countLE(int l, int r, int a) const;
  double sumWLE(int l, int r, int a) const;
  double sumWyLE(int l, int r, int a) const;

  int numItems() const { return m; }
  bool isLeaf() const { return lo == hi; }
  // Position mapping of an item range [l, r] of this node into its children.
  int leftBegin(int l) const { return leftCount[l]; }
  int leftEnd(int r) const { return leftCount[r + 1] - 1; }
  int rightBegin(int l) const { return l - leftCount[l]; }
  int rightEnd(int r) const { return r - leftCount[r + 1]; }

 private:
  friend struct WNodeStorage;
  WNode() = default;

  template <typename Whole>
  auto rankLimited(int l, int r, int a, const Whole& whole) const -> decltype(whole(*this, l, r));

  int m = 0;
  std::unique_ptr<WNodeStorage> storage;  // only on the node a tree was built from
};

struct WaveletRangeAgg {
  std::unique_ptr<WNode> root;
  int maxRank = -1;
};

class WaveletTreeMAE {
 public:
  WaveletTreeMAE(const arma::Row<float>& arr, const arma::Row<float>& weights,
                 const StopCheck& stopCheck = StopCheck());

  MedianStats quantileStatsForMedian(int l, int r) const;
  bool range_ok(int l, int r) const;
  double sumW(int l, int r) const;
  double sum_all(int l, int r) const;
  double sumWLE(int l, int r, int a) const;
  double sumWyLE(int l, int r, int a) const;
  int weightedMedianRank(int l, int r, double x) const;
  double mean_abs_error(int l, int r, double m) const;
  int get_compressed_rank(float x) const;
  int last_rank_strict_lt(double x) const;
  int last_rank_le(double x) const;
  RangeQuantile quantile(int l, int r, int q) const;
  double mae_from_quantile(int l, int r, int q) const;

  int numRanks = 0;
  int numPositions = 0;
  std::vector<float> distinctValues;
  arma::Row<float> values;
  std::vector<double> ys;
  std::vector<double> ws;
  std::vector<double> prefWY;
  std::vector<double> prefW;
  std::unique_ptr<WaveletRangeAgg> agg;

 private:
  struct MedianPath;
  bool descendToMedian(int l, int r, double half, MedianPath& path) const;
  int rankOfNthSmallest(int l, int r, int h) const;
  double maeFromSums(int l, int r, double m, double weight, double wLess, double wyLess,
                     double wLE, double wyLE) const;
  int numericRanks() const;
  std::vector<int> compressRanks();
};
