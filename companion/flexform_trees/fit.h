#pragma once
// Greedy growth of a multiway flexform tree from the root. At every node one univariate
// router per feature row is trained on the node's samples; the one with the largest weighted
// impurity decrease becomes the node's router, with one child per bin that received a
// training sample (bins that received none lead to the child with the most samples).
// Growth stops at the tree depth limit, at pure nodes and at nodes too small to give two
// children of the minimum leaf size.
//
// On return the tree satisfies the model's invariants: every node has its statistics, every
// internal node its router, tables and per-bin metadata, and the given pair candidates.
// The tree's criterion, training parameters (and class counts) must be set beforehand;
// labels must lie below their class counts and every weight row holds one weight per column.
// `stopCheck` is asked before every node and every router training, and once the tree has
// grown; when it stops the fit
// (by throwing), the tree is left half grown and unfitted, for the caller to discard.

#include "split/stop_check.h"
#include "tao/flexform_model.h"

#include <armadillo>

#include <vector>

void fitClassificationTree(ClassificationFlexformTree& tree, const arma::Mat<float>& X,
                           const arma::Mat<unsigned long>& y, const arma::Row<float>& weights,
                           const std::vector<PairCandidate>& pairCandidates,
                           const StopCheck& stopCheck = StopCheck());

void fitRegressionTree(RegressionFlexformTree& tree, const arma::Mat<float>& X,
                       const arma::Mat<float>& y, const arma::Row<float>& weights,
                       const std::vector<PairCandidate>& pairCandidates,
                       const StopCheck& stopCheck = StopCheck());
