#pragma once
// What the sweep driver keeps to its own file, opened to the tests alone: nothing else
// includes this header.

#include "tao/flexform_model.h"

#include <armadillo>

#include <cstddef>
#include <vector>

namespace tao {

// The X columns that reach each node under the present routers, one list per node, each in
// ascending column order: the lists the sweeps keep, computed afresh (the sweeps refill their
// own lists in place with the same walk).
std::vector<std::vector<unsigned long long>> computeNodeSamples(
    const std::vector<ShapeFunctionNode>& nodes,
    const std::vector<std::vector<size_t>>& childIndices, size_t rootIndex,
    const arma::Mat<float>& X);

}  // namespace tao
