#pragma once
// Prediction with a fitted flexform tree: every sample walks from the root to a leaf through
// the routers stored in the nodes, whoever trained them, and the leaf's statistics give the
// prediction. A tree made inconsistent (child or root indices out of range, cyclic child
// lists, missing leaf tables) is reported with std::runtime_error, never followed.

#include "tao/flexform_model.h"

#include <armadillo>

#include <cstddef>
#include <vector>

// Refuses (std::invalid_argument, naming the feature) an X of `width` rows that lacks a row
// some internal node routes on.
void requireRoutedFeatures(const FlexformTree& tree, size_t width);

// The leaf that sample `column` of X reaches from the root.
size_t walkToLeaf(const FlexformTree& tree, const arma::Mat<float>& X, unsigned long long column);

// The leaf of every column of X.
std::vector<size_t> applyTree(const FlexformTree& tree, const arma::Mat<float>& X);

// Per output, the first class of largest weight in the leaf each column reaches: one row per
// output, one column per X column.
arma::Mat<unsigned long> predictClasses(const ClassificationFlexformTree& tree,
                                        const arma::Mat<float>& X);

// Per output, the value of the leaf each column reaches (0 for an output the leaf has no value
// for): one row per output, one column per X column.
arma::Mat<double> predictValues(const RegressionFlexformTree& tree, const arma::Mat<float>& X);
