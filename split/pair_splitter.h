#pragma once
// The pair splitter: finds one node's best split for a router over two axes. An axis is
// either one numeric row, cut by a threshold between neighbouring sorted values, or a group
// of one-hot indicator rows, tried one row at a time (cold samples left, hot ones right).
// Samples missing on the searched axis form a third group whatever the candidate. A candidate
// is scored by the weighted impurity of its three groups, and replaces the best so far only
// when lower by more than the tie tolerance, so among equal candidates the earliest (axis 0,
// first indicator row, lowest threshold) wins.
//
// Which training samples are missing on an axis is the router's rule: the splitter is given
// one flag per column of X and axis, read once per training run. A numeric axis of at most
// kMaxRanks distinct present values is also ranked once per run (the rank of each column's
// value among them), so that a node orders its samples by a stable counting sort: equal
// values keep the node's order, as a stable sort by value would leave them.
//
// Sums are taken in a fixed order: a group's weights in the order of its samples; the
// threshold scan moves the sorted samples one at a time from the right side (which starts
// as the present samples' sums in node order) to the left. When every weight of the run is
// an integer and their magnitudes add up to at most 2^53, every such sum is exact, so the
// scan may move a whole group of equal values at once and get the very same numbers.
//
// The matrices are not owned and must outlive the splitter. Their shapes and every sample
// index are checked where a node's samples are first read, and every label against its
// class count; the loops after that read through raw pointers.

#include <armadillo>

#include <array>
#include <cstddef>
#include <vector>

#include "split/learning_criterion.h"

// The impurity of per-output, per-class weights under Gini or Entropy; any other criterion
// fails with std::invalid_argument.
double pairImpurity(LearningCriterion criterion, const std::vector<std::vector<double>>& classWeights);

struct PairAxis {
  const arma::Col<unsigned long long>* rows = nullptr;
  bool indicators = false;  // searched row by row; otherwise by threshold on the first row
};

// The best split of a node: the side lists are in the node's order, the left one sorted by
// value on a threshold split; `missingSamples` is the axis's missing group.
struct PairSplit {
  bool found = false;
  size_t axis = 0;
  size_t feature = 0;
  double threshold = 0.0;
  double gain = 0.0;
  std::vector<unsigned long long> leftSamples;
  std::vector<unsigned long long> rightSamples;
  std::vector<unsigned long long> missingSamples;
};

class PairSplitter {
 public:
  using SampleList = std::vector<unsigned long long>;
  using ClassWeights = std::vector<std::vector<double>>;
  // Per axis, one flag per column of X: nonzero when that sample is missing on the axis.
  using MissingColumns = std::array<std::vector<unsigned char>, 2>;
  // Ranked axes have at most this many distinct values; one code is left for "missing".
  static constexpr size_t kMaxRanks = 255;

  // Summed weight of a group of samples, in total and per output and class.
  struct Group {
    ClassWeights classWeights;
    double weight = 0.0;
  };

  // `weights` and `y` must have a column for every column of X (std::invalid_argument).
  PairSplitter(LearningCriterion criterion, std::array<PairAxis, 2> axes, MissingColumns missing,
               const arma::Mat<float>& X, const arma::Mat<unsigned long>& y,
               const std::vector<unsigned long>& numClasses, const arma::Row<float>& weights,
               unsigned long minLeafSize);

  double impurity(const ClassWeights& classWeights) const {
    return pairImpurity(criterion_, classWeights);
  }
  // Summed in list order, each weight widened to double.
  Group sumGroup(const SampleList& samples) const;
  // The node's own weight and impurity are given; the gain is scaled by
  // nodeWeight / totalWeight (0 when totalWeight is not positive).
  PairSplit bestSplit(const SampleList& samples, double nodeWeight, double nodeImpurity,
                      double totalWeight) const;

 private:
  class Search;
  // Class weights of all outputs in one array: output k's classes start at classOffsets_[k].
  using FlatWeights = std::vector<double>;

  static constexpr unsigned char kMissingCode = kMaxRanks;

  // The codes of a ranked numeric axis, or none (rankCounts_ 0) when it has more values.
  void rankAxis(size_t axis);
  // An axis sorted by value: its present samples' codes 0.
  void unranked(size_t axis);
  // Every weight an integer, their magnitudes summing to at most 2^53.
  bool sumsAreExact() const;
  // The code of a sample on an axis, after checking the sample is a column of X.
  unsigned char codeOf(size_t axis, unsigned long long sample) const;
  // Each label of a sample (a column of X) below its output's class count.
  void checkLabels(unsigned long long sample) const;
  void addChecked(double* classWeights, unsigned long long sample, double weight) const {
    checkLabels(sample);
    add(classWeights, sample, weight);
  }
  // Adds a sample's weight to its class of every output; its labels were checked before.
  void add(double* classWeights, unsigned long long sample, double weight) const {
    const unsigned long* labels = labels_ + sample * outputs_;
    for (size_t output = 0; output < outputs_; ++output) {
      classWeights[classOffsets_[output] + labels[output]] += weight;
    }
  }
  double weightOf(unsigned long long sample) const {
    return static_cast<double>(weightValues_[sample]);
  }
  float valueOf(unsigned long long row, unsigned long long sample) const {
    return values_[sample * valueRows_ + row];
  }
  FlatWeights zeroWeights() const { return FlatWeights(classOffsets_.back(), 0.0); }
  // The impurity of flat class weights, with the operations of `impurity` in its order.
  double flatImpurity(const double* classWeights) const;
  ClassWeights nested(const FlatWeights& classWeights) const;

  LearningCriterion criterion_;
  std::array<PairAxis, 2> axes_;
  // Per axis and column of X: kMissingCode when missing; on a ranked axis the value's rank.
  std::array<std::vector<unsigned char>, 2> codes_;
  // Per axis: the number of ranks, 0 for an axis that is not ranked.
  std::array<size_t, 2> rankCounts_{};
  const arma::Mat<float>& X_;
  const std::vector<unsigned long>& numClasses_;
  std::vector<size_t> classOffsets_;  // one more entry than outputs: the total class count
  size_t outputs_;
  const unsigned long* labels_;
  const float* weightValues_;
  const float* values_;
  size_t valueRows_;
  unsigned long minLeafSize_;
  bool exactSums_;
};
