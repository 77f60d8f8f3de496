#pragma once
// Checks, made with the interpreter lock held, that a tree and its labels can be refined
// without reading or writing outside the tree's own tables: the engine indexes nodes, child
// lists and per-class tables without tests of its own once the lock is released.
// Every failure is a std::invalid_argument naming what is inconsistent.

#include "tao/flexform_model.h"

#include <armadillo>

#include <cstddef>
#include <vector>

// rootIndex and every child index lie below the node count, childIndices has one entry per
// node, and the child lists of the internal nodes reached from the root form a tree: each
// node is reached at most once, so no node is its own descendant and none has two parents.
// A tree without nodes passes: refinement leaves it untouched.
void checkTreeStructure(const FlexformTree& tree);

// nodeClassWeights has one entry per node, each with one list per output.
void checkClassificationLeafTables(const ClassificationFlexformTree& tree);

// leafValues has one entry per node.
void checkRegressionLeafTables(const RegressionFlexformTree& tree);

// Every label of output o (row o of y) lies below nClassesPerOutput[o]; y has one row per
// output.
void checkLabelsBelowClassCounts(const arma::Mat<unsigned long>& y,
                                 const std::vector<size_t>& nClassesPerOutput);
