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
// one flag per column of X and axis, read once per training run. The matrices are not owned
// and must outlive the splitter; every access to X, y and the weights is bounds-checked
// except in the threshold scan's inner step, whose samples were read through checked access
// first.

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

  // Summed weight of a group of samples, in total and per output and class.
  struct Group {
    ClassWeights classWeights;
    double weight = 0.0;
  };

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

  LearningCriterion criterion_;
  std::array<PairAxis, 2> axes_;
  MissingColumns missing_;
  const arma::Mat<float>& X_;
  const arma::Mat<unsigned long>& y_;
  const std::vector<unsigned long>& numClasses_;
  const arma::Row<float>& weights_;
  unsigned long minLeafSize_;
};
